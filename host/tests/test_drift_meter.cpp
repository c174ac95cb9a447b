// The drift figure from a pump's staircase of periods: a device N ppm off
// delivers a period every 10 ms / (1 + N ppm), picked up by the host's 10 ms
// turns with jitter; the figure is within its stated bound, which shrinks
// with the time measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "app/drift_meter.h"

namespace alsa_usb_host {
namespace {

// `seconds` of 10 ms host turns; the device's periods of `period` samples
// come at its own pace, and a turn sees them up to `jitter_ms` late.
void feed(DriftMeter &m, double ppm, double seconds, uint32_t period, double jitter_ms, uint64_t start = 0) {
    const double device_period_s = 0.010 / (1.0 + ppm * 1e-6);
    uint32_t lcg = 12345;
    for (int turn = 0; turn * 0.010 <= seconds + 1e-9; ++turn) {
        lcg = lcg * 1103515245u + 12345u;
        const double late = jitter_ms * 1e-3 * static_cast<double>(lcg >> 16) / 65536.0;
        const double t = static_cast<double>(turn) * 0.010;
        const auto periods = static_cast<uint64_t>(std::max(0.0, std::floor((t - late) / device_period_s)));
        m.note(static_cast<int64_t>(std::llround(t * 1e9)) + 5'000'000'000, start + periods * period);
    }
}

TEST(DriftMeter, MeasuresTheDevicesClockWithinItsBound) {
    for (const double ppm : {0.0, 100.0, -100.0, 1000.0, -1000.0}) {
        for (const double seconds : {30.0, 600.0}) {
            SCOPED_TRACE(std::to_string(ppm) + " ppm over " + std::to_string(seconds) + " s");
            DriftMeter m(48000);
            feed(m, ppm, seconds, 480, 3);
            ASSERT_TRUE(m.ppm().has_value());
            EXPECT_NEAR(m.bound(), 1e4 / seconds, 1);
            EXPECT_NEAR(*m.ppm(), ppm, m.bound());
        }
    }
    DriftMeter m44(44100);  // 441-sample periods
    feed(m44, 250, 600, 441, 3);
    ASSERT_TRUE(m44.ppm().has_value());
    EXPECT_NEAR(*m44.ppm(), 250, m44.bound());
}

TEST(DriftMeter, GivesNoFigureBeforeTenSecondsAndStartsAgainAfterARestart) {
    DriftMeter m(48000);
    feed(m, 500, 29.9, 480, 1);
    EXPECT_FALSE(m.ppm().has_value());
    feed(m, 500, 30, 480, 1);  // the clock goes back: a run's numbers are not mixed up with this
    m.restart();
    EXPECT_FALSE(m.ppm().has_value());
    feed(m, -3000, 60, 480, 1, 1'000'000);
    ASSERT_TRUE(m.ppm().has_value());
    EXPECT_NEAR(*m.ppm(), -3000, m.bound()) << "only what came after the restart counts";
}

}  // namespace
}  // namespace alsa_usb_host
