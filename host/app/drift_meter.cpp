// DriftMeter; see drift_meter.h.
#include "app/drift_meter.h"

namespace alsa_usb_host {

void DriftMeter::note(int64_t at_ns, uint64_t samples) {
    if (!started_) {
        started_ = true;
        t0_ = at_ns;
        c0_ = samples;
    }
    // Relative to the first note, so that the sums keep their precision.
    const double t = static_cast<double>(at_ns - t0_) / 1e9;
    const double c = static_cast<double>(samples - c0_);
    n_ += 1;
    st_ += t;
    sc_ += c;
    stt_ += t * t;
    stc_ += t * c;
    last_t_ = t;
}

void DriftMeter::restart() { *this = DriftMeter(rate_); }

std::optional<double> DriftMeter::ppm() const {
    const double d = n_ * stt_ - st_ * st_;
    if (last_t_ < kMinSeconds || d <= 0 || rate_ == 0) {
        return std::nullopt;
    }
    const double slope = (n_ * stc_ - st_ * sc_) / d;
    return (slope / static_cast<double>(rate_) - 1.0) * 1e6;
}

}  // namespace alsa_usb_host
