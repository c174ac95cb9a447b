// libalsa_pcm_open behind its C entry point.
#pragma once

#include "alsa_usb.h"

namespace alsa_usb {

// See libalsa_pcm_open in alsa_usb.h.
int open_unit(int card_type, UsbRateConfig *rates, const UeConfig *ue);

}  // namespace alsa_usb
