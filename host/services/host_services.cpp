// The eight host services libalsa-usb binds from its host process.
//
// sharedmem_init, p_duasync_UnitGetReq, dspfifo_init and dspfifo_deinit
// run on the host's control thread and share one mutex.  The four transfer
// calls run on the library's pump threads and on the host's unit at the
// same time; they take no lock and go straight to the ring, whose handle is
// simply its address in the mapping.
//
// shm_handle (20 bytes, ShmHandle) holds: word 0 a magic, words 1-2 the
// mapping's address, word 3 its size, word 4 a generation that changes
// whenever another region is installed, so a handle of a region that is
// gone is refused instead of dereferenced.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "alsa_usb_host_services.h"
#include "services/fifo_ids.h"
#include "services/fifo_trace.h"
#include "services/capture_gaps.h"
#include "services/services.h"

namespace alsa_usb_host {
namespace {

constexpr uint32_t kHandleMagic = 0x53484D48;  // "SHMH"

struct PackedHandle {
    uint32_t magic;
    uint32_t base_lo;
    uint32_t base_hi;
    uint32_t size;
    uint32_t generation;
};
static_assert(sizeof(PackedHandle) == sizeof(ShmHandle), "shm_handle is 20 bytes");

std::mutex g_mutex;
SharedRegion *g_region = nullptr;  // guarded by g_mutex
bool g_region_is_default = false;  // sharedmem_init created it
uint32_t g_generation = 1;

void install(SharedRegion *region, bool is_default) {
    if (g_region_is_default && g_region != region) {
        delete g_region;
    }
    g_region = region;
    g_region_is_default = is_default && region != nullptr;
    ++g_generation;
}

PackedHandle pack(const SharedRegion &region) {
    const auto base = reinterpret_cast<uintptr_t>(region.base());
    PackedHandle h{};
    h.magic = kHandleMagic;
    h.base_lo = static_cast<uint32_t>(base & 0xFFFFFFFFU);
    h.base_hi = static_cast<uint32_t>(static_cast<uint64_t>(base) >> 32);
    h.size = static_cast<uint32_t>(region.size());
    h.generation = g_generation;
    return h;
}

// True when `h` describes the region installed now.
bool matches(const PackedHandle &h) {
    if (g_region == nullptr) {
        return false;
    }
    const PackedHandle now = pack(*g_region);
    return std::memcmp(&h, &now, sizeof h) == 0;
}

bool inside(const SharedRegion &region, const void *p) {
    const auto *b = reinterpret_cast<const std::byte *>(p);
    return b >= region.base() && b < region.base() + region.size();
}

}  // namespace

void services_use_region(SharedRegion *region) {
    std::lock_guard<std::mutex> lock(g_mutex);
    install(region, false);
}

SharedRegion *services_region() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_region;
}

void services_release() {
    std::lock_guard<std::mutex> lock(g_mutex);
    install(nullptr, false);
}

}  // namespace alsa_usb_host

using namespace alsa_usb_host;

extern "C" {

int sharedmem_init(ShmHandle *shm) {
    if (shm == nullptr) {
        return -EINVAL;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_region == nullptr) {
        RegionLayout layout{};
        for (uint32_t &capacity : layout.capacity) {
            capacity = capacity_for_rate(48000);
        }
        std::string error;
        SharedRegion *region = SharedRegion::create(default_region_name(), layout, error);
        if (region == nullptr) {
            return -ENOMEM;
        }
        install(region, true);
    }
    const PackedHandle h = pack(*g_region);
    std::memcpy(shm, &h, sizeof h);
    return 0;
}

int p_duasync_UnitGetReq(int16_t unit_id, uint32_t param_id, uint32_t request, uint32_t value_array[2]) {
    if (request != DUASYNC_REQ_FIFO || value_array == nullptr) {
        return -EINVAL;
    }
    const auto id = static_cast<uint16_t>(unit_id);
    const int unit = id & 0xFF;
    if ((id >> 8) != kCssUnitType || unit >= MAX_UNITS) {
        return -ENOENT;
    }
    Direction direction;
    if (param_id == kSsrParamId) {
        direction = Direction::kSsr;
    } else if (param_id == kSswParamId) {
        direction = Direction::kSsw;
    } else {
        return -ENOENT;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_region == nullptr) {
        return -ENODEV;
    }
    value_array[0] = g_region->ring_offset(unit, direction);
    value_array[1] = g_region->header().ring_capacity[unit][static_cast<uint32_t>(direction)];
    return 0;
}

DspFifoHandle dspfifo_init(ShmHandle *shm, uint32_t location) {
    if (shm == nullptr) {
        return nullptr;
    }
    PackedHandle h{};
    std::memcpy(&h, shm, sizeof h);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!matches(h)) {
        return nullptr;
    }
    SampleRing *ring = g_region->ring_at(location);
    if (ring != nullptr) {
        ring->attachments.fetch_add(1, std::memory_order_relaxed);
        capture_gap_restart(*ring);
    }
    return ring;
}

void dspfifo_deinit(DspFifoHandle fifo) {
    if (fifo == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // A handle of a region that is gone points at unmapped memory: ignore it.
    if (g_region == nullptr || !inside(*g_region, fifo)) {
        return;
    }
    auto *ring = static_cast<SampleRing *>(fifo);
    uint32_t held = ring->attachments.load(std::memory_order_relaxed);
    while (held > 0 && !ring->attachments.compare_exchange_weak(held, held - 1, std::memory_order_relaxed)) {
    }
}

uint32_t dspfifo_samples_available(DspFifoHandle fifo) {
    return fifo == nullptr ? 0 : ring_available(*static_cast<const SampleRing *>(fifo));
}

uint32_t dspfifo_samples_free(DspFifoHandle fifo) {
    return fifo == nullptr ? 0 : ring_free(*static_cast<const SampleRing *>(fifo));
}

// Reads what is there, up to count; a short read leaves the rest of dst
// silent rather than holding whatever was on the caller's stack.
int dspfifo_read(DspFifoHandle fifo, int16_t *dst, uint32_t count) {
    if (fifo == nullptr || dst == nullptr) {
        return -EINVAL;
    }
    const uint32_t n = ring_read(*static_cast<SampleRing *>(fifo), dst, count);
    if (n < count) {
        std::memset(dst + n, 0, std::size_t{count - n} * sizeof(int16_t));
    }
    return static_cast<int>(n);
}

// Writes what fits, up to count; the rest is dropped.  The library's capture
// pumps write SSR through here (the host writes SSW on the ring itself), and
// each of those writes is timed.
int dspfifo_write(DspFifoHandle fifo, const int16_t *src, uint32_t count) {
    if (fifo == nullptr || src == nullptr) {
        return -EINVAL;
    }
    auto &ring = *static_cast<SampleRing *>(fifo);
    capture_gap_note(ring, fifo_trace_now());
    return static_cast<int>(ring_write(ring, src, count));
}

}  // extern "C"
