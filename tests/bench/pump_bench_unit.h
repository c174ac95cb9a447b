// What the pump benchmarks share: one unit on fake PCMs and fake FIFOs,
// set up from the library's state at load with the fake's call record
// switched off (it would grow a vector on the pump's thread), and a wait
// that does not go through the recorded usleep of the fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pump_rig.h"

namespace bench {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kPeriod = kRate * 10 / 1000;  // frames of one 10 ms period
constexpr size_t kPrefillPeriods = 8;

// Fresh fakes, the library's slots as at load, unit 0 of this shape.
support::DirectUnit fresh_unit(const support::UnitShape &shape);

// Checks pred every 100 microseconds; false when timeout_ms passes first.
bool wait_for(const std::function<bool()> &pred, int timeout_ms = 60000);

// CLOCK_MONOTONIC in nanoseconds, the clock of the fake's write times.
uint64_t now_ns();

// `count` interleaved frames whose every channel carries the ramp from `first`.
std::vector<int16_t> frames_of_ramp(size_t count, unsigned channels, int first = 1);

}  // namespace bench
