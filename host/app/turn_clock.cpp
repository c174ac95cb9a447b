// The host's turn cadence and its own lateness.
#include "app/turn_clock.h"

#include <time.h>

#include <algorithm>
#include <cerrno>

namespace alsa_usb_host {

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void sleep_until(int64_t deadline) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline % 1'000'000'000);
    // The deadline is absolute, so a retry after a signal sleeps only the time left;
    // clock_nanosleep returns its error instead of setting errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

uint32_t TurnClock::wait() {
    sleep_until(next_due());
    return account(now_ns());
}

uint32_t TurnClock::account(int64_t now) {
    const int64_t due_at = next_due();
    if (now < due_at) {
        return 0;
    }
    // This turn's period and every later one whose time has come as well.
    const int64_t due = (now - due_at) / kTurnNs + 1;
    // Dropped periods count as done too, so next_due() moves past now on the same 10 ms grid: a
    // wakeup 95 ms late gives due = 10, feeds 8 and drops 2.
    turns_done_ += due;
    ++turns_;
    worst_late_ns_ = std::max(worst_late_ns_, now - due_at);
    if (due > 1) {
        ++late_turns_;
    }
    if (due > kMaxCatchUp) {
        dropped_ += static_cast<uint64_t>(due - kMaxCatchUp);
    }
    return static_cast<uint32_t>(std::min(due, kMaxCatchUp));
}

// The first turn falls due at start_ns itself, as next_due() adds nothing while turns_done_ is 0.
void TurnClock::restart(int64_t start_ns) {
    start_ = start_ns;
    turns_done_ = 0;
}

}  // namespace alsa_usb_host
