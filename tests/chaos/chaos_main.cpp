// alsa_usb_chaos: all four units driven at once by the host's threads in
// random order and timing, on a fake device that misbehaves at random
// moments, checked against a model of each unit after every call.
//
//   alsa_usb_chaos [--seed N] [--seconds N | --minutes N] [--decisions]
//
// --decisions prints each owner's plan for every cycle, to compare runs.
// The seed (random unless given) is printed first and again on a failure;
// the same seed replays the same decisions on every thread.  Exit status:
// 0 passed, 1 a property was broken (the line says which, for which unit),
// 2 wrong arguments, 77 skipped (no real-time scheduling allowed here).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "chaos.h"
#include "fault_injector.h"
#include "other_threads.h"
#include "owner_thread.h"
#include "pump_rig.h"
#include "unit_model.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHAOS_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CHAOS_SANITIZER_HEAP 1
#endif
#endif
#ifdef CHAOS_SANITIZER_HEAP
// The sanitizer runtimes' count of the bytes their allocator holds for the
// program (declared here: not every compiler installs its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace chaos;

// The heap in use: the sanitizer's count where one runs, else the C library's.
uint64_t heap_bytes() {
#ifdef CHAOS_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

int entries(const char *dir_name) {
    int n = 0;
    if (DIR *dir = opendir(dir_name)) {
        while (const dirent *entry = readdir(dir)) {
            n += entry->d_name[0] == '.' ? 0 : 1;
        }
        closedir(dir);
    }
    return n - 1;  // the directory's own descriptor while it is read
}

int threads_now() { return entries("/proc/self/task") + 1; }
int descriptors_now() { return entries("/proc/self/fd"); }

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: alsa_usb_chaos [--seed N] [--seconds N | --minutes N] [--decisions]\n");
    std::exit(2);
}

uint64_t number(const char *text) {
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || *end != 0) {
        usage();
    }
    return value;
}

// Units 0..3 on PCM devices 0..3 of one card: mono and stereo both ways,
// and one unit at 16 kHz.
struct UnitLayout {
    unsigned play_channels;
    unsigned cap_channels;
    uint32_t rate;
};
constexpr UnitLayout kLayouts[MAX_UNITS] = {{1, 1, 48000}, {2, 2, 48000}, {1, 2, 16000}, {2, 1, 48000}};

void set_up_fakes() {
    fake::Alsa &alsa = fake::Alsa::get();
    fake::Host &host = fake::Host::get();
    alsa.reset();
    host.reset();
    // Long runs: the call records would grow without end.
    alsa.set_recording(false);
    host.set_recording(false);
    fake::CardSpec card = fake::card(0, "Headset", "Acme USB Headset at usb-0000:00:01.0-1, full speed");
    card.devices.clear();
    for (int d = 0; d < MAX_UNITS; ++d) {
        fake::DeviceSpec device;
        device.number = d;
        device.playback.channels_min = device.playback.channels_max = kLayouts[d].play_channels;
        device.capture.channels_min = device.capture.channels_max = kLayouts[d].cap_channels;
        card.devices.push_back(device);
    }
    alsa.add_card(card);
    for (int u = 0; u < MAX_UNITS; ++u) {
        host.offer_unit(ssr_id(u), ssw_id(u));
    }
}

void check_end_state() {
    for (int u = 0; u < MAX_UNITS; ++u) {
        UnitStatus s{};
        if (libalsa_pcm_status(u, &s) != 0 || s.fifos_attached != 0 || s.usb_open != 0 || s.connected != 0 ||
            s.playback_pump != PUMP_NONE || s.capture_pump != PUMP_NONE) {
            violated("after close the unit holds no pump, no PCM and no FIFO", u, "at the end: " + status_text(s));
        }
    }
    if (pump_threads() != 0) {
        violated("after close the unit holds no pump", -1, std::to_string(pump_threads()) + " pump threads left");
    }
    fake::Alsa &alsa = fake::Alsa::get();
    if (alsa.open_pcm_count() != 0) {
        violated("after close the unit holds no PCM", -1, std::to_string(alsa.open_pcm_count()) + " PCMs open");
    }
    if (fake::open_ctl_count() != 0) {
        violated("after close the unit holds no PCM", -1, "a control handle is open");
    }
    if (!alsa.misuse().empty()) {
        violated("no PCM is used after close", -1, alsa.misuse().front());
    }
}

}  // namespace

int main(int argc, char **argv) {
    Config &c = config();
    c.seed = std::random_device{}();
    c.seed = (c.seed << 32) ^ std::random_device{}();
    c.run_ns = 10ULL * 1000000000ULL;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--decisions") {
            c.print_decisions = true;
            continue;
        }
        if (i + 1 >= argc) {
            usage();
        }
        const uint64_t value = number(argv[++i]);
        if (option == "--seed") {
            c.seed = value;
        } else if (option == "--seconds") {
            c.run_ns = value * 1000000000ULL;
        } else if (option == "--minutes") {
            c.run_ns = value * 60ULL * 1000000000ULL;
        } else {
            usage();
        }
    }
    std::fprintf(stderr, "chaos: seed %" PRIu64 ", %" PRIu64 " s\n", c.seed,
                 static_cast<uint64_t>(c.run_ns / 1000000000ULL));
    if (!support::realtime_allowed()) {
        std::fprintf(stderr,
                     "chaos: skipped: this process may not create SCHED_FIFO threads "
                     "(run as root or raise RLIMIT_RTPRIO)\n");
        return 77;
    }

    // The library's lines go nowhere: the model checks the record, not the
    // text.  Standard output's buffer is made before the counts are taken.
    std::fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        std::perror("chaos: /dev/null");
        return 2;
    }
    close(null_fd);
    std::puts("chaos");
    std::fflush(stdout);
    std::thread([] {}).join();

    const int threads_at_start = threads_now();
    const int fds_at_start = descriptors_now();
    const uint64_t heap_at_start = heap_bytes();

    set_up_fakes();
    start_clock();
    start_watchdog();
    start_cpu_monitor();
    start_fault_injector(10);
    start_path_thread(11);
    start_caller(0, 12);
    start_caller(1, 13);
    for (int u = 0; u < MAX_UNITS; ++u) {
        start_owner(u, kLayouts[u].rate, static_cast<uint64_t>(u));
    }

    join_owners();
    join_others();
    stop_fault_injector();
    check_end_state();
    stop_watchdog();

    fake::stop_realtime_clock();
    fake::Alsa::get().reset();
    fake::Host::get().reset();
    const int threads_at_end = threads_now();
    const int fds_at_end = descriptors_now();
    const uint64_t heap_at_end = heap_bytes();
    std::fprintf(stderr, "chaos: %s; highest pump CPU over a second %.1f %%\n", counters_text().c_str(),
                 highest_pump_cpu_permille() / 10.0);
    std::fprintf(stderr, "chaos: longest calls: %s\n", longest_calls_text().c_str());
    std::fprintf(stderr, "chaos: threads %d -> %d, descriptors %d -> %d, heap %" PRIu64 " -> %" PRIu64 " bytes\n",
                 threads_at_start, threads_at_end, fds_at_start, fds_at_end, heap_at_start, heap_at_end);
    if (threads_at_end != threads_at_start) {
        violated("at the end threads are back where they started", -1, "thread count changed");
    }
    if (fds_at_end != fds_at_start) {
        violated("at the end descriptors are back where they started", -1, "descriptor count changed");
    }
    // Allocator slack and the C library's own lazily made buffers; the C
    // library's count also holds the arenas its threads made.
#ifdef CHAOS_SANITIZER_HEAP
    constexpr uint64_t kHeapSlack = 16 * 1024;
#else
    constexpr uint64_t kHeapSlack = 128 * 1024;
#endif
    if (heap_at_end > heap_at_start + kHeapSlack) {
        violated("at the end the heap is back where it started", -1,
                 std::to_string(heap_at_end - heap_at_start) + " bytes more");
    }
    if (counted(kCycles) == 0) {
        violated("the run made progress", -1, "no unit went through a whole cycle");
    }
    std::fprintf(stderr, "chaos: passed, seed %" PRIu64 "\n", c.seed);
    return 0;
}
