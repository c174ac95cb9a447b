// The unit model's checks (see unit_model.h).
#include "unit_model.h"

#include <cstdio>

#include "chaos.h"

namespace chaos {
namespace {

// Periods of silence the playback pump writes before the first audio.
constexpr uint32_t kPrefillPeriods = 8;

// The state and its error must fit together: an ended pump carries a negative code, and a pump
// that is absent or running carries 0. Any other state value is refused.
bool pump_word_ok(int32_t state, int32_t error) {
    if (state == PUMP_ENDED) {
        return error < 0;
    }
    return (state == PUMP_NONE || state == PUMP_RUNNING) && error == 0;
}

bool flag(int32_t v) { return v == 0 || v == 1; }

}  // namespace

// The static array is built on the first call, which C++ makes safe between threads, and every
// caller gets the same record for a unit. The index is not checked, so `unit` must lie in
// 0..MAX_UNITS-1.
UnitShared &shared(int unit) {
    static UnitShared units[MAX_UNITS];
    return units[unit];
}

PathFlags &path_flags() {
    static PathFlags flags;
    return flags;
}

std::string status_text(const UnitStatus &s) {
    char text[160];
    std::snprintf(text, sizeof text, "fifos %d usb %d connected %d playback %d (%d) capture %d (%d) path %d spk %d",
                  s.fifos_attached, s.usb_open, s.connected, s.playback_pump, s.playback_error, s.capture_pump,
                  s.capture_error, s.usb_path_active, s.usb_spk_active);
    return text;
}

// Checks only what must hold whatever other threads do to the unit, so it needs no model. The
// owner falls back on it when the unit's state is uncertain, and check_status() runs it first.
void check_status_coherent(int unit, const UnitStatus &s) {
    // The path flags are reported as setUSBpath stored them, any value.
    if (!flag(s.fifos_attached) || !flag(s.usb_open) || !flag(s.connected) ||
        !pump_word_ok(s.playback_pump, s.playback_error) || !pump_word_ok(s.capture_pump, s.capture_error)) {
        violated("the status record agrees with the model", unit, "incoherent record: " + status_text(s));
    }
    // -32 (a broken pipe) is an underrun, which the playback pump recovers from.
    if (s.playback_pump == PUMP_ENDED && s.playback_error == -32) {
        violated("the status record agrees with the model", unit, "playback ended on an underrun: " + status_text(s));
    }
}

// Gathers the name of every field that differs and reports them in one violation, with the record
// and the expectation side by side. `may_end` holds the bits of the directions that an injected
// fault may have ended.
void check_status(int unit, const UnitStatus &s, const Expect &e, uint32_t may_end, const char *where) {
    check_status_coherent(unit, s);
    std::string wrong;
    if (s.fifos_attached != (e.fifos ? 1 : 0)) {
        wrong += " fifos";
    }
    if (s.usb_open != (e.usb ? 1 : 0)) {
        wrong += " usb";
    }
    if (s.connected != (e.connected ? 1 : 0)) {
        wrong += " connected";
    }
    const int32_t pumps[2] = {s.playback_pump, s.capture_pump};
    const int32_t errors[2] = {s.playback_error, s.capture_error};
    // 0 means that no exact end is expected. With -5 here, a pump that ended on -5 passes and one
    // that ended on -22 fails, unless its may_end bit is set.
    const int exact_end[2] = {e.play_end, e.cap_end};
    const uint32_t may_end_bit[2] = {kMayEndPlayback, kMayEndCapture};
    const char *names[2] = {" playback", " capture"};
    for (int d = 0; d < 2; ++d) {
        bool ok = false;
        // No pump may show before a connect, or after one made with the path known to be off. With
        // the path unknown, either outcome passes.
        if (!e.connected || (!e.pumps_started && !e.path_unknown)) {
            ok = pumps[d] == PUMP_NONE;
        } else if (pumps[d] == PUMP_NONE) {
            ok = e.path_unknown;
        } else if (pumps[d] == PUMP_RUNNING) {
            // Accepted even when an exact end is expected, because the pump may not have met its
            // fault yet.
            ok = true;
        } else {
            // Ended: on the code the owner's own start fault gives, or on any
            // code when an injected fault may have ended it.
            ok = (may_end & may_end_bit[d]) != 0 || (exact_end[d] != 0 && errors[d] == exact_end[d]);
        }
        if (!ok) {
            wrong += names[d];
        }
    }
    if (!wrong.empty()) {
        char expected[160];
        std::snprintf(expected, sizeof expected,
                      "expected fifos %d usb %d connected %d pumps %s, playback end %d, capture end %d, may end %u",
                      e.fifos, e.usb, e.connected,
                      e.pumps_started  ? "started"
                      : e.path_unknown ? "either"
                                       : "none",
                      e.play_end, e.cap_end, may_end);
        violated("the status record agrees with the model", unit,
                 std::string(where) + ": wrong" + wrong + ": " + status_text(s) + "; " + expected);
    }
}

// `written` holds interleaved samples. All channels must carry the same value, so the later steps
// look at the first channel only: count the leading silence, compare the rest with the pattern,
// then compare the length with what the pump took from SSW.
void check_speaker(int unit, const std::vector<int16_t> &written, unsigned channels, uint32_t period,
                   uint64_t taken_from_ssw, bool write_fault, const std::string &context) {
    if (channels == 0) {
        if (!written.empty()) {
            violated("the speaker gets exactly the expected samples", unit, "samples on an unconfigured PCM");
        }
        return;
    }
    const size_t frames = written.size() / channels;
    for (size_t f = 0; f < frames; ++f) {
        for (unsigned c = 1; c < channels; ++c) {
            if (written[f * channels + c] != written[f * channels]) {
                violated("the speaker gets exactly the expected samples", unit,
                         "channels differ in frame " + std::to_string(f));
            }
        }
    }
    // The first sample of the audio must not be 0, or it would be counted as silence here.
    size_t zeros = 0;
    while (zeros < frames && written[zeros * channels] == 0) {
        ++zeros;
    }
    // With a period of 160 this is 1280 frames. More silence than that fails at once. 900 frames
    // of silence pass if nothing follows them, but fail if audio does, unless a write fault was
    // injected.
    const size_t prefill = static_cast<size_t>(kPrefillPeriods) * period;
    // Fewer periods of silence only when a write fault reached the PCM, or
    // when the pump was stopped before it had written them all (no audio).
    if (zeros > prefill || (!write_fault && frames > zeros && zeros != prefill)) {
        std::string head;
        for (size_t f = zeros; f < frames && f < zeros + 4; ++f) {
            head += " " + std::to_string(written[f * channels]);
        }
        violated("the speaker gets exactly the expected samples", unit,
                 std::to_string(zeros) + " frames of silence before the audio, not " + std::to_string(prefill) +
                     "; the audio begins" + head + ", " + std::to_string(frames) + " frames in all; " + context);
    }
    // The pattern's index starts at 0 with the first audio frame, so a lost or repeated frame
    // shows as a mismatch from that place on.
    for (size_t f = zeros; f < frames; ++f) {
        if (written[f * channels] != pattern(f - zeros)) {
            violated("the speaker gets exactly the expected samples", unit,
                     "frame " + std::to_string(f - zeros) + " of the audio is " +
                         std::to_string(written[f * channels]) + ", not " + std::to_string(pattern(f - zeros)));
        }
    }
    // The pump may have taken up to one period that it never got to write. With a period of 160
    // and 1600 samples taken, 1440 played pass and 1439 fail. The first test also keeps the
    // unsigned subtraction from wrapping.
    const uint64_t played = frames - zeros;
    if (played > taken_from_ssw || taken_from_ssw - played > period) {
        violated("the speaker gets exactly the expected samples", unit,
                 "the pump took " + std::to_string(taken_from_ssw) + " samples from SSW and the speaker got " +
                     std::to_string(played));
    }
}

// The previous sample is kept between calls, so the ramp is followed across batches as if they
// were one.
void SsrCheck::take(const std::vector<int16_t> &samples) {
    for (const int16_t s : samples) {
        // The ramp wraps from 32767 to 0, and that 0 counts as the next sample, not as a new run.
        // Any other break must restart at 0, as must the very first sample: 0 1 2 0 1 gives two
        // runs.
        const bool next = have_prev_ && s == static_cast<int16_t>((prev_ + 1) & 0x7fff);
        if (!next) {
            if (s != 0) {
                violated("SSR gets exactly the expected samples", unit_,
                         "sample " + std::to_string(samples_) + " is " + std::to_string(s) + " after " +
                             (have_prev_ ? std::to_string(prev_) : std::string("nothing")));
            }
            ++runs_;
        }
        prev_ = s;
        have_prev_ = true;
        ++samples_;
    }
}

}  // namespace chaos
