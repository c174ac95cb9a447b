// The ALSA cards as alsa-lib's control interface describes them, and which
// of them libalsa-usb's card walk would choose.
#pragma once

#include <string>
#include <vector>

namespace alsa_usb_host {

struct PcmDeviceInfo {
    int device = 0;
    std::string id;
    std::string name;
    bool playback = false;
    bool capture = false;
};

struct CardInfo {
    int number = 0;
    std::string id;
    std::string driver;
    std::string longname;
    std::vector<PcmDeviceInfo> devices;
};

// Every card alsa-lib knows; cards whose control device cannot be opened
// are left out.  An empty list on a machine without sound hardware.
std::vector<CardInfo> list_cards();

// The rule the library's walk applies to each card: id "headset", a long
// name that contains "USB", or a first PCM device whose id is "USB Audio".
bool library_would_match(const CardInfo &card);

// The card the library's walk would open: the first match among the first
// five cards, or nullptr.
const CardInfo *library_choice(const std::vector<CardInfo> &cards);

}  // namespace alsa_usb_host
