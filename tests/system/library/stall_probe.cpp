// StallProbe (see stall_probe.h).
#include "stall_probe.h"

#include <unistd.h>

#include <algorithm>
#include <memory>

#include "clock.h"
#include "thread_attr.h"

namespace sysdrive {

namespace {

// Allocated by start() and owned by the thread once it is created; if creation fails, start()
// deletes it.
struct ProbeArg {
    StallProbe *probe;
    int cpu;
};

// Each thread writes only its own CPU's slots, so no lock is needed, but others must not read them
// before finish() has joined it.
void *probe_cpu(void *p) {
    std::unique_ptr<ProbeArg> arg(static_cast<ProbeArg *>(p));
    StallProbe &probe = *arg->probe;
    std::vector<Stall> &mine = probe.per_cpu[static_cast<std::size_t>(arg->cpu)];
    std::size_t &kept = probe.kept[static_cast<std::size_t>(arg->cpu)];
    uint64_t &count = probe.wakeups[static_cast<std::size_t>(arg->cpu)];
    uint64_t last = now_ns();
    while (!probe.stop.load(std::memory_order_relaxed)) {
        sleep_ms(1);
        const uint64_t t = now_ns();
        ++count;
        // 1 ms asked: what lies beyond it and the slack stood still.
        if (t - last > 1000000 + kStallNs && kept < mine.size()) {
            // Waking 31 ms after the last wake-up gives a stall of 30 ms, starting when the sleep
            // was due to end. Once the array is full, only the wake-up count goes on.
            mine[kept++] = Stall{last + 1000000, t, arg->cpu};
        }
        last = t;
    }
    return nullptr;
}

}  // namespace

void StallProbe::start() {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // Written through before the run's first sample of the process, so that
    // the memory they take is counted from the start.
    per_cpu.assign(static_cast<std::size_t>(cpus), std::vector<Stall>(kMaxStalls));
    kept.assign(static_cast<std::size_t>(cpus), 0);
    wakeups.assign(static_cast<std::size_t>(cpus), 0);
    // The vectors have their final size by now: the threads hold references into them, which a
    // resize would break.
    for (int cpu = 0; cpu < cpus; ++cpu) {
        pthread_attr_t attr;
        init_thread_attr(attr, kProbePriority, cpu);
        pthread_t t{};
        auto *arg = new ProbeArg{this, cpu};
        if (pthread_create(&t, &attr, probe_cpu, arg) == 0) {
            threads.push_back(t);
        } else {
            delete arg;
            // The other CPUs still get their threads, so finish() is needed even when `ok` is
            // false.
            ok = false;
        }
        (void)pthread_attr_destroy(&attr);
    }
}

void StallProbe::finish() {
    stop.store(true);
    for (pthread_t t : threads) {
        (void)pthread_join(t, nullptr);
    }
    threads.clear();
}

// Call after finish(). Only the first kept[c] entries are real; the rest are zeroed filler.
// Sorting by end makes the last match in stall_explaining the latest one to end.
std::vector<Stall> StallProbe::all() const {
    std::vector<Stall> v;
    for (std::size_t c = 0; c < per_cpu.size(); ++c) {
        v.insert(v.end(), per_cpu[c].begin(), per_cpu[c].begin() + static_cast<long>(kept[c]));
    }
    std::sort(v.begin(), v.end(), [](const Stall &a, const Stall &b) { return a.to_ns < b.to_ns; });
    return v;
}

}  // namespace sysdrive
