// Runs the control loop alone on the simulated device clock: the engine
// moves round(period x (1 + correction)) samples a turn (silence), as the
// resampler would, so the tests see the loop's own behaviour.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "device_sim.h"
#include "drift_control.h"

namespace drift_sim {

struct LoopRun {
    double ppm = 0;
    bool capture = false;
    double seconds = 90;
    long start_offset = 0;         // the fill at the first turn, less the target
    std::function<double(double)> ppm_at;  // the device's drift over time, when it changes
    int missed_turn = -1;          // a turn that comes 10 ms late (the engine then moves two periods)
    double target_periods = 0;     // the fill to hold; 0: the compensator's default (2 SSW, 2.5 SSR)
    double jitter_s = 0.0005;      // how late the pump and the turns may wake (Config::jitter_s)
    uint64_t seed = 1;             // the jitter's sequence
    double phase = 0.5;            // the pump's phase against the turns (Config::phase)
    int stall_turn = -1;           // a turn after which the pump is held back...
    double stall_s = 0;            // ...for this long (both the turns and the device's clock go on)
    std::vector<std::pair<int, double>> slips;  // (turn, seconds): the device's clock stops there that long
};

struct LoopTrace {
    std::vector<double> fill_error;  // periods, each turn: the fill the engine saw less the target
    std::vector<double> correction;  // ppm, each turn
    uint64_t late = 0, lost = 0, overflow = 0, short_reads = 0, underruns = 0;
    // The same counts in the first 30 s (the loop's settling).
    uint64_t late_30s = 0, lost_30s = 0, overflow_30s = 0, short_reads_30s = 0;

    // The time after which the fill stays within `periods` of its target.
    double settled_after(double periods) const {
        size_t last = 0;
        for (size_t i = 0; i < fill_error.size(); ++i) {
            if (std::fabs(fill_error[i]) > periods) last = i + 1;
        }
        return static_cast<double>(last) * 0.01;
    }
};

inline LoopTrace run_loop(const LoopRun &r) {
    constexpr uint32_t kRate = 48000;
    constexpr size_t kPeriod = kRate / 100;
    constexpr size_t kMostFrames = kPeriod + kPeriod / 50;  // a turn's samples at the bound and more
    constexpr int kMostOwed = 8;                            // periods an engine's source owes at most
    constexpr int kOwedTurns = 100;                         // turns it keeps owing them
    const double target = (r.target_periods > 0 ? r.target_periods : r.capture ? 2.5 : 2.0) * kPeriod;
    Config c;
    c.ppm = r.ppm;
    c.capture = r.capture;
    c.jitter_s = r.jitter_s;
    c.seed = r.seed;
    c.phase = r.phase;
    c.keep_played = false;  // the engine writes silence: nothing to look at
    // The pump moves its first period 5 ms before the first turn: start so
    // that the engine sees the target plus the offset there.
    const long first = r.capture ? -static_cast<long>(kPeriod) : static_cast<long>(kPeriod);
    c.start_fill = static_cast<size_t>(static_cast<long>(target) + r.start_offset + first);
    Device d(c);
    alsa_usb_drift_detail::ControlState s;
    alsa_usb_drift_detail::control_init(s, 0.01, kPeriod, target, r.capture);
    std::vector<int16_t> buf(4 * kPeriod, 0);
    double carry = 0, moved = 0;
    uint64_t skipped = 0;  // samples of the turns SSW had no room for, beyond what the engine owes
    int owed = 0;          // periods the engine's source owes SSW
    int owed_turns = 0;    // turns left to feed them in
    int no_owing_until = 0;  // turns after an underrun in which the engine owes nothing
    LoopTrace t;
    const auto turns = static_cast<int>(r.seconds * 100);
    for (int k = 0; k < turns; ++k) {
        if (k == 3000) {
            t.late_30s = d.late_periods();
            t.lost_30s = d.lost_periods();
            t.overflow_30s = d.overflow() + skipped;
            t.short_reads_30s = d.short_reads();
        }
        if (r.ppm_at) d.set_ppm(r.ppm_at(d.now()));
        d.advance_to_next_turn(k == r.missed_turn ? 0.01 : 0.0);
        if (k == r.stall_turn) d.hold_pump_until(d.now() + r.stall_s);
        for (const auto &slip : r.slips) {
            if (slip.first == k) d.slip(slip.second);
        }
        if (d.underruns() != t.underruns) {
            // The library printed its underrun line: the engine starts the
            // compensator again, as the guide tells it to.
            t.underruns = d.underruns();
            alsa_usb_drift_detail::control_init(s, 0.01, kPeriod, target, r.capture);
            moved = 0;
            // A new stream: what the old one could not take is not made up,
            // nor what the device's pause keeps out (the reference host's
            // compensator holds SSW at its target until the stream is steady).
            owed = 0;
            no_owing_until = k + 20;
        }
        // One engine period: false when SSW had no room for it.
        const auto one_period = [&](bool shown) {
            const double fill = static_cast<double>(d.fill());
            if (!r.capture && d.room() < kMostFrames) {
                if (shown) {
                    t.fill_error.push_back((fill - target) / kPeriod);
                    t.correction.push_back(s.correction * 1e6);
                }
                return false;
            }
            const double u = alsa_usb_drift_detail::control_step(s, fill, moved);
            carry += static_cast<double>(kPeriod) * (1.0 + u);
            const auto n = static_cast<size_t>(carry);
            carry -= static_cast<double>(n);
            if (r.capture) {
                // The late samples of a short read are dropped, as the
                // compensator does.
                const auto drop = static_cast<size_t>(alsa_usb_drift_detail::control_drop(s, fill, 2.0 * kPeriod));
                const size_t got = d.read(buf.data(), n + drop);
                alsa_usb_drift_detail::control_read(s, static_cast<double>(n + drop), static_cast<double>(got));
                moved += static_cast<double>(got);
            } else {
                moved += static_cast<double>(d.write(buf.data(), n));
            }
            if (shown) {
                t.fill_error.push_back((fill - target) / kPeriod);
                t.correction.push_back(u * 1e6);
            }
            return true;
        };
        const int calls = k == r.missed_turn ? 2 : 1;
        for (int call = 0; call < calls; ++call) {
            if (!one_period(call == 0)) {
                // No room: the engine's source waits, and owes the periods.
                const int left = calls - call;
                const int keep = k < no_owing_until ? 0 : std::min(left, kMostOwed - owed);
                owed += keep;
                owed_turns = kOwedTurns;
                skipped += static_cast<uint64_t>(left - keep) * kPeriod;
                break;
            }
        }
        // What the source owes is fed once SSW has room, as the reference
        // host does, and forgotten a second after the last wait.
        while (owed > 0 && one_period(false)) {
            --owed;
        }
        if (owed > 0 && --owed_turns == 0) {
            skipped += static_cast<uint64_t>(owed) * kPeriod;
            owed = 0;
        }
    }
    t.late = d.late_periods();
    t.lost = d.lost_periods();
    t.overflow = d.overflow() + skipped;
    t.short_reads = d.short_reads();
    return t;
}

}  // namespace drift_sim
