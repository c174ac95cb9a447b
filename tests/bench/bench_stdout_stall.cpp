// How long a pump stalls when standard output does not keep up.
//
// One unit is opened, connected and streamed through the library's own
// calls on the fakes, both PCMs on the fake's real-time clock, while the
// host side keeps SSW fed and SSR drained.  After 300 ms of settling with
// standard output on /dev/null, the capture device overruns every 50 ms and
// the capture pump prints "%llu overrun" each time; the playback pump
// prints nothing, so it shows what happens to a pump that does not print
// while the other one does.  Standard output is line-buffered, as the
// reference host sets it, and from then on goes to:
//
//   devnull   /dev/null: the baseline;
//   blocked   a pipe that is full and never read (a log nobody drains);
//   115200    a full pipe drained at 11520 bytes a second, a serial console
//             at 115200 baud, with the host's own output (a 100-byte line
//             every 8 ms) offering a little more than the line carries.
//
// For each pump the longest time without progress (a period written to the
// device, a period written into SSR) is reported, together with the
// overrun lines that reached standard output.  A pump that keeps streaming shows
// the period gaps of normal streaming (10 to 20 ms with the dropped overrun
// periods); a pump blocked in a write to standard output shows the length
// of the block.  Usage: bench_stdout_stall [devnull|blocked|115200] [SECONDS]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "alsa_usb.h"
#include "fake/fake_alsa.h"
#include "fake/fake_host.h"
#include "library_test.h"
#include "pump_bench_unit.h"
#include "state/unit_table.h"

namespace {

using bench::now_ns;

constexpr uint32_t kSsr = 0x10;
constexpr uint32_t kSsw = 0x11;
constexpr int kBaudBytesPerTick = 115;  // 11520 bytes/s in 10 ms ticks

void sleep_us(long us) {
    const struct timespec ts {us / 1000000, (us % 1000000) * 1000};
    nanosleep(&ts, nullptr);
}

// Longest stretch in which a counter did not move, sampled every 500 us.
struct StallMeter {
    uint64_t last_value = 0;
    uint64_t last_change = 0;
    uint64_t longest = 0;
    void sample(uint64_t value, uint64_t now) {
        if (value != last_value || last_change == 0) {
            last_value = value;
            last_change = now;
        }
        longest = std::max(longest, now - last_change);
    }
};

struct Result {
    double playback_ms;
    double capture_ms;
    size_t overrun_lines;
    std::string dropped;  // the library's line about dropped lines, if any
};

Result run(const std::string &mode, double seconds) {
    fake::Alsa &alsa = fake::Alsa::get();
    fake::Host &host = fake::Host::get();
    alsa.reset();
    host.reset();
    support::reset_library_state();
    support::add_four_device_card(alsa);
    host.offer_unit(kSsr, kSsw);
    alsa.set_recording(false);
    host.set_recording(false);

    const int saved_stdout = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    std::fflush(stdout);
    dup2(null_fd, STDOUT_FILENO);
    const UeConfig ue{2, kSsr, kSsw, 0};
    UsbRateConfig rates{48000, 48000, 0, 0};
    if (libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &ue) != 0 || libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue) != 0) {
        std::fprintf(stderr, "bench_stdout_stall: the unit did not open\n");
        std::exit(1);
    }
    fake::Pcm *play = alsa.find("hw:0,0", SND_PCM_STREAM_PLAYBACK);
    fake::Pcm *cap = alsa.find("hw:0,0", SND_PCM_STREAM_CAPTURE);
    fake::Fifo *ssw = host.fifo(fake::location_for(kSsw));
    fake::Fifo *ssr = host.fifo(fake::location_for(kSsr));
    play->reserve(static_cast<size_t>(seconds * 48000 * 2) + 48000);
    play->set_clock(fake::Clock::kRealtime);
    cap->set_clock(fake::Clock::kRealtime);

    // Standard output as the mode asks; what reaches it is collected.
    int pipe_fds[2] = {-1, -1};
    std::atomic<bool> reading{mode == "115200"};
    std::atomic<bool> drain_all{false};
    std::atomic<bool> host_logging{mode == "115200"};
    std::string received;
    std::thread reader;
    std::thread host_logger;
    if (mode != "devnull") {
        if (pipe(pipe_fds) != 0) {
            std::perror("bench_stdout_stall: pipe");
            std::exit(1);
        }
        // Fill it completely, then make the writer side blocking again.
        (void)fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK);
        const std::string junk(4096, '#');
        while (write(pipe_fds[1], junk.data(), junk.size()) > 0) {
        }
        (void)fcntl(pipe_fds[1], F_SETFL, 0);
        reader = std::thread([&] {
            char buffer[4096];
            while (true) {
                if (!reading && !drain_all) {
                    sleep_us(1000);
                    continue;
                }
                const size_t want = drain_all ? sizeof buffer : kBaudBytesPerTick;
                const ssize_t n = read(pipe_fds[0], buffer, want);
                if (n <= 0) {
                    break;
                }
                received.append(buffer, static_cast<size_t>(n));
                if (!drain_all) {
                    sleep_us(10000);
                }
            }
        });
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Connect prints on this thread; the pumps' start lines are out too
    // before standard output turns slow.
    if (libalsa_pcm_connect(0) != 0) {
        std::fprintf(stderr, "bench_stdout_stall: connect failed (SCHED_FIFO allowed?)\n");
        std::exit(1);
    }
    const auto settle = static_cast<uint64_t>(300000000);  // the prefill and the first periods, on /dev/null
    const uint64_t connected = now_ns();
    std::atomic<bool> slow{false};
    const auto turn_slow = [&] {
        std::fflush(stdout);
        if (pipe_fds[1] >= 0) {
            dup2(pipe_fds[1], STDOUT_FILENO);
        }
        slow = true;
    };
    if (host_logging) {
        host_logger = std::thread([&] {
            const std::string line(99, '=');
            while (host_logging) {
                if (!slow) {
                    sleep_us(1000);
                    continue;
                }
                std::printf("%s\n", line.c_str());
                sleep_us(8000);
            }
        });
    }

    const uint64_t start = connected + settle;
    const auto end = start + static_cast<uint64_t>(seconds * 1e9);
    StallMeter playback;
    StallMeter capture;
    uint64_t next_fault = start;
    while (now_ns() < end) {
        // The host's units: keep a period ahead in SSW, take what SSR holds.
        if (ssw->available() < 960) {
            ssw->push(std::vector<int16_t>(480, 0));
        }
        (void)ssr->pop_all();
        const uint64_t now = now_ns();
        if (now < start) {
            sleep_us(500);
            continue;
        }
        if (!slow) {
            turn_slow();
        }
        if (now >= next_fault) {
            cap->script_readi({-32});
            next_fault += 50000000;
        }
        {
            playback.sample(play->written_frames(), now);
            capture.sample(ssr->samples_written.load(), now);
        }
        sleep_us(500);
    }

    // Let everything out, then put the real standard output back and close.
    host_logging = false;
    if (host_logger.joinable()) {
        host_logger.join();
    }
    drain_all = true;
    libalsa_pcm_close(0);  // with the pipe still standard output: every pump line reaches it first
    std::fflush(stdout);
    dup2(null_fd, STDOUT_FILENO);
    if (pipe_fds[1] >= 0) {
        close(pipe_fds[1]);
    }
    if (reader.joinable()) {
        reader.join();
        close(pipe_fds[0]);
    }
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    close(null_fd);
    fake::stop_realtime_clock();

    Result r{};
    r.playback_ms = static_cast<double>(playback.longest) / 1e6;
    r.capture_ms = static_cast<double>(capture.longest) / 1e6;
    for (size_t at = received.find(" overrun\n"); at != std::string::npos; at = received.find(" overrun\n", at + 1)) {
        ++r.overrun_lines;
    }
    const size_t drop_line = received.find("lines of the pumps dropped");
    if (drop_line != std::string::npos) {
        const size_t begin = received.rfind('\n', drop_line) + 1;
        r.dropped = received.substr(begin, received.find('\n', drop_line) - begin);
    }
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    std::printf("%-8s %22s %22s %s\n", "stdout", "playback longest stall", "capture longest stall",
                "overrun lines that reached stdout");
    for (const char *mode : {"devnull", "blocked", "115200"}) {
        if (!only.empty() && only != mode) {
            continue;
        }
        const Result r = run(mode, seconds);
        if (std::string(mode) == "devnull") {
            std::printf("%-8s %19.1f ms %19.1f ms %s\n", mode, r.playback_ms, r.capture_ms, "(not collected)");
        } else {
            std::printf("%-8s %19.1f ms %19.1f ms %zu%s%s\n", mode, r.playback_ms, r.capture_ms, r.overrun_lines,
                        r.dropped.empty() ? "" : "; ", r.dropped.c_str());
        }
        std::fflush(stdout);
    }
    std::printf("faults: one capture overrun each 50 ms, %.1f s per mode\n", seconds);
    return 0;
}
