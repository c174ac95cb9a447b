// The drift compensator's constants, in one place, each with its unit and
// its reason.  The loop's are in seconds, periods and ppm; control_init
// turns them into per-turn figures for the engine's period.  The figures in
// the comments are from drift/tests (the simulated device clock).
#pragma once

#include <cstdint>

namespace alsa_usb_drift_detail {

// Largest correction either way, as a fraction (2500 ppm).  Cheap headsets
// run up to about 1000 ppm off, and the compensator follows 2000; the extra
// 500 ppm lets it pull a FIFO back to its target at that drift.  Beyond it
// the correction stays at the bound (there is no integrator to wind up: the
// rate is an estimate, not a sum of errors) and the FIFO drifts at the rest.
constexpr double kBound = 2500e-6;

// Memory of the rate's least-squares line, seconds (the time constant of its
// exponential weights).  The line must average several of the staircase's
// steps: they come every 10 ms / drift, so at 1000 ppm four in 40 s.  A
// longer memory steadies the rate at small drifts (at 100 ppm, one step in
// 100 s, the ratio wanders by 76 ppm, 0.13 cent; at 120 s the same, at 10 s
// 520 ppm), a shorter one follows a change of the device's clock sooner
// (with kChange* below, the fill is back within a period 90 s after a step
// from +500 to -500 ppm).
constexpr double kRateMemorySeconds = 40.0;

// The line's progress may miss the pump's by this much (periods): the
// staircase accounts for one period, the wakes' jitter for a little more.
// Missed by more on kChangeTurns turns in a row, the line keeps only
// kChangeKeep of its past's weight: the device's clock changed (or the
// pump was held back), and a 40 s memory would follow that over minutes.
constexpr double kChangePeriods = 1.2;
constexpr uint64_t kChangeTurns = 20;
constexpr double kChangeKeep = 0.05;

// Told apart when the line is found off: a device that lost time (frames
// without a packet, a pump started again) jumps, and the line moves by the
// jump, keeping its rate; a clock that changed creeps away first.  The
// residual's mean over the last kStepBeforeSeconds while within
// kChangePeriods is the tell: within kStepBeforePeriods of 0 toward the
// jump, it was a step (the staircase alone keeps it within half a period;
// a clock that creeps past kChangePeriods has it above 0.8).
constexpr double kStepBeforeSeconds = 1.0;
constexpr double kStepBeforePeriods = 0.8;
// A jump of one period is what the staircase itself makes when the line's
// slope is off (as it is for a while after the start or a change of the
// clock), and must be learned as a rate; only a larger one, on a line
// older than kStepAfterSeconds, is a step.  With the slope 3000 ppm off,
// the residual's mean lags its creep by 0.3 period, so a staircase step
// measures up to 1.35 periods.
constexpr double kStepPeriods = 1.5;
constexpr double kStepAfterSeconds = 10.0;

// No rate is used before this much streaming, seconds: over a shorter line
// one step of the staircase is worth more than the bound.
constexpr double kWarmupSeconds = 2.0;

// Proportional gain on the fill error, correction per period of error.  A
// period of error asks for 2000 ppm, so the fill comes back with a time
// constant of one period / (kKp x rate) = 5 s at 10 ms periods: well inside
// the rate's memory (the two do not fight) and fast enough that a FIFO
// started a period off is at its target in about 15 s.
constexpr double kKp = 2000e-6;

// Time constant of each of the two low-pass stages on the fill error,
// seconds.  The error is measured against the line, not the staircase, so
// what is left to smooth is jitter and a late or missed turn (one period
// for one turn comes through at 2 %).
constexpr double kFilterSeconds = 0.5;

// Fill error treated as none, in periods.  Measured against the line, the
// fill of a device that keeps the engine's rate exactly is constant; within
// a quarter period of the target the loop leaves the correction at exactly
// 0, so such a device gets bit-exact samples.
constexpr double kDeadBandPeriods = 0.25;

// Largest change of the correction, ppm per second.  At 200 ppm/s the pitch
// moves by 0.35 cent a second: no step is heard, and 2000 ppm is reached in
// 10 s.
constexpr double kSlewPpmPerSecond = 200.0;

// Capture: how long the samples of a short read may take to come in late,
// seconds.  A pump held back catches up within a few turns of running
// again; what has not come by then never will (the device overran), and
// is owed no more, so that the staircase's high turns later on are never
// taken for it.
constexpr double kOwedSeconds = 1.0;

// A rate closer to 0 than this is 0: the line through a staircase of exact
// periods gives 1 only up to rounding.
constexpr double kRateEpsilon = 1e-9;

}  // namespace alsa_usb_drift_detail
