// bench_pump_delay: how long a complete period waits in SSW before the
// playback pump writes it to the device, for a mono and a stereo speaker.
//
//   bench_pump_delay [PERIODS]        (default 1000 periods of 10 ms each)
//
// The device runs on the fake's real-time clock (it plays 48 frames every
// millisecond), so the pump waits as it does on hardware: in its 1 ms FIFO
// sleeps and in poll for room in the device.  The host side writes one
// period into SSW every 10 ms, starting 15 ms after the prefill, so the
// device always has room for a period when one arrives (it then holds 6.5
// periods): the delay measured is the pump's, not the device buffer's.
// Delay of a period = the fake's time of the write that begins it minus the
// time just before the host put it into SSW.  The pump runs at SCHED_FIFO
// priority 89 as connect starts it, or at normal priority where the process
// may not use real-time scheduling; the table says which.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pump_bench_unit.h"
#include "state/unit_table.h"
#include "stdout_capture.h"
#include "stream/pumps.h"

namespace {

using bench::kPeriod;
using bench::kPrefillPeriods;

constexpr uint64_t kPeriodNs = 10000000;
constexpr uint64_t kHostLeadNs = 15000000;

struct Result {
    bool ok = false;
    bool realtime = false;
    std::vector<uint64_t> delays_ns;
    size_t underruns = 0;
};

// Starts the playback pump of unit 0, real-time when the system allows it.
bool start_pump(pthread_t *thread, bool *realtime) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, PUMP_STACK_SIZE);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    struct sched_param param {};
    param.sched_priority = 89;
    pthread_attr_setschedparam(&attr, &param);
    int err = pthread_create(thread, &attr, alsa_usb::css_to_usb_handler, &g_ChannelInstance[0]);
    *realtime = err == 0;
    if (err == EPERM) {
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        err = pthread_create(thread, &attr, alsa_usb::css_to_usb_handler, &g_ChannelInstance[0]);
    }
    pthread_attr_destroy(&attr);
    return err == 0;
}

void sleep_until(uint64_t ns) {
    struct timespec at {};
    at.tv_sec = static_cast<time_t>(ns / 1000000000U);
    at.tv_nsec = static_cast<long>(ns % 1000000000U);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

Result measure(unsigned channels, size_t periods) {
    Result result;
    support::UnitShape shape;
    shape.play_channels = shape.cap_channels = channels;
    support::DirectUnit u = bench::fresh_unit(shape);
    u.play->reserve((kPrefillPeriods + periods + 1) * kPeriod * channels);
    u.play->set_clock(fake::Clock::kRealtime);
    const std::vector<int16_t> audio = support::ramp(periods * kPeriod);

    support::StdoutCapture out;  // the pump's reset line, and any underrun line
    pthread_t pump{};
    if (!start_pump(&pump, &result.realtime)) {
        return result;
    }
    std::vector<uint64_t> filled(periods);
    if (bench::wait_for([&] { return u.play->written_frames() == kPrefillPeriods * kPeriod; }, 5000)) {
        const uint64_t start = u.play->time_written_past(0) + kHostLeadNs;
        for (size_t k = 0; k < periods; ++k) {
            sleep_until(start + k * kPeriodNs);
            const auto first = audio.begin() + static_cast<long>(k * kPeriod);
            const std::vector<int16_t> period(first, first + kPeriod);
            filled[k] = bench::now_ns();
            u.ssw->push(period);
        }
        result.ok = bench::wait_for(
            [&] { return u.play->written_frames() == (kPrefillPeriods + periods) * kPeriod; }, 5000);
    }
    pthread_cancel(pump);
    pthread_join(pump, nullptr);
    fake::stop_realtime_clock();
    result.underruns = support::grep(out.lines(), "underrun").size();
    out.stop();

    for (size_t k = 0; result.ok && k < periods; ++k) {
        const uint64_t written = u.play->time_written_past((kPrefillPeriods + k) * kPeriod);
        result.ok = written >= filled[k];
        result.delays_ns.push_back(written - filled[k]);
    }
    return result;
}

double percentile_us(std::vector<uint64_t> sorted, double p) {
    std::sort(sorted.begin(), sorted.end());
    const auto rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
    return static_cast<double>(sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1]) / 1000.0;
}

}  // namespace

int main(int argc, char **argv) {
    const long periods = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    if (argc > 2 || periods < 1) {
        std::fprintf(stderr, "usage: %s [PERIODS]\n", argv[0]);
        return 2;
    }
    std::printf("Playback pick-up delay: SSW holds a whole period -> its write to the device\n");
    std::printf("48000 Hz, device on a real-time clock, %ld periods per row\n\n", periods);
    std::printf("%-9s %-11s %10s %10s %10s %10s %9s\n", "channels", "scheduling", "p50 us", "p99 us", "max us",
                "> 1 ms", "underruns");
    int status = 0;
    for (const unsigned channels : {1U, 2U}) {
        const Result r = measure(channels, static_cast<size_t>(periods));
        if (!r.ok) {
            std::printf("%-9u the pump did not write every period\n", channels);
            status = 1;
            continue;
        }
        const auto late = std::count_if(r.delays_ns.begin(), r.delays_ns.end(), [](uint64_t d) { return d > 1000000; });
        std::printf("%-9u %-11s %10.1f %10.1f %10.1f %10ld %9zu\n", channels, r.realtime ? "SCHED_FIFO" : "SCHED_OTHER",
                    percentile_us(r.delays_ns, 50), percentile_us(r.delays_ns, 99), percentile_us(r.delays_ns, 100),
                    static_cast<long>(late), r.underruns);
    }
    return status;
}
