// libalsa_pcm_status: a unit's state as the library last published it.
//
// Only atomic loads: the query takes no lock, so a host may call it from
// any thread, also while another thread's close is joining the unit's
// pumps, and it never prints unless it is called wrongly.
#include "state/unit_status.h"

#include <errno.h>

#include <cstdio>

#include "state/unit_table.h"

namespace alsa_usb {

UnitPublished published[MAX_UNITS];

static_assert(std::atomic<int32_t>::is_always_lock_free, "the pumps publish their end without a lock");

void publish_pump_end(int unit, int direction, int code) {
    published[unit].pump[direction].store(code < 0 ? code : -EIO, std::memory_order_release);
}

namespace {

// Splits a pump word into the state and the code it ended on.
void report_pump(int32_t word, int32_t &state, int32_t &error) {
    if (word < 0) {
        state = PUMP_ENDED;
        error = word;
    } else {
        state = word;
        error = 0;
    }
}

}  // namespace

int query_unit_status(int unit, UnitStatus *status) {
    if (unit < 0 || unit >= MAX_UNITS || status == nullptr) {
        std::printf("libalsa_pcm_status: unit %d is not 0 to %d or status is NULL\n", unit, MAX_UNITS - 1);
        return -1;
    }
    const UnitPublished &p = published[unit];
    UnitStatus s{};
    const bool ssr = p.ssr_attached.load(std::memory_order_acquire) != 0;
    const bool ssw = p.ssw_attached.load(std::memory_order_acquire) != 0;
    s.fifos_attached = ssr && ssw ? 1 : 0;
    s.usb_open = p.usb_open.load(std::memory_order_acquire);
    s.connected = p.connected.load(std::memory_order_acquire);
    report_pump(p.pump[kPlayback].load(std::memory_order_acquire), s.playback_pump, s.playback_error);
    report_pump(p.pump[kCapture].load(std::memory_order_acquire), s.capture_pump, s.capture_error);
    s.usb_path_active = usb_path_active.load(std::memory_order_relaxed);
    s.usb_spk_active = usb_spk_active.load(std::memory_order_relaxed);
    *status = s;
    return 0;
}

}  // namespace alsa_usb
