// The host unit's turn: what moves between its rings and its sound.
#include "app/host_unit.h"

#include <algorithm>
#include <cstring>

namespace alsa_usb_host {
namespace {

uint32_t period_of(uint32_t rate) { return rate * 10 / 1000; }

constexpr uint32_t kMaxOwedPeriods = 2;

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
    mic_at_target_ = false;
    speaker_started_ = false;
    out_at_start_ = samples_out_;
    if (speaker_drift_) {
        alsa_usb_drift_restart(speaker_drift_.get());
    }
    if (mic_drift_) {
        alsa_usb_drift_restart(mic_drift_.get());
    }
}

uint32_t HostUnit::ssw_fill() const { return ring_available(*setup_.ssw); }
uint32_t HostUnit::ssr_fill() const { return ring_available(*setup_.ssr); }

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
    restart_compensation();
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
    for (uint32_t p = 0; p < periods; ++p) {
        if (!mic_at_target_) {
            // Silence until SSR first holds its target, and the loop starts
            // from there: a device on the host's rate then never needs a
            // correction.
            if (ring_available(*setup_.ssr) < mic_target_) {
                std::memset(period_.data(), 0, cap_period_ * sizeof(int16_t));
                take_sound(period_.data(), cap_period_);
                continue;
            }
            mic_at_target_ = true;
            alsa_usb_drift_restart(mic);
        }
        const std::size_t want = std::min(alsa_usb_drift_capture_want(mic, ring_available(*setup_.ssr)),
                                          resampled_.size());
        const uint32_t got = ring_read(*setup_.ssr, resampled_.data(), static_cast<uint32_t>(want));
        alsa_usb_drift_capture(mic, resampled_.data(), got, period_.data());
        take_sound(period_.data(), cap_period_);
        taken += got;
    }
    return taken;
}

// One engine period of the source per period of the clock, resampled into
// what SSW needs to stay at its target.  A SSW without room for a whole
// turn of the compensator (the pump has stopped taking) makes the source
// wait, as without compensation.
void HostUnit::feed_compensated(uint32_t periods) {
    alsa_usb_drift *speaker = speaker_drift_.get();
    const std::size_t most = alsa_usb_drift_max_frames(speaker);
    int16_t *period = period_.data();
    if (!speaker_started_) {
        // Until the playback pump takes its first period the device is not
        // yet playing: what the engine made meanwhile would only pile up in
        // SSW above the lead, and the loop would spend half a minute
        // bringing it down.  The loop starts with the pump.
        if (samples_out_ == out_at_start_) {
            return;
        }
        speaker_started_ = true;
        alsa_usb_drift_restart(speaker);
    }
    for (uint32_t p = 0; p < periods && !file_done_; ++p) {
        const uint32_t fill = ring_available(*setup_.ssw);
        if (setup_.ssw->capacity - fill < most) {
            return;
        }
        switch (setup_.source) {
            case Source::kTone:
                tone_->fill(period, play_period_);
                break;
            case Source::kFile: {
                const std::size_t got = setup_.file->read(period, play_period_);
                if (got < play_period_) {
                    std::memset(period + got, 0, (play_period_ - got) * sizeof(int16_t));
                    file_done_ = true;  // this period, padded, is the file's last
                }
                break;
            }
            case Source::kSilence:
            case Source::kLoopback:
                std::memset(period, 0, play_period_ * sizeof(int16_t));
                break;
        }
        std::size_t n = alsa_usb_drift_playback(speaker, fill, period, resampled_.data());
        samples_written_ += ring_write(*setup_.ssw, resampled_.data(), static_cast<uint32_t>(n));
        if (file_done_ && ring_available(*setup_.ssw) + most <= setup_.ssw->capacity) {
            // The file's last samples are still in the compensator's delay:
            // a period of silence behind them pushes them out.
            std::memset(period, 0, play_period_ * sizeof(int16_t));
            n = alsa_usb_drift_playback(speaker, ring_available(*setup_.ssw), period, resampled_.data());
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
    }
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
    switch (setup_.source) {
        case Source::kTone:
            tone_->fill(dst, want);
            break;
        case Source::kFile: {
            const std::size_t got = setup_.file->read(dst, want);
            if (got < want) {
                // The pump takes whole periods only: pad the file's last
                // period with silence so that it is played too.
                const auto got32 = static_cast<uint32_t>(got);
                const uint64_t total = samples_written_ + got32;
                const auto pad = static_cast<uint32_t>((play_period_ - total % play_period_) % play_period_);
                std::memset(dst + got, 0, std::size_t{pad} * sizeof(int16_t));
                samples_written_ += ring_write(*setup_.ssw, dst, got32 + pad);
                file_done_ = true;
                return;
            }
            break;
        }
        case Source::kSilence:
        case Source::kLoopback:
            std::memset(dst, 0, want * sizeof(int16_t));
            break;
    }
    samples_written_ += ring_write(*setup_.ssw, dst, want);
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
