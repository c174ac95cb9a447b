// now_ns and sleep_ms (see clock.h).
#include "clock.h"

#include <time.h>

#include <cerrno>

namespace sysdrive {

// Turns the two fields of CLOCK_MONOTONIC into one nanosecond count, and sleeps out the whole
// interval by resuming with the remainder nanosleep leaves after a signal.
uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void sleep_ms(unsigned ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace sysdrive
