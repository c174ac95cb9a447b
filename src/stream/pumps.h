// The two real-time threads of a connected unit.
#pragma once

namespace alsa_usb {

// Playback pump: SSW FIFO -> USB speaker, one period at a time.
// `arg` points to the unit's g_ChannelInstance entry, which holds the unit index.
void *css_to_usb_handler(void *arg);

// Capture pump: USB microphone -> SSR FIFO, one period at a time.
void *usb_to_css_handler(void *arg);

}  // namespace alsa_usb
