// The pumps' waits, in one place.  Every pause the streaming code makes is
// one of these; none is tuned per call site.
#pragma once

#include <unistd.h>

#include "alsa_usb.h"

namespace alsa_usb {

// A unit idles: no PCM, its path or speaker off, or nothing it can do until
// the device or the host moves (a capture stream that will not start).
constexpr useconds_t kIdleUs = 10000;
// A FIFO is short of a whole period: a complete period is then picked up
// within about 1 ms of the host putting it there.
constexpr useconds_t kFifoWaitUs = 1000;
// Before a stream that failed or sits in an unexpected state is prepared
// again: long enough for a driver to settle, short against the 80 ms buffer.
constexpr useconds_t kRecoveryPauseUs = 100000;
// A wake or transfer that keeps bringing nothing (poll returning at once,
// empty reads, refused writes): the smallest pause that stops a spin.
constexpr useconds_t kStallPauseUs = 1000;
// Close waiting for the pumps' queued lines to be written (host thread).
constexpr useconds_t kFlushPollUs = 1000;
// Periods of silence the playback pump writes before its first audio, and
// the depth it keeps the device's queue at, when the host chose none:
// 8 x 10 ms fill the 80 ms device buffer, as the library always did.
constexpr int kDefaultPrefillPeriods = DEFAULT_PLAYBACK_PREFILL;
// The smallest depth the host may choose: one period ahead of the device.
constexpr int kMinPrefillPeriods = 1;
// The largest: the device buffer holds no more than eight periods.
constexpr int kMaxPrefillPeriods = 8;
// At a depth below the buffer the pump refills when the queue has fallen by
// a period, but never later than with half a period left: at a depth of one
// period it would otherwise wait for an empty queue, which is an underrun.
constexpr unsigned kRefillMarginDivisor = 2;

}  // namespace alsa_usb
