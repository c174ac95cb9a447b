// See fake_threads.h.  Defined in the test executable, these take the
// place of the C library's functions for the library's objects linked into
// it, and forward to the next definition (the C library's, or a sanitizer's).
#include "fake_threads.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>

namespace fake {
namespace {

constexpr size_t kJoinLog = 256;

std::atomic<pthread_t> refused{0};
std::atomic<int> refusal{0};
std::atomic<pthread_t> joins[kJoinLog];
std::atomic<size_t> join_count{0};

template <typename Fn>
Fn next(const char *name) {
    // POSIX guarantees that a function's address survives this round trip.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void fail_cancel_of(pthread_t thread, int err) {
    refusal = err;
    refused = thread;
}

bool joined(pthread_t thread) {
    const size_t n = join_count.load() < kJoinLog ? join_count.load() : kJoinLog;
    for (size_t i = 0; i < n; ++i) {
        if (pthread_equal(joins[i].load(), thread) != 0) {
            return true;
        }
    }
    return false;
}

void reset_threads() {
    refused = 0;
    refusal = 0;
    join_count = 0;
}

}  // namespace fake

extern "C" int pthread_cancel(pthread_t thread) {
    static const auto real = fake::next<int (*)(pthread_t)>("pthread_cancel");
    if (fake::refusal.load() != 0 && pthread_equal(fake::refused.load(), thread) != 0) {
        return fake::refusal.load();
    }
    return real(thread);
}

extern "C" int pthread_join(pthread_t thread, void **result) {
    static const auto real = fake::next<int (*)(pthread_t, void **)>("pthread_join");
    const size_t slot = fake::join_count.fetch_add(1);
    if (slot < fake::kJoinLog) {
        fake::joins[slot] = thread;
    }
    return real(thread, result);
}
