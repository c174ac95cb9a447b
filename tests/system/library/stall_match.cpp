// The window after a stall in which an xrun line counts as its result.
#include "stall_match.h"

namespace sysdrive {

const Stall *stall_explaining(uint64_t stamp_ns, bool after_write_failed, const std::vector<Stall> &stalls,
                              uint64_t least_ns) {
    const uint64_t after_least = after_write_failed ? 100000000ULL : 0;
    const uint64_t after_most = after_write_failed ? 130000000ULL : 20000000ULL;
    const Stall *cause = nullptr;
    for (const Stall &st : stalls) {
        const bool in_time = stamp_ns + 1000000 >= st.to_ns + after_least && stamp_ns <= st.to_ns + after_most;
        if (in_time && st.to_ns - st.from_ns >= least_ns) {
            cause = &st;
        }
    }
    return cause;
}

}  // namespace sysdrive
