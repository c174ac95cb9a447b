// usb_to_css_handler: the capture pump of one unit, USB microphone -> SSR.
//
// Real-time code.  After start-up the loop allocates nothing, takes no lock
// and prints only the overrun and failure lines; its buffers are fixed
// arrays on the thread's own stack.  Its waits: 10 ms while the unit has no
// PCM or the USB path is off, 1 ms while SSR has no room for more than a
// period, 100 ms before a stream found in an unexpected state is prepared
// again, and in the read cycle the poll wait for the device to report a
// period (avail_min is one period, so a cycle is normally one wait and one
// read).
//
// Cancellation is deferred: pthread_testcancel at the top of every turn,
// usleep, and the poll of the read cycle.  The descriptor array is freed by
// the cleanup routine however the thread ends.
#include <errno.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "state/limits.h"
#include "state/log_value.h"
#include "state/unit_status.h"
#include "state/unit_table.h"
#include "stream/pumps.h"
#include "stream/transfer.h"

namespace alsa_usb {
namespace {

constexpr useconds_t kIdleUs = 10000;
constexpr useconds_t kFifoWaitUs = 1000;
constexpr useconds_t kRecoveryPauseUs = 100000;
constexpr useconds_t kStallPauseUs = 1000;

enum class Cycle { kComplete, kOverrun, kFailed };

// Reads exactly `period` frames into `frames`, in as many reads as the
// device needs.  A wake or read that brings nothing is retried at once;
// when that repeats, poll is returning without waiting, so every further
// retry first sleeps 1 ms instead of spinning.
// A failed cycle leaves its code in `error`.
Cycle read_period(snd_pcm_t *pcm, int16_t *frames, uint32_t period, struct pollfd *pfds, int nfds, int &error) {
    auto *bytes = reinterpret_cast<unsigned char *>(frames);
    snd_pcm_uframes_t got = 0;
    ssize_t offset = 0;
    int empty_wakes = 0;
    for (;;) {
        if (empty_wakes > 1) {
            (void)usleep(kStallPauseUs);
        }
        const unsigned short revents = wait_pcm_events(pcm, pfds, nfds);
        if ((revents & POLLERR) != 0) {
            if (snd_pcm_state(pcm) == SND_PCM_STATE_XRUN) {
                return Cycle::kOverrun;
            }
            error = -EIO;
            return Cycle::kFailed;
        }
        if ((revents & POLLIN) == 0) {
            ++empty_wakes;
            continue;
        }
        const snd_pcm_sframes_t r = snd_pcm_readi(pcm, bytes + offset, period - got);
        if (r == -EPIPE) {
            return Cycle::kOverrun;
        }
        if (r < 0) {
            error = static_cast<int>(r);
            return Cycle::kFailed;
        }
        got += static_cast<snd_pcm_uframes_t>(r);
        offset = snd_pcm_frames_to_bytes(pcm, static_cast<snd_pcm_sframes_t>(got));
        if (got == period) {
            return Cycle::kComplete;
        }
        empty_wakes = r == 0 ? empty_wakes + 1 : 0;
    }
}

// The first sample of every frame of `channels` samples.
void first_of_each_frame(int16_t *mono, const int16_t *frames, uint32_t count, uint32_t channels) {
    for (uint32_t i = 0; i < count; ++i) {
        mono[i] = frames[static_cast<size_t>(i) * channels];
    }
}

// Ends the pump by itself: publishes why for libalsa_pcm_status, then exits.
[[noreturn]] void end_pump(int u, int code) {
    publish_pump_end(u, kCapture, code);
    pthread_exit(nullptr);
}

[[noreturn]] void fail(int u, int code) {
    std::puts("read failed, exit thread");
    pump_failed[u] = 1;
    end_pump(u, code);
}

}  // namespace

void *usb_to_css_handler(void *arg) {
    const int u = *static_cast<const int *>(arg);
    // The open refused every stream whose period would not fit these.
    int16_t frames[kMaxPeriodBytes / kSampleBytes];
    int16_t mono[kMaxPeriodFrames];

    (void)prctl(PR_SET_NAME, "ALSAUsbToCssHdlr", 0, 0, 0);
    snd_pcm_t *const start_pcm = pcm_handle[u][kCapture];
    if (start_pcm == nullptr) {
        std::printf("usb_to_css_handler: unit %d has no capture PCM, exit thread\n", u);
        end_pump(u, -EBADF);
    }
    if (cap_period_bytes[u] > sizeof frames || cap_period_frames[u] > kMaxPeriodFrames) {
        std::printf("usb_to_css_handler: unit %d period of %u bytes does not fit, exit thread\n", u,
                    cap_period_bytes[u]);
        end_pump(u, -ENOBUFS);
    }
    std::printf("resetting all pcm channels: USBmic[%lx]\n", log_value(start_pcm));
    (void)snd_pcm_drain(start_pcm);
    (void)snd_pcm_prepare(start_pcm);  // left prepared; a turn starts it

    struct pollfd *pfds = nullptr;
    int nfds = 0;
    if (const int err = pcm_get_poll_fds(start_pcm, &nfds, &pfds); err != 0) {
        end_pump(u, err);
    }
    pthread_cleanup_push(cleanup_free, pfds);

    bool overran = false;  // the last turn that read ended in an overrun
    for (;;) {
        pthread_testcancel();
        if (pcm_handle[u][kCapture] == nullptr) {
            (void)usleep(kIdleUs);
            continue;
        }
        DspFifoHandle ssr = cssunit_read_fifo[u];
        const uint32_t room = dspfifo_samples_free(ssr);
        const uint32_t period = cap_period_frames[u];
        if (period >= room) {
            (void)usleep(kFifoWaitUs);
            continue;
        }
        if (usb_path_active.load(std::memory_order_relaxed) == 0 && period != 0) {
            (void)usleep(kIdleUs);
            continue;
        }
        snd_pcm_t *const pcm = pcm_handle[u][kCapture];
        if (pcm == nullptr) {
            fail(u, -EBADF);
        }
        const snd_pcm_state_t state = snd_pcm_state(pcm);
        if (state == SND_PCM_STATE_PREPARED) {
            (void)snd_pcm_start(pcm);
            continue;
        }
        if (state != SND_PCM_STATE_RUNNING) {
            (void)usleep(kRecoveryPauseUs);
            (void)snd_pcm_prepare(pcm);
            continue;
        }

        int error = 0;
        const Cycle cycle = read_period(pcm, frames, period, pfds, nfds, error);
        if (cycle == Cycle::kFailed) {
            fail(u, error);
        }
        if (cycle == Cycle::kOverrun) {
            // The partial period is dropped.  An overrun straight after the
            // previous one means the device reports data it cannot deliver;
            // pause 1 ms so that such a device cannot make the loop spin.
            std::printf("%llu overrun\n", static_cast<unsigned long long>(monotonic_ns()));
            (void)snd_pcm_prepare(pcm);
            if (overran) {
                (void)usleep(kStallPauseUs);
            }
            overran = true;
            continue;
        }
        overran = false;
        if (period == 0) {
            // Nothing to deliver; without a pause this would spin.
            (void)usleep(kIdleUs);
            continue;
        }
        const uint32_t channels = cap_channel_count[u];
        if (channels == 1) {
            (void)dspfifo_write(ssr, frames, period);
        } else {
            if (channels == 2) {
                stereo_to_mono_samples(mono, frames, static_cast<int32_t>(period));
            } else {
                first_of_each_frame(mono, frames, period, channels);
            }
            (void)dspfifo_write(ssr, mono, period);
        }
    }
    pthread_cleanup_pop(0);
}

}  // namespace alsa_usb
