/* sample-queue: the once-a-second sampler of run-perf's measured window.
 *
 * Usage: sample-queue STATUS_FILE T0_US SECONDS [REGION]
 *
 * At T0 + 1 s, T0 + 2 s ... T0 + SECONDS s (T0 in microseconds of the
 * realtime clock: the window's start) prints one line: the playback PCM's
 * hw_ptr and appl_ptr (STATUS_FILE, /proc/asound/.../status, read in one
 * go: read piecewise, a file whose numbers grow meanwhile comes out
 * garbled); with REGION (the reference host's shared memory,
 * /dev/shm/alsa-usb-host.PID) also unit 0's SSW write index, hw_ptr read
 * again right after it, and SSW's read index.  One small program for the whole window, so that
 * the readings of a line are microseconds apart and the start costs little
 * (an interpreter takes seconds to start in the emulated guest). */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int pointers(const char *path, long long *hw, long long *appl) {
    char text[4096];
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0) {
        return -1;
    }
    text[n] = '\0';
    *hw = *appl = 0;
    for (char *line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        char *colon = strchr(line, ':');
        if (colon == NULL) {
            continue;
        }
        if (strncmp(line, "hw_ptr", 6) == 0) {
            *hw = atoll(colon + 1);
        } else if (strncmp(line, "appl_ptr", 8) == 0) {
            *appl = atoll(colon + 1);
        }
    }
    return 0;
}

static double now_s(void) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: sample-queue STATUS_FILE T0_US SECONDS [REGION]\n");
        return 2;
    }
    const double t0 = (double)atoll(argv[2]) / 1e6;
    const int seconds = atoi(argv[3]);
    int region = argc == 5 ? open(argv[4], O_RDONLY) : -1;
    off_t index_at = 0;
    if (region >= 0) {
        /* The header: magic, version, size (8 bytes), then the rings'
         * offsets unit by unit, SSR before SSW; a ring's write index opens
         * its second 64-byte cache line, its read index the third. */
        uint32_t ssw = 0;
        if (pread(region, &ssw, sizeof ssw, 20) != (ssize_t)sizeof ssw) {
            close(region);
            region = -1;
        }
        index_at = (off_t)ssw + 64;
    }
    for (int i = 1; i <= seconds; ++i) {
        const double wait = t0 + i - now_s();
        if (wait > 0) {
            struct timespec ts = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
            nanosleep(&ts, NULL);
        }
        long long hw = 0, appl = 0, hw_after = 0, ignored = 0;
        if (pointers(argv[1], &hw, &appl) != 0) {
            fprintf(stderr, "sample-queue: cannot read %s\n", argv[1]);
            return 1;
        }
        if (region < 0) {
            printf("%lld %lld\n", hw, appl);
        } else {
            uint32_t index = 0, read_index = 0;
            if (pread(region, &index, sizeof index, index_at) != (ssize_t)sizeof index ||
                pread(region, &read_index, sizeof read_index, index_at + 64) != (ssize_t)sizeof read_index) {
                fprintf(stderr, "sample-queue: cannot read %s\n", argv[4]);
                return 1;
            }
            (void)pointers(argv[1], &hw_after, &ignored);
            printf("%lld %lld %u %lld %u\n", hw, appl, index, hw_after, read_index);
        }
        fflush(stdout);
    }
    return 0;
}
