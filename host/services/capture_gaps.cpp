// The capture pumps' gaps: one slot per unit, written by its capture pump
// (one thread at a time) and emptied by the status line.
#include "services/capture_gaps.h"

#include <atomic>

#include "alsa_usb.h"
#include "services/fifo_ids.h"

namespace alsa_usb_host {
namespace {

struct Slot {
    std::atomic<uint64_t> last_ns{0};  // the pump's latest write; 0: none since the restart
    std::atomic<uint64_t> longest{0};  // the longest gap since the last take
};

Slot g_slots[MAX_UNITS];
// The pump's thread must never wait for the status line's: on the 32-bit
// targets too, a 64-bit atomic must be a lock-free instruction sequence.
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the gaps' slots are lock-free");

bool is_ssr(const SampleRing &ring) {
    return ring.unit < MAX_UNITS && ring.direction == static_cast<uint32_t>(Direction::kSsr);
}

}  // namespace

void capture_gap_note(const SampleRing &ring, uint64_t now_ns) {
    if (!is_ssr(ring)) {
        return;
    }
    Slot &slot = g_slots[ring.unit];
    const uint64_t last = slot.last_ns.exchange(now_ns, std::memory_order_relaxed);
    if (last == 0 || now_ns <= last) {
        return;
    }
    const uint64_t gap = now_ns - last;
    uint64_t longest = slot.longest.load(std::memory_order_relaxed);
    while (gap > longest && !slot.longest.compare_exchange_weak(longest, gap, std::memory_order_relaxed)) {
    }
}

void capture_gap_restart(const SampleRing &ring) {
    if (is_ssr(ring)) {
        g_slots[ring.unit].last_ns.store(0, std::memory_order_relaxed);
        g_slots[ring.unit].longest.store(0, std::memory_order_relaxed);
    }
}

uint64_t capture_gap_take(uint32_t unit) {
    return unit < MAX_UNITS ? g_slots[unit].longest.exchange(0, std::memory_order_relaxed) : 0;
}

}  // namespace alsa_usb_host
