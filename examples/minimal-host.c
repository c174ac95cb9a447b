/*
 * minimal-host.c - the smallest complete host of libalsa-usb.
 *
 * It defines the eight host services over two rings in its own memory, runs
 * one unit through the calling sequence (attach the FIFOs, open the USB
 * card, connect, close), plays a 441 Hz triangle tone to the USB speaker and
 * records the USB microphone into a raw file (mono signed 16-bit
 * little-endian at the capture rate) for a number of seconds, or until
 * SIGINT or SIGTERM.
 *
 *   cc -std=c99 minimal-host.c $(pkg-config --cflags --libs alsa-usb) -o minimal-host
 *   ./minimal-host SECONDS MIC.raw [UNIT [RATE]]
 *
 * The library's pumps run with SCHED_FIFO: run it as root, or allow
 * real-time scheduling first (ulimit -r 89).  Exit status: 0 done (also
 * when SIGINT or SIGTERM ended the run early: the unit is closed and
 * MIC.raw holds every period recorded), 1 the library or the system
 * refused a step or a pump ended, 2 bad arguments, 3 the file cannot be
 * written.  The library's own lines go to standard output, this program's
 * to standard error.
 *
 * Because the program links libalsa-usb, the linker exports the eight
 * services from it by itself; a host that loads the library with dlopen
 * exports them with -Wl,--dynamic-list instead.
 */
#define _POSIX_C_SOURCE 200809L

#include <alsa_usb.h>
#include <alsa_usb_host_services.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

/* The unit as the host names it: p_duasync_UnitGetReq is asked with
   unit id (UNIT_TYPE << 8) | unit index and these two parameter ids. */
#define UNIT_TYPE 0x43
#define SSR_PARAM 0x5352u /* "SR": the microphone's FIFO */
#define SSW_PARAM 0x5357u /* "SW": the speaker's FIFO */

/* The periods of silence put into SSW before connect: the lead that lets
   the playback pump find a whole period each time the device has room, so
   that it wakes once a period (integrating.md, section 8).  And the
   priority of the host's own loop: below the pumps' 89. */
#define SSW_LEAD_PERIODS 1u
#define HOST_PRIORITY 70

#define TONE_HZ 441u
#define TONE_AMPLITUDE 8000

/* ---- the rings: one writer and one reader each, no lock ---------------- */

/* A power of two, at least eight 10 ms periods at 48000 Hz. */
#define RING_SAMPLES 4096u

struct ring {
    int16_t data[RING_SAMPLES];
    uint32_t head; /* samples written so far; only the writer stores it */
    uint32_t tail; /* samples read so far; only the reader stores it */
};

enum { RING_SSR, RING_SSW, RING_COUNT };
static struct ring rings[RING_COUNT];
static int shm_up;
static int unit_index;

static uint32_t ring_fill(const struct ring *r) {
    /* Acquire pairs with the other side's release: the samples it
       published are visible before the index that counts them. */
    return __atomic_load_n(&r->head, __ATOMIC_ACQUIRE) - __atomic_load_n(&r->tail, __ATOMIC_ACQUIRE);
}

static void ring_put(struct ring *r, const int16_t *src, uint32_t count) {
    uint32_t head = __atomic_load_n(&r->head, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < count; ++i) {
        r->data[(head + i) & (RING_SAMPLES - 1u)] = src[i];
    }
    __atomic_store_n(&r->head, head + count, __ATOMIC_RELEASE);
}

static void ring_get(struct ring *r, int16_t *dst, uint32_t count) {
    uint32_t tail = __atomic_load_n(&r->tail, __ATOMIC_RELAXED);
    for (uint32_t i = 0; i < count; ++i) {
        dst[i] = r->data[(tail + i) & (RING_SAMPLES - 1u)];
    }
    __atomic_store_n(&r->tail, tail + count, __ATOMIC_RELEASE);
}

/* ---- the eight host services ------------------------------------------ */

/* Called on this program's thread from libalsa_pcm_open(CARD_TYPE_CSS). */
int sharedmem_init(ShmHandle *shm) {
    memset(shm, 0, sizeof *shm); /* the rings need no handle data */
    shm_up = 1;
    return 0;
}

/* The location of a FIFO is its ring's number plus one: never 0. */
int p_duasync_UnitGetReq(int16_t unit_id, uint32_t param_id, uint32_t request, uint32_t value_array[2]) {
    if (!shm_up) {
        return -ENODEV;
    }
    if (request != DUASYNC_REQ_FIFO) {
        return -EINVAL;
    }
    if (unit_id != (int16_t)((UNIT_TYPE << 8) | unit_index) || (param_id != SSR_PARAM && param_id != SSW_PARAM)) {
        return -ENOENT;
    }
    value_array[0] = (param_id == SSR_PARAM ? RING_SSR : RING_SSW) + 1u;
    value_array[1] = RING_SAMPLES;
    return 0;
}

DspFifoHandle dspfifo_init(ShmHandle *shm, uint32_t location) {
    (void)shm;
    if (!shm_up || location < 1u || location > RING_COUNT) {
        return NULL;
    }
    return &rings[location - 1u];
}

/* Called by libalsa_pcm_close once both pumps have stopped; NULL is allowed. */
void dspfifo_deinit(DspFifoHandle fifo) {
    (void)fifo; /* the rings live as long as the program */
}

/* The other four run on the library's SCHED_FIFO pumps, at the same time
   as this program's loop works on the other end of the ring: no lock, no
   wait, no system call. */
uint32_t dspfifo_samples_available(DspFifoHandle fifo) {
    return ring_fill(fifo);
}

int dspfifo_read(DspFifoHandle fifo, int16_t *dst, uint32_t count) {
    ring_get(fifo, dst, count);
    return (int)count;
}

uint32_t dspfifo_samples_free(DspFifoHandle fifo) {
    return RING_SAMPLES - ring_fill(fifo);
}

int dspfifo_write(DspFifoHandle fifo, const int16_t *src, uint32_t count) {
    ring_put(fifo, src, count);
    return (int)count;
}

/* ---- the unit ---------------------------------------------------------- */

/* Sample n of the tone, in integers so that a check can recompute it:
   k / rate is the phase in cycles. */
static int16_t tone_sample(uint64_t n, uint32_t rate) {
    const int64_t k = (int64_t)((n % rate) * TONE_HZ % rate);
    const int64_t q = 4 * k;
    const int64_t r = rate;
    int64_t v;
    if (q < r) {
        v = TONE_AMPLITUDE * q / r;
    } else if (q < 3 * r) {
        v = TONE_AMPLITUDE * (2 * r - q) / r;
    } else {
        v = -(TONE_AMPLITUDE * (4 * r - q) / r);
    }
    return (int16_t)v;
}

/* Tops SSW up to `periods` whole periods: the tone's next samples, or
   silence for the lead.  Once a period this writes one period while the
   device plays at the pace of this program's clock, and follows the device
   where their clocks part (a USB device's and CLOCK_MONOTONIC differ by up
   to a few hundred ppm): none when the pump has not taken one (nor while
   setUSBpath has the speaker off), two when it has taken two. */
static void feed_speaker(uint64_t *played, uint32_t period, uint32_t rate, uint32_t periods, int silence) {
    int16_t block[RING_SAMPLES];
    while (ring_fill(&rings[RING_SSW]) + period <= periods * period) {
        for (uint32_t i = 0; i < period; ++i) {
            block[i] = silence ? 0 : tone_sample(*played + i, rate);
        }
        ring_put(&rings[RING_SSW], block, period);
        if (!silence) {
            *played += period;
        }
    }
}

/* Moves everything SSR holds into the file; 0, or -1 when writing failed. */
static int drain_microphone(FILE *out, uint64_t *recorded) {
    int16_t block[RING_SAMPLES];
    const uint32_t n = ring_fill(&rings[RING_SSR]);
    if (n == 0) {
        return 0;
    }
    ring_get(&rings[RING_SSR], block, n);
    *recorded += n;
    return TestWriteFile(out, block, (int32_t)n) == (int)(2u * n) ? 0 : -1;
}

static uint64_t to_ns(const struct timespec *t) {
    return (uint64_t)t->tv_sec * 1000000000u + (uint64_t)t->tv_nsec;
}

static struct timespec from_ns(uint64_t ns) {
    struct timespec t;
    t.tv_sec = (time_t)(ns / 1000000000u);
    t.tv_nsec = (long)(ns % 1000000000u);
    return t;
}

static int parse(const char *text, long low, long high, long *value) {
    char *end;
    errno = 0;
    *value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && *value >= low && *value <= high;
}

int main(int argc, char **argv) {
    long seconds = 0, unit = 0, rate = 48000;
    if (argc < 3 || argc > 5 || !parse(argv[1], 1, 3600, &seconds) || (argc > 3 && !parse(argv[3], 0, 3, &unit)) ||
        (argc > 4 && !parse(argv[4], 8000, 48000, &rate))) {
        fprintf(stderr, "usage: %s SECONDS(1-3600) MIC.raw [UNIT(0-3) [RATE(8000-48000)]]\n", argv[0]);
        return 2;
    }
    unit_index = (int)unit;

    /* SIGINT and SIGTERM end the run early, as its end would.  They are
       blocked before the library starts any thread, so that every thread
       it starts inherits the mask and the signals stay pending for this
       thread, which takes them at each turn of its loop with sigtimedwait.
       A handler would instead run on whichever thread the kernel picked,
       a pump's included. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    const int stop_signal[] = {SIGINT, SIGTERM};
    for (size_t i = 0; i < sizeof stop_signal / sizeof stop_signal[0]; ++i) {
        /* One the caller left ignored (in a background job of a shell, say)
           stays ignored: a blocked signal would be queued all the same. */
        struct sigaction was;
        if (sigaction(stop_signal[i], NULL, &was) != 0 || was.sa_handler != SIG_IGN) {
            sigaddset(&stop_signals, stop_signal[i]);
        }
    }
    const int masked = pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);
    if (masked != 0) {
        fprintf(stderr, "minimal-host: pthread_sigmask: %s\n", strerror(masked));
        return 1;
    }
    const struct timespec no_wait = {0, 0};

    /* Real-time set-up: keep every page in memory, and run this loop with
       SCHED_FIFO below the pumps so that it cannot hold them up. */
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        fprintf(stderr, "minimal-host: mlockall: %s (going on without locked memory)\n", strerror(errno));
    }
    const struct sched_param host_param = {.sched_priority = HOST_PRIORITY};
    const int rt = pthread_setschedparam(pthread_self(), SCHED_FIFO, &host_param);
    if (rt != 0) {
        fprintf(stderr, "minimal-host: SCHED_FIFO refused: %s (run as root or after ulimit -r 89)\n", strerror(rt));
        return 1;
    }

    FILE *mic = fopen(argv[2], "wb");
    if (mic == NULL) {
        fprintf(stderr, "minimal-host: %s: %s\n", argv[2], strerror(errno));
        return 3;
    }

    const UeConfig ue = {UNIT_TYPE, SSR_PARAM, SSW_PARAM, (int8_t)unit};
    UsbRateConfig rates = {(uint32_t)rate, (uint32_t)rate, 0, 0};
    uint64_t played = 0, recorded = 0;
    uint32_t play_period = 0;
    struct timespec now;
    uint64_t start = 0, end = 0; /* CLOCK_MONOTONIC, ns */
    UnitStatus unit_status;
    int status = 1;
    int signo = -1;
    int rc = libalsa_pcm_open(CARD_TYPE_CSS, NULL, &ue);
    if (rc != 0) {
        fprintf(stderr, "minimal-host: attaching the FIFOs failed: %d\n", rc);
        goto close_unit;
    }
    rc = libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue);
    if (rc != 0) {
        fprintf(stderr, "minimal-host: no USB card opened: %d\n", rc);
        goto close_unit;
    }
    play_period = rates.play_rate / 100u; /* 10 ms, as the library's */
    if (play_period == 0 || play_period > RING_SAMPLES / 2u || rates.cap_rate / 100u > RING_SAMPLES / 2u) {
        fprintf(stderr, "minimal-host: rates %u/%u Hz do not fit the rings\n", rates.play_rate, rates.cap_rate);
        goto close_unit;
    }

    feed_speaker(&played, play_period, rates.play_rate, SSW_LEAD_PERIODS, 1);
    if ((signo = sigtimedwait(&stop_signals, NULL, &no_wait)) > 0) {
        status = 0; /* asked to stop before streaming began */
        goto close_unit;
    }
    rc = libalsa_pcm_connect((int)unit);
    if (rc != 0) {
        fprintf(stderr, "minimal-host: connect failed: %d\n", rc);
        goto close_unit;
    }

    /* The host's unit runs on a period clock that starts once both pumps
       run: turn k is due at start + k periods, in absolute CLOCK_MONOTONIC
       time, so that neither the work of a turn nor a late wakeup shifts
       the turns after it (a late turn is made up at once by the next).
       Each turn writes a period into SSW, moves what SSR holds into the
       file and watches for a pump that ended by itself (an unplugged
       headset).  The run ends SECONDS after start, to the nanosecond. */
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        fprintf(stderr, "minimal-host: clock_gettime: %s\n", strerror(errno));
        goto close_unit;
    }
    start = to_ns(&now);
    end = start + (uint64_t)seconds * 1000000000u;
    fprintf(stderr, "minimal-host: unit %ld streaming for %ld s\n", unit, seconds);
    status = 0;
    for (uint64_t turn = 0;; ++turn) {
        /* A period lasts period / rate s: exact for every rate, also where
           rate / 100 is not a whole number of frames. */
        uint64_t due = start + turn * play_period * 1000000000u / rates.play_rate;
        if (due > end) {
            due = end;
        }
        const struct timespec wake = from_ns(due);
        while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, NULL)) == EINTR) {
        }
        if (rc != 0) {
            fprintf(stderr, "minimal-host: clock_nanosleep: %s\n", strerror(rc));
            status = 1;
            break;
        }
        if ((signo = sigtimedwait(&stop_signals, NULL, &no_wait)) > 0 || due == end) {
            break;
        }
        /* The lead, and the period the pump takes before the next turn. */
        feed_speaker(&played, play_period, rates.play_rate, SSW_LEAD_PERIODS + 1u, 0);
        if (drain_microphone(mic, &recorded) != 0) {
            fprintf(stderr, "minimal-host: writing %s failed\n", argv[2]);
            status = 3;
            break;
        }
        if ((rc = libalsa_pcm_status((int)unit, &unit_status)) != 0) {
            fprintf(stderr, "minimal-host: libalsa_pcm_status: %d\n", rc);
            status = 1;
            break;
        }
        if (unit_status.playback_pump == PUMP_ENDED || unit_status.capture_pump == PUMP_ENDED) {
            fprintf(stderr, "minimal-host: a pump ended by itself (playback %d, capture %d); closing the unit\n",
                    (int)unit_status.playback_error, (int)unit_status.capture_error);
            status = 1;
            break;
        }
    }

close_unit:
    if (signo > 0) {
        fprintf(stderr, "minimal-host: %s: closing the unit\n", signo == SIGINT ? "SIGINT" : "SIGTERM");
    }
    libalsa_pcm_close((int)unit); /* always 0; also right after a failed step */
    if (status == 0 && drain_microphone(mic, &recorded) != 0) {
        status = 3;
    }
    if (fclose(mic) != 0 && status == 0) {
        fprintf(stderr, "minimal-host: closing %s: %s\n", argv[2], strerror(errno));
        status = 3;
    }
    if (status == 0) {
        fprintf(stderr, "minimal-host: unit %ld: %llu samples played at %u Hz, %llu recorded at %u Hz\n", unit,
                (unsigned long long)played, rates.play_rate, (unsigned long long)recorded, rates.cap_rate);
    }
    return status;
}
