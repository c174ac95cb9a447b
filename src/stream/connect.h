// Starting and stopping a unit's pumps.
#pragma once

#include <pthread.h>

#include <cstdint>

namespace alsa_usb {

// See libalsa_set_appthread_priority, libalsa_pcm_connect and
// libalsa_pcm_close in alsa_usb.h.
int set_appthread_priority(int32_t priority);
int connect_unit(int unit);
int close_unit(int unit);

// Cancels a pump and always joins it, also when the cancel is refused; an
// id of 0 is no pump.
void cancel_and_join(pthread_t tid, const char *label);

}  // namespace alsa_usb
