// The pumps on their real-time path: while both pumps of a unit stream
// steadily through the fakes, their threads call no heap function and no
// mutex function and print nothing.  Each pump's start-up allocates exactly
// its poll descriptor array, and its cleanup frees that array when the pump
// is cancelled.
//
// This program defines malloc, calloc, realloc, free, pthread_mutex_lock and
// pthread_mutex_trylock itself.  They count the calls made on threads that
// were started through counted<>() and forward to the C library's own.  The
// library's objects are linked into this executable, so their calls land
// here.  Built only without sanitizers, whose runtimes own these functions.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "library_test.h"
#include "pump_rig.h"
#include "state/unit_table.h"
#include "stream/pumps.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *ptr, size_t size);
void __libc_free(void *ptr);
}

namespace {

enum Slot { kUncounted, kPlayback, kCapture, kProbe, kSlots };

struct Tally {
    std::atomic<uint64_t> allocs{0};  // malloc, calloc, realloc
    std::atomic<uint64_t> frees{0};
    std::atomic<uint64_t> locks{0};  // pthread_mutex_lock, pthread_mutex_trylock
    std::atomic<void *> first{nullptr};
    std::atomic<size_t> first_size{0};
    std::atomic<bool> first_freed{false};

    void clear() {
        allocs = frees = locks = 0;
        first = nullptr;
        first_size = 0;
        first_freed = false;
    }
};

Tally tallies[kSlots];
thread_local Slot counted_slot = kUncounted;

void note_alloc(void *ptr, size_t size) {
    if (counted_slot == kUncounted) {
        return;
    }
    Tally &t = tallies[counted_slot];
    if (t.allocs++ == 0) {
        t.first = ptr;
        t.first_size = size;
    }
}

void note_free(void *ptr) {
    if (counted_slot == kUncounted) {
        return;
    }
    Tally &t = tallies[counted_slot];
    ++t.frees;
    if (ptr != nullptr && ptr == t.first.load()) {
        t.first_freed = true;
    }
}

using MutexCall = int (*)(pthread_mutex_t *);
std::atomic<MutexCall> real_lock{nullptr};
std::atomic<MutexCall> real_trylock{nullptr};

// Resolved on first use (dlsym takes no mutex through these wrappers).
int forward(std::atomic<MutexCall> &real, const char *name, pthread_mutex_t *mutex) {
    MutexCall call = real.load(std::memory_order_acquire);
    if (call == nullptr) {
        call = reinterpret_cast<MutexCall>(dlsym(RTLD_NEXT, name));
        real.store(call, std::memory_order_release);
    }
    if (counted_slot != kUncounted) {
        ++tallies[counted_slot].locks;
    }
    return call(mutex);
}

// A pump's thread function whose calls are counted under `slot`.
template <Slot slot, void *(*pump)(void *)>
void *counted(void *arg) {
    counted_slot = slot;
    return pump(arg);
}

}  // namespace

extern "C" {
void *malloc(size_t size) noexcept {
    void *ptr = __libc_malloc(size);
    note_alloc(ptr, size);
    return ptr;
}
void *calloc(size_t count, size_t size) noexcept {
    void *ptr = __libc_calloc(count, size);
    note_alloc(ptr, count * size);
    return ptr;
}
void *realloc(void *old, size_t size) noexcept {
    void *ptr = __libc_realloc(old, size);
    note_alloc(ptr, size);
    return ptr;
}
void free(void *ptr) noexcept {
    note_free(ptr);
    __libc_free(ptr);
}
int pthread_mutex_lock(pthread_mutex_t *mutex) noexcept { return forward(real_lock, "pthread_mutex_lock", mutex); }
int pthread_mutex_trylock(pthread_mutex_t *mutex) noexcept {
    return forward(real_trylock, "pthread_mutex_trylock", mutex);
}
}

namespace {

using alsa_usb::css_to_usb_handler;
using alsa_usb::usb_to_css_handler;
using support::DirectUnit;
using support::PumpThread;
using support::ramp;

constexpr size_t kPrefillPeriods = 8;
constexpr size_t kPeriods = 200;

struct Snapshot {
    uint64_t allocs, frees, locks;
};
Snapshot snapshot(Slot slot) { return {tallies[slot].allocs, tallies[slot].frees, tallies[slot].locks}; }

void pause_briefly() {
    const struct timespec ts {0, 100000};
    nanosleep(&ts, nullptr);
}

class RealtimePath : public support::LibraryTest, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        support::add_four_device_card(alsa);
        for (Tally &t : tallies) {
            t.clear();
        }
    }

    // The host's side of `periods` periods in both directions: SSW is fed a
    // ramp as it has room, the microphone delivers a ramp on the first
    // channel at most four periods ahead of the pump (the device buffer
    // holds eight), and SSR is emptied as it fills.
    static void stream(const DirectUnit &u, size_t periods, std::vector<int16_t> &captured) {
        const unsigned channels = u.cap->channels();
        const size_t total = periods * u.period;
        const std::vector<int16_t> speaker = ramp(total);
        const std::vector<int16_t> mic = ramp(total, 7);
        size_t pushed = 0;
        size_t delivered = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (captured.size() < total || u.ssw->samples_read.load() < total) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "streaming stalled";
            if (pushed < total && u.ssw->room() >= u.period) {
                u.ssw->push(std::vector<int16_t>(speaker.begin() + static_cast<long>(pushed),
                                                 speaker.begin() + static_cast<long>(pushed + u.period)));
                pushed += u.period;
            }
            if (delivered < total && delivered - u.cap->frames_read() < 4 * u.period) {
                std::vector<int16_t> frames;
                for (size_t i = delivered; i < delivered + u.period; ++i) {
                    frames.push_back(mic[i]);
                    frames.insert(frames.end(), channels - 1, static_cast<int16_t>(-1));
                }
                u.cap->deliver(frames);
                delivered += u.period;
            }
            const std::vector<int16_t> got = u.ssr->pop_all();
            captured.insert(captured.end(), got.begin(), got.end());
            pause_briefly();
        }
    }
};

TEST_P(RealtimePath, SteadyStreamingAllocatesNothingLocksNothingAndPrintsNothing) {
    const unsigned channels = GetParam();
    support::UnitShape shape;
    shape.play_channels = shape.cap_channels = channels;
    DirectUnit u(shape);
    u.play->set_clock(fake::Clock::kAutoConsume);
    // The fake's own bookkeeping must not allocate on the pump threads.
    u.play->reserve((kPrefillPeriods + kPeriods + 1) * u.period * channels);
    alsa.set_recording(false);

    // The counters see a counted thread's calls.
    {
        pthread_mutex_t probe = PTHREAD_MUTEX_INITIALIZER;
        counted_slot = kProbe;
        pthread_mutex_lock(&probe);
        pthread_mutex_unlock(&probe);
        counted_slot = kUncounted;
        ASSERT_EQ(tallies[kProbe].locks.load(), 1U);
    }

    support::StdoutCapture out;
    PumpThread capture(counted<kCapture, usb_to_css_handler>, 0);
    PumpThread playback(counted<kPlayback, css_to_usb_handler>, 0);
    ASSERT_TRUE(fake::wait_until([&] {
        return u.play->written_frames() == kPrefillPeriods * u.period && u.cap->state() == SND_PCM_STATE_RUNNING;
    }));

    for (const Slot slot : {kPlayback, kCapture}) {
        SCOPED_TRACE(slot == kPlayback ? "playback start-up" : "capture start-up");
        EXPECT_EQ(tallies[slot].allocs.load(), 1U) << "only the poll descriptor array";
        EXPECT_EQ(tallies[slot].first_size.load(), sizeof(struct pollfd));
        EXPECT_EQ(tallies[slot].frees.load(), 0U);
        EXPECT_EQ(tallies[slot].locks.load(), 0U);
    }
    const std::string startup_output = out.text();
    const Snapshot play_before = snapshot(kPlayback);
    const Snapshot cap_before = snapshot(kCapture);

    std::vector<int16_t> captured;
    captured.reserve(kPeriods * u.period);
    ASSERT_NO_FATAL_FAILURE(stream(u, kPeriods, captured));
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == (kPrefillPeriods + kPeriods) * u.period; }));
    const std::string output = out.text();
    out.stop();
    EXPECT_EQ(output, startup_output) << "a pump printed while streaming";

    for (const auto &[slot, before] : {std::pair{kPlayback, play_before}, std::pair{kCapture, cap_before}}) {
        SCOPED_TRACE(slot == kPlayback ? "playback loop" : "capture loop");
        const Snapshot after = snapshot(slot);
        EXPECT_EQ(after.allocs - before.allocs, 0U);
        EXPECT_EQ(after.frees - before.frees, 0U);
        EXPECT_EQ(after.locks - before.locks, 0U);
    }

    // The streaming really happened, sample by sample.
    const std::vector<int16_t> written = u.play->written();
    std::vector<int16_t> expected(kPrefillPeriods * u.period * channels, 0);
    for (const int16_t sample : ramp(kPeriods * u.period)) {
        expected.insert(expected.end(), channels, sample);
    }
    EXPECT_EQ(written, expected);
    EXPECT_EQ(captured, ramp(kPeriods * u.period, 7));

    playback.cancel();
    capture.cancel();
    EXPECT_TRUE(tallies[kPlayback].first_freed.load()) << "playback descriptor array not freed on cancel";
    EXPECT_TRUE(tallies[kCapture].first_freed.load()) << "capture descriptor array not freed on cancel";
}

INSTANTIATE_TEST_SUITE_P(Channels, RealtimePath, ::testing::Values(1U, 2U, 4U));

}  // namespace
