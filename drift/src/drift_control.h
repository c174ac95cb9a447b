// The drift compensator's control loop: from the fill of a FIFO that the
// engine sees at each of its turns, the correction of the resampler's ratio
// (device rate / engine rate - 1) that holds the fill at its target.  Pure
// arithmetic: its state is one struct, it has no clock of its own (one call
// is one engine period) and does no I/O, so a test drives it with a
// simulated clock.  drift_compensator.cpp is its one user.
//
// What the loop sees: the pump moves whole periods on the device's clock
// and the engine looks once a period on its own, so the fill it sees is the
// true fill plus a staircase offset of up to one period, a sawtooth that
// repeats every 10 ms / drift (10 s at 1000 ppm, 100 s at 100 ppm).  A loop
// on that fill alone must either chase the sawtooth (a ratio swinging by
// thousands of ppm) or be too slow to settle.  So the loop splits the work:
//
//  - the device's rate comes from the pump's progress (what the engine has
//    moved, less or plus the fill: the samples the pump has taken or given),
//    a least-squares line against the turns with an exponential memory.  The
//    staircase's steps are where the rate shows, and the line averages them;
//  - the fill, measured against that line rather than against the staircase
//    (what the engine has moved less the line's progress), is smooth, and a
//    proportional term on its error beyond a small dead band pulls it back
//    to the target.
//
// The correction is the rate plus that term, bounded and moved at a bounded
// slew, so the ratio never steps.  Until the rate is known and while the
// fill stays inside the dead band the correction is exactly 0.
#pragma once

#include <cstdint>

namespace alsa_usb_drift_detail {

struct ControlState {
    // Set by control_init.
    double period = 480;      // frames per engine period
    double target = 0;        // fill to hold, frames
    double sign = 1;          // +1: the engine writes the FIFO (SSW); -1: it reads it (SSR)
    double memory = 0;        // the least-squares line's weight of the past, per turn
    double memory_turns = 0;  // its time constant, turns
    double filter = 0;        // the fill error's low-pass weight of a new value, per turn
    double slew = 0;          // largest change of the correction in one turn
    uint64_t warmup_turns = 0;
    uint64_t owe_turns = 0;         // capture: turns a short read's samples may take to come in
    double residual_filter = 0;     // residual_before's weight of a new value, per turn
    uint64_t step_after_turns = 0;  // turns a line must have had before a jump is read as a step

    // The least-squares line through (turn, progress), kept as exponentially
    // weighted means and co-moments (centred, so hours of samples lose no
    // precision).
    double weight = 0, mean_turn = 0, mean_progress = 0, var_turn = 0, cov = 0;
    uint64_t turns = 0;
    uint64_t off_turns = 0;   // turns in a row on which the line missed the progress by more than kChangePeriods
    uint64_t changes = 0;     // times the line forgot its past
    double off_sum = 0;       // the residuals of those turns in a row, periods
    double residual_before = 0;  // the residual's recent mean while within kChangePeriods, periods
    uint64_t line_from = 0;      // the turn since which the line has not forgotten its past

    double owed = 0;          // capture: samples the engine asked for and did not get, not yet made up
    uint64_t owed_turns = 0;  // turns left in which they may still arrive

    double rate = 0;          // the device's rate against the engine's, less 1
    double fill_error = 0;    // filtered error of the fill against the line, periods (+: device ahead)
    double correction = 0;    // in force: the ratio is 1 + correction
};

// Clears the state for a FIFO of `period_frames` per engine period of
// `period_seconds`, held at `target_frames`; `engine_reads` for SSR.
void control_init(ControlState &s, double period_seconds, uint32_t period_frames, double target_frames,
                  bool engine_reads);

// One engine turn: `fill` is the FIFO's fill the engine sees now, before
// its own transfer; `moved` is what the engine has written into (SSW) or
// read from (SSR) the FIFO since control_init.  Returns the correction for
// this turn's period.
double control_step(ControlState &s, double fill, double moved);

// Capture, after a turn's read: the engine asked for `wanted` samples of
// SSR and got `got`.  A short read is made up with silence; the samples
// that were missing come in late, once the pump runs again, and would
// stand in SSR as that much more delay for as long as the loop takes to
// bleed it off.  When the short reads add up to half a period or more (a
// pump held back), control_drop says how many of them to read and drop.
void control_read(ControlState &s, double wanted, double got);
// Capture, before a turn's read, with SSR's `fill`: the samples to read
// and drop before this turn's, at most `most` (what was owed and has come
// in beyond the target).  Counted as read: the loop's progress stays the
// pump's.
double control_drop(ControlState &s, double fill, double most);

}  // namespace alsa_usb_drift_detail
