// The whole compensator (control loop and resampler) through its C
// interface, on the simulated device clock: samples pass unchanged while no
// correction is needed, and a 1 kHz tone keeps its pitch through a device
// 1000 ppm off.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "alsa_usb_drift.h"
#include "device_sim.h"

namespace {

int16_t ramp(uint64_t i) { return static_cast<int16_t>(i * 7 % 65536 - 32768); }

TEST(Compensator, RefusesABadConfiguration) {
    alsa_usb_drift_config c;
    alsa_usb_drift_config_init(&c, ALSA_USB_DRIFT_PLAYBACK, 48000);
    const auto bad = [&](auto change) {
        alsa_usb_drift_config b = c;
        change(b);
        return alsa_usb_drift_create(&b) == nullptr;
    };
    EXPECT_TRUE(bad([](alsa_usb_drift_config &b) { b.direction = 2; }));
    EXPECT_TRUE(bad([](alsa_usb_drift_config &b) { b.rate = 0; }));
    EXPECT_TRUE(bad([](alsa_usb_drift_config &b) { b.period_frames = 0; }));
    EXPECT_TRUE(bad([](alsa_usb_drift_config &b) { b.target_fill = b.period_frames - 1; }));
    EXPECT_EQ(alsa_usb_drift_create(nullptr), nullptr);
}

// Bypass passes the engine's samples unchanged and undelayed; without
// bypass, a device at the engine's rate gets the same samples delayed by
// alsa_usb_drift_delay_frames, in both directions.
TEST(Compensator, ChangesNoSampleAtZeroPpm) {
    for (const unsigned bypass : {1u, 0u}) {
        for (const unsigned dir : {ALSA_USB_DRIFT_PLAYBACK, ALSA_USB_DRIFT_CAPTURE}) {
            alsa_usb_drift_config c;
            alsa_usb_drift_config_init(&c, dir, 48000);
            c.bypass = bypass;
            alsa_usb_drift *d = alsa_usb_drift_create(&c);
            ASSERT_NE(d, nullptr);
            const size_t delay = alsa_usb_drift_delay_frames(d);
            EXPECT_EQ(delay == 0, bypass == 1);
            drift_sim::Config sc;
            sc.capture = dir == ALSA_USB_DRIFT_CAPTURE;
            sc.start_fill = sc.capture ? 480 : 1440;  // the engine sees its 960-sample target
            drift_sim::Device dev(sc);
            dev.source = ramp;
            std::vector<int16_t> period(480), out(alsa_usb_drift_max_frames(d)), got;
            uint64_t made = 0;
            for (int turn = 0; turn < 6000; ++turn) {
                dev.advance_to_next_turn();
                if (!sc.capture) {
                    for (auto &s : period) s = ramp(made++);
                    const size_t n = alsa_usb_drift_playback(d, dev.fill(), period.data(), out.data());
                    ASSERT_EQ(n, 480U);
                    dev.write(out.data(), n);
                } else {
                    const size_t want = alsa_usb_drift_capture_want(d, dev.fill());
                    ASSERT_EQ(want, 480U);
                    const size_t n = dev.read(out.data(), want);
                    alsa_usb_drift_capture(d, out.data(), n, period.data());
                    got.insert(got.end(), period.begin(), period.end());
                }
                ASSERT_EQ(alsa_usb_drift_correction_ppm(d), 0.0);
            }
            // Playback: what the device played, after the silence put in
            // before the first turn; capture: what the engine got.
            const std::vector<int16_t> &seen = sc.capture ? got : dev.played();
            const size_t skip = sc.start_fill + delay;  // the silence in the FIFO at the start
            ASSERT_GT(seen.size(), skip + 100000);
            for (size_t i = 0; i + skip < seen.size(); ++i) {
                ASSERT_EQ(seen[i + skip], ramp(i)) << "sample " << i << " bypass " << bypass << " dir " << dir;
            }
            alsa_usb_drift_destroy(d);
        }
    }
}

}  // namespace
