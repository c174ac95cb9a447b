// The drift compensator's control loop on a simulated device clock: it
// settles, holds each FIFO at its target without chasing the staircase of
// whole periods, saturates at its bound without winding up, copes with a
// FIFO that starts empty or full, a missed turn and a change of the
// device's clock, and leaves a device at the engine's rate alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "drift_constants.h"
#include "sim_loop.h"

namespace {

using drift_sim::LoopRun;
using drift_sim::LoopTrace;
using drift_sim::run_loop;

struct Case {
    double ppm;
    bool capture;
};

std::string name_of(const testing::TestParamInfo<Case> &i) {
    const double p = i.param.ppm;
    return std::string(i.param.capture ? "ssr_" : "ssw_") + (p < 0 ? "minus" : "plus") +
           std::to_string(static_cast<int>(std::fabs(p))) + "ppm";
}

double mean_of(const std::vector<double> &v, size_t from) {
    double s = 0;
    for (size_t i = from; i < v.size(); ++i) s += v[i];
    return s / static_cast<double>(v.size() - from);
}

double max_dev(const std::vector<double> &v, size_t from, double around) {
    double m = 0;
    for (size_t i = from; i < v.size(); ++i) m = std::max(m, std::fabs(v[i] - around));
    return m;
}

class Settling : public testing::TestWithParam<Case> {};

// Five simulated minutes at each drift, the FIFO starting at its target.
TEST_P(Settling, HoldsTheFillAndFindsTheRate) {
    LoopRun r;
    r.ppm = GetParam().ppm;
    r.capture = GetParam().capture;
    r.seconds = 300;
    const LoopTrace t = run_loop(r);
    const double d = std::fabs(r.ppm);

    // Settling: the fill the engine sees is within a period of its target
    // from 30 s on (measured at this phase of the pump's, half a period
    // from the turns: 15 s at +-1000 ppm, at once at +-300 and +-100, where
    // the fill moves slowly enough for the loop to follow; every phase is
    // the next test's).
    EXPECT_LT(t.settled_after(1.0), 30.0);
    // Nothing is lost or late once settled (nor before, at these drifts).
    EXPECT_EQ(t.late, 0U);
    EXPECT_EQ(t.lost, 0U);
    EXPECT_EQ(t.overflow, 0U);
    EXPECT_EQ(t.short_reads_30s, t.short_reads);
    // No ringing: from 100 s on the correction stays near the drift (each
    // step of the staircase moves the rate's line: 130 ppm, 0.2 cent, at
    // +-100 ppm, where a step comes every 100 s), and over the last minutes
    // it is the drift.
    EXPECT_LE(max_dev(t.correction, 10000, r.ppm), 150.0);
    EXPECT_NEAR(mean_of(t.correction, 20000), r.ppm, 0.02 * d + 3.0);
    // The overshoot on the way there is bounded, if large: the correction
    // pulls back the fill that ran off while the rate was unknown (measured:
    // 3.9 x the drift at 300 ppm, 2.5 x at 1000), and never beyond the bound.
    const double peak = r.ppm >= 0 ? *std::max_element(t.correction.begin(), t.correction.end())
                                   : -*std::min_element(t.correction.begin(), t.correction.end());
    EXPECT_LE(peak, alsa_usb_drift_detail::kBound * 1e6 + 1e-6);
    if (d >= 300) {
        EXPECT_LE(peak, 4.0 * d);
    }
}

// The pump's periods against the turns, at every phase: the fill the engine
// sees moves over a period with the staircase, around a centre that the
// loop learns only from the staircase's steps (one every 10 ms / drift).
// Until two have come, a loop on the fill alone can place that centre up
// to half a period off (measured over 40 phases: a second's mean 1.09
// periods off at -300 ppm, 0.97 at +-100, and still 0.99 or more with a
// faster memory, gain, dead band or slew); after, the mean stays within a
// period.  The reference host's system test judges the device's fills the
// same way.
TEST_P(Settling, HoldsTheFillAtEveryPhaseOfThePump) {
    const double d = std::fabs(GetParam().ppm);
    const double two_steps = 2e4 / d;  // seconds
    for (int k = 1; k <= 12; ++k) {
        LoopRun r;
        r.ppm = GetParam().ppm;
        r.capture = GetParam().capture;
        r.seconds = 120;
        r.phase = k / 12.0;
        r.seed = static_cast<uint64_t>(k);
        const LoopTrace t = run_loop(r);
        double early = 0, late = 0, turn = 0;
        for (size_t s = 30; s < 120; ++s) {
            double mean = 0;
            for (size_t i = s * 100; i < (s + 1) * 100; ++i) {
                mean += t.fill_error[i] / 100.0;
                turn = std::max(turn, std::fabs(t.fill_error[i]));
            }
            double &worst = static_cast<double>(s) < two_steps ? early : late;
            worst = std::max(worst, std::fabs(mean));
        }
        EXPECT_LE(early, 1.5) << "phase " << r.phase;
        EXPECT_LE(late, 1.0) << "phase " << r.phase;
        EXPECT_LE(turn, 2.0) << "phase " << r.phase;
        EXPECT_EQ(t.late + t.lost + t.overflow + t.short_reads, 0U) << "phase " << r.phase;
    }
}

INSTANTIATE_TEST_SUITE_P(Drifts, Settling,
                         testing::Values(Case{-1000, false}, Case{-300, false}, Case{-100, false}, Case{100, false},
                                         Case{300, false}, Case{1000, false}, Case{-1000, true}, Case{-300, true},
                                         Case{-100, true}, Case{100, true}, Case{300, true}, Case{1000, true}),
                         name_of);

// A device at the engine's rate: the correction is exactly 0 all along,
// so the compensator never puts its resampler in the path.
TEST(Control, LeavesADeviceAtTheEnginesRateAlone) {
    for (const bool capture : {false, true}) {
        LoopRun r;
        r.capture = capture;
        r.seconds = 600;
        const LoopTrace t = run_loop(r);
        EXPECT_EQ(*std::max_element(t.correction.begin(), t.correction.end()), 0.0) << capture;
        EXPECT_EQ(*std::min_element(t.correction.begin(), t.correction.end()), 0.0) << capture;
        EXPECT_EQ(t.late + t.lost + t.overflow + t.short_reads, 0U) << capture;
    }
}

// Beyond the bound the correction stays at the bound; when the device comes
// back within it the correction follows at once, with no wound-up integral
// to unwind first.
// Beyond the bound the correction stays at the bound (and the FIFO runs
// off: SSW underruns, SSR overruns, and the engine starts the compensator
// again on the library's underrun line); when the device comes back within
// the bound, nothing held at the bound has to unwind first: the fill is
// back within a period 110 s after the change and the correction within
// 100 ppm of the drift 150 s after it (measured at worst 1.01 periods 100 s
// after and 111 ppm 140 s after, SSW from +4000 to +1000 ppm: the device's
// own buffer ran late by up to 80 ms while SSW was empty, and takes 55 s to
// catch up, during which the pump takes what the engine gives).
TEST(Control, SaturatesAtTheBoundWithoutWindUp) {
    const double bound = alsa_usb_drift_detail::kBound * 1e6;
    for (const bool capture : {false, true}) {
        for (const double sign : {1.0, -1.0}) {
            LoopRun r;
            r.capture = capture;
            r.seconds = 300;
            r.ppm_at = [sign](double now) { return now < 120 ? sign * 4000 : sign * 1000; };
            const LoopTrace t = run_loop(r);
            size_t at_bound = 0;
            for (size_t i = 0; i < 12000; ++i) {
                EXPECT_LE(std::fabs(t.correction[i]), bound + 1e-9);
                if (t.correction[i] == sign * bound) ++at_bound;
            }
            EXPECT_GE(at_bound, 6000U) << capture << " " << sign;
            EXPECT_LE(max_dev(t.fill_error, 23000, 0), 1.0) << capture << " " << sign;
            EXPECT_LE(max_dev(t.correction, 27000, sign * 1000), 100.0) << capture << " " << sign;
        }
    }
}

// An engine that starts with SSW empty (no lead) or with six periods in it,
// or SSR empty or holding six periods: the loop brings the fill to its
// target and keeps it there (within 35 s: measured 34.6 s at worst, SSW
// holding six periods against a device 1000 ppm slow).
TEST(Control, BringsAFifoThatStartsEmptyOrFullToItsTarget) {
    for (const bool capture : {false, true}) {
        for (const long offset : {-960L, 1920L}) {
            for (const double ppm : {-1000.0, 0.0, 1000.0}) {
                LoopRun r;
                r.capture = capture;
                r.ppm = ppm;
                r.start_offset = offset;
                r.seconds = 120;
                const LoopTrace t = run_loop(r);
                EXPECT_LT(t.settled_after(1.0), 35.0) << capture << " " << offset << " " << ppm;
                EXPECT_EQ(t.late - t.late_30s, 0U);
                EXPECT_EQ(t.short_reads - t.short_reads_30s, 0U);
            }
        }
    }
}

// One turn 10 ms late (the engine then moves two periods): the fill the
// loop sees is a period off for one turn, which the rate's line takes for
// a step of the staircase.  Nothing is lost and the correction swings by
// at most 360 ppm (0.6 cent), but it takes 95 s to come back within 60 ppm
// of the drift (measured; the line is slow to forget the odd point).
TEST(Control, ShrugsOffAMissedTurn) {
    for (const bool capture : {false, true}) {
        LoopRun r;
        r.capture = capture;
        r.ppm = 1000;
        r.seconds = 300;
        r.missed_turn = 15000;
        const LoopTrace t = run_loop(r);
        EXPECT_LE(max_dev(t.correction, 15000, r.ppm), 400.0) << capture;
        EXPECT_LE(max_dev(t.fill_error, 15002, 0), 1.5) << capture;
        EXPECT_LE(max_dev(t.correction, 25000, r.ppm), 60.0) << capture;
        EXPECT_LE(max_dev(t.fill_error, 17000, 0), 1.0) << capture;
        EXPECT_EQ(t.late + t.lost + t.overflow + t.short_reads, 0U) << capture;
    }
}

// The device's clock steps from +500 to -500 ppm while streaming.  The
// staircase shows the change only after 10 to 20 s, by which time the fill
// has moved by more than a period, so this runs with a target of three
// periods (at the default two and a half, SSR read 155 samples short after
// the step): nothing is lost, the fill stays within 1.8 periods and is back
// within one 90 s after the step, and the loop finds the new rate.
TEST(Control, FollowsAChangeOfTheDevicesClock) {
    for (const bool capture : {false, true}) {
        LoopRun r;
        r.capture = capture;
        r.seconds = 300;
        r.target_periods = 3;
        r.ppm_at = [](double now) { return now < 120 ? 500.0 : -500.0; };
        const LoopTrace t = run_loop(r);
        EXPECT_LE(max_dev(t.fill_error, 3000, 0), 1.8) << capture;
        EXPECT_LE(max_dev(t.fill_error, 21000, 0), 1.0) << capture;
        EXPECT_NEAR(mean_of(t.correction, 24000), -500, 15) << capture;
        EXPECT_EQ(t.late + t.lost + t.overflow + t.short_reads, 0U) << capture;
    }
}

// Both pumps held back 60 ms, after the loop has settled: SSW cannot take
// the engine's periods for a few turns and SSR reads short, then the pump
// catches up at once.  The engine feeds the periods its source owes once
// SSW is below its target again, and the compensator drops the short
// read's late samples: the fill is back within a period in a second, and
// the correction never leaves the drift by more than 200 ppm (without
// either, SSR stood 3.5 periods high and the correction left the drift by
// 2800 ppm for 40 s; SSW ran short of a period 1785 times at 100 ms).
TEST(Control, ComesThroughAStallOfThePumpUnmoved) {
    for (const double ppm : {-1000.0, -300.0, 300.0, 1000.0}) {
        for (const bool capture : {false, true}) {
            LoopRun r;
            r.ppm = ppm;
            r.capture = capture;
            r.seconds = 200;
            r.stall_turn = 15000;
            r.stall_s = 0.06;
            const LoopTrace t = run_loop(r);
            const std::string what = std::to_string(ppm) + (capture ? " SSR" : " SSW");
            EXPECT_LE(max_dev(t.correction, 15000, ppm), 200.0) << what;
            EXPECT_LE(max_dev(t.fill_error, 15100, 0), 1.0) << what;
            EXPECT_EQ(t.late + t.lost + t.overflow + t.underruns, 0U) << what;
            // The stall itself: the fill left its target by the periods the pump missed.
            EXPECT_GT(max_dev(t.fill_error, 15000, 0), 3.0) << what << ": the stall was not seen";
        }
    }
}

// The device loses time, once or a few times: a stretch of USB frames
// without a packet, after which its periods come that much later and none
// is made up.  The fill jumps (SSW by what the pump did not take, up to
// SSW's room; SSR by what it did not get) while the device's rate stays
// what it was.  The loop moves its line by the jump instead of reading it
// as a rate: the pump never finds SSW short and SSR never overflows after
// the jump, the fill is back within a period of its target 50 s after it
// (measured 36.1 s at worst over eight phases; taken for a change of the
// clock, SSW ran short of a period 210 times after one 145 ms jump at
// +1000 ppm, and the fill took 51 s), and SSR's correction, which no fill
// pulled back at the bound hides, is within 500 ppm of the drift 20 s
// after it.  A second jump the same way is a jump too (read as a change of
// the clock, it left SSR's correction up to 885 ppm off 20 s later).
TEST(Control, ComesThroughTheDeviceLosingTime) {
    struct Slip {
        const char *name;
        int count;
        int every_turns;
        double seconds;
    };
    const Slip slips[] = {{"40 ms", 1, 0, 0.040},      {"145 ms", 1, 0, 0.145},       {"500 ms", 1, 0, 0.5},
                          {"3 x 30 ms", 3, 300, 0.030}, {"145 ms twice", 2, 3000, 0.145}};
    constexpr int kSlipTurn = 6000;
    for (const Slip &slip : slips) {
        for (const double ppm : {-1000.0, -300.0, 300.0, 1000.0}) {
            for (const bool capture : {false, true}) {
                for (const double phase : {0.1875, 0.6875}) {
                    LoopRun r;
                    r.ppm = ppm;
                    r.capture = capture;
                    r.phase = phase;
                    const int last_slip = kSlipTurn + (slip.count - 1) * slip.every_turns;
                    const auto last = static_cast<size_t>(last_slip);
                    r.seconds = (last_slip + 12000) / 100.0;
                    for (int i = 0; i < slip.count; ++i) r.slips.push_back({kSlipTurn + i * slip.every_turns, slip.seconds});
                    const LoopTrace t = run_loop(r);
                    const std::string what = std::string(slip.name) + ", " + std::to_string(ppm) + " ppm, " +
                                             (capture ? "SSR" : "SSW") + ", phase " + std::to_string(phase);
                    EXPECT_EQ(t.late + t.lost + t.underruns, 0U) << what << ": late " << t.late << ", lost " << t.lost;
                    EXPECT_LE(max_dev(t.fill_error, last + 5000, 0), 1.0) << what;
                    // The jump itself was seen.
                    EXPECT_GT(max_dev(t.fill_error, kSlipTurn, 0), 2.0) << what << ": the jump was not seen";
                    EXPECT_LE(max_dev(t.correction, last + 9000, ppm), 400.0) << what;
                    if (capture) {
                        // SSR takes nothing in, so nothing is pulled back at
                        // the bound: the correction is the rate the line kept.
                        EXPECT_LE(max_dev(t.correction, last + 2000, ppm), 500.0) << what;
                    }
                }
            }
        }
    }
}

// The pumps wake on the URBs' completions, not on the device's periods:
// snd-usb-audio completes a full-speed URB every few packets (up to 6 ms of
// them), and the emulated headset's packets came several ms late under
// emulation.  At the default targets the FIFOs keep a whole period for the
// pump and for the engine's read through wake-ups up to 6 ms late, at every
// drift, settling included (with 10 ms, SSR read short at -1000 and -300
// ppm: the margin is what this guards).
TEST(Control, KeepsAWholePeriodThroughWakeUpsAUrbLate) {
    for (const double ppm : {-1000.0, -300.0, 300.0, 1000.0}) {
        for (const bool capture : {false, true}) {
            for (uint64_t seed = 1; seed <= 3; ++seed) {
                LoopRun r;
                r.ppm = ppm;
                r.capture = capture;
                r.seconds = 600;
                r.jitter_s = 0.006;
                r.seed = seed;
                const LoopTrace t = run_loop(r);
                EXPECT_EQ(t.late + t.lost + t.overflow + t.short_reads + t.underruns, 0U)
                    << ppm << " ppm, " << (capture ? "SSR" : "SSW") << ", seed " << seed << ": late " << t.late
                    << ", lost " << t.lost << ", overflow " << t.overflow << ", short " << t.short_reads;
            }
        }
    }
}

}  // namespace
