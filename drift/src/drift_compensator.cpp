// The drift compensator of alsa_usb_drift.h: the control loop of
// drift_control.* and a libsamplerate resampler between one unit's periods
// and one FIFO.  All memory is taken in alsa_usb_drift_create; the per-turn
// functions are real-time code (no allocation, lock or system call:
// libsamplerate's src_process does none either).
//
// Until the loop first asks for a correction other than 0 the samples take
// a delay line as long as the resampler's own delay, and the resampler runs
// beside it at ratio 1 on the same samples, its output unused.  When the
// correction leaves 0 the resampler's output takes over at the period's
// edge, where it continues the delay line's sample for sample (a windowed
// sinc at ratio 1 gives its input back to within the float conversion), and
// the ratio then moves from 1 at the loop's bounded slew: no step.
#include "alsa_usb_drift.h"

#include <samplerate.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "drift_constants.h"
#include "drift_control.h"

using alsa_usb_drift_detail::ControlState;

namespace {

// libsamplerate's fastest windowed sinc: 90 dB against the ideal tone at
// ratio 1 +- 1000 ppm, 20 samples of delay, 3.4 ms of CPU per audio second
// at 48 kHz on x86-64 (drift/bench/bench_resamplers).
constexpr int kConverter = SRC_SINC_FASTEST;

// Capture: samples of resampled audio kept in hand beyond the period the
// engine takes, so that a turn on which the resampler gives a sample fewer
// still has a whole period to hand out.
constexpr size_t kStageMargin = 8;

// Capture: periods of a short read's late samples that one turn may drop
// beyond its own read (a pump held back 80 ms is made up in four turns).
constexpr size_t kDropPeriods = 2;

// Capture: share of the stage's deviation from kStageMargin that one turn's
// input makes up (the stage then settles in a few turns and never runs dry).
constexpr double kStageGain = 0.25;

}  // namespace

struct alsa_usb_drift {
    alsa_usb_drift_config config{};
    size_t period = 0;
    size_t max_frames = 0;
    SRC_STATE *src = nullptr;
    size_t resampler_delay = 0;  // the resampler's delay at ratio 1, samples
    size_t delay = 0;            // the delay line's length

    ControlState control;
    double moved = 0;         // samples the engine has written to SSW or read from SSR
    double correction = 0;    // in force this turn
    bool engaged = false;     // the resampler's output is in use
    double want_carry = 0;    // capture: the fraction of a sample not yet asked for
    size_t asked = 0;         // capture: what the last capture_want asked for, the drop included
    size_t dropping = 0;      // capture: of those, the late samples of a short read, to drop

    float *in_f = nullptr;    // max_frames samples
    float *out_f = nullptr;   // max_frames samples
    int16_t *line = nullptr;  // the delay line, `delay` samples
    size_t line_at = 0;
    int16_t *stage = nullptr;  // capture: resampled samples not yet handed out
    size_t stage_size = 0, stage_fill = 0;
};

namespace {

// The C library's heap rather than the C++ one, so that a host written in
// C links the static library with -lsamplerate -lm alone.
template <typename T>
T *take(size_t n) {
    return static_cast<T *>(std::calloc(n, sizeof(T)));
}

void free_all(alsa_usb_drift *d) {
    if (d->src != nullptr) {
        src_delete(d->src);
    }
    std::free(d->in_f);
    std::free(d->out_f);
    std::free(d->line);
    std::free(d->stage);
    d->~alsa_usb_drift();
    std::free(d);
}

bool valid(const alsa_usb_drift_config &c) {
    return (c.direction == ALSA_USB_DRIFT_PLAYBACK || c.direction == ALSA_USB_DRIFT_CAPTURE) && c.rate >= 8000 &&
           c.rate <= 192000 && c.period_frames >= 16 && c.period_frames <= c.rate && c.target_fill >= c.period_frames;
}

// Passes `n` samples through the delay line.
void through_line(alsa_usb_drift *d, const int16_t *in, size_t n, int16_t *out) {
    if (d->delay == 0) {
        std::memcpy(out, in, n * sizeof *in);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const int16_t x = in[i];
        out[i] = d->line[d->line_at];
        d->line[d->line_at] = x;
        d->line_at = d->line_at + 1 == d->delay ? 0 : d->line_at + 1;
    }
}

// Resamples `n` samples at `ratio` (output per input) into out_f; returns
// the samples made, at most `room`.
size_t resample(alsa_usb_drift *d, const int16_t *in, size_t n, double ratio, size_t room) {
    src_short_to_float_array(in, d->in_f, static_cast<int>(n));
    SRC_DATA data{};
    data.data_in = d->in_f;
    data.input_frames = static_cast<long>(n);
    data.data_out = d->out_f;
    data.output_frames = static_cast<long>(room);
    data.src_ratio = ratio;
    if (src_process(d->src, &data) != 0) {
        return 0;
    }
    return static_cast<size_t>(data.output_frames_gen);
}

void reset(alsa_usb_drift *d) {
    const alsa_usb_drift_config &c = d->config;
    alsa_usb_drift_detail::control_init(d->control, static_cast<double>(c.period_frames) / c.rate, c.period_frames,
                                        c.target_fill, c.direction == ALSA_USB_DRIFT_CAPTURE);
    d->moved = 0;
    d->correction = 0;
    d->engaged = false;
    d->want_carry = 0;
    d->asked = 0;
    d->dropping = 0;
    d->line_at = 0;
    if (d->line != nullptr) {
        std::memset(d->line, 0, d->delay * sizeof *d->line);
    }
    if (d->src != nullptr) {
        src_reset(d->src);
        src_set_ratio(d->src, 1.0);
    }
    // The stage starts with as many samples as the resampler holds back
    // plus the margin, all silence: the delay line's length.
    d->stage_fill = d->stage != nullptr ? d->delay : 0;
    if (d->stage != nullptr) {
        std::memset(d->stage, 0, d->stage_fill * sizeof *d->stage);
    }
}

// The resampler's delay at ratio 1: the samples it has not yet given back
// after a few periods of silence.
size_t measure_resampler_delay(alsa_usb_drift *d) {
    size_t in = 0, out = 0;
    for (size_t i = 0; i < d->period; ++i) {
        d->in_f[i] = 0.0F;
    }
    for (int turn = 0; turn < 4; ++turn) {
        SRC_DATA data{};
        data.data_in = d->in_f;
        data.input_frames = static_cast<long>(d->period);
        data.data_out = d->out_f;
        data.output_frames = static_cast<long>(d->max_frames);
        data.src_ratio = 1.0;
        if (src_process(d->src, &data) != 0) {
            return 0;
        }
        in += d->period;
        out += static_cast<size_t>(data.output_frames_gen);
    }
    src_reset(d->src);
    return in - out;
}

}  // namespace

extern "C" {

void alsa_usb_drift_config_init(alsa_usb_drift_config *config, unsigned direction, unsigned rate) {
    *config = alsa_usb_drift_config{};
    config->direction = direction;
    config->rate = rate;
    config->period_frames = rate / 100;
    // SSR's half period more: there the staircase lies below the true fill
    // (the pump's period arrives whole), and while the loop settles a slow
    // device drains SSR by up to a period before its rate is known.
    config->target_fill = 2 * config->period_frames + (direction == ALSA_USB_DRIFT_CAPTURE ? config->period_frames / 2 : 0);
}

alsa_usb_drift *alsa_usb_drift_create(const alsa_usb_drift_config *config) {
    if (config == nullptr || !valid(*config)) {
        return nullptr;
    }
    void *memory = std::calloc(1, sizeof(alsa_usb_drift));
    if (memory == nullptr) {
        return nullptr;
    }
    auto *d = new (memory) alsa_usb_drift;
    d->config = *config;
    d->period = config->period_frames;
    // The most one turn moves: a period at the bound, the capture stage's
    // make-up, and a few samples of the resampler's rounding; a capture
    // turn also the late samples it drops.
    d->max_frames = static_cast<size_t>(std::ceil(static_cast<double>(d->period) *
                                                  (1.0 + alsa_usb_drift_detail::kBound) * (1.0 + kStageGain))) +
                    kStageMargin + 16;
    if (config->direction == ALSA_USB_DRIFT_CAPTURE && !config->bypass) {
        d->max_frames += kDropPeriods * d->period;
    }
    if (!config->bypass) {
        int error = 0;
        d->src = src_new(kConverter, 1, &error);
        d->in_f = take<float>(d->max_frames);
        d->out_f = take<float>(d->max_frames);
        if (d->src == nullptr || d->in_f == nullptr || d->out_f == nullptr) {
            free_all(d);
            return nullptr;
        }
        d->resampler_delay = measure_resampler_delay(d);
        d->delay = d->resampler_delay + (config->direction == ALSA_USB_DRIFT_CAPTURE ? kStageMargin : 0);
        d->line = take<int16_t>(d->delay + 1);
        if (config->direction == ALSA_USB_DRIFT_CAPTURE) {
            d->stage_size = d->max_frames + d->delay + d->period;
            d->stage = take<int16_t>(d->stage_size);
        }
        if (d->line == nullptr || (config->direction == ALSA_USB_DRIFT_CAPTURE && d->stage == nullptr)) {
            free_all(d);
            return nullptr;
        }
    }
    reset(d);
    return d;
}

void alsa_usb_drift_destroy(alsa_usb_drift *drift) {
    if (drift != nullptr) {
        free_all(drift);
    }
}

size_t alsa_usb_drift_max_frames(const alsa_usb_drift *drift) { return drift->max_frames; }

size_t alsa_usb_drift_playback(alsa_usb_drift *d, size_t ssw_fill, const int16_t *period, int16_t *out) {
    const double u = alsa_usb_drift_detail::control_step(d->control, static_cast<double>(ssw_fill), d->moved);
    size_t n = d->period;
    if (d->config.bypass) {
        std::memcpy(out, period, n * sizeof *out);
    } else {
        if (!d->engaged && u != 0) {
            d->engaged = true;
        }
        d->correction = d->engaged ? u : 0;
        const size_t made = resample(d, period, d->period, 1.0 + d->correction, d->max_frames);
        if (d->engaged) {
            src_float_to_short_array(d->out_f, out, static_cast<int>(made));
            n = made;
        } else {
            through_line(d, period, d->period, out);
        }
    }
    d->moved += static_cast<double>(n);
    return n;
}

size_t alsa_usb_drift_capture_want(alsa_usb_drift *d, size_t ssr_fill) {
    const double fill = static_cast<double>(ssr_fill);
    const double u = alsa_usb_drift_detail::control_step(d->control, fill, d->moved);
    if (d->config.bypass) {
        d->asked = d->period;
        return d->period;
    }
    // The late samples of an earlier short read, read first and dropped:
    // the silence that stood in for them has been handed out already.
    d->dropping = static_cast<size_t>(alsa_usb_drift_detail::control_drop(
        d->control, fill, static_cast<double>(kDropPeriods * d->period)));
    if (!d->engaged && u != 0) {
        d->engaged = true;
    }
    d->correction = d->engaged ? u : 0;
    if (!d->engaged) {
        d->asked = d->dropping + d->period;
        return d->asked;
    }
    // Enough input for a period of output, and a share of what the stage
    // lacks beyond it (or has too much of).
    const double short_of = static_cast<double>(kStageMargin) - static_cast<double>(d->stage_fill);
    double want = (static_cast<double>(d->period) + kStageGain * short_of) * (1.0 + d->correction) + d->want_carry;
    want = want < 0 ? 0 : want;
    const double whole = std::floor(want);
    d->want_carry = want - whole;
    const auto n = static_cast<size_t>(whole);
    const size_t most = d->max_frames - d->dropping;
    d->asked = d->dropping + (n < most ? n : most);
    return d->asked;
}

void alsa_usb_drift_capture(alsa_usb_drift *d, const int16_t *in, size_t got, int16_t *period) {
    got = got < d->max_frames ? got : d->max_frames;
    d->moved += static_cast<double>(got);
    alsa_usb_drift_detail::control_read(d->control, static_cast<double>(d->asked), static_cast<double>(got));
    const size_t drop = got < d->dropping ? got : d->dropping;
    in += drop;
    got -= drop;
    d->dropping = 0;
    const size_t n = d->period;
    if (d->config.bypass) {
        const size_t take = got < n ? got : n;
        std::memcpy(period, in, take * sizeof *in);
        std::memset(period + take, 0, (n - take) * sizeof *period);
        return;
    }
    // The resampler's output joins the stage (in use or not: it must stay
    // aligned with the delay line until it takes over).
    const size_t room = d->stage_size - d->stage_fill;
    const size_t made = resample(d, in, got, 1.0 / (1.0 + d->correction), room < d->max_frames ? room : d->max_frames);
    src_float_to_short_array(d->out_f, d->stage + d->stage_fill, static_cast<int>(made));
    d->stage_fill += made;
    const size_t take = d->stage_fill < n ? d->stage_fill : n;
    if (d->engaged) {
        std::memcpy(period, d->stage, take * sizeof *period);
        std::memset(period + take, 0, (n - take) * sizeof *period);
    } else {
        const size_t line = got < n ? got : n;
        through_line(d, in, line, period);
        std::memset(period + line, 0, (n - line) * sizeof *period);
    }
    std::memmove(d->stage, d->stage + take, (d->stage_fill - take) * sizeof *d->stage);
    d->stage_fill -= take;
}

double alsa_usb_drift_correction_ppm(const alsa_usb_drift *drift) { return drift->correction * 1e6; }

double alsa_usb_drift_measured_ppm(const alsa_usb_drift *drift) { return drift->control.rate * 1e6; }

size_t alsa_usb_drift_delay_frames(const alsa_usb_drift *drift) { return drift->delay; }

void alsa_usb_drift_restart(alsa_usb_drift *drift) { reset(drift); }

}  // extern "C"
