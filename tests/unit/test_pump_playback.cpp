// The playback pump (css_to_usb_handler): SSW -> USB speaker.
#include <gmock/gmock.h>

#include <regex>

#include "library_test.h"
#include "pump_rig.h"
#include "state/unit_table.h"
#include "stream/pumps.h"

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

using alsa_usb::css_to_usb_handler;
using support::DirectUnit;
using support::PumpThread;
using support::ramp;

// Counted in frames, 8 writes of 480 = 3840. Tests compare it directly with written_frames(), but
// an offset into written() needs it multiplied by the channel count.
constexpr size_t kPrefill = 8 * 480;

// Each test builds a DirectUnit, runs the handler on its own thread and follows it through
// counters: frames written, FIFO reads and sleeps of a given length. Waiting on counters instead
// of elapsed time is what lets a test claim that something did not happen.
class PlaybackPump : public support::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        support::add_four_device_card(alsa);
    }
    // Waits for the 80 ms of silence the pump writes before it reads SSW.
    static void await_prefill(const DirectUnit &u) {
        // The comparison is >= because the pump may already have gone on to audio by the time it
        // is sampled. A timeout here returns from this helper only, not from the calling test.
        ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() >= kPrefill; }));
    }
    // Call it only once the prefill is complete. written() is interleaved, so with 2 channels the
    // first 3840 * 2 = 7680 samples are skipped.
    static std::vector<int16_t> after_prefill(const DirectUnit &u) {
        const std::vector<int16_t> all = u.play->written();
        return std::vector<int16_t>(all.begin() + static_cast<long>(kPrefill * u.play->channels()), all.end());
    }
};

TEST_F(PlaybackPump, WritesEightSilentPeriodsBeforeItReadsTheFifo) {
    DirectUnit u({});
    support::StdoutCapture out;
    // Declared last, so the thread object is destroyed before the capture and the unit that the
    // pump uses.
    PumpThread pump(css_to_usb_handler, 0);
    await_prefill(u);
    // The pump sleeps 1000 when the FIFO holds less than a period. Three such sleeps show that it
    // has left the prefill and is looking for audio, so the checks for no reads and no further
    // writes mean something.
    ASSERT_TRUE(fake::wait_until([&] { return fake::sleeps_of(pump.id(), 1000) >= 3; }));
    EXPECT_EQ(u.ssw->reads.load(), 0U);
    EXPECT_EQ(u.play->written_frames(), kPrefill) << "the device buffer is full and nothing else was written";
    EXPECT_THAT(u.play->written(), Each(0));
    EXPECT_THAT(alsa.call_texts("snd_pcm_writei"), ElementsAreArray(std::vector<std::string>(8, "snd_pcm_writei hw:0,0 P 480")));
    // Reset, then descriptors, then the prefill.
    const auto calls = alsa.call_texts("snd_pcm_");
    // The two opens come from building the unit; the pump's own calls start at the drain. Only the
    // first five are compared, as polls and writes follow.
    EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 5),
                ElementsAre("snd_pcm_open hw:0,0 PLAYBACK NONBLOCK", "snd_pcm_open hw:0,0 CAPTURE NONBLOCK",
                            "snd_pcm_drain hw:0,0 P", "snd_pcm_prepare hw:0,0 P",
                            "snd_pcm_poll_descriptors_count hw:0,0 P"));
    // The line carries the handle's address in hex, which differs from run to run, so the expected
    // text is built here.
    char reset[96];
    std::snprintf(reset, sizeof reset, "resetting all the pcm channels: USBSpk[%lx]",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(u.play->handle())));
    EXPECT_THAT(out.lines(), ElementsAre(reset));
}

TEST_F(PlaybackPump, APeriodWaitsForRoomInTheDevice) {
    DirectUnit u({});
    PumpThread pump(css_to_usb_handler, 0);
    await_prefill(u);
    u.ssw->push(ramp(480));
    // The pump takes the period from the FIFO first and then waits for room, so one read is seen
    // while the frame count is still 3840.
    ASSERT_TRUE(fake::wait_until([&] { return u.ssw->reads.load() == 1; }));
    EXPECT_EQ(u.play->written_frames(), kPrefill) << "no room until the device plays";
    // Nothing plays by itself in this test. Freeing 480 frames makes room for exactly the period
    // in hand: 3840 + 480 = 4320.
    u.play->consume(480);
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == kPrefill + 480; }));
    EXPECT_EQ(after_prefill(u), ramp(480));
}

// Every FIFO sample appears on every channel of its device frame.
class PlaybackChannels : public PlaybackPump, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PlaybackChannels, EachSampleFillsAWholeFrame) {
    const unsigned channels = GetParam();
    support::UnitShape shape;
    shape.play_channels = channels;
    DirectUnit u(shape);
    // The device has to play by itself here, or the full buffer would hold back all three periods.
    u.play->set_clock(fake::Clock::kAutoConsume);
    PumpThread pump(css_to_usb_handler, 0);
    await_prefill(u);
    const std::vector<int16_t> audio = ramp(3 * 480);
    u.ssw->push(audio);
    // The FIFO carries one sample per frame, so audio.size() is also a frame count: 3840 + 1440 =
    // 5280 for every channel count.
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == kPrefill + audio.size(); }));
    std::vector<int16_t> expected;
    for (const int16_t sample : audio) {
        // With 2 channels the samples 1, 2 become 1, 1, 2, 2.
        expected.insert(expected.end(), channels, sample);
    }
    EXPECT_EQ(after_prefill(u), expected);
    const std::vector<int16_t> written = u.play->written();
    EXPECT_THAT(std::vector<int16_t>(written.begin(), written.begin() + static_cast<long>(kPrefill * channels)),
                Each(0));
}

INSTANTIATE_TEST_SUITE_P(Devices, PlaybackChannels, ::testing::Values(1U, 2U, 4U, 6U));

TEST_F(PlaybackPump, ReadsOnlyWholePeriodsAndExactlyOneAtATime) {
    DirectUnit u({});
    u.play->set_clock(fake::Clock::kAutoConsume);
    PumpThread pump(css_to_usb_handler, 0);
    await_prefill(u);
    u.ssw->push(ramp(479));
    // Taken after the push, so of the next five sleeps at most the first can stem from a look at
    // the FIFO before the 479 samples arrived.
    const uint64_t waits = fake::sleeps_of(pump.id(), 1000);
    ASSERT_TRUE(fake::wait_until([&] { return fake::sleeps_of(pump.id(), 1000) >= waits + 5; }));
    EXPECT_EQ(u.ssw->reads.load(), 0U) << "one sample short of a period";
    // Continues the ramp at 480, where the first push ended. One read takes 480 of the 700 and
    // leaves 220, and the period written must join both pushes without a gap.
    u.ssw->push(ramp(221, 480));  // 700 in all
    ASSERT_TRUE(fake::wait_until([&] { return u.ssw->reads.load() == 1; }));
    const uint64_t after = fake::sleeps_of(pump.id(), 1000);
    ASSERT_TRUE(fake::wait_until([&] { return fake::sleeps_of(pump.id(), 1000) >= after + 5; }));
    EXPECT_EQ(u.ssw->reads.load(), 1U);
    EXPECT_EQ(u.ssw->samples_read.load(), 480U);
    EXPECT_EQ(u.ssw->available(), 220U);
    EXPECT_EQ(after_prefill(u), ramp(480));
}

TEST_F(PlaybackPump, SpeakerOffLeavesTheAudioInTheFifoAndResumesThroughTheUnderrunRecovery) {
    DirectUnit u({});
    u.play->set_clock(fake::Clock::kAutoConsume);
    fake::set_sleep_scale(10);
    support::StdoutCapture out;
    PumpThread pump(css_to_usb_handler, 0);
    await_prefill(u);
    setUSBpath(1, 0);
    // Only once the pump idles has it seen the flag; audio pushed before
    // that might still be taken by the turn in progress.
    ASSERT_TRUE(fake::wait_until([&] { return fake::sleeps_of(pump.id(), 10000) >= 1; }));
    u.ssw->push(ramp(960));
    // A fresh baseline: three more idle turns with two whole periods waiting show that the pump
    // leaves them alone.
    const uint64_t idles = fake::sleeps_of(pump.id(), 10000);
    ASSERT_TRUE(fake::wait_until([&] { return fake::sleeps_of(pump.id(), 10000) >= idles + 3; }));
    EXPECT_EQ(u.ssw->reads.load(), 0U);
    // Meanwhile the device plays out its buffer and stops.
    u.play->set_clock(fake::Clock::kManual);
    // Set while the path is still off, so the pump's first turn after the switch already meets the
    // stopped device.
    u.play->set_state(SND_PCM_STATE_XRUN);
    setUSBpath(1, 1);
    // Both periods pushed while the speaker was off arrive, 3840 + 960 = 4800 frames, and no
    // second prefill is written.
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == kPrefill + 960; }));
    EXPECT_EQ(after_prefill(u), ramp(960));
    // The 100000 sleep belongs to the recovery, so a count of one means it ran once, matching the
    // single underrun line.
    EXPECT_EQ(fake::sleeps_of(pump.id(), 100000), 1U);
    const auto lines = out.lines();
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("[0-9]+ underrun"))) << lines[1];
}

TEST_F(PlaybackPump, ABrokenPipeDropsThePeriodAndGoesOnSilently) {
    DirectUnit u({});
    u.play->set_clock(fake::Clock::kAutoConsume);
    support::StdoutCapture out;
    PumpThread pump(css_to_usb_handler, 0);
    await_prefill(u);
    // Scripted only after the prefill, so that the failure hits the first audio period. -32 is
    // -EPIPE on Linux.
    u.play->script_writei({-32});
    u.ssw->push(ramp(960));
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == kPrefill + 480; }));
    EXPECT_EQ(after_prefill(u), ramp(480, 481)) << "the first period was dropped";
    EXPECT_THAT(out.lines(), SizeIs(1)) << "only the reset line";
    // Unlike the codes in FailedWrite, this one leaves the pump running.
    EXPECT_FALSE(pump.ends_within(20));
}

class FailedWrite : public PlaybackPump, public ::testing::WithParamInterface<long> {};

TEST_P(FailedWrite, EndsThePumpWithItsLine) {
    DirectUnit u({});
    u.play->set_clock(fake::Clock::kAutoConsume);
    support::StdoutCapture out;
    PumpThread pump(css_to_usb_handler, 0);
    await_prefill(u);
    u.play->script_writei({GetParam()});
    u.ssw->push(ramp(480));
    ASSERT_TRUE(pump.ends_within(5000));
    EXPECT_EQ(out.lines().back(), "write to USB Spk failed, exit thread: " + std::to_string(GetParam()));
    // The flag is raised for a failed write; the tests below find it still 0 after a missing
    // descriptor, a missing PCM and a cancellation.
    EXPECT_EQ(alsa_usb::pump_failed[0], 1);
    // A thread that had returned gives nullptr; one stopped by the cancel would give
    // PTHREAD_CANCELED.
    EXPECT_EQ(pump.cancel(), nullptr) << "ended by itself";
    const UnitStatus status = support::status_of(0);
    EXPECT_EQ(status.playback_pump, PUMP_ENDED);
    EXPECT_EQ(status.playback_error, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Codes, FailedWrite, ::testing::Values(-5L, -19L, -22L));

TEST_F(PlaybackPump, NoDescriptorsEndsThePumpBeforeThePrefill) {
    DirectUnit u({});
    alsa.fail("snd_pcm_poll_descriptors", -5);
    support::StdoutCapture out;
    PumpThread pump(css_to_usb_handler, 0);
    ASSERT_TRUE(pump.ends_within(5000));
    EXPECT_EQ(out.lines().back(), "failed to get poll descriptors");
    EXPECT_EQ(alsa.count("snd_pcm_writei"), 0);
    EXPECT_EQ(alsa_usb::pump_failed[0], 0);
}

TEST_F(PlaybackPump, NoPlaybackPcmEndsThePumpWithoutTouchingAnything) {
    DirectUnit u({});
    alsa_usb::pcm_handle[0][0] = nullptr;
    // Taken after the unit has opened its devices, so any difference later is the pump's doing.
    const size_t calls = alsa.calls().size();
    support::StdoutCapture out;
    PumpThread pump(css_to_usb_handler, 0);
    ASSERT_TRUE(pump.ends_within(5000));
    EXPECT_THAT(out.lines(), ElementsAre("css_to_usb_handler: unit 0 has no playback PCM, exit thread"));
    EXPECT_EQ(alsa.calls().size(), calls);
    EXPECT_EQ(alsa_usb::pump_failed[0], 0);
    EXPECT_EQ(u.ssw->available_calls.load(), 0U);
}

TEST_F(PlaybackPump, CancellationWhileWaitingForTheDeviceOrDuringThePrefill) {
    for (const bool during_prefill : {false, true}) {
        SCOPED_TRACE(during_prefill ? "during the prefill" : "waiting in poll");
        start_over();
        support::UnitShape shape;
        // Two periods hold 2 * 480 = 960 frames, the count awaited below. Eight hold the whole
        // prefill, so there the first audio period is the one that waits.
        shape.buffer_periods = during_prefill ? 2 : 8;  // a short buffer blocks the third prefill write
        DirectUnit u(shape);
        PumpThread pump(css_to_usb_handler, 0);
        if (during_prefill) {
            ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == 960; }));
        } else {
            await_prefill(u);
            u.ssw->push(ramp(480));
            ASSERT_TRUE(fake::wait_until([&] { return u.ssw->reads.load() == 1; }));
        }
        // Checked before the cancel, so that the pump is known to be waiting and has not ended by
        // itself.
        EXPECT_FALSE(pump.ends_within(50)) << "blocked in poll";
        EXPECT_EQ(pump.cancel(), PTHREAD_CANCELED);
        EXPECT_EQ(alsa_usb::pump_failed[0], 0);
    }
}

}  // namespace
