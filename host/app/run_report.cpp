// alsa-usb-host run: what it tells while it streams (the status line once a
// second, the drift figure behind it) and the summary at the end.
#include <cstdio>
#include <optional>
#include <string>

#include "app/run.h"
#include "services/capture_gaps.h"

namespace alsa_usb_host {

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string general(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

namespace {

std::string signed_ppm(double ppm) { return (ppm >= 0 ? "+" : "") + fixed(ppm, 0); }

// "961 (+1002 ppm, corr +998)": the FIFO's fill in samples, the device's
// clock as the compensator measured it and the correction it applies.
// "F (M ppm, corr C, before L..H mean A)": the fill now, the measured
// rate, the correction, and the lowest, highest and mean fill the
// compensator saw before the turns' own transfers since the last line ("-"
// before it starts).  A single turn's fill moves by a whole period with
// whether the pump's transfer came just before the turn or just after it;
// the mean is what the loop holds.
std::string compensation_text(uint32_t fill, const alsa_usb_drift *drift, const FillRange &before) {
    const std::string range =
        before.turns == 0 ? "-"
                          : std::to_string(before.low) + ".." + std::to_string(before.high) + " mean " +
                                std::to_string((before.sum + before.turns / 2) / before.turns);
    return std::to_string(fill) + " (" + signed_ppm(alsa_usb_drift_measured_ppm(drift)) + " ppm, corr " +
           signed_ppm(alsa_usb_drift_correction_ppm(drift)) + ", before " + range + ")";
}

}  // namespace

void Run::note_drift() {
    if (units_.empty()) {
        return;
    }
    if (!drift_) {
        drift_ = std::make_unique<DriftMeter>(rates_.front().cap_rate);
    }
    const LibraryEvents &events = host_.output.events();
    const uint64_t xruns = events.underruns.load() + events.wait_underruns.load() + events.overruns.load();
    if (xruns != xruns_seen_) {
        xruns_seen_ = xruns;
        drift_->restart();
        for (auto &unit : units_) {
            unit->restart_compensation();
        }
    }
    drift_->note(now_ns(), units_.front()->samples_in());
}

void Run::status_line(double elapsed) {
    const LibraryEvents &events = host_.output.events();
    std::string line = fixed(elapsed, 1) + "s";
    std::size_t index = 0;
    for (auto &unit : units_) {
        if (units_.size() > 1) {
            line += "  u" + std::to_string(unit->unit());
        }
        line += "  out " + std::to_string(unit->samples_out() / unit->play_period());
        line += " in " + std::to_string(unit->samples_in() / unit->cap_period()) + " periods";
        line += "  SSW " + std::to_string(unit->ssw_fill_percent()) + "%";
        line += " SSR " + std::to_string(unit->ssr_fill_percent()) + "%";
        // What the device holds ahead of the speaker: what SSW's lead and the
        // library's fill add to the delay (a period is 10 ms).
        const std::optional<int64_t> queued = queue_ ? queue_->frames(index++) : std::nullopt;
        line += "  queue " + (queued ? fixed(static_cast<double>(*queued) * 10.0 / unit->play_period(), 0) + " ms" : "-");
        // The longest wait between two of the capture pump's writes into SSR
        // since the last line: two periods or more, and the pump ran late.
        const uint64_t gap = capture_gap_take(static_cast<uint32_t>(unit->unit()));
        line += "  capture gap " + (gap != 0 ? fixed(static_cast<double>(gap) / 1e6, 1) + " ms" : "-");
        if (unit->speaker_drift() != nullptr) {
            line += "  comp SSW " + compensation_text(unit->ssw_fill(), unit->speaker_drift(), unit->take_ssw_before());
            line += " SSR " + compensation_text(unit->ssr_fill(), unit->mic_drift(), unit->take_ssr_before());
        }
    }
    line += "  library underruns " + std::to_string(events.underruns.load() + events.wait_underruns.load());
    line += " overruns " + std::to_string(events.overruns.load());
    line +=
        "  host late " + std::to_string(turns_.late_turns()) + " dropped " + std::to_string(turns_.dropped_periods());
    line += "  drift ";
    const std::optional<double> ppm = drift_ ? drift_->ppm() : std::nullopt;
    line += ppm ? (*ppm >= 0 ? "+" : "") + fixed(*ppm, 0) + " ppm (+/-" + fixed(drift_->bound(), 0) + ")" : "--";
    line += "  mic " + meter_bar(units_.front()->meter().take(), 16);
    host_.console.status(line);
}

void Run::summary() {
    if (!streamed_) {
        return;
    }
    const LibraryEvents &events = host_.output.events();
    Console &console = host_.console;
    std::string head = "Summary: " + fixed(streamed_seconds_, 2) + " s";
    if (events.card_found.load() >= 0) {
        head += " on card " + std::to_string(events.card_found.load());
    }
    console.result(head);
    for (std::size_t i = 0; i < units_.size(); ++i) {
        const HostUnit &unit = *units_[i];
        console.result("  unit " + std::to_string(unit.unit()) + " (" + std::to_string(rates_[i].play_rate) +
                       " Hz playback, " + std::to_string(rates_[i].cap_rate) +
                       " Hz capture): " + std::to_string(unit.samples_out() / unit.play_period()) +
                       " periods to the speaker, " + std::to_string(unit.samples_in() / unit.cap_period()) +
                       " periods from the microphone, microphone peak " + dbfs_text(units_[i]->meter().highest()));
        if (unit.turns() != 0) {
            const double mean = static_cast<double>(unit.ssw_fill_sum()) / static_cast<double>(unit.turns());
            console.result("    SSW after each of " + std::to_string(unit.turns()) + " turns: " + fixed(mean, 1) +
                           " samples on average (" + fixed(mean * 1000.0 / rates_[i].play_rate, 2) + " ms)");
        }
        if (unit.speaker_drift() != nullptr) {
            console.result("    compensation: SSW full on " + std::to_string(unit.ssw_full_turns()) +
                           " turns, SSR short by " + std::to_string(unit.ssr_short_samples()) +
                           " samples, the speaker resampled on " + std::to_string(unit.speaker_resampled_turns()) +
                           " turns");
        }
    }
    console.result("  library: " + std::to_string(events.underruns.load()) + " underruns, " +
                   std::to_string(events.wait_underruns.load()) + " wait underruns, " +
                   std::to_string(events.overruns.load()) + " overruns");
    console.result("  host: " + std::to_string(turns_.turns()) + " turns, " + std::to_string(turns_.late_turns()) +
                   " late by a period or more, " + std::to_string(turns_.dropped_periods()) +
                   " periods dropped; the latest woke " + fixed(static_cast<double>(turns_.worst_late_ns()) / 1e6, 2) +
                   " ms after its time");
    if (o_.reconnect) {
        console.result("  reconnected " + std::to_string(reconnects_) + " times");
    }
    if (!o_.record_path.empty()) {
        for (std::size_t i = 0; i < units_.size() && i < recorded_.size(); ++i) {
            const double seconds = static_cast<double>(recorded_[i]) / rates_[i].cap_rate;
            console.result("  recording: " + record_path(o_, units_[i]->unit()) + " (" + fixed(seconds, 2) +
                           " s of mono 16-bit at " + std::to_string(rates_[i].cap_rate) + " Hz)");
        }
    }
    if (!o_.fifo_trace_path.empty() && !trace_failed_) {
        console.result("  FIFO trace: " + o_.fifo_trace_path + " (" + std::to_string(traced_) + " transfers)");
    }
}

}  // namespace alsa_usb_host
