// The recorded usleep of the unit tests (see fake_sleep.h).  Defined in the
// test executable, it takes the place of the C library's for the library's
// objects linked into it.
#include "fake_sleep.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <atomic>

namespace fake {
namespace {

constexpr size_t kLogSize = 1 << 16;

struct Entry {
    std::atomic<pthread_t> thread;
    std::atomic<useconds_t> us;
};

Entry sleep_log[kLogSize];
std::atomic<uint64_t> sleep_count{0};
std::atomic<unsigned> sleep_scale{100};

}  // namespace

void reset_sleeps() {
    sleep_count = 0;
    sleep_scale = 100;
}

uint64_t sleeps_of(pthread_t thread, useconds_t us) {
    const uint64_t n = std::min<uint64_t>(sleep_count.load(), kLogSize);
    uint64_t found = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const bool same_thread = thread == 0 || pthread_equal(sleep_log[i].thread.load(), thread) != 0;
        found += sleep_log[i].us.load() == us && same_thread ? 1U : 0U;
    }
    return found;
}

uint64_t sleeps(useconds_t us) { return sleeps_of(0, us); }

uint64_t all_sleeps() { return sleep_count.load(); }

void set_sleep_scale(unsigned percent) { sleep_scale = percent; }

}  // namespace fake

extern "C" int usleep(useconds_t us) {
    const uint64_t slot = fake::sleep_count.fetch_add(1);
    if (slot < fake::kLogSize) {
        fake::sleep_log[slot].thread = pthread_self();
        fake::sleep_log[slot].us = us;
    }
    const uint64_t real_us = static_cast<uint64_t>(us) * fake::sleep_scale.load() / 100;
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(real_us / 1000000);
    ts.tv_nsec = static_cast<long>((real_us % 1000000) * 1000);
    // clock_nanosleep is a cancellation point, as usleep is.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
    return 0;
}
