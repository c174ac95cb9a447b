/*
 * consumer.c - a host program built against an installed libalsa-usb, once
 * with `pkg-config --cflags --libs alsa-usb` and once through the CMake
 * package.  It links the library directly, so the exported data reach it by
 * copy relocation: their load values arrive only if the library's symbol
 * sizes are right, and the library must then read and write the program's
 * copies.  It defines the eight host services, which the linker exports
 * because the library refers to them.
 */

#include <alsa_usb.h>
#include <alsa_usb_host_services.h>
#include <stdio.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what, int line) {
    if (!ok) {
        fprintf(stderr, "consumer.c:%d: check failed: %s\n", line, what);
        ++failures;
    }
}
#define CHECK(cond) check((cond) != 0, #cond, __LINE__)

static ShmHandle *shm_given;
static int fifo_objects[2];
static int fifos_made;
static int fifos_released;

int sharedmem_init(ShmHandle *shm) {
    shm_given = shm;
    return 0;
}

int p_duasync_UnitGetReq(int16_t unit_id, uint32_t param_id, uint32_t request, uint32_t value_array[2]) {
    (void)unit_id;
    (void)request;
    value_array[0] = 0x1000u + param_id;
    value_array[1] = 0;
    return 0;
}

DspFifoHandle dspfifo_init(ShmHandle *shm, uint32_t location) {
    (void)location;
    CHECK(shm == &shm_handle);
    return fifos_made < 2 ? &fifo_objects[fifos_made++] : NULL;
}

void dspfifo_deinit(DspFifoHandle fifo) {
    CHECK(fifo == &fifo_objects[0] || fifo == &fifo_objects[1]);
    ++fifos_released;
}

uint32_t dspfifo_samples_available(DspFifoHandle fifo) {
    (void)fifo;
    return 0;
}

int dspfifo_read(DspFifoHandle fifo, int16_t *dst, uint32_t count) {
    (void)fifo;
    (void)dst;
    (void)count;
    return 0;
}

uint32_t dspfifo_samples_free(DspFifoHandle fifo) {
    (void)fifo;
    return 0;
}

int dspfifo_write(DspFifoHandle fifo, const int16_t *src, uint32_t count) {
    (void)fifo;
    (void)src;
    (void)count;
    return 0;
}

int main(void) {
    static const ShmHandle no_shm;
    const UeConfig ue = {0x12, 0x21, 0x22, 0};
    const int16_t stereo[4] = {7, 8, 9, 10};
    int16_t mono[2] = {0, 0};

    /* Load values, copied into the program at start. */
    CHECK(g_ChannelInstance[0] == 255 && g_ChannelInstance[1] == 255 && g_ChannelInstance[2] == 255 &&
          g_ChannelInstance[3] == 255);
    CHECK(set_pri == 0 && param.sched_priority == 0);
    CHECK(memcmp(&shm_handle, &no_shm, sizeof shm_handle) == 0);

    /* The library writes the program's copies... */
    CHECK(libalsa_set_appthread_priority(50) == 0);
    CHECK(set_pri == 1 && param.sched_priority == 50 && param1.sched_priority == 50);

    /* ...and hands their addresses to the host services. */
    CHECK(libalsa_pcm_open(CARD_TYPE_CSS, NULL, NULL) == -1);
    CHECK(libalsa_pcm_open(CARD_TYPE_CSS, NULL, &ue) == 0);
    CHECK(shm_given == &shm_handle);
    CHECK(fifos_made == 2);
    CHECK(libalsa_pcm_close(0) == 0);
    CHECK(fifos_released == 2);

    stereo_to_mono_samples(mono, stereo, 2);
    CHECK(mono[0] == 7 && mono[1] == 9);

    if (failures != 0) {
        fprintf(stderr, "consumer: %d check(s) failed\n", failures);
        return 1;
    }
    puts("consumer: built against the installed library; data, calls and host services as expected");
    return 0;
}
