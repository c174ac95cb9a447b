// The snd_pcm_* runtime calls of the fake: each records itself, takes an
// injected fault if one is due, refuses a closed PCM, then asks the model.
#include <errno.h>

#include <cstring>
#include <string>

#include "fake_alsa.h"

using fake::Alsa;
using fake::Pcm;

namespace {

// Forwards stream calls to the Pcm behind the handle, which owns the state and the buffer. A
// non-zero code from enter_pcm_call becomes the result and the model is not asked, so an injected
// fault does not move the stream. Opening, closing and reading the state depart from that pattern,
// each for a reason of its own. The format, access and error-text helpers at the end depend on
// their argument alone and are not recorded.
const char *stream_name(snd_pcm_stream_t stream) { return stream == SND_PCM_STREAM_PLAYBACK ? "PLAYBACK" : "CAPTURE"; }

}  // namespace

extern "C" {

int snd_pcm_open(snd_pcm_t **pcmp, const char *name, snd_pcm_stream_t stream, int mode) {
    Alsa &alsa = Alsa::get();
    // There is no handle yet for enter_pcm_call, so the same steps are spelled out here. The
    // record comes before the delay, which lets another thread see the call while it is still
    // waiting, and a call that is going to fail takes the delay too.
    alsa.record("snd_pcm_open", std::string(name) + " " + stream_name(stream) +
                                    ((mode & SND_PCM_NONBLOCK) != 0 ? " NONBLOCK" : ""));
    alsa.wait_delay("snd_pcm_open");
    if (const int code = alsa.injected("snd_pcm_open")) {
        return code;
    }
    int err = 0;
    Pcm *pcm = alsa.open_pcm(name, stream, mode, &err);
    // *pcmp is written only on success; on failure the caller's pointer keeps its old value.
    if (pcm == nullptr) {
        return err;
    }
    *pcmp = pcm->handle();
    return 0;
}

int snd_pcm_close(snd_pcm_t *handle) {
    // alsa-lib frees the handle whatever the close reports: a failed close
    // still closes.
    const int code = fake::enter_pcm_call("snd_pcm_close", handle);
    // enter_pcm_call has already noted the misuse in both cases, and do_close must not run a
    // second time on the same PCM. A closed Pcm can still be asked here because closing does not
    // delete it; Alsa does that later.
    if (handle == nullptr || Pcm::of(handle)->closed()) {
        return code;
    }
    const int closed = Pcm::of(handle)->do_close();
    // An injected code wins over the result of the close itself, but do_close has run either way.
    return code != 0 ? code : closed;
}

snd_pcm_state_t snd_pcm_state(snd_pcm_t *handle) {
    // Polled in tight loops; recorded like every other call.
    if (fake::enter_pcm_call("snd_pcm_state", handle) != 0) {
        return SND_PCM_STATE_DISCONNECTED;
    }
    return Pcm::of(handle)->do_state();
}

int snd_pcm_prepare(snd_pcm_t *handle) {
    if (const int code = fake::enter_pcm_call("snd_pcm_prepare", handle)) {
        return code;
    }
    return Pcm::of(handle)->do_prepare();
}

int snd_pcm_start(snd_pcm_t *handle) {
    if (const int code = fake::enter_pcm_call("snd_pcm_start", handle)) {
        return code;
    }
    return Pcm::of(handle)->do_start();
}

int snd_pcm_drain(snd_pcm_t *handle) {
    if (const int code = fake::enter_pcm_call("snd_pcm_drain", handle)) {
        return code;
    }
    return Pcm::of(handle)->do_drain();
}

int snd_pcm_drop(snd_pcm_t *handle) {
    if (const int code = fake::enter_pcm_call("snd_pcm_drop", handle)) {
        return code;
    }
    return Pcm::of(handle)->do_drop();
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t *handle, const void *buffer, snd_pcm_uframes_t size) {
    if (const int code = fake::enter_pcm_call("snd_pcm_writei", handle, std::to_string(size))) {
        return code;
    }
    // Returns the frames accepted, which may be fewer than size, or a negative error; the caller
    // has to advance its buffer by the result and not by size.
    return Pcm::of(handle)->do_writei(buffer, size);
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t *handle, void *buffer, snd_pcm_uframes_t size) {
    if (const int code = fake::enter_pcm_call("snd_pcm_readi", handle, std::to_string(size))) {
        return code;
    }
    return Pcm::of(handle)->do_readi(buffer, size);
}

int snd_pcm_poll_descriptors_count(snd_pcm_t *handle) {
    if (const int code = fake::enter_pcm_call("snd_pcm_poll_descriptors_count", handle)) {
        return code;
    }
    return Pcm::of(handle)->do_poll_count();
}

int snd_pcm_poll_descriptors(snd_pcm_t *handle, struct pollfd *pfds, unsigned int space) {
    if (const int code = fake::enter_pcm_call("snd_pcm_poll_descriptors", handle, std::to_string(space))) {
        return code;
    }
    return Pcm::of(handle)->do_poll_descriptors(pfds, space);
}

int snd_pcm_poll_descriptors_revents(snd_pcm_t *handle, struct pollfd *pfds, unsigned int nfds,
                                     unsigned short *revents) {
    // The mask is cleared on failure so that a caller looking at it does not act on events left
    // from an earlier round.
    if (const int code = fake::enter_pcm_call("snd_pcm_poll_descriptors_revents", handle)) {
        *revents = 0;
        return code;
    }
    return Pcm::of(handle)->do_revents(pfds, nfds, revents);
}

ssize_t snd_pcm_frames_to_bytes(snd_pcm_t *handle, snd_pcm_sframes_t frames) {
    Pcm *pcm = handle == nullptr ? nullptr : Pcm::of(handle);
    // Two bytes per sample: 480 stereo frames give 480 * 2 * 2 = 1920. The casts keep the
    // arithmetic signed, so a negative frame count stays negative. Before the PCM is configured
    // its channel count is 0, and so is the result.
    return pcm == nullptr ? -EINVAL : static_cast<ssize_t>(frames) * static_cast<ssize_t>(pcm->channels()) * 2;
}

int snd_pcm_format_physical_width(snd_pcm_format_t format) {
    switch (format) {
    case SND_PCM_FORMAT_S8:
    case SND_PCM_FORMAT_U8:
        return 8;
    case SND_PCM_FORMAT_S16_LE:
    case SND_PCM_FORMAT_S16_BE:
    case SND_PCM_FORMAT_U16_LE:
    case SND_PCM_FORMAT_U16_BE:
        return 16;
    case SND_PCM_FORMAT_S32_LE:
    case SND_PCM_FORMAT_S32_BE:
    // S24_LE carries 24 bits in a 32-bit container, and the physical width counts the container.
    case SND_PCM_FORMAT_S24_LE:
        return 32;
    default:
        return -EINVAL;
    }
}

// snd_pcm_hw_params_set_access puts this text into its call record, so changing a name changes
// what tests see there. The remaining mmap kinds share one name.
const char *snd_pcm_access_name(snd_pcm_access_t access) {
    switch (access) {
    case SND_PCM_ACCESS_RW_INTERLEAVED:
        return "RW_INTERLEAVED";
    case SND_PCM_ACCESS_RW_NONINTERLEAVED:
        return "RW_NONINTERLEAVED";
    case SND_PCM_ACCESS_MMAP_INTERLEAVED:
        return "MMAP_INTERLEAVED";
    default:
        return "MMAP_OTHER";
    }
}

const char *snd_pcm_format_name(snd_pcm_format_t format) {
    switch (format) {
    case SND_PCM_FORMAT_S16_LE:
        return "S16_LE";
    case SND_PCM_FORMAT_S32_LE:
        return "S32_LE";
    default:
        return "UNKNOWN";
    }
}

const char *snd_strerror(int errnum) {
    // Accepts both signs, so a negative return code can be passed straight in: -19 and 19 give the
    // same text. The text belongs to strerror and a later call may overwrite it.
    if (errnum < 0) {
        errnum = -errnum;
    }
    return strerror(errnum);
}

}  // extern "C"
