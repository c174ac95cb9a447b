// Stream parameter setup: set_alsa_param for the unit's two PCMs and the
// exported mono set_hw_params.
#include <gmock/gmock.h>

#include "library_test.h"
#include "open/hw_params.h"
#include "state/unit_table.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

class StreamSetup : public support::LibraryTest {
protected:
    // Card 0 with one PCM device whose two directions accept `caps`.
    snd_pcm_t *open(snd_pcm_stream_t stream, fake::PcmCaps caps = {}) {
        fake::CardSpec card = fake::card(0, "Headset", "Acme USB Headset");
        // Both directions get the same limits, so a test chooses playback or capture by the stream
        // argument alone.
        card.devices[0].playback = caps;
        card.devices[0].capture = caps;
        alsa.add_card(card);
        snd_pcm_t *pcm = nullptr;
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. If the open
        // fails, the caller gets the null handle back.
        EXPECT_EQ(snd_pcm_open(&pcm, "hw:0,0", stream, SND_PCM_NONBLOCK), 0);
        return pcm;
    }
    // Gives the simulated device behind a handle, so tests can check what was really configured
    // and not just what was printed.
    fake::Pcm *fake_of(snd_pcm_t *pcm) { return fake::Pcm::of(pcm); }
};

// At 48000 Hz a 10 ms period is 480 frames and an 80 ms buffer is 3840. Start threshold and avail
// min both equal the period, so playback starts with one period queued and the writer is woken
// when one period is free.
TEST_F(StreamSetup, PlaybackAt48kHzPrintsEveryStepAndWakesOncePerPeriod) {
    snd_pcm_t *pcm = open(SND_PCM_STREAM_PLAYBACK);
    uint32_t rate = 0;
    support::StdoutCapture out;
    EXPECT_EQ(alsa_usb::set_alsa_param("USB Playback", pcm, 48000, &rate, 1), 0);
    // ElementsAre fixes the whole output, order included, so an added, lost or moved line fails
    // here.
    EXPECT_THAT(out.lines(), ElementsAre("setting ALSA parameters for USB Playback",
                                         "set_alsa_param: setting mode to SND_PCM_ACCESS_RW_INTERLEAVED",
                                         "set_alsa_param: got min nr of channels 1",
                                         "set_alsa_param: setting channel to 1",
                                         "set_alsa_param: got min sampling rate of 16000",
                                         "set_alsa_param: max sampling rate is 48000",
                                         "set_alsa_param: rate near set to 48000",
                                         "set_alsa_param: set period size to 480",
                                         "set_alsa_param: set buffer size to 3840",
                                         "set_alsa_param: start threshold set to 480",
                                         "set_alsa_param: avail min set to 480"));
    EXPECT_EQ(rate, 48000U);
    // Entry 0 belongs to playback, which the last argument of 1 selected; capture uses entry 1.
    EXPECT_EQ(alsa_usb::channel_count[0].load(), 1U);
    fake::Pcm *dev = fake_of(pcm);
    EXPECT_EQ(dev->access(), SND_PCM_ACCESS_RW_INTERLEAVED);
    EXPECT_EQ(dev->format(), SND_PCM_FORMAT_S16_LE);
    EXPECT_EQ(dev->period(), 480U);
    EXPECT_EQ(dev->buffer(), 3840U);
    EXPECT_EQ(dev->start_threshold(), 480U);
    EXPECT_EQ(dev->avail_min(), 480U);
    // The order matters as much as the values: the rate has to be settled before the period and
    // buffer that are computed from it. The 0 after the period is ALSA's direction argument and
    // asks for exactly 480.
    EXPECT_THAT(alsa.call_texts("snd_pcm_hw_params_set_"),
                ElementsAre("snd_pcm_hw_params_set_access hw:0,0 P RW_INTERLEAVED",
                            "snd_pcm_hw_params_set_format hw:0,0 P S16_LE", "snd_pcm_hw_params_set_channels hw:0,0 P 1",
                            "snd_pcm_hw_params_set_rate_near hw:0,0 P 48000",
                            "snd_pcm_hw_params_set_period_size hw:0,0 P 480 0",
                            "snd_pcm_hw_params_set_buffer_size hw:0,0 P 3840"));
}

TEST_F(StreamSetup, CaptureKeepsTheDefaultStartThresholdAndRecordsItsOwnChannelCount) {
    fake::PcmCaps stereo_only;
    // With a minimum of 2, the setup has to follow the device, and the result cannot be mistaken
    // for the mono default.
    stereo_only.channels_min = 2;
    snd_pcm_t *pcm = open(SND_PCM_STREAM_CAPTURE, stereo_only);
    // A marker that the capture setup must leave alone; it is checked again below.
    alsa_usb::channel_count[0] = 7;
    uint32_t rate = 0;
    support::StdoutCapture out;
    EXPECT_EQ(alsa_usb::set_alsa_param("USB Capture", pcm, 16000, &rate, 0), 0);
    const auto lines = out.lines();
    EXPECT_THAT(support::grep(lines, "start threshold"), IsEmpty());
    EXPECT_THAT(support::grep(lines, "channel"), ElementsAre("set_alsa_param: got min nr of channels 2",
                                                             "set_alsa_param: setting channel to 2"));
    // 16000 Hz gives 160 frames per 10 ms. Being the last line, it also shows that the setup ran
    // to its end.
    EXPECT_EQ(lines.back(), "set_alsa_param: avail min set to 160");
    EXPECT_EQ(alsa.count("snd_pcm_sw_params_set_start_threshold"), 0);
    EXPECT_EQ(alsa_usb::channel_count[1].load(), 2U);
    EXPECT_EQ(alsa_usb::channel_count[0].load(), 7U) << "the playback entry belongs to another setup";
    EXPECT_EQ(fake_of(pcm)->channels(), 2U);
    // 1 is alsa-lib's default, which lets a capture stream start with its first read.
    EXPECT_EQ(fake_of(pcm)->start_threshold(), 1U);
}

// Period and buffer follow the rate in effect, each truncated on its own.
struct RateCase {
    // `asked` is what the setup is given and `in_effect` what the device settles on; period and
    // buffer are worked out from the second.
    const char *name;
    std::vector<unsigned> device_rates;
    uint32_t asked;
    uint32_t in_effect;
    snd_pcm_uframes_t period;
    snd_pcm_uframes_t buffer;
};

class PeriodArithmetic : public StreamSetup, public ::testing::WithParamInterface<RateCase> {};

// For 22050 Hz, 10 ms is 220.5 frames, cut to 220, while 80 ms is exactly 1764. Eight periods
// would be 1760, so the buffer must be computed from the rate and not from the truncated period.
TEST_P(PeriodArithmetic, FollowsTheRateTheDeviceGives) {
    const RateCase &c = GetParam();
    fake::PcmCaps caps;
    caps.rates = c.device_rates;
    snd_pcm_t *pcm = open(SND_PCM_STREAM_PLAYBACK, caps);
    uint32_t rate = 0;
    support::StdoutCapture out;
    ASSERT_EQ(alsa_usb::set_alsa_param("USB Playback", pcm, c.asked, &rate, 1), 0);
    // The output argument carries the device's rate, not the request: asking for 48000 on a 44100
    // Hz device yields 44100.
    EXPECT_EQ(rate, c.in_effect);
    EXPECT_EQ(fake_of(pcm)->period(), c.period);
    EXPECT_EQ(fake_of(pcm)->buffer(), c.buffer);
}

// The last row asks for 8000 from a device with 11025 and 96000. The nearest is 11025, giving 110
// frames (from 110.25) and 882.
INSTANTIATE_TEST_SUITE_P(Rates, PeriodArithmetic,
                         ::testing::Values(RateCase{"Exact48k", {48000}, 48000, 48000, 480, 3840},
                                           RateCase{"Exact16k", {16000, 48000}, 16000, 16000, 160, 1280},
                                           RateCase{"Nearby44k1", {44100}, 48000, 44100, 441, 3528},
                                           RateCase{"NotAMultipleOf100", {22050}, 22050, 22050, 220, 1764},
                                           RateCase{"NearestOfTwo", {11025, 96000}, 8000, 11025, 110, 882}));

// The two flags are set before the setup runs. `quirk_lines` holds the message each set flag must
// print, in the order in which the setup looks at them.
struct QuirkCase {
    const char *name;
    int b129;
    int jabra;
    int playback;
    uint32_t asked;  // what set_rate_near is asked for
    std::vector<std::string> quirk_lines;
};

class RateQuirks : public StreamSetup, public ::testing::WithParamInterface<QuirkCase> {};

TEST_P(RateQuirks, AskFor48kHzOnceAndClearTheFlags) {
    const QuirkCase &c = GetParam();
    snd_pcm_t *pcm = open(c.playback != 0 ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE);
    // These are library globals and not arguments, so they are written directly before the call
    // that uses them up.
    isB129 = c.b129;
    isJabra_Speaker_510 = c.jabra;
    uint32_t rate = 0;
    support::StdoutCapture out;
    // The request is 16000, so a 48000 seen below can come only from a flag.
    ASSERT_EQ(alsa_usb::set_alsa_param("USB Playback", pcm, 16000, &rate, c.playback), 0);
    EXPECT_THAT(support::grep(out.lines(), "setting rate to 48000"), ElementsAreArray(c.quirk_lines));
    // Exactly one rate request is expected, even when both flags are set and two lines are
    // printed.
    EXPECT_THAT(alsa.call_texts("snd_pcm_hw_params_set_rate_near"),
                ElementsAre((c.playback != 0 ? "snd_pcm_hw_params_set_rate_near hw:0,0 P "
                                             : "snd_pcm_hw_params_set_rate_near hw:0,0 C ") +
                            std::to_string(c.asked)));
    // Both flags are cleared after the setup, so a quirk raised for one device does not change the
    // rate of the next one.
    EXPECT_EQ(isB129, 0);
    EXPECT_EQ(isJabra_Speaker_510, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, RateQuirks,
    ::testing::Values(QuirkCase{"None", 0, 0, 1, 16000, {}},
                      QuirkCase{"B129", 1, 0, 1, 48000, {"setting rate to 48000 for B129"}},
                      QuirkCase{"JabraOnCapture", 0, 1, 0, 48000, {"setting rate to 48000 for Jabra_Speaker_510"}},
                      QuirkCase{"Both", 1, 1, 1, 48000,
                                {"setting rate to 48000 for B129", "setting rate to 48000 for Jabra_Speaker_510"}}));

// A step that fails: its line is the last one printed, and its result.
struct FailCase {
    // `code` is what the named call is made to return and `result` what the setup must return.
    // They can differ, so both are kept. The mono tests further down use the same struct.
    const char *call;
    // Prints the failing call and its code when GoogleTest shows a parameter. The body may use
    // `code` although it is declared below, as the class is complete inside a member or friend
    // body.
    friend std::ostream &operator<<(std::ostream &os, const FailCase &c) { return os << c.call << " " << c.code; }
    int code;
    const char *last_line;
    int result;
};

class FailingStep : public StreamSetup, public ::testing::WithParamInterface<FailCase> {};

// Most steps return their own code, but a failed snd_pcm_hw_params turns -5 into -1. The two rate
// limit queries return 0, because the setup continues without their answers.
TEST_P(FailingStep, PrintsItsLineAndReturnsItsResult) {
    const FailCase &c = GetParam();
    snd_pcm_t *pcm = open(SND_PCM_STREAM_PLAYBACK);
    alsa.fail(c.call, c.code);
    uint32_t rate = 0;
    support::StdoutCapture out;
    EXPECT_EQ(alsa_usb::set_alsa_param("USB Playback", pcm, 48000, &rate, 1), c.result);
    // Checking the last line shows that the setup stopped at the failing step and printed nothing
    // after its message.
    EXPECT_EQ(out.lines().back(), c.last_line);
    // The rate in effect is reported before the period, buffer and software steps.
    if (std::string(c.call) != "snd_pcm_hw_params_set_rate_near") {
        EXPECT_EQ(rate, 48000U);
    }
}

// The rows follow the order of the setup from the rate onwards. Start threshold and avail min
// share one message, so those two rows are told apart by the call made to fail and not by the
// text.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStep,
    ::testing::Values(
        FailCase{"snd_pcm_hw_params_set_rate_near", -22, "set_alsa_param: failed to set rate 48000: -22", -22},
        FailCase{"snd_pcm_hw_params_set_period_size", -22, "set_alsa_param: setting the period size failed with -22",
                 -22},
        FailCase{"snd_pcm_hw_params_set_buffer_size", -12, "set_alsa_param: setting the buffer size failed with -12",
                 -12},
        FailCase{"snd_pcm_hw_params", -5,
                 "set_alsa_param: unable to set hw parameters for USB Playback: Input/output error", -1},
        FailCase{"snd_pcm_sw_params_current", -16, "Unable to determine current swparams for  Device or resource busy",
                 -16},
        FailCase{"snd_pcm_sw_params_set_start_threshold", -22, "Unable to set start thresholdmode: Invalid argument",
                 -22},
        FailCase{"snd_pcm_sw_params_set_avail_min", -22, "Unable to set start thresholdmode: Invalid argument", -22},
        FailCase{"snd_pcm_sw_params", -5, "Unable to set sw params for Input/output error", -5},
        // The limit queries only print; the setup goes on to the end.
        FailCase{"snd_pcm_hw_params_get_rate_min", -22, "set_alsa_param: avail min set to 480", 0},
        FailCase{"snd_pcm_hw_params_get_rate_max", -22, "set_alsa_param: avail min set to 480", 0}));

TEST_F(StreamSetup, FailedLimitQueriesAreReportedAndTheSetupGoesOn) {
    snd_pcm_t *pcm = open(SND_PCM_STREAM_PLAYBACK);
    // Both queries fail at once and with different codes, so each line must carry the text of its
    // own error: -22 is "Invalid argument" and -5 "Input/output error".
    alsa.fail("snd_pcm_hw_params_get_rate_min", -22);
    alsa.fail("snd_pcm_hw_params_get_rate_max", -5);
    uint32_t rate = 0;
    support::StdoutCapture out;
    EXPECT_EQ(alsa_usb::set_alsa_param("USB Playback", pcm, 48000, &rate, 1), 0);
    EXPECT_THAT(support::grep(out.lines(), "cannot get"),
                ElementsAre("set_alsa_param: cannot get minimum rate: Invalid argument",
                            "set_alsa_param: cannot get maximum rate: Input/output error"));
}

TEST_F(StreamSetup, ADeviceThatCannotTakeTheExactPeriodFailsAfterReportingTheRate) {
    fake::PcmCaps caps;
    // The period is asked for exactly and not as the nearest one. 480 is not on offer, so the step
    // fails with -22 instead of settling for 512.
    caps.periods = {512, 1024};
    snd_pcm_t *pcm = open(SND_PCM_STREAM_PLAYBACK, caps);
    uint32_t rate = 0;
    support::StdoutCapture out;
    EXPECT_EQ(alsa_usb::set_alsa_param("USB Playback", pcm, 48000, &rate, 1), -22);
    EXPECT_EQ(out.lines().back(), "set_alsa_param: setting the period size failed with -22");
    // The caller's rate is written before the period is tried, so it holds 48000 although the
    // setup failed.
    EXPECT_EQ(rate, 48000U);
}

// When a setter whose result is not examined fails, alsa-lib applies some
// other configuration; the setup must not report that as success.
struct UnusableCase {
    // `caps` describes what the device offers and `line` the last message expected. The name
    // becomes part of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char *name;
    fake::PcmCaps caps;
    const char *fault;  // an unexamined call made to fail, or ""
    const char *line;
};

fake::PcmCaps caps_with(bool interleaved, bool s16le, unsigned channels_min) {
    fake::PcmCaps caps;
    caps.interleaved = interleaved;
    // Non-interleaved access is offered in each of these devices, so that some access is left to
    // fall back on when the interleaved ones are missing.
    caps.noninterleaved = true;
    caps.mmap = interleaved;
    caps.s16le = s16le;
    caps.channels_min = channels_min;
    // Keeps the range valid for the minimums used here: 0, 1 and 2 all give a maximum of 2.
    caps.channels_max = std::max(2U, channels_min);
    return caps;
}

fake::PcmCaps caps_at(unsigned rate) {
    fake::PcmCaps caps;
    // With a single rate on offer, the nearest-rate request must land on it whatever was asked
    // for.
    caps.rates = {rate};
    return caps;
}

class UnusableConfiguration : public StreamSetup, public ::testing::WithParamInterface<UnusableCase> {};

// The result is -1, the same as for a failing snd_pcm_hw_params, so a caller needs no separate
// case for a configuration that was applied but cannot be used.
TEST_P(UnusableConfiguration, FailsLikeAFailedApply) {
    const UnusableCase &c = GetParam();
    snd_pcm_t *pcm = open(SND_PCM_STREAM_PLAYBACK, c.caps);
    if (*c.fault != '\0') {
        alsa.fail(c.fault, -5);
    }
    uint32_t rate = 0;
    support::StdoutCapture out;
    EXPECT_EQ(alsa_usb::set_alsa_param("USB Playback", pcm, 48000, &rate, 1), -1);
    EXPECT_EQ(out.lines().back(), c.line);
    // The setup has to stop before the software parameters are applied.
    EXPECT_EQ(alsa.count("snd_pcm_sw_params"), 0);
}

// How the rates wrap: 429596730 * 10 is 4295967300, which leaves 1000004 in 32 bits, and divided
// by 1000 that is 1000 frames. 2147499648 * 10 leaves 160000, so 160 frames, the normal period for
// 16 kHz. The period alone therefore cannot reveal the problem, and the rate itself has to be
// checked.
INSTANTIATE_TEST_SUITE_P(
    Devices, UnusableConfiguration,
    ::testing::Values(UnusableCase{"NonInterleavedOnly", caps_with(false, true, 1), "",
                                   "set_alsa_param: USB Playback runs with access RW_NONINTERLEAVED, not RW_INTERLEAVED"},
                      UnusableCase{"NoS16", caps_with(true, false, 1), "",
                                   "set_alsa_param: USB Playback runs with format S32_LE, not S16_LE"},
                      // alsa-lib then takes the first access the device offers, mmap.
                      UnusableCase{"AccessSetterFails", caps_with(true, true, 1), "snd_pcm_hw_params_set_access",
                                   "set_alsa_param: USB Playback runs with access MMAP_INTERLEAVED, not RW_INTERLEAVED"},
                      UnusableCase{"ChannelQueryFailsOnAStereoOnlyDevice", caps_with(true, true, 2),
                                   "snd_pcm_hw_params_get_channels_min",
                                   "set_alsa_param: USB Playback runs with 2 channels, not 1"},
                      // Found by the device fuzzer: a device whose smallest channel count is 0
                      // was opened with period buffers of 0 bytes.
                      UnusableCase{"NoChannels", caps_with(true, true, 0), "",
                                   "set_alsa_param: USB Playback runs with no channels"},
                      // Rates whose 10 ms and 80 ms wrap in 32 bits to periods the pumps could
                      // hold (1000 and 8000 frames; 160 and 1280 frames, which the device fuzzer
                      // found for a capture range from 2147499648 Hz): no 10 ms period.
                      UnusableCase{"FuzzedRateThatWrapsTo160Frames", caps_at(2147499648U), "",
                                   "set_alsa_param: rate 2147499648 is too high for 10 ms periods"},
                      UnusableCase{"RateThatWrapsThePeriod", caps_at(429596730U), "",
                                   "set_alsa_param: rate 429596730 is too high for 10 ms periods"},
                      UnusableCase{"FourGigahertz", caps_at(4000000000U), "",
                                   "set_alsa_param: rate 4000000000 is too high for 10 ms periods"}),
    [](const ::testing::TestParamInfo<UnusableCase> &p) { return p.param.name; });

// The fallback works here because the device accepts one channel. The same failure on a
// stereo-only device is refused in the table above.
TEST_F(StreamSetup, AFailedChannelQueryFallsBackToMono) {
    snd_pcm_t *pcm = open(SND_PCM_STREAM_CAPTURE);
    alsa.fail("snd_pcm_hw_params_get_channels_min", -5);
    uint32_t rate = 0;
    support::StdoutCapture out;
    EXPECT_EQ(alsa_usb::set_alsa_param("USB Capture", pcm, 48000, &rate, 0), 0);
    // The line shows the fallback value, just as if the device had answered 1.
    EXPECT_THAT(support::grep(out.lines(), "got min nr of channels"),
                ElementsAre("set_alsa_param: got min nr of channels 1"));
    EXPECT_EQ(alsa_usb::channel_count[1].load(), 1U);
    EXPECT_EQ(fake_of(pcm)->channels(), 1U);
}

// The null check comes after the title line and before anything else, so the three values set here
// serve as markers that must survive the call.
TEST_F(StreamSetup, NullHandleMakesNoCallAndTouchesNoState) {
    alsa_usb::channel_count[0] = 5;
    isB129 = 1;
    uint32_t rate = 77;
    support::StdoutCapture out;
    EXPECT_EQ(alsa_usb::set_alsa_param("USB Playback", nullptr, 48000, &rate, 1), -22);
    EXPECT_THAT(out.lines(), ElementsAre("setting ALSA parameters for USB Playback"));
    EXPECT_THAT(alsa.calls(), IsEmpty());
    EXPECT_EQ(alsa_usb::channel_count[0].load(), 5U);
    // A flag that is not used up stays set and still applies to the next setup that has a real
    // handle.
    EXPECT_EQ(isB129, 1);
    EXPECT_EQ(rate, 77U);
}

TEST_F(StreamSetup, MonoSetupPrintsNothingAndLeavesBufferAndAvailMinAlone) {
    snd_pcm_t *pcm = open(SND_PCM_STREAM_PLAYBACK);
    support::StdoutCapture out;
    // 44000 is on neither device rate: 48000 is 4000 away and 16000 is 28000 away. The period must
    // then be 480, from the chosen 48000, and not 440 from the request.
    EXPECT_EQ(set_hw_params(pcm, 44000), 0);
    EXPECT_THAT(out.lines(), IsEmpty());
    // This setup fixes the period but leaves the buffer size and avail min to alsa-lib, unlike
    // set_alsa_param.
    EXPECT_EQ(alsa.count("snd_pcm_hw_params_set_buffer_size"), 0);
    EXPECT_EQ(alsa.count("snd_pcm_sw_params_set_avail_min"), 0);
    fake::Pcm *dev = fake_of(pcm);
    EXPECT_EQ(dev->channels(), 1U);
    EXPECT_EQ(dev->rate(), 48000U) << "nearest of 16000 and 48000";
    EXPECT_EQ(dev->period(), 480U) << "the period follows the rate chosen";
    EXPECT_EQ(dev->start_threshold(), 480U);
}

// The same kind of table as for set_alsa_param, with different expectations: here the access,
// format and channel setters are examined too.
class MonoSetupFailure : public StreamSetup, public ::testing::WithParamInterface<FailCase> {};

TEST_P(MonoSetupFailure, PrintsItsLineAndReturnsTheCode) {
    const FailCase &c = GetParam();
    snd_pcm_t *pcm = open(SND_PCM_STREAM_PLAYBACK);
    alsa.fail(c.call, c.code);
    support::StdoutCapture out;
    EXPECT_EQ(set_hw_params(pcm, 48000), c.result);
    // The mono setup is silent on success, so the message of the failing step must be the whole
    // output.
    EXPECT_THAT(out.lines(), ElementsAre(c.last_line));
}

// In each of these rows the result equals the injected code; snd_pcm_hw_params returns its -5
// here, where set_alsa_param gives -1.
INSTANTIATE_TEST_SUITE_P(
    Steps, MonoSetupFailure,
    ::testing::Values(
        FailCase{"snd_pcm_hw_params_set_access", -22, "snd_pcm_hw_params_set_access failed with Invalid argument", -22},
        FailCase{"snd_pcm_hw_params_set_format", -22, "snd_pcm_hw_params_set_format failed with Invalid argument", -22},
        FailCase{"snd_pcm_hw_params_set_channels", -22, "snd_pcm_hw_params_set_channels failed with Invalid argument",
                 -22},
        FailCase{"snd_pcm_hw_params_set_rate_near", -22,
                 "snd_pcm_hw_params_set_rate_near failed with Invalid argument", -22},
        FailCase{"snd_pcm_hw_params_set_period_size", -22,
                 "snd_pcm_hw_params_set_period_size failed with Invalid argument", -22},
        FailCase{"snd_pcm_hw_params", -5, "unable to set hw parameters: Input/output error", -5},
        FailCase{"snd_pcm_sw_params_current", -16, "Unable to determine current swparams for  Device or resource busy",
                 -16},
        FailCase{"snd_pcm_sw_params_set_start_threshold", -22, "Unable to set start threshold for  Invalid argument",
                 -22},
        FailCase{"snd_pcm_sw_params", -5, "Unable to set sw params for Input/output error", -5}));

// At 429596730 Hz the 10 ms product wraps in 32 bits to a 1000-frame
// period, which was applied as if it were 10 ms.
TEST_F(StreamSetup, MonoSetupRefusesARateWhosePeriodWraps) {
    snd_pcm_t *pcm = open(SND_PCM_STREAM_PLAYBACK, caps_at(429596730U));
    support::StdoutCapture out;
    // The request is an ordinary 48000, so the refusal has to come from the rate the device gave
    // and not from the argument.
    EXPECT_EQ(set_hw_params(pcm, 48000), -22);
    EXPECT_THAT(out.lines(), ElementsAre("set_hw_params: rate 429596730 is too high for 10 ms periods"));
    // The check stands before the period step, so no wrapped value reaches the device, and the
    // stream is left unconfigured.
    EXPECT_EQ(alsa.count("snd_pcm_hw_params_set_period_size"), 0);
    EXPECT_FALSE(fake_of(pcm)->configured());
}

TEST_F(StreamSetup, MonoSetupRefusesANullHandle) {
    support::StdoutCapture out;
    EXPECT_EQ(set_hw_params(nullptr, 48000), -22);
    // This setup prints a line of its own for a null handle, while set_alsa_param prints only its
    // title line.
    EXPECT_THAT(out.lines(), ElementsAre("set_hw_params: no PCM handle"));
    EXPECT_THAT(alsa.calls(), IsEmpty());
}

}  // namespace
