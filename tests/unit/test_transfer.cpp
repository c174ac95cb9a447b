// The routines the pumps share: pcm_write_frames, the poll descriptor
// array, the log timestamp, and the two exported sample utilities.
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "library_test.h"
#include "stream/sample_utils.h"
#include "stream/transfer.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Gives each test a configured playback device, its poll descriptors and one 480-frame block,
// which is all that pcm_write_frames needs. The tests then script the device's states and results.
class Transfer : public support::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        alsa.add_card(fake::card(0, "Headset", "Acme USB Headset"));
        ASSERT_EQ(snd_pcm_open(&handle, "hw:0,0", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
        pcm = fake::Pcm::of(handle);
        // Configured on the device directly, without the library's setup: one channel, 48000 Hz,
        // 480-frame periods and a 3840-frame buffer.
        pcm->configure(1, 48000, 480, 3840);
        ASSERT_EQ(alsa_usb::pcm_get_poll_fds(handle, &nfds, &pfds), 0);
        // The samples run from 1 to 480, all different and none 0, so a lost, repeated or shifted
        // frame shows in the comparison.
        for (int i = 0; i < 480; ++i) {
            block.push_back(static_cast<int16_t>(i + 1));
        }
    }
    void TearDown() override {
        // The array was allocated by pcm_get_poll_fds and belongs to the caller, so the fixture
        // has to free it.
        alsa_usb::cleanup_free(pfds);
        LibraryTest::TearDown();
    }
    int write(snd_pcm_uframes_t frames) { return alsa_usb::pcm_write_frames(handle, block.data(), frames, pfds, nfds); }

    snd_pcm_t *handle = nullptr;
    fake::Pcm *pcm = nullptr;
    struct pollfd *pfds = nullptr;
    int nfds = 0;
    std::vector<int16_t> block;
};

// One scripted run of pcm_write_frames over a 480-frame block.
struct WriteCase {
    // `result` is the frame count or a negative code. `revents_calls` tells how many times the
    // writer went through the poll wait, which the list of writes alone cannot show.
    const char *name;
    std::function<void(fake::Pcm &)> script;
    int result;
    std::vector<std::string> writes;  // the frames each snd_pcm_writei asked for
    std::vector<std::string> lines;   // with the timestamp replaced by "T"
    uint64_t pauses_100ms;
    int revents_calls;
};

std::vector<std::string> without_timestamps(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        // Only digits at the very start of a line are replaced, so a message printed without its
        // timestamp keeps its text and fails the comparison.
        out.push_back(std::regex_replace(line, std::regex("^[0-9]+ "), "T "));
    }
    return out;
}

class WriteFrames : public Transfer, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteFrames, FollowsTheScript) {
    const WriteCase &c = GetParam();
    fake::set_sleep_scale(1);
    c.script(*pcm);
    support::StdoutCapture out;
    EXPECT_EQ(write(480), c.result);
    EXPECT_THAT(without_timestamps(out.lines()), ElementsAreArray(c.lines));
    EXPECT_THAT(alsa.call_texts("snd_pcm_writei"), ElementsAreArray(c.writes));
    // Counts pauses of exactly 100000 microseconds; a shorter sleep between tries does not show up
    // in this number.
    EXPECT_EQ(fake::sleeps(100000), c.pauses_100ms);
    EXPECT_EQ(alsa.count("snd_pcm_poll_descriptors_revents"), c.revents_calls);
    // On a full write the device must hold the block exactly. After a short write of 200 frames,
    // this fails unless the second write starts at the 201st sample.
    if (c.result == 480) {
        EXPECT_EQ(pcm->written(), block) << "every frame once, in order, from the right offset";
    }
}

// The writer waits in poll only while the stream is running. A script that needs the wait
// therefore sets this state first, and a prepared stream is written to straight away.
auto running = [](fake::Pcm &p) { p.set_state(SND_PCM_STATE_RUNNING); };

// The stream's state, not the write's code, decides about recovery. In XRUN a failed write leads
// to a pause, a prepare and a second write. Outside XRUN the code is returned as it is, and that
// holds even for -32, the code ALSA uses for an underrun.
INSTANTIATE_TEST_SUITE_P(
    Scripts, WriteFrames,
    ::testing::Values(
        WriteCase{"PreparedWritesAtOnce", [](fake::Pcm &) {}, 480, {"snd_pcm_writei hw:0,0 P 480"}, {}, 0, 0},
        WriteCase{"PartialWriteResumesAtItsOffset",
                  [](fake::Pcm &p) {
                      running(p);
                      // The first write takes 200 of 480 frames, so the second must ask for the
                      // remaining 280. Each write has its own poll wait, hence two revents calls.
                      p.script_writei({200, 280});
                  },
                  480,
                  {"snd_pcm_writei hw:0,0 P 480", "snd_pcm_writei hw:0,0 P 280"},
                  {},
                  0,
                  2},
        WriteCase{"PollErrorInXrunPreparesAndWritesNextPass",
                  [](fake::Pcm &p) {
                      // The first state read sends the writer into the wait; the second, made
                      // after POLLERR, finds the underrun. After the prepare the stream is no
                      // longer running, so the write follows without another poll.
                      p.script_state({SND_PCM_STATE_RUNNING, SND_PCM_STATE_XRUN});
                      p.script_revents({POLLERR});
                  },
                  480,
                  {"snd_pcm_writei hw:0,0 P 480"},
                  {"T wait underrun"},
                  0,
                  1},
        WriteCase{"PollErrorOutsideXrunFailsEvenWithPollout",
                  [](fake::Pcm &p) {
                      p.script_state({SND_PCM_STATE_RUNNING, SND_PCM_STATE_SUSPENDED});
                      // Both bits are set to show that the error is looked at first: POLLOUT does
                      // not lead to a write, and the result is -5.
                      p.script_revents({POLLERR | POLLOUT});
                  },
                  -5,
                  {},
                  {},
                  0,
                  1},
        WriteCase{"NeitherBitPollsAgain",
                  [](fake::Pcm &p) {
                      running(p);
                      // The first wake-up has neither bit, so the writer must poll again without
                      // writing; the second allows the one write.
                      p.script_revents({0, POLLOUT});
                  },
                  480,
                  {"snd_pcm_writei hw:0,0 P 480"},
                  {},
                  0,
                  2},
        WriteCase{"EagainIsRetriedAtOnce",
                  [](fake::Pcm &p) {
                      running(p);
                      // -11 is EAGAIN. Nothing was taken, so the second write asks for all 480
                      // frames again, after another poll wait.
                      p.script_writei({-11, 480});
                  },
                  480,
                  {"snd_pcm_writei hw:0,0 P 480", "snd_pcm_writei hw:0,0 P 480"},
                  {},
                  0,
                  2},
        WriteCase{"WriteFailureInXrunPausesPreparesAndRetries",
                  [](fake::Pcm &p) { p.set_state(SND_PCM_STATE_XRUN); },
                  480,
                  {"snd_pcm_writei hw:0,0 P 480", "snd_pcm_writei hw:0,0 P 480"},
                  {"T underrun"},
                  1,
                  0},
        WriteCase{"WriteFailureOutsideXrunIsReturned", [](fake::Pcm &p) { p.script_writei({-19}); }, -19,
                  {"snd_pcm_writei hw:0,0 P 480"}, {}, 0, 0},
        WriteCase{"EpipeAfterTheStreamLeftXrunIsReturned", [](fake::Pcm &p) { p.script_writei({-32}); }, -32,
                  {"snd_pcm_writei hw:0,0 P 480"}, {}, 0, 0}),
    [](const ::testing::TestParamInfo<WriteCase> &p) { return p.param.name; });

TEST_F(Transfer, TheWaitRecoveryPreparesBeforeItTakesTheTimestamp) {
    pcm->script_state({SND_PCM_STATE_RUNNING, SND_PCM_STATE_XRUN});
    pcm->script_revents({POLLERR});
    support::StdoutCapture out;
    ASSERT_EQ(write(480), 480);
    // The prefix matches both poll and prepare calls. The first two entries come from the
    // fixture's SetUp, and the last two from the write under test.
    EXPECT_THAT(alsa.call_texts("snd_pcm_p"),
                ElementsAre("snd_pcm_poll_descriptors_count hw:0,0 P", "snd_pcm_poll_descriptors hw:0,0 P 1",
                            "snd_pcm_poll_descriptors_revents hw:0,0 P", "snd_pcm_prepare hw:0,0 P"));
    // The recovery after a failed write pauses for 100 ms; the one after a poll error must not
    // sleep at all.
    EXPECT_EQ(fake::all_sleeps(), 0U) << "no sleep in the wait recovery";
}

TEST_F(Transfer, AZeroFrameBlockMakesOnePassWithOneWrite) {
    running(*pcm);
    // The remaining count is tested after a write and not before it, so even 0 frames go through
    // one poll wait and one write.
    EXPECT_EQ(write(0), 0);
    EXPECT_THAT(alsa.call_texts("snd_pcm_writei"), ElementsAre("snd_pcm_writei hw:0,0 P 0"));
    EXPECT_EQ(alsa.count("snd_pcm_poll_descriptors_revents"), 1);
}

TEST_F(Transfer, NullHandleReturnsAtOnce) {
    // SetUp has already made calls, so the log is compared with its earlier size and not with an
    // empty one.
    const size_t before = alsa.calls().size();
    support::StdoutCapture out;
    EXPECT_EQ(alsa_usb::pcm_write_frames(nullptr, block.data(), 480, pfds, nfds), -22);
    EXPECT_THAT(out.lines(), IsEmpty());
    EXPECT_EQ(alsa.calls().size(), before);
}

// A device that never makes progress must not make the writer spin: run
// pcm_write_frames on a thread for half a second, measure that thread's
// CPU time, then cancel it where it waits.
struct StuckCase {
    const char *name;
    std::function<void(fake::Alsa &, fake::Pcm &)> script;
    // The length of the sleep the writer must take between tries in this case; the test looks for
    // at least one of that length.
    useconds_t pause_us;
};

class StuckDevice : public Transfer, public ::testing::WithParamInterface<StuckCase> {};

// Packs the arguments for the single pointer a pthread start routine receives. It points into the
// fixture and lives on the test's stack, so the thread has to be joined before the test returns.
struct Writer {
    snd_pcm_t *pcm;
    const int16_t *block;
    struct pollfd *pfds;
    int nfds;
};

void *write_forever(void *arg) {
    auto *w = static_cast<Writer *>(arg);
    alsa_usb::pcm_write_frames(w->pcm, w->block, 480, w->pfds, w->nfds);
    // A null result means that the write came back by itself, which the test can tell from
    // PTHREAD_CANCELED.
    return nullptr;
}

// Reads the CPU clock of another thread, so time spent asleep does not count. The thread must not
// have been joined yet, or its id is no longer valid.
double cpu_seconds(pthread_t thread) {
    clockid_t clock{};
    pthread_getcpuclockid(thread, &clock);
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST_P(StuckDevice, WaitsBetweenTriesAndCanBeCancelled) {
    GetParam().script(alsa, *pcm);
    // Switched off because the writer retries for more than half a second, and each call would
    // otherwise be added to the log.
    alsa.set_recording(false);
    Writer writer{handle, block.data(), pfds, nfds};
    pthread_t thread{};
    ASSERT_EQ(pthread_create(&thread, nullptr, write_forever, &writer), 0);
    // Leaves the thread start-up out of the measurement: the first reading is taken after 100 ms
    // and the second 500 ms later.
    usleep(100000);
    const double cpu_before = cpu_seconds(thread);
    usleep(500000);
    const double cpu = cpu_seconds(thread) - cpu_before;
    // A writer that spins would use close to the full 0.5 s, so the limit of 0.1 s leaves room for
    // slow machines and still catches it.
    EXPECT_LT(cpu, 0.1) << "the writer used " << cpu << " s of CPU in 0.5 s";
    EXPECT_GT(fake::sleeps_of(thread, GetParam().pause_us), 0U);
    // Cancellation is deferred by default and takes effect at a cancellation point such as a
    // sleep, so the join returns only if the writer reaches one.
    pthread_cancel(thread);
    void *status = nullptr;
    pthread_join(thread, &status);
    EXPECT_EQ(status, PTHREAD_CANCELED);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StuckDevice,
    ::testing::Values(
        // poll returns at once and revents reports nothing.
        StuckCase{"PollWakesWithNeitherBit",
                  [](fake::Alsa &, fake::Pcm &p) {
                      running(p);
                      // With no bit reported the writer never gets as far as a write, so the pause
                      // has to sit in the poll loop itself.
                      p.set_stuck_revents(0);
                  },
                  1000},
        // POLLOUT at once, but every write is refused.
        StuckCase{"PolloutButEveryWriteRefused",
                  [](fake::Alsa &a, fake::Pcm &p) {
                      running(p);
                      // The wait ends at once here, so poll cannot slow the loop down and the
                      // refused write must bring the pause.
                      p.set_stuck_revents(POLLOUT);
                      a.fail("snd_pcm_writei", -11, 0);
                  },
                  1000},
        // Not running, so no poll wait, and every write is refused.
        StuckCase{"NotRunningAndEveryWriteRefused",
                  [](fake::Alsa &a, fake::Pcm &) { a.fail("snd_pcm_writei", -11, 0); }, 100000}),
    [](const ::testing::TestParamInfo<StuckCase> &p) { return p.param.name; });

class PollFds : public support::LibraryTest {
protected:
    void SetUp() override { LibraryTest::SetUp(); }
    // Opens a playback stream that claims `poll_count` descriptors. The value is passed on
    // unchecked, so tests can also use 0, negative or huge counts.
    snd_pcm_t *open_with(int poll_count) {
        fake::CardSpec card = fake::card(0, "Headset", "Acme USB Headset");
        card.devices[0].playback.poll_count = poll_count;
        alsa.add_card(card);
        snd_pcm_t *pcm = nullptr;
        EXPECT_EQ(snd_pcm_open(&pcm, "hw:0,0", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK), 0);
        return pcm;
    }
};

TEST_F(PollFds, FillsOneRecordPerDescriptor) {
    snd_pcm_t *pcm = open_with(3);
    // Count and pointer start with values a successful call cannot leave, so both must have been
    // written by it.
    int count = -1;
    struct pollfd *pfds = nullptr;
    ASSERT_EQ(alsa_usb::pcm_get_poll_fds(pcm, &count, &pfds), 0);
    EXPECT_EQ(count, 3);
    ASSERT_NE(pfds, nullptr);
    // Contains is needed because the prefix also matches the snd_pcm_poll_descriptors_count call
    // made before.
    EXPECT_THAT(alsa.call_texts("snd_pcm_poll_descriptors"), testing::Contains("snd_pcm_poll_descriptors hw:0,0 P 3"));
    alsa_usb::cleanup_free(pfds);
}

TEST_F(PollFds, NoDescriptorsLeavesTheArrayUntouched) {
    for (const int n : {0, -5}) {
        // open_with adds card 0 on each pass, so the card of the previous pass has to go first.
        alsa.reset();
        snd_pcm_t *pcm = open_with(n);
        int count = 99;
        struct pollfd sentinel {};
        // The pointer starts at a local variable, so a call that cleared, replaced or freed it
        // would be noticed.
        struct pollfd *pfds = &sentinel;
        support::StdoutCapture out;
        EXPECT_EQ(alsa_usb::pcm_get_poll_fds(pcm, &count, &pfds), -22);
        EXPECT_THAT(out.lines(), ElementsAre("Invalid poll descriptors count"));
        // The count is written even on failure and holds exactly what ALSA reported, negative
        // values included.
        EXPECT_EQ(count, n);
        EXPECT_EQ(pfds, &sentinel);
    }
}

TEST_F(PollFds, UnreadableDescriptorsFreeTheArray) {
    snd_pcm_t *pcm = open_with(2);
    alsa.fail("snd_pcm_poll_descriptors", -5);
    int count = 0;
    struct pollfd *pfds = nullptr;
    support::StdoutCapture out;
    EXPECT_EQ(alsa_usb::pcm_get_poll_fds(pcm, &count, &pfds), -5);
    EXPECT_THAT(out.lines(), ElementsAre("failed to get poll descriptors"));
    // By now the array had been allocated, so this failure sets the pointer to null, unlike the
    // invalid count above, which does not touch it.
    EXPECT_EQ(pfds, nullptr);  // and freed: LeakSanitizer would report it otherwise
}

// Runs in a child process, so the memory limit does not reach the other tests. The limit is the
// child's present size plus 256 MiB, far below the 2 GiB needed. The pointer starts as 1 so that a
// null afterwards must have been written by the call.
TEST_F(PollFds, OutOfMemoryIsReported) {
    // 2^28 descriptors need 2 GiB; the child's address space is capped so
    // that malloc must fail.
    EXPECT_EXIT(
        {
            snd_pcm_t *pcm = open_with(1 << 28);
            struct rlimit limit {};
            getrlimit(RLIMIT_AS, &limit);
            long pages = 0;
            FILE *statm = std::fopen("/proc/self/statm", "r");
            if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) {
                // A separate exit code for a child that could not read its own size, so this is
                // not mistaken for a wrong result, which exits with 1.
                std::exit(3);
            }
            std::fclose(statm);
            limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256UL << 20);
            setrlimit(RLIMIT_AS, &limit);
            int count = 0;
            struct pollfd *pfds = reinterpret_cast<struct pollfd *>(1);
            support::StdoutCapture out;
            const int rc = alsa_usb::pcm_get_poll_fds(pcm, &count, &pfds);
            const auto lines = out.lines();
            std::exit(rc == -12 && pfds == nullptr && count == (1 << 28) && lines.size() == 1 &&
                              lines[0] == "out of memory"
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// One second and 5 ns must print as 1000000005; joining the two numbers without padding would give
// 15. The last row, about 1.2 * 10^13, does not fit in 32 bits.
TEST(LogTimestamp, NanosecondsAreTheLastNineDigits) {
    const struct {
        struct timespec ts;
        const char *printed;
    } cases[] = {{{1, 5}, "1000000005"}, {{0, 5}, "5"}, {{0, 0}, "0"}, {{12345, 999999999}, "12345999999999"}};
    for (const auto &c : cases) {
        char text[32];
        // uint64_t has different underlying types on different platforms, so the cast is needed to
        // match %llu.
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(alsa_usb::timespec_ns(c.ts)));
        EXPECT_STREQ(text, c.printed);
    }
}

// Two direct readings of the clock enclose the library's value, which fails if it used another
// clock or another unit.
TEST(LogTimestamp, FollowsTheMonotonicClock) {
    struct timespec before {};
    struct timespec after {};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const uint64_t ns = alsa_usb::monotonic_ns();
    clock_gettime(CLOCK_MONOTONIC, &after);
    EXPECT_GE(ns, alsa_usb::timespec_ns(before));
    EXPECT_LE(ns, alsa_usb::timespec_ns(after));
}

TEST(SampleUtilities, StereoToMonoKeepsTheFirstSampleOfEachFrame) {
    const int16_t src[] = {1, 2, 3, 4, 5, 6};
    // One entry more than the three frames need: the last -1 must survive, which shows that the
    // count means frames and not samples.
    int16_t dst[4] = {-1, -1, -1, -1};
    stereo_to_mono_samples(dst, src, 3);
    EXPECT_THAT(dst, ElementsAre(1, 3, 5, -1));
    // Zero and negative counts must write nothing; a negative one taken as unsigned would run far
    // past both arrays.
    for (const int32_t frames : {0, -1, -100}) {
        int16_t untouched[2] = {-7, -7};
        stereo_to_mono_samples(untouched, src, frames);
        EXPECT_THAT(untouched, ElementsAre(-7, -7));
    }
}

// The pumps' sample loops work in blocks of vector registers with a plain
// tail: every length around the block sizes, every channel count the pumps
// meet (and odd ones that take the generic loop), from unaligned buffers,
// must give exactly the plain loop's samples and write nothing beyond the
// period.
TEST(SampleUtilities, BlockLoopsGiveThePlainLoopsSamplesAtEveryLengthAndChannelCount) {
    // Marks the places around each output that the loops must not write.
    constexpr int16_t kGuard = 0x5a5a;
    std::vector<std::size_t> lengths;
    // Lengths 0 to 40 leave many different tails behind a block, and 0 itself must write nothing.
    // The later values sit around 48 and at whole periods such as 480.
    for (std::size_t n = 0; n <= 40; ++n) {
        lengths.push_back(n);
    }
    for (const std::size_t n : {std::size_t{47}, std::size_t{48}, std::size_t{49}, std::size_t{480}, std::size_t{1920}}) {
        lengths.push_back(n);
    }
    for (const uint32_t channels : {2U, 3U, 4U, 5U, 6U, 8U}) {
        for (const std::size_t n : lengths) {
            SCOPED_TRACE("channels " + std::to_string(channels) + ", " + std::to_string(n) + " frames");
            // One sample past the start, so that no block is aligned.
            std::vector<int16_t> mono(n + 1);
            std::vector<int16_t> frames(n * channels + 1);
            for (std::size_t i = 0; i < frames.size(); ++i) {
                // 7919 is odd, so the products modulo 65536 do not repeat within 65536 samples.
                // The longest buffer has 1920 * 8 + 1 = 15361, so all samples differ and picking a
                // wrong one is noticed.
                frames[i] = static_cast<int16_t>(i * 7919U % 65536U - 32768);
            }
            for (std::size_t i = 0; i < mono.size(); ++i) {
                // Mixes both ends of the 16-bit range with ordinary values, so a loop that
                // saturates or changes a sign gives a different result.
                mono[i] = static_cast<int16_t>(i % 3 == 0 ? -32768 : i % 3 == 1 ? 32767 : static_cast<int>(i) - 1000);
            }
            // Two samples more than the output, one guard on each side; the output starts at index
            // 1.
            std::vector<int16_t> wide(n * channels + 2, kGuard);
            alsa_usb::widen(wide.data() + 1, mono.data() + 1, static_cast<uint32_t>(n), channels);
            std::vector<int16_t> narrow(n + 2, kGuard);
            alsa_usb::first_of_each_frame(narrow.data() + 1, frames.data() + 1, static_cast<uint32_t>(n), channels);
            std::vector<int16_t> want_wide(n * channels + 2, kGuard);
            std::vector<int16_t> want_narrow(n + 2, kGuard);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t c = 0; c < channels; ++c) {
                    // The reference result: each mono sample repeated over all channels of its
                    // frame. With one frame of two channels the whole vector is guard, sample,
                    // sample, guard.
                    want_wide[1 + i * channels + c] = mono[1 + i];
                }
                want_narrow[1 + i] = frames[1 + i * channels];
            }
            // Whole vectors are compared, guards included, so a write before or behind the output
            // fails as well as a wrong sample.
            ASSERT_EQ(wide, want_wide);
            ASSERT_EQ(narrow, want_narrow);
            // The exported function has no channel argument and handles stereo, so it joins the
            // comparison for two channels alone.
            if (channels == 2) {
                std::vector<int16_t> exported(n + 2, kGuard);
                stereo_to_mono_samples(exported.data() + 1, frames.data() + 1, static_cast<int32_t>(n));
                ASSERT_EQ(exported, want_narrow);
            }
        }
    }
}

// The exported down-mix also works in place, as its plain loop does.
TEST(SampleUtilities, StereoToMonoInPlace) {
    // 37 is odd, so blocks of any even size leave a tail, and the in-place case covers both kinds
    // of loop.
    std::vector<int16_t> samples(2 * 37);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(i);
    }
    // Frame i is read from index 2 * i and written to index i, so a forward loop does not
    // overwrite samples it has yet to read, provided a block is loaded before it is stored.
    stereo_to_mono_samples(samples.data(), samples.data(), 37);
    for (std::size_t i = 0; i < 37; ++i) {
        ASSERT_EQ(samples[i], static_cast<int16_t>(2 * i)) << i;
    }
}

TEST(SampleUtilities, TestWriteFileWritesTwoBytesPerSample) {
    const int16_t samples[] = {0x0102, 0x0304, -1, 0, 7};
    FILE *fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    // The return value counts bytes: 5 samples of 2 bytes make 10.
    EXPECT_EQ(TestWriteFile(fp, samples, 5), 10);
    EXPECT_EQ(TestWriteFile(fp, samples, 0), 0);
    EXPECT_EQ(TestWriteFile(fp, samples, -3), 0) << "a negative count writes nothing";
    std::fflush(fp);
    // Still 10, so the calls with 0 and -3 did not move the file position.
    EXPECT_EQ(std::ftell(fp), 10);
    // Besides going back to the start, a repositioning call is required by C between writing to a
    // stream and reading from it.
    std::rewind(fp);
    int16_t back[5] = {};
    ASSERT_EQ(std::fread(back, 1, sizeof back, fp), sizeof back);
    // Reading back in the machine's own byte order must give the same samples, so the file holds
    // them as they lie in memory.
    EXPECT_THAT(back, ElementsAreArray(samples));
    std::fclose(fp);
}

}  // namespace
