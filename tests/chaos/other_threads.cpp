// The path thread, the extra callers and the CPU monitor (see other_threads.h).
#include "other_threads.h"

#include <dirent.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chaos.h"
#include "fault_injector.h"
#include "unit_model.h"

namespace chaos {
namespace {

// Disturbs the units from outside their owners and watches the pumps meanwhile. One thread changes
// the path flags, callers mix status reads, invalid calls, priority changes and a few extra
// connects and closes, and a monitor samples the pumps' scheduling and CPU time from /proc. The
// loops run until running() turns false, so the clock must be started before them, and join_others
// then collects them. Callers record in priorities_asked what the monitor accepts, and announce
// their extra connects and closes in the unit's shared state.
std::atomic<int> highest_cpu_permille{0};
// Bit p: priority p was asked for (89, the default, from the start).
std::atomic<uint64_t> priorities_asked[2] = {{0}, {uint64_t{1} << (DEFAULT_APPTHREAD_PRIORITY - 64)}};
std::mutex threads_mutex;
std::vector<std::thread> threads;

void spawn(std::function<void()> body) {
    std::lock_guard<std::mutex> guard(threads_mutex);
    threads.emplace_back(std::move(body));
}

// For an existing unit with a real record, so any result but 0 is a violation. The record is
// zeroed first and then handed to check_status_coherent.
UnitStatus checked_status(Watch &watch, int unit) {
    UnitStatus s{};
    const int r = watch.call("libalsa_pcm_status", unit, kQuickBoundMs, [&] { return libalsa_pcm_status(unit, &s); });
    count(kCallStatus);
    if (r != 0) {
        violated("every call returns the result the contract gives", unit,
                 "libalsa_pcm_status returned " + std::to_string(r));
    }
    check_status_coherent(unit, s);
    return s;
}

void path_loop(uint64_t stream) {
    (void)prctl(PR_SET_NAME, "chaos-path", 0, 0, 0);
    Rng rng(config().seed, stream);
    Watch watch("path");
    PathFlags &flags = path_flags();
    auto set = [&](int path, int spk) {
        // The generation rises before the library call and again after both model fields are
        // stored, bracketing the time in which library and model may disagree.
        ++flags.generation;
        // Watch::call stores the callable's result, which cannot be void, so the lambda returns a
        // dummy 0.
        watch.call("setUSBpath", -1, kQuickBoundMs, [&] {
            setUSBpath(path, spk);
            return 0;
        });
        count(kCallPath);
        flags.path = path;
        flags.spk = spk;
        ++flags.generation;
        // Only this thread sets the flags: the record must show them now.
        const int unit = static_cast<int>(rng.below(MAX_UNITS));
        const UnitStatus s = checked_status(watch, unit);
        // Compared as given: a path of 3 or an spk of -1 must come back unchanged, not folded to
        // 1.
        if (s.usb_path_active != path || s.usb_spk_active != spk) {
            violated(
                "the status record agrees with the model", unit,
                "path flags set to " + std::to_string(path) + "/" + std::to_string(spk) + ", record " + status_text(s));
        }
    };
    // After the loop one last set leaves both flags on, whatever was drawn last.
    while (running()) {
        sleep_us(rng.between(20000, 800000));
        // Mostly on; any non-zero value means on.
        const int path = rng.chance(85) ? static_cast<int>(rng.between(1, 3)) : 0;
        // The second draw happens only when the first says on; since that depends on earlier draws
        // alone, the seed still replays the sequence.
        const int spk = rng.chance(85) ? (rng.chance(50) ? 1 : -1) : 0;
        set(path, spk);
    }
    set(1, 1);
}

void caller_loop(int number, uint64_t stream) {
    // Thread names hold 15 characters and a terminator.
    char name[16];
    std::snprintf(name, sizeof name, "chaos-call%d", number);
    (void)prctl(PR_SET_NAME, name, 0, 0, 0);
    Rng rng(config().seed, stream);
    // The watch slot keeps the pointer, so the names must outlive the thread's stack; number & 3
    // keeps the index in range.
    static const char *const watch_names[] = {"caller 0", "caller 1", "caller 2", "caller 3"};
    Watch watch(watch_names[number & 3]);
    // Both edges of the valid range 0..MAX_UNITS-1, the extremes of int and one value well
    // outside.
    static const int bad_units[] = {-1, MAX_UNITS, INT_MIN, INT_MAX, 100};
    while (running()) {
        sleep_us(rng.between(500, 20000));
        const int unit = static_cast<int>(rng.below(MAX_UNITS));
        const int bad = bad_units[rng.below(5)];
        // Out of 1000: 450 plain status reads, 100 invalid ones, 100 other invalid calls, 100
        // priority changes, 20 connects and 4 closes. The remaining 226 only sleep again.
        const uint32_t what = rng.below(1000);
        if (what < 450) {
            (void)checked_status(watch, unit);
        } else if (what < 550) {
            UnitStatus s{};
            // One thing is wrong at a time: a null record goes with an existing unit, a bad unit
            // with a real record. Both must give -1.
            const bool null_record = rng.chance(30);
            const int u = null_record ? unit : bad;
            const int r = watch.call("libalsa_pcm_status", u, kQuickBoundMs,
                                     [&] { return libalsa_pcm_status(u, null_record ? nullptr : &s); });
            count(kCallInvalid);
            if (r != -1) {
                violated("every call returns the result the contract gives", u,
                         "status of a unit that does not exist returned " + std::to_string(r));
            }
        } else if (what < 650) {
            int r = 0;
            int expected = -1;
            switch (rng.below(4)) {
                case 0:
                    r = watch.call("libalsa_pcm_connect", bad, kQuickBoundMs, [&] { return libalsa_pcm_connect(bad); });
                    break;
                case 1:
                    r = watch.call("libalsa_pcm_close", bad, kQuickBoundMs, [&] { return libalsa_pcm_close(bad); });
                    // Close is the exception among these calls: for a unit that does not exist it
                    // must return 0, not -1.
                    expected = 0;
                    break;
                case 2: {
                    // The index is an int8_t, so bad is not used here: INT_MIN would typically
                    // narrow to 0, which is an existing unit.
                    const UeConfig ue{2, ssr_id(0), ssw_id(0), static_cast<int8_t>(rng.chance(50) ? -1 : MAX_UNITS)};
                    r = watch.call("libalsa_pcm_open(CARD_TYPE_CSS)", ue.unit_index, kQuickBoundMs,
                                   [&] { return libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &ue); });
                    break;
                }
                default: {
                    UsbRateConfig rates{48000, 48000, 0, 0};
                    r = watch.call("libalsa_pcm_open(CARD_TYPE_USB)", -1, kQuickBoundMs,
                                   [&] { return libalsa_pcm_open(CARD_TYPE_USB, &rates, nullptr); });
                    break;
                }
            }
            count(kCallInvalid);
            if (r != expected) {
                violated("every call returns the result the contract gives", bad,
                         "a call for a unit that does not exist returned " + std::to_string(r));
            }
        } else if (what < 750) {
            const auto priority = static_cast<int32_t>(rng.between(1, 99));
            // Recorded before the call, so the monitor cannot find a pump at a priority that is
            // not yet in the mask. Bits are not cleared, as an earlier priority may still be in
            // use. Priority 70 sets bit 6 of word 1.
            priorities_asked[priority / 64] |= uint64_t{1} << (priority % 64);
            const int r = watch.call("libalsa_set_appthread_priority", -1, kWaitingBoundMs,
                                     [&] { return libalsa_set_appthread_priority(priority); });
            count(kCallPriority);
            if (r != 0) {
                violated("every call returns the result the contract gives", -1,
                         "libalsa_set_appthread_priority returned " + std::to_string(r));
            }
        } else if (what < 770) {
            // An extra connect of a unit some owner runs: 0 only when it
            // claims an opened unit, -1 otherwise.
            UnitShared &u = shared(unit);
            // Raised before the call and lowered only after extra_changes is updated, so a change
            // that has taken effect shows in at least one of the two.
            ++u.extra_in_flight;
            const int r =
                watch.call("libalsa_pcm_connect", unit, kWaitingBoundMs, [&] { return libalsa_pcm_connect(unit); });
            // A refused connect does not count as a change.
            if (r == 0) {
                ++u.extra_changes;
            }
            --u.extra_in_flight;
            count(kCallConnect);
            if (r != 0 && r != -1) {
                violated("every call returns the result the contract gives", unit,
                         "an extra connect returned " + std::to_string(r));
            }
        } else if (what < 774) {
            UnitShared &u = shared(unit);
            ++u.extra_in_flight;
            const int r =
                watch.call("libalsa_pcm_close", unit, kWaitingBoundMs, [&] { return libalsa_pcm_close(unit); });
            // Counted without looking at the result: 0 is the only accepted one, so it cannot tell
            // whether there was anything to close.
            ++u.extra_changes;
            --u.extra_in_flight;
            count(kCallClose);
            if (r != 0) {
                violated("every call returns the result the contract gives", unit,
                         "an extra close returned " + std::to_string(r));
            }
        }
    }
}

// Comparing 15 characters also ignores the newline that /proc puts after the name.
bool is_pump_name(const char *comm) {
    // PR_SET_NAME keeps the first 15 characters of the pumps' names.
    return std::strncmp(comm, "ALSACssToUsbHdl", 15) == 0 || std::strncmp(comm, "ALSAUsbToCssHdl", 15) == 0;
}

struct PumpInfo {
    std::string name;
    uint64_t ticks = 0;  // CPU time, user + system, in clock ticks
    int priority = 0;
    int policy = 0;
};

// What /proc says about each pump thread.
std::map<long, PumpInfo> pump_cpu() {
    std::map<long, PumpInfo> found;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return found;
    }
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        char comm[32] = {0};
        if (FILE *f = std::fopen((base + "/comm").c_str(), "r")) {
            if (std::fgets(comm, sizeof comm, f) == nullptr) {
                comm[0] = 0;
            }
            std::fclose(f);
        }
        if (!is_pump_name(comm)) {
            continue;
        }
        char stat[1024] = {0};
        if (FILE *f = std::fopen((base + "/stat").c_str(), "r")) {
            if (std::fgets(stat, sizeof stat, f) == nullptr) {
                stat[0] = 0;
            }
            std::fclose(f);
        }
        // The fields after the name, from field 3 (the state) on.
        const char *rest = std::strrchr(stat, ')');
        std::vector<std::string> fields;
        for (const char *p = rest == nullptr ? "" : rest + 1; *p != 0;) {
            while (*p == ' ') {
                ++p;
            }
            const char *start = p;
            while (*p != 0 && *p != ' ' && *p != '\n') {
                ++p;
            }
            if (p != start) {
                fields.emplace_back(start, p);
            }
            if (*p == '\n') {
                break;
            }
        }
        // The highest index used below is 41 - 3 = 38, which needs 39 fields.
        if (fields.size() < 39) {
            continue;  // ended while it was read
        }
        comm[std::strcspn(comm, "\n")] = 0;
        PumpInfo info;
        info.name = comm;
        // The list starts at field 3, so field n is at index n - 3: utime is at 11 and stime at
        // 12.
        info.ticks = std::stoull(fields[14 - 3]) + std::stoull(fields[15 - 3]);  // utime + stime
        info.priority = std::stoi(fields[40 - 3]);                               // rt_priority
        info.policy = std::stoi(fields[41 - 3]);
        found[std::atol(entry->d_name)] = info;
    }
    closedir(dir);
    return found;
}

// No pump may use more than a quarter of a CPU for more than a second:
// each pump's CPU time is sampled every 250 ms and judged over each second.
// ThreadSanitizer's instrumentation makes every turn of a pump several times
// dearer (24.5 % seen over a second in a 30-minute run on a loaded machine,
// 3 % without it): there half a CPU is the bound.  A pump that spins takes
// the whole CPU either way.
#if defined(__SANITIZE_THREAD__)
constexpr double kPumpCpuShareLimit = 0.5;
constexpr const char *kPumpCpuRule = "no pump uses more than half a CPU for more than a second under ThreadSanitizer";
#else
// The rule's text is printed with a violation, so it has to change together with the limit.
constexpr double kPumpCpuShareLimit = 0.25;
constexpr const char *kPumpCpuRule = "no pump uses more than a quarter of a CPU for more than a second";
#endif
void cpu_loop() {
    (void)prctl(PR_SET_NAME, "chaos-cpu", 0, 0, 0);
    // Seconds per clock tick: 0.01 at 100 ticks per second.
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    struct Sample {
        uint64_t at_ns;
        uint64_t ticks;
    };
    std::map<long, std::vector<Sample>> history;
    while (running()) {
        sleep_us(250000);
        const uint64_t now = now_ns();
        const auto pumps = pump_cpu();
        for (auto it = history.begin(); it != history.end();) {
            // Drops the history of pumps that have ended. A thread given the same id afterwards
            // then starts afresh; against old samples its smaller tick count would wrap the
            // unsigned subtraction.
            it = pumps.count(it->first) == 0 ? history.erase(it) : std::next(it);
        }
        // Scheduling is checked before CPU use. There the range test must precede the mask lookup,
        // because the priority selects one of only two words: 89 reads bit 25 of word 1.
        for (const auto &[tid, info] : pumps) {
            std::vector<Sample> &h = history[tid];
            // Every pump runs SCHED_FIFO at a priority the host asked for
            // (or the default).
            if (info.policy != SCHED_FIFO || info.priority < 1 || info.priority > 99 ||
                ((priorities_asked[info.priority / 64].load() >> (info.priority % 64)) & 1U) == 0) {
                violated("the pumps run at the priority the host set", -1,
                         "thread " + std::to_string(tid) + " (" + info.name + ") runs policy " +
                             std::to_string(info.policy) + " priority " + std::to_string(info.priority));
            }
            h.push_back(Sample{now, info.ticks});
            // Keeps samples up to 1.1 s old. At 250 ms apart the oldest of five is about 1.0 s
            // old, just enough to be judged; with no sample between 1.0 and 1.1 s old, this turn
            // passes no judgement.
            while (h.size() > 1 && now - h.front().at_ns > 1100000000ULL) {
                h.erase(h.begin());
            }
            const double wall = static_cast<double>(now - h.front().at_ns) / 1e9;
            const double cpu = static_cast<double>(info.ticks - h.front().ticks) * tick;
            // A pump is not judged until it has been sampled for a full second. The peak is
            // recorded before the limit is tested; a separate load and store suffice because only
            // this thread writes it.
            if (wall >= 1.0) {
                const int permille = static_cast<int>(1000.0 * cpu / wall);
                if (permille > highest_cpu_permille.load()) {
                    highest_cpu_permille = permille;
                }
            }
            // At 100 ticks per second and the quarter limit, 26 ticks over 1.0 s give 0.26 s and
            // fail, while 24 pass.
            if (wall >= 1.0 && cpu > kPumpCpuShareLimit * wall) {
                violated(kPumpCpuRule, -1,
                         "thread " + std::to_string(tid) + " (" + info.name + ") used " + std::to_string(cpu) +
                             " s of CPU in " + std::to_string(wall) +
                             " s; lasting fault now: " + current_lasting_fault());
            }
        }
    }
}

}  // namespace

void start_path_thread(uint64_t stream) {
    // Captured by value, because this function returns while the thread still runs.
    spawn([stream] { path_loop(stream); });
}

void start_caller(int number, uint64_t stream) {
    spawn([number, stream] { caller_loop(number, stream); });
}

void start_cpu_monitor() { spawn(cpu_loop); }

// Waits with the mutex held, so a thread being joined must not call spawn. Clearing the list makes
// a second call do nothing.
void join_others() {
    std::lock_guard<std::mutex> guard(threads_mutex);
    for (std::thread &t : threads) {
        t.join();
    }
    threads.clear();
}

// In thousandths of one CPU, so 250 means 25 %; it stays 0 if no pump was sampled for a full
// second.
int highest_pump_cpu_permille() { return highest_cpu_permille.load(); }

// Counts threads by name in /proc, independently of what the library's status record says about
// its pumps.
int pump_threads() { return static_cast<int>(pump_cpu().size()); }

}  // namespace chaos
