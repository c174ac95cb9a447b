// The owner thread of one unit: the host's thread that runs the unit's life
// in the contract's order with random timing (attach and USB open in either
// order, connect, stream, close, again), keeps the unit's model, checks the
// status record after every call and the samples after every close.
#pragma once

#include <cstdint>

namespace chaos {

// Starts the owner of `unit`; its decisions come from stream `stream`.
void start_owner(int unit, uint32_t rate, uint64_t stream);
// Waits for every owner to finish its cycle with a close.
void join_owners();

}  // namespace chaos
