// css_to_usb_handler: the playback pump of one unit, SSW -> USB speaker.
//
// Real-time code.  After start-up the loop allocates nothing, takes no lock
// and prints only the failure line; its buffers are fixed arrays on the
// thread's own stack.  Its waits are exactly these: 10 ms while the unit has
// no PCM or the speaker path is off, 1 ms while SSW holds less than a
// period, and inside pcm_write_frames the poll wait for room in the device.
// A complete period in SSW is therefore picked up within about 1 ms.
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
constexpr int kPrefillPeriods = 8;  // 8 x 10 ms fill the 80 ms device buffer

// Ends the pump by itself: publishes why for libalsa_pcm_status, then exits.
[[noreturn]] void end_pump(int u, int code) {
    publish_pump_end(u, kPlayback, code);
    pthread_exit(nullptr);
}

// One mono period for a device frame of `channels` samples: every channel
// gets the sample (left/right pairs for a stereo speaker).
void widen(int16_t *frames, const int16_t *mono, uint32_t count, uint32_t channels) {
    if (channels == 2) {
        for (size_t i = 0; i < count; ++i) {
            frames[2 * i] = frames[2 * i + 1] = mono[i];
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        for (size_t c = 0; c < channels; ++c) {
            frames[i * channels + c] = mono[i];
        }
    }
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
        std::printf("css_to_usb_handler: unit %d has no playback PCM, exit thread\n", u);
        end_pump(u, -EBADF);
    }
    if (play_period_bytes[u] > sizeof device || play_period_frames[u] > kMaxPeriodFrames) {
        std::printf("css_to_usb_handler: unit %d period of %u bytes does not fit, exit thread\n", u,
                    play_period_bytes[u]);
        end_pump(u, -ENOBUFS);
    }
    std::printf("resetting all the pcm channels: USBSpk[%lx]\n", log_value(start_pcm));
    (void)snd_pcm_drain(start_pcm);
    (void)snd_pcm_prepare(start_pcm);

    struct pollfd *pfds = nullptr;
    int nfds = 0;
    if (const int err = pcm_get_poll_fds(start_pcm, &nfds, &pfds); err != 0) {
        end_pump(u, err);
    }
    pthread_cleanup_push(cleanup_free, pfds);

    // 80 ms of silence ahead of the first audio; the first write starts the
    // stream (its start threshold is one period).  Results are not examined.
    std::memset(device, 0, play_period_bytes[u]);
    for (int i = 0; i < kPrefillPeriods; ++i) {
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
            std::printf("write to USB Spk failed, exit thread: %d\n", r);
            pump_failed[u] = 1;
            end_pump(u, r);
        }
    }
    pthread_cleanup_pop(0);
}

}  // namespace alsa_usb
