// libalsa_set_appthread_priority and libalsa_pcm_connect: real-time pump
// threads, the checks in their order and every failure row.
#include <gmock/gmock.h>

#include <thread>

#include "open_units.h"
#include "pump_rig.h"
#include "state/unit_table.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using alsa_usb::css_to_usb_tid;
using alsa_usb::usb_to_css_tid;

// Each test starts from the base fixture's state, opens the units it needs, connects them, then
// compares the printed lines, the global tables and the scheduling the system reports. The checks
// on printed lines compare whole strings, so spacing and order count.
class Connect : public support::OpenUnitsTest {
protected:
    // The base set-up has to run before the check. GTEST_SKIP returns from here and the test body
    // is then not run, so a process without real-time rights reports a skip instead of failed pump
    // creations.
    void SetUp() override {
        OpenUnitsTest::SetUp();
        if (!support::realtime_allowed()) {
            GTEST_SKIP() << "this process may not create SCHED_FIFO threads (run as root or raise RLIMIT_RTPRIO)";
        }
    }
    // Policy and priority of a running thread, as the system reports them.
    static std::pair<int, int> scheduling(pthread_t thread) {
        // The result of pthread_getschedparam is not looked at. If the call fails, the policy
        // stays -1, which equals no real policy, and the caller's comparison with SCHED_FIFO
        // fails.
        int thread_policy = -1;
        sched_param priority{};
        pthread_getschedparam(thread, &thread_policy, &priority);
        return {thread_policy, priority.sched_priority};
    }
    // SCHED_FIFO is 1 on Linux, so policy_line(89) gives " Policy =1 priority=89", leading space
    // included.
    static std::string policy_line(int priority) {
        return " Policy =" + std::to_string(SCHED_FIFO) + " priority=" + std::to_string(priority);
    }
};

TEST_F(Connect, FirstConnectStartsBothPumpsAtFifo89) {
    ASSERT_EQ(open(0), 0);
    support::StdoutCapture out;
    ASSERT_EQ(libalsa_pcm_connect(0), 0);
    EXPECT_THAT(support::grep(out.lines(), "Policy"), ElementsAre(policy_line(89), policy_line(89)));
    // No priority was set beforehand, so connect itself filled the attribute sets with 89 and
    // raised this flag.
    EXPECT_EQ(set_pri, 1);
    EXPECT_EQ(g_ChannelInstance[0], 0);
    ASSERT_NE(usb_to_css_tid[0], 0U);
    ASSERT_NE(css_to_usb_tid[0], 0U);
    EXPECT_EQ(scheduling(usb_to_css_tid[0]), std::make_pair(SCHED_FIFO, 89));
    EXPECT_EQ(scheduling(css_to_usb_tid[0]), std::make_pair(SCHED_FIFO, 89));
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(param.sched_priority, 89);
    EXPECT_EQ(param1.sched_priority, 89);
    // Reads both sets back. Without PTHREAD_EXPLICIT_SCHED a new thread takes the scheduling of
    // its creator, and the policy and priority stored in the set have no effect.
    for (const pthread_attr_t *set : {&attr, &attr1}) {
        int inherit = -1;
        size_t stack = 0;
        pthread_attr_getinheritsched(set, &inherit);
        pthread_attr_getstacksize(set, &stack);
        EXPECT_EQ(inherit, PTHREAD_EXPLICIT_SCHED);
#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer enlarges the stacks it is asked for
        EXPECT_EQ(stack, 131072U);
#endif
    }
    // Both pumps run: the playback pump has written its prefill.
    ASSERT_TRUE(fake::wait_until([&] { return play(0)->written_frames() >= 8 * 480; }));
}

TEST_F(Connect, APrioritySetBeforehandHoldsAcrossReconnectsOfAnyUnit) {
    ASSERT_EQ(libalsa_set_appthread_priority(50), 0);
    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(open(1), 0);
    support::StdoutCapture out;
    // The first pass connects unit 0 while it is free. The second finds it claimed, so it closes
    // and reopens it before connecting again. The third connects unit 1 for the first time. All
    // three must show 50, not the 89 that connect picks by itself.
    for (const int unit : {0, 0, 1}) {
        SCOPED_TRACE(unit);
        if (g_ChannelInstance[unit] != CHANNEL_FREE) {
            libalsa_pcm_close(unit);
            ASSERT_EQ(open(unit), 0);
        }
        ASSERT_EQ(libalsa_pcm_connect(unit), 0);
        EXPECT_EQ(scheduling(usb_to_css_tid[unit]), std::make_pair(SCHED_FIFO, 50));
        EXPECT_EQ(scheduling(css_to_usb_tid[unit]), std::make_pair(SCHED_FIFO, 50));
    }
    EXPECT_THAT(support::grep(out.lines(), "Policy"), testing::Each(policy_line(50)));
}

TEST_F(Connect, ChecksComeInOrderAndRefuseWithoutTouchingTheUnit) {
    // Not opened at all.
    {
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_pcm_connect(0), -1);
        EXPECT_THAT(out.lines(), ElementsAre(" @@@ ERROR connect usbcss::: ALSA handles are zero not opened  "));
        EXPECT_EQ(g_ChannelInstance[0], CHANNEL_FREE);
    }
    // PCMs open, FIFOs never attached.
    {
        // Opening with CARD_TYPE_USB alone gives unit 1 its PCM handles but no FIFOs, so connect
        // gets past the handle check and stops at the next one.
        UsbRateConfig rates{48000, 48000, 0, 0};
        const UeConfig ue{2, support::ssr_id(1), support::ssw_id(1), 1};
        support::StdoutCapture quiet;
        ASSERT_EQ(libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue), 0);
        // Ends the first capture before the next begins, so the lines printed by the open stay out
        // of the exact match below.
        quiet.stop();
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_pcm_connect(1), -1);
        EXPECT_THAT(out.lines(), ElementsAre("libalsa_pcm_connect: unit 1 has no SSR and SSW FIFOs attached"));
        EXPECT_EQ(g_ChannelInstance[1], CHANNEL_FREE);
    }
    // Connected already.
    ASSERT_EQ(open(0), 0);
    {
        support::StdoutCapture quiet;
        connect_streaming(0);  // both pumps are past their start-up lines
    }
    const pthread_t capture = usb_to_css_tid[0];
    support::StdoutCapture out;
    // The unit is claimed as well as running, yet the message is about the thread: that check
    // comes before the one for a free channel instance.
    EXPECT_EQ(libalsa_pcm_connect(0), -1);
    EXPECT_THAT(out.lines(), ElementsAre("USB thread already started. Returning"));
    EXPECT_EQ(usb_to_css_tid[0], capture);
}

TEST_F(Connect, UnitsOutsideTheTableAreRefused) {
    // -1 and 4 lie just outside the valid range 0 to 3, and 1000 lies far beyond it.
    for (const int unit : {-1, 4, 1000}) {
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_pcm_connect(unit), -1);
        EXPECT_THAT(out.lines(), ElementsAre("libalsa_pcm_connect: unit " + std::to_string(unit) + " is not 0 to 3"));
    }
    EXPECT_THAT(g_ChannelInstance, testing::Each(CHANNEL_FREE));
    EXPECT_EQ(set_pri, 0);
}

TEST_F(Connect, PathOffClaimsTheUnitWithoutPumpsUntilClose) {
    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(open(1), 0);
    setUSBpath(0, 1);
    support::StdoutCapture out;
    EXPECT_EQ(libalsa_pcm_connect(0), 0);
    EXPECT_EQ(g_ChannelInstance[0], 0);
    EXPECT_EQ(usb_to_css_tid[0], 0U);
    EXPECT_EQ(css_to_usb_tid[0], 0U);
    EXPECT_EQ(set_pri, 0) << "no pump, so no attributes either";
    // With the path on again, the refusal that follows can come only from the claim the first
    // connect left behind. No thread ids are set, so the check for a started thread lets the call
    // through.
    setUSBpath(1, 1);
    EXPECT_EQ(libalsa_pcm_connect(0), -1);
    EXPECT_EQ(out.lines().back(), "channel instance 0 is not free");
    // thread_lock was released on that path: another unit connects.
    EXPECT_EQ(libalsa_pcm_connect(1), 0);
    EXPECT_NE(usb_to_css_tid[1], 0U);
    EXPECT_EQ(libalsa_pcm_close(0), 0);
    EXPECT_EQ(g_ChannelInstance[0], CHANNEL_FREE);
}

TEST_F(Connect, AnImpossiblePriorityFailsThePumpCreation) {
    ASSERT_EQ(open(0), 0);
    support::StdoutCapture out;
    // The call returns 0 although both sets refuse the value: 1000 is above 99, the highest
    // SCHED_FIFO priority on Linux. The failure shows in the printed lines, one pair per set.
    EXPECT_EQ(libalsa_set_appthread_priority(1000), 0);
    EXPECT_THAT(out.lines(), ElementsAre("", " pthread_attr_setschedparam failed ", "", " pthread_attr_setschedparam failed "));
    // The flag is raised even so, and connect therefore keeps these sets instead of filling them
    // with its default of 89, which would let the creation succeed.
    EXPECT_EQ(set_pri, 1);
    EXPECT_EQ(param.sched_priority, 1000);
    // The sets kept their default priority of 0, which SCHED_FIFO refuses.
    EXPECT_EQ(libalsa_pcm_connect(0), -1);
    EXPECT_EQ(out.lines().back(), " pthread Creation Failed");
    EXPECT_EQ(g_ChannelInstance[0], 0) << "the claim stays";
    EXPECT_EQ(usb_to_css_tid[0], 0U);
    EXPECT_EQ(css_to_usb_tid[0], 0U);
}

TEST_F(Connect, APlaybackPumpThatCannotBeCreatedLeavesTheCapturePumpRunning) {
    ASSERT_EQ(open(0), 0);
    // This must come before the stack size is changed. It fills the sets and raises set_pri, so
    // connect uses attr1 as the test leaves it. The capture pump is created from attr, which stays
    // usable.
    ASSERT_EQ(libalsa_set_appthread_priority(70), 0);
    // Only the playback pump's creation fails.
    ASSERT_EQ(pthread_attr_setstacksize(&attr1, support::kImpossibleStackSize), 0);
    support::StdoutCapture out;
    EXPECT_EQ(libalsa_pcm_connect(0), -1);
    // The running capture pump prints its own line at a moment of its choosing.
    std::vector<std::string> connect_lines;
    for (const std::string &line : out.lines()) {
        // rfind with position 0 can match only at the start of the line, so this drops lines that
        // begin with "resetting" and keeps those that merely contain it.
        if (line.rfind("resetting", 0) != 0) {
            connect_lines.push_back(line);
        }
    }
    EXPECT_THAT(connect_lines, ElementsAre(policy_line(70), " pthread Creation Failed"));
    ASSERT_NE(usb_to_css_tid[0], 0U);
    EXPECT_EQ(css_to_usb_tid[0], 0U);
    EXPECT_EQ(scheduling(usb_to_css_tid[0]), std::make_pair(SCHED_FIFO, 70));
    // The capture pump runs: it starts its stream.
    ASSERT_TRUE(fake::wait_until([&] { return cap(0)->state() == SND_PCM_STATE_RUNNING; }));
}

// A priority call on another thread must not tear the sets a connect is
// creating pumps from.
TEST_F(Connect, PriorityCallsAndConnectsOnTwoThreadsDoNotInterfere) {
    ASSERT_EQ(open(0), 0);
    // Set before the setter thread starts, so that even the first connect finds 40 or 60 and has
    // no reason to fall back to 89.
    ASSERT_EQ(libalsa_set_appthread_priority(40), 0);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; !stop; ++i) {
            libalsa_set_appthread_priority(i % 2 == 0 ? 40 : 60);
        }
    });
    support::StdoutCapture out;
    int failures = 0;
    for (int round = 0; round < 30; ++round) {
        failures += libalsa_pcm_connect(0) != 0 ? 1 : 0;
        const int capture = scheduling(usb_to_css_tid[0]).second;
        const int playback = scheduling(css_to_usb_tid[0]).second;
        // The two pumps are checked separately and need not agree. Any value other than 40 or 60
        // would mean a pump was created from a set caught halfway through a change.
        EXPECT_TRUE(capture == 40 || capture == 60) << capture;
        EXPECT_TRUE(playback == 40 || playback == 60) << playback;
        libalsa_pcm_close(0);
        ASSERT_EQ(open(0), 0);
    }
    // The setter loops until it sees this flag, so it must be raised before the join, which would
    // otherwise wait forever.
    stop = true;
    setter.join();
    EXPECT_EQ(failures, 0);
}

// A connect that comes while another thread attaches the unit's FIFOs
// either refuses the unit or finds both slots filled; it never reads a slot
// the attach is filling (ThreadSanitizer's build reports such a read).
TEST_F(Connect, AConnectDuringAnAttachRefusesOrFindsBothFifos) {
    support::StdoutCapture quiet;
    const UeConfig ue{2, support::ssr_id(0), support::ssw_id(0), 0};
    for (int round = 0; round < 30; ++round) {
        UsbRateConfig rates{48000, 48000, 0, 0};
        // The PCMs are opened here, before the second thread exists, so the FIFO slots are the
        // part of the unit still being filled while connect runs.
        ASSERT_EQ(libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue), 0);
        std::atomic<bool> attached{false};
        std::thread attach([&] {
            EXPECT_EQ(libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &ue), 0);
            attached = true;
        });
        int connected = -1;
        // Retries until a connect succeeds or the attach has finished. A refusal here is a valid
        // outcome, so it is not counted as a failure.
        while (connected != 0 && !attached.load()) {
            connected = libalsa_pcm_connect(0);
        }
        attach.join();
        // The attach may finish just after a refused connect, which ends the loop with the unit
        // still unconnected. After the join both slots are filled, so one more try has to succeed.
        if (connected != 0) {
            connected = libalsa_pcm_connect(0);
        }
        EXPECT_EQ(connected, 0);
        EXPECT_EQ(support::status_of(0).fifos_attached, 1);
        // Releases the PCMs, FIFOs and claim, so the next round's attach again starts from empty
        // slots.
        EXPECT_EQ(libalsa_pcm_close(0), 0);
    }
}

}  // namespace
