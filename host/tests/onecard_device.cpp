// The machine of the program tests that stream: inside a test build of
// libalsa-usb whose alsa-lib is the fake one, one built-in card and one USB
// headset (card 1) whose PCMs, once opened, run on the fake's real-time
// clock (the speaker takes 48 frames a millisecond, the microphone delivers
// a ramp).  Set up when the program loads the library, taken down when it
// unloads it.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "fake_alsa.h"

namespace {

class OneHeadset {
public:
    OneHeadset() {
        // The fake's clock first, then the fake itself: statics are
        // destroyed in the reverse order, and the fake's destructor stops
        // the clock.
        fake::stop_realtime_clock();
        fake::Alsa &alsa = fake::Alsa::get();
        alsa.set_recording(false);  // a long run would otherwise keep every call
        fake::CardSpec usb = fake::card(1, "Headset", "Generic USB Audio Headset at usb-0000:00:14.0-2");
        usb.devices[0].playback.channels_min = 2;
        alsa.add_card(fake::card(0, "PCH", "HDA Intel PCH at 0xf7f10000 irq 32", "ALC892 Analog"));
        alsa.add_card(usb);
        clocker_ = std::thread([this] { put_new_pcms_on_the_clock(); });
    }
    ~OneHeadset() {
        running_.store(false);
        clocker_.join();
        fake::stop_realtime_clock();
    }
    OneHeadset(const OneHeadset &) = delete;
    OneHeadset &operator=(const OneHeadset &) = delete;

private:
    // Every PCM the library opens runs on the real-time clock from the
    // millisecond after its open on (reconnects open new ones).
    void put_new_pcms_on_the_clock() {
        std::set<fake::Pcm *> clocked;
        while (running_.load()) {
            for (fake::Pcm *pcm : fake::Alsa::get().pcms()) {
                if (!pcm->closed() && clocked.insert(pcm).second) {
                    pcm->set_clock(fake::Clock::kRealtime);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::atomic<bool> running_{true};
    std::thread clocker_;
};

const OneHeadset headset;

}  // namespace
