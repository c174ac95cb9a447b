/* A library with every entry point sysdrive loads except
   libalsa_set_playback_prefill, as a build from before that call has them:
   the prefill case must refuse it, saying why, before it touches a device. */
#include <stdint.h>

int g_ChannelInstance;
int libalsa_pcm_open(int card_type, void *rates, const void *ue_config);
int libalsa_pcm_connect(int unit);
int libalsa_pcm_close(int unit);
int libalsa_set_appthread_priority(int32_t priority);
void setUSBpath(int usb_path, int usb_spk);

int libalsa_pcm_open(int card_type, void *rates, const void *ue_config) {
    (void)card_type;
    (void)rates;
    (void)ue_config;
    return -1;
}
int libalsa_pcm_connect(int unit) {
    (void)unit;
    return -1;
}
int libalsa_pcm_close(int unit) {
    (void)unit;
    return 0;
}
int libalsa_set_appthread_priority(int32_t priority) {
    (void)priority;
    return 0;
}
void setUSBpath(int usb_path, int usb_spk) {
    (void)usb_path;
    (void)usb_spk;
}
