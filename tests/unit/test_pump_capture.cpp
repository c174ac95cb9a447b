// The capture pump (usb_to_css_handler): USB microphone -> SSR.
#include <gmock/gmock.h>

#include <regex>

#include "library_test.h"
#include "pump_rig.h"
#include "state/unit_table.h"
#include "stream/pumps.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

using alsa_usb::usb_to_css_handler;
using support::DirectUnit;
using support::PumpThread;
using support::ramp;

class CapturePump : public support::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        support::add_four_device_card(alsa);
    }
    // Tests call this before delivering frames, since the pump drains and prepares the stream
    // before it starts it. A fatal failure here leaves only this helper, not the calling test.
    static void await_running(const DirectUnit &u) {
        ASSERT_TRUE(fake::wait_until([&] { return u.cap->state() == SND_PCM_STATE_RUNNING; }));
    }
    // Interleaved frames whose first channel carries `mono` and the others noise.
    static std::vector<int16_t> frames_of(const std::vector<int16_t> &mono, unsigned channels) {
        // With three channels the samples 1, 2 become 1, -1001, -1002, 2, -1001, -1002. The noise
        // is negative, so a sample taken from the wrong channel stands out against the rising
        // ramp.
        std::vector<int16_t> out;
        for (const int16_t sample : mono) {
            out.push_back(sample);
            for (unsigned c = 1; c < channels; ++c) {
                out.push_back(static_cast<int16_t>(-1000 - static_cast<int>(c)));
            }
        }
        return out;
    }
};

// With a 480-frame period, 960 frames must arrive as two FIFO writes. The pump drains and prepares
// the stream before it asks for poll descriptors, and looks at the state before its first wait.
TEST_F(CapturePump, StartsThePreparedStreamAndDeliversWholePeriods) {
    DirectUnit u({});
    support::StdoutCapture out;
    PumpThread pump(usb_to_css_handler, 0);
    await_running(u);
    u.cap->deliver(ramp(960));
    ASSERT_TRUE(fake::wait_until([&] { return u.ssr->samples_written.load() == 960; }));
    EXPECT_EQ(u.ssr->pop_all(), ramp(960));
    EXPECT_EQ(u.ssr->writes.load(), 2U) << "one FIFO write per period";
    char reset[96];
    // The handle is printed as plain hex without 0x, so the expected line is built with %lx rather
    // than %p.
    std::snprintf(reset, sizeof reset, "resetting all pcm channels: USBmic[%lx]",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(u.cap->handle())));
    EXPECT_THAT(out.lines(), ElementsAre(reset));
    const auto calls = alsa.call_texts("snd_pcm_");
    // Leaves out the first two recorded calls and compares the next five, so calls made later
    // while streaming do not matter.
    const std::vector<std::string> start(calls.begin() + 2, calls.begin() + 7);
    EXPECT_THAT(start, ElementsAre("snd_pcm_drain hw:0,0 C", "snd_pcm_prepare hw:0,0 C",
                                   "snd_pcm_poll_descriptors_count hw:0,0 C", "snd_pcm_poll_descriptors hw:0,0 C 1",
                                   "snd_pcm_state hw:0,0 C"));
}

// The pump fills one period buffer over several reads, each asking only for what is still missing:
// 480, then 380 after 100 frames, then 180 after 300. The FIFO is written once, when the period is
// complete.
TEST_F(CapturePump, APeriodDeliveredInPiecesLandsContiguously) {
    DirectUnit u({});
    u.cap->apply_sw(1, 1);  // wake for every frame, so each piece is read as it comes
    PumpThread pump(usb_to_css_handler, 0);
    await_running(u);
    size_t delivered = 0;
    for (const size_t piece : {size_t{100}, size_t{200}, size_t{180}}) {
        // Each piece continues the ramp where the last one ended: 1 to 100, 101 to 300, 301 to
        // 480. A gap or overlap in the buffer would therefore break the final comparison.
        u.cap->deliver(ramp(piece, static_cast<int>(delivered) + 1));
        delivered += piece;
        // Waiting for each piece to be read keeps two pieces from merging into one read, which
        // would change the sizes checked below.
        ASSERT_TRUE(fake::wait_until([&] { return u.cap->frames_read() == delivered; }));
    }
    ASSERT_TRUE(fake::wait_until([&] { return u.ssr->samples_written.load() == 480; }));
    EXPECT_EQ(u.ssr->pop_all(), ramp(480));
    EXPECT_EQ(u.ssr->writes.load(), 1U);
    EXPECT_THAT(alsa.call_texts("snd_pcm_readi"),
                ElementsAre("snd_pcm_readi hw:0,0 C 480", "snd_pcm_readi hw:0,0 C 380", "snd_pcm_readi hw:0,0 C 180"));
}

class CaptureChannels : public CapturePump, public ::testing::WithParamInterface<unsigned> {};

// The SSR carries one channel, so of each interleaved frame only the first sample goes on. 960
// frames give 960 samples whatever the channel count.
TEST_P(CaptureChannels, KeepsTheFirstSampleOfEveryFrame) {
    support::UnitShape shape;
    shape.cap_channels = GetParam();
    DirectUnit u(shape);
    PumpThread pump(usb_to_css_handler, 0);
    await_running(u);
    u.cap->deliver(frames_of(ramp(960), GetParam()));
    ASSERT_TRUE(fake::wait_until([&] { return u.ssr->samples_written.load() == 960; }));
    EXPECT_EQ(u.ssr->pop_all(), ramp(960));
}

INSTANTIATE_TEST_SUITE_P(Devices, CaptureChannels, ::testing::Values(1U, 2U, 4U, 6U));

// The pump goes on only when the FIFO has room for more than one period: 480 free samples keep it
// waiting in 1 ms sleeps, 481 let it start the stream.
TEST_F(CapturePump, WaitsWhileTheFifoHasRoomForOnlyOnePeriod) {
    DirectUnit u({});
    u.ssr->report_room = 480;
    PumpThread pump(usb_to_css_handler, 0);
    ASSERT_TRUE(fake::wait_until([&] { return fake::sleeps_of(pump.id(), 1000) >= 5; }));
    EXPECT_EQ(alsa.count("snd_pcm_start"), 0);
    EXPECT_EQ(alsa.count("snd_pcm_readi"), 0);
    u.ssr->report_room = 481;
    await_running(u);
    u.cap->deliver(ramp(480));
    ASSERT_TRUE(fake::wait_until([&] { return u.ssr->samples_written.load() == 480; }));
}

// While the path is off the pump neither starts nor reads the stream, and sleeps 10 ms at a time.
// An overrun from that time is found by the state check when the path comes back, so it is
// repaired without an overrun line.
TEST_F(CapturePump, PathOffReadsNothingAndARecoveredStreamPrintsNoOverrun) {
    DirectUnit u({});
    fake::set_sleep_scale(10);
    setUSBpath(0, 1);
    support::StdoutCapture out;
    PumpThread pump(usb_to_css_handler, 0);
    ASSERT_TRUE(fake::wait_until([&] { return fake::sleeps_of(pump.id(), 10000) >= 3; }));
    EXPECT_EQ(alsa.count("snd_pcm_start"), 0);
    EXPECT_EQ(alsa.count("snd_pcm_readi"), 0);
    // The stream overran while the path was off.
    u.cap->set_state(SND_PCM_STATE_XRUN);
    setUSBpath(1, 1);
    await_running(u);
    EXPECT_EQ(fake::sleeps_of(pump.id(), 100000), 1U) << "one 100 ms pause, then prepare, then start";
    u.cap->deliver(ramp(480));
    ASSERT_TRUE(fake::wait_until([&] { return u.ssr->samples_written.load() == 480; }));
    EXPECT_THAT(out.lines(), SizeIs(1)) << "only the reset line";
}

// An overrun can show up in two ways: as POLLERR while waiting, or as -EPIPE (-32) from the read.
// Both must throw away the 200 frames already collected, print one overrun line and bring the
// stream back to running.
TEST_F(CapturePump, AnOverrunDropsThePartialPeriodAndPreparesAgain) {
    for (const bool in_poll : {true, false}) {
        SCOPED_TRACE(in_poll ? "POLLERR in XRUN" : "-EPIPE from the read");
        start_over();
        DirectUnit u({});
        support::StdoutCapture out;
        PumpThread pump(usb_to_css_handler, 0);
        await_running(u);
        // Taken after the start, which prepares the stream itself, so that only a prepare caused
        // by the overrun raises the count.
        const size_t prepares = static_cast<size_t>(alsa.count("snd_pcm_prepare"));
        if (in_poll) {
            // 200 frames read, then the device overruns while the pump waits.
            u.cap->script_readi({200});
            // These samples start at 9000, far from the 1 to 480 delivered after recovery, so any
            // leftover of the dropped period would be seen.
            u.cap->deliver(ramp(480, 9000));
            ASSERT_TRUE(fake::wait_until([&] { return u.cap->frames_read() == 200; }));
            u.cap->set_state(SND_PCM_STATE_XRUN);
        } else {
            u.cap->script_readi({200, -32});
            u.cap->deliver(ramp(960, 9000));
        }
        // The reset line from the start and the overrun line.
        ASSERT_TRUE(fake::wait_until([&] { return out.lines().size() == 2; }));
        EXPECT_TRUE(std::regex_match(out.lines()[1], std::regex("[0-9]+ overrun"))) << out.lines()[1];
        EXPECT_GT(static_cast<size_t>(alsa.count("snd_pcm_prepare")), prepares);
        await_running(u);
        u.cap->deliver(ramp(480));
        ASSERT_TRUE(fake::wait_until([&] { return u.ssr->samples_written.load() == 480; }));
        EXPECT_EQ(u.ssr->pop_all(), ramp(480)) << "nothing of the overrun period reached the FIFO";
    }
}

// Unlike an overrun, these errors are final: the pump prints its exit line, sets pump_failed and
// ends without writing to the FIFO. The status keeps the error from the read; POLLERR outside XRUN
// is reported as -5.
TEST_F(CapturePump, AReadThatCannotBeRecoveredEndsThePump) {
    const struct {
        const char *name;
        long read;
        // Not handed to the fake device; a nonzero value only selects the branch that changes the
        // stream state instead of scripting a read.
        unsigned short revents;
        snd_pcm_state_t state_after;
        int ended_on;  // as libalsa_pcm_status reports it
    } cases[] = {
        {"EAGAIN", -11, 0, SND_PCM_STATE_RUNNING, -11},
        {"ENODEV", -19, 0, SND_PCM_STATE_RUNNING, -19},
        {"POLLERR while not in XRUN", 0, POLLERR, SND_PCM_STATE_DISCONNECTED, -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        DirectUnit u({});
        support::StdoutCapture out;
        PumpThread pump(usb_to_css_handler, 0);
        await_running(u);
        if (c.revents != 0) {
            // Once the turn after the start has seen RUNNING, the pump waits in poll.
            ASSERT_TRUE(fake::wait_until([&] { return alsa.count("snd_pcm_state") >= 2; }));
            // The second state query shows only that the pump is on its way to poll; the short
            // sleep lets it get there before the state changes.
            usleep(20000);
            u.cap->set_state(c.state_after);
        } else {
            u.cap->script_readi({c.read});
            u.cap->deliver(ramp(480));
        }
        ASSERT_TRUE(pump.ends_within(5000));
        EXPECT_EQ(out.lines().back(), "read failed, exit thread");
        EXPECT_EQ(alsa_usb::pump_failed[0], 1);
        EXPECT_EQ(u.ssr->writes.load(), 0U);
        const UnitStatus status = support::status_of(0);
        EXPECT_EQ(status.capture_pump, PUMP_ENDED);
        EXPECT_EQ(status.capture_error, c.ended_on);
    }
}

// With a period of 0 the pump starts although the path is off, then keeps asking for 0 frames. No
// period ever completes, so nothing is written to the FIFO.
TEST_F(CapturePump, AZeroPeriodNeverWritesAndIsNotHeldBackByThePath) {
    DirectUnit u({});
    alsa_usb::cap_period_frames[0] = 0;
    setUSBpath(0, 1);
    PumpThread pump(usb_to_css_handler, 0);
    await_running(u);
    u.cap->deliver(ramp(480));
    ASSERT_TRUE(fake::wait_until([&] { return alsa.count("snd_pcm_readi") >= 3; }));
    EXPECT_EQ(u.ssr->writes.load(), 0U);
    EXPECT_THAT(alsa.call_texts("snd_pcm_readi"), testing::Each("snd_pcm_readi hw:0,0 C 0"));
}

// Both cases end the pump before its first read. pump_failed stays 0 here, in contrast to a pump
// that ends on a read error.
TEST_F(CapturePump, NoDescriptorsOrNoCapturePcmEndsThePumpUntouched) {
    for (const bool no_pcm : {false, true}) {
        SCOPED_TRACE(no_pcm ? "no capture PCM" : "no descriptors");
        start_over();
        DirectUnit u({});
        if (no_pcm) {
            // Index 1 of a unit's handles is the capture stream. It is cleared after the unit is
            // set up and before the pump starts, so the pump finds it missing.
            alsa_usb::pcm_handle[0][1] = nullptr;
        } else {
            alsa.fail("snd_pcm_poll_descriptors", -5);
        }
        support::StdoutCapture out;
        PumpThread pump(usb_to_css_handler, 0);
        ASSERT_TRUE(pump.ends_within(5000));
        EXPECT_EQ(out.lines().back(), no_pcm ? "usb_to_css_handler: unit 0 has no capture PCM, exit thread"
                                             : "failed to get poll descriptors");
        EXPECT_EQ(alsa_usb::pump_failed[0], 0);
        EXPECT_EQ(alsa.count("snd_pcm_readi"), 0);
    }
}

}  // namespace
