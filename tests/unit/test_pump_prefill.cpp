// The playback start-up fill: libalsa_set_playback_prefill, the fill each
// playback pump writes, and the depth at which it then keeps the device's
// queue while SSW holds more, also after an underrun.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <thread>

#include "library_test.h"
#include "open_units.h"
#include "pump_rig.h"
#include "state/unit_table.h"
#include "stream/pumps.h"

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using alsa_usb::css_to_usb_handler;
using support::DirectUnit;
using support::PumpThread;
using support::ramp;

constexpr uint32_t kPeriod = 480;          // 10 ms at 48000 Hz
constexpr uint32_t kBuffer = 8 * kPeriod;  // 80 ms

// The queue (frames written and not yet played) at which a pump of this
// fill writes its next period: one period below the fill, never below half
// a period.
uint32_t refill_at(int fill) { return std::max<uint32_t>(static_cast<uint32_t>(fill - 1) * kPeriod, kPeriod / 2); }

class PrefillPump : public support::LibraryTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        support::add_four_device_card(alsa);
    }
    // A unit whose playback pump runs with `fill`, as connect would have
    // created it after libalsa_set_playback_prefill(fill).
    static support::UnitShape shape() {
        support::UnitShape s;
        s.fifo_capacity = 40 * kPeriod;
        return s;
    }
    static uint32_t queued(const DirectUnit &u) { return kBuffer - static_cast<uint32_t>(u.play->avail()); }
    // The pump has written `frames` in all and waits in poll with the next
    // period already read from SSW, or (SSW empty) looks at SSW again.
    static bool settles_at(const DirectUnit &u, size_t frames, size_t prefill) {
        const uint64_t periods_after_prefill = (frames - prefill) / kPeriod;
        return fake::wait_until([&] {
            return u.play->written_frames() == frames &&
                   (u.ssw->reads.load() == periods_after_prefill + 1 || u.ssw->available() < kPeriod);
        });
    }
};

TEST_P(PrefillPump, WritesTheFillOfSilenceAndAtEightTouchesNoSoftwareParameter) {
    const int fill = GetParam();
    DirectUnit u(shape());
    alsa_usb::play_prefill_periods[0] = fill;
    support::StdoutCapture out;
    PumpThread pump(css_to_usb_handler, 0);
    const size_t prefill = static_cast<size_t>(fill) * kPeriod;
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() >= prefill; }));
    ASSERT_TRUE(fake::wait_until([&] { return fake::sleeps_of(pump.id(), 1000) >= 3; })) << "looks at SSW";
    EXPECT_EQ(u.play->written_frames(), prefill);
    EXPECT_THAT(u.play->written(), Each(0));
    EXPECT_EQ(alsa.count("snd_pcm_writei"), fill);
    EXPECT_EQ(queued(u), prefill) << "the device played nothing yet";
    EXPECT_EQ(u.play->state(), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(u.ssw->reads.load(), 0U);
    EXPECT_EQ(out.lines().size(), 1U) << "only the reset line";
    if (fill == DEFAULT_PLAYBACK_PREFILL) {
        EXPECT_EQ(alsa.count("snd_pcm_get_params"), 0);
        EXPECT_THAT(alsa.call_texts("snd_pcm_sw_params"), IsEmpty());
        EXPECT_EQ(u.play->avail_min(), kPeriod) << "as the open set it";
    } else {
        EXPECT_THAT(alsa.call_texts("snd_pcm_sw_params"),
                    ElementsAre("snd_pcm_sw_params_current hw:0,0 P",
                                "snd_pcm_sw_params_set_avail_min hw:0,0 P " + std::to_string(kBuffer - refill_at(fill)),
                                "snd_pcm_sw_params_set_start_threshold hw:0,0 P " + std::to_string(prefill),
                                "snd_pcm_sw_params hw:0,0 P"));
        EXPECT_EQ(u.play->avail_min(), kBuffer - refill_at(fill));
    }
    EXPECT_EQ(u.play->start_threshold(), fill == DEFAULT_PLAYBACK_PREFILL ? kPeriod : prefill)
        << "at 8 the stream starts with its first period, below 8 with the whole fill";
    EXPECT_EQ(u.play->buffer(), kBuffer);
}

// The device plays half a period at a time while SSW holds 30 periods: each
// write brings the queue back to the fill (1.5 periods at a fill of 1) and
// never beyond, the pump waits in poll meanwhile without waking, the audio
// arrives in order, and the rest stays in SSW.
TEST_P(PrefillPump, HoldsTheQueueAtTheFillWhileSswHoldsMore) {
    const int fill = GetParam();
    DirectUnit u(shape());
    alsa_usb::play_prefill_periods[0] = fill;
    PumpThread pump(css_to_usb_handler, 0);
    const size_t prefill = static_cast<size_t>(fill) * kPeriod;
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == prefill; }));
    const std::vector<int16_t> audio = ramp(30 * kPeriod);
    u.ssw->push(audio);

    uint32_t queue = static_cast<uint32_t>(prefill);
    size_t written = prefill;
    uint32_t highest = 0;
    for (int step = 0; step < 12; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        u.play->consume(kPeriod / 2);
        queue -= kPeriod / 2;
        while (queue <= refill_at(fill)) {
            queue += kPeriod;
            written += kPeriod;
        }
        ASSERT_TRUE(settles_at(u, written, prefill));
        const int wakes = alsa.count("snd_pcm_poll_descriptors_revents");
        EXPECT_FALSE(fake::wait_until([&] { return u.play->written_frames() > written; }, 20)) << "wrote ahead";
        EXPECT_EQ(alsa.count("snd_pcm_poll_descriptors_revents"), wakes) << "blocked in poll, not spinning";
        EXPECT_EQ(queued(u), queue);
        highest = std::max(highest, queued(u));
    }
    EXPECT_EQ(highest, std::max<uint32_t>(static_cast<uint32_t>(fill), 1) * kPeriod + (fill == 1 ? kPeriod / 2 : 0));
    const std::vector<int16_t> all = u.play->written();
    const size_t moved = written - prefill;
    EXPECT_EQ(std::vector<int16_t>(all.begin() + static_cast<long>(prefill), all.end()),
              std::vector<int16_t>(audio.begin(), audio.begin() + static_cast<long>(moved)));
    EXPECT_EQ(u.ssw->available(), audio.size() - moved - kPeriod) << "the surplus stays in SSW (less the period read)";
}

// An underrun while SSW holds a backlog: the recovered stream is filled
// from SSW back to the fill, not to the whole buffer.
TEST_P(PrefillPump, RecoversFromAnUnderrunToTheFill) {
    const int fill = GetParam();
    DirectUnit u(shape());
    alsa_usb::play_prefill_periods[0] = fill;
    support::StdoutCapture out;
    PumpThread pump(css_to_usb_handler, 0);
    const size_t prefill = static_cast<size_t>(fill) * kPeriod;
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == prefill; }));
    const std::vector<int16_t> audio = ramp(30 * kPeriod);
    u.ssw->push(audio);
    ASSERT_TRUE(fake::wait_until([&] { return u.ssw->reads.load() == 1; })) << "waits in poll with a period";

    u.play->set_state(SND_PCM_STATE_XRUN);  // the device ran dry
    // The period in hand restarts the stream; the pump then tops it up from
    // SSW to the fill: one period at 1 (refilled at half a period).
    const uint32_t depth = static_cast<uint32_t>(fill) * kPeriod;
    ASSERT_TRUE(settles_at(u, prefill + depth, prefill));
    EXPECT_FALSE(fake::wait_until([&] { return u.play->written_frames() > prefill + depth; }, 20));
    EXPECT_EQ(queued(u), depth);
    EXPECT_EQ(u.play->state(), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(support::grep(out.lines(), "underrun").size(), 1U);
    const std::vector<int16_t> all = u.play->written();
    EXPECT_EQ(std::vector<int16_t>(all.begin() + static_cast<long>(prefill), all.end()),
              std::vector<int16_t>(audio.begin(), audio.begin() + static_cast<long>(depth)));
    EXPECT_EQ(u.ssw->available(), audio.size() - depth - kPeriod);
}

// An underrun while the host only keeps pace (SSW holds no backlog): the
// recovered stream waits prepared until the whole fill is queued and then
// starts with it, rather than starting with one period and staying one
// period deep, since the host never writes faster than the device plays.
// At 8 the stream starts with its first period, as it always did.
TEST_P(PrefillPump, ARecoveredStreamStartsWithTheWholeFillQueued) {
    const int fill = GetParam();
    DirectUnit u(shape());
    alsa_usb::play_prefill_periods[0] = fill;
    PumpThread pump(css_to_usb_handler, 0);
    const size_t prefill = static_cast<size_t>(fill) * kPeriod;
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == prefill; }));
    const std::vector<int16_t> audio = ramp(static_cast<size_t>(fill) * kPeriod);
    u.ssw->push(std::vector<int16_t>(audio.begin(), audio.begin() + kPeriod));
    ASSERT_TRUE(fake::wait_until([&] { return u.ssw->reads.load() == 1; })) << "waits in poll with a period";

    u.play->set_state(SND_PCM_STATE_XRUN);
    const int starts = fill == DEFAULT_PLAYBACK_PREFILL ? 1 : fill;
    for (int p = 1; p <= fill; ++p) {
        SCOPED_TRACE("period " + std::to_string(p));
        ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == prefill + static_cast<size_t>(p) * kPeriod; }));
        EXPECT_EQ(u.play->state(), p < starts ? SND_PCM_STATE_PREPARED : SND_PCM_STATE_RUNNING);
        if (p == starts) {
            EXPECT_EQ(queued(u), static_cast<uint32_t>(p) * kPeriod) << "the queue the stream starts with";
        }
        if (p < fill) {
            const auto at = static_cast<std::ptrdiff_t>(p) * std::ptrdiff_t{kPeriod};
            u.ssw->push(std::vector<int16_t>(audio.begin() + at, audio.begin() + at + std::ptrdiff_t{kPeriod}));
        }
    }
    const std::vector<int16_t> all = u.play->written();
    EXPECT_EQ(std::vector<int16_t>(all.begin() + static_cast<long>(prefill), all.end()), audio);
}

// A pump that wakes late finds the queue more than a period below the fill:
// with SSW ahead it writes period after period at once, without waiting for
// the device to play more, until the queue is back at the fill.
TEST_P(PrefillPump, ALateWakeTopsTheQueueBackUpAtOnce) {
    const int fill = GetParam();
    if (fill < 3) {
        GTEST_SKIP() << "below 3 the fill has no room for a wake two periods late";
    }
    DirectUnit u(shape());
    alsa_usb::play_prefill_periods[0] = fill;
    PumpThread pump(css_to_usb_handler, 0);
    const size_t prefill = static_cast<size_t>(fill) * kPeriod;
    ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == prefill; }));
    u.ssw->push(ramp(30 * kPeriod));
    ASSERT_TRUE(fake::wait_until([&] { return u.ssw->reads.load() == 1; }));

    u.play->consume(2 * kPeriod + kPeriod / 2);  // two and a half periods in one step
    ASSERT_TRUE(settles_at(u, prefill + 2 * kPeriod, prefill));
    EXPECT_FALSE(fake::wait_until([&] { return u.play->written_frames() > prefill + 2 * kPeriod; }, 20));
    EXPECT_EQ(queued(u), prefill - kPeriod / 2) << "two periods written back to back";
}

INSTANTIATE_TEST_SUITE_P(Fills, PrefillPump, ::testing::Range(1, 9));

class PrefillFallback : public PrefillPump {};

// ALSA refusing the wake-up threshold costs latency, not audio: the line
// says so and the pump writes its fill and streams on.
TEST_F(PrefillFallback, AThresholdAlsaRefusesLeavesTheBufferToFill) {
    for (const char *call : {"snd_pcm_get_params", "snd_pcm_sw_params_current", "snd_pcm_sw_params"}) {
        SCOPED_TRACE(call);
        start_over();
        support::add_four_device_card(alsa);
        DirectUnit u(shape());
        alsa_usb::play_prefill_periods[0] = 2;
        alsa.fail(call, -22);
        support::StdoutCapture out;
        PumpThread pump(css_to_usb_handler, 0);
        ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == 2 * kPeriod; }));
        u.ssw->push(ramp(8 * kPeriod));
        ASSERT_TRUE(fake::wait_until([&] { return u.play->written_frames() == kBuffer; }))
            << "with avail_min left at a period the queue fills the buffer";
        EXPECT_FALSE(pump.ends_within(20));
        EXPECT_THAT(support::grep(out.lines(), "cannot hold"),
                    ElementsAre("css_to_usb_handler: unit 0 cannot hold its queue at 2 periods (-22), it fills the buffer"));
    }
}

class PrefillCall : public support::LibraryTest {};

TEST_F(PrefillCall, RefusesValuesOutsideOneToEightWithALineAndChangesNothing) {
    ASSERT_EQ(libalsa_set_playback_prefill(3), 0);
    for (const int32_t periods : {0, 9, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(periods);
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_set_playback_prefill(periods), -1);
        EXPECT_THAT(out.lines(), ElementsAre("libalsa_set_playback_prefill: " + std::to_string(periods) +
                                             " periods is not 1 to 8"));
        EXPECT_EQ(alsa_usb::playback_prefill, 3);
    }
    for (const int32_t periods : {1, 8}) {
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_set_playback_prefill(periods), 0);
        EXPECT_THAT(out.lines(), IsEmpty());
        EXPECT_EQ(alsa_usb::playback_prefill, periods);
    }
}

class PrefillConnect : public support::OpenUnitsTest {
protected:
    void SetUp() override {
        OpenUnitsTest::SetUp();
        if (!support::realtime_allowed()) {
            GTEST_SKIP() << "this process may not create SCHED_FIFO threads (run as root or raise RLIMIT_RTPRIO)";
        }
    }
};

// A connect copies the fill set last; a later call changes only the pumps
// created after it, never one already streaming.
TEST_F(PrefillConnect, TheFillAppliesToPumpsCreatedAfterTheCall) {
    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(open(1), 0);
    ASSERT_EQ(open(2), 0);
    ASSERT_EQ(libalsa_pcm_connect(0), 0);
    ASSERT_EQ(libalsa_set_playback_prefill(3), 0);
    ASSERT_EQ(libalsa_pcm_connect(1), 0);
    ASSERT_EQ(libalsa_set_playback_prefill(5), 0);
    ASSERT_EQ(libalsa_pcm_connect(2), 0);
    const size_t expected[] = {8 * kPeriod, 3 * kPeriod, 5 * kPeriod};
    for (int unit = 0; unit < 3; ++unit) {
        SCOPED_TRACE("unit " + std::to_string(unit));
        ASSERT_TRUE(fake::wait_until([&] { return play(unit)->written_frames() >= expected[unit]; }));
        ASSERT_TRUE(fake::wait_until([&] { return ssw(unit)->available_calls.load() >= 3; })) << "past its prefill";
        EXPECT_EQ(play(unit)->written_frames(), expected[unit]);
        EXPECT_EQ(alsa_usb::play_prefill_periods[unit], static_cast<int32_t>(expected[unit] / kPeriod));
    }
    close_all();
    // Closed and connected again, unit 0 now takes the fill set last.
    ASSERT_EQ(open(0), 0);
    const uint64_t looks = ssw(0)->available_calls.load();
    ASSERT_EQ(libalsa_pcm_connect(0), 0);
    ASSERT_TRUE(fake::wait_until([&] { return play(0)->written_frames() >= 5 * kPeriod; }));
    ASSERT_TRUE(fake::wait_until([&] { return ssw(0)->available_calls.load() >= looks + 3; }));
    EXPECT_EQ(play(0)->written_frames(), 5 * kPeriod);
}

// Fill calls on another thread while connects and closes run: each pump
// takes one whole value (under ThreadSanitizer, also without a race).
TEST_F(PrefillConnect, FillCallsAndConnectsOnTwoThreadsDoNotInterfere) {
    ASSERT_EQ(open(0), 0);
    ASSERT_EQ(libalsa_set_playback_prefill(3), 0);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        for (int i = 0; !stop; ++i) {
            libalsa_set_playback_prefill(i % 2 == 0 ? 3 : 5);
        }
    });
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint64_t looks = ssw(0)->available_calls.load();
        ASSERT_EQ(libalsa_pcm_connect(0), 0);
        ASSERT_TRUE(fake::wait_until([&] { return ssw(0)->available_calls.load() >= looks + 3; })) << "past its prefill";
        const size_t written = play(0)->written_frames();
        EXPECT_TRUE(written == 3 * kPeriod || written == 5 * kPeriod) << written;
        EXPECT_EQ(static_cast<size_t>(alsa_usb::play_prefill_periods[0]) * kPeriod, written);
        libalsa_pcm_close(0);
        ASSERT_EQ(open(0), 0);
    }
    stop = true;
    setter.join();
}

}  // namespace
