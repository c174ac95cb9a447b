// The seeds: a plain USB headset, the two quirk devices (B129, Jabra SPEAK
// 510) and the unusual devices the system tests emulate (a speaker or a
// microphone alone, 44.1 kHz only, 24 bits only, eight playback channels, a
// long non-ASCII product name, two headsets), each as the fake reports it.
#include "seeds.h"

namespace fuzz {
namespace {

fake::CardSpec usb_card(int number, const std::string &id, const std::string &longname) {
    return fake::card(number, id, longname, "USB Audio");
}

fake::CardSpec headset(int number = 0) {
    return usb_card(number, "Headset", "Acme USB Headset at usb-0000:00:01.0-1, full speed");
}

DeviceInput with(std::vector<fake::CardSpec> cards, uint32_t rate = 48000) {
    DeviceInput input;
    input.cards = std::move(cards);
    input.play_rate_req = rate;
    input.cap_rate_req = rate;
    return input;
}

}  // namespace

std::vector<std::pair<std::string, DeviceInput>> seeds() {
    std::vector<std::pair<std::string, DeviceInput>> all;
    all.emplace_back("headset", with({headset()}));
    all.emplace_back("headset_16k", with({headset()}, 16000));

    all.emplace_back("b129", with({usb_card(0, "B129", "Generic B129 at usb-0000:00:01.0-1, full speed")}, 16000));
    fake::CardSpec jabra = usb_card(0, "J510", "Jabra SPEAK 510 USB at usb-0000:00:01.0-1, full speed");
    jabra.devices[0].playback.channels_min = 2;
    all.emplace_back("jabra", with({jabra}, 16000));

    fake::CardSpec speaker = usb_card(0, "Speaker", "Acme USB Speaker at usb-0000:00:01.0-1, full speed");
    speaker.devices[0].has_capture = false;
    all.emplace_back("speaker_only", with({speaker}));
    fake::CardSpec mic = usb_card(0, "Microphone", "Acme USB Microphone at usb-0000:00:01.0-1, full speed");
    mic.devices[0].has_playback = false;
    all.emplace_back("mic_only", with({mic}));

    fake::CardSpec cd_rate = headset();
    cd_rate.devices[0].playback.rates = {44100};
    cd_rate.devices[0].capture.rates = {44100};
    all.emplace_back("rate44100", with({cd_rate}));

    fake::CardSpec bits24 = headset();
    bits24.devices[0].playback.s16le = false;
    bits24.devices[0].capture.s16le = false;
    all.emplace_back("bits24", with({bits24}));

    fake::CardSpec eight = headset();
    eight.devices[0].playback.channels_min = 8;
    eight.devices[0].playback.channels_max = 8;
    all.emplace_back("eight_channels", with({eight}));

    // The kernel cuts the long name at 80 bytes, before its "USB": the card
    // matches by its PCM id.
    fake::CardSpec long_name = usb_card(0, "Headset",
                                        "M\xc3\xa1laga: Audio Class 1.0 at full speed with a long product name!! "
                                        "and more words");
    long_name.longname.resize(80, '!');
    long_name.devices[0].playback.channels_min = 2;
    all.emplace_back("long_name", with({long_name}));

    fake::CardSpec other = usb_card(1, "Headset_1", "Other USB Headset at usb-0000:00:01.0-2, full speed");
    all.emplace_back("two_headsets", with({headset(), other}));

    // A card that is not USB in front of the headset, and the headset's
    // second unit on a card with two PCM devices.
    all.emplace_back("dummy_then_headset", with({fake::card(0, "Dummy", "Dummy 1", "Dummy PCM"), headset(1)}));
    fake::CardSpec two_devices = headset();
    two_devices.devices.push_back(two_devices.devices[0]);
    two_devices.devices[1].number = 1;
    DeviceInput second = with({two_devices});
    second.unit = 1;
    all.emplace_back("headset_unit1", second);

    // The edges of what a device may claim: a rate of 0, every rate up to
    // 4 GHz, 255 channels, neither S16_LE nor interleaved access, a period
    // range that excludes 10 ms, and names that are empty or full of
    // control characters.
    fake::CardSpec rate_zero = headset();
    rate_zero.devices[0].playback.rates = {0};
    all.emplace_back("rate_zero", with({rate_zero}));
    fake::CardSpec rate_wide = headset();
    for (fake::PcmCaps *caps : {&rate_wide.devices[0].playback, &rate_wide.devices[0].capture}) {
        caps->rates.clear();
        caps->rate_min = 1;
        caps->rate_max = 4000000000U;
    }
    all.emplace_back("rate_4ghz", with({rate_wide}, 4000000000U));
    fake::CardSpec wide = headset();
    wide.devices[0].capture.channels_min = 255;
    wide.devices[0].capture.channels_max = 255;
    all.emplace_back("channels_255", with({wide}));
    fake::CardSpec odd_format = headset();
    odd_format.devices[0].playback.s16le = false;
    odd_format.devices[0].playback.interleaved = false;
    odd_format.devices[0].playback.mmap = false;
    all.emplace_back("no_s16_no_interleaved", with({odd_format, headset(1)}));
    fake::CardSpec periods = headset();
    periods.devices[0].playback.period_min = 1024;
    periods.devices[0].capture.buffer_max = 1024;
    all.emplace_back("impossible_period", with({periods}));
    fake::CardSpec blank = fake::card(0, "", "", "");
    fake::CardSpec control = usb_card(1, "Head\nset", std::string("USB\r\n\x1b[2J\x00tail", 14));
    all.emplace_back("blank_and_control_names", with({blank, control}));

    // The exported mono setup after the unit's life.
    DeviceInput mono = with({headset()}, 16000);
    mono.mono_setup = true;
    all.emplace_back("mono_setup", mono);

    // A device whose writes fail once the stream runs.
    DeviceInput failing = with({headset()});
    failing.faults.push_back(Fault{"snd_pcm_writei", -19, 9});
    all.emplace_back("headset_unplugged", failing);
    return all;
}

}  // namespace fuzz
