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
// last.  A writer the system will not create fails the connect, so that
// the pumps never run without it; a pump started by hand (no connect)
// prints its lines directly.
#pragma once

#include <cstddef>

namespace alsa_usb {

// The writer's stack.  It writes one line at a time with stdio; its
// deepest call, a printf into an unbuffered standard output, puts stdio's
// 8 KiB staging buffer on the stack: 10.4 KiB used in all (x86-64, glibc
// 2.36, Debug), 11.3 KiB under AddressSanitizer, 10.5 KiB under
// ThreadSanitizer.  64 KiB leaves six times that.  The sanitized builds get
// 256 KiB: a sanitizer's report runs on the thread it concerns and
// symbolizes its stack there, which takes far more.  Never below the
// system's minimum (128 KiB on arm64).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ALSA_USB_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ALSA_USB_SANITIZED_BUILD 1
#endif
#endif
#if defined(ALSA_USB_SANITIZED_BUILD)
constexpr size_t kWriterStackSize = 256 * 1024;
#else
constexpr size_t kWriterStackSize = 64 * 1024;
#endif
// kWriterStackSize, or the system's minimum thread stack when that is more.
size_t writer_stack_size();

// printf and puts for pump threads: one atomic claim of a slot, a
// vsnprintf into it and a wake-up; no lock, no allocation, never blocks.
void pump_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void pump_puts(const char *line);

// Connect, with thread_lock held, before it starts a unit's pumps: starts
// the writer when no unit uses it yet.  Returns 0, or the error of the
// writer's creation, and then counts no use.
int pump_lines_acquire();
// Waits until every line queued before the call has been written (at once
// when the writer does not run).
void pump_lines_flush();
// Close, after it has joined a unit's pumps that connect started: waits
// until every line queued so far is out, and stops the writer when no unit
// uses it any more.
void pump_lines_release();

}  // namespace alsa_usb
