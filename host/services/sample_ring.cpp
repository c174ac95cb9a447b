// The copy paths of SampleRing.  The producer publishes samples with a
// release store of write_index after copying them; the consumer's acquire
// load of write_index therefore sees the samples.  The consumer frees room
// with a release store of read_index after copying out, so the producer
// never overwrites samples that are still being read.
#include "services/sample_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "services/fifo_trace.h"

namespace alsa_usb_host {

SampleRing *ring_format(void *memory, uint32_t capacity, uint32_t unit, uint32_t direction) {
    auto *ring = new (memory) SampleRing{};
    ring->magic = kRingMagic;
    ring->capacity = capacity;
    ring->mask = capacity - 1;
    ring->unit = unit;
    ring->direction = direction;
    ring->attachments.store(0, std::memory_order_relaxed);
    ring->write_index.store(0, std::memory_order_relaxed);
    ring->read_index.store(0, std::memory_order_relaxed);
    std::memset(ring->samples(), 0, std::size_t{capacity} * sizeof(int16_t));
    return ring;
}

void ring_reset(SampleRing &ring) {
    ring.write_index.store(0, std::memory_order_relaxed);
    ring.read_index.store(0, std::memory_order_relaxed);
}

void ring_discard(SampleRing &ring) {
    ring.read_index.store(ring.write_index.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

uint32_t ring_write(SampleRing &ring, const int16_t *src, uint32_t count) {
    // Only this side stores write_index, so a relaxed load of it is exact.
    const uint32_t w = ring.write_index.load(std::memory_order_relaxed);
    const uint32_t r = ring.read_index.load(std::memory_order_acquire);
    const uint32_t n = std::min(count, ring.capacity - (w - r));
    const uint32_t at = w & ring.mask;
    const uint32_t first = std::min(n, ring.capacity - at);
    int16_t *data = ring.samples();
    std::memcpy(data + at, src, std::size_t{first} * sizeof(int16_t));
    std::memcpy(data, src + first, std::size_t{n - first} * sizeof(int16_t));
    const bool traced = n != 0 && fifo_trace_on();
    const uint64_t ns = traced ? fifo_trace_now() : 0;
    ring.write_index.store(w + n, std::memory_order_release);
    if (traced) {
        fifo_trace_record(ring, TraceOp::kWrite, w + n, n, ns);
    }
    return n;
}

uint32_t ring_read(SampleRing &ring, int16_t *dst, uint32_t count) {
    const uint32_t r = ring.read_index.load(std::memory_order_relaxed);
    const uint32_t w = ring.write_index.load(std::memory_order_acquire);
    const uint32_t n = std::min(count, w - r);
    const uint32_t at = r & ring.mask;
    const uint32_t first = std::min(n, ring.capacity - at);
    const int16_t *data = ring.samples();
    std::memcpy(dst, data + at, std::size_t{first} * sizeof(int16_t));
    std::memcpy(dst + first, data, std::size_t{n - first} * sizeof(int16_t));
    ring.read_index.store(r + n, std::memory_order_release);
    if (n != 0 && fifo_trace_on()) {
        fifo_trace_record(ring, TraceOp::kRead, r + n, n, fifo_trace_now());
    }
    return n;
}

}  // namespace alsa_usb_host
