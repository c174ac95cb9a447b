// Routines the two pumps share: whole-block writes with underrun recovery,
// the poll descriptor array, and the log timestamp.
#pragma once

#include <poll.h>
#include <time.h>

#include <cstdint>

#include <alsa/asoundlib.h>

#include "alsa_usb.h"

namespace alsa_usb {

// Writes the whole block of `frames` interleaved frames to a non-blocking
// playback PCM, waiting on its descriptors while it runs and recovering
// from underruns by itself.  The block length, -22 for a null handle, -5 for
// POLLERR outside an underrun, or the failed write's code otherwise.
int pcm_write_frames(snd_pcm_t *pcm, const void *block, snd_pcm_uframes_t frames, struct pollfd *pfds, int nfds);

// Allocates and fills the PCM's poll descriptor array.  *count receives the
// descriptor count in every case.  0, -22 (no descriptors), -12 (no memory)
// or -5 (descriptors unreadable); after a failure *pfds holds no array.
int pcm_get_poll_fds(snd_pcm_t *pcm, int *count, struct pollfd **pfds);

// Waits in poll() without a time-out, then asks the PCM what the wake
// means (POLLERR, POLLIN, POLLOUT); neither result is examined.
unsigned short wait_pcm_events(snd_pcm_t *pcm, struct pollfd *pfds, int nfds);

// Cancellation cleanup of a pump: frees its descriptor array (NULL allowed).
void cleanup_free(void *array);

// CLOCK_MONOTONIC as nanoseconds, printed at the head of the xrun lines.
uint64_t monotonic_ns();
constexpr uint64_t timespec_ns(const struct timespec &ts) {
    return static_cast<uint64_t>(static_cast<int64_t>(ts.tv_sec) * 1000000000LL + static_cast<int64_t>(ts.tv_nsec));
}

}  // namespace alsa_usb
