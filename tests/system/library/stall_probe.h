// Where the guest's CPUs stood still: a probe on every CPU at the pumps'
// priority asks to wake every millisecond, and each wake-up that came more
// than kStallNs late is kept.  Under software emulation the machine running
// the guest may hold a guest CPU back for tens of milliseconds; meanwhile
// nothing on it runs, neither the pumps nor the driver's timer, and the
// timer then catches up at once.  sysdrive's long cases run it beside their
// streams; the program stall-probe runs it beside another host.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stall_match.h"

namespace sysdrive {

constexpr uint64_t kStallNs = 5000000;
// The pumps' SCHED_FIFO priority (the harness's kPumpPriority): a stall the
// probe sees held them too.
constexpr int kProbePriority = 89;

struct StallProbe {
    std::atomic<bool> stop{false};
    std::vector<pthread_t> threads;
    static constexpr std::size_t kMaxStalls = 20000;  // per CPU; later ones are not kept
    std::vector<std::vector<Stall>> per_cpu;
    std::vector<std::size_t> kept;
    std::vector<uint64_t> wakeups;
    bool ok = true;
    void start();
    void finish();
    std::vector<Stall> all() const;
};

}  // namespace sysdrive
