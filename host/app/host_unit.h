// HostUnit: the host's side of one unit while it streams, the part an
// audio engine's processing unit would play.  Once a period, on the host's
// own clock, it drains the unit's SSR ring into the recording, the level
// meter and, for loopback, back into SSW, and feeds SSW one period of its
// source (tone, file, silence) for each period of the clock that passed,
// as an engine produces audio: it never tops SSW up to a fill level.  It also counts what the library's pumps moved:
// the samples the playback pump took from SSW and the capture pump put
// into SSR.
//
// It is the writer of SSW and the reader of SSR, opposite the library's
// pumps, and runs on the program's main thread: no lock, no allocation
// after construction.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "alsa_usb_drift.h"
#include "app/audio.h"
#include "app/options.h"
#include "services/sample_ring.h"

namespace alsa_usb_host {

struct HostUnitSetup {
    int unit = 0;
    SampleRing *ssw = nullptr;
    SampleRing *ssr = nullptr;
    uint32_t play_rate = 0;
    uint32_t cap_rate = 0;
    Source source = Source::kSilence;
    double tone_hz = 0;
    SoundFileReader *file = nullptr;  // Source::kFile: this unit's own reader
    WavWriter *recorder = nullptr;    // may be null
    // Resample the speaker's and the microphone's sound so that SSW and SSR
    // stay at their targets whatever the device's clock (not in loopback).
    bool compensate = false;
};

// Frees a compensator with its own destroy call.
struct DriftDeleter {
    void operator()(alsa_usb_drift *drift) const { alsa_usb_drift_destroy(drift); }
};
using DriftPtr = std::unique_ptr<alsa_usb_drift, DriftDeleter>;

// The lowest, highest and mean of a fill over some turns.
struct FillRange {
    uint32_t low = 0;
    uint32_t high = 0;
    uint64_t sum = 0;
    uint32_t turns = 0;
    void add(uint32_t fill) {
        low = turns == 0 ? fill : std::min(low, fill);
        high = turns == 0 ? fill : std::max(high, fill);
        sum += fill;
        ++turns;
    }
};

class HostUnit {
public:
    explicit HostUnit(const HostUnitSetup &setup);

    // Before connect: `periods` periods of silence into SSW, so that the
    // playback pump finds a whole period whenever the device has room.
    void lead(uint32_t periods);
    // One turn of the host's clock: drain SSR, then feed SSW `periods`
    // periods of the source (more than one after a late turn).  In loopback
    // the source is what SSR gave: silence until the microphone's first
    // samples, then its samples, those of a turn that found too few made
    // up in the next turns.
    void turn(uint32_t periods);
    // After close: what the capture pump left in SSR, into the recording.
    void drain();
    // After the rings were emptied for a new connect: count the pumps'
    // moves from the rings' new indices on, and start the compensators again.
    void rebase();
    // After the library reported an xrun: the FIFOs' history no longer
    // tells the device's clock.  The compensators start again at their
    // pumps' next transfer (not after seconds of a steady stream, which
    // would mute the sound that long after every xrun).
    void restart_compensation();
    // Both compensators were made (always true without setup.compensate).
    bool compensation_ready() const;
    // The compensators, or null when the unit does not compensate.
    const alsa_usb_drift *speaker_drift() const { return speaker_drift_.get(); }
    const alsa_usb_drift *mic_drift() const { return mic_drift_.get(); }
    uint32_t ssw_fill() const;
    uint32_t ssr_fill() const;
    // Each FIFO's fill before the compensated turns' own transfers since
    // the last call: what the compensator holds at its target.
    FillRange take_ssw_before();
    FillRange take_ssr_before();

    int unit() const { return setup_.unit; }
    uint32_t play_period() const { return play_period_; }
    uint32_t cap_period() const { return cap_period_; }
    // Samples the playback pump has taken from SSW / the capture pump has
    // put into SSR since construction.
    uint64_t samples_out() const { return samples_out_; }
    uint64_t samples_in() const { return samples_in_; }
    // Fill levels now, in percent of each ring.
    int ssw_fill_percent() const;
    int ssr_fill_percent() const;
    // True once a --play file is used up and SSW is empty.
    bool source_finished() const;
    bool recording_failed() const { return recording_failed_; }
    // SSW's fill right after each turn's feed, summed over the turns: with
    // the device's queue it tells how long a fed sample waits to be played.
    uint64_t ssw_fill_sum() const { return ssw_fill_sum_; }
    uint64_t turns() const { return turns_; }
    // With compensation: the turns on which SSW had no room for the
    // compensator's turn (the source waited), and the samples the
    // compensator asked of SSR and did not get.
    uint64_t ssw_full_turns() const { return ssw_full_turns_; }
    uint64_t ssr_short_samples() const { return ssr_short_samples_; }
    // The turns on which the speaker's compensator resampled (a correction
    // other than exactly 0): on the others its samples passed unchanged.
    uint64_t speaker_resampled_turns() const { return speaker_resampled_turns_; }
    PeakMeter &meter() { return meter_; }

private:
    void start_compensation();  // from the start: once the pumps stream steadily
    void count_moved();
    void drain_ssr();
    void take_sound(const int16_t *samples, uint32_t n);
    void feed_ssw(uint32_t samples);
    uint32_t read_compensated(uint32_t periods);  // returns the samples taken from SSR
    void feed_compensated(uint32_t periods);
    bool feed_one_compensated();  // false: SSW had no room for a turn of the compensator
    void feed_loopback(uint32_t samples);
    // The next `samples` of a tone, file or silence into `dst`; fewer (the
    // count returned) only at a file's end.
    uint32_t from_source(int16_t *dst, uint32_t samples);

    HostUnitSetup setup_;
    uint32_t play_period_;
    uint32_t cap_period_;
    std::unique_ptr<ToneSource> tone_;
    std::vector<int16_t> scratch_;
    std::vector<int16_t> loop_;  // microphone samples waiting for SSW
    std::size_t loop_fill_ = 0;
    bool loop_started_ = false;  // the microphone has delivered its first samples
    uint32_t loop_owed_ = 0;     // samples the clock asked for that SSR had not yet given
    uint32_t last_ssw_read_;
    uint32_t last_ssr_write_;
    uint64_t samples_out_ = 0;
    uint64_t samples_in_ = 0;
    uint64_t samples_written_ = 0;  // into SSW by this side
    uint64_t ssw_fill_sum_ = 0;
    uint64_t turns_ = 0;
    bool file_done_ = false;
    bool recording_failed_ = false;
    PeakMeter meter_;
    DriftPtr speaker_drift_;
    DriftPtr mic_drift_;
    std::vector<int16_t> period_;     // one engine period, either direction
    std::vector<int16_t> resampled_;  // one turn of a compensator, either direction
    uint32_t speaker_target_ = 0;     // the compensators' target fills, samples
    uint32_t mic_target_ = 0;
    // Turns since each pump first moved samples after the last (re)start; 0
    // while it has not; kStarted once its compensator runs.
    bool quick_start_ = false;  // restarted after an xrun: start at the pumps' next transfer
    uint32_t speaker_turns_ = 0;
    uint32_t mic_turns_ = 0;
    // What each pump had moved at the last turns (a turn's slot is its
    // count modulo the size, which is host_unit.cpp's kSteadyTurns + 1):
    // whether it now moves one period a turn.
    std::array<uint64_t, 201> out_at_turn_{};
    std::array<uint64_t, 201> in_at_turn_{};
    uint64_t out_at_start_ = 0;  // samples_out_ at the last (re)start
    uint64_t in_at_start_ = 0;   // samples_in_ then
    uint64_t ssw_full_turns_ = 0;
    uint32_t owed_periods_ = 0;  // periods the source waited with while SSW was full
    uint32_t owed_turns_ = 0;    // turns left to make them up in
    uint64_t ssr_short_samples_ = 0;
    uint64_t speaker_resampled_turns_ = 0;
    FillRange ssw_before_;       // SSW before each compensated write, since the last take
    FillRange ssr_before_;       // SSR before each compensated read
};

}  // namespace alsa_usb_host
