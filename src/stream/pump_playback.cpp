// css_to_usb_handler: the playback pump of one unit, SSW -> USB speaker.
//
// Real-time code.  After start-up the loop allocates nothing, takes no lock
// and prints only the failure line; its buffers are fixed arrays on the
// thread's own stack.  Its waits are exactly these: 10 ms while the unit has
// no PCM or the speaker path is off, 1 ms while SSW holds less than a
// period, and inside pcm_write_frames the poll wait for room in the device.
// A complete period in SSW is therefore picked up within about 1 ms.  At a
// start-up fill below the whole buffer, poll reports room only once the
// device's queue has fallen below that fill, so the pump still wakes once a
// period and the surplus of a host that writes ahead stays in SSW.
//
// Cancellation is deferred: pthread_testcancel at the top of every turn,
// usleep, and poll/usleep inside pcm_write_frames.  The descriptor array is
// freed by the cleanup routine however the thread ends.
#include <errno.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "open/alsa_stack.h"
#include "state/limits.h"
#include "state/log_value.h"
#include "state/unit_status.h"
#include "state/unit_table.h"
#include "stream/pump_lines.h"
#include "stream/pumps.h"
#include "stream/sample_utils.h"
#include "stream/timing.h"
#include "stream/transfer.h"

namespace alsa_usb {
namespace {

// Makes poll report room only once the queue has fallen below `depth`
// periods, so that each period written brings it back to `depth` and no
// further, however far SSW runs ahead.  The wake-up threshold is the
// software parameter avail_min.  The start threshold becomes the whole
// fill: the stream starts only once `depth` periods are queued, at start-up
// and after every underrun, so a recovered stream has the chosen margin from
// its first frame instead of one period that the host's pace, equal to the
// device's, never adds to.  The hardware parameters (an 80 ms buffer) and
// the poll waits stay as the open set them.  Start-up only: the container
// is on this function's stack.  Both values go to ALSA in one call; when it
// refuses, neither applies, the line says so and the pump goes on filling
// the buffer.
void hold_queue_depth(int u, snd_pcm_t *pcm, snd_pcm_uframes_t period, int depth) {
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t device_period = 0;
    int err = snd_pcm_get_params(pcm, &buffer, &device_period);
    if (err == 0) {
        // Refill with (depth - 1) periods still queued, but never with less
        // than half a period left.
        const snd_pcm_uframes_t margin = period / kRefillMarginDivisor;
        const snd_pcm_uframes_t left = static_cast<snd_pcm_uframes_t>(depth - 1) * period;
        const snd_pcm_uframes_t at_refill = left > margin ? left : margin;
        // A whole period must fit when poll wakes, or the write would be cut.
        const snd_pcm_uframes_t avail_min = buffer >= at_refill + period ? buffer - at_refill : period;
        snd_pcm_sw_params_t *sw = ALSA_USB_STACK_CONTAINER(snd_pcm_sw_params);
        err = snd_pcm_sw_params_current(pcm, sw);
        if (err == 0) {
            err = snd_pcm_sw_params_set_avail_min(pcm, sw, avail_min);
        }
        if (err == 0) {
            err = snd_pcm_sw_params_set_start_threshold(pcm, sw, static_cast<snd_pcm_uframes_t>(depth) * period);
        }
        if (err == 0) {
            err = snd_pcm_sw_params(pcm, sw);
        }
    }
    if (err != 0) {
        pump_printf("css_to_usb_handler: unit %d cannot hold its queue at %d periods (%d), it fills the buffer\n", u,
                    depth, err);
    }
}

// Ends the pump by itself: publishes why for libalsa_pcm_status, then exits.
[[noreturn]] void end_pump(int u, int code) {
    publish_pump_end(u, kPlayback, code);
    pthread_exit(nullptr);
}

}  // namespace

void *css_to_usb_handler(void *arg) {
    const int u = *static_cast<const int *>(arg);
    // The open refused every stream whose period would not fit these.
    int16_t device[kMaxPeriodBytes / kSampleBytes];
    int16_t mono[kMaxPeriodFrames];

    (void)prctl(PR_SET_NAME, "ALSACssToUsbHdlr", 0, 0, 0);
    snd_pcm_t *const start_pcm = pcm_handle[u][kPlayback];
    if (start_pcm == nullptr) {
        pump_printf("css_to_usb_handler: unit %d has no playback PCM, exit thread\n", u);
        end_pump(u, -EBADF);
    }
    if (play_period_bytes[u] > sizeof device || play_period_frames[u] > kMaxPeriodFrames) {
        pump_printf("css_to_usb_handler: unit %d period of %u bytes does not fit, exit thread\n", u,
                    play_period_bytes[u]);
        end_pump(u, -ENOBUFS);
    }
    pump_printf("resetting all the pcm channels: USBSpk[%lx]\n", log_value(start_pcm));
    (void)snd_pcm_drain(start_pcm);
    (void)snd_pcm_prepare(start_pcm);

    struct pollfd *pfds = nullptr;
    int nfds = 0;
    if (const int err = pcm_get_poll_fds(start_pcm, &nfds, &pfds); err != 0) {
        end_pump(u, err);
    }
    pthread_cleanup_push(cleanup_free, pfds);

    // The host's fill (8 unless it chose another when connect created this
    // pump) of silence ahead of the first audio: at 8 the whole 80 ms
    // buffer.  At 8 the first write starts the stream (its start threshold
    // is one period); below 8 the last one does (the threshold is the fill).
    // Results are not examined.
    const int depth = play_prefill_periods[u];
    if (depth != kDefaultPrefillPeriods) {
        hold_queue_depth(u, start_pcm, play_period_frames[u], depth);
    }
    std::memset(device, 0, play_period_bytes[u]);
    for (int i = 0; i < depth; ++i) {
        (void)pcm_write_frames(start_pcm, device, play_period_frames[u], pfds, nfds);
    }

    for (;;) {
        pthread_testcancel();
        snd_pcm_t *const pcm = pcm_handle[u][kPlayback];
        const uint32_t frames = play_period_frames[u];
        // No period to move at all is idling too; it would otherwise spin.
        if (pcm == nullptr || frames == 0) {
            (void)usleep(kIdleUs);
            continue;
        }
        if (usb_spk_active.load(std::memory_order_relaxed) == 0) {
            // The unit's audio stays in SSW; the device plays out and underruns.
            (void)usleep(kIdleUs);
            continue;
        }
        DspFifoHandle ssw = cssunit_write_fifo[u];
        if (frames > dspfifo_samples_available(ssw)) {
            (void)usleep(kFifoWaitUs);
            continue;
        }
        (void)dspfifo_read(ssw, mono, frames);

        const uint32_t channels = play_channel_count[u];
        int r = 0;
        if (channels == 1) {
            r = pcm_write_frames(pcm, mono, frames, pfds, nfds);
        } else {
            widen(device, mono, frames, channels);
            r = pcm_write_frames(pcm, device, frames, pfds, nfds);
        }
        if (r == -EPIPE) {
            // The rest of the period is dropped.  A device that keeps
            // failing this way would make the loop spin, so pause 1 ms.
            (void)usleep(kFifoWaitUs);
        } else if (r < 0) {
            pump_printf("write to USB Spk failed, exit thread: %d\n", r);
            pump_failed[u].store(1, std::memory_order_relaxed);
            end_pump(u, r);
        }
    }
    pthread_cleanup_pop(0);
}

}  // namespace alsa_usb
