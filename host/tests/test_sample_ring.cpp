// SampleRing: counts, clipping, wrap-around of positions and of the 32-bit
// indices, and one writer racing one reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "services/sample_ring.h"

namespace alsa_usb_host {
namespace {

// A ring in ordinary (cache-line aligned) memory.
class RingMemory {
public:
    // ring_format lays the ring out inside memory_, so memory_ has to be initialised first.
    // Members are initialised in declaration order, whatever order this list has.
    explicit RingMemory(uint32_t capacity)
        : memory_(static_cast<std::byte *>(std::aligned_alloc(kCacheLine, ring_bytes(capacity)))),
          ring_(ring_format(memory_.get(), capacity, 0, 0)) {}
    SampleRing &ring() { return *ring_; }

private:
    // Memory from std::aligned_alloc must go back through std::free; unique_ptr's default deleter
    // would call delete on it.
    struct Free {
        void operator()(std::byte *p) const { std::free(p); }
    };
    std::unique_ptr<std::byte, Free> memory_;
    // Points into memory_ and owns nothing, so it is valid only as long as this object lives.
    SampleRing *ring_;
};

// Consecutive values make a lost, repeated or swapped sample show up in a comparison: ramp(3, 10)
// is 10, 11, 12.
std::vector<int16_t> ramp(uint32_t n, int16_t first) {
    std::vector<int16_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Small enough for the round-trip test to try all 64 pairs of start and length.
constexpr uint32_t kCapacity = 8;

TEST(SampleRing, EmptyRingGivesNothingAndLeavesTheBufferAlone) {
    RingMemory m(kCapacity);
    // 77 marks the buffer, so a read that touches it despite returning 0 is caught.
    std::vector<int16_t> out(4, 77);
    EXPECT_EQ(ring_available(m.ring()), 0U);
    EXPECT_EQ(ring_free(m.ring()), kCapacity);
    EXPECT_EQ(ring_read(m.ring(), out.data(), 4), 0U);
    EXPECT_EQ(out, std::vector<int16_t>(4, 77));
}

TEST(SampleRing, HoldsExactlyItsCapacityAndClipsTheRest) {
    RingMemory m(kCapacity);
    // Eleven samples, 1 to 11, are offered; the ring takes 1 to 8 and reports 8.
    const auto in = ramp(kCapacity + 3, 1);
    EXPECT_EQ(ring_write(m.ring(), in.data(), kCapacity + 3), kCapacity);
    EXPECT_EQ(ring_available(m.ring()), kCapacity);
    EXPECT_EQ(ring_free(m.ring()), 0U);
    EXPECT_EQ(ring_write(m.ring(), in.data(), 1), 0U);

    std::vector<int16_t> out(kCapacity + 3, 0);
    EXPECT_EQ(ring_read(m.ring(), out.data(), kCapacity + 3), kCapacity);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + kCapacity), ramp(kCapacity, 1));
    EXPECT_EQ(out[kCapacity], 0) << "a clipped read must not write past what it returned";
    EXPECT_EQ(ring_available(m.ring()), 0U);
}

// Every start position and every length: the samples come out in order, and
// the counts add up to the capacity at every step.
TEST(SampleRing, EveryStartPositionAndLengthRoundTrips) {
    for (uint32_t start = 0; start < kCapacity; ++start) {
        for (uint32_t n = 1; n <= kCapacity; ++n) {
            RingMemory m(kCapacity);
            std::vector<int16_t> scratch(kCapacity);
            // Writing and reading back the same count moves both indices on by start and leaves
            // the ring empty. With start 0 both calls must accept a zero length and return 0.
            ASSERT_EQ(ring_write(m.ring(), scratch.data(), start), start);
            ASSERT_EQ(ring_read(m.ring(), scratch.data(), start), start);

            // Start 6 with length 5 covers positions 6 to 10, so the samples cross the capacity
            // boundary at 8. The first value differs per start.
            const auto in = ramp(n, static_cast<int16_t>(100 * start));
            ASSERT_EQ(ring_write(m.ring(), in.data(), n), n);
            ASSERT_EQ(ring_available(m.ring()) + ring_free(m.ring()), kCapacity);
            ASSERT_EQ(ring_available(m.ring()), n);
            std::vector<int16_t> out(n);
            ASSERT_EQ(ring_read(m.ring(), out.data(), n), n);
            ASSERT_EQ(out, in) << "start " << start << " length " << n;
        }
    }
}

TEST(SampleRing, IndicesWrapPastTwoToTheThirtyTwo) {
    RingMemory m(kCapacity);
    // Equal indices mean an empty ring, here three steps short of wrapping. Six writes take the
    // write index through 0 to 3, and the unsigned difference 3 - 0xFFFFFFFD is still 6.
    m.ring().write_index.store(0xFFFFFFFDU);
    m.ring().read_index.store(0xFFFFFFFDU);
    const auto in = ramp(6, 10);
    ASSERT_EQ(ring_write(m.ring(), in.data(), 6), 6U);
    EXPECT_EQ(m.ring().write_index.load(), 3U);
    EXPECT_EQ(ring_available(m.ring()), 6U);
    EXPECT_EQ(ring_free(m.ring()), 2U);
    std::vector<int16_t> out(6);
    ASSERT_EQ(ring_read(m.ring(), out.data(), 6), 6U);
    EXPECT_EQ(out, in);
}

TEST(SampleRing, CapacityHelpers) {
    EXPECT_EQ(round_up_power_of_two(1), 1U);
    EXPECT_EQ(round_up_power_of_two(3840), 4096U);
    EXPECT_EQ(round_up_power_of_two(4096), 4096U);
    EXPECT_FALSE(is_power_of_two(0));
    EXPECT_FALSE(is_power_of_two(4095));
    EXPECT_EQ(ring_bytes(8) % kCacheLine, 0U);
    // The 16 is eight samples of two bytes each, which must fit besides the header.
    EXPECT_GE(ring_bytes(8), sizeof(SampleRing) + 16);
}

// A writer and a reader on their own threads, each moving chunks of random
// length; the reader checks every sample of a running sequence.
TEST(SampleRing, OneWriterAndOneReaderRacingKeepTheSequence) {
    constexpr uint32_t kTotal = 4U << 20;  // samples
    RingMemory m(1024);
    SampleRing &ring = m.ring();

    std::thread writer([&ring] {
        // Fixed seeds repeat the same requested lengths in each run; only the thread timing
        // varies.
        std::minstd_rand rng(1);
        std::vector<int16_t> chunk(700);
        uint32_t next = 0;
        while (next < kTotal) {
            // Lengths run from 1 to 700 and the last is cut to what remains, so exactly kTotal
            // samples are sent and the reader's loop can end.
            const uint32_t want = std::min<uint32_t>(1 + static_cast<uint32_t>(rng() % 700), kTotal - next);
            for (uint32_t i = 0; i < want; ++i) {
                // The running number is cut to 16 bits and repeats every 65536 samples; the reader
                // applies the same cast before comparing.
                chunk[i] = static_cast<int16_t>(next + i);
            }
            uint32_t done = 0;
            while (done < want) {
                // A nearly full ring may take only part of the chunk, so the next try resumes
                // after the samples already accepted.
                done += ring_write(ring, chunk.data() + done, want - done);
                if (done < want) {
                    std::this_thread::yield();
                }
            }
            next += want;
        }
    });

    std::minstd_rand rng(2);
    std::vector<int16_t> chunk(700);
    uint32_t expected = 0;
    // Mismatches are counted and checked after the join. A fatal assertion inside the loop would
    // return while the writer is still joinable, and destroying such a std::thread ends the
    // process.
    uint32_t mismatches = 0;
    while (expected < kTotal) {
        const uint32_t got = ring_read(ring, chunk.data(), 1 + static_cast<uint32_t>(rng() % 700));
        if (got == 0) {
            std::this_thread::yield();
        }
        for (uint32_t i = 0; i < got; ++i) {
            mismatches += chunk[i] != static_cast<int16_t>(expected + i) ? 1U : 0U;
        }
        expected += got;
    }
    // The writer uses ring and kTotal from this scope, so it must finish before they go; after the
    // join the final counts are settled.
    writer.join();
    EXPECT_EQ(mismatches, 0U);
    EXPECT_EQ(expected, kTotal);
    EXPECT_EQ(ring_available(ring), 0U);
}

}  // namespace
}  // namespace alsa_usb_host
