// The data objects libalsa-usb exports to its host, with their load values.
//
// The host reads and writes these under the names and C types of alsa_usb.h;
// the static_asserts pin the sizes the host was built against.
#include <cstddef>

#include "alsa_usb.h"

extern "C" {

ALSA_USB_API int g_ChannelInstance[MAX_UNITS] = {CHANNEL_FREE, CHANNEL_FREE, CHANNEL_FREE, CHANNEL_FREE};
ALSA_USB_API int isB129;
ALSA_USB_API int isJabra_Speaker_510;
ALSA_USB_API int set_pri;
ALSA_USB_API int policy;
ALSA_USB_API struct sched_param param;
ALSA_USB_API struct sched_param param1;
ALSA_USB_API pthread_attr_t attr;
ALSA_USB_API pthread_attr_t attr1;
ALSA_USB_API ShmHandle shm_handle;

}  // extern "C"

static_assert(sizeof(ShmHandle) == 20, "the host's shared-memory handle is 20 bytes");
static_assert(sizeof(g_ChannelInstance) == MAX_UNITS * sizeof(int), "one int per unit");
static_assert(sizeof(int) == 4 && sizeof(struct sched_param) == 4, "32-bit flags and priorities");

static_assert(sizeof(UeConfig) == 16 && offsetof(UeConfig, unit_type) == 0 && offsetof(UeConfig, ssr_param_id) == 4 &&
                  offsetof(UeConfig, ssw_param_id) == 8 && offsetof(UeConfig, unit_index) == 12,
              "UeConfig is four fields laid out as a plain C structure");
static_assert(sizeof(UsbRateConfig) == 16 && offsetof(UsbRateConfig, play_rate_req) == 0 &&
                  offsetof(UsbRateConfig, cap_rate_req) == 4 && offsetof(UsbRateConfig, play_rate) == 8 &&
                  offsetof(UsbRateConfig, cap_rate) == 12,
              "UsbRateConfig is four 32-bit rates in this order");
