// The compensator's per-turn calls are real-time code: once made, a
// compensator of either direction calls no heap function and no mutex
// function however the loop moves the ratio (the resampler taking over
// included).
//
// This program defines malloc, calloc, realloc, free, pthread_mutex_lock and
// pthread_mutex_trylock itself; while `counting` is set they count their
// calls on this thread, and they forward to the C library's own.  The
// compensator and libsamplerate are linked into this executable or loaded
// with it, so their calls land here.  Built only without sanitizers, whose
// runtimes own these functions.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "alsa_usb_drift.h"
#include "device_sim.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

namespace {
thread_local bool counting = false;
thread_local uint64_t heap_calls = 0;
thread_local uint64_t lock_calls = 0;
}  // namespace

extern "C" {
void *malloc(size_t size) {
    if (counting) ++heap_calls;
    return __libc_malloc(size);
}
void *calloc(size_t count, size_t size) {
    if (counting) ++heap_calls;
    return __libc_calloc(count, size);
}
void *realloc(void *ptr, size_t size) {
    if (counting) ++heap_calls;
    return __libc_realloc(ptr, size);
}
void free(void *ptr) {
    if (counting) ++heap_calls;
    __libc_free(ptr);
}
int pthread_mutex_lock(pthread_mutex_t *m) {
    if (counting) ++lock_calls;
    using Fn = int (*)(pthread_mutex_t *);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return real(m);
}
int pthread_mutex_trylock(pthread_mutex_t *m) {
    if (counting) ++lock_calls;
    using Fn = int (*)(pthread_mutex_t *);
    static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_trylock"));
    return real(m);
}
}

namespace {

TEST(CompensatorRealTime, PerTurnCallsAllocateNothingAndTakeNoLock) {
    for (const unsigned dir : {ALSA_USB_DRIFT_PLAYBACK, ALSA_USB_DRIFT_CAPTURE}) {
        alsa_usb_drift_config c;
        alsa_usb_drift_config_init(&c, dir, 48000);
        alsa_usb_drift *d = alsa_usb_drift_create(&c);
        ASSERT_NE(d, nullptr);
        heap_calls = lock_calls = 0;
        drift_sim::Config sc;
        sc.ppm = 1000;
        sc.capture = dir == ALSA_USB_DRIFT_CAPTURE;
        sc.start_fill = sc.capture ? c.target_fill - 480 : c.target_fill + 480;
        drift_sim::Device dev(sc);
        std::vector<int16_t> period(480, 100), out(alsa_usb_drift_max_frames(d));
        dev.write(period.data(), 0);  // the device's own vectors grow outside the count
        for (int turn = 0; turn < 3000; ++turn) {
            dev.advance_to_next_turn();
            const size_t fill = dev.fill();
            if (!sc.capture) {
                counting = true;
                const size_t n = alsa_usb_drift_playback(d, fill, period.data(), out.data());
                counting = false;
                dev.write(out.data(), n);
            } else {
                counting = true;
                const size_t want = alsa_usb_drift_capture_want(d, fill);
                counting = false;
                const size_t got = dev.read(out.data(), want);
                counting = true;
                alsa_usb_drift_capture(d, out.data(), got, period.data());
                counting = false;
            }
        }
        // The run took the resampler into the path: what is counted covers it.
        EXPECT_GT(alsa_usb_drift_correction_ppm(d), 500.0);
        EXPECT_EQ(heap_calls, 0U) << dir;
        EXPECT_EQ(lock_calls, 0U) << dir;
        counting = true;
        alsa_usb_drift_restart(d);
        counting = false;
        EXPECT_EQ(heap_calls, 0U) << "restart allocates, direction " << dir;
        alsa_usb_drift_destroy(d);
    }
}

}  // namespace
