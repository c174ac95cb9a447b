// TurnClock: the host's own clock, which gives the units their turns once
// a period at absolute times of the monotonic clock, and the record of how
// late the host itself was.
//
// Turn k is due at start + k periods.  A turn that wakes a whole period or
// more after its time is late: it feeds the periods it missed, up to
// kMaxCatchUp of them, and the rest are dropped, as an engine's clock would
// drop them.  Making them up keeps the host's stream whole and its count of
// periods on its clock, which the drift compensator reads as the engine's
// time: a host held back for tens of milliseconds otherwise looks to it
// like a jump of the device's clock.  Beyond 80 ms (the device's buffer at
// the default start-up fill, and about SSW's room at 48 kHz) the speaker
// has run dry anyway and the library restarts its stream.  Those late
// turns and dropped periods are the host's doing (its thread was held off
// its CPU, or stopped), not the library's: they are counted here, apart
// from the underruns and overruns the library reports.
//
// account() is the arithmetic alone, on a time it is given, so that a test
// drives it with made-up wakeups; wait() sleeps until the next turn's time
// and accounts for the wakeup.
#pragma once

#include <cstdint>

namespace alsa_usb_host {

constexpr int64_t kTurnNs = 10'000'000;  // a period: 10 ms at every rate
constexpr int64_t kMaxCatchUp = 8;       // periods a late turn feeds at most

int64_t now_ns();  // CLOCK_MONOTONIC in nanoseconds
// Sleeps until `deadline` (CLOCK_MONOTONIC ns), however often a signal
// would interrupt it (the stop signals are blocked, so none normally does).
void sleep_until(int64_t deadline);

class TurnClock {
public:
    explicit TurnClock(int64_t start_ns) : start_(start_ns) {}

    // Sleeps until the next turn is due; returns the periods it feeds.
    uint32_t wait();
    // A wakeup at `now`: the periods this turn feeds (0 when no turn is due
    // yet, 1 on time, up to kMaxCatchUp when late).
    uint32_t account(int64_t now);
    // The clock starts again at `start_ns` (after a reconnect, whose wait
    // for the card is not lateness); the counts go on.
    void restart(int64_t start_ns);

    int64_t next_due() const { return start_ + turns_done_ * kTurnNs; }
    uint64_t turns() const { return turns_; }
    // Turns that woke a period or more after their time.
    uint64_t late_turns() const { return late_turns_; }
    // Periods of the host's clock no turn fed (beyond kMaxCatchUp of a late turn).
    uint64_t dropped_periods() const { return dropped_; }
    // The most any turn woke after its time.
    int64_t worst_late_ns() const { return worst_late_ns_; }

private:
    int64_t start_;
    int64_t turns_done_ = 0;  // periods accounted for since start_
    uint64_t turns_ = 0;
    uint64_t late_turns_ = 0;
    uint64_t dropped_ = 0;
    int64_t worst_late_ns_ = 0;
};

}  // namespace alsa_usb_host
