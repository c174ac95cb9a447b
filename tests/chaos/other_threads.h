// The host's other threads: one that switches the path flags, and callers
// that make, at any moment, every other call the contract allows: status
// queries, priority changes, extra connects and closes of any unit, and
// calls for units that do not exist.  And the watcher of the pumps' CPU use.
#pragma once

#include <cstdint>

namespace chaos {

void start_path_thread(uint64_t stream);
void start_caller(int number, uint64_t stream);
void start_cpu_monitor();
// Joins all of the above.
void join_others();

// The highest CPU share a pump used over a second, in thousandths.
int highest_pump_cpu_permille();
// Pump threads alive now (threads named as the library names its pumps).
int pump_threads();

}  // namespace chaos
