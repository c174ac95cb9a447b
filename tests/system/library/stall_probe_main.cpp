// stall-probe: the long cases' stall probe beside a host that is not
// sysdrive, and that host's xrun lines judged by the stalls it saw.
//
//   stall-probe watch OUT
//     runs StallProbe (a SCHED_FIFO thread at the pumps' priority on every
//     CPU, waking every millisecond) until SIGTERM or SIGINT, then writes
//     what it saw to OUT.  Prints "stall-probe: watching N CPUs" once every
//     thread runs.  Exit 0; 77 when it may not create SCHED_FIFO threads.
//   stall-probe explain OUT LOG LEAST_MS ZERO_REALTIME_NS
//     matches every xrun line of LOG (the library's standard output) to the
//     stall of at least LEAST_MS that explains it (stall_explaining), and
//     prints each line with its stall, or that none explains it, then a
//     line "stretch speaker|microphone FROM TO" per side and stretch of
//     stalls (xrun_stretches): in seconds after ZERO_REALTIME_NS (a
//     CLOCK_REALTIME time, as a script takes it).  Exit 0 when a stall explains every xrun line, 1 when one
//     is unexplained or OUT is not a whole reading, 2 on bad usage.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "stall_match.h"
#include "stall_probe.h"

namespace {

using namespace sysdrive;

uint64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

bool number(const char *s, uint64_t &out) {
    char *end = nullptr;
    errno = 0;
    out = std::strtoull(s, &end, 10);
    return *s != '\0' && *end == '\0' && errno == 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: stall-probe watch OUT\n"
                 "       stall-probe explain OUT LOG LEAST_MS ZERO_REALTIME_NS\n");
    return 2;
}

int watch(const char *out_path) {
    // The probe's threads inherit the mask: only this thread takes the signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    (void)pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Both clocks at one moment, so that a script's CLOCK_REALTIME stamps
    // can be set against the library's CLOCK_MONOTONIC ones.
    const uint64_t mono_before = now_ns();
    const uint64_t real = realtime_ns();
    const uint64_t mono = mono_before + (now_ns() - mono_before) / 2;
    StallProbe probe;
    probe.start();
    if (!probe.ok) {
        probe.finish();
        std::printf("stall-probe: cannot create a SCHED_FIFO thread at priority %d on every CPU\n", kProbePriority);
        return 77;
    }
    std::printf("stall-probe: watching %zu CPUs\n", probe.threads.size());
    (void)std::fflush(stdout);
    int signal_number = 0;
    (void)sigwait(&stop_signals, &signal_number);
    probe.finish();

    const std::vector<Stall> stalls = probe.all();
    std::FILE *out = std::fopen(out_path, "w");
    if (out == nullptr) {
        std::printf("stall-probe: cannot write %s\n", out_path);
        return 1;
    }
    std::fprintf(out, "clocks %llu %llu\nwakeups", static_cast<unsigned long long>(mono),
                 static_cast<unsigned long long>(real));
    for (uint64_t w : probe.wakeups) {
        std::fprintf(out, " %llu", static_cast<unsigned long long>(w));
    }
    std::fprintf(out, "\n");
    for (const Stall &st : stalls) {
        std::fprintf(out, "stall %llu %llu %d\n", static_cast<unsigned long long>(st.from_ns),
                     static_cast<unsigned long long>(st.to_ns), st.cpu);
    }
    std::fprintf(out, "end\n");
    return std::fclose(out) == 0 ? 0 : 1;
}

struct Reading {
    uint64_t mono = 0, real = 0;
    std::vector<uint64_t> wakeups;
    std::vector<Stall> stalls;
    bool whole = false;
};

Reading read_reading(const char *path) {
    Reading r;
    std::ifstream in(path);
    std::string line;
    bool clocks = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "clocks") {
            clocks = static_cast<bool>(words >> r.mono >> r.real);
        } else if (key == "wakeups") {
            uint64_t w = 0;
            while (words >> w) {
                r.wakeups.push_back(w);
            }
        } else if (key == "stall") {
            Stall st;
            if (words >> st.from_ns >> st.to_ns >> st.cpu) {
                r.stalls.push_back(st);
            }
        } else if (key == "end") {
            r.whole = clocks && !r.wakeups.empty();
        }
    }
    return r;
}

int explain(const char *reading_path, const char *log_path, uint64_t least_ms, uint64_t zero_real) {
    const Reading r = read_reading(reading_path);
    if (!r.whole) {
        std::printf("stall-probe: %s is not a whole reading of the probe: no line is explained\n", reading_path);
        return 1;
    }
    std::vector<std::string> lines;
    std::ifstream log(log_path);
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    // Seconds after the script's moment `zero_real`, on the monotonic clock.
    const int64_t zero_mono = static_cast<int64_t>(zero_real) - (static_cast<int64_t>(r.real) - static_cast<int64_t>(r.mono));
    auto at = [zero_mono](uint64_t ns) { return static_cast<double>(static_cast<int64_t>(ns) - zero_mono) / 1e9; };
    const uint64_t least_ns = least_ms * 1000000;
    const std::vector<XrunLine> xruns = explain_xruns(lines, r.stalls, least_ns);
    int unexplained = 0;
    for (const XrunLine &x : xruns) {
        if (x.cause != nullptr) {
            std::printf("stall-probe: '%s' (at %.3f s) right after CPU %d stood still for %.1f ms (%.3f to %.3f s)\n",
                        x.text.c_str(), at(x.stamp_ns), x.cause->cpu,
                        static_cast<double>(x.cause->to_ns - x.cause->from_ns) / 1e6, at(x.cause->from_ns),
                        at(x.cause->to_ns));
        } else {
            ++unexplained;
            std::printf("stall-probe: '%s' (at %.3f s) after no stall of %llu ms or more\n", x.text.c_str(),
                        at(x.stamp_ns), static_cast<unsigned long long>(least_ms));
        }
    }
    for (const XrunStretch &s : xrun_stretches(xruns, r.stalls)) {
        std::printf("stretch %s %.3f %.3f\n", s.capture ? "microphone" : "speaker", at(s.from_ns), at(s.to_ns));
    }
    uint64_t longest = 0, wakeups = 0;
    for (const Stall &st : r.stalls) {
        longest = st.to_ns - st.from_ns > longest ? st.to_ns - st.from_ns : longest;
    }
    for (uint64_t w : r.wakeups) {
        wakeups += w;
    }
    std::printf("stall-probe: %zu xrun lines, %zu of them right after a guest CPU stood still for %llu ms or more; "
                "%zu stalls of %llu ms or more over %zu CPUs (%llu wake-ups), the longest %.1f ms\n",
                xruns.size(), xruns.size() - static_cast<std::size_t>(unexplained),
                static_cast<unsigned long long>(least_ms), r.stalls.size(),
                static_cast<unsigned long long>(kStallNs / 1000000), r.wakeups.size(),
                static_cast<unsigned long long>(wakeups), static_cast<double>(longest) / 1e6);
    return unexplained == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "watch" && argc == 3) {
        return watch(argv[2]);
    }
    uint64_t least_ms = 0, zero = 0;
    if (mode == "explain" && argc == 6 && number(argv[4], least_ms) && number(argv[5], zero)) {
        return explain(argv[2], argv[3], least_ms, zero);
    }
    return usage();
}
