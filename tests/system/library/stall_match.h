// Which stall of the guest's CPUs explains an xrun line: the arithmetic the
// long cases judge their xrun lines by, apart from the probe that records
// the stalls, so that the host can check it.
#pragma once

#include <cstdint>
#include <vector>

namespace sysdrive {

// A stretch in which a guest CPU ran nothing of ours: a 1 ms wake-up of the
// probe that came this much late.
struct Stall {
    uint64_t from_ns = 0, to_ns = 0;
    int cpu = 0;
};

// The stall of at least `least_ns` that a line stamped `stamp_ns` comes
// right after, or nullptr.  A pump waiting in poll prints ("wait underrun",
// "overrun") as soon as it runs again, within 20 ms; a write that failed in
// XRUN (`after_write_failed`, "underrun") pauses 100 ms and prepares the
// stream before it prints, so its line comes 100 to 130 ms after.  The time
// stamps of the line and of the probe may differ by 1 ms.  The last such
// stall wins.
const Stall *stall_explaining(uint64_t stamp_ns, bool after_write_failed, const std::vector<Stall> &stalls,
                              uint64_t least_ns);

}  // namespace sysdrive
