// The playback start-up fill the host chose for pumps created from now on.
#pragma once

#include <cstdint>

namespace alsa_usb {

// See libalsa_set_playback_prefill in alsa_usb.h.
int set_playback_prefill(int32_t periods);

}  // namespace alsa_usb
