// SampleRing: a lock-free single-producer/single-consumer ring of mono
// 16-bit samples that lives inside the host's shared-memory region.
//
// One side only writes (advances write_index), the other only reads
// (advances read_index).  Both indices run freely modulo 2^32 and are masked
// with capacity - 1 when used, so the ring holds a full `capacity` samples
// and "available" is simply write - read.  Each index has a cache line of
// its own, so the producer and the consumer never write the same line.
//
// The ring is a plain layout in shared memory (no pointers inside it), so
// any process that maps the region can use it.  Writes and reads are
// clipped to what the ring can take or give: a caller that asks for too
// much never overruns the ring or its buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace alsa_usb_host {

constexpr std::size_t kCacheLine = 64;
constexpr uint32_t kRingMagic = 0x52494E47;     // "RING"
constexpr uint32_t kMaxRingCapacity = 1U << 24;  // samples; far beyond any period

struct alignas(kCacheLine) SampleRing {
    // Written once by ring_format, read-only afterwards.
    uint32_t magic;
    uint32_t capacity;  // a power of two
    uint32_t mask;      // capacity - 1
    uint32_t unit;      // which unit and direction it belongs to (diagnostics)
    uint32_t direction;
    // Handles made by dspfifo_init and not yet released.
    std::atomic<uint32_t> attachments;

    // Producer's line: only the writer stores here.
    alignas(kCacheLine) std::atomic<uint32_t> write_index;
    // Consumer's line: only the reader stores here.
    alignas(kCacheLine) std::atomic<uint32_t> read_index;

    int16_t *samples() { return reinterpret_cast<int16_t *>(this + 1); }
    const int16_t *samples() const { return reinterpret_cast<const int16_t *>(this + 1); }
};

static_assert(std::atomic<uint32_t>::is_always_lock_free, "ring indices must be lock-free to live in shared memory");
static_assert(sizeof(SampleRing) == 3 * kCacheLine, "header, producer line, consumer line");
static_assert(offsetof(SampleRing, write_index) - offsetof(SampleRing, read_index) != 0, "separate indices");

// Bytes a ring of `capacity` samples takes, header included, rounded up to
// whole cache lines.
constexpr std::size_t ring_bytes(uint32_t capacity) {
    const std::size_t raw = sizeof(SampleRing) + std::size_t{capacity} * sizeof(int16_t);
    return (raw + kCacheLine - 1) / kCacheLine * kCacheLine;
}

constexpr bool is_power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Smallest power of two >= n (n <= 2^31).
constexpr uint32_t round_up_power_of_two(uint32_t n) {
    uint32_t p = 1;
    while (p < n) {
        p <<= 1;
    }
    return p;
}

// Builds an empty ring in `memory` (ring_bytes(capacity) bytes, cache-line
// aligned).  capacity must be a power of two no larger than kMaxRingCapacity.
SampleRing *ring_format(void *memory, uint32_t capacity, uint32_t unit, uint32_t direction);

// Empties the ring.  Only while neither side uses it.
void ring_reset(SampleRing &ring);
// Empties the ring and keeps its indices running: what it held is thrown
// away, and the next write goes on from the write index it had.  Only while
// neither side uses it.
void ring_discard(SampleRing &ring);

// Samples the consumer may read now.  On the consumer's side the count is
// exact or low while the producer runs; on the producer's side exact or high
// while the consumer runs; either way the side that asks can act on it.  A
// third thread may see the consumer overtake the write index it loaded, so
// the count is clamped to the capacity.
inline uint32_t ring_available(const SampleRing &ring) {
    const uint32_t w = ring.write_index.load(std::memory_order_acquire);
    const uint32_t r = ring.read_index.load(std::memory_order_acquire);
    const uint32_t n = w - r;
    return n < ring.capacity ? n : ring.capacity;
}

// Samples the producer may write now (the mirror of ring_available).
inline uint32_t ring_free(const SampleRing &ring) { return ring.capacity - ring_available(ring); }

// Producer side: copies min(count, free) samples in; returns how many.
uint32_t ring_write(SampleRing &ring, const int16_t *src, uint32_t count);

// Consumer side: copies min(count, available) samples out; returns how many.
uint32_t ring_read(SampleRing &ring, int16_t *dst, uint32_t count);

}  // namespace alsa_usb_host
