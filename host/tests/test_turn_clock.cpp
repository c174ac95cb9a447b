// The host's turn clock on made-up wakeups: what each turn feeds, and the
// late turns and dropped periods that are the host's own doing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/turn_clock.h"

namespace alsa_usb_host {
namespace {

constexpr int64_t kStart = 1'000'000'000'000;  // any monotonic time
constexpr int64_t kMs = 1'000'000;

struct Wakeup {
    double at_ms;      // after the start
    uint32_t periods;  // what that turn feeds
};

struct Case {
    const char *name;
    std::vector<Wakeup> wakeups;
    uint64_t late;
    uint64_t dropped;
    double worst_ms;
};

class TurnClockCases : public ::testing::TestWithParam<Case> {};

TEST_P(TurnClockCases, FeedsAndCounts) {
    const Case &c = GetParam();
    TurnClock clock(kStart);
    for (const Wakeup &w : c.wakeups) {
        EXPECT_EQ(clock.account(kStart + static_cast<int64_t>(w.at_ms * kMs)), w.periods)
            << "woken at " << w.at_ms << " ms";
    }
    EXPECT_EQ(clock.late_turns(), c.late);
    EXPECT_EQ(clock.dropped_periods(), c.dropped);
    EXPECT_NEAR(static_cast<double>(clock.worst_late_ns()) / kMs, c.worst_ms, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Wakeups, TurnClockCases,
    ::testing::Values(Case{"OnTime", {{0, 1}, {10.1, 1}, {20.5, 1}, {30, 1}}, 0, 0, 0.5},
                      // Just under a period after its time: late, but nothing missed.
                      Case{"AlmostAPeriodAfterItsTime", {{0, 1}, {19.9, 1}, {20, 1}}, 0, 0, 9.9},
                      // The turn due at 20 ms wakes at 35: it feeds its own period and
                      // the one due at 30; the next is due at 40.
                      Case{"OnePeriodLate", {{0, 1}, {10, 1}, {35, 2}, {40, 1}}, 1, 0, 15},
                      // Held back half a second: 51 periods came due, eight are fed,
                      // the rest dropped; the clock goes on at its own times.
                      Case{"HeldBackHalfASecond", {{0, 1}, {510, 8}, {520, 1}, {530, 1}}, 1, 43, 500},
                      // Two stalls of 30 and 40 ms: every period is made up.
                      Case{"TwoStalls", {{0, 1}, {40, 4}, {50, 1}, {100, 5}}, 2, 0, 40},
                      // Nine periods due at once: eight made up, one dropped.
                      Case{"NinePeriodsDue", {{0, 1}, {90, 8}, {100, 1}}, 1, 1, 80},
                      // A wakeup before the turn's time feeds nothing and counts nothing.
                      Case{"EarlyWakeup", {{0, 1}, {5, 0}, {10, 1}}, 0, 0, 0}),
    [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

// After a reconnect the clock starts again: the wait for the card is not a
// late turn, and what was counted before stays.
TEST(TurnClock, RestartKeepsTheCountsAndForgetsTheWait) {
    TurnClock clock(kStart);
    EXPECT_EQ(clock.account(kStart), 1U);
    EXPECT_EQ(clock.account(kStart + 105 * kMs), 8U);  // ten due: eight made up
    const int64_t back = kStart + 3000 * kMs;
    clock.restart(back);
    EXPECT_EQ(clock.account(back), 1U);
    EXPECT_EQ(clock.account(back + 10 * kMs), 1U);
    EXPECT_EQ(clock.late_turns(), 1U);
    EXPECT_EQ(clock.dropped_periods(), 2U);
    EXPECT_EQ(clock.turns(), 4U);
}

}  // namespace
}  // namespace alsa_usb_host
