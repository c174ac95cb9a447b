// The drift compensator's control loop; see drift_control.h.
#include "drift_control.h"

#include <algorithm>
#include <cmath>

#include "drift_constants.h"

namespace alsa_usb_drift_detail {

void control_init(ControlState &s, double period_seconds, uint32_t period_frames, double target_frames,
                  bool engine_reads) {
    s = ControlState{};
    s.period = period_frames;
    s.target = target_frames;
    s.sign = engine_reads ? -1.0 : 1.0;
    s.memory = std::exp(-period_seconds / kRateMemorySeconds);
    s.memory_turns = kRateMemorySeconds / period_seconds;
    s.filter = 1.0 - std::exp(-period_seconds / kFilterSeconds);
    s.slew = kSlewPpmPerSecond * 1e-6 * period_seconds;
    s.warmup_turns = static_cast<uint64_t>(std::ceil(kWarmupSeconds / period_seconds));
    s.owe_turns = static_cast<uint64_t>(std::ceil(kOwedSeconds / period_seconds));
    s.residual_filter = 1.0 - std::exp(-period_seconds / kStepBeforeSeconds);
    s.step_after_turns = static_cast<uint64_t>(std::ceil(kStepAfterSeconds / period_seconds));
}

double control_step(ControlState &s, double fill, double moved) {
    // The pump's progress: what it has taken from SSW (the engine's writes
    // less what is left) or put into SSR (the engine's reads plus what waits).
    const double progress = moved - s.sign * fill;
    const double turn = static_cast<double>(s.turns++);

    // A line that no longer explains the progress (the device's clock
    // changed) forgets most of its past, so that it follows what the pump
    // does now instead of over its whole memory.  A jump of the progress
    // with the line's slope unchanged (the device lost time: frames without
    // a packet, a pump restarted) moves the line instead: forgetting would
    // read the jump as a rate, thousands of ppm off for a whole memory.
    // Until it is known which, the turns off a line old enough to tell are
    // kept out of it: a pump held back for a few turns, and the turns in
    // which the device loses time, would pull its slope for as long as it
    // remembers them.
    bool feed = true;
    if (s.var_turn > 0) {
        const double predicted = s.mean_progress + (s.cov / s.var_turn) * (turn - s.mean_turn);
        const double residual = (progress - predicted) / s.period;
        const bool off = std::fabs(residual) > kChangePeriods;
        s.off_turns = off ? s.off_turns + 1 : 0;
        s.off_sum = off ? s.off_sum + residual : 0;
        // A line too young to take a jump for a step learns from every
        // turn: its misses are the staircase's steps, which it needs.
        const bool young = s.turns - s.line_from < s.step_after_turns;
        feed = !off || young;
        if (!off) {
            s.residual_before += s.residual_filter * (residual - s.residual_before);
        }
        if (s.off_turns >= kChangeTurns) {
            const double off_mean = s.off_sum / static_cast<double>(s.off_turns);
            const double jump = off_mean - s.residual_before;
            const bool was_near_0 = s.residual_before * off_mean < kStepBeforePeriods * std::fabs(off_mean);
            s.weight *= kChangeKeep;
            if (was_near_0 && std::fabs(jump) >= kStepPeriods && !young) {
                // The residual was near 0 until the jump: a step.  The
                // line moves by it and keeps its slope (var_turn and cov),
                // but its mean is taken mostly from the turns to come: the
                // staircase measures a jump to within a period, and a line
                // moved by a jump measured wrong would tilt toward it.
                s.mean_progress += jump * s.period;
            } else {
                // It had been creeping away, or the jump may have been
                // the staircase's: the clock changed.
                s.var_turn *= kChangeKeep;
                s.cov *= kChangeKeep;
                ++s.changes;
                s.line_from = s.turns;
                feed = true;
            }
            s.off_turns = 0;
            s.off_sum = 0;
        }
    }

    // Exponentially weighted least squares, updated in centred form.
    if (feed) {
        s.weight = s.memory * s.weight + 1.0;
        const double dt = turn - s.mean_turn;
        const double dp = progress - s.mean_progress;
        s.mean_turn += dt / s.weight;
        s.mean_progress += dp / s.weight;
        s.var_turn = s.memory * s.var_turn + dt * (turn - s.mean_turn);
        s.cov = s.memory * s.cov + dt * (progress - s.mean_progress);
    }
    const double slope = s.var_turn > 0 ? s.cov / s.var_turn : s.period;
    if (s.turns > s.warmup_turns) {
        s.rate = slope / s.period - 1.0;
        if (std::fabs(s.rate) < kRateEpsilon) {
            s.rate = 0;
        }
    }

    // The fill against the line: what the engine has moved, less (SSW) or
    // minus (SSR) the pump's progress on the line now.  It carries no
    // staircase; its error counts positive when the device is ahead.
    const double line_progress = s.mean_progress + slope * (turn - s.mean_turn);
    const double smooth_fill = s.sign * (moved - line_progress);
    const double error = s.sign * (s.target - smooth_fill) / s.period;
    s.fill_error += s.filter * (error - s.fill_error);

    double beyond = 0;
    if (s.fill_error > kDeadBandPeriods) {
        beyond = s.fill_error - kDeadBandPeriods;
    } else if (s.fill_error < -kDeadBandPeriods) {
        beyond = s.fill_error + kDeadBandPeriods;
    }
    // The pull is no more than the slew can take back before the fill is
    // at the dead band's edge: a pull of p moves the fill by p^2 / 2 slew
    // periods while the slew takes it back.  Below a period beyond the
    // band the proportional term is the smaller; a fill five periods off
    // (a device that lost time) was pulled at the bound without this and
    // overshot by a period and a half.
    const double most_pull = std::sqrt(2.0 * s.slew * std::fabs(beyond));
    const double pull = std::clamp(kKp * beyond, -most_pull, most_pull);
    const double wanted = std::clamp(s.rate + pull, -kBound, kBound);
    s.correction += std::clamp(wanted - s.correction, -s.slew, s.slew);
    return s.correction;
}

void control_read(ControlState &s, double wanted, double got) {
    if (got < wanted) {
        s.owed += wanted - got;
        s.owed_turns = s.owe_turns;
    }
}

double control_drop(ControlState &s, double fill, double most) {
    if (s.owed <= 0) {
        return 0;
    }
    if (s.owed_turns == 0) {
        // What never came (the device lost it) is owed no more.
        s.owed = 0;
        return 0;
    }
    --s.owed_turns;
    // Reads a few samples short (a pump's wake-up late by a millisecond or
    // two) delay the stream by as much, which the loop takes up smoothly;
    // dropping them later would only add a second step to the first.  Half
    // a period or more is a pump held back.  The late samples stand above
    // the staircase's half period over the target.
    if (s.owed < 0.5 * s.period || fill <= s.target + 0.5 * s.period) {
        return 0;
    }
    const double drop = std::floor(std::min({s.owed, fill - s.target, most}));
    s.owed -= drop;
    return drop;
}

}  // namespace alsa_usb_drift_detail
