/* alsa_usb_drift.h: the engine-side drift compensator of libalsa-usb.
 *
 * A USB headset plays and records on its own crystal, up to about 1000 ppm
 * away from the engine's clock, while libalsa-usb moves exact periods.  An
 * engine that produces and consumes one period per period of its own clock
 * therefore sees SSW and SSR fill up or run dry.  This compensator sits
 * between one unit's period and one FIFO: it resamples the engine's
 * periods by a ratio that a control loop moves, from the FIFO's fill at each
 * of the engine's turns, so that the fill stays at its target.  One
 * compensator per direction: the engine's periods into SSW (playback), SSR
 * into the engine's periods (capture).
 *
 * A static library (libalsa-usb-drift.a, resampling with libsamplerate;
 * link -lalsa-usb-drift -lsamplerate -lm, from C too: it needs nothing of
 * the C++ runtime),
 * not part of libalsa-usb.so.1.  Real-time use: alsa_usb_drift_create
 * allocates everything; the per-turn calls allocate nothing, take no lock
 * and make no system call.  One compensator is used by one thread at a
 * time; different compensators are independent.
 *
 * While the correction is exactly 0 (a device at the engine's rate, the
 * first seconds, or bypass), the samples pass unchanged: with bypass at
 * once, otherwise delayed by the resampler's own delay (a whole number of
 * samples, alsa_usb_drift_delay_frames), so that the resampler can take
 * over at a period's edge without a step.
 */
#ifndef ALSA_USB_DRIFT_H
#define ALSA_USB_DRIFT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ALSA_USB_DRIFT_PLAYBACK 0u /* the engine's periods into SSW */
#define ALSA_USB_DRIFT_CAPTURE 1u  /* SSR into the engine's periods */

struct alsa_usb_drift_config {
    unsigned direction;     /* ALSA_USB_DRIFT_PLAYBACK or ALSA_USB_DRIFT_CAPTURE */
    unsigned rate;          /* the unit's sample rate, Hz (8000 to 192000) */
    unsigned period_frames; /* the engine's period, frames (rate / 100 for 10 ms) */
    unsigned target_fill;   /* the FIFO's mean fill to hold, frames, as the engine sees it at
                               its turn before its own transfer (at least one period) */
    unsigned bypass;        /* non-zero: never resample; samples pass unchanged and undelayed */
};

struct alsa_usb_drift;

/* Fills `config` with the defaults for `direction` at `rate`: 10 ms
 * periods, no bypass, and a target of two periods for SSW and two and a
 * half for SSR.  The fill the engine sees moves over up to one period as
 * the pump's whole periods come and go, the loop holds it within three
 * quarters of a period of the target once settled, and while it settles a
 * device 1000 ppm off moves it by up to a period: the targets keep a whole
 * period there for the pump (SSW) or for the engine's read (SSR) at every
 * turn. */
void alsa_usb_drift_config_init(struct alsa_usb_drift_config *config, unsigned direction, unsigned rate);

/* Makes a compensator; NULL when `config` is out of range or memory or the
 * resampler cannot be had.  Call before streaming: it allocates. */
struct alsa_usb_drift *alsa_usb_drift_create(const struct alsa_usb_drift_config *config);
void alsa_usb_drift_destroy(struct alsa_usb_drift *drift);

/* The most frames one turn gives (playback) or asks for (capture): the
 * room the engine's buffer needs. */
size_t alsa_usb_drift_max_frames(const struct alsa_usb_drift *drift);

/* Playback, once per engine turn: `ssw_fill` is SSW's fill now, before this
 * turn's write; `period` the engine's period_frames samples.  Writes the
 * samples to put into SSW into `out` (room for alsa_usb_drift_max_frames)
 * and returns their count.  The engine writes them all: when SSW has no
 * room for alsa_usb_drift_max_frames it skips the call and owes the
 * period, and feeds what it owes (a call each) once SSW is below the
 * target again. */
size_t alsa_usb_drift_playback(struct alsa_usb_drift *drift, size_t ssw_fill, const int16_t *period, int16_t *out);

/* Capture, once per engine turn, in two steps: alsa_usb_drift_capture_want
 * with SSR's fill now, before this turn's read, says how many samples to
 * read from SSR; alsa_usb_drift_capture takes the `got` samples read (fewer
 * when SSR had fewer: the rest of the period is silence) and writes the
 * engine's period_frames samples into `period`.  When short reads have
 * added up to half a period or more (the pump was held back), the missing
 * samples that come in within a second are asked for beyond the turn's
 * own and dropped, so that the sound is back in step with the device. */
size_t alsa_usb_drift_capture_want(struct alsa_usb_drift *drift, size_t ssr_fill);
void alsa_usb_drift_capture(struct alsa_usb_drift *drift, const int16_t *in, size_t got, int16_t *period);

/* The correction in force (the resampler's ratio less 1) and the device's
 * rate against the engine's as measured, both in ppm. */
double alsa_usb_drift_correction_ppm(const struct alsa_usb_drift *drift);
double alsa_usb_drift_measured_ppm(const struct alsa_usb_drift *drift);

/* Samples the compensator delays by while the correction is 0 and not
 * bypassed: the resampler's own delay at ratio 1. */
size_t alsa_usb_drift_delay_frames(const struct alsa_usb_drift *drift);

/* Starts again as after create, without allocating: after the library
 * reported an xrun, or the unit was connected again. */
void alsa_usb_drift_restart(struct alsa_usb_drift *drift);

#ifdef __cplusplus
}
#endif

#endif
