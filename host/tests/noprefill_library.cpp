// A libalsa-usb from before the playback fill: every entry point the run
// command needs except libalsa_set_playback_prefill.  It finds no FIFOs, so
// a run that gets past its options ends at the first open.
#include "alsa_usb.h"

extern "C" {

ALSA_USB_API int libalsa_pcm_open(int, UsbRateConfig *, const UeConfig *) { return -5; }
ALSA_USB_API int libalsa_set_appthread_priority(int32_t) { return 0; }
ALSA_USB_API int libalsa_pcm_connect(int) { return -1; }
ALSA_USB_API int libalsa_pcm_close(int) { return 0; }
ALSA_USB_API void setUSBpath(int, int) {}
ALSA_USB_API int libalsa_pcm_status(int, UnitStatus *) { return -1; }
}
