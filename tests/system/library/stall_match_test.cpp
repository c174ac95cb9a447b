// The excuse of the long cases: an xrun line is put down to the guest only
// when it follows, in the window its kind prints in, a stall at least as
// long as the case asks; everything else stays a failure.
#include <gtest/gtest.h>

#include <vector>

#include "stall_match.h"

namespace sysdrive {
namespace {

constexpr uint64_t kMs = 1000000;

struct Case {
    const char *what;
    uint64_t stamp_ms;        // the line's time stamp
    bool after_write_failed;  // "underrun" rather than "wait underrun"
    bool explained;
};

// One stall of 25 ms ending at 1000 ms, one of 15 ms ending at 2000 ms; the
// case asks for 20 ms (a fill of two periods).
TEST(StallExplaining, OnlyALongEnoughStallRightBeforeTheLineExplainsIt) {
    const std::vector<Stall> stalls = {{975 * kMs, 1000 * kMs, 0}, {1985 * kMs, 2000 * kMs, 1}};
    const Case cases[] = {
        {"wait underrun as the pump runs again", 1002, false, true},
        {"wait underrun 20 ms after", 1020, false, true},
        {"wait underrun 21 ms after", 1021, false, false},
        {"wait underrun stamped 1 ms before the probe saw the end", 999, false, true},
        {"wait underrun before the stall ended", 990, false, false},
        {"wait underrun after a stall shorter than the fill", 2002, false, false},
        {"underrun after its 100 ms pause", 1105, true, true},
        {"underrun 130 ms after", 1130, true, true},
        {"underrun too soon to follow from it", 1050, true, false},
        {"underrun too late", 1140, true, false},
        {"underrun after a stall shorter than the fill", 2105, true, false},
        {"no stall near", 1500, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Stall *cause = stall_explaining(c.stamp_ms * kMs, c.after_write_failed, stalls, 20 * kMs);
        EXPECT_EQ(cause != nullptr, c.explained);
        if (cause != nullptr) {
            EXPECT_EQ(cause->to_ns, 1000 * kMs);
        }
    }
}

TEST(StallExplaining, AShorterLeastLetsTheShortStallExplainToo) {
    const std::vector<Stall> stalls = {{1985 * kMs, 2000 * kMs, 1}};
    EXPECT_NE(stall_explaining(2002 * kMs, false, stalls, 15 * kMs), nullptr);
    EXPECT_EQ(stall_explaining(2002 * kMs, false, stalls, 16 * kMs), nullptr);
    EXPECT_EQ(stall_explaining(2002 * kMs, false, {}, 0), nullptr) << "no probe reading, no excuse";
}

}  // namespace
}  // namespace sysdrive
