// A host that links libalsa-usb and defines a function of the same name as
// one the library exports and calls itself (stereo_to_mono_samples, the
// capture pump's down-mix), exported with -rdynamic.  The library's own
// call must still run the library's code: SSR gets each frame's first
// channel, and the host's function is never called.
//
// The library here is the shipped one's objects and link options on the
// fake alsa-lib (a stereo microphone), so that no sound card is needed.
// Exit 77 (skipped) without real-time permission.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "alsa_usb.h"
#include "fake_alsa.h"
#include "fake_host.h"
#include "realtime.h"

namespace {
int host_downmix_calls = 0;
int failures = 0;

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "interposing_host: check failed: %s\n", what);
        ++failures;
    }
}
}  // namespace

// The host's own function of that name: the average of left and right.
extern "C" void stereo_to_mono_samples(int16_t *dst, const int16_t *src, int32_t frames) {
    ++host_downmix_calls;
    for (int32_t i = 0; i < frames; ++i) {
        dst[i] = static_cast<int16_t>((src[2 * i] + src[2 * i + 1]) / 2);
    }
}

int main() {
    if (!support::realtime_allowed()) {
        std::printf("interposing_host: skipped: %s\n", support::kRealtimeRefused);
        return 77;
    }
    fake::Alsa &alsa = fake::Alsa::get();
    fake::Host &host = fake::Host::get();
    alsa.reset();
    fake::CardSpec card = fake::card(0, "Headset", "Acme USB Headset at usb-0000:00:01.0-1, full speed");
    card.devices[0].capture.channels_min = 2;
    card.devices[0].capture.channels_max = 2;
    alsa.add_card(card);
    host.offer_unit(0x10, 0x11);

    const UeConfig ue{2, 0x10, 0x11, 0};
    UsbRateConfig rates{48000, 48000, 0, 0};
    check(libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &ue) == 0, "attach");
    check(libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue) == 0, "USB open");
    fake::Pcm *play = alsa.find("hw:0,0", SND_PCM_STREAM_PLAYBACK);
    fake::Pcm *cap = alsa.find("hw:0,0", SND_PCM_STREAM_CAPTURE);
    fake::Fifo *ssr = host.fifo(fake::location_for(0x10));
    if (failures != 0 || play == nullptr || cap == nullptr || ssr == nullptr) {
        std::fprintf(stderr, "interposing_host: the unit did not open\n");
        return 1;
    }
    play->set_clock(fake::Clock::kAutoConsume);
    check(libalsa_pcm_connect(0) == 0, "connect");
    check(fake::wait_until([&] { return cap->state() == SND_PCM_STATE_RUNNING; }), "capture runs");
    std::vector<int16_t> frames;
    for (int i = 0; i < 480; ++i) {
        frames.push_back(100);  // left
        frames.push_back(300);  // right
    }
    cap->deliver(frames);
    check(fake::wait_until([&] { return ssr->samples_written.load() >= 480; }), "one period reaches SSR");
    libalsa_pcm_close(0);
    const std::vector<int16_t> got = ssr->pop_all();
    check(got.size() == 480, "SSR holds one period");
    int left = 0;
    for (const int16_t sample : got) {
        left += sample == 100 ? 1 : 0;
    }
    check(left == static_cast<int>(got.size()), "SSR holds the left channel (100), not the host's average (200)");
    check(host_downmix_calls == 0, "the host's stereo_to_mono_samples is never called");
    std::printf("interposing_host: %d of %zu samples from the library's down-mix, host's function called %d times\n",
                left, got.size(), host_downmix_calls);
    return failures == 0 ? 0 : 1;
}
