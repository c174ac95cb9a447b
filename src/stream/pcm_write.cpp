// pcm_write_frames: one whole block into a playback PCM, on the playback pump.
//
// While the stream runs the routine waits in poll() for POLLOUT; otherwise
// it writes at once, which is how the first write of a prepared stream
// starts it.  Underruns never reach the caller: POLLERR in XRUN prepares the
// stream again ("wait underrun"), and a write that fails in XRUN pauses
// 100 ms, prepares and retries ("underrun"), with the same block.
//
// Cancellation points: pthread_testcancel at every pass, poll, usleep.
// Real-time path: no allocation, no lock, no print but the two xrun lines.
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include "stream/pump_lines.h"
#include "stream/timing.h"
#include "stream/transfer.h"

namespace alsa_usb {
namespace {

enum class Wait { kWritable, kRecovered, kFailed };

// Blocks until the running stream can take frames.  A wake with neither
// POLLERR nor POLLOUT polls again at once; when that happens twice in a
// row, poll is returning without waiting (a descriptor in a state the PCM
// does not report), so every further retry first sleeps 1 ms instead of
// spinning.
Wait wait_writable(snd_pcm_t *pcm, struct pollfd *pfds, int nfds) {
    for (int empty_wakes = 0;; ++empty_wakes) {
        if (empty_wakes > 1) {
            (void)usleep(kStallPauseUs);
        }
        const unsigned short revents = wait_pcm_events(pcm, pfds, nfds);
        if ((revents & POLLERR) != 0) {
            if (snd_pcm_state(pcm) != SND_PCM_STATE_XRUN) {
                return Wait::kFailed;
            }
            (void)snd_pcm_prepare(pcm);
            pump_printf("%llu wait underrun\n", static_cast<unsigned long long>(monotonic_ns()));
            return Wait::kRecovered;
        }
        if ((revents & POLLOUT) != 0) {
            return Wait::kWritable;
        }
    }
}

}  // namespace

int pcm_write_frames(snd_pcm_t *pcm, const void *block, snd_pcm_uframes_t frames, struct pollfd *pfds, int nfds) {
    if (pcm == nullptr) {
        return -22;
    }
    const auto *bytes = static_cast<const unsigned char *>(block);
    snd_pcm_uframes_t accepted = 0;
    ssize_t offset = 0;
    int stalled_passes = 0;  // passes in a row in which the device took nothing

    for (bool first = true;; first = false) {
        if (!first && accepted == frames) {
            return static_cast<int>(frames);
        }
        pthread_testcancel();

        const bool running = snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING;
        if (running) {
            const Wait wait = wait_writable(pcm, pfds, nfds);
            if (wait == Wait::kFailed) {
                return -5;
            }
            if (wait == Wait::kRecovered) {
                stalled_passes = 0;
                continue;
            }
        }

        const snd_pcm_sframes_t r = snd_pcm_writei(pcm, bytes + offset, frames - accepted);
        if (r > 0 || (r == 0 && accepted == frames)) {
            accepted += static_cast<snd_pcm_uframes_t>(r);
            offset = snd_pcm_frames_to_bytes(pcm, static_cast<snd_pcm_sframes_t>(accepted));
            stalled_passes = 0;
            continue;
        }
        if (r == 0 || r == -EAGAIN) {
            // Retried at once; in a running stream the poll wait paces the
            // retry.  When the device keeps taking nothing, pause between
            // passes: 1 ms when poll keeps reporting room it does not have,
            // the 100 ms of a stuck stream when there is no poll wait at all.
            if (++stalled_passes > 1) {
                (void)usleep(running ? kStallPauseUs : kRecoveryPauseUs);
            }
            continue;
        }
        if (snd_pcm_state(pcm) != SND_PCM_STATE_XRUN) {
            return static_cast<int>(r);
        }
        (void)usleep(kRecoveryPauseUs);
        (void)snd_pcm_prepare(pcm);
        pump_printf("%llu underrun\n", static_cast<unsigned long long>(monotonic_ns()));
        stalled_passes = 0;
    }
}

}  // namespace alsa_usb
