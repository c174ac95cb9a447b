// The poll descriptor array of a pump's PCM: made once when the pump starts,
// waited on in every period, freed by the pump's cancellation cleanup
// however the thread ends.
#include <cstdio>
#include <cstdlib>

#include "stream/pump_lines.h"
#include "stream/transfer.h"

namespace alsa_usb {

int pcm_get_poll_fds(snd_pcm_t *pcm, int *count, struct pollfd **pfds) {
    const int n = snd_pcm_poll_descriptors_count(pcm);
    *count = n;
    if (n <= 0) {
        pump_puts("Invalid poll descriptors count");
        return -22;
    }
    *pfds = static_cast<struct pollfd *>(std::malloc(static_cast<size_t>(n) * sizeof(struct pollfd)));
    if (*pfds == nullptr) {
        pump_puts("out of memory");
        return -12;
    }
    if (snd_pcm_poll_descriptors(pcm, *pfds, static_cast<unsigned int>(n)) < 0) {
        pump_puts("failed to get poll descriptors");
        std::free(*pfds);
        *pfds = nullptr;
        return -5;
    }
    return 0;
}

unsigned short wait_pcm_events(snd_pcm_t *pcm, struct pollfd *pfds, int nfds) {
    (void)poll(pfds, static_cast<nfds_t>(nfds), -1);
    unsigned short revents = 0;
    (void)snd_pcm_poll_descriptors_revents(pcm, pfds, static_cast<unsigned int>(nfds), &revents);
    return revents;
}

void cleanup_free(void *array) { std::free(array); }

}  // namespace alsa_usb
