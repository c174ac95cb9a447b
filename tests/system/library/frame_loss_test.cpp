// The echo runs' excuse for the machine: the frames the emulated headset
// served without a packet are read from the lines the emulator itself
// prints, counted only where every stream ran, and allow silence in the
// echo as far as they account for it; too many make the echo unjudged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame_clock.hpp"
#include "frame_loss.h"

namespace sysdrive {
namespace {

constexpr uint64_t kS = 1000000000ULL;

// The line the emulator prints for a window of `frames` frames in
// `seconds`, ending at `end_s` of CLOCK_MONOTONIC.
std::string emulator_line(uint64_t frames, double seconds, double end_s, uint64_t speaker, uint64_t mic) {
    uacemu::FrameClock::Window w;
    w.frames = frames;
    w.seconds = seconds;
    w.end_ns = static_cast<std::int64_t>(end_s * 1e9);
    return "uac-emu: " + uacemu::clock_report(w, speaker, mic);
}

TEST(ClockWindow, ReadsTheEmulatorsOwnLine) {
    ClockWindow w;
    ASSERT_TRUE(parse_clock_window(emulator_line(1000, 1.003, 1234.5, 3712, 3998), w));
    EXPECT_EQ(w.frames, 1000U);
    EXPECT_NEAR(w.seconds, 1.003, 1e-9);  // printed to the millisecond
    EXPECT_NEAR(w.end_ns, 1234.5e9, 1e3);
    EXPECT_EQ(w.speaker_packets, 3712U);
    EXPECT_EQ(w.mic_packets, 3998U);
}

TEST(ClockWindow, RefusesWhatIsNotAWholeWindow) {
    const std::string whole = emulator_line(1000, 1.0, 20.0, 1000, 1000);
    const struct {
        const char *what;
        std::string line;
    } cases[] = {
        {"another line of the emulator", "uac-emu: attached port 0 devid 0x10002"},
        {"without the time it ended at", whole.substr(0, whole.find("; ends at "))},
        {"without the packet counts", whole.substr(0, whole.find(" (1000 and 1000)"))},
        {"a window of no time", emulator_line(0, 0, 20.0, 0, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ClockWindow w;
        EXPECT_FALSE(parse_clock_window(c.line, w));
    }
}

// Four pairs stream from 10.5 s to 15.5 s; the emulator reports every
// second.  The windows ending at 10 and 11 s and at 16 s reach outside the
// streams and hold frames before their start or after their end.
std::vector<ClockWindow> four_pair_run(uint64_t speaker_short_at_13, uint64_t mic_short_at_14) {
    std::vector<ClockWindow> windows;
    for (int end = 10; end <= 16; ++end) {
        ClockWindow w;
        w.seconds = 1.0;
        w.end_ns = end * 1e9;
        w.frames = 1000;
        const bool inside = end >= 12 && end <= 15;
        w.speaker_packets = inside ? 4000 - (end == 13 ? speaker_short_at_13 : 0) : 1500;
        w.mic_packets = inside ? 4000 - (end == 14 ? mic_short_at_14 : 0) : 1500;
        windows.push_back(w);
    }
    return windows;
}

TEST(FrameLoss, CountsTheFramesWithoutAPacketOnlyWhereEveryStreamRan) {
    const FrameLoss none = frame_loss(four_pair_run(0, 0), 4, 10 * kS + kS / 2, 15 * kS + kS / 2);
    EXPECT_EQ(none.windows, 4U) << "the windows ending at 12 to 15 s lie wholly inside";
    EXPECT_EQ(none.frames, 4000U);
    EXPECT_EQ(none.speaker_lost, 0U) << "the short windows at the ends are not losses";
    EXPECT_EQ(none.mic_lost, 0U);
    EXPECT_EQ(none.lossy_windows, 0U);

    const FrameLoss some = frame_loss(four_pair_run(37, 5), 4, 10 * kS + kS / 2, 15 * kS + kS / 2);
    EXPECT_EQ(some.speaker_lost, 37U);
    EXPECT_EQ(some.mic_lost, 5U);
    EXPECT_EQ(some.lossy_windows, 1U) << "only a speaker packet missing makes a window lossy";

    const FrameLoss one_stream = frame_loss(four_pair_run(0, 0), 1, 10 * kS + kS / 2, 15 * kS + kS / 2);
    EXPECT_EQ(one_stream.speaker_lost, 0U) << "more packets than one stream can take are not a negative loss";

    EXPECT_EQ(frame_loss({}, 4, 0, 100 * kS).windows, 0U);
}

TEST(EchoAllowance, AllowsTheSilenceOfTheLostFramesUntilTheyAreTooMany) {
    const struct {
        const char *what;
        uint64_t frames, speaker_lost, mic_lost;
        uint32_t rate;
        EchoJudgement judgement;
        std::size_t silence;  // with 9600 allowed without a loss
    } cases[] = {
        {"none lost: judged as without the report", 60000, 0, 0, 48000, EchoJudgement::kExact, 9600},
        {"microphone packets lost only: the echo waits, nothing excused", 60000, 0, 500, 48000, EchoJudgement::kExact,
         9600},
        {"some speaker packets lost: one frame of silence each", 60000, 250, 0, 48000, EchoJudgement::kLossExcused,
         9600 + 250 * 48},
        {"a tenth of the frames lost: still judged", 60000, 6000, 6000, 48000, EchoJudgement::kLossExcused,
         9600 + 6000 * 48},
        {"more than a tenth lost: not judged", 60000, 6001, 0, 48000, EchoJudgement::kNotJudged, 9600 + 6001 * 48},
        {"at 44.1 kHz a packet holds 45 samples at most", 60000, 100, 0, 44100, EchoJudgement::kLossExcused,
         9600 + 100 * 45},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FrameLoss loss;
        loss.windows = 60;
        loss.frames = c.frames;
        loss.speaker_lost = c.speaker_lost;
        loss.mic_lost = c.mic_lost;
        const EchoAllowance a = echo_allowance(loss, c.rate, 9600);
        EXPECT_EQ(a.judgement, c.judgement);
        EXPECT_EQ(a.silence, c.silence);
    }
}

}  // namespace
}  // namespace sysdrive
