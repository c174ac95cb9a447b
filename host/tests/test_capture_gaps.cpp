// The capture pumps' gaps: the longest wait between two writes into a
// unit's SSR, taken once a status line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "services/capture_gaps.h"
#include "services/fifo_ids.h"

namespace alsa_usb_host {
namespace {

constexpr uint64_t kMs = 1000000;

struct Ring {
    explicit Ring(uint32_t unit) : memory(static_cast<std::byte *>(std::aligned_alloc(kCacheLine, ring_bytes(64)))) {
        ring = ring_format(memory.get(), 64, unit, static_cast<uint32_t>(Direction::kSsr));
        capture_gap_restart(*ring);
    }
    struct Free {
        void operator()(std::byte *p) const { std::free(p); }
    };
    std::unique_ptr<std::byte, Free> memory;
    SampleRing *ring = nullptr;
};

TEST(CaptureGaps, TheLongestWaitSinceTheLastTakeIsTakenOnce) {
    Ring r(1);
    EXPECT_EQ(capture_gap_take(1), 0U) << "no write yet";
    capture_gap_note(*r.ring, 1000 * kMs);
    EXPECT_EQ(capture_gap_take(1), 0U) << "one write ends no gap";
    for (uint64_t at : {1010U, 1020U, 1055U, 1065U, 1075U}) {
        capture_gap_note(*r.ring, at * kMs);
    }
    EXPECT_EQ(capture_gap_take(1), 35 * kMs);
    EXPECT_EQ(capture_gap_take(1), 0U) << "taken";
    capture_gap_note(*r.ring, 1085 * kMs);
    EXPECT_EQ(capture_gap_take(1), 10 * kMs) << "the gap that spans a take counts after it";
}

TEST(CaptureGaps, ARestartForgetsTheLastStreamAndUnitsAreApart) {
    Ring a(0), b(3);
    capture_gap_note(*a.ring, 100 * kMs);
    capture_gap_note(*b.ring, 100 * kMs);
    capture_gap_note(*b.ring, 130 * kMs);
    capture_gap_restart(*a.ring);  // attached anew: a new stream
    capture_gap_note(*a.ring, 5000 * kMs);
    EXPECT_EQ(capture_gap_take(0), 0U) << "the time between the two streams is no gap";
    EXPECT_EQ(capture_gap_take(3), 30 * kMs);
    capture_gap_note(*a.ring, 5010 * kMs);
    EXPECT_EQ(capture_gap_take(0), 10 * kMs);

    // A clock read that went backwards (another CPU's) counts as no gap; a
    // ring naming no unit, and a unit out of range, are ignored.
    capture_gap_note(*a.ring, 5005 * kMs);
    EXPECT_EQ(capture_gap_take(0), 0U);
    Ring stray(7);
    capture_gap_note(*stray.ring, 1 * kMs);
    capture_gap_note(*stray.ring, 900 * kMs);
    EXPECT_EQ(capture_gap_take(7), 0U);
    EXPECT_EQ(capture_gap_take(MAX_UNITS), 0U);
}

}  // namespace
}  // namespace alsa_usb_host
