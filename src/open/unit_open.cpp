// libalsa_pcm_open: the argument checks for every card type and the dispatch
// to FIFO attachment (CARD_TYPE_CSS) or the card walk (all other types).
#include "open/unit_open.h"

#include <cstdio>

#include "open/card_walk.h"
#include "open/fifo_attach.h"
#include "state/mutex_guard.h"
#include "state/unit_table.h"

namespace alsa_usb {

int open_unit(int card_type, UsbRateConfig *rates, const UeConfig *ue) {
    if (ue == nullptr) {
        std::puts("ueConfig is set to NULL");
        return -1;
    }
    // A signed byte: stored values 0x80..0xFF are negative and refused.
    const int unit = ue->unit_index;  // NOLINT(bugprone-signed-char-misuse)
    if (unit > 3 || unit < 0) {
        std::puts("All 4 Unit instances are in use");
        return -1;
    }
    if (card_type == CARD_TYPE_CSS) {
        return attach_fifos(*ue);
    }
    // The host makes USB opens one at a time; when it does not, the walks
    // still must not mix their channel counts and quirk flags, and a close
    // of the unit must not release what this open is filling.
    MutexGuard open_guard(usb_open_lock);
    MutexGuard unit_guard(unit_lock[unit]);
    if (card_type == CARD_TYPE_USB) {
        if (rates == nullptr) {
            std::puts("UsbRateConfig is set to NULL");
            return -1;
        }
        // A second open would leak the unit's open PCMs and find the device busy.
        if (pcm_handle[unit][kPlayback] != nullptr || pcm_handle[unit][kCapture] != nullptr) {
            std::printf("unit %d already holds USB PCMs; close it before opening it again\n", unit);
            return -1;
        }
    }
    return walk_cards(card_type, rates, unit);
}

}  // namespace alsa_usb
