// How far the device's clock runs from the host's, in ppm, measured from a
// pump's progress: the samples the capture pump has put into SSR, against
// the host's monotonic clock.  The capture pump moves a period whenever the
// device has made one, so while the host drains SSR its progress follows
// the device's sample clock.  The slope of a least-squares line through
// (time, samples) over the whole run gives the device's rate.  The pump
// moves whole periods, and a device period beats slowly against the host's
// turns (one beat takes 10 ms / drift, 100 s at 100 ppm), so the error does
// not average out: it is bounded by one period over the time measured,
// 10^4 ppm / seconds (17 ppm after 10 minutes), which bound() states.
//
// An xrun breaks the line (the recovery drops or repeats time, not
// samples): the host calls restart() when the library reports one.
#pragma once

#include <cstdint>
#include <optional>

namespace alsa_usb_host {

class DriftMeter {
public:
    // No figure before this much of the clock has been seen (the bound is
    // then 333 ppm).
    static constexpr double kMinSeconds = 30.0;

    explicit DriftMeter(uint32_t rate) : rate_(rate) {}

    // The pump's total at `at_ns` of CLOCK_MONOTONIC.
    void note(int64_t at_ns, uint64_t samples);
    void restart();
    // The device's clock against the host's: positive when the device runs
    // fast.  Empty until kMinSeconds have been noted since the (re)start.
    std::optional<double> ppm() const;
    // How far ppm() may be off at most: one 10 ms period over the time noted.
    double bound() const { return last_t_ > 0 ? 1e4 / last_t_ : 1e6; }

private:
    uint32_t rate_;
    bool started_ = false;
    int64_t t0_ = 0;
    uint64_t c0_ = 0;
    double n_ = 0, st_ = 0, sc_ = 0, stt_ = 0, stc_ = 0, last_t_ = 0;
};

}  // namespace alsa_usb_host
