/*
 * dlopen_host.c - loads libalsa-usb.so.1 the way a host process does.
 *
 * The program defines the eight host services itself and, linked with
 * -rdynamic, exports them; it loads the library with dlopen(RTLD_NOW) and
 * checks through dlsym what a host relies on: the load values and sizes of
 * the exported data, the layout of the records as a C compiler sees them,
 * and calls that need no sound card, one of which goes through the host
 * services.
 *
 * Built with HOST_SERVICES_UNEXPORTED (and without -rdynamic), the services
 * are still defined but not in the program's dynamic symbol table: then the
 * load must fail and name a missing service.
 *
 * Usage: dlopen_host <path/to/libalsa-usb.so.1>
 */
#define _GNU_SOURCE /* dladdr1 and RTLD_DL_SYMENT, to read the symbols' sizes */

#include <dlfcn.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alsa_usb.h"
#include "alsa_usb_host_services.h"

static int failures;

static void check(int ok, const char *what, int line) {
    if (!ok) {
        fprintf(stderr, "dlopen_host.c:%d: check failed: %s\n", line, what);
        ++failures;
    }
}
#define CHECK(cond) check((cond) != 0, #cond, __LINE__)

/* ---- The host services, with a record of what the library asked. ---- */

static struct {
    int shm_inits;
    ShmHandle *shm_arg; /* argument of the last sharedmem_init */
    int requests;
    uint32_t param_ids[2];
    uint32_t request_codes[2];
    int fifo_inits;
    ShmHandle *fifo_shm[2];
    uint32_t fifo_locations[2];
    int fifo_deinits;
    DspFifoHandle released[2];
} host;

/* What the two FIFO handles point at. */
static int fifo_objects[2];

int sharedmem_init(ShmHandle *shm) {
    ++host.shm_inits;
    host.shm_arg = shm;
    return 0;
}

int p_duasync_UnitGetReq(int16_t unit_id, uint32_t param_id, uint32_t request, uint32_t value_array[2]) {
    (void)unit_id;
    if (host.requests < 2) {
        host.param_ids[host.requests] = param_id;
        host.request_codes[host.requests] = request;
    }
    ++host.requests;
    value_array[0] = 0x1000u + param_id; /* a FIFO location: never 0 */
    value_array[1] = 0;
    return 0;
}

DspFifoHandle dspfifo_init(ShmHandle *shm, uint32_t location) {
    const int n = host.fifo_inits++;
    if (n >= 2) {
        return NULL;
    }
    host.fifo_shm[n] = shm;
    host.fifo_locations[n] = location;
    return &fifo_objects[n];
}

void dspfifo_deinit(DspFifoHandle fifo) {
    if (host.fifo_deinits < 2) {
        host.released[host.fifo_deinits] = fifo;
    }
    ++host.fifo_deinits;
}

/* No pump runs in this program: the transfer services only have to bind. */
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

#ifndef HOST_SERVICES_UNEXPORTED

static void *lib;

/* The address of an exported symbol; a missing one counts as a failure. */
static void *symbol(const char *name) {
    void *address = dlsym(lib, name);
    if (address == NULL) {
        fprintf(stderr, "dlopen_host: no symbol %s: %s\n", name, dlerror());
        ++failures;
    }
    return address;
}

/* ISO C has no conversion from void * to a function pointer; copy the bits. */
#define BIND(fn, name)                          \
    do {                                        \
        void *address_ = symbol(name);          \
        memcpy(&(fn), &address_, sizeof(fn));   \
    } while (0)

static int (*pcm_open)(int, UsbRateConfig *, const UeConfig *);
static int (*set_priority)(int32_t);
static int (*pcm_connect)(int);
static int (*pcm_close)(int);
static int (*pcm_status)(int, UnitStatus *);
static int (*hw_params)(struct _snd_pcm *, uint32_t); /* bound only: it needs a PCM */
static void (*usb_path)(int, int);
static void (*to_mono)(int16_t *, const int16_t *, int32_t);
static int (*write_file)(FILE *, const int16_t *, int32_t);

/* Every exported object: its size as alsa_usb.h declares it, and its bytes
   at load. */
static const int free_channels[4] = {255, 255, 255, 255};
static const unsigned char zero_bytes[sizeof(pthread_attr_t)];

static const struct {
    const char *name;
    size_t size;
    const void *load_value;
} objects[] = {
    {"g_ChannelInstance", sizeof g_ChannelInstance, free_channels},
    {"isB129", sizeof isB129, zero_bytes},
    {"isJabra_Speaker_510", sizeof isJabra_Speaker_510, zero_bytes},
    {"set_pri", sizeof set_pri, zero_bytes},
    {"policy", sizeof policy, zero_bytes},
    {"param", sizeof param, zero_bytes},
    {"param1", sizeof param1, zero_bytes},
    {"attr", sizeof attr, zero_bytes},
    {"attr1", sizeof attr1, zero_bytes},
    {"shm_handle", sizeof shm_handle, zero_bytes},
};

/* The symbol type sits in the same bits of st_info in both ELF classes. */
#define SYMBOL_TYPE(sym) ELF32_ST_TYPE((sym)->st_info)

static void check_exported_data(void) {
    size_t i;
    CHECK(sizeof g_ChannelInstance == sizeof free_channels);
    for (i = 0; i < sizeof objects / sizeof objects[0]; ++i) {
        const char *name = objects[i].name;
        void *address = symbol(name);
        Dl_info info;
        void *entry = NULL;
        const ElfW(Sym) *sym;
        if (address == NULL) {
            continue;
        }
        if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == NULL) {
            fprintf(stderr, "dlopen_host: no symbol table entry for %s\n", name);
            ++failures;
            continue;
        }
        sym = entry;
        if (info.dli_sname == NULL || strcmp(info.dli_sname, name) != 0 || SYMBOL_TYPE(sym) != STT_OBJECT ||
            sym->st_size != objects[i].size) {
            fprintf(stderr, "dlopen_host: %s is '%s', type %u, %lu bytes; expected a data object of %lu bytes\n", name,
                    info.dli_sname ? info.dli_sname : "?", (unsigned)SYMBOL_TYPE(sym),
                    (unsigned long)sym->st_size, (unsigned long)objects[i].size);
            ++failures;
            continue;
        }
        if (memcmp(address, objects[i].load_value, objects[i].size) != 0) {
            fprintf(stderr, "dlopen_host: %s does not hold its load value\n", name);
            ++failures;
        }
    }
}

#define LAYOUT(expr, want) {#expr, (expr), (want)}

static const struct {
    const char *what;
    size_t got;
    size_t want;
} layout[] = {
    LAYOUT(sizeof(UeConfig), 16),
    LAYOUT(offsetof(UeConfig, unit_type), 0),
    LAYOUT(offsetof(UeConfig, ssr_param_id), 4),
    LAYOUT(offsetof(UeConfig, ssw_param_id), 8),
    LAYOUT(offsetof(UeConfig, unit_index), 12),
    LAYOUT(sizeof(((UeConfig *)0)->unit_index), 1),
    LAYOUT(sizeof(UsbRateConfig), 16),
    LAYOUT(offsetof(UsbRateConfig, play_rate_req), 0),
    LAYOUT(offsetof(UsbRateConfig, cap_rate_req), 4),
    LAYOUT(offsetof(UsbRateConfig, play_rate), 8),
    LAYOUT(offsetof(UsbRateConfig, cap_rate), 12),
    LAYOUT(sizeof(ShmHandle), 20),
    LAYOUT(sizeof(UnitStatus), 36),
    LAYOUT(offsetof(UnitStatus, fifos_attached), 0),
    LAYOUT(offsetof(UnitStatus, usb_open), 4),
    LAYOUT(offsetof(UnitStatus, connected), 8),
    LAYOUT(offsetof(UnitStatus, playback_pump), 12),
    LAYOUT(offsetof(UnitStatus, capture_pump), 16),
    LAYOUT(offsetof(UnitStatus, playback_error), 20),
    LAYOUT(offsetof(UnitStatus, capture_error), 24),
    LAYOUT(offsetof(UnitStatus, usb_path_active), 28),
    LAYOUT(offsetof(UnitStatus, usb_spk_active), 32),
};

static void check_records(void) {
    size_t i;
    UeConfig ue;
    for (i = 0; i < sizeof layout / sizeof layout[0]; ++i) {
        if (layout[i].got != layout[i].want) {
            fprintf(stderr, "dlopen_host: %s is %lu, not %lu\n", layout[i].what, (unsigned long)layout[i].got,
                    (unsigned long)layout[i].want);
            ++failures;
        }
    }
    /* unit_index and unit_type are signed: a stored 0xFF byte reads as -1. */
    memset(&ue, 0xFF, sizeof ue);
    CHECK(ue.unit_index == -1);
    CHECK(ue.unit_type == -1);
}

/* libalsa_pcm_open(1, NULL, NULL) with standard output caught in a file. */
static void check_null_config(void) {
    char out[128];
    size_t n;
    int result;
    int saved;
    FILE *file = tmpfile();
    if (file == NULL) {
        perror("dlopen_host: tmpfile");
        ++failures;
        return;
    }
    fflush(stdout);
    saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(fileno(file), STDOUT_FILENO) < 0) {
        perror("dlopen_host: dup");
        ++failures;
        fclose(file);
        return;
    }
    result = pcm_open(CARD_TYPE_CSS, NULL, NULL);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    rewind(file);
    n = fread(out, 1, sizeof out - 1, file);
    out[n] = '\0';
    fclose(file);
    CHECK(result == -1);
    if (strcmp(out, "ueConfig is set to NULL\n") != 0) {
        fprintf(stderr, "dlopen_host: open with a null ueConfig printed '%s'\n", out);
        ++failures;
    }
}

/* libalsa_pcm_status of every unit right after loading: nothing held, no
   pump, both path flags on. */
static void check_status_at_load(void) {
    int unit;
    for (unit = 0; unit < MAX_UNITS; ++unit) {
        UnitStatus s;
        memset(&s, 0x5A, sizeof s);
        CHECK(pcm_status(unit, &s) == 0);
        CHECK(s.fifos_attached == 0 && s.usb_open == 0 && s.connected == 0);
        CHECK(s.playback_pump == PUMP_NONE && s.capture_pump == PUMP_NONE);
        CHECK(s.playback_error == 0 && s.capture_error == 0);
        CHECK(s.usb_path_active == 1 && s.usb_spk_active == 1);
    }
}

/* A FIFO attachment goes through the host services of this program, with
   the library's own shm_handle; close hands both FIFO handles back. */
static void check_host_services(void) {
    const UeConfig ue = {0x12, 0x31, 0x32, 2};
    ShmHandle *shm = symbol("shm_handle");
    UnitStatus s;

    CHECK(pcm_open(CARD_TYPE_CSS, NULL, &ue) == 0);
    CHECK(pcm_status(2, &s) == 0 && s.fifos_attached == 1 && s.usb_open == 0);
    CHECK(host.shm_inits == 1);
    CHECK(host.shm_arg == shm);
    CHECK(host.requests == 2);
    CHECK(host.param_ids[0] == 0x31 && host.param_ids[1] == 0x32);
    CHECK(host.request_codes[0] == 0x2001 && host.request_codes[1] == 0x2001);
    CHECK(host.fifo_inits == 2);
    CHECK(host.fifo_shm[0] == shm && host.fifo_shm[1] == shm);
    CHECK(host.fifo_locations[0] == 0x1031 && host.fifo_locations[1] == 0x1032);

    CHECK(pcm_close(2) == 0);
    CHECK(pcm_status(2, &s) == 0 && s.fifos_attached == 0);
    CHECK(host.fifo_deinits == 2);
    CHECK((host.released[0] == &fifo_objects[0] && host.released[1] == &fifo_objects[1]) ||
          (host.released[0] == &fifo_objects[1] && host.released[1] == &fifo_objects[0]));
}

static void check_sample_utils(void) {
    const int16_t stereo[6] = {1, 2, 3, 4, 5, 6};
    const int16_t samples[5] = {0x0102, -2, 3, 4, 5};
    int16_t mono[4] = {0, 0, 0, -7};
    int16_t back[5];
    FILE *file;

    to_mono(mono, stereo, 3);
    CHECK(mono[0] == 1 && mono[1] == 3 && mono[2] == 5 && mono[3] == -7);

    file = tmpfile();
    if (file == NULL) {
        perror("dlopen_host: tmpfile");
        ++failures;
        return;
    }
    CHECK(write_file(file, samples, 5) == 10);
    rewind(file);
    CHECK(fread(back, 1, sizeof back, file) == sizeof back);
    CHECK(memcmp(back, samples, sizeof samples) == 0);
    fclose(file);
}

/* A unit without PCMs cannot be connected, and stays free. */
static void check_connect_refused(void) {
    const int *channels = symbol("g_ChannelInstance");
    CHECK(pcm_connect(3) == -1);
    CHECK(channels != NULL && channels[3] == 255);
}

/* The library's writes land in the objects the host reads. */
static void check_priority(void) {
    int *flag = symbol("set_pri");
    struct sched_param *capture = symbol("param");
    struct sched_param *playback = symbol("param1");
    CHECK(set_priority(50) == 0);
    CHECK(flag != NULL && *flag == 1);
    CHECK(capture != NULL && capture->sched_priority == 50);
    CHECK(playback != NULL && playback->sched_priority == 50);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path/to/libalsa-usb.so.1>\n", argv[0]);
        return 2;
    }
    lib = dlopen(argv[1], RTLD_NOW);
    if (lib == NULL) {
        fprintf(stderr, "dlopen_host: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }

    BIND(pcm_open, "libalsa_pcm_open");
    BIND(set_priority, "libalsa_set_appthread_priority");
    BIND(pcm_connect, "libalsa_pcm_connect");
    BIND(pcm_close, "libalsa_pcm_close");
    BIND(pcm_status, "libalsa_pcm_status");
    BIND(hw_params, "set_hw_params");
    BIND(usb_path, "setUSBpath");
    BIND(to_mono, "stereo_to_mono_samples");
    BIND(write_file, "TestWriteFile");
    if (failures != 0) {
        return 1;
    }

    check_exported_data(); /* first: nothing has run yet */
    check_records();
    check_status_at_load();
    check_null_config();
    check_host_services();
    check_sample_utils();
    check_connect_refused();
    check_priority();
    usb_path(1, 1); /* the load values: switching the path on changes nothing */

    if (failures != 0) {
        fprintf(stderr, "dlopen_host: %d check(s) failed\n", failures);
        return 1;
    }
    printf("dlopen_host: %s loaded with the host's services; exported data, records and calls as expected\n",
           argv[1]);
    return 0;
}

#else /* HOST_SERVICES_UNEXPORTED */

static const char *const services[] = {
    "sharedmem_init",        "p_duasync_UnitGetReq", "dspfifo_init",         "dspfifo_deinit",
    "dspfifo_samples_available", "dspfifo_read",     "dspfifo_samples_free", "dspfifo_write",
};

/* dlopen with the given mode must fail on a missing host service. */
static void check_refused(const char *path, int mode, const char *mode_name) {
    size_t i;
    int named = 0;
    const char *error;
    void *handle = dlopen(path, mode);
    if (handle != NULL) {
        fprintf(stderr, "dlopen_host: %s loaded with %s although the host exports no services\n", path, mode_name);
        ++failures;
        dlclose(handle);
        return;
    }
    error = dlerror();
    printf("dlopen_host: %s refused: %s\n", mode_name, error ? error : "(no dlerror)");
    for (i = 0; error != NULL && i < sizeof services / sizeof services[0]; ++i) {
        named |= strstr(error, services[i]) != NULL;
    }
    CHECK(error != NULL && strstr(error, "undefined symbol") != NULL);
    CHECK(named);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <path/to/libalsa-usb.so.1>\n", argv[0]);
        return 2;
    }
    check_refused(argv[1], RTLD_NOW, "RTLD_NOW");
    /* The library is linked with -z now: a lazy load binds the services at
       once too, so a host learns of a missing one at load, not in a pump. */
    check_refused(argv[1], RTLD_LAZY, "RTLD_LAZY");
    return failures != 0;
}

#endif /* HOST_SERVICES_UNEXPORTED */
