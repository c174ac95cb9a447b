// Measures the three resamplers Debian offers for the drift compensator, in
// the way the compensator uses them: one 10 ms period at a time, mono 16-bit,
// the ratio set anew every period, 1 +- 1000 ppm.
//
//   bench_resamplers                    the table: delay, tone quality, CPU
//   bench_resamplers --cpu NAME RATE S  only push S seconds through NAME at
//                                       RATE (for callgrind's instruction count)
//   bench_resamplers --compensator RATE S   the same through the compensator
//
// Quality: a 1 kHz tone at -6 dBFS, resampled, against the ideal tone at the
// corrected rate (a least-squares sine at exactly 1000 / ratio Hz of the
// output's rate); what is not that sine is noise and distortion (SNR, which
// here is THD+N).  Delay: where an impulse comes out, against where the
// ratio puts it, in output samples.  CPU: thread CPU time per audio second.
#include "alsa_usb_drift.h"

#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

class Resampler {
public:
    virtual ~Resampler() = default;
    // `ratio` is output samples per input sample.
    virtual void set_ratio(double ratio) = 0;
    // Consumes all of `in`; returns the samples written to `out`.
    virtual size_t process(const int16_t *in, size_t n, int16_t *out, size_t room) = 0;
};

class Speex : public Resampler {
public:
    Speex(uint32_t rate, int quality) {
        int err = 0;
        st_ = speex_resampler_init(1, rate, rate, quality, &err);
        if (st_ == nullptr) {
            std::fprintf(stderr, "speex_resampler_init: %d\n", err);
            std::exit(1);
        }
        rate_ = rate;
    }
    ~Speex() override { speex_resampler_destroy(st_); }
    void set_ratio(double ratio) override {
        // in / out as a fraction of two integers.  speexdsp 1.2.1 refuses
        // (RESAMPLER_ERR_OVERFLOW) a change between fractions finer than
        // 1/10000, so the ratio moves in steps of 100 ppm here.
        const auto den = static_cast<uint32_t>(std::lround(1e4 * ratio));
        const int err = speex_resampler_set_rate_frac(st_, 10000U, den, rate_, static_cast<uint32_t>(std::lround(rate_ * ratio)));
        if (err != 0) {
            std::fprintf(stderr, "speex_resampler_set_rate_frac: %s\n", speex_resampler_strerror(err));
            std::exit(1);
        }
    }
    size_t process(const int16_t *in, size_t n, int16_t *out, size_t room) override {
        auto in_len = static_cast<spx_uint32_t>(n);
        auto out_len = static_cast<spx_uint32_t>(room);
        speex_resampler_process_int(st_, 0, in, &in_len, out, &out_len);
        if (in_len != n) {
            std::fprintf(stderr, "speex left input %u of %zu, out %u of %zu\n", in_len, n, out_len, room);
            std::exit(1);
        }
        return out_len;
    }

private:
    SpeexResamplerState *st_;
    uint32_t rate_;
};

class Src : public Resampler {
public:
    explicit Src(int type) {
        int err = 0;
        st_ = src_new(type, 1, &err);
        if (st_ == nullptr) {
            std::fprintf(stderr, "src_new: %s\n", src_strerror(err));
            std::exit(1);
        }
    }
    ~Src() override { src_delete(st_); }
    void set_ratio(double ratio) override {
        if (first_) {
            src_set_ratio(st_, ratio);
            first_ = false;
        }
        ratio_ = ratio;
    }
    size_t process(const int16_t *in, size_t n, int16_t *out, size_t room) override {
        fin_.resize(n);
        fout_.resize(room);
        src_short_to_float_array(in, fin_.data(), static_cast<int>(n));
        SRC_DATA d{};
        d.data_in = fin_.data();
        d.input_frames = static_cast<long>(n);
        d.data_out = fout_.data();
        d.output_frames = static_cast<long>(room);
        d.src_ratio = ratio_;
        if (src_process(st_, &d) != 0 || d.input_frames_used != static_cast<long>(n)) {
            std::fprintf(stderr, "src_process left input\n");
            std::exit(1);
        }
        src_float_to_short_array(fout_.data(), out, static_cast<int>(d.output_frames_gen));
        return static_cast<size_t>(d.output_frames_gen);
    }

private:
    SRC_STATE *st_;
    double ratio_ = 1.0;
    bool first_ = true;
    std::vector<float> fin_, fout_;
};

class Soxr : public Resampler {
public:
    explicit Soxr(unsigned long recipe) {
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        io.flags |= SOXR_NO_DITHER;
        soxr_quality_spec_t q = soxr_quality_spec(recipe, SOXR_VR);
        // Variable rate: the first argument is the largest input/output ratio.
        st_ = soxr_create(1.01, 1.0, 1, &err, &io, &q, nullptr);
        if (err != nullptr) {
            std::fprintf(stderr, "soxr_create: %s\n", err);
            std::exit(1);
        }
    }
    ~Soxr() override { soxr_delete(st_); }
    void set_ratio(double ratio) override { soxr_set_io_ratio(st_, 1.0 / ratio, first_ ? 0 : 480); first_ = false; }
    size_t process(const int16_t *in, size_t n, int16_t *out, size_t room) override {
        size_t used = 0, made = 0;
        soxr_process(st_, in, n, &used, out, room, &made);
        if (used != n) {
            std::fprintf(stderr, "soxr left input\n");
            std::exit(1);
        }
        return made;
    }

private:
    soxr_t st_;
    bool first_ = true;
};

struct Kind {
    const char *name;
    const char *what;
};
const Kind kKinds[] = {
    {"speex3", "libspeexdsp 1.2.1, quality 3"},
    {"speex5", "libspeexdsp 1.2.1, quality 5"},
    {"src-fastest", "libsamplerate 0.2.2, SRC_SINC_FASTEST"},
    {"src-medium", "libsamplerate 0.2.2, SRC_SINC_MEDIUM_QUALITY"},
    {"soxr-lq", "libsoxr 0.1.3, SOXR_LQ | SOXR_VR"},
    {"soxr-hq", "libsoxr 0.1.3, SOXR_HQ | SOXR_VR"},
};

// The smallest ratio step each one takes (see Speex::set_ratio).
double step_of(const std::string &name) { return name.rfind("speex", 0) == 0 ? 1e-4 : 1e-6; }

std::unique_ptr<Resampler> make(const std::string &name, uint32_t rate) {
    if (name == "speex3") return std::make_unique<Speex>(rate, 3);
    if (name == "speex5") return std::make_unique<Speex>(rate, 5);
    if (name == "src-fastest") return std::make_unique<Src>(SRC_SINC_FASTEST);
    if (name == "src-medium") return std::make_unique<Src>(SRC_SINC_MEDIUM_QUALITY);
    if (name == "soxr-lq") return std::make_unique<Soxr>(SOXR_LQ);
    if (name == "soxr-hq") return std::make_unique<Soxr>(SOXR_HQ);
    std::fprintf(stderr, "unknown resampler %s\n", name.c_str());
    std::exit(2);
}

// Pushes `in` through in periods, the ratio set every period (`step` above
// and below `ratio` in turn, as a control loop moves it, when `wobble`).
std::vector<int16_t> run(Resampler &r, const std::vector<int16_t> &in, uint32_t period, double ratio, bool wobble,
                         double step = 1e-6) {
    std::vector<int16_t> out;
    out.reserve(in.size() + in.size() / 50 + 1024);
    std::vector<int16_t> buf(period * 2 + 64);
    size_t k = 0;
    for (size_t at = 0; at + period <= in.size(); at += period, ++k) {
        r.set_ratio(ratio + (wobble ? ((k % 2) != 0 ? step : -step) : 0.0));
        const size_t made = r.process(in.data() + at, period, buf.data(), buf.size());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(made));
    }
    return out;
}

std::vector<int16_t> tone(uint32_t rate, double seconds) {
    std::vector<int16_t> v(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<int16_t>(std::lround(16384.0 * std::sin(2 * kPi * 1000.0 * static_cast<double>(i) / rate)));
    }
    return v;
}

// THD+N of `y[from..to)` against the best sine of `cycles_per_sample`.
double snr_db(const std::vector<int16_t> &y, size_t from, size_t to, double cycles_per_sample) {
    // Least squares on sin, cos and a constant (3x3 normal equations).
    double m[3][4] = {};
    for (size_t i = from; i < to; ++i) {
        const double w = 2 * kPi * cycles_per_sample * static_cast<double>(i);
        const double b[3] = {std::sin(w), std::cos(w), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) m[r][c] += b[r] * b[c];
            m[r][3] += b[r] * y[i];
        }
    }
    for (int p = 0; p < 3; ++p) {
        for (int r = p + 1; r < 3; ++r) {
            const double f = m[r][p] / m[p][p];
            for (int c = p; c < 4; ++c) m[r][c] -= f * m[p][c];
        }
    }
    double x[3];
    for (int r = 2; r >= 0; --r) {
        double s = m[r][3];
        for (int c = r + 1; c < 3; ++c) s -= m[r][c] * x[c];
        x[r] = s / m[r][r];
    }
    double sig = 0, res = 0;
    for (size_t i = from; i < to; ++i) {
        const double w = 2 * kPi * cycles_per_sample * static_cast<double>(i);
        const double fit = x[0] * std::sin(w) + x[1] * std::cos(w);
        sig += fit * fit;
        const double e = y[i] - fit - x[2];
        res += e * e;
    }
    return 10 * std::log10(sig / res);
}

// The delay the resampler adds, in output samples: where an impulse at input
// sample n0 comes out, less n0 x ratio (a resampler that starts with silence
// shows its delay there), plus the output it still owes for the input it took
// (one that holds input back to look ahead shows it there).
double delay_samples(const std::string &name, uint32_t rate, double ratio) {
    auto r = make(name, rate);
    std::vector<int16_t> in(rate / 2, 0);
    const size_t n0 = rate / 10;
    in[n0] = 16384;
    const std::vector<int16_t> out = run(*r, in, rate / 100, ratio, false);
    size_t k = 0;
    for (size_t i = 1; i < out.size(); ++i) {
        if (std::abs(out[i]) > std::abs(out[k])) k = i;
    }
    double peak = static_cast<double>(k);
    if (k > 0 && k + 1 < out.size()) {  // parabola through the three samples
        const double a = out[k - 1], b = out[k], c = out[k + 1];
        const double den = a - 2 * b + c;
        if (den != 0) peak += 0.5 * (a - c) / den;
    }
    const double owed = static_cast<double>(in.size() - in.size() % (rate / 100)) * ratio - static_cast<double>(out.size());
    return peak - static_cast<double>(n0) * ratio + owed;
}

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Milliseconds of CPU per audio second, best of three runs of `seconds`.
double cpu_ms_per_s(const std::string &name, uint32_t rate, double seconds) {
    const std::vector<int16_t> in = tone(rate, seconds);
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
        auto r = make(name, rate);
        const double t0 = cpu_seconds();
        const std::vector<int16_t> out = run(*r, in, rate / 100, 1.001, true, step_of(name));
        const double t1 = cpu_seconds();
        if (out.size() < in.size()) std::printf("%s", "");
        best = std::min(best, (t1 - t0) * 1000.0 / seconds);
    }
    return best;
}

// The whole compensator's CPU per audio second: a unit's period each turn,
// the FIFO a period off its target so that the resampler is in the path.
double compensator_ms_per_s(unsigned direction, uint32_t rate, double seconds) {
    alsa_usb_drift_config c;
    alsa_usb_drift_config_init(&c, direction, rate);
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
        alsa_usb_drift *d = alsa_usb_drift_create(&c);
        if (d == nullptr) {
            std::fprintf(stderr, "alsa_usb_drift_create failed\n");
            std::exit(1);
        }
        const std::vector<int16_t> in = tone(rate, 1.0);
        std::vector<int16_t> out(alsa_usb_drift_max_frames(d)), period(c.period_frames);
        const size_t turns = static_cast<size_t>(seconds * 100);
        const size_t fill = direction == ALSA_USB_DRIFT_PLAYBACK ? c.target_fill - c.period_frames : c.target_fill + c.period_frames;
        const double t0 = cpu_seconds();
        for (size_t k = 0; k < turns; ++k) {
            const int16_t *p = in.data() + (k % 100) * c.period_frames;
            if (direction == ALSA_USB_DRIFT_PLAYBACK) {
                alsa_usb_drift_playback(d, fill, p, out.data());
            } else {
                const size_t want = alsa_usb_drift_capture_want(d, fill);
                alsa_usb_drift_capture(d, in.data(), want < in.size() ? want : in.size(), period.data());
            }
        }
        const double t1 = cpu_seconds();
        if (alsa_usb_drift_correction_ppm(d) == 0) {
            std::fprintf(stderr, "the resampler never came into the path\n");
            std::exit(1);
        }
        alsa_usb_drift_destroy(d);
        best = std::min(best, (t1 - t0) * 1000.0 / seconds);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--cpu") == 0) {
        const auto rate = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
        const double seconds = std::strtod(argv[4], nullptr);
        auto r = make(argv[2], rate);
        const std::vector<int16_t> out = run(*r, tone(rate, seconds), rate / 100, 1.001, true, step_of(argv[2]));
        std::printf("%zu samples out\n", out.size());
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--compensator") == 0) {
        // For callgrind: S seconds through the compensator at RATE, playback.
        const auto rate = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
        std::printf("%.3f ms\n", compensator_ms_per_s(ALSA_USB_DRIFT_PLAYBACK, rate, std::strtod(argv[3], nullptr)));
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: bench_resamplers [--cpu NAME RATE SECONDS | --compensator RATE SECONDS]\n");
        return 2;
    }
    std::printf("| resampler | rate | delay (samples) | THD+N, ratio 0.999 (dB) | ratio 1.001 (dB) | 1.001, moved every period (dB) | CPU (ms per audio s) |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const uint32_t rate : {48000U, 16000U}) {
        const std::vector<int16_t> in = tone(rate, 10.0);
        const double best = snr_db(in, rate / 10, in.size() - rate / 10, 1000.0 / rate);
        // The 16-bit tone itself, unresampled: the best any row can be.
        std::printf("| (the 16-bit tone itself) | %u | 0 | %.1f | %.1f | %.1f | - |\n", rate, best, best, best);
        for (const Kind &k : kKinds) {
            double q[3];
            int i = 0;
            for (const double ratio : {0.999, 1.001, -1.001}) {
                auto r = make(k.name, rate);
                const std::vector<int16_t> out = run(*r, in, rate / 100, std::fabs(ratio), ratio < 0, step_of(k.name));
                q[i++] = snr_db(out, rate / 2, out.size() - rate / 2, 1000.0 / (rate * std::fabs(ratio)));
            }
            std::printf("| %s | %u | %.1f | %.1f | %.1f | %.1f | %.3f |\n", k.what, rate, delay_samples(k.name, rate, 1.001),
                        q[0], q[1], q[2], cpu_ms_per_s(k.name, rate, 20.0));
            std::fflush(stdout);
        }
    }
    std::printf("\n| the compensator (libsamplerate in the path) | rate | CPU, playback (ms per audio s) | capture |\n");
    std::printf("|---|---|---|---|\n");
    for (const uint32_t rate : {48000U, 16000U}) {
        std::printf("| alsa-usb-drift | %u | %.3f | %.3f |\n", rate, compensator_ms_per_s(ALSA_USB_DRIFT_PLAYBACK, rate, 20.0),
                    compensator_ms_per_s(ALSA_USB_DRIFT_CAPTURE, rate, 20.0));
    }
    return 0;
}
