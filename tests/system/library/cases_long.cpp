// The long cases on the emulated headset: what hours of use do to the
// library, in minutes.  Each takes its length (seconds or cycles) as its
// first argument, so the test command runs a short form and the long form
// is the same case with a larger number (README.md).
//
// - soak: four units stream coded tones both ways on the four-pair headset;
//   every sample exact, no xrun line, and the pumps' CPU time, the process's
//   RSS, threads and descriptors sampled every 10 s and flat.
// - unplug_cycles: unit 0 streams, the headset is unplugged, the unit is
//   closed (within 100 ms), the headset plugged in, the unit opened and
//   connected again, and an exact stretch of audio follows both ways; the
//   process's descriptors, threads and RSS counted after every cycle.
// - pressure: four units while a normal-priority hog spins on every CPU and
//   a SCHED_FIFO hog below the pumps takes half of one CPU: no xrun, exact.
// - drift: the headset's packet clock runs N ppm off the guest's, and the
//   host's unit feeds SSW and drains SSR on its own clock, as an engine
//   does: when the first xrun comes on each side, what each recovery
//   costs, and that the pumps go on.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cases.h"
#include "frame_loss.h"
#include "services/fifo_ids.h"
#include "thread_attr.h"

namespace sysdrive {
namespace {

using alsa_usb_host::Direction;

constexpr uint32_t kRate = 48000;
constexpr unsigned kSampleEveryMs = 10000;
// Growth allowed between the first sample (after start-up) and the last:
// the library allocates nothing while it streams, but the C library's
// allocator and the log reader may touch a page or two.
constexpr long kRssGrowthKib = 512;
// Anonymous RSS while four units stream also takes in the pumps' stack pages
// as deeper paths are first run and what the allocator keeps after a free:
// a soak grew once by 1.5 MiB and stayed flat after, with the heap held flat.
// The heap held is judged to kRssGrowthKib, the RSS to this.
constexpr long kStreamingRssGrowthKib = 2048;
// A pump's CPU time per 10 s window, as a software-emulated guest counts
// it, varies with the load of the machine that runs the guest (seen: 0.3 to
// 0.9 s in one run); growth or a spin goes far beyond this spread.
constexpr double kCpuSpread = 3.0;
constexpr int64_t kCpuSlackNs = 5000000;
constexpr int64_t kCpuMostNs = 2500000000;  // a quarter of a CPU

double arg_number(const Args &args, std::size_t k, double fallback) {
    return args.size() > k ? std::atof(args[k].c_str()) : fallback;
}

// Samples of the process and of its pumps, every 10 s of a run.
struct Watch {
    bool judge_memory = true;
    bool judge_cpu_spread = true;  // each window within kCpuSpread of the median
    std::vector<ProcessCounts> counts;
    std::vector<std::vector<PumpCpu>> cpu;  // per sample, per unit

    void sample(const std::vector<Pumps> &pumps) {
        counts.push_back(process_counts());
        std::vector<PumpCpu> c;
        for (const Pumps &p : pumps) {
            c.push_back(pump_cpu(p));
        }
        cpu.push_back(c);
        const ProcessCounts &n = counts.back();
        report("sample %zu: RSS %ld KiB (anonymous %ld), %d threads, %d descriptors", counts.size() - 1, n.rss_kib,
               n.anon_kib, n.threads, n.fds);
    }

    // Streams for `ms`, sampling every 10 s on the way (and at the end).
    void stream(unsigned ms, const std::vector<Pumps> &pumps) {
        for (unsigned done = 0; done < ms;) {
            const unsigned step = std::min(kSampleEveryMs, ms - done);
            sleep_ms(step);
            done += step;
            sample(pumps);
        }
    }

    // Threads and descriptors the same in every sample; the heap held grown
    // by at most kRssGrowthKib and anonymous memory by at most
    // kStreamingRssGrowthKib from the second sample on (mapped files
    // and the shared-memory rings come in as their pages are first touched,
    // and in the first 10 s the pumps' stacks reach their depth: about 1 MiB
    // for eight pumps, seen once); each pump's CPU per window within a
    // spread of the median window, bar one window in ten.
    void judge(Harness &h, const char *what) {
        if (!h.check(counts.size() >= 2, "%s: %zu samples of the process", what, counts.size())) {
            return;
        }
        bool same = true;
        const ProcessCounts &settled = counts[1];
        long anon_max = settled.anon_kib;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            const ProcessCounts &c = counts[k];
            same = same && c.threads == counts.front().threads && c.fds == counts.front().fds;
            anon_max = k >= 1 ? std::max(anon_max, c.anon_kib) : anon_max;
        }
        h.check(same, "%s: threads (%d at first, %d at last) and descriptors (%d, %d) the same in all %zu samples",
                what, counts.front().threads, counts.back().threads, counts.front().fds, counts.back().fds,
                counts.size());
        const long base = settled.anon_kib;
        if (judge_memory) {
            long long heap_max = settled.heap_bytes;
            for (std::size_t k = 1; k < counts.size(); ++k) {
                heap_max = std::max(heap_max, counts[k].heap_bytes);
            }
            const long heap_growth = static_cast<long>((heap_max - settled.heap_bytes) / 1024);
            h.check(settled.heap_bytes >= 0 && heap_growth <= kRssGrowthKib,
                    "%s: heap held %lld KiB at the second sample, %lld at the last, %lld at most (%ld KiB growth "
                    "allowed)",
                    what, settled.heap_bytes / 1024, counts.back().heap_bytes / 1024, heap_max / 1024, kRssGrowthKib);
            h.check(base > 0 && anon_max - base <= kStreamingRssGrowthKib,
                    "%s: anonymous RSS %ld KiB at the second sample (%ld at the first), %ld at the last, %ld at most "
                    "(%ld KiB growth allowed); all of RSS %ld KiB at first, %ld at last",
                    what, base, counts.front().anon_kib, counts.back().anon_kib, anon_max, kStreamingRssGrowthKib,
                    counts.front().rss_kib, counts.back().rss_kib);
        } else {
            report("%s: anonymous RSS %ld KiB at the second sample, %ld at the last, %ld at most (not judged here)",
                   what, base, counts.back().anon_kib, anon_max);
        }
        const std::size_t units = cpu.front().size();
        for (std::size_t u = 0; u < units; ++u) {
            for (int side = 0; side < 2; ++side) {
                std::vector<int64_t> windows;
                for (std::size_t k = 1; k < cpu.size(); ++k) {
                    const PumpCpu d = cpu_used(cpu[k - 1][u], cpu[k][u]);
                    windows.push_back(side == 0 ? d.playback : d.capture);
                }
                if (windows.empty()) {
                    continue;
                }
                std::vector<int64_t> sorted = windows;
                std::sort(sorted.begin(), sorted.end());
                const int64_t median = sorted[sorted.size() / 2];
                const int64_t most = sorted.back();
                const bool alive = sorted.front() >= 0;
                // A window stands high now and then when the machine that
                // runs the guest is loaded (3.4 x the median seen once in
                // 60 windows); growth or a spin makes many windows high.
                const double high_ns = kCpuSpread * static_cast<double>(median) + kCpuSlackNs;
                const auto high = static_cast<std::size_t>(std::count_if(
                    windows.begin(), windows.end(), [&](int64_t w) { return static_cast<double>(w) > high_ns; }));
                const std::size_t high_allowed = std::max<std::size_t>(1, windows.size() / 10);
                const bool flat = !judge_cpu_spread || high <= high_allowed;
                char spread[120];
                std::snprintf(spread, sizeof spread,
                              "flat: %zu of %zu windows above %.1f x median + %.0f ms, %zu allowed; and ", high,
                              windows.size(), kCpuSpread, static_cast<double>(kCpuSlackNs) / 1e6, high_allowed);
                h.check(alive && most <= kCpuMostNs && flat,
                        "%s: unit %zu %s pump CPU per 10 s: median %.1f ms, least %.1f, most %.1f (%sat most a "
                        "quarter of a CPU)",
                        what, u, side == 0 ? "playback" : "capture", static_cast<double>(median) / 1e6,
                        static_cast<double>(sorted.front()) / 1e6, static_cast<double>(most) / 1e6,
                        judge_cpu_spread ? spread : "");
            }
        }
    }
};

// Lines the library printed from `first` on, after `from_ns`, that are not
// xrun lines.
int other_lines(Harness &h, std::size_t first, uint64_t from_ns, uint64_t to_ns) {
    h.log().sync();
    int n = 0;
    for (const Line &l : h.log().since(first)) {
        if (l.at_ns >= from_ns && l.at_ns < to_ns && xrun_kind(l.text, nullptr) == Xrun::kNone) {
            report("  unexpected line: %s", l.text.c_str());
            ++n;
        }
    }
    return n;
}

// The windows of the emulator's clock report in its log, each line also
// reported when `print`.
std::vector<ClockWindow> clock_windows(const std::string &log_path, bool print) {
    std::vector<ClockWindow> windows;
    std::string text;
    if (!read_file(log_path, text)) {
        return windows;
    }
    std::size_t at = 0;
    while ((at = text.find("uac-emu: clock:", at)) != std::string::npos) {
        const std::size_t eol = text.find('\n', at);
        const std::string line = text.substr(at, eol - at);
        if (print) {
            report("  %s", line.c_str());
        }
        ClockWindow w;
        if (parse_clock_window(line, w)) {
            windows.push_back(w);
        }
        at = eol;
    }
    return windows;
}

// The echo runs' clock report comes every second: the stretch at each end
// of the streams that no whole window covers stays short, and a window
// with lost frames places them to within a second.
constexpr const char *kEchoClockReport = ",report-clock=1";

// What the device's frames without a packet, while all `units` streamed
// from `from_ns` to `to_ns`, allow in each unit's echo beyond
// `base_silence`; the run is inconclusive when they are too many.
EchoAllowance echo_loss(Harness &h, const char *what, const std::string &emulator_log, int units, uint64_t from_ns,
                        uint64_t to_ns, std::size_t base_silence) {
    const std::vector<ClockWindow> windows = clock_windows(emulator_log, false);
    const FrameLoss loss = frame_loss(windows, static_cast<unsigned>(units), from_ns, to_ns);
    const EchoAllowance echo = echo_allowance(loss, kRate, base_silence);
    if (loss.windows == 0) {
        report(
            "%s: no window of the emulated device's clock report (%zu read) lies inside the streams: the echoes "
            "are judged as if it served every packet",
            what, windows.size());
        return echo;
    }
    const uint64_t want = loss.frames * static_cast<uint64_t>(units);
    report(
        "%s: the emulated device served %llu frames in %zu windows of its clock that lie inside the streams; "
        "%llu of %llu speaker packets missing (in %zu of the windows), %llu of %llu microphone packets: each echo "
        "may hold %zu samples of silence (%zu without a frame lost)",
        what, static_cast<unsigned long long>(loss.frames), loss.windows,
        static_cast<unsigned long long>(loss.speaker_lost), static_cast<unsigned long long>(want), loss.lossy_windows,
        static_cast<unsigned long long>(loss.mic_lost), static_cast<unsigned long long>(want), echo.silence,
        base_silence);
    if (echo.judgement == EchoJudgement::kNotJudged) {
        h.inconclusive(
            "%s: the emulated device left %llu of its %llu frames x %d streams without a speaker packet, more than a "
            "tenth of one stream's frames (each echo would be allowed that much silence): the machine running the "
            "guest held it back, so the echoes into SSR prove too little and are not judged",
            what, static_cast<unsigned long long>(loss.speaker_lost), static_cast<unsigned long long>(loss.frames),
            units);
    }
    return echo;
}

// Four units on the four-pair headset, each echoed back by its own pair:
// what soak and pressure share.  `during` runs once all four stream.
struct FourUnits {
    std::vector<std::unique_ptr<CodedTone>> tones;
    std::unique_ptr<HostSide> host;
    std::vector<Pumps> pumps;
    std::size_t first = 0;
    uint64_t connected = 0;
    uint64_t end = 0;
};

int echo_run(Harness &h, const char *what, int units, unsigned stream_ms, double min_share, Watch &watch,
             const During &during) {
    const int card = attach(h, "pairs=" + std::to_string(units) + ",rates=48000,mic=echo" + kEchoClockReport);
    if (card < 0) {
        (void)headset_detach(kHeadset);
        return 1;
    }
    FourUnits f;
    f.first = h.log().size();
    f.host = std::make_unique<HostSide>(static_cast<double>(stream_ms) / 1000.0 + 4.0);
    for (int unit = 0; unit < units; ++unit) {
        const std::size_t at = h.log().size();
        f.tones.push_back(std::make_unique<CodedTone>(kRate, 500U * static_cast<uint32_t>(unit + 1), 0.5,
                                                      80U + static_cast<uint32_t>(unit)));
        if (h.open_unit(unit, kRate, kRate, kRate, kRate) == 0) {
            check_discovery(h, at, card, unit, false);
        }
        f.host->add(unit, h.region().ring(unit, Direction::kSsw), h.region().ring(unit, Direction::kSsr),
                    f.tones.back().get(), kRate);
    }
    h.check(f.host->start(kHostPriority), "the host's units run");
    f.pumps.resize(static_cast<std::size_t>(units));
    bool started = true;
    for (int unit = 0; unit < units; ++unit) {
        started = h.connect_unit(unit, f.pumps[static_cast<std::size_t>(unit)]) && started;
    }
    f.connected = now_ns();
    if (!started) {
        h.dump_lines(f.first, "of the failed start");
    }
    sleep_ms(static_cast<unsigned>(kStartupSeconds * 1000));
    const uint64_t steady = now_ns();
    if (during.before != nullptr) {
        during.before(during.ctx);
    }
    watch.sample(f.pumps);
    watch.stream(stream_ms, f.pumps);
    if (during.after != nullptr) {
        during.after(during.ctx);
    }
    f.end = now_ns();
    for (int unit = 0; unit < units; ++unit) {
        h.close_unit(unit, f.pumps[static_cast<std::size_t>(unit)]);
    }
    f.host->stop();
    h.check_all_released();
    const std::string emulator_log = headset_dir(kHeadset) + "/log";
    const bool detached = h.check(headset_detach(kHeadset), "headset detached");

    const XrunCount xr = h.xruns(f.first, steady, f.end);
    const bool excused = xr.total() > 0 && during.stalls != nullptr &&
                         unexplained_xruns(h, what, f.first, steady, f.end, *during.stalls, during.stall_least_ns) == 0;
    if (excused) {
        h.inconclusive(
            "%s: xrun lines after start-up: %d underrun, %d wait underrun, %d overrun, every one right after a guest "
            "CPU stood still for %.0f ms or more: the machine running the guest held it back",
            what, xr.underruns, xr.wait_underruns, xr.overruns, static_cast<double>(during.stall_least_ns) / 1e6);
    } else {
        h.check(xr.total() == 0, "%s: xrun lines after start-up: %d underrun, %d wait underrun, %d overrun", what,
                xr.underruns, xr.wait_underruns, xr.overruns);
    }
    h.check(other_lines(h, f.first, steady, f.end) == 0, "%s: the library printed nothing while streaming", what);
    watch.judge(h, what);
    const double seconds = static_cast<double>(stream_ms) / 1000.0;
    const auto echo_allowed = static_cast<std::size_t>(static_cast<double>(kEchoSilenceAllowed) * seconds / 30.0);
    const EchoAllowance echo = echo_loss(h, what, emulator_log, units, f.connected, f.end, echo_allowed);
    const bool echo_judged = echo.judgement != EchoJudgement::kNotJudged;
    uint64_t compared = 0;
    std::size_t played_least = SIZE_MAX;
    for (int unit = 0; unit < units; ++unit) {
        const HostUnit &u = f.host->unit(static_cast<std::size_t>(unit));
        const CodedTone &tone = *f.tones[static_cast<std::size_t>(unit)];
        const std::string name = "unit " + std::to_string(unit) + " (" + std::to_string(tone.hz()) + " Hz)";
        h.check(u.dropped.load() == 0, "%s: the recording had room for all SSR samples", name.c_str());
        Wav wav;
        std::size_t played = 0;
        if (h.check(detached && read_recording(h, unit, wav), "%s: speaker %d's recording read", name.c_str(), unit)) {
            if (excused) {
                const Alignment sa = align(wav.samples.data(), wav.frames(), 1, Source::tone(tone));
                report("%s speaker %d (not judged: the guest stood still): %s", name.c_str(), unit,
                       describe(sa, kRate).c_str());
            } else {
                judge_recording(h, name + " speaker " + std::to_string(unit), wav, 1, kRate, tone, u.taken.load());
            }
            played = wav.frames();
            compared += excused ? 0 : played;
        }
        played_least = std::min(played_least, played);
        const Alignment a = align(u.received.data(), u.received.size(), 1, Source::tone(tone));
        const auto in_flight = static_cast<std::size_t>((kEchoInFlightSeconds + kEchoInFlightShare * seconds) * kRate);
        if (excused || !echo_judged) {
            report("%s SSR (not judged: %s): %s", name.c_str(),
                   excused ? "the guest stood still" : "the device lost too many frames", describe(a, kRate).c_str());
            continue;
        }
        const Segment seg = expect_unbroken(h, name + " SSR, the echo of its own speaker", a, u.received.size(),
                                            played > in_flight ? played - in_flight : 0, kRate, echo.silence);
        compared += u.received.size();
        // Through the echo the unit's own SSW comes back in its SSR: the
        // delay out of SSW, through the device's queue and the bus both
        // ways, into SSR (measurable when SSR is one piece).
        const Delays d = seg.length > 0 ? loop_delays(u, u, seg, steady) : Delays{};
        if (d.count > 0) {
            report("%s: delay out of SSW -> speaker -> microphone -> into SSR over %zu periods: min %.1f ms, median "
                   "%.1f ms, p99 %.1f ms, max %.1f ms",
                   name.c_str(), d.count, d.min_ms, d.p50_ms, d.p99_ms, d.max_ms);
        }
    }
    // The speakers' recordings measure how much of real time the device
    // kept (the four pairs share its clock).
    const double kept = static_cast<double>(played_least) / (seconds * kRate);
    if (kept >= min_share) {
        report("%s: the emulated device kept %.2f of real time (each speaker played at least %zu samples in %.0f s)",
               what, kept, played_least, seconds);
    } else {
        h.inconclusive(
            "%s: the emulated device kept only %.2f of real time (each speaker played at least %zu samples in %.0f "
            "s; %.2f needed for the run to prove anything): the machine running the guest held it back",
            what, kept, played_least, seconds, min_share);
    }
    report("%s: %.1f min streamed by %d units, %llu samples compared exactly", what,
           static_cast<double>(f.end - f.connected) / 60e9, units, static_cast<unsigned long long>(compared));
    return h.verdict(f.first);
}

// ---- hogs for the pressure case

void spin_until(uint64_t deadline) {
    while (now_ns() < deadline) {
    }
}

void *normal_hog(void *p) {
    auto *hogs = static_cast<Hogs *>(p);
    while (!hogs->stop.load(std::memory_order_relaxed)) {
        spin_until(now_ns() + 1000000);
    }
    return nullptr;
}

// 5 ms of spinning, 5 ms asleep: half of its CPU, at real-time priority.
void *realtime_hog(void *p) {
    auto *hogs = static_cast<Hogs *>(p);
    hogs->rt_tid.store(static_cast<pid_t>(gettid()));
    while (!hogs->stop.load(std::memory_order_relaxed)) {
        const uint64_t t = now_ns();
        spin_until(t + 5000000);
        hogs->rt_busy_ns.fetch_add(static_cast<int64_t>(now_ns() - t));
        sleep_ms(5);
    }
    return nullptr;
}

constexpr int kRealtimeHogPriority = kPumpPriority - 9;  // below the pumps, above the host's units and the emulator

bool start_hog(Hogs &hogs, void *(*fn)(void *), int cpu, int priority) {
    pthread_attr_t attr;
    init_thread_attr(attr, priority, cpu);
    pthread_t t{};
    const int err = pthread_create(&t, &attr, fn, &hogs);
    (void)pthread_attr_destroy(&attr);
    if (err == 0) {
        hogs.threads.push_back(t);
    }
    return err == 0;
}

}  // namespace

void hogs_on(void *p) {
    auto *hogs = static_cast<Hogs *>(p);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    for (int cpu = 0; cpu < cpus; ++cpu) {
        hogs->ok = start_hog(*hogs, normal_hog, cpu, 0) && hogs->ok;
    }
    hogs->ok = start_hog(*hogs, realtime_hog, 0, kRealtimeHogPriority) && hogs->ok;
    hogs->rt_from = now_ns();
    report("hogs: %ld normal-priority spinners, one SCHED_FIFO %d hog on CPU 0 (5 ms of every 10)", cpus,
           kRealtimeHogPriority);
}

void hogs_off(void *p) {
    auto *hogs = static_cast<Hogs *>(p);
    hogs->rt_to = now_ns();
    hogs->stop.store(true);
    for (pthread_t t : hogs->threads) {
        (void)pthread_join(t, nullptr);
    }
}

bool check_hogs(Harness &h, const Hogs &hogs) {
    const double window = static_cast<double>(hogs.rt_to - hogs.rt_from);
    const double share = window > 0 ? static_cast<double>(hogs.rt_busy_ns.load()) / window : 0;
    return h.check(hogs.ok && share > 0.3, "the hogs ran: the SCHED_FIFO hog spun %.0f %% of its CPU over %.1f s",
                   100 * share, window / 1e9);
}

namespace {

// Least-squares slope of count against time, in samples per second.
double slope(const std::vector<Note> &notes, uint64_t from_ns, uint64_t to_ns, std::size_t *used) {
    double n = 0, st = 0, sc = 0, stt = 0, stc = 0;
    for (const Note &k : notes) {
        if (k.at_ns < from_ns || k.at_ns >= to_ns) {
            continue;
        }
        const double t = static_cast<double>(k.at_ns - from_ns) / 1e9;
        const auto c = static_cast<double>(k.count);
        n += 1;
        st += t;
        sc += c;
        stt += t * t;
        stc += t * c;
    }
    *used = static_cast<std::size_t>(n);
    const double d = n * stt - st * st;
    return n >= 2 && d > 0 ? (n * stc - st * sc) / d : 0;
}

// The breaks of an alignment: where the received stream jumps in the
// source (samples lost) and how much silence stands in between.
// `loop`: the length of a looped source (0 for none), in which a jump is
// counted forward.
void report_breaks(const char *what, const Alignment &a, uint64_t rate, uint64_t loop, int *breaks) {
    *breaks = 0;
    for (std::size_t k = 1; k < a.segments.size(); ++k) {
        const Segment &p = a.segments[k - 1];
        const Segment &s = a.segments[k];
        auto lost = static_cast<long long>(s.from) - static_cast<long long>(p.from + p.length);
        if (loop != 0) {
            const auto n = static_cast<long long>(loop);
            lost = ((lost % n) + n) % n;
        }
        const std::size_t gap = s.at - (p.at + p.length);
        ++*breaks;
        report("  %s break %d at %.3f s: %lld samples lost (%.1f ms), %zu samples (%.1f ms) of silence heard", what,
               *breaks, static_cast<double>(p.at + p.length) / static_cast<double>(rate), lost,
               static_cast<double>(lost) * 1000.0 / static_cast<double>(rate), gap,
               static_cast<double>(gap) * 1000.0 / static_cast<double>(rate));
    }
}

}  // namespace

int echo_units_run(Harness &h, const char *what, int units, unsigned stream_ms, bool judge_memory,
                   const During &during) {
    Watch watch;
    watch.judge_memory = judge_memory;
    return echo_run(h, what, units, stream_ms, kDeviceShareLeast, watch, during);
}

int case_soak(Harness &h, const Args &args) {
    return echo_units_run(h, "soak", 4, static_cast<unsigned>(arg_number(args, 0, 120) * 1000), true, During{});
}

int case_pressure(Harness &h, const Args &args) {
    // Memory is judged by the soak and the unplug cycles: under the hogs the
    // process grew once by 0.6 to 1.6 MiB at about 30 s and then stayed flat,
    // growth that the soak's longer runs do not show.  Here it is the xruns,
    // the samples, the threads and the descriptors.
    Hogs hogs;
    const int status = echo_units_run(h, "pressure", 4, static_cast<unsigned>(arg_number(args, 0, 60) * 1000), false,
                                      During{hogs_on, hogs_off, &hogs});
    return check_hogs(h, hogs) ? status : 1;
}

// Unit 0 streams; the headset is pulled, the unit closed, the headset
// plugged in again, the unit opened and connected, and a stretch of audio
// must arrive exactly both ways.  After each cycle the process holds what
// it held after the first one.
int case_unplug_cycles(Harness &h, const Args &args) {
    const auto cycles = static_cast<int>(arg_number(args, 0, 20));
    constexpr unsigned kStreamMs = 1500;
    constexpr double kCloseLimitMs = 100;
    MicFile mic;
    if (!make_mic_file(h, kRate, 1, 4.0, mic)) {
        return 1;
    }
    int card = attach(h, "product=USB Headset,rates=48000,mic-file=" + mic.path);
    if (card < 0) {
        (void)headset_detach(kHeadset);
        return 1;
    }
    const std::size_t first = h.log().size();
    std::vector<std::unique_ptr<CodedTone>> tones;
    std::vector<uint64_t> taken;
    std::vector<ProcessCounts> counts;
    std::vector<long> log_kib;  // what the driver's own log of the library's lines holds
    double close_max = 0, close_sum = 0;
    int streamed = 0;
    uint64_t compared = 0;
    for (int c = 0; c < cycles; ++c) {
        const std::size_t at = h.log().size();
        tones.push_back(std::make_unique<CodedTone>(kRate, 1000, 0.5, 200U + static_cast<uint32_t>(c)));
        HostSide host(static_cast<double>(kStreamMs) / 1000.0 + 3.0);
        HostUnit &u = host.add(0, h.region().ring(0, Direction::kSsw), h.region().ring(0, Direction::kSsr),
                               tones.back().get(), kRate);
        Pumps pumps;
        if (h.open_unit(0, kRate, kRate, kRate, kRate) == 0) {
            check_discovery(h, at, card, 0, false);
        }
        h.check(host.start(kHostPriority), "the host's unit runs");
        if (!h.connect_unit(0, pumps)) {
            h.dump_lines(at, "of the failed start");
            return h.verdict(first);
        }
        sleep_ms(kStreamMs);
        const std::size_t at_unplug = h.log().size();
        h.check(headset_unplug(kHeadset), "cycle %d: unplugged, card %d gone", c, card);
        sleep_ms(200);
        const int write_failed = h.count_lines(at_unplug, "write to USB Spk failed, exit thread: ");
        h.check(write_failed == 1 && !task_alive(pumps.playback),
                "cycle %d: the playback pump ended with 'write to USB Spk failed, exit thread: N' (%d lines)", c,
                write_failed);
        double ms = 0;
        h.close_unit(0, pumps, &ms);
        close_max = std::max(close_max, ms);
        close_sum += ms;
        host.stop();
        h.check(open_pcm_fds() == 0, "cycle %d: no PCM descriptor left", c);
        taken.push_back(u.taken.load());
        const Alignment a = align(u.received.data(), u.received.size(), 1, Source::looped(mic.first));
        expect_unbroken(h, "cycle " + std::to_string(c) + " SSR", a, u.received.size(), kRate, kRate);
        compared += u.received.size();
        ++streamed;
        card = headset_plug(kHeadset);
        if (!h.check(card >= 0, "cycle %d: plugged in again as card %d", c, card)) {
            break;
        }
        counts.push_back(process_counts());
        log_kib.push_back(static_cast<long>(h.log().bytes_held() / 1024));
        const ProcessCounts &n = counts.back();
        report("cycle %d: close %.1f ms; RSS %ld KiB (anonymous %ld), %d threads, %d descriptors", c, ms, n.rss_kib,
               n.anon_kib, n.threads, n.fds);
    }
    h.check_all_released();
    const bool detached = h.check(headset_detach(kHeadset), "headset detached");
    h.check(close_max <= kCloseLimitMs, "close took %.1f ms at most, %.1f on average (%.0f ms allowed)", close_max,
            streamed > 0 ? close_sum / streamed : 0.0, kCloseLimitMs);
    if (counts.size() >= 2) {
        bool same = true;
        long rss_max = counts.front().rss_kib;
        for (const ProcessCounts &n : counts) {
            same = same && n.threads == counts.front().threads && n.fds == counts.front().fds;
            rss_max = std::max(rss_max, n.rss_kib);
        }
        h.check(same, "after every cycle %d threads and %d descriptors, as after the first (last: %d, %d)",
                counts.front().threads, counts.front().fds, counts.back().threads, counts.back().fds);
        // The driver keeps every line the library prints (about 57 a
        // cycle): that part of the growth is taken off.  The C library's
        // allocator holds a freed recording for a while, so a single count
        // may stand 2 MiB high and drop back at the next cycle (seen at
        // cycles 7, 13 and 19 of 20): the least of the first quarter of the
        // cycles is compared with the least of the last quarter, which a
        // leak raises with every cycle.
        const std::size_t quarter = std::max<std::size_t>(1, counts.size() / 4);
        auto net_kib = [&](std::size_t k) { return counts[k].anon_kib - (log_kib[k] - log_kib.front()); };
        long first_least = LONG_MAX, last_least = LONG_MAX, growth_max = 0;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            if (k < quarter) {
                first_least = std::min(first_least, net_kib(k));
            }
            if (k >= counts.size() - quarter) {
                last_least = std::min(last_least, net_kib(k));
            }
            growth_max = std::max(growth_max, net_kib(k) - net_kib(0));
        }
        const long growth = last_least - first_least;
        if (counts.front().heap_from_sanitizer) {
            // Under AddressSanitizer the count is the heap the program holds:
            // the sanitizer's own memory grows with each thread it has seen.
            const long heap_growth = static_cast<long>((counts.back().heap_bytes - counts.front().heap_bytes) / 1024) -
                                     (log_kib.back() - log_kib.front());
            h.check(heap_growth <= kRssGrowthKib,
                    "heap held %lld KiB after the first cycle, %lld after the last; the driver's log of the "
                    "library's lines grew %ld KiB meanwhile; the rest grew %ld KiB (%ld allowed); anonymous RSS "
                    "(with the sanitizer's own memory, not judged) %ld and %ld KiB",
                    counts.front().heap_bytes / 1024, counts.back().heap_bytes / 1024, log_kib.back() - log_kib.front(),
                    heap_growth, kRssGrowthKib, counts.front().anon_kib, counts.back().anon_kib);
        } else {
            h.check(growth <= kRssGrowthKib,
                    "anonymous RSS %ld KiB after the first cycle, %ld after the last; the driver's log of the "
                    "library's lines grew %ld KiB meanwhile; without it, the least of the last %zu cycles is %ld KiB "
                    "above the least of the first %zu (%ld allowed; a single cycle %ld above the first at most); "
                    "all of RSS %ld and %ld KiB (%ld at most)",
                    counts.front().anon_kib, counts.back().anon_kib, log_kib.back() - log_kib.front(), quarter, growth,
                    quarter, kRssGrowthKib, growth_max, counts.front().rss_kib, counts.back().rss_kib, rss_max);
        }
    }
    Wav wav;
    if (detached && read_recording(h, 0, wav)) {
        // The recording holds each cycle's stream, one after the other, each
        // cut where the headset was pulled.
        std::size_t at = 0;
        for (std::size_t c = 0; c < taken.size(); ++c) {
            at = judge_recording(h, "speaker, cycle " + std::to_string(c), wav, 1, kRate, *tones[c], taken[c], at,
                                 false);
        }
        compared += wav.frames();
    }
    report("unplug cycles: %d of %d streamed, unplugged, closed and plugged in; %llu samples compared exactly",
           streamed, cycles, static_cast<unsigned long long>(compared));
    return h.verdict(first);
}

// Beyond this many ppm between the clock the emulated device was set to and
// the packets it served, the machine running the guest held it back (a
// loaded machine: -91220 ppm seen with +1000 set; +550 with +1000 set on a
// busy but not starved one, which still measures; -1080 with +1000 set in
// a CI run, where the pump's slope over 58 s stood 607 ppm off the
// emulator's windows over 50 s of it: the device's pace had varied within
// the stretch).
constexpr double kDeviceHeldPpm = 1000;

// The headset's clock N ppm off; the host's unit on its own clock.  The
// capture pump's progress measures the device's clock against the host's
// (as long as SSR has room, the device sets its pace); the lines and the
// breaks in what was heard tell what each recovery cost.
int case_drift(Harness &h, const Args &args) {
    if (args.empty()) {
        report("FAIL: drift wants PPM [SECONDS]");
        return 2;
    }
    const double ppm = arg_number(args, 0, 0);
    const double seconds = arg_number(args, 1, 30);
    MicFile mic;
    if (!make_mic_file(h, kRate, 1, 4.0, mic)) {
        return 1;
    }
    const int card =
        attach(h, "product=USB Headset,rates=48000,report-clock=10,clock-ppm=" + args[0] + ",mic-file=" + mic.path);
    if (card < 0) {
        (void)headset_detach(kHeadset);
        return 1;
    }
    const std::size_t first = h.log().size();
    const CodedTone tone(kRate, 1000, 0.5, 91);
    HostSide host(seconds + 4.0);
    HostUnit &u = host.add(0, h.region().ring(0, Direction::kSsw), h.region().ring(0, Direction::kSsr), &tone, kRate);
    u.clocked = true;
    Pumps pumps;
    h.open_unit(0, kRate, kRate, kRate, kRate);
    h.check(host.start(kHostPriority), "the host's unit runs on its own clock");
    if (!h.connect_unit(0, pumps)) {
        h.dump_lines(first, "of the failed start");
        return 1;
    }
    u.clock_running.store(true);
    const uint64_t connected = now_ns();
    Watch watch;
    // The playback pump looks at SSW every millisecond while it holds less
    // than a period, so its CPU follows SSW's fill, which the drift moves
    // (seen: 103 to 601 ms per 10 s at -1000 ppm, as SSW filled up); a
    // spin still shows as more than a quarter of a CPU.
    watch.judge_cpu_spread = false;
    const std::vector<Pumps> all{pumps};
    sleep_ms(static_cast<unsigned>(kStartupSeconds * 1000));
    const uint64_t steady = now_ns();
    watch.sample(all);
    watch.stream(static_cast<unsigned>(seconds * 1000), all);
    const uint64_t end = now_ns();
    const bool play_alive = task_alive(pumps.playback);
    const bool cap_alive = task_alive(pumps.capture);
    h.close_unit(0, pumps);
    host.stop();
    h.check_all_released();
    const std::string emulator_log = headset_dir(kHeadset) + "/log";
    const bool detached = h.check(headset_detach(kHeadset), "headset detached");
    const std::vector<ClockWindow> windows = clock_windows(emulator_log, true);

    h.check(play_alive && cap_alive && h.count_lines(first, "exit thread") == 0,
            "both pumps still ran at the end (playback %s, capture %s)", play_alive ? "ran" : "ended",
            cap_alive ? "ran" : "ended");
    // The xrun lines, as they came.
    h.log().sync();
    uint64_t first_under = 0, first_over = 0;
    int unders = 0, overs = 0;
    std::vector<uint64_t> over_at;
    for (const Line &l : h.log().since(first)) {
        uint64_t stamp = 0;
        const Xrun kind = xrun_kind(l.text, &stamp);
        if (kind == Xrun::kNone || stamp < steady) {
            continue;
        }
        const double t = static_cast<double>(stamp - connected) / 1e9;
        if (kind == Xrun::kOverrun) {
            first_over = first_over == 0 ? stamp : first_over;
            over_at.push_back(stamp);
            ++overs;
        } else {
            first_under = first_under == 0 ? stamp : first_under;
            ++unders;
        }
        report("  %.3f s: '%s'", t, l.text.c_str());
    }
    h.check(other_lines(h, first, steady, end) == 0, "no line but the specified xrun lines while streaming");
    auto when = [&](uint64_t t) {
        return t == 0 ? -1.0 : (static_cast<double>(t) - static_cast<double>(connected)) / 1e9;
    };
    report(
        "drift %+g ppm over %.0f s: speaker side %d underrun lines (first at %.1f s), host's SSW overflowed %llu "
        "periods (first at %.1f s); microphone side %d overrun lines (first at %.1f s), host's SSR reads short %llu "
        "times by %llu samples (first at %.1f s)",
        ppm, static_cast<double>(end - connected) / 1e9, unders, when(first_under),
        static_cast<unsigned long long>(u.ssw_overflows.load()), when(u.first_overflow_ns.load()), overs,
        when(first_over), static_cast<unsigned long long>(u.ssr_underflows.load()),
        static_cast<unsigned long long>(u.ssr_missing.load()), when(u.first_underflow_ns.load()));

    // The device's clock as the capture pump's progress shows it, over the
    // longest stretch free of what can hold the pump back: an overrun line
    // (and the second after it), or SSR so full that the pump may have to
    // wait for room (and the device overrun meanwhile, which the pump meets
    // at its state test, without a line), and the second after SSR came
    // down again, while the pump catches up.  The speaker's side and the
    // host's short reads do not change its pace.
    std::vector<std::pair<uint64_t, uint64_t>> held;  // [from, to) in which the pump may be held back
    constexpr uint64_t kSettleNs = 1000000000ULL;
    for (uint64_t t : over_at) {
        held.emplace_back(t - std::min<uint64_t>(t, 100000000ULL), t + kSettleNs);
    }
    for (std::size_t k = 0; k < u.ssr_high.size(); ++k) {
        if (u.ssr_high[k].count == 1) {
            const uint64_t back = k + 1 < u.ssr_high.size() ? u.ssr_high[k + 1].at_ns + kSettleNs : end;
            held.emplace_back(u.ssr_high[k].at_ns, back);
        }
    }
    std::sort(held.begin(), held.end());
    const uint64_t settled = steady + 2000000000ULL;  // the streams have settled
    uint64_t from = settled, until = settled, at = settled;
    for (std::size_t k = 0; k <= held.size(); ++k) {
        const uint64_t stop = k < held.size() ? std::min(end, held[k].first) : end;
        if (stop > at && stop - at > until - from) {
            from = at;
            until = stop;
        }
        if (k < held.size()) {
            at = std::max(at, held[k].second);
        }
    }
    report(
        "the capture pump's progress is measured from %.1f to %.1f s (%zu stretches in which it may have been held "
        "back left out)",
        when(from), when(until), held.size());
    std::size_t used = 0;
    const double rate = slope(u.arrivals, from, until, &used);
    const double measured = (rate / kRate - 1.0) * 1e6;
    const double window = until > from ? static_cast<double>(until - from) / 1e9 : 0;
    std::size_t used_play = 0;
    const double play_rate = slope(u.takes, from, until, &used_play);
    report(
        "the playback pump's progress: %+.1f ppm (%zu notes; it follows the device only while SSW holds a "
        "period when the device wants one)",
        (play_rate / kRate - 1.0) * 1e6, used_play);
    // What the device really delivered over the same stretch: a
    // software-emulated device that the machine running the guest holds
    // back serves fewer microphone packets than its clock asks (frames
    // pass without a URB queued), and the pump can only follow what came.
    double device_s = 0;
    uint64_t device_packets = 0;
    for (const ClockWindow &w : windows) {
        if (w.end_ns - w.seconds * 1e9 >= static_cast<double>(from) && w.end_ns <= static_cast<double>(until)) {
            device_s += w.seconds;
            device_packets += w.mic_packets;
        }
    }
    const double delivered = device_s > 0 ? (static_cast<double>(device_packets) / device_s / 1000.0 - 1.0) * 1e6 : 0;
    report("the emulated device delivered microphone packets %+.1f ppm off the guest's clock over %.0f s (%+g set)",
           delivered, device_s, ppm);
    // The pump moves whole periods, which beat slowly against the host's
    // 1 ms turns, and the device's URBs come in bursts: the slope may be off
    // by two periods over the window (1.5 seen over 28 s on a quiet machine).
    const double beat = window > 0 ? 2e4 / window : 0;
    const double tolerance = beat + 30 + 0.05 * std::fabs(ppm);
    if (device_s >= 10 && std::fabs(delivered - ppm) > kDeviceHeldPpm) {
        // The emulator's packets come late in bursts when its process is
        // starved, and within the stretch the device's pace then varies
        // far more than any crystal: the pump's slope and the windows'
        // count no longer measure one clock against the other.
        h.inconclusive(
            "the emulated device delivered microphone packets %+.1f ppm off the guest's clock where %+g was set "
            "(more than %.0f off): the machine running the guest held it back, so the run measures that machine, "
            "not the drift (the capture pump's progress showed %+.1f)",
            delivered, ppm, kDeviceHeldPpm, measured);
    } else if (window < 10 || device_s < 10) {
        // The pump was held back so often that no stretch long enough to
        // measure a clock is left, or none holds a whole window of the
        // emulator's: nothing to compare, which is the machine's doing.
        h.inconclusive(
            "the capture pump's progress could be measured over %.1f s only, with %.0f s of the emulated device's "
            "clock windows in it (10 s of each needed): %zu stretches in which the pump may have been held back "
            "were left out, so the run proves too little (the pump's progress showed %+.1f ppm, %+g set)",
            window, device_s, held.size(), measured, ppm);
    } else {
        h.check(std::fabs(measured - delivered) <= tolerance,
                "the capture pump's progress shows the device %+.1f ppm off the host's clock (%zu notes over %.1f s; "
                "the device delivered %+.1f over %.0f s of it, %+g set, %.0f allowed)",
                measured, used, window, delivered, device_s, ppm, tolerance);
    }

    watch.judge(h, "drift");
    const Alignment mic_a = align(u.received.data(), u.received.size(), 1, Source::looped(mic.first));
    int mic_breaks = 0;
    report("SSR: %s", describe(mic_a, kRate).c_str());
    report_breaks("microphone", mic_a, kRate, mic.first.size(), &mic_breaks);
    h.check(!mic_a.segments.empty() && mic_a.end == u.received.size() &&
                mic_a.segments.back().at + mic_a.segments.back().length + 2 * kRate >= u.received.size(),
            "SSR: the microphone flows to the end in pieces of the source (%d breaks)", mic_breaks);
    Wav wav;
    if (detached && read_recording(h, 0, wav)) {
        const Alignment a = align(wav.samples.data(), wav.frames(), 1, Source::tone(tone));
        int breaks = 0;
        report("speaker: %s", describe(a, kRate).c_str());
        report_breaks("speaker", a, kRate, 0, &breaks);
        h.check(!a.segments.empty() && a.segments.front().from == 0 &&
                    a.segments.back().at + a.segments.back().length + 2 * kRate >= wav.frames(),
                "speaker: the tone from its start, in pieces of the source to the end (%d breaks, %d underrun lines)",
                breaks, unders);
    }
    return h.verdict(first);
}

}  // namespace sysdrive
