// Reading the card list through alsa-lib's control interface.
#include "app/card_list.h"

#include <alsa/asoundlib.h>

namespace alsa_usb_host {
namespace {

// Bounds positions in the list, not ALSA card numbers: with cards 0, 2 and 7, card 7 is at index 2
// and is still examined.
constexpr std::size_t kLibraryWalkCards = 5;

// Asks about subdevice 0 of one direction. A failed allocation also reads as "not present".
bool has_stream(snd_ctl_t *ctl, int device, snd_pcm_stream_t stream, PcmDeviceInfo &out) {
    snd_pcm_info_t *info = nullptr;
    if (snd_pcm_info_malloc(&info) < 0) {
        return false;
    }
    snd_pcm_info_set_device(info, static_cast<unsigned>(device));
    snd_pcm_info_set_subdevice(info, 0);
    snd_pcm_info_set_stream(info, stream);
    const bool present = snd_ctl_pcm_info(ctl, info) >= 0;
    // Both directions share one `out`: playback is asked first, so capture supplies id and name
    // only when playback left the id empty.
    if (present && out.id.empty()) {
        out.id = snd_pcm_info_get_id(info);
        out.name = snd_pcm_info_get_name(info);
    }
    snd_pcm_info_free(info);
    return present;
}

}  // namespace

std::vector<CardInfo> list_cards() {
    std::vector<CardInfo> cards;
    // -1 asks for the first card; alsa-lib sets it back to -1 after the last, which ends the loop.
    int number = -1;
    while (snd_card_next(&number) >= 0 && number >= 0) {
        const std::string name = "hw:" + std::to_string(number);
        snd_ctl_t *ctl = nullptr;
        if (snd_ctl_open(&ctl, name.c_str(), 0) < 0) {
            continue;
        }
        snd_ctl_card_info_t *info = nullptr;
        if (snd_ctl_card_info_malloc(&info) >= 0) {
            if (snd_ctl_card_info(ctl, info) >= 0) {
                CardInfo card;
                card.number = number;
                card.id = snd_ctl_card_info_get_id(info);
                card.driver = snd_ctl_card_info_get_driver(info);
                card.longname = snd_ctl_card_info_get_longname(info);
                // The same -1 protocol as for cards. A card without PCM devices is still listed,
                // with `devices` empty.
                int device = -1;
                while (snd_ctl_pcm_next_device(ctl, &device) >= 0 && device >= 0) {
                    PcmDeviceInfo pcm;
                    pcm.device = device;
                    pcm.playback = has_stream(ctl, device, SND_PCM_STREAM_PLAYBACK, pcm);
                    pcm.capture = has_stream(ctl, device, SND_PCM_STREAM_CAPTURE, pcm);
                    card.devices.push_back(pcm);
                }
                cards.push_back(card);
            }
            snd_ctl_card_info_free(info);
        }
        (void)snd_ctl_close(ctl);
    }
    return cards;
}

bool library_would_match(const CardInfo &card) {
    if (card.id == "headset" || card.longname.find("USB") != std::string::npos) {
        return true;
    }
    // The empty check must come first, as front() on an empty vector is undefined.
    return !card.devices.empty() && card.devices.front().id == "USB Audio";
}

const CardInfo *library_choice(const std::vector<CardInfo> &cards) {
    for (std::size_t i = 0; i < cards.size() && i < kLibraryWalkCards; ++i) {
        if (library_would_match(cards[i])) {
            // Points into the caller's vector, so it dangles once that vector is destroyed or
            // reallocates.
            return &cards[i];
        }
    }
    return nullptr;
}

}  // namespace alsa_usb_host
