// The lines the pump threads print, taken off the real-time threads.
//
// A pump that prints to stdout directly can block for as long as standard
// output does: a pipe nobody reads, a slow serial console, a full log, or
// the host holding stdout's lock.  The pumps therefore format each line
// into a fixed ring of line slots and go on; an ordinary (SCHED_OTHER)
// thread of the library writes them to stdout in the order they were
// queued, so each thread's own lines keep their order.  When the ring is
// full a line is dropped and counted, and the count is written after the
// lines that made it.  Lines of the host's calling thread (open, connect,
// close) are printed by that thread as before.
//
// The writer thread runs while at least one unit has been connected with
// pumps: connect starts it before the first pumps, close stops it after the
// last.  Without it (a pump started by hand, or a writer the system would
// not create) pump lines are printed directly, as before.
#pragma once

namespace alsa_usb {

// printf and puts for pump threads: one atomic claim of a slot, a
// vsnprintf into it and a wake-up; no lock, no allocation, never blocks.
void pump_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void pump_puts(const char *line);

// Connect, with thread_lock held, before it starts a unit's pumps: starts
// the writer when no unit uses it yet.
void pump_lines_acquire();
// Waits until every line queued before the call has been written (at once
// when the writer does not run).
void pump_lines_flush();
// Close, after it has joined a unit's pumps that connect started: waits
// until every line queued so far is out, and stops the writer when no unit
// uses it any more.
void pump_lines_release();

}  // namespace alsa_usb
