// How long the library's capture pumps left between their writes into SSR:
// for each unit, the longest wait between two of its pump's writes.
//
// The capture pump writes one period at a time at the device's pace,
// whatever the host does, so a wait of two periods or more means that it
// ran a period or more late: its thread was held back (on an emulated
// machine, by the machine running the guest) or the device's data came
// late.  SSR's fill then dips for a turn or two without anything the host
// did, and a read may come up short; the status line shows the figure so
// that such a dip is told apart from a fault of the host's own.  The
// playback pump has no such figure: it reads SSW only once SSW holds a
// period, so its waits are the host's as much as its own.
//
// The pump calls dspfifo_write on its real-time thread: a note is a clock
// read, an exchange and a compare-and-swap that runs once unless the status
// line takes the figure at that moment.
#pragma once

#include <cstdint>

#include "services/sample_ring.h"

namespace alsa_usb_host {

// A write into `ring` at `now_ns` (CLOCK_MONOTONIC).  Only SSR rings of
// units 0..3 are timed; any other ring is ignored.
void capture_gap_note(const SampleRing &ring, uint64_t now_ns);

// The unit's SSR (`ring`; any other ring is ignored) has been attached anew: the next write starts a new count,
// so the time since the last stream's pump is not taken for a gap.
void capture_gap_restart(const SampleRing &ring);

// The longest wait between two writes into the unit's SSR that ended since
// the last take, in ns; 0 when none did (the pump has not started, is
// stopped, or waits still).  For the host's status line; any thread.
uint64_t capture_gap_take(uint32_t unit);

}  // namespace alsa_usb_host
