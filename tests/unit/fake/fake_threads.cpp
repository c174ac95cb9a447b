// See fake_threads.h.  Defined in the test executable, these take the
// place of the C library's functions for the library's objects linked into
// it, and forward to the next definition (the C library's, or a sanitizer's).
#include "fake_threads.h"

#include <dlfcn.h>
#include <sys/prctl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

std::atomic<int> create_error{0};
std::atomic<int> creates_to_fail{0};

std::mutex created_lock;
CreatedThread created[kJoinLog];
size_t created_count = 0;

constexpr unsigned char kPaint = 0xa5;

// Reads and writes the thread's own unused stack, which the sanitizers'
// bookkeeping does not describe: not instrumented.
__attribute__((noinline, no_sanitize("address", "thread"))) void paint(unsigned char *low, unsigned char *below) {
    for (volatile unsigned char *p = low; p < below; ++p) {
        *p = kPaint;
    }
}
// How far below `start` the stack changed.
__attribute__((noinline, no_sanitize("address", "thread"))) size_t depth_below(const unsigned char *low,
                                                                               const unsigned char *start) {
    const volatile unsigned char *p = low;
    while (p < start && *p == kPaint) {
        ++p;
    }
    return static_cast<size_t>(start - const_cast<const unsigned char *>(p));
}

struct Start {
    void *(*routine)(void *);
    void *arg;
    size_t slot;
};

void *measured_start(void *raw) {
    const Start start = *static_cast<Start *>(raw);
    delete static_cast<Start *>(raw);
    CreatedThread seen;
    pthread_attr_t self;
    void *stack_low = nullptr;
    if (pthread_getattr_np(pthread_self(), &self) == 0) {
        (void)pthread_attr_getstack(&self, &stack_low, &seen.stack_size);
        (void)pthread_attr_destroy(&self);
    }
    (void)sched_getaffinity(0, sizeof seen.cpus, &seen.cpus);
    auto *low = static_cast<unsigned char *>(stack_low);
    // This frame, and everything from 1 KiB below it down to the end of the
    // stack.
    auto *const here = static_cast<unsigned char *>(__builtin_frame_address(0));
    auto *const below = reinterpret_cast<unsigned char *>(reinterpret_cast<uintptr_t>(here) - 1024);
    const bool measurable = low != nullptr && below > low;
    if (measurable) {
        paint(low, below);
    }
    seen.started = true;
    {
        std::lock_guard<std::mutex> guard(created_lock);
        created[start.slot] = seen;
    }
    void *result = start.routine(start.arg);
    if (measurable) {
        const size_t used = depth_below(low, here);
        std::lock_guard<std::mutex> guard(created_lock);
        created[start.slot].returned = true;
        created[start.slot].stack_used = used;
        (void)prctl(PR_GET_NAME, created[start.slot].name, 0, 0, 0);
    }
    return result;
}

}  // namespace

void fail_next_creates(int err, int count) {
    create_error = err;
    creates_to_fail = count;
}

std::vector<CreatedThread> created_threads() {
    std::lock_guard<std::mutex> guard(created_lock);
    return {created, created + created_count};
}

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
    creates_to_fail = 0;
    std::lock_guard<std::mutex> guard(created_lock);
    created_count = 0;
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

// The sanitizer runtime that clang links into the executable intercepts
// pthread_create under this name; the next definition after the executable
// would bypass it.
extern "C" int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
    __attribute__((weak));

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attributes, void *(*routine)(void *),
                              void *arg) {
    using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const Create real =
        __interceptor_pthread_create != nullptr ? __interceptor_pthread_create : fake::next<Create>("pthread_create");
    for (int left = fake::creates_to_fail.load(); left > 0;) {
        if (fake::creates_to_fail.compare_exchange_weak(left, left - 1)) {
            return fake::create_error.load();
        }
    }
    size_t slot = 0;
    {
        std::lock_guard<std::mutex> guard(fake::created_lock);
        if (fake::created_count == fake::kJoinLog) {
            return real(thread, attributes, routine, arg);
        }
        slot = fake::created_count++;
        fake::created[slot] = fake::CreatedThread{};
    }
    auto *start = new fake::Start{routine, arg, slot};
    const int err = real(thread, attributes, fake::measured_start, start);
    if (err != 0) {
        delete start;
    }
    return err;
}
