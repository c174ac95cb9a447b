// Headsets of the shapes a user meets besides the mono or stereo 16-bit
// one, and two headsets plugged in at once.  For each the library either
// opens it and streams correctly, or refuses it with a line that says why
// and a negative result, leaving no PCM descriptor open; close then
// releases the FIFOs.  Never a crash, a hang (sysdrive's time limits) or a
// leaked handle.
//
// What each does is written in its row: that is the library's behaviour
// on it, which README.md repeats.
#include <cstdio>
#include <string>

#include "cases.h"
#include "services/fifo_ids.h"

namespace sysdrive {
namespace {

using alsa_usb_host::Direction;

enum class Expect {
    kStreams,  // opens and carries the tone exactly both ways
    kRefused,  // USB open negative, with a line naming the reason
};

struct Device {
    const char *name;
    const char *settings;
    Expect expect;
    const char *reason;  // kRefused: the library's line contains this
    unsigned play_channels;
    unsigned cap_channels;
    uint32_t rate;        // in effect, when 48000 Hz is asked for
    bool speaker;         // the device has one
    bool microphone;
    const char *second;   // settings of a second headset, plugged in after the first
    // Matched by the PCM id "USB Audio": the kernel cuts the product name
    // in the card's long name (80 characters) before "USB".
    bool by_pcm_id = false;
};

// 126 characters, some of them outside ASCII (UTF-8 here, UTF-16 on the wire).
const char kLongName[] =
    "\xc3\x89mulated Caf\xc3\xa9 H\xc3\xb6rer \xe2\x80\x93 Stereo Na\xc3\xafve Headset for Z\xc3\xbcrich and "
    "M\xc3\xa1laga: USB Audio Class 1.0 at full speed with a long product name!!";

const Device kDevices[] = {
    {"speaker_only", "product=USB Speaker,no-microphone", Expect::kRefused, "pcm open USB in capt  fail", 1, 0, 48000,
     true, false, nullptr},
    {"mic_only", "product=USB Microphone,no-speaker", Expect::kRefused, "pcm open USB in playback  fail", 0, 1, 48000,
     false, true, nullptr},
    {"rate44100", "product=USB Headset,rates=44100", Expect::kStreams, nullptr, 1, 1, 44100, true, true, nullptr},
    {"bits24", "product=USB Headset,bits=24", Expect::kRefused, "Unable to set USB Play paramters", 1, 1, 48000, true,
     true, nullptr},
    {"eight_channels", "product=USB Headset,playback-channels=8", Expect::kStreams, nullptr, 8, 1, 48000,
     true, true, nullptr},
    {"long_name", nullptr, Expect::kStreams, nullptr, 2, 1, 48000, true, true, nullptr, true},
    {"two_headsets", "product=USB Headset", Expect::kStreams, nullptr, 1, 1, 48000, true, true,
     "product=Other USB Headset,tone-freq=440"},
};

const char *const kSecond = "second";

bool lines_contain(Harness &h, std::size_t first, const std::string &text) {
    return h.count_lines(first, text) > 0;
}

// A unit whose USB open was refused: negative, the reason printed, nothing
// held; close gives 0 and releases the FIFOs.
void expect_refused(Harness &h, int unit, int r, std::size_t first, const char *reason) {
    h.check(r < 0, "unit %d: libalsa_pcm_open(CARD_TYPE_USB) refuses with %d", unit, r);
    h.log().sync();
    for (const Line &l : h.log().since(first)) {
        if (l.text.find("fail") != std::string::npos || l.text.find("rror") != std::string::npos) {
            report("  the library: %s", l.text.c_str());
        }
    }
    h.check(lines_contain(h, first, reason), "unit %d: the library says why: '%s'", unit, reason);
    h.check(open_pcm_fds() == 0, "unit %d: no PCM descriptor open after the refused open", unit);
    h.close_unit(unit, Pumps{});
}

}  // namespace

int case_device(Harness &h, const Args &args) {
    const Device *d = nullptr;
    for (const Device &k : kDevices) {
        d = !args.empty() && args[0] == k.name ? &k : d;
    }
    if (d == nullptr) {
        std::string names;
        for (const Device &k : kDevices) {
            names += std::string(names.empty() ? "" : ", ") + k.name;
        }
        report("FAIL: device wants one of %s", names.c_str());
        return 2;
    }
    MicFile mic;
    if (d->microphone && !make_mic_file(h, d->rate, d->cap_channels, 4.0, mic)) {
        return 1;
    }
    std::string settings = d->settings != nullptr ? d->settings : std::string("product=") + kLongName;
    if (d->settings == nullptr) {
        std::size_t characters = 0;
        for (const char c : std::string(kLongName)) {
            characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
        }
        h.check(characters == 126, "the product name has %zu characters", characters);
        settings += ",playback-channels=2";
    }
    if (d->microphone) {
        settings += ",mic-file=" + mic.path;
    }
    const int card = attach(h, settings);
    if (card < 0) {
        (void)headset_detach(kHeadset);
        return 1;
    }
    int second_card = -1;
    if (d->second != nullptr) {
        second_card = headset_attach(d->second, kSecond);
        h.check(second_card > card, "second headset '%s' is card %d", d->second, second_card);
    }
    const std::size_t first = h.log().size();
    const UeConfig ue = alsa_usb_host::unit_config(0);
    h.check(h.api().pcm_open(CARD_TYPE_CSS, nullptr, &ue) == 0, "unit 0: FIFOs attached");
    UsbRateConfig rates{48000, 48000, 0, 0};
    const int r = h.api().pcm_open(CARD_TYPE_USB, &rates, &ue);
    report("%s: libalsa_pcm_open(CARD_TYPE_USB) gives %d, rates in effect %u/%u Hz", d->name, r, rates.play_rate,
           rates.cap_rate);

    if (d->expect == Expect::kRefused) {
        expect_refused(h, 0, r, first, d->reason);
        h.check_all_released();
        h.check(headset_detach(kHeadset), "headset detached");
        return h.verdict(first);
    }

    h.check(r == 0 && rates.play_rate == d->rate && rates.cap_rate == d->rate,
            "unit 0: opened at %u Hz both ways (want %u)", rates.play_rate, d->rate);
    if (r != 0) {
        h.close_unit(0, Pumps{});
        h.check(headset_detach(kHeadset), "headset detached");
        return h.verdict(first);
    }
    check_discovery(h, first, card, 0, d->by_pcm_id);
    report("%s: card id '%s'", d->name, card_id(card).c_str());
    const CodedTone tone(d->rate, 1000, 0.5, 111);
    HostSide host(6.0);
    HostUnit &u = host.add(0, h.region().ring(0, Direction::kSsw), h.region().ring(0, Direction::kSsr), &tone, d->rate);
    Pumps pumps;
    h.check(host.start(kHostPriority), "the host's unit runs");
    h.connect_unit(0, pumps);
    const uint64_t connected = now_ns();
    sleep_ms(500);
    check_device_params(h, card, 0, 'p', d->play_channels, d->rate);
    check_device_params(h, card, 0, 'c', d->cap_channels, d->rate);

    // With a second headset, unit 1 looks for PCM device 1: the first card
    // has none, nor has the second; the walk ends without a card.
    if (d->second != nullptr) {
        const std::size_t at = h.log().size();
        const UeConfig ue1 = alsa_usb_host::unit_config(1);
        h.check(h.api().pcm_open(CARD_TYPE_CSS, nullptr, &ue1) == 0, "unit 1: FIFOs attached");
        UsbRateConfig rates1{48000, 48000, 0, 0};
        const int r1 = h.api().pcm_open(CARD_TYPE_USB, &rates1, &ue1);
        h.check(r1 < 0 && lines_contain(h, at, "pcm open USB in playback  fail"),
                "unit 1: refused with %d, neither headset has PCM device 1", r1);
        h.check(open_pcm_fds() == 2, "unit 1: only unit 0's two PCM descriptors are open (%d)", open_pcm_fds());
        h.close_unit(1, Pumps{});
    }
    sleep_ms(2500);
    const Delivered mic_delivered = capture_delivered(card, 0, connected);
    const uint64_t end = now_ns();
    h.close_unit(0, pumps);
    host.stop();
    h.check_all_released();
    const bool detached = h.check(headset_detach(kHeadset), "headset detached");
    Wav other;
    if (d->second != nullptr) {
        std::string error;
        const std::string path = headset_dir(kSecond) + "/speaker0.wav";
        const bool second_detached = h.check(headset_detach(kSecond), "second headset detached");
        h.check(second_detached && read_wav(path, other, error) && other.frames() == 0,
                "the second headset played nothing (%zu frames) %s", other.frames(), error.c_str());
    }

    const XrunCount xr = h.xruns(first, connected + static_cast<uint64_t>(kStartupSeconds * 1e9), end);
    h.check(xr.total() == 0 && h.count_lines(first, "exit thread") == 0,
            "no xrun line after start-up (%d), no pump ended", xr.total());
    // Every channel of a multi-channel speaker gets the mono sample.
    judge_both_ways(h, u, mic, d->rate, mic_delivered, detached, d->play_channels, d->rate, tone);
    return h.verdict(first);
}

}  // namespace sysdrive
