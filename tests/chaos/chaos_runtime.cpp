// The run's clock, random streams, counters, violation report and watchdog
// (see chaos.h).
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "chaos.h"

namespace chaos {
namespace {

// Keeps the run's shared clock, counters and call timing, and ends the process when a property
// breaks. running() compares the monotonic clock with a deadline that start_clock sets, so
// start_clock must come before any thread that loops on it: until then the deadline is 0 and
// running() is false. A call timed through Watch fills a slot in begin; end judges it if it
// returns, while the watchdog thread polls the same slots for one that does not. Both report
// through violated, which does not return.
std::atomic<uint64_t> end_ns{0};
std::atomic<bool> stopped{false};
std::atomic<uint64_t> counters[kCounterCount];

// Indexed by Counter, so the order must follow the enum; a missing entry would be a null pointer
// that counters_text turns into a string. The parenthesis opened at the first fault kind is closed
// by counters_text.
const char *const counter_names[kCounterCount] = {
    "status",       "setUSBpath",        "priority",        "attach",
    "USB open",     "connect",           "close",           "invalid unit",
    "cycles",       "exact cycles",      "faults injected", "(short transfers",
    "forced xruns", "stuck descriptors", "failing starts",  "refused transfers",
    "POLLERR",      "unplugs",           "phantom data",    "slow calls",
    "failed opens", "failed pump starts"};

// Slots are not given back, so this limits the Watch objects made over the whole run, not those
// alive at once.
constexpr int kSlots = 32;
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<uint64_t> since{0};  // 0 while no call runs
    std::atomic<uint64_t> bound_ns{0};
    std::atomic<const char *> name{nullptr};
    std::atomic<int> unit{0};
    // Needs no atomic: written before the slot's first call, and the watchdog reads it only after
    // seeing a non-zero since.
    const char *thread = nullptr;
};
Slot slots[kSlots];

std::mutex longest_mutex;
std::map<std::string, uint64_t> longest_ns;  // the longest call of each name

std::atomic<bool> watching{false};
std::thread watchdog;

}  // namespace

Config &config() {
    static Config c;
    return c;
}

uint64_t now_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Not usleep: the tests' usleep records every call of the library's.
void sleep_us(uint64_t us) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(us / 1000000);
    ts.tv_nsec = static_cast<long>(us % 1000000) * 1000;
    // An interrupted sleep leaves the remaining time in ts, so the retry sleeps only the rest. The
    // error is the return value, not errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

void start_clock() { end_ns = now_ns() + config().run_ns; }
bool running() { return !stopped.load() && now_ns() < end_ns.load(); }
void stop_running() { stopped = true; }

// The multiplier is odd, so for one seed different streams start from different states; the + 1
// keeps stream 0 from starting at the bare seed.
Rng::Rng(uint64_t seed, uint64_t stream) : state_(seed ^ (0x9e3779b97f4a7c15ULL * (stream + 1))) {}

uint64_t Rng::next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// For n == 0 nothing is drawn, so the stream does not advance.
uint32_t Rng::below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }
uint32_t Rng::between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }
bool Rng::chance(unsigned percent) { return below(100) < percent; }

void violated(const char *property, int unit, const std::string &detail) {
    std::fprintf(stderr, "chaos: FAILED: %s (unit %d, seed %" PRIu64 "): %s\n", property, unit, config().seed,
                 detail.c_str());
    std::fprintf(stderr, "chaos: replay with --seed %" PRIu64 "\n", config().seed);
    std::fflush(stderr);
    // Skips static destructors, where a std::thread still joinable would call std::terminate;
    // stdio is not flushed either, hence the fflush.
    _exit(1);
}

void count(Counter counter, uint64_t n) {
    counters[counter] += n;
    // Relies on the enum's order: whatever follows kFaults is a fault kind and also adds to the
    // total.
    if (counter > kFaults) {
        counters[kFaults] += n;
    }
}
uint64_t counted(Counter counter) { return counters[counter].load(); }

std::string counters_text() {
    std::string text;
    for (int i = 0; i < kCounterCount; ++i) {
        text += (i == 0 ? "" : ", ") + std::string(counter_names[i]) + " " + std::to_string(counters[i].load());
    }
    return text + ")";
}

Watch::Watch(const char *thread) : slot_(-1) {
    for (int i = 0; i < kSlots; ++i) {
        if (!slots[i].used.exchange(true)) {
            slot_ = i;
            slots[i].thread = thread;
            return;
        }
    }
    violated("the run's set-up", -1, "more threads than watch slots");
}

void Watch::begin(const char *name, int unit, uint64_t bound_ms) {
    Slot &s = slots[slot_];
    s.name = name;
    s.unit = unit;
    s.bound_ns = bound_ms * 1000000ULL;
    // Stored last, because a non-zero since tells the watchdog that the other fields describe this
    // call.
    s.since = now_ns();
}

void Watch::end() {
    Slot &s = slots[slot_];
    const uint64_t took = now_ns() - s.since.load();
    // Cleared before taking the mutex, so the watchdog does not count that wait as part of the
    // call.
    s.since = 0;
    {
        std::lock_guard<std::mutex> guard(longest_mutex);
        uint64_t &longest = longest_ns[s.name.load()];
        longest = took > longest ? took : longest;
    }
    if (took > s.bound_ns.load()) {
        violated("every call returns within its bound", s.unit.load(),
                 std::string(s.name.load()) + " on thread " + s.thread + " took " + std::to_string(took / 1000000) +
                     " ms, bound " + std::to_string(s.bound_ns.load() / 1000000) + " ms");
    }
}

std::string longest_calls_text() {
    std::lock_guard<std::mutex> guard(longest_mutex);
    std::string text;
    for (const auto &[name, ns] : longest_ns) {
        char item[96];
        std::snprintf(item, sizeof item, "%s%s %.1f ms", text.empty() ? "" : ", ", name.c_str(),
                      static_cast<double>(ns) / 1e6);
        text += item;
    }
    return text;
}

void start_watchdog() {
    watching = true;
    watchdog = std::thread([] {
        while (watching.load()) {
            sleep_us(100000);
            const uint64_t now = now_ns();
            for (Slot &s : slots) {
                const uint64_t since = s.since.load();
                // The extra second lets a late call return and be reported by end with its real
                // duration: with a bound of 1000 ms, a hang is reported after 2000 ms. The now >
                // since test keeps the subtraction from wrapping when a call began after now was
                // read.
                if (since != 0 && now > since && now - since > s.bound_ns.load() + 1000000000ULL) {
                    violated("every call returns within its bound", s.unit.load(),
                             std::string(s.name.load()) + " on thread " + s.thread + " has not returned after " +
                                 std::to_string((now - since) / 1000000) + " ms");
                }
            }
        }
    });
}

void stop_watchdog() {
    // The thread sees this after its current sleep, so the join can take about 100 ms.
    watching = false;
    if (watchdog.joinable()) {
        watchdog.join();
    }
}

}  // namespace chaos
