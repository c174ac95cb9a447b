// libalsa_pcm_open for CARD_TYPE_CSS: attach a unit to its SSR and SSW FIFOs.
//
// The host's shared memory is initialised by the first attach that succeeds
// and never again; a failed initialisation is retried by the next attach.
// Each FIFO slot is filled only while it is empty, under fifo_lock, so a
// second attach of a unit keeps its first handles.  This path makes no
// ALSA call.
#include "open/fifo_attach.h"

#include <cstdint>
#include <cstdio>

#include "state/mutex_guard.h"
#include "state/unit_status.h"
#include "state/unit_table.h"

namespace alsa_usb {
namespace {

constexpr const char *kFn = "libalsa_pcm_open";

// shm_lock keeps two first attaches on different threads from both
// initialising the shared memory.  It is never held with fifo_lock.
bool init_shared_memory() {
    MutexGuard guard(shm_lock);
    if (shm_ready != 0) {
        return true;
    }
    if (sharedmem_init(&shm_handle) != 0) {
        return false;
    }
    shm_ready = 1;
    return true;
}

// High byte: low byte of unit_type; low byte: the unit index.
int16_t unit_id_of(int32_t unit_type, int unit) {
    const auto id = static_cast<uint16_t>(((static_cast<uint32_t>(unit_type) & 0xFFU) << 8) |
                                          (static_cast<uint32_t>(unit) & 0xFFU));
    return static_cast<int16_t>(id);
}

// The line prints the location with %p, as the address it is in the host.
void *location_as_pointer(uint32_t location) {
    return reinterpret_cast<void *>(static_cast<uintptr_t>(location));  // NOLINT(performance-no-int-to-ptr)
}

// Fills an empty slot from the FIFO at location; a held slot keeps its
// handle.  Returns the handle the slot holds afterwards (null: still empty),
// read under fifo_lock: a close of the unit on another thread may clear the
// slot as soon as the lock is released.
DspFifoHandle fill_slot(DspFifoHandle &slot, std::atomic<int32_t> &attached, uint32_t location) {
    MutexGuard guard(fifo_lock);
    if (slot == nullptr) {
        slot = dspfifo_init(&shm_handle, location);
    }
    attached.store(slot != nullptr ? 1 : 0, std::memory_order_release);
    return slot;
}

}  // namespace

int attach_fifos(const UeConfig &ue) {
    uint32_t value_array[2] = {0, 0};
    const int unit = ue.unit_index;  // NOLINT(bugprone-signed-char-misuse): checked to be 0..3

    if (!init_shared_memory()) {
        std::puts("failed to initialize shared memory");
        return -5;
    }
    const int16_t unit_id = unit_id_of(ue.unit_type, unit);

    int status = p_duasync_UnitGetReq(unit_id, ue.ssr_param_id, DUASYNC_REQ_FIFO, value_array);
    if (value_array[0] == 0 || status < 0) {
        std::printf("error getting SSR FIFO: %d\n", status);
        return -5;
    }
    std::printf("%s -> SSR ptr - value_array[0] %x, value_array[1] %x, fifo_css_shmem_ptr %p \n", kFn, value_array[0],
                value_array[1], location_as_pointer(value_array[0]));
    if (fill_slot(cssunit_read_fifo[unit], published[unit].ssr_attached, value_array[0]) == nullptr) {
        std::printf("%s: host gave no SSR FIFO for location %x\n", kFn, value_array[0]);
        return -5;
    }

    // The SSW answer lands in the same array, uncleared.
    status = p_duasync_UnitGetReq(unit_id, ue.ssw_param_id, DUASYNC_REQ_FIFO, value_array);
    if (value_array[0] == 0 || status < 0) {
        std::printf("error getting SSW FIFO: %d\n", status);
        return -5;
    }
    std::printf("\n%s -> SSW ptr - value_array[0] %x, value_array[1] %x, fifo_css_shmem_ptr %p \n", kFn,
                value_array[0], value_array[1], location_as_pointer(value_array[0]));
    DspFifoHandle ssw = fill_slot(cssunit_write_fifo[unit], published[unit].ssw_attached, value_array[0]);
    if (ssw == nullptr) {
        std::printf("%s: host gave no SSW FIFO for location %x\n", kFn, value_array[0]);
        return -5;
    }
    std::printf(" %s -> cssunit_write_fifo[index]%p\n", kFn, ssw);
    return 0;
}

}  // namespace alsa_usb
