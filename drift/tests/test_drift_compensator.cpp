// The whole compensator (control loop and resampler) through its C
// interface, on the simulated device clock: samples pass unchanged while no
// correction is needed, and a 1 kHz tone keeps its pitch through a device
// 1000 ppm off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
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
            // The engine sees its target at the first turn (the pump moves a
            // period before it).
            sc.start_fill = sc.capture ? c.target_fill - 480 : c.target_fill + 480;
            drift_sim::Device dev(sc);
            dev.source = ramp;
            std::vector<int16_t> period(480), out(alsa_usb_drift_max_frames(d)), got;
            uint64_t made = 0;
            for (int turn = 0; turn < 3000; ++turn) {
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

namespace {

// The capture pump held back 60 ms: the engine's reads come short and the
// compensator makes the periods up with silence.  When the pump catches up
// the late samples are read and dropped, within the room the engine's
// buffer has (alsa_usb_drift_max_frames): SSR is at its target again in a
// few turns: the microphone's sound is back in step with the device's
// clock, not 60 ms late, and the loop has no excess to bleed off.
TEST(Compensator, DropsAShortReadsLateSamplesAndComesBackToItsTarget) {
    alsa_usb_drift_config c;
    alsa_usb_drift_config_init(&c, ALSA_USB_DRIFT_CAPTURE, 48000);
    alsa_usb_drift *d = alsa_usb_drift_create(&c);
    ASSERT_NE(d, nullptr);
    drift_sim::Config sc;
    sc.capture = true;
    sc.start_fill = c.target_fill - 480;
    drift_sim::Device dev(sc);
    dev.source = ramp;
    const size_t most = alsa_usb_drift_max_frames(d);
    std::vector<int16_t> in(most), period(480);
    size_t short_by = 0, highest_after = 0;
    for (int turn = 0; turn < 2000; ++turn) {
        dev.advance_to_next_turn();
        if (turn == 1000) dev.hold_pump_until(dev.now() + 0.06);
        if (turn > 1020) highest_after = std::max(highest_after, dev.fill());
        const size_t want = alsa_usb_drift_capture_want(d, dev.fill());
        ASSERT_LE(want, most);
        const size_t n = dev.read(in.data(), want);
        short_by += want - n;
        alsa_usb_drift_capture(d, in.data(), n, period.data());
    }
    EXPECT_GT(short_by, 2000U) << "the stall did not show";
    // Without the drop SSR stood 3.5 periods over its target, 60 ms more
    // delay, for as long as the loop took to bleed it off.
    EXPECT_LE(highest_after, c.target_fill + 480U);
    EXPECT_LE(std::fabs(alsa_usb_drift_correction_ppm(d)), 200.0);
    alsa_usb_drift_destroy(d);
}

// After alsa_usb_drift_restart a compensator that has streamed (the
// resampler in the path, its stage and carries filled) gives exactly what a
// new one gives: nothing of the old stream is left to disturb the new one.
TEST(Compensator, RestartLeavesNothingOfTheOldStream) {
    for (const unsigned dir : {ALSA_USB_DRIFT_PLAYBACK, ALSA_USB_DRIFT_CAPTURE}) {
        alsa_usb_drift_config c;
        alsa_usb_drift_config_init(&c, dir, 48000);
        alsa_usb_drift *used = alsa_usb_drift_create(&c);
        alsa_usb_drift *fresh = alsa_usb_drift_create(&c);
        ASSERT_NE(used, nullptr);
        ASSERT_NE(fresh, nullptr);
        std::vector<int16_t> in(alsa_usb_drift_max_frames(used)), a(in.size()), b(in.size());
        for (size_t i = 0; i < in.size(); ++i) in[i] = ramp(i);
        // Stream with the FIFO a period off its target: the resampler comes in.
        const size_t off = dir == ALSA_USB_DRIFT_PLAYBACK ? c.target_fill - 480 : c.target_fill + 480;
        for (int turn = 0; turn < 1000; ++turn) {
            if (dir == ALSA_USB_DRIFT_PLAYBACK) {
                alsa_usb_drift_playback(used, off, in.data(), a.data());
            } else {
                alsa_usb_drift_capture(used, in.data(), alsa_usb_drift_capture_want(used, off), a.data());
            }
        }
        ASSERT_NE(alsa_usb_drift_correction_ppm(used), 0.0);
        alsa_usb_drift_restart(used);
        for (int turn = 0; turn < 1000; ++turn) {
            const size_t fill = turn < 500 ? c.target_fill : off;
            if (dir == ALSA_USB_DRIFT_PLAYBACK) {
                const size_t na = alsa_usb_drift_playback(used, fill, in.data(), a.data());
                const size_t nb = alsa_usb_drift_playback(fresh, fill, in.data(), b.data());
                ASSERT_EQ(na, nb) << turn;
                ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(na), b.begin())) << turn;
            } else {
                const size_t wa = alsa_usb_drift_capture_want(used, fill);
                const size_t wb = alsa_usb_drift_capture_want(fresh, fill);
                ASSERT_EQ(wa, wb) << turn;
                alsa_usb_drift_capture(used, in.data(), wa, a.data());
                alsa_usb_drift_capture(fresh, in.data(), wb, b.data());
                ASSERT_TRUE(std::equal(a.begin(), a.begin() + 480, b.begin())) << turn;
            }
        }
        EXPECT_NE(alsa_usb_drift_correction_ppm(fresh), 0.0);
        alsa_usb_drift_destroy(used);
        alsa_usb_drift_destroy(fresh);
    }
}

constexpr double kTwoPi = 6.283185307179586;

// A 1 kHz tone at -6 dBFS: one cycle is a whole number of samples at 48
// and 16 kHz, so one cycle's table gives every sample exactly.
std::vector<int16_t> g_cycle;
void make_cycle(uint32_t rate) {
    g_cycle.resize(rate / 1000);
    for (size_t i = 0; i < g_cycle.size(); ++i) {
        g_cycle[i] = static_cast<int16_t>(std::lround(16384.0 * std::sin(kTwoPi * static_cast<double>(i) / static_cast<double>(g_cycle.size()))));
    }
}
int16_t tone_at(uint64_t i) { return g_cycle[static_cast<size_t>(i % g_cycle.size())]; }

// The device's microphone: the tone on the device's clock.
int16_t device_tone(uint64_t i) { return tone_at(i); }

// Fits a sine of `f` cycles a sample, with a linear change of its amplitude
// and phase, to x[from, from + n); returns the phase at the window's middle
// and the THD+N of the window (dB: the fit against what is left).
struct Fit {
    double phase;
    double snr_db;
};
Fit fit_window(const std::vector<int16_t> &x, size_t from, size_t n, double f) {
    constexpr int K = 5;
    double m[K][K + 1] = {};
    const double mid = static_cast<double>(from) + static_cast<double>(n) / 2;
    // sin and cos of 2 pi f (i - mid), by rotating a phasor one sample at a
    // time (exact enough over a window, and far cheaper than the functions).
    const double step_c = std::cos(kTwoPi * f), step_s = std::sin(kTwoPi * f);
    const double w0 = kTwoPi * f * (static_cast<double>(from) - mid);
    double sn = std::sin(w0), cs = std::cos(w0);
    auto basis = [&](size_t i, double *b) {
        const double t = (static_cast<double>(i) - mid) / static_cast<double>(n);
        b[0] = sn;
        b[1] = cs;
        b[2] = t * sn;
        b[3] = t * cs;
        b[4] = 1.0;
    };
    auto next = [&] {
        const double s2 = sn * step_c + cs * step_s;
        cs = cs * step_c - sn * step_s;
        sn = s2;
    };
    for (size_t i = from; i < from + n; ++i, next()) {
        double b[K];
        basis(i, b);
        for (int r = 0; r < K; ++r) {
            for (int c = 0; c < K; ++c) m[r][c] += b[r] * b[c];
            m[r][K] += b[r] * x[i];
        }
    }
    for (int p = 0; p < K; ++p) {
        for (int r = p + 1; r < K; ++r) {
            const double q = m[r][p] / m[p][p];
            for (int c = p; c <= K; ++c) m[r][c] -= q * m[p][c];
        }
    }
    double a[K];
    for (int r = K - 1; r >= 0; --r) {
        double s = m[r][K];
        for (int c = r + 1; c < K; ++c) s -= m[r][c] * a[c];
        a[r] = s / m[r][r];
    }
    double sig = 0, res = 0;
    sn = std::sin(w0);
    cs = std::cos(w0);
    for (size_t i = from; i < from + n; ++i, next()) {
        double b[K];
        basis(i, b);
        double tone = 0;
        for (int k = 0; k < 4; ++k) tone += a[k] * b[k];
        sig += tone * tone;
        const double e = x[i] - tone - a[4];
        res += e * e;
    }
    return {std::atan2(a[1], a[0]), 10 * std::log10(sig / std::max(res, 1e-9))};
}

struct ToneCase {
    unsigned direction;
    uint32_t rate;
    double ppm;
};

class ToneThrough : public testing::TestWithParam<ToneCase> {};

// Two simulated minutes: after the first the FIFO's fill stays
// within a period of its target, nothing is lost, and the tone keeps its
// pitch (the engine's 1 kHz at the device's rate, or the device's 1 kHz at
// the engine's) and its quality in every 10 ms window (a click or a step of
// the ratio would show as a bad window).
TEST_P(ToneThrough, KeepsItsPitchAndQuality) {
    const ToneCase tc = GetParam();
    make_cycle(tc.rate);
    const size_t period = tc.rate / 100;
    const bool capture = tc.direction == ALSA_USB_DRIFT_CAPTURE;
    alsa_usb_drift_config c;
    alsa_usb_drift_config_init(&c, tc.direction, tc.rate);
    alsa_usb_drift *d = alsa_usb_drift_create(&c);
    ASSERT_NE(d, nullptr);
    drift_sim::Config sc;
    sc.ppm = tc.ppm;
    sc.rate = tc.rate;
    sc.capture = capture;
    sc.start_fill = capture ? c.target_fill - period : c.target_fill + period;
    drift_sim::Device dev(sc);
    dev.source = device_tone;
    std::vector<int16_t> in(period), out(alsa_usb_drift_max_frames(d)), got;
    uint64_t made = 0;
    double worst_fill = 0;
    uint64_t late_60 = 0, short_60 = 0, lost_60 = 0;
    for (int turn = 0; turn < 12000; ++turn) {
        if (turn == 6000) {
            late_60 = dev.late_periods();
            short_60 = dev.short_reads();
            lost_60 = dev.lost_periods();
        }
        dev.advance_to_next_turn();
        const double fill_error = (static_cast<double>(dev.fill()) - c.target_fill) / static_cast<double>(period);
        if (turn >= 6000) worst_fill = std::max(worst_fill, std::fabs(fill_error));
        if (!capture) {
            for (auto &s : in) s = tone_at(made++);
            const size_t n = alsa_usb_drift_playback(d, dev.fill(), in.data(), out.data());
            dev.write(out.data(), n);
        } else {
            const size_t want = alsa_usb_drift_capture_want(d, dev.fill());
            const size_t n = dev.read(out.data(), want);
            alsa_usb_drift_capture(d, out.data(), n, in.data());
            got.insert(got.end(), in.begin(), in.end());
        }
    }
    EXPECT_LE(worst_fill, 1.0);
    EXPECT_EQ(dev.late_periods(), late_60);
    EXPECT_EQ(dev.short_reads(), short_60);
    EXPECT_EQ(dev.lost_periods(), lost_60);
    EXPECT_EQ(dev.overflow(), 0U);
    EXPECT_NEAR(alsa_usb_drift_measured_ppm(d), tc.ppm, 30.0);

    // The tone in the samples the device played (playback) or the engine
    // got (capture), over 55 s of the second minute.
    const std::vector<int16_t> &x = capture ? got : dev.played();
    const double f = capture ? 1000.0 * (1.0 + tc.ppm * 1e-6) / tc.rate : 1000.0 / (tc.rate * (1.0 + tc.ppm * 1e-6));
    const size_t from = capture ? 60 * tc.rate : static_cast<size_t>(60 * tc.rate * (1.0 + tc.ppm * 1e-6));
    constexpr double kSpan = 55;  // seconds analysed
    ASSERT_GT(x.size(), from + static_cast<size_t>(kSpan * tc.rate));
    const size_t n = period;
    double worst_snr = 1e9, first_phase = 0, last_phase = 0, unwrapped = 0, prev = 0;
    size_t windows = 0;
    for (size_t at = from; at + n <= from + static_cast<size_t>(kSpan * tc.rate); at += n, ++windows) {
        const Fit w = fit_window(x, at, n, f);
        worst_snr = std::min(worst_snr, w.snr_db);
        if (windows == 0) {
            first_phase = w.phase;
            prev = w.phase;
        } else {
            // Each window's phase is taken at its own middle, n samples on.
            double step = w.phase - prev - kTwoPi * f * static_cast<double>(n);
            step -= kTwoPi * std::round(step / kTwoPi);
            unwrapped += step;
            prev = w.phase;
        }
        last_phase = first_phase + unwrapped;
    }
    // The settling too, from 1 s on (before, the tone starts after the
    // silence in the FIFO), the resampler's taking over included: no click.
    double worst_settling = 1e9;
    for (size_t at = tc.rate; at + n <= from; at += n) {
        worst_settling = std::min(worst_settling, fit_window(x, at, n, f).snr_db);
    }
    EXPECT_GE(worst_settling, 60.0) << "short reads in the first minute: " << short_60 << ", lost periods: " << lost_60;
    // The phase against the expected tone drifts by the pitch error: over
    // the span, 2 pi x 1000 x span x error radians.
    const double pitch_error_ppm = (last_phase - first_phase) / (kTwoPi * 1000.0 * kSpan) * 1e6;
    std::printf("rate %u %s %+.0f ppm: pitch error %+.2f ppm, worst 10 ms window %.1f dB (%.1f dB while settling), "
                "fill within %.2f periods\n",
                tc.rate, capture ? "capture" : "playback", tc.ppm, pitch_error_ppm, worst_snr, worst_settling, worst_fill);
    EXPECT_LE(std::fabs(pitch_error_ppm), 20.0);
    EXPECT_GE(worst_snr, 60.0);
    alsa_usb_drift_destroy(d);
}

INSTANTIATE_TEST_SUITE_P(
    Drifts, ToneThrough,
    testing::Values(ToneCase{ALSA_USB_DRIFT_PLAYBACK, 48000, 1000}, ToneCase{ALSA_USB_DRIFT_PLAYBACK, 48000, -1000},
                    ToneCase{ALSA_USB_DRIFT_CAPTURE, 48000, 1000}, ToneCase{ALSA_USB_DRIFT_CAPTURE, 48000, -1000},
                    ToneCase{ALSA_USB_DRIFT_PLAYBACK, 16000, 300}, ToneCase{ALSA_USB_DRIFT_CAPTURE, 16000, -300},
                    ToneCase{ALSA_USB_DRIFT_PLAYBACK, 16000, -1000}, ToneCase{ALSA_USB_DRIFT_CAPTURE, 16000, 1000}),
    [](const testing::TestParamInfo<ToneCase> &i) {
        return std::string(i.param.direction == ALSA_USB_DRIFT_CAPTURE ? "ssr_" : "ssw_") +
               std::to_string(i.param.rate) + (i.param.ppm < 0 ? "_minus" : "_plus") +
               std::to_string(static_cast<int>(std::fabs(i.param.ppm))) + "ppm";
    });

}  // namespace
