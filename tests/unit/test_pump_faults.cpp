// What holds for both pumps: they never spin on a faulty device, they carry
// their names, each follows its own unit's channel counts, and the largest
// period fits their stacks.
#include <gmock/gmock.h>

#include <functional>

#include "library_test.h"
#include "pump_rig.h"
#include "state/unit_table.h"
#include "stream/pumps.h"

using ::testing::Each;
using ::testing::ElementsAre;

namespace {

using alsa_usb::css_to_usb_handler;
using alsa_usb::usb_to_css_handler;
using support::DirectUnit;
using support::PumpThread;
using support::ramp;

class Pumps : public support::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        support::add_four_device_card(alsa);
    }
};

// A device fault that the pump's flow retries for ever.
struct Fault {
    const char *name;
    // Chooses both the pump to run and the sign that it is streaming before the fault is injected.
    bool playback;
    // Called while the pump is already running, so it may only use parts of the fakes that another
    // thread can be using at the same time.
    std::function<void(fake::Alsa &, DirectUnit &)> inject;
};

class PersistentFault : public Pumps, public ::testing::WithParamInterface<Fault> {};

// Measures the CPU time of the pump's own thread, not elapsed time. A pump that sleeps or blocks
// between tries uses next to nothing; one that loops without waiting would use close to the full
// 0.5 s, well over the 0.1 s limit.
TEST_P(PersistentFault, ThePumpStillWaitsBetweenTries) {
    const Fault &fault = GetParam();
    DirectUnit u({});
    alsa.set_recording(false);  // the call record would grow without bound
    support::StdoutCapture out;
    PumpThread pump(fault.playback ? css_to_usb_handler : usb_to_css_handler, 0);
    if (fault.playback) {
        // The pump first writes eight periods, 8 * 480 = 3840 frames. Injecting only after that
        // means the fault hits the streaming loop and not the prefill.
        ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == 8 * 480; }));
    } else {
        ASSERT_TRUE(fake::wait_until([&] { return u.cap->state() == SND_PCM_STATE_RUNNING; }));
    }
    fault.inject(alsa, u);
    // Leaves the pump 100 ms to settle into the fault, so that the change-over is not part of the
    // measurement.
    usleep(100000);
    const double before = pump.cpu_seconds();
    usleep(500000);
    const double used = pump.cpu_seconds() - before;
    EXPECT_LT(used, 0.1) << "the pump used " << used << " s of CPU in 0.5 s";
    EXPECT_FALSE(pump.ends_within(1)) << "these faults are retried, not fatal";
    // PTHREAD_CANCELED as the thread's result shows that the cancel ended the pump and that it had
    // not returned by itself.
    EXPECT_EQ(pump.cancel(), PTHREAD_CANCELED);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PersistentFault,
    ::testing::Values(
        Fault{"PlaybackPollWakesWithNeitherBit", true,
              [](fake::Alsa &, DirectUnit &u) {
                  // Poll then returns with neither POLLOUT nor POLLERR set, so a pump relying on
                  // poll alone to wait would loop at full speed.
                  u.play->set_stuck_revents(0);
                  u.ssw->push(ramp(480));
              }},
        Fault{"PlaybackPolloutButEveryWriteRefused", true,
              [](fake::Alsa &a, DirectUnit &u) {
                  u.play->set_stuck_revents(POLLOUT);
                  // -11 is -EAGAIN: poll says the device can take data while the write refuses it,
                  // so poll gives no pause between tries.
                  a.fail("snd_pcm_writei", -11, 0);
                  u.ssw->push(ramp(480));
              }},
        Fault{"PlaybackEveryWriteABrokenPipeWithAFullFifo", true,
              [](fake::Alsa &a, DirectUnit &u) {
                  a.fail("snd_pcm_writei", -32, 0);
                  // The FIFO keeps reporting a full period, so the pump always has a reason to
                  // write again and never rests for lack of data.
                  u.ssw->report_available = 480;
              }},
        Fault{"CapturePollWakesWithNeitherBit", false, [](fake::Alsa &, DirectUnit &u) { u.cap->set_stuck_revents(0); }},
        Fault{"CapturePollinButEveryReadEmpty", false,
              [](fake::Alsa &, DirectUnit &u) {
                  // One entry is used up per read. The list is long so that a pump which waits
                  // between tries cannot reach its end during the measurement.
                  u.cap->script_readi(std::vector<long>(200000, 0));
                  u.cap->set_stuck_revents(POLLIN);
              }},
        Fault{"CapturePollinButEveryReadOverruns", false,
              [](fake::Alsa &a, DirectUnit &u) {
                  a.fail("snd_pcm_readi", -32, 0);
                  u.cap->set_stuck_revents(POLLIN);
              }},
        // A driver that cannot start (snd-usb-audio without URB bandwidth
        // gives -ENOSPC) leaves the stream prepared after an overrun.
        Fault{"CaptureStartRefusedAfterAnOverrun", false,
              [](fake::Alsa &a, DirectUnit &u) {
                  a.fail("snd_pcm_start", -28, 0);
                  // Nine periods at once, 4320 frames, are meant to overrun the stream, so that
                  // the pump has to start it again and meets the refusal.
                  u.cap->deliver(ramp(9 * 480));
              }}),
    [](const ::testing::TestParamInfo<Fault> &p) { return p.param.name; });

// Linux keeps 16 bytes for a thread name including the final NUL, so 15 characters remain. Both
// expected strings are exactly that long.
TEST_F(Pumps, TheSystemListsThemUnderTheFirst15CharactersOfTheirNames) {
    DirectUnit u({});
    PumpThread capture(usb_to_css_handler, 0);
    PumpThread playback(css_to_usb_handler, 0);
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == 8 * 480; }));
    // Each pump names itself first: the capture pump has done so once it
    // has started its stream, which the playback prefill does not tell.
    ASSERT_TRUE(fake::wait_until([&] { return u.cap->state() == SND_PCM_STATE_RUNNING; }));
    char name[32] = {};
    pthread_getname_np(playback.id(), name, sizeof name);
    EXPECT_STREQ(name, "ALSACssToUsbHdl");
    pthread_getname_np(capture.id(), name, sizeof name);
    EXPECT_STREQ(name, "ALSAUsbToCssHdl");
}

// Unit 0 streams with 2 playback and 1 capture channel; then unit 1 is
// opened on a device with 1 playback and 2 capture channels, which rewrites
// the library-wide channel counts.  Unit 0's frames must keep their width.
TEST_F(Pumps, EachUnitKeepsTheChannelCountsItsOwnPcmsWereSetUpWith) {
    alsa.reset();
    fake::CardSpec card = fake::card(0, "Headset", "Acme USB Speakerphone");
    card.devices[0].playback.channels_min = 2;
    card.devices[0].capture.channels_max = 1;
    fake::DeviceSpec second = card.devices[0];
    second.number = 1;
    second.playback.channels_min = 1;
    second.capture.channels_min = 2;
    card.devices.push_back(second);
    alsa.add_card(card);
    host.offer_unit(0x10, 0x11);
    support::StdoutCapture out;
    UsbRateConfig rates{48000, 48000, 0, 0};
    const UeConfig unit0{2, 0x10, 0x11, 0};
    const UeConfig unit1{2, 0x20, 0x21, 1};
    ASSERT_EQ(libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &unit0), 0);
    ASSERT_EQ(libalsa_pcm_open(CARD_TYPE_USB, &rates, &unit0), 0);
    g_ChannelInstance[0] = 0;
    // The streams can be looked up only now, since the open above creates them.
    fake::Pcm *play = alsa.find("hw:0,0", SND_PCM_STREAM_PLAYBACK);
    fake::Pcm *cap = alsa.find("hw:0,0", SND_PCM_STREAM_CAPTURE);
    fake::Fifo *ssw = host.fifo(fake::location_for(0x11));
    fake::Fifo *ssr = host.fifo(fake::location_for(0x10));
    play->set_clock(fake::Clock::kAutoConsume);
    PumpThread capture(usb_to_css_handler, 0);
    PumpThread playback(css_to_usb_handler, 0);
    ASSERT_TRUE(fake::wait_until([&] { return play->written_frames() == 8 * 480; }));
    ASSERT_TRUE(fake::wait_until([&] { return cap->state() == SND_PCM_STATE_RUNNING; }));

    const auto stream_period = [&](int first) {
        // Both counters are read before anything is pushed, so the waits below ask for exactly one
        // more period, whatever was streamed earlier.
        const size_t played = play->written_frames();
        const uint64_t captured = ssr->samples_written.load();
        ssw->push(ramp(480, first));
        cap->deliver(ramp(480, first));
        ASSERT_TRUE(fake::wait_until([&] { return play->written_frames() == played + 480; }));
        ASSERT_TRUE(fake::wait_until([&] { return ssr->samples_written.load() == captured + 480; }));
    };
    stream_period(1);
    ASSERT_EQ(libalsa_pcm_open(CARD_TYPE_USB, &rates, &unit1), 0);
    // Confirms that the second open really changed the shared counts, to 1 for playback and 2 for
    // capture. Otherwise the period that follows would prove nothing.
    ASSERT_EQ(alsa_usb::channel_count[0].load(), 1U);
    ASSERT_EQ(alsa_usb::channel_count[1].load(), 2U);
    // Continues at 481 where the first period ended, so both together read as a single ramp of
    // 960.
    stream_period(481);

    std::vector<int16_t> stereo;
    for (const int16_t s : ramp(960)) {
        // The single SSW channel is copied to both playback channels.
        stereo.insert(stereo.end(), {s, s});
    }
    const std::vector<int16_t> written = play->written();
    // Skips the prefill: 8 periods of 480 frames with 2 samples each, 7680 samples.
    EXPECT_EQ(std::vector<int16_t>(written.begin() + 2 * 8 * 480, written.end()), stereo);
    EXPECT_EQ(ssr->pop_all(), ramp(960));
}

// 8 channels at 192000 Hz: the largest period an open sets up, on the
// pumps' 128 KiB stacks.
TEST_F(Pumps, TheLargestPeriodFitsThePumpStacks) {
    support::UnitShape shape;
    shape.play_channels = shape.cap_channels = 8;
    shape.rate = 192000;
    shape.fifo_capacity = 8 * 1920;
    DirectUnit u(shape);
    // Guards the test itself: with a smaller period it would still pass but no longer cover the
    // largest one.
    ASSERT_EQ(u.period, 1920U);
    u.play->set_clock(fake::Clock::kAutoConsume);
    PumpThread capture(usb_to_css_handler, 0);
    PumpThread playback(css_to_usb_handler, 0);
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == 8 * 1920; }));
    ASSERT_TRUE(fake::wait_until([&] { return u.cap->state() == SND_PCM_STATE_RUNNING; }));
    u.ssw->push(ramp(2 * 1920));
    std::vector<int16_t> frames;
    for (const int16_t s : ramp(1920)) {
        frames.push_back(s);
        // Seven filler samples complete each 8-channel frame. As they are all -1, one that reached
        // the SSR would break the ramp.
        frames.insert(frames.end(), 7, -1);
    }
    u.cap->deliver(frames);
    // Eight periods of prefill and the two just pushed.
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == 10 * 1920; }));
    ASSERT_TRUE(fake::wait_until([&] { return u.ssr->samples_written.load() == 1920; }));
    const std::vector<int16_t> written = u.play->written();
    std::vector<int16_t> expected;
    for (const int16_t s : ramp(2 * 1920)) {
        expected.insert(expected.end(), 8, s);
    }
    // The prefill to skip is 8 channels * 8 periods * 1920 frames, 122880 samples; after it each
    // SSW sample must appear eight times in a row.
    EXPECT_EQ(std::vector<int16_t>(written.begin() + 8 * 8 * 1920, written.end()), expected);
    EXPECT_EQ(u.ssr->pop_all(), ramp(1920));
}

}  // namespace
