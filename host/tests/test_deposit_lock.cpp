// The loopback turn's phase lock on a simulated device: deposits into SSR
// once a device period (the device's crystal off the host's clock, with
// the jitter of a timer tick), the host's turns on the turn clock, and each
// turn looking again every 1 ms as the run does, until the deposit is there
// or a period has passed.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/deposit_lock.h"
#include "app/turn_clock.h"

namespace alsa_usb_host {
namespace {

constexpr int64_t kStart = 1'000'000'000'000;
constexpr int64_t kMs = 1'000'000;

// When the capture pump's deposits land, on the host's clock.
struct Device {
    double first_ms;         // the first deposit, after the host's first turn
    double ppm;              // the device's clock against the host's
    double jitter_ms;        // every other deposit this much later (a timer tick's beat)
    int stop_from = -1;      // deposits from this one on are missing ...
    int stop_until = -1;     // ... up to this one
    int64_t at(int k) const {
        const double period_ms = 10.0 / (1.0 + ppm * 1e-6);
        return kStart + static_cast<int64_t>((first_ms + k * period_ms + (k % 2) * jitter_ms) * kMs);
    }
    bool missing(int k) const { return k >= stop_from && k < stop_until; }
};

struct TurnSeen {
    int64_t copied_at = 0;  // when the turn copied (its wakeup or its last look)
    int deposit = -1;       // the newest deposit it copied, -1 none
    bool looked = false;    // it looked again at least once
    int looks = 0;
};

// The run's turn: the deposit waiting at the turn's time, or looks every
// kLookNs for at most a period while the lock looks.  The device's next
// deposit is `next`; a turn copies every deposit that has landed.
std::vector<TurnSeen> simulate(const Device &device, int turns) {
    TurnClock clock(kStart);
    DepositLock lock;
    std::vector<TurnSeen> seen;
    int next = 0;
    auto landed = [&](int64_t t) {  // copies what has landed by t; true when something had
        bool any = false;
        while (device.missing(next) || device.at(next) <= t) {
            if (device.missing(next)) {
                if (device.at(next) > t) {
                    break;
                }
                ++next;
                continue;
            }
            ++next;
            any = true;
        }
        return any;
    };
    for (int i = 0; i < turns; ++i) {
        const int64_t due = clock.next_due();
        EXPECT_EQ(clock.account(due), 1U);
        TurnSeen t;
        t.copied_at = due;
        if (landed(due)) {
            clock.shift(lock.found_at_turn());
            t.deposit = next - 1;
        } else if (lock.looking()) {
            bool found = false;
            for (int64_t look = due + DepositLock::kLookNs; look - due <= kTurnNs; look += DepositLock::kLookNs) {
                ++t.looks;
                if (landed(look)) {
                    clock.shift(lock.found_after(look - due));
                    t.copied_at = look;
                    t.deposit = next - 1;
                    found = true;
                    break;
                }
            }
            t.looked = true;
            if (!found) {
                lock.missed();
            }
        }
        seen.push_back(t);
    }
    return seen;
}

struct Case {
    const char *name;
    Device device;
};

class DepositLockCases : public ::testing::TestWithParam<Case> {};

// Once found (within 20 turns), every turn copies exactly the deposit of its
// period, within 2 ms after it (the margin, a look, the jitter's beat aside),
// and at most one turn in fifty has to look again; a device faster than the
// creep follows leaves the copy later after its deposit, never before it.
TEST_P(DepositLockCases, FindsThePhaseAndHoldsIt) {
    const Device &d = GetParam().device;
    const int turns = 3000;  // 30 s: a 2000 ppm device moves 60 ms, six periods
    const std::vector<TurnSeen> seen = simulate(d, turns);
    int looked = 0;
    int last = -1;
    for (int i = 20; i < turns; ++i) {
        const TurnSeen &t = seen[static_cast<std::size_t>(i)];
        ASSERT_GE(t.deposit, 0) << "turn " << i << " copied nothing";
        if (last >= 0 && d.ppm <= 1000) {
            ASSERT_EQ(t.deposit, last + 1) << "turn " << i << " copied other than one deposit";
        } else if (last >= 0) {
            ASSERT_GE(t.deposit, last + 1) << "turn " << i << " copied no deposit";
            ASSERT_LE(t.deposit, last + 2) << "turn " << i;
        }
        last = t.deposit;
        const double after_ms = static_cast<double>(t.copied_at - d.at(t.deposit)) / kMs;
        ASSERT_GE(after_ms, 0.0) << "turn " << i;
        if (d.ppm <= 1000) {
            ASSERT_LE(after_ms, 2.0 + d.jitter_ms) << "turn " << i;
        }
        looked += t.looked ? 1 : 0;
    }
    EXPECT_LE(looked, (turns - 20) / 50) << "turns that looked again";
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DepositLockCases,
    ::testing::Values(Case{"JustAfterTheTurn", {0.3, 0, 0}}, Case{"MidPeriod", {5.0, 0, 0}},
                      Case{"JustBeforeTheNextTurn", {9.8, 0, 0}},
                      // snd-aloop's timer on 4 ms ticks: deposits 8 and 12 ms apart.
                      Case{"TickBeat", {3.0, 0, 2.0}}, Case{"Fast1000ppm", {6.0, 1000, 0}},
                      Case{"Slow1000ppm", {6.0, -1000, 0}}, Case{"Fast2000ppmWithTickBeat", {1.0, 2000, 2.0}},
                      Case{"Slow2000ppm", {1.0, -2000, 0}}),
    [](const ::testing::TestParamInfo<Case> &param) { return std::string(param.param.name); });

// A device that stops delivering for half a second: two turns look for a
// period each, the rest run on the host's clock without looking, and the
// first deposit after the gap is found again and held.
TEST(DepositLock, ADeviceThatStopsCostsTwoTurnsOfLooksAndIsFoundAgain) {
    const Device d{4.0, 0, 0, 100, 150};
    const std::vector<TurnSeen> seen = simulate(d, 400);
    int looks_in_gap = 0;
    int empty_turns = 0;
    for (int i = 90; i < 160; ++i) {
        const TurnSeen &t = seen[static_cast<std::size_t>(i)];
        if (t.deposit < 0) {
            looks_in_gap += t.looks;
            ++empty_turns;
        }
    }
    EXPECT_GE(empty_turns, 49);
    EXPECT_LE(empty_turns, 51);
    EXPECT_LE(looks_in_gap, DepositLock::kMissedTurnsToIdle * 10);
    EXPECT_GE(looks_in_gap, DepositLock::kMissedTurnsToIdle * 9) << "the first turns of the gap look for a period";
    for (int i = 175; i < 400; ++i) {
        const TurnSeen &t = seen[static_cast<std::size_t>(i)];
        ASSERT_GE(t.deposit, 0) << "turn " << i;
        const double after_ms = static_cast<double>(t.copied_at - d.at(t.deposit)) / kMs;
        ASSERT_GE(after_ms, 0.0) << "turn " << i;
        ASSERT_LE(after_ms, 2.0) << "turn " << i;
    }
}

// Idle, and back: a turn that finds a deposit waiting acquires anew; a
// restart (a reconnect) looks again at once.
TEST(DepositLock, IdleUntilADepositIsSeen) {
    DepositLock lock;
    for (int i = 0; i < DepositLock::kMissedTurnsToIdle; ++i) {
        EXPECT_TRUE(lock.looking());
        lock.missed();
    }
    EXPECT_FALSE(lock.looking());
    EXPECT_EQ(lock.found_at_turn(), -DepositLock::kAcquireStepNs);
    EXPECT_EQ(lock.state(), DepositLock::State::kAcquiring);
    EXPECT_EQ(lock.found_after(3 * kMs), 3 * kMs + DepositLock::kMarginNs);
    EXPECT_EQ(lock.found_at_turn(), -DepositLock::kCreepNs);
    lock.missed();
    lock.missed();
    lock.restart();
    EXPECT_TRUE(lock.looking());
}

}  // namespace
}  // namespace alsa_usb_host
