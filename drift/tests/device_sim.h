// A simulated device clock for the drift compensator's tests and its plot:
// one unit's FIFO between an engine that takes a turn every 10 ms of its
// own clock and a pump that moves one whole period every period of the
// device's clock, N ppm off.  Time is simulated (seconds of the engine's
// clock); nothing sleeps.
//
// The pump behaves as the library's do: the playback pump takes a period
// from SSW only when it holds a whole one (else it looks again 1 ms later,
// and counts the period as late); once it is 80 ms late the device buffer
// has run dry, an underrun: the pump waits 100 ms and starts again on the
// device's clock from then.  The capture pump puts a period into SSR when
// it has room for more than one (else the period is lost, as an overrun
// loses it).  Both wake a little late at random (`jitter_s`), as a
// thread does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drift_sim {

struct Config {
    double ppm = 0;              // device rate / engine rate - 1, in ppm
    uint32_t rate = 48000;
    size_t capacity = 4096;      // the FIFO's room, samples
    size_t start_fill = 0;       // samples in the FIFO at the first turn
    double jitter_s = 0.0005;    // how late a pump or a turn may wake
    double phase = 0.5;          // when the pump's first period is due, in periods after the first turn's
    bool keep_played = true;     // playback: keep what the device played (played())
    uint64_t seed = 1;
    bool capture = false;        // false: the engine writes (SSW); true: it reads (SSR)
};

class Device {
public:
    explicit Device(const Config &c) : c_(c), ring_(c.capacity), fill_(c.start_fill) {
        period_ = c.rate / 100;
        device_period_s_ = 0.01 / (1.0 + c.ppm * 1e-6);
        next_device_ = device_period_s_ * c.phase;  // the pump's phase against the turns
        seed_ ^= c.seed * 0x2545F4914F6CDD1DULL;
        wake_ = next_device_ + jitter();
    }

    // A change of the device's clock from now on.
    void set_ppm(double ppm) { device_period_s_ = 0.01 / (1.0 + ppm * 1e-6); }

    size_t period() const { return period_; }
    size_t fill() const { return fill_; }
    size_t room() const { return c_.capacity - fill_; }
    double now() const { return now_; }
    uint64_t late_periods() const { return late_; }      // playback: SSW short when the device wanted a period
    uint64_t lost_periods() const { return lost_; }      // capture: SSR without room for a period
    uint64_t overflow() const { return overflow_; }      // playback: samples the engine could not write
    uint64_t short_reads() const { return short_; }      // capture: samples the engine wanted and did not get
    uint64_t underruns() const { return underruns_; }    // playback: the device buffer ran dry

    // Runs the pump up to the engine's next turn, which may come `late_s`
    // late (a missed turn is a late one of 10 ms).  Then it is the engine's
    // turn: it looks at fill() and calls write() or read().
    void advance_to_next_turn(double late_s = 0) {
        turn_ += 0.01;
        now_ = turn_ + late_s + jitter();
        while (wake_ <= now_) {
            pump_once();
        }
    }

    // The pump is held off its CPU until `until` (seconds of the engine's
    // clock): the device's periods go on, and the pump moves every one it
    // missed when it runs again (the device's own buffer bridged the gap).
    void hold_pump_until(double until) {
        if (wake_ < until) wake_ = until;
    }

    // The device's clock stops for `seconds` (a stretch of USB frames
    // without a packet): its periods from now on come that much later, and
    // none is made up.
    void slip(double seconds) {
        next_device_ += seconds;
        if (wake_ < next_device_) wake_ = next_device_;
    }

    // The engine's write into SSW: the samples that fit.
    size_t write(const int16_t *s, size_t n) {
        const size_t fits = n < room() ? n : room();
        for (size_t i = 0; i < fits; ++i) {
            ring_[(head_ + fill_ + i) % ring_.size()] = s[i];
        }
        fill_ += fits;
        overflow_ += n - fits;
        return fits;
    }
    // The engine's read from SSR.
    size_t read(int16_t *s, size_t n) {
        const size_t got = n < fill_ ? n : fill_;
        for (size_t i = 0; i < got; ++i) {
            s[i] = ring_[(head_ + i) % ring_.size()];
        }
        head_ = (head_ + got) % ring_.size();
        fill_ -= got;
        short_ += n - got;
        return got;
    }

    // Playback: the samples the device has played, in order.
    const std::vector<int16_t> &played() const { return played_; }
    // Capture: the source of the device's samples (the sample at its
    // position `i`); by default silence.
    int16_t (*source)(uint64_t i) = nullptr;

private:
    double jitter() {
        // xorshift64: a fixed sequence for each seed.
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 7;
        seed_ ^= seed_ << 17;
        return c_.jitter_s * static_cast<double>(seed_ >> 11) / 9007199254740992.0;
    }

    // The pump's turn at wake_: one period moved, or (playback, SSW short)
    // another look 1 ms later.
    void pump_once() {
        if (!c_.capture) {
            if (fill_ < period_) {
                if (!retrying_) ++late_;
                retrying_ = true;
                wake_ += 0.001;
                if (wake_ - next_device_ > 0.08) {
                    ++underruns_;
                    retrying_ = false;
                    next_device_ = wake_ + 0.1;
                    wake_ = next_device_;
                }
                return;
            }
            for (size_t i = 0; c_.keep_played && i < period_; ++i) {
                played_.push_back(ring_[(head_ + i) % ring_.size()]);
            }
            head_ = (head_ + period_) % ring_.size();
            fill_ -= period_;
        } else {
            if (room() <= period_) {
                ++lost_;
            } else {
                for (size_t i = 0; i < period_; ++i) {
                    ring_[(head_ + fill_ + i) % ring_.size()] = source ? source(made_ + i) : 0;
                }
                fill_ += period_;
            }
            made_ += period_;
        }
        retrying_ = false;
        // The device's periods keep their own clock; only the wake is late.
        next_device_ += device_period_s_;
        wake_ = next_device_ + jitter();
    }

    Config c_;
    std::vector<int16_t> ring_;
    size_t head_ = 0, fill_ = 0, period_ = 480;
    double device_period_s_ = 0.01, next_device_ = 0, wake_ = 0, turn_ = 0, now_ = 0;
    bool retrying_ = false;
    uint64_t seed_ = 0x9E3779B97F4A7C15ULL;
    uint64_t late_ = 0, lost_ = 0, overflow_ = 0, short_ = 0, made_ = 0, underruns_ = 0;
    std::vector<int16_t> played_;
};

}  // namespace drift_sim
