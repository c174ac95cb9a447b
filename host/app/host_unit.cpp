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
}

void HostUnit::lead(uint32_t periods) {
    const uint32_t n = std::min(periods * play_period_, static_cast<uint32_t>(scratch_.size()));
    std::memset(scratch_.data(), 0, n * sizeof(int16_t));
    (void)ring_write(*setup_.ssw, scratch_.data(), n);
}

void HostUnit::turn(uint32_t periods) {
    count_moved();
    drain_ssr();
    feed_ssw(periods * play_period_);
    ssw_fill_sum_ += ring_available(*setup_.ssw);
    ++turns_;
}

void HostUnit::drain() {
    count_moved();
    drain_ssr();
}

void HostUnit::rebase() {
    last_ssw_read_ = setup_.ssw->read_index.load(std::memory_order_acquire);
    last_ssr_write_ = setup_.ssr->write_index.load(std::memory_order_acquire);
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
        meter_.add(scratch_.data(), n);
        if (setup_.recorder != nullptr && !setup_.recorder->write(scratch_.data(), n)) {
            recording_failed_ = true;
        }
        if (setup_.source == Source::kLoopback) {
            // What SSW cannot take in time is dropped, oldest kept.
            const std::size_t take = std::min<std::size_t>(n, loop_.size() - loop_fill_);
            std::memcpy(loop_.data() + loop_fill_, scratch_.data(), take * sizeof(int16_t));
            loop_fill_ += take;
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
