// The host unit's turn: what moves between its rings and its sound.
#include "app/host_unit.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace alsa_usb_host {
namespace {

uint32_t period_of(uint32_t rate) { return rate * 10 / 1000; }

constexpr uint32_t kMaxOwedPeriods = 2;

// When a compensator starts.  A USB stream starts unevenly: the driver
// queues several packets at once, and on the emulated headset the pumps
// moved 2 to 3 % more or less than the device's rate for the first 3 to 5
// seconds, in bursts a second or more apart.  The compensator's rate line
// would remember that for its whole memory, so it starts once its pump has
// streamed for kLeastStartTurns turns and moved, over the last
// kSteadyTurns, as many periods as turns give within one (a device 1000 ppm
// off moves a fifth of a period more or less in that time), or after
// kMostStartTurns turns at the latest.  Meanwhile the FIFO is held at its
// target with silence: the sound starts then, at the target, on a steady
// stream.
constexpr uint32_t kSteadyTurns = 200;
constexpr uint32_t kLeastStartTurns = 300;
constexpr uint32_t kMostStartTurns = 1000;
constexpr uint32_t kStarted = UINT32_MAX;

// Turns (a second) in which the source makes up the periods it waited with
// while SSW was full: a pump held back catches up within a few turns.
constexpr uint32_t kOwedTurns = 100;

// The pump's progress over the last kSteadyTurns turns is one period a
// turn, within one period.  `at` holds the progress at each turn, `turn`
// is the count of this one (from 1).
template <std::size_t N>
bool steady(std::array<uint64_t, N> &at, uint32_t turn, uint64_t progress, uint32_t period) {
    static_assert(N == kSteadyTurns + 1, "one slot a turn, and the one before the first");
    at[turn % N] = progress;
    if (turn < kLeastStartTurns) {
        return false;
    }
    const uint64_t moved = progress - at[(turn - kSteadyTurns) % N];
    const uint64_t expected = static_cast<uint64_t>(kSteadyTurns) * period;
    return (moved > expected ? moved - expected : expected - moved) <= period;
}

// One turn of a compensator's start: `turns` counts the turns since its
// pump first moved samples after the (re)start at `at_start` (0 before,
// kStarted once it runs); `progress` is what the pump has moved by now.
// `quick`: start at the pump's first transfer (a stream recovered from an
// xrun).
void start_when_steady(uint32_t &turns, std::array<uint64_t, kSteadyTurns + 1> &at, uint64_t at_start,
                       uint64_t progress, uint32_t period, bool quick, alsa_usb_drift *drift) {
    if (turns == kStarted) {
        return;
    }
    if (turns == 0) {
        if (progress == at_start) {
            return;
        }
        turns = 1;  // the pump's first transfer since the (re)start
        at[0] = at_start;
    }
    if (quick || steady(at, turns, progress, period) || turns >= kMostStartTurns) {
        turns = kStarted;
        alsa_usb_drift_restart(drift);
    } else {
        ++turns;
    }
}

}  // namespace

HostUnit::HostUnit(const HostUnitSetup &setup)
    : setup_(setup),
      play_period_(period_of(setup.play_rate)),
      cap_period_(period_of(setup.cap_rate)),
      scratch_(std::max(setup.ssw->capacity, setup.ssr->capacity)),
      loop_(setup.ssw->capacity),
      last_ssw_read_(setup.ssw->read_index.load(std::memory_order_acquire)),
      last_ssr_write_(setup.ssr->write_index.load(std::memory_order_acquire)) {
    if (setup.source == Source::kTone) {
        tone_ = std::make_unique<ToneSource>(setup.tone_hz, setup.play_rate, -12.0);
    }
    if (setup.compensate && setup.source != Source::kLoopback) {
        // Made here, before connect: the turns only use them.
        alsa_usb_drift_config config{};
        alsa_usb_drift_config_init(&config, ALSA_USB_DRIFT_PLAYBACK, setup.play_rate);
        config.period_frames = play_period_;
        speaker_drift_.reset(alsa_usb_drift_create(&config));
        speaker_target_ = config.target_fill;
        alsa_usb_drift_config_init(&config, ALSA_USB_DRIFT_CAPTURE, setup.cap_rate);
        config.period_frames = cap_period_;
        mic_drift_.reset(alsa_usb_drift_create(&config));
        mic_target_ = config.target_fill;
        if (speaker_drift_ && mic_drift_) {
            period_.resize(std::max(play_period_, cap_period_));
            resampled_.resize(std::max(alsa_usb_drift_max_frames(speaker_drift_.get()),
                                       alsa_usb_drift_max_frames(mic_drift_.get())));
        }
    }
}

bool HostUnit::compensation_ready() const {
    return !setup_.compensate || setup_.source == Source::kLoopback || (speaker_drift_ && mic_drift_);
}

void HostUnit::restart_compensation() {
    start_compensation();
    // The stream recovers at once: waiting seconds for it to show itself
    // steady would mute the sound that long after every xrun.
    quick_start_ = true;
}

void HostUnit::start_compensation() {
    quick_start_ = false;
    speaker_turns_ = 0;
    mic_turns_ = 0;
    out_at_start_ = samples_out_;
    in_at_start_ = samples_in_;
    if (speaker_drift_) {
        alsa_usb_drift_restart(speaker_drift_.get());
    }
    if (mic_drift_) {
        alsa_usb_drift_restart(mic_drift_.get());
    }
}

uint32_t HostUnit::ssw_fill() const { return ring_available(*setup_.ssw); }
uint32_t HostUnit::ssr_fill() const { return ring_available(*setup_.ssr); }

FillRange HostUnit::take_ssw_before() { return std::exchange(ssw_before_, FillRange{}); }
FillRange HostUnit::take_ssr_before() { return std::exchange(ssr_before_, FillRange{}); }

void HostUnit::lead(uint32_t periods) {
    uint32_t n = periods * play_period_;
    if (speaker_drift_) {
        // SSW starts at the compensator's target, in whole periods: a
        // device on the host's rate then never needs a correction.
        n = std::max(n, (speaker_target_ + play_period_ - 1) / play_period_ * play_period_);
    }
    n = std::min(n, static_cast<uint32_t>(scratch_.size()));
    std::memset(scratch_.data(), 0, n * sizeof(int16_t));
    (void)ring_write(*setup_.ssw, scratch_.data(), n);
}

void HostUnit::turn(uint32_t periods) {
    count_moved();
    if (speaker_drift_ && mic_drift_) {
        read_compensated(periods);
        feed_compensated(periods);
        ssw_fill_sum_ += ring_available(*setup_.ssw);
        ++turns_;
        return;
    }
    drain_ssr();
    feed_ssw(periods * play_period_);
    ssw_fill_sum_ += ring_available(*setup_.ssw);
    ++turns_;
}

void HostUnit::drain() {
    count_moved();
    if (mic_drift_) {
        // The recording holds the engine's periods: what is left in SSR
        // goes through the compensator too, as long as it makes a period.
        while (ring_available(*setup_.ssr) >= cap_period_ && read_compensated(1) != 0) {
        }
        return;
    }
    drain_ssr();
}

void HostUnit::rebase() {
    last_ssw_read_ = setup_.ssw->read_index.load(std::memory_order_acquire);
    last_ssr_write_ = setup_.ssr->write_index.load(std::memory_order_acquire);
    start_compensation();  // a new stream: it starts unevenly again
}

void HostUnit::count_moved() {
    // The indices run modulo 2^32; the differences since the last turn are
    // exact as long as a turn comes at least once per 2^32 samples.
    const uint32_t ssw_read = setup_.ssw->read_index.load(std::memory_order_acquire);
    const uint32_t ssr_write = setup_.ssr->write_index.load(std::memory_order_acquire);
    samples_out_ += ssw_read - last_ssw_read_;
    samples_in_ += ssr_write - last_ssr_write_;
    last_ssw_read_ = ssw_read;
    last_ssr_write_ = ssr_write;
}

void HostUnit::drain_ssr() {
    while (true) {
        const uint32_t n = ring_read(*setup_.ssr, scratch_.data(), static_cast<uint32_t>(scratch_.size()));
        if (n == 0) {
            return;
        }
        take_sound(scratch_.data(), n);
        if (setup_.source == Source::kLoopback) {
            // What SSW cannot take in time is dropped, oldest kept.
            const std::size_t take = std::min<std::size_t>(n, loop_.size() - loop_fill_);
            std::memcpy(loop_.data() + loop_fill_, scratch_.data(), take * sizeof(int16_t));
            loop_fill_ += take;
        }
    }
}

void HostUnit::take_sound(const int16_t *samples, uint32_t n) {
    meter_.add(samples, n);
    if (setup_.recorder != nullptr && !setup_.recorder->write(samples, n)) {
        recording_failed_ = true;
    }
}

// One engine period of the microphone's sound per period of the clock: the
// compensator says how much of SSR that takes, so SSR stays at its target.
uint32_t HostUnit::read_compensated(uint32_t periods) {
    alsa_usb_drift *mic = mic_drift_.get();
    uint32_t taken = 0;
    start_when_steady(mic_turns_, in_at_turn_, in_at_start_, samples_in_, cap_period_, quick_start_, mic);
    for (uint32_t p = 0; p < periods; ++p) {
        if (mic_turns_ != kStarted) {
            // Silence until the stream runs steadily; SSR is kept so that
            // it holds its target at the next turn (the pump puts a period
            // in meanwhile), and the loop then starts there: a device on
            // the host's rate never needs a correction.  What is dropped
            // is the stream's first seconds.
            const uint32_t fill = ring_available(*setup_.ssr);
            const uint32_t keep = mic_target_ > cap_period_ ? mic_target_ - cap_period_ : 0;
            if (fill > keep) {
                (void)ring_read(*setup_.ssr, scratch_.data(), fill - keep);
            }
            std::memset(period_.data(), 0, cap_period_ * sizeof(int16_t));
            take_sound(period_.data(), cap_period_);
            continue;
        }
        ssr_before_.add(ring_available(*setup_.ssr));
        const std::size_t want = std::min(alsa_usb_drift_capture_want(mic, ring_available(*setup_.ssr)),
                                          resampled_.size());
        const uint32_t got = ring_read(*setup_.ssr, resampled_.data(), static_cast<uint32_t>(want));
        ssr_short_samples_ += want - got;
        alsa_usb_drift_capture(mic, resampled_.data(), got, period_.data());
        take_sound(period_.data(), cap_period_);
        taken += got;
    }
    return taken;
}

// One engine period of the source per period of the clock, resampled into
// what SSW needs to stay at its target.  A SSW without room for a whole
// turn of the compensator (the pump has stopped taking) makes the source
// wait, as without compensation; the periods it waited with are fed as
// soon as SSW has room again (within a second, and a SSW's worth at most),
// so that a pump held back leaves neither a gap nor SSW short of its
// target, and the compensator sees a call for every period of the clock.
void HostUnit::feed_compensated(uint32_t periods) {
    alsa_usb_drift *speaker = speaker_drift_.get();
    start_when_steady(speaker_turns_, out_at_turn_, out_at_start_, samples_out_, play_period_, quick_start_, speaker);
    if (speaker_turns_ != kStarted) {
        // Until the playback pump takes steadily, SSW is topped up with
        // silence to its target and a period (what the pump takes before
        // the next turn), and the source waits: what the engine made
        // meanwhile would only pile up in SSW or run it dry, and the loop
        // would spend half a minute bringing it back.
        const uint32_t want = speaker_target_ + play_period_;
        const uint32_t fill = ring_available(*setup_.ssw);
        if (fill < want) {
            std::memset(scratch_.data(), 0, (want - fill) * sizeof(int16_t));
            samples_written_ += ring_write(*setup_.ssw, scratch_.data(), want - fill);
        }
        owed_periods_ = 0;  // a new stream (a start or restart): what the old one could not take is not made up
        return;
    }
    for (uint32_t p = 0; p < periods && !file_done_; ++p) {
        if (!feed_one_compensated()) {
            ++ssw_full_turns_;
            const uint32_t most_owed = setup_.ssw->capacity / play_period_;
            owed_periods_ = std::min(owed_periods_ + (periods - p), most_owed);
            owed_turns_ = kOwedTurns;
            return;
        }
    }
    while (owed_periods_ > 0 && !file_done_ && feed_one_compensated()) {
        --owed_periods_;
    }
    if (owed_periods_ > 0 && --owed_turns_ == 0) {
        owed_periods_ = 0;  // SSW never had room again: the device takes less, and the loop sees to it
    }
}

bool HostUnit::feed_one_compensated() {
    alsa_usb_drift *speaker = speaker_drift_.get();
    const std::size_t most = alsa_usb_drift_max_frames(speaker);
    int16_t *period = period_.data();
    const uint32_t fill = ring_available(*setup_.ssw);
    if (setup_.ssw->capacity - fill < most) {
        return false;
    }
    const uint32_t got = from_source(period, play_period_);
    if (got < play_period_) {
        std::memset(period + got, 0, (play_period_ - got) * sizeof(int16_t));
        file_done_ = true;  // this period, padded, is the file's last
    }
    ssw_before_.add(fill);
    std::size_t n = alsa_usb_drift_playback(speaker, fill, period, resampled_.data());
    if (alsa_usb_drift_correction_ppm(speaker) != 0.0) {
        ++speaker_resampled_turns_;
    }
    samples_written_ += ring_write(*setup_.ssw, resampled_.data(), static_cast<uint32_t>(n));
    if (file_done_ && ring_available(*setup_.ssw) + most <= setup_.ssw->capacity) {
        // The file's last samples are still in the compensator's delay:
        // a period of silence behind them pushes them out.  It stands
        // for the next turn, before which the pump takes a period
        // again: the loop is shown the fill it saw at this one (the
        // fill after this write would read as a period too many, and
        // move a correction of exactly 0).
        std::memset(period, 0, play_period_ * sizeof(int16_t));
        n = alsa_usb_drift_playback(speaker, fill, period, resampled_.data());
        samples_written_ += ring_write(*setup_.ssw, resampled_.data(), static_cast<uint32_t>(n));
    }
    if (file_done_) {
        // The pump takes whole periods only: make SSW's last period
        // whole with silence so that it is played and SSW runs empty.
        const uint32_t part = ring_available(*setup_.ssw) % play_period_;
        if (part != 0) {
            const uint32_t pad = play_period_ - part;
            std::memset(resampled_.data(), 0, pad * sizeof(int16_t));
            samples_written_ += ring_write(*setup_.ssw, resampled_.data(), pad);
        }
    }
    return true;
}

void HostUnit::feed_ssw(uint32_t samples) {
    if (setup_.source == Source::kLoopback) {
        feed_loopback(samples);
        return;
    }
    if (file_done_) {
        return;
    }
    // Whole periods, and only what SSW has room for: when the pump has
    // fallen that far behind, the source waits rather than losing audio.
    const uint32_t room = setup_.ssw->capacity - ring_available(*setup_.ssw);
    const uint32_t want = std::min(samples, room / play_period_ * play_period_);
    if (want == 0) {
        return;
    }
    int16_t *dst = scratch_.data();
    const uint32_t got = from_source(dst, want);
    if (got < want) {
        // The pump takes whole periods only: pad the file's last period
        // with silence so that it is played too.
        const uint64_t total = samples_written_ + got;
        const auto pad = static_cast<uint32_t>((play_period_ - total % play_period_) % play_period_);
        std::memset(dst + got, 0, std::size_t{pad} * sizeof(int16_t));
        samples_written_ += ring_write(*setup_.ssw, dst, got + pad);
        file_done_ = true;
        return;
    }
    samples_written_ += ring_write(*setup_.ssw, dst, want);
}

uint32_t HostUnit::from_source(int16_t *dst, uint32_t samples) {
    switch (setup_.source) {
        case Source::kTone:
            tone_->fill(dst, samples);
            return samples;
        case Source::kFile:
            return static_cast<uint32_t>(setup_.file->read(dst, samples));
        case Source::kSilence:
        case Source::kLoopback:
            break;
    }
    std::memset(dst, 0, std::size_t{samples} * sizeof(int16_t));
    return samples;
}

// The clock asks for `samples`; SSR's samples go to SSW at that pace.
// Before the microphone has delivered anything the speaker gets silence, so
// that the pipeline holds from the start what the clock has fed, as with
// any other source.  A turn that finds less than it is owed (the capture
// pump's write came just after it) leaves the rest owed, at most two
// periods, for the next turns: the copy runs on the host's clock without
// inserting silence into the microphone's sound.
void HostUnit::feed_loopback(uint32_t samples) {
    if (!loop_started_ && loop_fill_ == 0) {
        std::memset(scratch_.data(), 0, samples * sizeof(int16_t));
        (void)ring_write(*setup_.ssw, scratch_.data(), samples);
        return;
    }
    loop_started_ = true;
    loop_owed_ = std::min(loop_owed_ + samples, kMaxOwedPeriods * play_period_);
    const auto want = static_cast<uint32_t>(std::min<std::size_t>(loop_owed_, loop_fill_));
    const uint32_t n = ring_write(*setup_.ssw, loop_.data(), want);
    std::memmove(loop_.data(), loop_.data() + n, (loop_fill_ - n) * sizeof(int16_t));
    loop_fill_ -= n;
    loop_owed_ -= n;
}

int HostUnit::ssw_fill_percent() const {
    return static_cast<int>(100ULL * ring_available(*setup_.ssw) / setup_.ssw->capacity);
}

int HostUnit::ssr_fill_percent() const {
    return static_cast<int>(100ULL * ring_available(*setup_.ssr) / setup_.ssr->capacity);
}

bool HostUnit::source_finished() const { return file_done_ && ring_available(*setup_.ssw) == 0; }

}  // namespace alsa_usb_host
