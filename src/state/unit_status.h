// What libalsa_pcm_status reports about a unit, published without locks.
//
// Open, connect, close and the pumps keep these words up to date as they
// change the unit table; any host thread reads them at any time.  They are
// a mirror for the host, not state the library decides anything on: the
// table itself stays as it is, guarded as before.
//
// A pump word is 0 (no pump recorded), 1 (started and not ended) or the
// negative code the pump ended on by itself.  One word holds both, so a
// reader never sees an ended pump without its code, or a code left over
// from a pump that close has already cleared.
#pragma once

#include <atomic>
#include <cstdint>

#include "alsa_usb.h"

namespace alsa_usb {

struct UnitPublished {
    std::atomic<int32_t> ssr_attached{0};
    std::atomic<int32_t> ssw_attached{0};
    std::atomic<int32_t> usb_open{0};
    std::atomic<int32_t> connected{0};
    std::atomic<int32_t> pump[2]{};  // indexed by kPlayback, kCapture
};

extern UnitPublished published[MAX_UNITS];

// A pump of unit u (kPlayback or kCapture) ends by itself with `code`
// (negative; anything else is reported as -EIO).  Called on the pump's own
// thread right before it exits: one atomic store, no lock, no print.
void publish_pump_end(int unit, int direction, int code);

// Fills *status for unit 0..3; see libalsa_pcm_status in alsa_usb.h.
int query_unit_status(int unit, UnitStatus *status);

}  // namespace alsa_usb
