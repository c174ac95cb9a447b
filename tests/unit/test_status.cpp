// libalsa_pcm_status: a unit's state through its whole life, the code each
// pump ends on by itself, and a query that never waits for the library.
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <thread>

#include "open_units.h"
#include "pump_rig.h"
#include "state/unit_table.h"
#include "stream/pumps.h"

namespace {

using support::status_of;

// The fields that describe the unit itself, path flags aside.
struct Shown {
    // The expected states below are written by position, so this order must hold: {1, 1, 0,
    // PUMP_NONE, PUMP_NONE} reads FIFOs attached, USB open, not connected, no pump.
    int fifos, usb, connected, playback, capture;
    bool operator==(const Shown &o) const {
        return fifos == o.fifos && usb == o.usb && connected == o.connected && playback == o.playback &&
               capture == o.capture;
    }
};
// GoogleTest finds this by argument-dependent lookup; without it a failed comparison would print
// the struct as raw bytes.
std::ostream &operator<<(std::ostream &os, const Shown &s) {
    return os << "{fifos " << s.fifos << ", usb " << s.usb << ", connected " << s.connected << ", playback "
              << s.playback << ", capture " << s.capture << "}";
}
// Takes a fresh status each time it is called, so a caller compares the state at that moment and
// not one kept from before a step.
Shown shown(int unit) {
    const UnitStatus s = status_of(unit);
    return {s.fifos_attached, s.usb_open, s.connected, s.playback_pump, s.capture_pump};
}

class Status : public support::OpenUnitsTest {
protected:
    // The base set-up has to run first. GTEST_SKIP here keeps the test body from running at all,
    // so a process without real-time rights reports skipped tests, not failed ones.
    void SetUp() override {
        OpenUnitsTest::SetUp();
        if (!support::realtime_allowed()) {
            GTEST_SKIP() << "this process may not create SCHED_FIFO threads (run as root or raise RLIMIT_RTPRIO)";
        }
    }
};

TEST_F(Status, FollowsTheCallingSequenceAndPrintsNothing) {
    const UeConfig ue{2, support::ssr_id(1), support::ssw_id(1), 1};
    UsbRateConfig rates{48000, 48000, 0, 0};
    // Runs one library call and then checks unit 1 against `want`. An ASSERT inside `call` leaves
    // just that lambda, so the state check still runs and the trace names the step that went
    // wrong.
    const auto step = [&](const char *what, const std::function<void()> &call, Shown want) {
        SCOPED_TRACE(what);
        {
            // What the call itself prints is swallowed by this capture, which must end before the
            // next one starts; the text checked below is then the query's alone.
            support::StdoutCapture quiet;
            call();
        }
        support::StdoutCapture out;
        EXPECT_EQ(shown(1), want);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(shown(0), (Shown{0, 0, 0, PUMP_NONE, PUMP_NONE})) << "another unit is untouched";
    };
    step("at load", [] {}, {0, 0, 0, PUMP_NONE, PUMP_NONE});
    // The two halves of an open arrive as separate calls, USB first, so each must raise its own
    // flag and leave the other as it was.
    step("USB opened first", [&] { ASSERT_EQ(libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue), 0); },
         {0, 1, 0, PUMP_NONE, PUMP_NONE});
    step("FIFOs attached", [&] { ASSERT_EQ(libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &ue), 0); },
         {1, 1, 0, PUMP_NONE, PUMP_NONE});
    // Both pumps appear with connect and not before: the two opens above leave them at PUMP_NONE.
    step("connected", [&] { ASSERT_EQ(libalsa_pcm_connect(1), 0); }, {1, 1, 1, PUMP_RUNNING, PUMP_RUNNING});
    step("closed", [&] { libalsa_pcm_close(1); }, {0, 0, 0, PUMP_NONE, PUMP_NONE});
    step("connected with the path off",
         [&] {
             // The close in the step before has cleared the unit, so it is opened again. With the
             // path value at 0, connect still returns 0 and sets connected, but no pump is
             // started.
             ASSERT_EQ(open(1), 0);
             setUSBpath(0, 1);
             ASSERT_EQ(libalsa_pcm_connect(1), 0);
         },
         {1, 1, 1, PUMP_NONE, PUMP_NONE});
    const UnitStatus s = status_of(1);
    EXPECT_EQ(s.usb_path_active, 0);
    EXPECT_EQ(s.usb_spk_active, 1);
    // 7 rather than 1 shows that the status hands back the stored value and does not reduce it to
    // 0 or 1.
    setUSBpath(7, 0);
    EXPECT_EQ(status_of(1).usb_path_active, 7) << "as setUSBpath left them";
    EXPECT_EQ(status_of(1).usb_spk_active, 0);
}

TEST_F(Status, FifosCountAsAttachedOnlyWhenBothAre) {
    // The host has no answer for this SSW id: SSR is attached, SSW is not.
    const UeConfig ue{2, support::ssr_id(2), 0x99, 2};
    support::StdoutCapture quiet;
    // The open fails with -5 after one FIFO is in place, which is the half-finished state that the
    // flag must not report as attached.
    EXPECT_EQ(libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &ue), -5);
    EXPECT_EQ(status_of(2).fifos_attached, 0) << "only one of the two";
}

TEST_F(Status, AnEndedPumpShowsItsCodeUntilClose) {
    ASSERT_EQ(open(0), 0);
    support::StdoutCapture out;
    ASSERT_EQ(libalsa_pcm_connect(0), 0);
    // Waits for 8 * 480 = 3840 written frames, so the failure scripted next meets a pump in
    // mid-stream and not one that is still starting.
    ASSERT_TRUE(fake::wait_until([&] { return play(0)->written_frames() >= 8 * 480; }));
    // The result is scripted before the block is pushed, so a write that this block causes already
    // meets the -19.
    play(0)->script_writei({-19});
    ssw(0)->push(support::ramp(480));
    // The pump ends on its own thread, some time after the push, so its state has to be waited
    // for.
    ASSERT_TRUE(fake::wait_until([&] { return status_of(0).playback_pump == PUMP_ENDED; }));
    UnitStatus s = status_of(0);
    EXPECT_EQ(s.playback_error, -19);
    EXPECT_EQ(s.capture_pump, PUMP_RUNNING) << "the other pump goes on";
    EXPECT_EQ(s.capture_error, 0);
    // A pump that ends by itself does not disconnect the unit; connected stays 1 until the close.
    EXPECT_EQ(s.connected, 1);
    // Close clears the pump's state and its code together, so a later connect does not start with
    // an old -19 on show.
    libalsa_pcm_close(0);
    s = status_of(0);
    EXPECT_EQ(s.playback_pump, PUMP_NONE);
    EXPECT_EQ(s.playback_error, 0);
}

TEST_F(Status, APumpThatCannotBeCreatedIsNotRecorded) {
    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(libalsa_set_appthread_priority(70), 0);
    // 2^46 bytes are 64 TiB. The attribute call accepts that size, and it is the thread creation
    // inside connect that fails.
    ASSERT_EQ(pthread_attr_setstacksize(&attr1, size_t{1} << 46), 0);  // only the playback pump fails
    support::StdoutCapture out;
    EXPECT_EQ(libalsa_pcm_connect(0), -1);
    // Connect returns -1 but undoes nothing: the unit counts as connected and the capture pump
    // runs on. Playback shows PUMP_NONE, not PUMP_ENDED, because no such thread ever ran.
    EXPECT_EQ(shown(0), (Shown{1, 1, 1, PUMP_NONE, PUMP_RUNNING}));
}

TEST_F(Status, WrongCallsGetALineAndMinusOne) {
    UnitStatus s{};
    // The values just outside the valid range of 0 to 3, one on each side.
    for (const int unit : {-1, 4}) {
        // A new capture for each pass, since ElementsAre with one element demands exactly one line
        // per wrong call.
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_pcm_status(unit, &s), -1);
        EXPECT_THAT(out.lines(), testing::ElementsAre("libalsa_pcm_status: unit " + std::to_string(unit) +
                                                      " is not 0 to 3 or status is NULL"));
    }
    support::StdoutCapture out;
    EXPECT_EQ(libalsa_pcm_status(0, nullptr), -1);
    EXPECT_EQ(out.lines().size(), 1U);
}

// A close joining pumps holds thread_lock; the query must not wait for it.
TEST_F(Status, DoesNotWaitForTheLibrarysLocks) {
    std::atomic<bool> answered{false};
    // This thread holds both locks while another one asks, so a query that took either of them
    // would block until the wait below runs out.
    pthread_mutex_lock(&alsa_usb::thread_lock);
    pthread_mutex_lock(&alsa_usb::fifo_lock);
    std::thread asker([&] {
        UnitStatus s{};
        answered = libalsa_pcm_status(0, &s) == 0;
    });
    // The outcome is stored and checked at the very end, because the locks must be released
    // whether or not the answer came.
    const bool in_time = fake::wait_until([&] { return answered.load(); }, 2000);
    // Both locks go before the join: a query stuck on one of them could otherwise never finish,
    // and the test would hang where it should fail.
    pthread_mutex_unlock(&alsa_usb::fifo_lock);
    pthread_mutex_unlock(&alsa_usb::thread_lock);
    asker.join();
    EXPECT_TRUE(in_time);
}

// Another thread asks all the time while units are connected and closed
// (ThreadSanitizer checks the reads); every answer is one of the states.
TEST_F(Status, AnswersAreWholeWhileUnitsComeAndGo) {
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread asker([&] {
        while (!stop) {
            for (int u = 0; u < 2; ++u) {
                UnitStatus s{};
                libalsa_pcm_status(u, &s);
                // A code below 0 and PUMP_ENDED must come together. PUMP_ENDED with code 0, or
                // PUMP_RUNNING with -19, would mean that state and code were read from two
                // different moments.
                const bool whole = (s.playback_pump == PUMP_ENDED) == (s.playback_error < 0) &&
                                   (s.capture_pump == PUMP_ENDED) == (s.capture_error < 0) &&
                                   s.playback_pump >= PUMP_NONE && s.playback_pump <= PUMP_ENDED;
                // Bad answers are counted here and checked after the join, which keeps the asking
                // loop free of test macros.
                torn += whole ? 0 : 1;
            }
        }
    });
    support::StdoutCapture quiet;
    for (int round = 0; round < 20; ++round) {
        // Both units are connected before either is closed, so the asker also meets one unit
        // running while the other is being taken down.
        for (int u = 0; u < 2; ++u) {
            ASSERT_EQ(open(u), 0);
            ASSERT_EQ(libalsa_pcm_connect(u), 0);
        }
        for (int u = 0; u < 2; ++u) {
            libalsa_pcm_close(u);
        }
    }
    // Must be set before the join, as the asker loops until it sees it.
    stop = true;
    asker.join();
    EXPECT_EQ(torn.load(), 0);
}

// Every way a pump can end at its start, with the code it ends on.
class PumpStartExit : public support::LibraryTest {
protected:
    // These tests run a pump function directly on a thread of their own, without open or connect,
    // so the fixture supplies the card.
    void SetUp() override {
        LibraryTest::SetUp();
        support::add_four_device_card(alsa);
    }
};

TEST_F(PumpStartExit, EachWayEndsWithItsOwnCode) {
    // Each row breaks one thing the pump needs at its start, in the direction given. The codes are
    // not all passed through: a descriptor count that fails with -77 ends the pump with -22, while
    // a failed descriptor read keeps its -5.
    const struct {
        const char *name;
        std::function<void(fake::Alsa &, int direction)> inject;
        int code;
    } ways[] = {
        {"no PCM", [](fake::Alsa &, int d) { alsa_usb::pcm_handle[0][d] = nullptr; }, -9},
        {"period too large for the pump",
         [](fake::Alsa &, int d) {
             (d == alsa_usb::kPlayback ? alsa_usb::play_period_frames : alsa_usb::cap_period_frames)[0] = 1921;
         },
         -105},
        {"no poll descriptors", [](fake::Alsa &a, int) { a.fail("snd_pcm_poll_descriptors_count", -77); }, -22},
        {"poll descriptors unreadable", [](fake::Alsa &a, int) { a.fail("snd_pcm_poll_descriptors", -5); }, -5},
    };
    for (const auto &way : ways) {
        for (const int direction : {alsa_usb::kPlayback, alsa_usb::kCapture}) {
            SCOPED_TRACE(std::string(way.name) + (direction == alsa_usb::kPlayback ? ", playback" : ", capture"));
            // Clears what the previous pass left behind, such as a null handle, an oversized
            // period or a call still set to fail.
            start_over();
            support::DirectUnit u({});
            // The fault goes in after the unit is set up and before the pump starts, since some
            // rows overwrite an entry in the unit's own tables.
            way.inject(alsa, direction);
            support::StdoutCapture out;
            support::PumpThread pump(
                direction == alsa_usb::kPlayback ? alsa_usb::css_to_usb_handler : alsa_usb::usb_to_css_handler, 0);
            // An ASSERT, because the status read below is final only once the pump has returned.
            ASSERT_TRUE(pump.ends_within(5000));
            const UnitStatus s = status_of(0);
            EXPECT_EQ(direction == alsa_usb::kPlayback ? s.playback_pump : s.capture_pump, PUMP_ENDED);
            EXPECT_EQ(direction == alsa_usb::kPlayback ? s.playback_error : s.capture_error, way.code);
            // Ending at the start is kept apart from a failed transfer: the status carries the
            // code, but this flag stays 0.
            EXPECT_EQ(alsa_usb::pump_failed[0], 0) << "no transfer failed";
        }
    }
}

}  // namespace
