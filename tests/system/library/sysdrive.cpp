// sysdrive: the library's system tests, run in the rig's guest against the
// real kernel drivers.  The program is the host: it exports the reference
// host's eight services (linked in from alsa_usb_host_services), loads
// libalsa-usb.so.1 with dlopen(RTLD_NOW), drives open, connect and close on
// chosen units, feeds SSW with coded tones and records SSR, reads what the
// library prints, and judges the result.
//
// Usage: sysdrive --library PATH [--lines] CASE [ARGS...]
// --lines reports every line the library printed, also when the case passed.
// Exit status: 0 passed, 1 failed, 2 bad usage, 77 cannot run here or
// inconclusive (the run proved too little; it says why).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cases.h"
#include "thread_attr.h"

namespace {

using namespace sysdrive;

struct Case {
    const char *name;
    int (*run)(Harness &, const Args &);
    const char *what;
    // The time limit in seconds: a fixed one, plus per unit of the case's
    // first argument (its seconds or cycles) for the long cases.
    unsigned limit_s = 300;
    unsigned limit_per_arg_s = 0;
    std::size_t scale_arg = 0;  // which argument limit_per_arg_s counts
};

const Case kCases[] = {
    {"loop", case_loop, "snd-aloop: unit 0's tone into unit 1 and back, 10 s steady, delay"},
    {"starve", case_starve, "snd-aloop: every CPU taken for 250 ms; overrun and underrun lines, recovery"},
    {"shape", case_shape, "headset SHAPE (mono16k, speakerphone, b129, stereo_mic): discovery, both ways exact"},
    {"unplug", case_unplug, "headset unplugged while streaming, closed, plugged in and streaming again"},
    {"faults", case_faults, "headset: the host stops reading SSR, then stops feeding SSW; recovery"},
    {"four_units", case_four_units, "headset with four pairs: four units stream 30 s together"},
    {"dummy_units", case_dummy_units, "snd-dummy pcm_devs=4: units 1 and 3 refused, 0 and 2 stream"},
    {"soak", case_soak, "[SECONDS=120] four units on the four-pair headset, exact, process flat", 300, 3},
    {"unplug_cycles", case_unplug_cycles, "[CYCLES=20] unplug, close, plug, open, connect, exact audio", 120, 30},
    {"pressure", case_pressure, "[SECONDS=60] four units under CPU hogs: no xrun, exact", 300, 3},
    {"drift", case_drift, "PPM [SECONDS=30] headset clock PPM off, host on its own clock: xruns, recoveries", 600},
    {"prefill", case_prefill,
     "N SECONDS KIND [hogs] fill N periods; KIND aloop, headset (one pair) or four (pairs): exact, no xrun, queue",
     300, 3, 1},
    {"device", case_device,
     "KIND: speaker_only, mic_only, rate44100, bits24, eight_channels, long_name, two_headsets"},
};

void on_alarm(int) {
    static const char text[] = "FAIL: the case did not end within its time limit (a hang)\n";
    const ssize_t written = write(STDERR_FILENO, text, sizeof text - 1);
    (void)written;
    _exit(1);
}

void *nothing(void *) { return nullptr; }

// Whether this process may create a SCHED_FIFO thread as the pumps are created.
bool realtime_allowed() {
    pthread_attr_t attr;
    init_thread_attr(attr, kPumpPriority);
    pthread_t t{};
    const int err = pthread_create(&t, &attr, nothing, nullptr);
    (void)pthread_attr_destroy(&attr);
    if (err == 0) {
        (void)pthread_join(t, nullptr);
    }
    return err == 0;
}

int usage() {
    std::fprintf(stderr, "usage: sysdrive --library PATH [--lines] CASE [ARGS...]\ncases:\n");
    for (const Case &c : kCases) {
        std::fprintf(stderr, "  %-12s %s\n", c.name, c.what);
    }
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || std::strcmp(argv[1], "--library") != 0) {
        return usage();
    }
    const std::string library = argv[2];
    int next = 3;
    const bool all_lines = std::strcmp(argv[next], "--lines") == 0;
    next += all_lines ? 1 : 0;
    const Case *chosen = nullptr;
    for (const Case &c : kCases) {
        chosen = next < argc && std::strcmp(c.name, argv[next]) == 0 ? &c : chosen;
    }
    if (chosen == nullptr) {
        return usage();
    }
    const char *name = argv[next];
    const Args args(argv + next + 1, argv + argc);
    if (!realtime_allowed()) {
        std::printf("SKIP: this process may not create SCHED_FIFO threads (run in the rig's guest, as root)\n");
        return 77;
    }
    // A case that takes longer than its limit hangs somewhere.
    const double scale =
        chosen->limit_per_arg_s != 0 && args.size() > chosen->scale_arg ? std::atof(args[chosen->scale_arg].c_str()) : 0;
    const auto limit = static_cast<unsigned>(chosen->limit_s + scale * chosen->limit_per_arg_s);
    (void)signal(SIGALRM, on_alarm);
    (void)alarm(limit);

    std::string error;
    std::unique_ptr<Harness> h = Harness::create(library, error);
    if (!h) {
        std::fprintf(stderr, "FAIL: %s\n", error.c_str());
        return 1;
    }
    const uint64_t start = now_ns();
    const int status = chosen->run(*h, args);
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    if (all_lines) {
        h->dump_lines(0, "of the run");
    }
    if (status == 0) {
        report("PASS %s (%.1f s)", name, seconds);
    } else if (status == kInconclusive && !h->inconclusive_reasons().empty()) {
        report("INCONCLUSIVE %s: %s (%.1f s)", name, h->inconclusive_reasons().front().c_str(), seconds);
    } else if (status != 77) {
        report("FAIL %s: %d checks failed (%.1f s)", name, h->failures(), seconds);
    }
    return status;
}
