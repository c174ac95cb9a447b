// libalsa_pcm_close: the pumps stop before anything they use is released,
// then the PCMs, the FIFOs and the claim, in that order.
#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

#include "fake/fake_threads.h"
#include "open_units.h"
#include "pump_rig.h"
#include "state/unit_table.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using namespace alsa_usb;

std::string deinit_of(uint32_t param_id) {
    char text[48];
    std::snprintf(text, sizeof text, "dspfifo_deinit 0x%x", fake::location_for(param_id));
    return text;
}

const std::vector<std::string> kCloseLines = {"libalsa_pcm_close", "libalsa_pcm_close: pthread cancelled",
                                              "libalsa_pcm_close: USB pcm handles closed",
                                              "libalsa_pcm_close: DSP FIFOs freed"};

class Close : public support::OpenUnitsTest {
protected:
    void SetUp() override {
        OpenUnitsTest::SetUp();
        if (!support::realtime_allowed()) {
            GTEST_SKIP() << "this process may not create SCHED_FIFO threads (run as root or raise RLIMIT_RTPRIO)";
        }
    }
    void open_and_connect(int unit) {
        ASSERT_EQ(open(unit), 0);
        support::StdoutCapture quiet;
        connect_streaming(unit);
    }
    // The unit's playback pump ends by itself on a failed write, its line out.
    void fail_playback(int unit) {
        support::StdoutCapture failure;
        play(unit)->script_writei({-5});
        ssw(unit)->push(support::ramp(480));
        ASSERT_TRUE(fake::wait_until([&] { return !support::grep(failure.lines(), "write to USB Spk failed").empty(); }));
        ASSERT_TRUE(fake::wait_until([&] { return support::status_of(unit).playback_pump == PUMP_ENDED; }));
    }
};

TEST_F(Close, StopsThePumpsBeforeReleasingAnything) {
    open_and_connect(2);
    support::StdoutCapture out;
    EXPECT_EQ(libalsa_pcm_close(2), 0);
    EXPECT_EQ(out.lines(), kCloseLines);
    // After the first release call, nothing but the releases touches the PCMs.
    const std::vector<std::string> calls = alsa.call_texts("snd_pcm_");
    const auto first_drop = std::find(calls.begin(), calls.end(), "snd_pcm_drop hw:0,2 P");
    ASSERT_NE(first_drop, calls.end());
    EXPECT_THAT(std::vector<std::string>(first_drop, calls.end()),
                ElementsAre("snd_pcm_drop hw:0,2 P", "snd_pcm_close hw:0,2 P", "snd_pcm_drop hw:0,2 C",
                            "snd_pcm_close hw:0,2 C"));
    const std::vector<std::string> host_calls = host.calls();
    EXPECT_THAT(std::vector<std::string>(host_calls.end() - 2, host_calls.end()),
                ElementsAre(deinit_of(support::ssr_id(2)), deinit_of(support::ssw_id(2))));
    EXPECT_EQ(usb_to_css_tid[2], 0U);
    EXPECT_EQ(css_to_usb_tid[2], 0U);
    EXPECT_EQ(pcm_handle[2][0], nullptr);
    EXPECT_EQ(pcm_handle[2][1], nullptr);
    EXPECT_EQ(cssunit_read_fifo[2], nullptr);
    EXPECT_EQ(cssunit_write_fifo[2], nullptr);
    EXPECT_EQ(g_ChannelInstance[2], CHANNEL_FREE);
    EXPECT_EQ(alsa.open_pcm_count(), 0);
    EXPECT_EQ(play_period_frames[2], 480U) << "the period values stay for the next open";
}

TEST_F(Close, AfterAPumpFailureThePcmsAreClosedWithoutDropping) {
    open_and_connect(0);
    fail_playback(0);
    ASSERT_NE(css_to_usb_tid[0], 0U) << "an ended pump keeps its id until close";
    {
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_pcm_connect(0), -1);
        EXPECT_THAT(out.lines(), ElementsAre("USB thread already started. Returning"));
    }
    support::StdoutCapture out;
    EXPECT_EQ(libalsa_pcm_close(0), 0);
    EXPECT_EQ(out.lines(), kCloseLines) << "joining the ended pump prints nothing";
    EXPECT_EQ(alsa.count("snd_pcm_drop"), 0);
    EXPECT_EQ(alsa.count("snd_pcm_close"), 2);
    EXPECT_EQ(pump_failed[0].load(), 0);
    EXPECT_EQ(css_to_usb_tid[0], 0U);
    EXPECT_EQ(usb_to_css_tid[0], 0U);
}

// A C library before 2.34 refuses to cancel a thread that has ended; close
// says so and must still join it, or its stack stays mapped for good.
TEST_F(Close, AnEndedPumpIsJoinedEvenWhenItsCancelIsRefused) {
    open_and_connect(0);
    fail_playback(0);
    const pthread_t ended = css_to_usb_tid[0];
    const pthread_t running = usb_to_css_tid[0];
    fake::reset_threads();
    fake::fail_cancel_of(ended, ESRCH);
    support::StdoutCapture out;
    EXPECT_EQ(libalsa_pcm_close(0), 0);
    EXPECT_THAT(out.lines(), ElementsAre("libalsa_pcm_close", "no thread CSSToUSBThread to cancel", kCloseLines[1],
                                         kCloseLines[2], kCloseLines[3]));
    EXPECT_TRUE(fake::joined(ended)) << "the ended pump's thread was never joined";
    EXPECT_TRUE(fake::joined(running));
    EXPECT_EQ(css_to_usb_tid[0], 0U);
    fake::reset_threads();
}

// Two closes of one unit at once (an unplug handler and a shutdown path):
// the second waits for the first and then finds nothing left to release.
// A slow drop holds the first inside the release of the PCMs.
TEST_F(Close, TwoClosesOfOneUnitReleaseEverythingOnce) {
    open_and_connect(1);
    alsa.delay("snd_pcm_drop", 20000);
    support::StdoutCapture out;
    std::thread first([] { libalsa_pcm_close(1); });
    ASSERT_TRUE(fake::wait_until([&] { return alsa.count("snd_pcm_drop") >= 1; }));
    std::thread second([] { libalsa_pcm_close(1); });
    first.join();
    second.join();
    EXPECT_EQ(alsa.count("snd_pcm_drop"), 2);
    EXPECT_EQ(alsa.count("snd_pcm_close"), 2);
    EXPECT_EQ(host.count(deinit_of(support::ssr_id(1))), 1);
    EXPECT_EQ(host.count(deinit_of(support::ssw_id(1))), 1);
    EXPECT_EQ(host.count("dspfifo_deinit 0"), 2) << "the second close found the slots empty";
    EXPECT_EQ(support::grep(out.lines(), "libalsa_pcm_close: DSP FIFOs freed").size(), 2U);
}

// A connect that comes while a close of the same unit releases its PCMs
// must not claim the unit and start pumps on what close is releasing.
TEST_F(Close, AConnectDuringACloseOfTheUnitWaitsForIt) {
    ASSERT_EQ(open(2), 0);
    alsa.delay("snd_pcm_drop", 20000);
    support::StdoutCapture out;
    std::thread closer([] { libalsa_pcm_close(2); });
    ASSERT_TRUE(fake::wait_until([&] { return alsa.count("snd_pcm_drop") >= 1; }));
    EXPECT_EQ(libalsa_pcm_connect(2), -1);
    closer.join();
    EXPECT_EQ(support::grep(out.lines(), "ALSA handles are zero").size(), 1U);
    EXPECT_EQ(usb_to_css_tid[2], 0U);
    EXPECT_EQ(css_to_usb_tid[2], 0U);
    EXPECT_EQ(g_ChannelInstance[2], CHANNEL_FREE);
}

TEST_F(Close, AUnitOpenedButNeverConnectedIsReleased) {
    ASSERT_EQ(open(1), 0);
    support::StdoutCapture out;
    EXPECT_EQ(libalsa_pcm_close(1), 0);
    EXPECT_EQ(out.lines(), kCloseLines);
    EXPECT_EQ(alsa.count("snd_pcm_drop"), 2);
    EXPECT_EQ(alsa.open_pcm_count(), 0);
    EXPECT_TRUE(ssw(1)->released.load());
    EXPECT_TRUE(ssr(1)->released.load());
}

TEST_F(Close, ANeverOpenedUnitOrASecondCloseReleasesEmptySlots) {
    ASSERT_EQ(open(3), 0);
    {
        support::StdoutCapture quiet;
        libalsa_pcm_close(3);
    }
    for (const int unit : {0, 3}) {
        SCOPED_TRACE(unit);
        const int before = host.count("dspfifo_deinit 0");
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_pcm_close(unit), 0);
        EXPECT_EQ(out.lines(), kCloseLines);
        EXPECT_EQ(host.count("dspfifo_deinit 0"), before + 2);
    }
}

TEST_F(Close, UnitsOutsideTheTableAreIgnored) {
    for (const int unit : {-1, 4}) {
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_pcm_close(unit), 0);
        EXPECT_THAT(out.lines(), ElementsAre("libalsa_pcm_close: unit " + std::to_string(unit) + " is not 0 to 3"));
    }
    EXPECT_EQ(host.count("dspfifo_deinit"), 0);
}

}  // namespace
