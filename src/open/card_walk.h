// The walk over the ALSA cards that finds and opens a unit's USB PCMs.
#pragma once

#include "alsa_usb.h"

namespace alsa_usb {

// Walks at most five cards from the first.  For CARD_TYPE_USB it opens PCM
// device `unit` of the first matching card for playback and capture and
// sets both up; for any other card type it only lists the cards.
// 0, or -1 (no cards, five cards without success, a period the pumps cannot
// hold), -3 (a control device would not open, also at the end of the list)
// or -4 (card information unreadable).
int walk_cards(int card_type, UsbRateConfig *rates, int unit);

}  // namespace alsa_usb
