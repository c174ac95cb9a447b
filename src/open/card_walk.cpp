// The card walk of libalsa_pcm_open for CARD_TYPE_USB and the listing types.
//
// A card matches when its id is "headset", its long name contains "USB", or
// its first PCM device reports the id "USB Audio".  Unit u always opens PCM
// device u of the matched card ("hw:<card>,<u>"), whatever device number the
// control interface reported.  A failed attempt closes what it opened and
// the walk goes on with the next card; no control handle outlives its turn.
// The device's own strings (long name, card id, PCM id) are printed as
// PrintableText: a device must not be able to write lines of its own.
#include "open/card_walk.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "open/alsa_stack.h"
#include "open/device_text.h"
#include "open/hw_params.h"
#include "state/limits.h"
#include "state/log_value.h"
#include "state/unit_status.h"
#include "state/unit_table.h"

namespace alsa_usb {
namespace {

constexpr int kMaxTurns = 5;
constexpr size_t kDeviceNameSize = 20;

// Prints the examination lines, sets the quirk flags and, when the card
// matches, puts "hw:<card>,<unit>" into name.  Returns whether it matched.
bool examine_card(int card_type, snd_ctl_t *ctl, const snd_ctl_card_info_t *info, snd_pcm_info_t *pcminfo,
                  int card, int unit, char (&name)[kDeviceNameSize]) {
    std::printf(" ## Checking is it USB  CARD CardType %d \n", card_type);
    int device = -1;
    const int err = snd_ctl_pcm_next_device(ctl, &device);
    if (err < 0) {
        std::printf(" ERROR IN READING NEXT DEVICE %s \n", snd_strerror(err));
        return false;
    }
    if (device < 0) {
        return false;
    }
    std::printf(" --> ## $$$  Device number %i \n", device);
    snd_pcm_info_set_device(pcminfo, static_cast<unsigned int>(device));
    // The container is reused from card to card and a failed query leaves
    // it as it was: without this, a card whose query fails would carry the
    // previous card's id and could match as "USB Audio".
    const char *pcm_id = snd_ctl_pcm_info(ctl, pcminfo) < 0 ? "" : snd_pcm_info_get_id(pcminfo);
    std::printf("  device id --> %s \n", PrintableText(pcm_id).c_str());

    std::memset(name, 0, sizeof name);
    const char *id = snd_ctl_card_info_get_id(info);
    const char *longname = snd_ctl_card_info_get_longname(info);
    if (std::strcmp(id, "headset") == 0 || std::strstr(longname, "USB") != nullptr) {
        std::puts(" Found the USB  card  ");
        std::snprintf(name, sizeof name, "hw:%d,%d", card, unit);
    } else if (std::strcmp(pcm_id, "USB Audio") == 0) {
        std::puts(" Found the USB  card  based on device id ");
        std::snprintf(name, sizeof name, "hw:%d,%d", card, unit);
    }

    // Quirks hold for every card examined, matched or not; the next stream
    // setup uses them up.
    if (std::strstr(longname, "B129") != nullptr) {
        std::puts("Found B129 ");
        isB129 = 1;
    }
    if (std::strstr(longname, "Jabra SPEAK 510") != nullptr) {
        std::puts("Found Jabra SPEAK 510 ");
        isJabra_Speaker_510 = 1;
    }
    return name[0] != '\0';
}

// Opens one direction non-blocking; the slot stays null when that fails.
snd_pcm_t *open_pcm(const char *name, snd_pcm_stream_t stream, int &err) {
    snd_pcm_t *pcm = nullptr;
    err = snd_pcm_open(&pcm, name, stream, SND_PCM_NONBLOCK);
    return err < 0 ? nullptr : pcm;
}

void close_unit_pcms(int unit) {
    for (snd_pcm_t *&pcm : pcm_handle[unit]) {
        if (pcm != nullptr) {
            (void)snd_pcm_close(pcm);
            pcm = nullptr;
        }
    }
}

enum class Attempt { kOpened, kFailed, kRefused };

Attempt open_attempt(const char *name, UsbRateConfig *rates, int unit) {
    int err = 0;
    pcm_handle[unit][kPlayback] = open_pcm(name, SND_PCM_STREAM_PLAYBACK, err);
    if (err < 0) {
        std::printf(" pcm open USB in playback  fail %d \n", err);
    }
    std::printf(" USB playback  handle %lx \n", log_value(pcm_handle[unit][kPlayback]));
    if (set_alsa_param("USB Playback", pcm_handle[unit][kPlayback], rates->play_rate_req, &rates->play_rate, 1) != 0) {
        std::puts(" !! ERROR Unable to set USB Play paramters ");
        return Attempt::kFailed;
    }
    pcm_handle[unit][kCapture] = open_pcm(name, SND_PCM_STREAM_CAPTURE, err);
    if (err < 0) {
        std::printf(" pcm open USB in capt  fail %d \n", err);
    }
    std::printf(" USB capt  handle %lx \n", log_value(pcm_handle[unit][kCapture]));
    if (set_alsa_param("USB Capture", pcm_handle[unit][kCapture], rates->cap_rate_req, &rates->cap_rate, 0) != 0) {
        std::puts(" !! ERROR Unable to set USB Capt paramters ");
        return Attempt::kFailed;
    }

    // The channel counts this attempt's two setups recorded.
    const uint32_t play_channels = channel_count[0].load(std::memory_order_relaxed);
    const uint32_t cap_channels = channel_count[1].load(std::memory_order_relaxed);
    const auto width = static_cast<uint32_t>(snd_pcm_format_physical_width(SND_PCM_FORMAT_S16_LE));
    const uint32_t cap_frames = period_frames_for(rates->cap_rate);
    const uint32_t play_frames = period_frames_for(rates->play_rate);
    const uint32_t play_bytes = play_channels * play_frames * width / 8;
    const uint32_t cap_bytes = cap_channels * cap_frames * width / 8;
    if (play_bytes > kMaxPeriodBytes || cap_bytes > kMaxPeriodBytes || play_frames > kMaxPeriodFrames ||
        cap_frames > kMaxPeriodFrames) {
        std::printf("libalsa_pcm_open: periods of %u (playback) and %u (capture) bytes do not fit the %u bytes "
                    "and %u frames a pump holds\n",
                    play_bytes, cap_bytes, kMaxPeriodBytes, kMaxPeriodFrames);
        return Attempt::kRefused;
    }
    cap_period_frames[unit] = cap_frames;
    play_period_frames[unit] = play_frames;
    play_period_bytes[unit] = play_bytes;
    cap_period_bytes[unit] = cap_bytes;
    play_channel_count[unit] = play_channels;
    cap_channel_count[unit] = cap_channels;
    std::printf("capture buffer %u bytes, playback buffer %u bytes\n", cap_period_bytes[unit], play_period_bytes[unit]);
    return Attempt::kOpened;
}

}  // namespace

int walk_cards(int card_type, UsbRateConfig *rates, int unit) {
    snd_ctl_card_info_t *info = ALSA_USB_STACK_CONTAINER(snd_ctl_card_info);
    snd_pcm_info_t *pcminfo = ALSA_USB_STACK_CONTAINER(snd_pcm_info);
    char name[kDeviceNameSize] = {};
    int card = -1;

    for (int turn = 0; turn < kMaxTurns; ++turn) {
        if (snd_card_next(&card) < 0) {
            std::puts("error: no ALSA cards found");
            return -1;
        }
        // At the end of the list the card number is -1 and "hw:-1" fails to
        // open: that is how a walk over fewer than five cards ends.
        std::snprintf(name, sizeof name, "hw:%d", card);
        snd_ctl_t *ctl = nullptr;
        int err = snd_ctl_open(&ctl, name, 0);
        if (err < 0) {
            std::printf(" Error card %d err %d \n", card, err);
            return -3;
        }
        std::printf(" card %d and device %s  \n", card, name);
        err = snd_ctl_card_info(ctl, info);
        if (err < 0) {
            std::printf("%s.\n", snd_strerror(err));
            (void)snd_ctl_close(ctl);
            return -4;
        }
        std::printf(" card name is %s \n", PrintableText(snd_ctl_card_info_get_longname(info)).c_str());
        std::printf("Card Number:%d Card Id:[%s] \n", snd_ctl_card_info_get_card(info),
                    PrintableText(snd_ctl_card_info_get_id(info)).c_str());

        if (card_type != CARD_TYPE_USB) {
            std::puts("currently no other cards handled");
        } else if (examine_card(card_type, ctl, info, pcminfo, card, unit, name)) {
            const Attempt attempt = open_attempt(name, rates, unit);
            if (attempt == Attempt::kOpened) {
                published[unit].usb_open.store(1, std::memory_order_release);
                (void)snd_ctl_close(ctl);
                snd_ctl_card_info_clear(info);
                return 0;
            }
            close_unit_pcms(unit);
            std::printf("failed to initialize USB device: %d\n", -1);
            if (attempt == Attempt::kRefused) {
                (void)snd_ctl_close(ctl);
                return -1;
            }
        }
        (void)snd_ctl_close(ctl);
        snd_ctl_card_info_clear(info);
    }
    return -1;
}

}  // namespace alsa_usb
