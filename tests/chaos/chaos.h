// What every part of the chaos run shares: the run's settings, the random
// decisions of each thread, the report of a broken property, the counters,
// and the timing of library calls against their bounds.
//
// A run is reproducible as far as decisions go: every thread draws its
// decisions from its own stream, made from the seed and the thread's
// number, so a seed replays the same sequence of decisions per thread.
// When each decision takes effect relative to the other threads is up to
// the scheduler.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace chaos {

struct Config {
    uint64_t seed = 0;
    uint64_t run_ns = 0;           // how long the threads act
    bool print_decisions = false;  // each owner prints its cycles' plans
};

Config &config();

uint64_t now_ns();
void sleep_us(uint64_t us);
// True until the run's time is up (or it was stopped).
bool running();
void start_clock();
void stop_running();

// One thread's decisions (splitmix64 over the seed and the thread's number).
class Rng {
public:
    Rng(uint64_t seed, uint64_t stream);
    uint64_t next();
    uint32_t below(uint32_t n);                  // 0..n-1
    uint32_t between(uint32_t lo, uint32_t hi);  // lo..hi
    bool chance(unsigned percent);

private:
    uint64_t state_;
};

// Prints the broken property with the unit and the seed, then ends the
// process with status 1 (the threads cannot be stopped cleanly any more).
[[noreturn]] void violated(const char *property, int unit, const std::string &detail);

// Counters of the run, printed at its end.
enum Counter {
    kCallStatus,
    kCallPath,
    kCallPriority,
    kCallAttach,
    kCallUsbOpen,
    kCallConnect,
    kCallClose,
    kCallInvalid,
    kCycles,
    kCyclesExact,  // cycles whose samples were checked exactly
    kFaults,       // all of the kinds below
    kFaultShortTransfer,
    kFaultXrunStorm,
    kFaultStuckDescriptor,
    kFaultStartFails,
    kFaultRefusedTransfer,
    kFaultPollerr,
    kFaultUnplug,
    kFaultPhantomData,
    kFaultSlowCall,
    kFaultOpen,
    kFaultPumpStart,
    kCounterCount
};
void count(Counter counter, uint64_t n = 1);
uint64_t counted(Counter counter);
std::string counters_text();

// Library calls are timed against a bound; the watchdog reports a call that
// has been running longer than its bound (a hang never returns to be timed).
constexpr uint64_t kQuickBoundMs = 1000;     // status and setUSBpath: no lock, no wait
constexpr uint64_t kWaitingBoundMs = 10000;  // calls that may wait for a close or an open

class Watch {
public:
    // A slot for the calling thread's calls.
    explicit Watch(const char *thread);
    template <typename F>
    auto call(const char *name, int unit, uint64_t bound_ms, F &&f) {
        begin(name, unit, bound_ms);
        auto result = f();
        end();
        return result;
    }

private:
    void begin(const char *name, int unit, uint64_t bound_ms);
    void end();
    int slot_;
};

// The longest call of each function so far, for the run's summary.
std::string longest_calls_text();

void start_watchdog();
void stop_watchdog();

}  // namespace chaos
