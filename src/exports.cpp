// The C entry points of libalsa-usb, all in one place.
//
// Each one forwards to the C++ code behind it; nothing here has logic of its
// own.  The library is built without exceptions, so none can cross this
// boundary.  The exported data objects are defined in state/exported_data.cpp.
#include "alsa_usb.h"
#include "open/hw_params.h"
#include "open/unit_open.h"
#include "state/playback_prefill.h"
#include "state/unit_status.h"
#include "state/unit_table.h"
#include "stream/connect.h"
#include "stream/sample_utils.h"

extern "C" {

ALSA_USB_API int libalsa_pcm_open(int CardType, UsbRateConfig *rates, const UeConfig *ueConfig) {
    return alsa_usb::open_unit(CardType, rates, ueConfig);
}

ALSA_USB_API int libalsa_set_appthread_priority(int32_t priority) {
    return alsa_usb::set_appthread_priority(priority);
}

ALSA_USB_API int libalsa_set_playback_prefill(int32_t periods) { return alsa_usb::set_playback_prefill(periods); }

ALSA_USB_API int libalsa_pcm_connect(int unit) { return alsa_usb::connect_unit(unit); }

ALSA_USB_API int libalsa_pcm_close(int unit) { return alsa_usb::close_unit(unit); }

ALSA_USB_API int set_hw_params(snd_pcm_t *pcm, uint32_t rate) { return alsa_usb::set_hw_params(pcm, rate); }

// Any non-zero value counts as on; a running pump sees the change on its next turn.
ALSA_USB_API void setUSBpath(int usb_path, int usb_spk) {
    alsa_usb::usb_path_active.store(usb_path, std::memory_order_relaxed);
    alsa_usb::usb_spk_active.store(usb_spk, std::memory_order_relaxed);
}

ALSA_USB_API int libalsa_pcm_status(int unit, UnitStatus *status) { return alsa_usb::query_unit_status(unit, status); }

ALSA_USB_API void stereo_to_mono_samples(int16_t *dst, const int16_t *src, int32_t frames) {
    alsa_usb::stereo_to_mono(dst, src, frames);
}

ALSA_USB_API int TestWriteFile(FILE *fp, const int16_t *samples, int32_t count) {
    return alsa_usb::write_samples(fp, samples, count);
}

}  // extern "C"
