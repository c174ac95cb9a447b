// Hardware and software parameter setup of one opened USB PCM.
#pragma once

#include <cstdint>

#include <alsa/asoundlib.h>

#include "alsa_usb.h"

namespace alsa_usb {

// Sets up the PCM for interleaved S16_LE at its smallest channel count, the
// rate nearest rate_req (48000 Hz once for a B129 or Jabra SPEAK 510 card),
// a 10 ms period and an 80 ms buffer, waking once per period.  Records the
// channel count in channel_count[0] (playback) or [1] (capture) and stores
// the rate in effect through rate_out.  0, ALSA's code of the failed step,
// -1 when the hardware parameters cannot be applied or do not come out as
// asked, -22 for a null handle.
int set_alsa_param(const char *label, snd_pcm_t *pcm, uint32_t rate_req, uint32_t *rate_out, int playback);

// The exported mono setup (see set_hw_params in alsa_usb.h).
int set_hw_params(snd_pcm_t *pcm, uint32_t rate);

// Period and buffer of a stream, in frames: 10 ms and 80 ms, product first.
constexpr uint32_t period_frames_for(uint32_t rate) { return rate * 10U / 1000U; }
constexpr uint32_t buffer_frames_for(uint32_t rate) { return rate * 80U / 1000U; }

}  // namespace alsa_usb
