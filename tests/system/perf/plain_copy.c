/* plain-copy: the copy an engine developer would write by hand instead of
 * using libalsa-usb, as a second baseline for run-perf.  One thread at
 * SCHED_FIFO copies a capture PCM to a playback PCM: poll on the capture
 * PCM, snd_pcm_readi of one period, snd_pcm_writei of it, mono S16_LE at
 * 48000 Hz, 480-frame periods (10 ms) and a 3840-frame buffer (80 ms), the
 * library's settings.
 *
 * Usage: plain-copy [-C CAPTURE] [-P PLAYBACK] [-s SECONDS] [-p PRIORITY]
 *   (defaults hw:headset,0,0 both, until SIGINT/SIGTERM, priority 89)
 * Before the first period the playback PCM gets seven periods of silence,
 * so that the copy's writes always find room for the period they bring
 * (both PCMs run on one clock).  An xrun on either side is recovered
 * (prepare, and on the playback side the silence again) and counted.  At
 * the end one line on standard output: periods copied and xruns.
 * Exit status 0, 1 when a PCM cannot be set up or fails, 2 bad usage. */
#include <alsa/asoundlib.h>
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kRate = 48000, kPeriod = 480, kBuffer = 3840, kLeadPeriods = 7, kMaxFds = 8 };

static volatile sig_atomic_t stop_signal = 0;

static void on_stop(int signo) { stop_signal = signo; }

static int fail(const char *what, const char *name, int err) {
    fprintf(stderr, "plain-copy: %s %s: %s\n", what, name, snd_strerror(err));
    return -1;
}

/* Interleaved mono S16_LE at kRate, kPeriod/kBuffer exactly, non-blocking,
 * woken when a period is there (capture) or has room (playback). */
static int open_pcm(snd_pcm_t **pcm, const char *name, snd_pcm_stream_t stream) {
    int err = snd_pcm_open(pcm, name, stream, SND_PCM_NONBLOCK);
    if (err < 0) {
        return fail("cannot open", name, err);
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = kPeriod;
    snd_pcm_uframes_t buffer = kBuffer;
    unsigned rate = kRate;
    if ((err = snd_pcm_hw_params_any(*pcm, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(*pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(*pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(*pcm, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(*pcm, hw, rate, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size(*pcm, hw, period, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size(*pcm, hw, buffer)) < 0 || (err = snd_pcm_hw_params(*pcm, hw)) < 0) {
        return fail("cannot set the hardware parameters of", name, err);
    }
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(*pcm, sw)) < 0 || (err = snd_pcm_sw_params_set_avail_min(*pcm, sw, period)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(*pcm, sw, stream == SND_PCM_STREAM_PLAYBACK ? period : buffer)) < 0 ||
        (err = snd_pcm_sw_params(*pcm, sw)) < 0) {
        return fail("cannot set the software parameters of", name, err);
    }
    return 0;
}

/* Waits in poll on `pcm` until it reports `events` or an error. */
static int wait_for(snd_pcm_t *pcm, struct pollfd *fds, int count, unsigned short events) {
    for (;;) {
        if (poll(fds, (nfds_t)count, -1) < 0) {
            if (errno == EINTR && stop_signal == 0) {
                continue;
            }
            return -errno;
        }
        unsigned short revents = 0;
        int err = snd_pcm_poll_descriptors_revents(pcm, fds, (unsigned)count, &revents);
        if (err < 0) {
            return err;
        }
        if (revents & POLLERR) {
            return -EPIPE;
        }
        if (revents & events) {
            return 0;
        }
    }
}

/* Writes the whole block, waiting for room when the device has none. */
static int write_all(snd_pcm_t *pcm, const int16_t *samples, snd_pcm_uframes_t frames, struct pollfd *fds, int count) {
    while (frames > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples, frames);
        if (n == -EAGAIN) {
            int err = wait_for(pcm, fds, count, POLLOUT);
            if (err < 0) {
                return err;
            }
            continue;
        }
        if (n < 0) {
            return (int)n;
        }
        samples += n;
        frames -= (snd_pcm_uframes_t)n;
    }
    return 0;
}

static int lead_in(snd_pcm_t *playback, struct pollfd *fds, int count) {
    static const int16_t silence[kPeriod];
    for (int i = 0; i < kLeadPeriods; ++i) {
        int err = write_all(playback, silence, kPeriod, fds, count);
        if (err < 0) {
            return err;
        }
    }
    return 0;
}

int main(int argc, char **argv) {
    const char *capture_name = "hw:headset,0,0";
    const char *playback_name = "hw:headset,0,0";
    double seconds = 0;
    int priority = 89;
    int opt;
    while ((opt = getopt(argc, argv, "C:P:s:p:")) != -1) {
        switch (opt) {
            case 'C': capture_name = optarg; break;
            case 'P': playback_name = optarg; break;
            case 's': seconds = atof(optarg); break;
            case 'p': priority = atoi(optarg); break;
            default:
                fprintf(stderr, "usage: plain-copy [-C CAPTURE] [-P PLAYBACK] [-s SECONDS] [-p PRIORITY]\n");
                return 2;
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    struct sched_param sp;
    memset(&sp, 0, sizeof sp);
    sp.sched_priority = priority;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) {
        fprintf(stderr, "plain-copy: SCHED_FIFO %d refused: %s\n", priority, strerror(errno));
        return 1;
    }
    snd_pcm_t *capture = NULL;
    snd_pcm_t *playback = NULL;
    if (open_pcm(&playback, playback_name, SND_PCM_STREAM_PLAYBACK) < 0 ||
        open_pcm(&capture, capture_name, SND_PCM_STREAM_CAPTURE) < 0) {
        return 1;
    }
    struct pollfd cfds[kMaxFds];
    struct pollfd pfds[kMaxFds];
    const int ccount = snd_pcm_poll_descriptors(capture, cfds, kMaxFds);
    const int pcount = snd_pcm_poll_descriptors(playback, pfds, kMaxFds);
    if (ccount <= 0 || pcount <= 0) {
        fprintf(stderr, "plain-copy: no poll descriptors\n");
        return 1;
    }

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int16_t period[kPeriod];
    unsigned long long copied = 0;
    unsigned long long xruns = 0;
    int err = lead_in(playback, pfds, pcount);
    if (err == 0) {
        err = snd_pcm_start(capture);
    }
    while (err == 0 && stop_signal == 0) {
        if (seconds > 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9 >= seconds) {
                break;
            }
        }
        snd_pcm_uframes_t got = 0;
        while (got < kPeriod && err == 0) {
            err = wait_for(capture, cfds, ccount, POLLIN);
            if (err == 0) {
                snd_pcm_sframes_t n = snd_pcm_readi(capture, period + got, kPeriod - got);
                if (n >= 0) {
                    got += (snd_pcm_uframes_t)n;
                } else if (n != -EAGAIN) {
                    err = (int)n;
                }
            }
        }
        if (err == 0) {
            err = write_all(playback, period, kPeriod, pfds, pcount);
            if (err == -EPIPE) {
                ++xruns;
                err = snd_pcm_prepare(playback);
                if (err == 0) {
                    err = lead_in(playback, pfds, pcount);
                }
            }
            copied += err == 0 ? 1 : 0;
        } else if (err == -EPIPE) {
            ++xruns;
            err = snd_pcm_prepare(capture);
            if (err == 0) {
                err = snd_pcm_start(capture);
            }
        }
        if (err == -EINTR && stop_signal != 0) {
            err = 0;
        }
    }
    printf("plain-copy: %llu periods copied, %llu xruns\n", copied, xruns);
    snd_pcm_close(capture);
    snd_pcm_close(playback);
    if (err < 0) {
        fprintf(stderr, "plain-copy: %s\n", snd_strerror(err));
        return 1;
    }
    return 0;
}
