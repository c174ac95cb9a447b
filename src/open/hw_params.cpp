// set_alsa_param and set_hw_params: configure one USB PCM for the pumps.
//
// Called by the card walk (card_walk.cpp) right after each PCM is opened;
// set_hw_params is exported for the host and never used inside the library.
// Every step prints the line the host's logs are read for; the steps whose
// result is not examined (any, access, format, channels) are checked as a
// whole once the hardware parameters are applied.
#include "open/hw_params.h"

#include <cstdio>

#include "open/alsa_stack.h"
#include "state/unit_table.h"

namespace alsa_usb {
namespace {

constexpr const char *kFn = "set_alsa_param";

// The quirk flags ask for 48000 Hz once each, whichever stream sets up next.
uint32_t apply_rate_quirks(uint32_t rate) {
    if (isB129 != 0) {
        std::puts("setting rate to 48000 for B129");
        rate = 48000;
        isB129 = 0;
    }
    if (isJabra_Speaker_510 != 0) {
        std::puts("setting rate to 48000 for Jabra_Speaker_510");
        rate = 48000;
        isJabra_Speaker_510 = 0;
    }
    return rate;
}

// alsa-lib applies the hardware parameters with whatever access, format and
// channel count are left when one of the unexamined setters failed.  The
// pumps only handle interleaved S16_LE with the recorded channel count, so
// anything else fails the setup like a failed apply.
int check_applied(const char *label, const snd_pcm_hw_params_t *hw, unsigned int channels) {
    snd_pcm_access_t access = SND_PCM_ACCESS_RW_NONINTERLEAVED;
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned int applied_channels = 0;
    (void)snd_pcm_hw_params_get_access(hw, &access);
    (void)snd_pcm_hw_params_get_format(hw, &format);
    (void)snd_pcm_hw_params_get_channels(hw, &applied_channels);
    if (access != SND_PCM_ACCESS_RW_INTERLEAVED) {
        std::printf("%s: %s runs with access %s, not RW_INTERLEAVED\n", kFn, label, snd_pcm_access_name(access));
        return -1;
    }
    if (format != SND_PCM_FORMAT_S16_LE) {
        std::printf("%s: %s runs with format %s, not S16_LE\n", kFn, label, snd_pcm_format_name(format));
        return -1;
    }
    // A device may claim to take no channels at all; no pump can run it.
    if (applied_channels == 0) {
        std::printf("%s: %s runs with no channels\n", kFn, label);
        return -1;
    }
    if (applied_channels != channels) {
        std::printf("%s: %s runs with %u channels, not %u\n", kFn, label, applied_channels, channels);
        return -1;
    }
    return 0;
}

int set_sw_params(snd_pcm_t *pcm, snd_pcm_uframes_t period, int playback) {
    snd_pcm_sw_params_t *sw = ALSA_USB_STACK_CONTAINER(snd_pcm_sw_params);
    int err = snd_pcm_sw_params_current(pcm, sw);
    if (err < 0) {
        std::printf("Unable to determine current swparams for  %s\n", snd_strerror(err));
        return err;
    }
    if (playback != 0) {
        err = snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
        if (err < 0) {
            std::printf("Unable to set start thresholdmode: %s\n", snd_strerror(err));
            return err;
        }
        std::printf("%s: start threshold set to %d\n", kFn, static_cast<int>(period));
    }
    err = snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    if (err < 0) {
        std::printf("Unable to set start thresholdmode: %s\n", snd_strerror(err));
        return err;
    }
    std::printf("%s: avail min set to %d\n", kFn, static_cast<int>(period));
    err = snd_pcm_sw_params(pcm, sw);
    if (err < 0) {
        std::printf("Unable to set sw params for %s\n", snd_strerror(err));
        return err;
    }
    return 0;
}

}  // namespace

int set_alsa_param(const char *label, snd_pcm_t *pcm, uint32_t rate_req, uint32_t *rate_out, int playback) {
    std::printf("setting ALSA parameters for %s\n", label);
    if (pcm == nullptr) {
        return -22;
    }

    snd_pcm_hw_params_t *hw = ALSA_USB_STACK_CONTAINER(snd_pcm_hw_params);
    (void)snd_pcm_hw_params_any(pcm, hw);
    (void)snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    std::printf("%s: setting mode to SND_PCM_ACCESS_RW_INTERLEAVED\n", kFn);
    (void)snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);

    // Mono, what the host FIFOs carry, stands when the query itself fails;
    // check_applied() then tells whether the device took it.
    unsigned int channels = 1;
    (void)snd_pcm_hw_params_get_channels_min(hw, &channels);
    std::printf("%s: got min nr of channels %d\n", kFn, static_cast<int>(channels));
    (void)snd_pcm_hw_params_set_channels(pcm, hw, channels);
    std::printf("%s: setting channel to %d\n", kFn, static_cast<int>(channels));
    channel_count[playback != 0 ? 0 : 1].store(channels, std::memory_order_relaxed);

    // The limits are only reported; the rate is asked for by nearness.
    unsigned int rate_min = 0;
    unsigned int rate_max = 0;
    int err = snd_pcm_hw_params_get_rate_min(hw, &rate_min, nullptr);
    if (err < 0) {
        std::printf("%s: cannot get minimum rate: %s\n", kFn, snd_strerror(err));
    }
    std::printf("%s: got min sampling rate of %d\n", kFn, static_cast<int>(rate_min));
    err = snd_pcm_hw_params_get_rate_max(hw, &rate_max, nullptr);
    if (err < 0) {
        std::printf("%s: cannot get maximum rate: %s\n", kFn, snd_strerror(err));
    }
    std::printf("%s: max sampling rate is %u\n", kFn, rate_max);

    unsigned int rate = apply_rate_quirks(rate_req);
    err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
    if (err < 0) {
        std::printf("%s: failed to set rate %u: %d\n", kFn, rate, err);
        return err;
    }
    std::printf("%s: rate near set to %d\n", kFn, static_cast<int>(rate));
    *rate_out = rate;
    // The 80 ms product wraps in 32 bits above this rate, and the period
    // and buffer asked for would no longer be 10 ms and 80 ms.
    if (rate > UINT32_MAX / 80U) {
        std::printf("%s: rate %u is too high for 10 ms periods\n", kFn, rate);
        return -1;
    }

    const uint32_t period = period_frames_for(rate);
    const uint32_t buffer = buffer_frames_for(rate);
    std::printf("%s: set period size to %u\n", kFn, period);
    err = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
    if (err < 0) {
        std::printf("%s: setting the period size failed with %d\n", kFn, err);
        return err;
    }
    std::printf("%s: set buffer size to %u\n", kFn, buffer);
    err = snd_pcm_hw_params_set_buffer_size(pcm, hw, buffer);
    if (err < 0) {
        std::printf("%s: setting the buffer size failed with %d\n", kFn, err);
        return err;
    }
    err = snd_pcm_hw_params(pcm, hw);
    if (err < 0) {
        std::printf("%s: unable to set hw parameters for %s: %s\n", kFn, label, snd_strerror(err));
        return -1;
    }
    if (check_applied(label, hw, channels) != 0) {
        return -1;
    }
    return set_sw_params(pcm, period, playback);
}

int set_hw_params(snd_pcm_t *pcm, uint32_t rate) {
    // The host may hand over a PCM it failed to open; alsa-lib would crash on it.
    if (pcm == nullptr) {
        std::puts("set_hw_params: no PCM handle");
        return -22;
    }
    snd_pcm_hw_params_t *hw = ALSA_USB_STACK_CONTAINER(snd_pcm_hw_params);
    (void)snd_pcm_hw_params_any(pcm, hw);
    int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) {
        std::printf("snd_pcm_hw_params_set_access failed with %s\n", snd_strerror(err));
        return err;
    }
    err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    if (err < 0) {
        std::printf("snd_pcm_hw_params_set_format failed with %s\n", snd_strerror(err));
        return err;
    }
    err = snd_pcm_hw_params_set_channels(pcm, hw, 1);
    if (err < 0) {
        std::printf("snd_pcm_hw_params_set_channels failed with %s\n", snd_strerror(err));
        return err;
    }
    unsigned int rate_in_effect = rate;
    err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate_in_effect, nullptr);
    if (err < 0) {
        std::printf("snd_pcm_hw_params_set_rate_near failed with %s\n", snd_strerror(err));
        return err;
    }
    // Above this rate the 10 ms product wraps in 32 bits.
    if (rate_in_effect > UINT32_MAX / 10U) {
        std::printf("set_hw_params: rate %u is too high for 10 ms periods\n", rate_in_effect);
        return -22;
    }
    const uint32_t period = period_frames_for(rate_in_effect);
    err = snd_pcm_hw_params_set_period_size(pcm, hw, period, 0);
    if (err < 0) {
        std::printf("snd_pcm_hw_params_set_period_size failed with %s\n", snd_strerror(err));
        return err;
    }
    err = snd_pcm_hw_params(pcm, hw);
    if (err < 0) {
        std::printf("unable to set hw parameters: %s\n", snd_strerror(err));
        return err;
    }
    snd_pcm_sw_params_t *sw = ALSA_USB_STACK_CONTAINER(snd_pcm_sw_params);
    err = snd_pcm_sw_params_current(pcm, sw);
    if (err < 0) {
        std::printf("Unable to determine current swparams for  %s\n", snd_strerror(err));
        return err;
    }
    err = snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
    if (err < 0) {
        std::printf("Unable to set start threshold for  %s\n", snd_strerror(err));
        return err;
    }
    err = snd_pcm_sw_params(pcm, sw);
    if (err < 0) {
        std::printf("Unable to set sw params for %s\n", snd_strerror(err));
        return err;
    }
    return 0;
}

}  // namespace alsa_usb
