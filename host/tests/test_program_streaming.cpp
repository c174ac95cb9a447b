// alsa-usb-host's run command streaming for real: the library's own code
// (open, pumps, connect, close) linked with the fake alsa-lib, whose PCMs
// run on a real-time clock (the speaker takes 48 frames a millisecond, the
// microphone delivers a ramp at the same pace), and the program's host
// services and host units.  Each test is one run of the command as main()
// would make it, checked at the device end: what the speaker received,
// what the recording holds, what was left open.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "alsa_usb.h"
#include "alsa_usb_drift.h"
#include "app/audio.h"
#include "app/commands.h"
#include "app/exit_codes.h"
#include "fake_alsa.h"
#include "fake_sleep.h"
#include "realtime.h"
#include "services/services.h"

namespace alsa_usb_host {
namespace {

constexpr uint32_t kRate = 48000;
constexpr std::size_t kPrefillFrames = 8 * 480;  // the playback pump's 80 ms of silence
const char *const kPcm = "hw:1,0";
constexpr std::size_t kMinimumFrames = 10 * 480;  // what a one-second run moves at the very least

// The library initialises the shared memory once per process, so the whole
// test program keeps one region; each run empties the rings it uses.  The
// stop signals are blocked here, before any thread exists, as main() does.
class ProcessRegion : public ::testing::Environment {
public:
    void SetUp() override {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        RegionLayout layout{};
        for (uint32_t &c : layout.capacity) {
            c = capacity_for_rate(kRate);
        }
        std::string error;
        region_.reset(SharedRegion::create("/alsa-usb-host-streaming." + std::to_string(getpid()), layout, error));
        ASSERT_NE(region_, nullptr) << error;
        services_use_region(region_.get());
    }
    void TearDown() override {
        services_release();
        region_.reset();
    }
    static SampleRing *ring(int unit, Direction d) { return region_->ring(unit, d); }

private:
    static std::unique_ptr<SharedRegion> region_;
};
std::unique_ptr<SharedRegion> ProcessRegion::region_;
const auto *const region_env = ::testing::AddGlobalTestEnvironment(new ProcessRegion);

std::string read_fd(int fd) {
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

class Streaming : public ::testing::Test {
protected:
    void SetUp() override {
        if (!support::realtime_allowed()) {
            GTEST_SKIP() << support::kRealtimeRefused;
        }
        alsa_.reset();
        alsa_.set_recording(false);
        fake::CardSpec usb = fake::card(1, "Headset", "Generic USB Audio Headset at usb-0000:00:14.0-2");
        usb.devices[0].playback.channels_min = 2;  // the speaker plays left/right pairs
        usb.devices[0].capture.channels_min = 2;   // the microphone delivers two channels
        alsa_.add_card(fake::card(0, "PCH", "HDA Intel PCH at 0xf7f10000 irq 32", "ALC892 Analog"));
        alsa_.add_card(usb);
        dir_ = std::filesystem::temp_directory_path() / ("alsa-usb-host-streaming." + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (device_.joinable()) {
            device_.join();
        }
        fake::stop_realtime_clock();
        EXPECT_EQ(alsa_.open_pcm_count(), 0) << "every PCM the run opened is closed";
        for (int unit = 0; unit < MAX_UNITS; ++unit) {
            EXPECT_EQ(g_ChannelInstance[unit], CHANNEL_FREE);
            EXPECT_EQ(ProcessRegion::ring(unit, Direction::kSsr)->attachments.load(), 0U);
            EXPECT_EQ(ProcessRegion::ring(unit, Direction::kSsw)->attachments.load(), 0U);
        }
        alsa_.reset();
        std::filesystem::remove_all(dir_);
        // The fill is library-wide: the next test starts from the default.
        (void)libalsa_set_playback_prefill(8);
    }

    // Starts the device: once the library has opened the unit's PCMs, both
    // run on the real-time clock.  `then` runs afterwards on the same thread.
    void start_device(std::function<void(fake::Pcm &playback)> then = {}, double ppm = 0) {
        device_ = std::thread([this, then, ppm] {
            fake::Pcm *playback = nullptr;
            fake::Pcm *capture = nullptr;
            fake::wait_until([&] {
                playback = alsa_.find(kPcm, SND_PCM_STREAM_PLAYBACK);
                capture = alsa_.find(kPcm, SND_PCM_STREAM_CAPTURE);
                return playback != nullptr && capture != nullptr;
            });
            ASSERT_NE(playback, nullptr);
            ASSERT_NE(capture, nullptr);
            playback->set_clock_ppm(ppm);
            capture->set_clock_ppm(ppm);
            playback->set_clock(fake::Clock::kRealtime);
            capture->set_clock(fake::Clock::kRealtime);
            if (then) {
                then(*playback);
            }
        });
    }

    // One run of the command with its output caught; returns the exit code.
    // run_switches_ gets the calling thread's voluntary context switches
    // during the run: how often the host's own thread went to sleep.
    int run(Options options) {
        options.command = Command::kRun;
        options.units = {0};
        const int out_fd = memfd_create("out", 0);
        const int err_fd = memfd_create("err", 0);
        int code = -1;
        {
            SignalWatch signals;
            Console console(out_fd, err_fd);
            std::string error;
            std::unique_ptr<LibraryOutput> output = LibraryOutput::start(console, error);
            EXPECT_NE(output, nullptr) << error;
            LibraryApi api;
            api.pcm_open = libalsa_pcm_open;
            api.set_appthread_priority = libalsa_set_appthread_priority;
            api.set_playback_prefill = libalsa_set_playback_prefill;
            api.pcm_connect = libalsa_pcm_connect;
            api.pcm_close = libalsa_pcm_close;
            api.set_usb_path = setUSBpath;
            api.pcm_status = libalsa_pcm_status;
            HostContext host{console, api, *output, signals};
            if (before_run_) {
                before_run_();
            }
            rusage before{};
            getrusage(RUSAGE_THREAD, &before);
            code = run_command(options, host);
            rusage after{};
            getrusage(RUSAGE_THREAD, &after);
            run_switches_ = after.ru_nvcsw - before.ru_nvcsw;
        }
        out_ = read_fd(out_fd);
        err_ = read_fd(err_fd);
        close(out_fd);
        close(err_fd);
        return code;
    }

    // The speaker's left channel, after checking that right equals left.
    std::vector<int16_t> speaker_mono() {
        fake::Pcm *playback = alsa_.find(kPcm, SND_PCM_STREAM_PLAYBACK);
        EXPECT_NE(playback, nullptr);
        if (playback == nullptr) {
            return {};
        }
        EXPECT_EQ(playback->channels(), 2U);
        const std::vector<int16_t> stereo = playback->written();
        std::vector<int16_t> mono(stereo.size() / 2);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < mono.size(); ++i) {
            mono[i] = stereo[2 * i];
            differ += stereo[2 * i] != stereo[2 * i + 1] ? 1U : 0U;
        }
        EXPECT_EQ(differ, 0U) << "each mono sample goes to both channels";
        return mono;
    }

    fake::Alsa &alsa_ = fake::Alsa::get();
    std::filesystem::path dir_;
    std::thread device_;
    std::function<void()> before_run_;
    std::string out_;
    std::string err_;
    long run_switches_ = 0;
};

std::vector<int16_t> slice(const std::vector<int16_t> &v, std::size_t from, std::size_t to) {
    return std::vector<int16_t>(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}

// Where a running ramp (+1 a sample, modulo 2^15) breaks.
std::vector<std::size_t> ramp_breaks(const std::vector<int16_t> &s, std::size_t from) {
    std::vector<std::size_t> breaks;
    for (std::size_t i = from + 1; i < s.size(); ++i) {
        if (s[i] != static_cast<int16_t>((s[i - 1] + 1) & 0x7fff)) {
            breaks.push_back(i);
        }
    }
    return breaks;
}

std::string describe_breaks(const std::vector<int16_t> &s, const std::vector<std::size_t> &breaks) {
    std::string text;
    for (std::size_t i : breaks) {
        text += " at " + std::to_string(i) + ": " + std::to_string(s[i - 1]) + " -> " + std::to_string(s[i]) + ";";
    }
    return text;
}

std::size_t count_of(const std::string &text, const std::string &word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        ++n;
    }
    return n;
}

// One line of a --fifo-trace file.
struct TraceEvent {
    uint64_t ns;
    std::string fifo;
    char op;
    uint32_t count;
    uint32_t index;
};

std::vector<TraceEvent> read_trace(const std::string &path) {
    std::vector<TraceEvent> events;
    std::FILE *f = std::fopen(path.c_str(), "r");
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) {
        return events;
    }
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '#') {
            continue;
        }
        unsigned long long ns = 0;
        unsigned unit = 9;
        char fifo[4] = {};
        char op = 0;
        unsigned count = 0;
        unsigned index = 0;
        EXPECT_EQ(std::sscanf(line, "%llu %u %3s %c %u %u", &ns, &unit, fifo, &op, &count, &index), 6) << line;
        EXPECT_EQ(unit, 0U);
        events.push_back(TraceEvent{ns, fifo, op, count, index});
    }
    std::fclose(f);
    return events;
}

// The speaker's compensator at kRate: its delay at ratio 1, and the lead
// the host gives SSW by default (one period, or the target in whole periods
// if that is more).
struct SpeakerCompensator {
    std::size_t delay = 0;
    std::size_t lead_frames = 0;
};
SpeakerCompensator speaker_compensator() {
    alsa_usb_drift_config config{};
    alsa_usb_drift_config_init(&config, ALSA_USB_DRIFT_PLAYBACK, kRate);
    alsa_usb_drift *drift = alsa_usb_drift_create(&config);
    EXPECT_NE(drift, nullptr);
    SpeakerCompensator c;
    c.delay = drift != nullptr ? alsa_usb_drift_delay_frames(drift) : 0;
    c.lead_frames = std::max<std::size_t>(480, (config.target_fill + 479) / 480 * 480);
    alsa_usb_drift_destroy(drift);
    return c;
}

// After the pump's silence and the host's lead of silent periods, the
// speaker receives exactly the host's tone, sample for sample; the host's
// thread sleeps once a period (its turns on the clock), and the status line
// comes once a second.
class ToneWithLead : public Streaming, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(ToneWithLead, SpeakerGetsTheLeadThenTheExactToneAtThePeriodsCadence) {
    const uint32_t lead = GetParam();
    start_device();
    Options options;
    options.source = Source::kTone;
    options.tone_hz = 1000;
    options.seconds = 1.5;
    options.ssw_lead = lead;
    options.drift_compensation = false;  // the host's own samples, unresampled
    ASSERT_EQ(run(options), kExitOk) << err_;

    const std::vector<int16_t> speaker = speaker_mono();
    const std::size_t silence = kPrefillFrames + lead * 480;
    // How much 1.5 s of wall-clock time moves depends on the machine's
    // load; what moved must be exact.
    ASSERT_GT(speaker.size(), silence + kMinimumFrames);
    EXPECT_EQ(slice(speaker, 0, silence), std::vector<int16_t>(silence, 0));
    std::vector<int16_t> expected(speaker.size() - silence);
    ToneSource(1000, kRate, -12).fill(expected.data(), expected.size());
    std::size_t first_difference = expected.size();
    for (std::size_t i = 0; i < expected.size() && first_difference == expected.size(); ++i) {
        first_difference = speaker[silence + i] != expected[i] ? i : first_difference;
    }
    EXPECT_EQ(first_difference, expected.size()) << "the speaker's samples depart from the tone there";

    // 150 turns, plus what opening, connecting and closing wait for; the
    // former 2 ms turns made about 750.  Load adds involuntary switches,
    // never voluntary ones.
    EXPECT_LT(run_switches_, 150 + 60) << "the host's thread went to sleep this often";
    EXPECT_EQ(count_of(err_, "  out "), 1U) << "one status line a second: " << err_;
    EXPECT_EQ(count_of(err_, "  drift --  "), 1U) << "no drift figure before 30 s of streaming: " << err_;
    EXPECT_NE(out_.find("Summary:"), std::string::npos) << out_;
    EXPECT_NE(out_.find("on card 1"), std::string::npos) << out_;
}

INSTANTIATE_TEST_SUITE_P(Leads, ToneWithLead, ::testing::Values(0U, 1U, 2U),
                         [](const ::testing::TestParamInfo<uint32_t> &param) {
                             return "Lead" + std::to_string(param.param);
                         });

// --prefill reaches the library before connect: the pump writes that many
// periods of silence, then the host's lead and its exact tone, and raises
// the wake-up threshold so that the device's queue is refilled once it is
// down to one period less than the fill.  Unset, the call is never made and
// the pump keeps the whole buffer full (its threshold one period).
struct PrefillCase {
    const char *name;
    std::optional<int32_t> prefill;
    std::size_t silent_periods;      // the pump's fill of silence, before the lead
    snd_pcm_uframes_t periods_left;  // queued when poll reports room: buffer - avail_min
};

class PrefillReachesTheLibrary : public Streaming, public ::testing::WithParamInterface<PrefillCase> {};

TEST_P(PrefillReachesTheLibrary, FillOfSilenceThenTheToneAndTheWakeUpThreshold) {
    const PrefillCase &c = GetParam();
    start_device();
    Options options;
    options.source = Source::kTone;
    options.tone_hz = 1000;
    options.seconds = 1.0;
    options.prefill = c.prefill;
    // The samples as they are: the fill is counted in whole periods.
    options.drift_compensation = false;
    ASSERT_EQ(run(options), kExitOk) << err_;

    fake::Pcm *playback = alsa_.find(kPcm, SND_PCM_STREAM_PLAYBACK);
    ASSERT_NE(playback, nullptr);
    EXPECT_EQ(playback->buffer() - playback->avail_min(), c.periods_left * playback->period());
    const std::vector<int16_t> speaker = speaker_mono();
    const std::size_t silence = (c.silent_periods + options.ssw_lead) * 480;
    ASSERT_GT(speaker.size(), silence + kMinimumFrames);
    EXPECT_EQ(slice(speaker, 0, silence), std::vector<int16_t>(silence, 0));
    std::vector<int16_t> expected(speaker.size() - silence);
    ToneSource(1000, kRate, -12).fill(expected.data(), expected.size());
    EXPECT_EQ(slice(speaker, silence, speaker.size()), expected) << "the tone comes right after the silence";
    EXPECT_EQ(out_.find("libalsa_set_playback_prefill"), std::string::npos) << "no refusal: " << out_;
    // The fake's PCMs have no kernel substream: the status line says so.
    // Its capture pump writes SSR, and the line times those writes.
    EXPECT_TRUE(std::regex_search(err_, std::regex(R"(%  queue -  capture gap [0-9]+\.[0-9] ms  library)"))) << err_;
}

INSTANTIATE_TEST_SUITE_P(Fills, PrefillReachesTheLibrary,
                         ::testing::Values(PrefillCase{"Unset", std::nullopt, 8, 7},
                                           PrefillCase{"Two", 2, 2, 1}, PrefillCase{"Four", 4, 4, 3}),
                         [](const ::testing::TestParamInfo<PrefillCase> &param) { return param.param.name; });

// The microphone's ramp, two channels down-mixed by the library, lands in
// the WAV file whole: continuous, whole periods, at the capture rate.
TEST_F(Streaming, RecordingHoldsWhatTheMicrophoneDelivered) {
    start_device();
    Options options;
    options.record_path = (dir_ / "mic.wav").string();
    options.seconds = 1.0;
    options.drift_compensation = false;  // the pump's periods as they are
    ASSERT_EQ(run(options), kExitOk) << err_;

    SF_INFO info{};
    SNDFILE *file = sf_open(options.record_path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, static_cast<int>(kRate));
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<int16_t> samples(static_cast<std::size_t>(info.frames));
    EXPECT_EQ(sf_read_short(file, samples.data(), info.frames), info.frames);
    sf_close(file);

    EXPECT_GT(samples.size(), kMinimumFrames);
    EXPECT_EQ(samples.size() % 480, 0U) << "the capture pump writes whole periods";
    // A stall of the machine can overrun the device; the library then
    // prepares the stream again, and the fake microphone's ramp starts
    // again at 0.  That is the only break allowed, and it falls between two
    // periods, because the library hands over whole periods only.
    std::vector<std::size_t> bad;
    for (std::size_t at : ramp_breaks(samples, 0)) {
        if (samples[at] != 0 || at % 480 != 0) {
            bad.push_back(at);
        }
    }
    EXPECT_TRUE(bad.empty()) << describe_breaks(samples, bad) << "\n" << out_;
    EXPECT_NE(out_.find("recording: " + options.record_path), std::string::npos) << out_;
}

TEST_F(Streaming, LoopbackSendsTheMicrophoneToTheSpeaker) {
    start_device();
    Options options;
    options.source = Source::kLoopback;
    options.seconds = 1.0;
    ASSERT_EQ(run(options), kExitOk) << err_;
    const std::vector<int16_t> speaker = speaker_mono();
    ASSERT_GT(speaker.size(), kPrefillFrames + kMinimumFrames);
    // The microphone's samples in their order: the ramp may start again at
    // 0 (the device was restarted after a stall) or skip ahead (the speaker
    // side fell behind and the host dropped what SSW could not take), but
    // never repeats or goes back.
    std::vector<std::size_t> bad;
    for (std::size_t at : ramp_breaks(speaker, kPrefillFrames)) {
        const int skipped = (speaker[at] - speaker[at - 1] - 1 + 0x8000) & 0x7fff;
        if (speaker[at] != 0 && skipped >= 0x4000) {
            bad.push_back(at);
        }
    }
    EXPECT_TRUE(bad.empty()) << describe_breaks(speaker, bad) << "\n" << out_;
    // The host runs on its own clock: silence until the microphone's first
    // samples, then never silence put in between them (the ramp holds no
    // two zeros in a row, even where the device restarts it).
    std::size_t first = kPrefillFrames;
    while (first < speaker.size() && speaker[first] == 0) {
        ++first;
    }
    ASSERT_LT(first, speaker.size());
    std::size_t doubled_zeros = 0;
    for (std::size_t i = first + 1; i < speaker.size(); ++i) {
        doubled_zeros += speaker[i] == 0 && speaker[i - 1] == 0 ? 1U : 0U;
    }
    EXPECT_EQ(doubled_zeros, 0U) << "silence inside the microphone's sound";
    // Both directions run on the one device clock: nothing to compensate.
    EXPECT_EQ(count_of(err_, "so no drift compensation"), 1U) << err_;
    EXPECT_EQ(count_of(err_, "  comp SSW "), 0U) << err_;
}

// The FIFO trace of a loopback run: both sides of both rings, whole
// periods on the pumps' sides, no period read from SSW before the host's
// write that completed it, and as many SSW reads as the run counted
// periods to the speaker.
TEST_F(Streaming, FifoTraceRecordsEveryTransferOfBothSides) {
    start_device();
    Options options;
    options.source = Source::kLoopback;
    options.seconds = 1.0;
    options.fifo_trace_path = (dir_ / "trace.txt").string();
    ASSERT_EQ(run(options), kExitOk) << err_;

    const std::vector<TraceEvent> events = read_trace(options.fifo_trace_path);
    ASSERT_FALSE(events.empty());

    std::map<std::string, std::size_t> kinds;
    uint64_t last_ns = 0;
    uint32_t ssw_written = 0;
    uint32_t ssr_written = 0;
    for (const TraceEvent &e : events) {
        const std::string kind = e.fifo + " " + e.op;
        ++kinds[kind];
        EXPECT_GE(e.ns, last_ns) << "in time order";
        last_ns = e.ns;
        if (kind == "ssr w" || kind == "ssw r") {
            EXPECT_EQ(e.count, 480U) << kind << ": the pumps move whole periods";
        }
        if (kind == "ssw w") {
            ssw_written = e.index;
        } else if (kind == "ssw r") {
            EXPECT_LE(e.index, ssw_written) << "a period read from SSW before it was whole, at " << e.ns;
        } else if (kind == "ssr w") {
            ssr_written = e.index;
        } else if (kind == "ssr r") {
            EXPECT_LE(e.index, ssr_written) << "the host read from SSR what was not written, at " << e.ns;
        }
    }
    for (const char *kind : {"ssr w", "ssr r", "ssw w", "ssw r"}) {
        EXPECT_GT(kinds[kind], 10U) << kind;
    }
    EXPECT_NE(out_.find(" " + std::to_string(kinds["ssw r"]) + " periods to the speaker"), std::string::npos)
        << kinds["ssw r"] << " SSW reads\n" << out_;
    EXPECT_NE(out_.find("FIFO trace: " + options.fifo_trace_path + " (" + std::to_string(events.size()) +
                        " transfers)"),
              std::string::npos)
        << out_;
}

// Loopback at its default lead of two periods: the playback pump finds a
// whole period each time the device has room and waits in the device's
// poll, never in its 1 ms looks at SSW (the usleep calls of 1 ms; the
// capture pump makes them only when SSR is full, which a loopback never lets
// happen), wherever the host's turn falls against the two pumps' periods.
// At a lead of one period some runs of this test made 140 looks a second.
TEST_F(Streaming, LoopbackPlaybackPumpFindsAWholePeriodAtEveryTake) {
    uint64_t looks = 0;
    start_device([&looks](fake::Pcm &) {
        // A second's window after half a second of streaming.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const uint64_t before = fake::sleeps(1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        looks = fake::sleeps(1000) - before;
    });
    Options options;
    options.source = Source::kLoopback;
    options.ssw_lead = kLoopbackSswLead;
    options.seconds = 2.0;
    ASSERT_EQ(run(options), kExitOk) << err_;
    device_.join();
    // 100 periods in the window; a stall of the test machine may cost a
    // few looks once.
    EXPECT_LE(looks, 5U) << "the playback pump's 1 ms looks at SSW in 100 periods\n" << out_;
    // 200 turns and what opening, connecting and closing wait for, as for the tone.
    EXPECT_LT(run_switches_, 200 + 60) << "the host's thread went to sleep this often";
}

// --play ends the run by itself once the file has been played, its last
// period padded with silence.
class PlayedFile : public Streaming, public ::testing::WithParamInterface<bool> {};

TEST_P(PlayedFile, ReachesTheDeviceWholeAndEndsTheRun) {
    const bool compensate = GetParam();
    const std::string path = (dir_ / "clip.wav").string();
    std::vector<int16_t> clip(12345);
    for (std::size_t i = 0; i < clip.size(); ++i) {
        clip[i] = static_cast<int16_t>((i * 37) % 20000 - 10000);
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(kRate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    sf_write_short(file, clip.data(), static_cast<sf_count_t>(clip.size()));
    sf_close(file);

    start_device();
    Options options;
    options.source = Source::kFile;
    options.play_path = path;
    options.drift_compensation = compensate;
    ASSERT_EQ(run(options), kExitOk) << err_;

    const std::vector<int16_t> speaker = speaker_mono();
    // The pump's silence and the default lead of one period; with
    // compensation also the three seconds in which the stream shows itself
    // steady (the fake's is from the start) and the compensator's delay.
    // The clip's first sample is not 0.
    const std::size_t plain_start = kPrefillFrames + 480;
    const auto first = std::find_if(speaker.begin(), speaker.end(), [](int16_t v) { return v != 0; });
    const std::size_t start = static_cast<std::size_t>(first - speaker.begin());
    if (compensate) {
        EXPECT_GE(start, plain_start + 290 * 480) << "the stream's first three seconds are silence";
        EXPECT_LE(start, plain_start + 310 * 480 + speaker_compensator().delay);
    } else {
        EXPECT_EQ(start, plain_start);
    }
    ASSERT_GE(speaker.size(), start + clip.size()) << "the file's end is missing";
    EXPECT_EQ(speaker.size() % 480, 0U);
    // The fake device keeps the host's rate exactly, so with compensation
    // too the correction stays 0 and the samples pass unchanged; but on a
    // loaded machine a late turn of the host or of the fake's pump moves
    // the fill the loop sees, and it may correct for a while (it says so in
    // its summary).  Then the clip is resampled: its end must still come
    // out of the compensator's delay, followed by silence.
    const bool resampled = out_.find("the speaker resampled on 0 turns") == std::string::npos;
    if (!compensate || !resampled) {
        EXPECT_EQ(slice(speaker, start, start + clip.size()), clip) << out_ << err_;
        EXPECT_EQ(slice(speaker, start + clip.size(), speaker.size()),
                  std::vector<int16_t>(speaker.size() - start - clip.size(), 0));
    } else {
        std::size_t last_sound = start;
        for (std::size_t i = start; i < speaker.size(); ++i) {
            last_sound = std::abs(speaker[i]) > 100 ? i : last_sound;
        }
        EXPECT_GE(last_sound + 3, start + clip.size()) << "the file's end stayed in the compensator";
        EXPECT_LE(last_sound, start + clip.size() + 16);
    }
    // The file's last samples are pushed out of the compensator's delay,
    // its last period is made whole, and then the run ends.
    EXPECT_LT(speaker.size(), start + clip.size() + (compensate ? 3 : 1) * 480);
}

INSTANTIATE_TEST_SUITE_P(Compensation, PlayedFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return param.param ? std::string("Compensated") : std::string("Plain");
                         });

// A headset whose crystal runs 1000 ppm slow: the host's periods pile up
// in SSW by 48 samples a second unless the compensator resamples them.
// The rings' fills are sampled through the run; compared over two windows
// of ten seconds, after the loop has settled, they stay put with
// compensation (and near its targets) and SSW grows without.
// An xrun while compensating: the library's underrun line restarts the
// compensators, which start again at the pumps' next transfer; the tone
// comes back after the recovery's pause, not after the seconds a new
// stream waits to show itself steady.
TEST_F(Streaming, CompensatedToneComesBackSoonAfterAnXrun) {
    start_device([](fake::Pcm &playback) {
        // Five seconds in: the compensators have started (after 3 s).
        fake::wait_until([&] { return playback.written_frames() > kPrefillFrames + 5 * kRate; }, 20000);
        playback.set_state(SND_PCM_STATE_XRUN);
    });
    Options options;
    options.source = Source::kTone;
    options.tone_hz = 1000;
    options.seconds = 9;
    ASSERT_EQ(run(options), kExitOk) << err_;
    ASSERT_NE(out_.find("underrun"), std::string::npos) << "the fake's xrun made no line: " << out_;
    const std::vector<int16_t> speaker = speaker_mono();
    const auto first = std::find_if(speaker.begin(), speaker.end(), [](int16_t v) { return v != 0; });
    ASSERT_NE(first, speaker.end()) << "no tone at all";
    // The longest run of silence once the tone has started (a zero
    // crossing of the tone is a sample or two).
    std::size_t longest = 0, run_length = 0;
    for (auto it = first; it != speaker.end(); ++it) {
        run_length = *it == 0 ? run_length + 1 : 0;
        longest = std::max(longest, run_length);
    }
    EXPECT_GT(speaker.end() - first, static_cast<std::ptrdiff_t>(5 * kRate)) << "the tone ran from 3 s on";
    EXPECT_LT(longest, kRate / 2) << "silence after the xrun: " << longest << " samples\n" << out_;
}

struct DriftCase {
    bool compensate;
    bool stall;  // both pumps held back 40 ms once, 14 s in (before the windows)
};

class DriftingDevice : public Streaming, public ::testing::WithParamInterface<DriftCase> {};

TEST_P(DriftingDevice, CompensationHoldsTheFillsWhereWithoutItSswGrows) {
    const bool compensate = GetParam().compensate;
    constexpr double kPpm = -1000;
    // The compensators start about 3 s in, once the fake's stream has shown
    // itself steady; the windows are 15 to 25 s and 25 to 35 s after that.
    constexpr double kSeconds = 38;
    struct Window {
        double from, to;
        double ssw = 0, ssr = 0;
        uint64_t samples = 0;
    };
    Window early{18, 28};
    Window late{28, 38};
    std::atomic<bool> sampling{true};
    std::thread sampler;
    before_run_ = [&] {
        sampler = std::thread([&] {
            const auto t0 = std::chrono::steady_clock::now();
            SampleRing *ssw = ProcessRegion::ring(0, Direction::kSsw);
            SampleRing *ssr = ProcessRegion::ring(0, Direction::kSsr);
            while (sampling.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                for (Window *w : {&early, &late}) {
                    if (t >= w->from && t < w->to) {
                        w->ssw += ring_available(*ssw);
                        w->ssr += ring_available(*ssr);
                        ++w->samples;
                    }
                }
            }
        });
    };
    std::function<void(fake::Pcm &)> stall;
    if (GetParam().stall) {
        // Each pump's next write or read takes 40 ms: SSW cannot take the
        // host's periods for a few turns and SSR's reads come short, then
        // both pumps catch up.  The host makes up the periods it waited
        // with and the compensator drops SSR's late samples; without that
        // SSR stood 2 to 3 periods high and the loop's rate was off for
        // longer than the windows (as ThreadSanitizer's own stall showed).
        stall = [this](fake::Pcm &) {
            std::this_thread::sleep_for(std::chrono::seconds(14));
            alsa_.delay("snd_pcm_writei", 40000);
            alsa_.delay("snd_pcm_readi", 40000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            alsa_.delay("snd_pcm_writei", 0);
            alsa_.delay("snd_pcm_readi", 0);
        };
    }
    start_device(stall, kPpm);
    Options options;
    options.source = Source::kTone;
    options.tone_hz = 1000;
    options.seconds = kSeconds;
    options.drift_compensation = compensate;
    const int code = run(options);
    sampling.store(false);
    sampler.join();
    ASSERT_EQ(code, kExitOk) << err_;
    ASSERT_GT(early.samples, 100U);
    ASSERT_GT(late.samples, 100U);
    const double ssw_early = early.ssw / static_cast<double>(early.samples);
    const double ssw_late = late.ssw / static_cast<double>(late.samples);
    const double ssr_late = late.ssr / static_cast<double>(late.samples);
    const double ssr_early = early.ssr / static_cast<double>(early.samples);
    const std::string fills = "SSW " + std::to_string(ssw_early) + " -> " + std::to_string(ssw_late) + ", SSR " +
                              std::to_string(ssr_early) + " -> " + std::to_string(ssr_late) + "\n" + err_;
    // A machine that holds the host's own thread back by more than the
    // periods it makes up (its clock then drops them, a jump the loop must
    // relearn), or by a period or more while the device's buffers ran dry,
    // has not run this in real time: it measures the machine, not the
    // compensator.  A compensator that starves SSW on its own shows as an
    // xrun without the host's thread late, and fails below.
    unsigned underruns = 0, wait_underruns = 0, overruns = 0, turns = 0, late_turns = 0, dropped = 0;
    const std::size_t library_line = out_.find("  library: ");
    const std::size_t host_line = out_.find("  host: ");
    ASSERT_TRUE(library_line != std::string::npos && host_line != std::string::npos) << out_;
    ASSERT_EQ(std::sscanf(out_.c_str() + library_line, "  library: %u underruns, %u wait underruns, %u overruns",
                          &underruns, &wait_underruns, &overruns),
              3)
        << out_;
    ASSERT_EQ(std::sscanf(out_.c_str() + host_line, "  host: %u turns, %u late by a period or more, %u periods dropped",
                          &turns, &late_turns, &dropped),
              3)
        << out_;
    if (dropped > 0 || (late_turns > 0 && underruns + wait_underruns + overruns > 0)) {
        GTEST_SKIP() << "the machine did not run the host in real time (" << late_turns << " of its turns late, "
                     << dropped << " periods dropped; the library " << underruns + wait_underruns
                     << " underruns and " << overruns << " overruns): this run measures the machine\n"
                     << out_;
    }
    if (!compensate) {
        EXPECT_GT(ssw_late - ssw_early, 300) << "10 s at -1000 ppm put 480 samples more into SSW: " << fills;
        return;
    }
    // Half a period: the loops still swing a little after 15 s (SSR by up to
    // 300 samples in a run under ThreadSanitizer).
    EXPECT_LT(std::abs(ssw_late - ssw_early), 240) << fills;
    EXPECT_LT(std::abs(ssr_late - ssr_early), 240) << fills;
    // Sampled at any moment, a fill is its value at the turn (the target)
    // and up to a period more (SSW, after the turn's write) or less (SSR,
    // after its read).
    alsa_usb_drift_config config{};
    alsa_usb_drift_config_init(&config, ALSA_USB_DRIFT_PLAYBACK, kRate);
    EXPECT_NEAR(ssw_late, config.target_fill + 240.0, 480) << fills;
    alsa_usb_drift_config_init(&config, ALSA_USB_DRIFT_CAPTURE, kRate);
    EXPECT_NEAR(ssr_late, config.target_fill - 240.0, 480) << fills;
    // SSW never full.
    unsigned full = 0, short_samples = 0;
    const std::size_t summary = out_.find("compensation: SSW full on ");
    ASSERT_NE(summary, std::string::npos) << out_;
    ASSERT_EQ(std::sscanf(out_.c_str() + summary, "compensation: SSW full on %u turns, SSR short by %u samples", &full,
                          &short_samples),
              2)
        << out_.substr(summary, 120);
    // A full turn only where the pumps were held back, which shows as SSR
    // reads short by half a period or more (ThreadSanitizer's own stall
    // does that too); a drifting device alone never fills SSW.
    if (GetParam().stall) {
        EXPECT_GT(full + short_samples, 0U) << "the stall did not show: " << out_.substr(summary, 120);
    } else if (short_samples < 240) {
        EXPECT_EQ(full, 0U) << out_.substr(summary, 120);
    }
    // SSR's short samples are recorded, not judged: under ThreadSanitizer
    // both pumps stall about 80 ms once, some 20 s in, and the reads come
    // short by up to 3100 samples then (171 were seen under
    // AddressSanitizer on a loaded machine).  The host makes up the periods
    // SSW could not take and the compensator drops SSR's late samples, so
    // the windows' fills above hold all the same.
    RecordProperty("ssr_short_samples", static_cast<int>(short_samples));
    // The last status line: the measured drift and the correction.
    const std::size_t at = err_.rfind("  comp SSW ");
    ASSERT_NE(at, std::string::npos) << err_;
    double fill = 0, measured = 0, correction = 0, mic_fill = 0, mic_measured = 0, mic_correction = 0;
    unsigned low = 0, high = 0, mean = 0, mic_low = 0, mic_high = 0, mic_mean = 0;
    ASSERT_EQ(std::sscanf(err_.c_str() + at,
                          "  comp SSW %lf (%lf ppm, corr %lf, before %u..%u mean %u) SSR %lf (%lf ppm, corr %lf, "
                          "before %u..%u mean %u)",
                          &fill, &measured, &correction, &low, &high, &mean, &mic_fill, &mic_measured,
                          &mic_correction, &mic_low, &mic_high, &mic_mean),
              12)
        << err_.substr(at, 180);
    // The fills the compensators saw before the last second's transfers:
    // their mean within a period of the target, every turn's within two (a
    // turn's fill moves by a period with whether the pump moved its period
    // just before the turn or just after it, which on a loaded machine the
    // threads' wake-ups decide).
    EXPECT_TRUE(low <= mean && mean <= high) << err_.substr(at, 180);
    EXPECT_TRUE(mic_low <= mic_mean && mic_mean <= mic_high) << err_.substr(at, 180);
    for (const auto &[direction, seen] :
         {std::pair{ALSA_USB_DRIFT_PLAYBACK, std::array{low, mean, high}},
          std::pair{ALSA_USB_DRIFT_CAPTURE, std::array{mic_low, mic_mean, mic_high}}}) {
        alsa_usb_drift_config_init(&config, direction, kRate);
        const double target = config.target_fill;
        EXPECT_NEAR(seen[1], target, 480) << err_.substr(at, 180);
        EXPECT_GE(seen[0] + 960.0, target) << err_.substr(at, 180);
        EXPECT_LE(seen[2], target + 960.0) << err_.substr(at, 180);
    }
    EXPECT_NEAR(measured, kPpm, 150) << fills;
    // The correction is the drift plus what still pulls the fill to its
    // target (2000 ppm a period of error).
    EXPECT_NEAR(correction, kPpm, 600) << fills;
}

INSTANTIATE_TEST_SUITE_P(Compensation, DriftingDevice,
                         ::testing::Values(DriftCase{false, false}, DriftCase{true, false}, DriftCase{true, true}),
                         [](const ::testing::TestParamInfo<DriftCase> &param) {
                             return std::string(!param.param.compensate ? "Plain"
                                                : param.param.stall  ? "CompensatedThroughAStall"
                                                                     : "Compensated");
                         });

TEST_F(Streaming, CtrlCWhileStreamingClosesEverythingAndExits130) {
    start_device([](fake::Pcm &playback) {
        fake::wait_until([&] { return playback.written_frames() > kPrefillFrames + 4800; });
        kill(getpid(), SIGINT);
    });
    Options options;  // no --seconds: until Ctrl-C
    EXPECT_EQ(run(options), kExitInterrupted) << err_;
    EXPECT_NE(err_.find("alsa-usb-host: interrupted by SIGINT"), std::string::npos) << err_;
    EXPECT_NE(out_.find("Summary:"), std::string::npos) << out_;
}

TEST_F(Streaming, CtrlCBeforeStreamingOpensNothing) {
    before_run_ = [] { kill(getpid(), SIGINT); };
    Options options;
    EXPECT_EQ(run(options), kExitInterrupted) << err_;
    EXPECT_TRUE(alsa_.pcms().empty());
    EXPECT_NE(err_.find("interrupted by SIGINT"), std::string::npos) << err_;
}

// A pump that ends on a failed write ends the run with an error; the units
// are closed all the same.
TEST_F(Streaming, PlaybackPumpFailureEndsTheRunWithAnError) {
    start_device();
    alsa_.fail("snd_pcm_writei", -EIO, 30);
    Options options;
    options.seconds = 5.0;
    EXPECT_EQ(run(options), kExitFailure) << err_;
    EXPECT_NE(err_.find("the library's playback pump stopped: I/O error: a write failed"), std::string::npos) << err_;
}

// The run notices a stopped capture pump through libalsa_pcm_status, also
// one that ended at its start with a line the host does not parse.
TEST_F(Streaming, ACapturePumpThatEndsEndsTheRunWithAnError) {
    for (const bool at_start : {false, true}) {
        SCOPED_TRACE(at_start ? "no poll descriptors at start" : "a read fails");
        if (at_start) {
            TearDown();
            SetUp();
            alsa_.cards()[1].devices[0].capture.poll_count = 0;
        } else {
            alsa_.fail("snd_pcm_readi", -EIO, 20);
        }
        start_device();
        Options options;
        options.seconds = 5.0;
        EXPECT_EQ(run(options), kExitFailure) << err_;
        // The code the pump ended on, in words: a start without poll
        // descriptors is not a failed read.
        const std::string expected = at_start ? "the library's capture pump stopped: the PCM gave no poll descriptors "
                                                "at start, or a read was refused as invalid (-22); closing"
                                              : "the library's capture pump stopped: I/O error: a read failed";
        EXPECT_NE(err_.find(expected), std::string::npos) << err_;
    }
}

// --reconnect: a pump that ends makes the run close the unit, look for the
// card, open and connect it again and stream on; the reopened streams carry
// the tone again.
TEST_F(Streaming, ReconnectClosesOpensAndConnectsAgainWhenAPumpStops) {
    start_device([this](fake::Pcm &first) {
        // The reopened PCMs are new ones; they run on the real clock too.
        const fake::Pcm *first_capture = alsa_.find(kPcm, SND_PCM_STREAM_CAPTURE);
        fake::Pcm *playback = nullptr;
        fake::Pcm *capture = nullptr;
        fake::wait_until([&] {
            for (fake::Pcm *p : alsa_.pcms()) {
                const bool playing = p->stream() == SND_PCM_STREAM_PLAYBACK;
                playback = playing && p != &first ? p : playback;
                capture = !playing && p != first_capture ? p : capture;
            }
            return playback != nullptr && capture != nullptr;
        });
        if (playback != nullptr && capture != nullptr) {
            playback->set_clock(fake::Clock::kRealtime);
            capture->set_clock(fake::Clock::kRealtime);
        }
    });
    alsa_.fail("snd_pcm_writei", -EIO, 30);
    Options options;
    options.source = Source::kTone;
    options.tone_hz = 1000;
    options.seconds = 3.0;
    options.reconnect = true;
    options.fifo_trace_path = (dir_ / "trace.txt").string();
    ASSERT_EQ(run(options), kExitOk) << err_;
    // The trace's indices count on across the reconnect: each ring's write
    // and read index only ever grow (a short run does not wrap them), so
    // that a read after the reconnect is never matched to a write before it.
    std::map<std::string, uint32_t> last_index;
    const std::vector<TraceEvent> events = read_trace(options.fifo_trace_path);
    for (const TraceEvent &e : events) {
        const std::string ring_side = e.fifo + " " + e.op;
        EXPECT_GT(e.index, last_index[ring_side]) << ring_side << " at " << e.ns << ": the index went back";
        last_index[ring_side] = e.index;
    }
    EXPECT_GT(events.size(), 100U);
    EXPECT_NE(err_.find("the library's playback pump stopped: I/O error: a write failed"), std::string::npos) << err_;
    EXPECT_NE(err_.find("unreadable at start (-5); closing; --reconnect: units closed, looking for the USB card every 500 ms"),
              std::string::npos)
        << err_;
    EXPECT_NE(err_.find("reconnecting: units closed, waiting for the USB card"), std::string::npos) << err_;
    EXPECT_NE(err_.find("alsa-usb-host: reconnected: streaming unit 0 on card 1"), std::string::npos) << err_;
    ASSERT_EQ(alsa_.pcms().size(), 4U) << "each stream opened twice";
    const fake::Pcm *first = alsa_.find(kPcm, SND_PCM_STREAM_PLAYBACK);
    for (const fake::Pcm *p : alsa_.pcms()) {
        if (p != first && p->stream() == SND_PCM_STREAM_PLAYBACK) {
            EXPECT_GT(p->written_frames(), kPrefillFrames + 4800U) << "the reopened speaker streams on";
        }
    }
    EXPECT_EQ(alsa_.open_pcm_count(), 0) << "all closed at the end";
    EXPECT_NE(out_.find("reconnected 1 times"), std::string::npos) << out_;
}

}  // namespace
}  // namespace alsa_usb_host
