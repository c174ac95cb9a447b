// The device's misbehaviour: a thread that, at random moments, makes one
// unit's PCMs fail or stall while its pumps run (failed and short writes
// and reads, xrun storms, POLLERR, an unplug, a start that keeps failing, a
// descriptor that never blocks) and makes drop, close and hw_params slow.
// Each fault that may end a pump is told to the unit's model first.
#pragma once

#include <cstdint>

namespace chaos {

void start_fault_injector(uint64_t stream);
void stop_fault_injector();
// The lasting fault in effect now, in words, for failure reports.
const char *current_lasting_fault();

}  // namespace chaos
