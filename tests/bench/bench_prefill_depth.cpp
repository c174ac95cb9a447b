// bench_prefill_depth: the playback pump's wakeups per period and the
// device's queue, for each start-up fill, while the host writes ahead.
//
//   bench_prefill_depth [PERIODS]        (default 300 periods of 10 ms each)
//
// The device runs on the fake's real-time clock (48 frames every
// millisecond); a host thread keeps SSW at 20 periods or more, so the pump
// always has audio and only the device paces it.  Rows:
//   avail_min  the library: fill N, the 80 ms buffer, and the wake-up
//              threshold it sets (the default row, 8, is today's pump);
//   buffer     the library's pump on a device buffer of N periods (what a
//              smaller buffer in the hardware parameters would give);
//   hold-back  a model of the third way, not the library's code: poll as
//              today (room for one period), then sleep 1 ms at a time until
//              the queue is below N periods before each write.
// Wakeups are the pump thread's voluntary context switches (each wait in
// poll or usleep that blocked is one), read from /proc.  The queue is
// sampled every millisecond as frames written and not yet played.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "pump_bench_unit.h"
#include "state/unit_table.h"
#include "stdout_capture.h"
#include "stream/pumps.h"
#include "stream/transfer.h"

namespace {

using bench::kPeriod;

enum class Way { kAvailMin, kBuffer, kHoldBack };

std::atomic<int> hold_back_fill{8};

// The hold-back model of a playback pump: the library's start-up, then per
// period: wait for a whole period in SSW, sleep in 1 ms steps while the
// queue is at the fill, write through pcm_write_frames.
void *hold_back_pump(void *arg) {
    const int u = *static_cast<const int *>(arg);
    (void)prctl(PR_SET_NAME, "ALSACssToUsbHdlr", 0, 0, 0);
    snd_pcm_t *pcm = alsa_usb::pcm_handle[u][0];
    struct pollfd *pfds = nullptr;
    int nfds = 0;
    if (alsa_usb::pcm_get_poll_fds(pcm, &nfds, &pfds) != 0) {
        return nullptr;
    }
    pthread_cleanup_push(alsa_usb::cleanup_free, pfds);
    static int16_t mono[kPeriod];
    const int fill = hold_back_fill.load();
    for (int i = 0; i < fill; ++i) {
        (void)alsa_usb::pcm_write_frames(pcm, mono, kPeriod, pfds, nfds);
    }
    fake::Pcm *device = fake::Pcm::of(pcm);
    for (;;) {
        pthread_testcancel();
        if (dspfifo_samples_available(alsa_usb::cssunit_write_fifo[u]) < kPeriod) {
            (void)usleep(1000);
            continue;
        }
        (void)dspfifo_read(alsa_usb::cssunit_write_fifo[u], mono, kPeriod);
        while (device->buffer() - device->avail() > static_cast<snd_pcm_uframes_t>(fill - 1) * kPeriod) {
            (void)usleep(1000);
        }
        (void)alsa_usb::pcm_write_frames(pcm, mono, kPeriod, pfds, nfds);
    }
    pthread_cleanup_pop(0);
}

// Voluntary context switches of the process's thread named like the pump.
long pump_switches() {
    DIR *tasks = opendir("/proc/self/task");
    long found = -1;
    for (struct dirent *e = tasks ? readdir(tasks) : nullptr; e != nullptr; e = readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "ALSACssToUsbHdl") {
            continue;
        }
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                found = std::atol(line.c_str() + 24);
            }
        }
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return found;
}

struct Row {
    bool ok = false;
    double wakeups_per_period = 0;
    double mean_ms = 0, min_ms = 0, max_ms = 0;
    size_t underruns = 0;
};

Row run(Way way, int fill, size_t periods) {
    support::UnitShape shape;
    shape.fifo_capacity = 64 * kPeriod;
    shape.buffer_periods = way == Way::kBuffer ? static_cast<snd_pcm_uframes_t>(fill) : 8;
    support::DirectUnit u = bench::fresh_unit(shape);
    support::StdoutCapture out;  // the pump's reset line and its underrun lines
    alsa_usb::play_prefill_periods[0] = way == Way::kAvailMin || way == Way::kBuffer ? fill : 8;
    hold_back_fill = fill;
    u.play->set_clock(fake::Clock::kRealtime);
    u.ssw->push(std::vector<int16_t>(30 * kPeriod, 1));

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, PUMP_STACK_SIZE);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    struct sched_param param {};
    param.sched_priority = 89;
    pthread_attr_setschedparam(&attr, &param);
    void *(*pump)(void *) = way == Way::kHoldBack ? hold_back_pump : alsa_usb::css_to_usb_handler;
    pthread_t thread{};
    if (pthread_create(&thread, &attr, pump, &g_ChannelInstance[0]) != 0) {
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        pthread_create(&thread, &attr, pump, &g_ChannelInstance[0]);
    }
    pthread_attr_destroy(&attr);

    Row row;
    const size_t prefill = static_cast<size_t>(fill) * kPeriod;
    if (bench::wait_for([&] { return u.play->written_frames() >= prefill; }, 5000)) {
        // Settle for 100 ms, then measure.
        bench::wait_for([] { return false; }, 100);
        const long switches0 = pump_switches();
        const size_t written0 = u.play->written_frames();
        double sum = 0;
        size_t samples = 0;
        double lo = 1e9, hi = 0;
        const uint64_t end = bench::now_ns() + periods * 10000000ULL;
        struct timespec next {};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (bench::now_ns() < end) {
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            if (u.ssw->available() < 20 * kPeriod) {
                u.ssw->push(std::vector<int16_t>(10 * kPeriod, 1));
            }
            const double q = static_cast<double>(u.play->buffer() - u.play->avail()) / 48.0;
            sum += q;
            ++samples;
            lo = std::min(lo, q);
            hi = std::max(hi, q);
        }
        const long switches = pump_switches() - switches0;
        const double moved = static_cast<double>(u.play->written_frames() - written0) / kPeriod;
        row.ok = switches0 >= 0 && moved > 0;
        row.underruns = support::grep(out.lines(), "underrun").size();
        row.wakeups_per_period = moved > 0 ? static_cast<double>(switches) / moved : 0;
        row.mean_ms = samples ? sum / static_cast<double>(samples) : 0;
        row.min_ms = lo;
        row.max_ms = hi;
    }
    pthread_cancel(thread);
    pthread_join(thread, nullptr);
    fake::stop_realtime_clock();
    return row;
}

}  // namespace

int main(int argc, char **argv) {
    const size_t periods = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 300;
    std::printf("| way | fill (periods) | pump wakeups per period | queue mean (min-max), ms | underrun lines |\n|---|---|---|---|---|\n");
    const struct {
        Way way;
        const char *name;
    } ways[] = {{Way::kAvailMin, "avail_min"}, {Way::kBuffer, "buffer"}, {Way::kHoldBack, "hold-back"}};
    int failed = 0;
    for (const auto &w : ways) {
        for (const int fill : {1, 2, 4, 8}) {
            if (w.way == Way::kBuffer && fill == 1) {
                continue;  // a one-period buffer: drivers ask for two at least
            }
            const Row r = run(w.way, fill, periods);
            if (!r.ok) {
                std::printf("| %s | %d | failed | | |\n", w.name, fill);
                ++failed;
                continue;
            }
            std::printf("| %s | %d | %.2f | %.1f (%.1f-%.1f) | %zu |\n", w.name, fill, r.wakeups_per_period, r.mean_ms,
                        r.min_ms, r.max_ms, r.underruns);
        }
    }
    return failed == 0 ? 0 : 1;
}
