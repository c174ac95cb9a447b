// Whether this process may create SCHED_FIFO threads.  Tests that start
// real-time threads (the library's pumps, the reference host's run) skip
// with kRealtimeRefused when it may not: an ordinary user with RLIMIT_RTPRIO
// 0, or a build machine that grants no real-time priority.
#pragma once

namespace support {

// Tries one SCHED_FIFO thread at priority 89, the pumps' default.
bool realtime_allowed();

inline constexpr const char *kRealtimeRefused =
    "this process may not create SCHED_FIFO threads (run as root or raise RLIMIT_RTPRIO)";

}  // namespace support
