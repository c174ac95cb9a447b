// The pumps' lines leave through the library's writer thread: a standard
// output that blocks never stops a pump, each thread's lines keep their
// text and order, and what did not fit is counted.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include "open_units.h"
#include "pump_rig.h"
#include "state/unit_table.h"
#include "stream/pump_lines.h"

namespace {

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    return lines;
}

// Standard output on a pipe that is full and not read until drain().
class FullPipeStdout {
public:
    FullPipeStdout() {
        std::fflush(stdout);
        if (pipe(fds_) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;  // standard output stays as it is
        }
        (void)fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        const std::string junk(4096, '#');
        while (write(fds_[1], junk.data(), junk.size()) > 0) {
        }
        (void)fcntl(fds_[1], F_SETFL, 0);
        saved_ = dup(STDOUT_FILENO);
        dup2(fds_[1], STDOUT_FILENO);
        // One line per write, as the reference host sets it: the first line
        // that meets the full pipe blocks.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
    }
    ~FullPipeStdout() { restore(); }
    FullPipeStdout(const FullPipeStdout &) = delete;
    FullPipeStdout &operator=(const FullPipeStdout &) = delete;

    // From now on the pipe is read as fast as it is written.
    void drain() {
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) {
                text_.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    // Puts the real standard output back; returns what came through the
    // pipe after the junk.
    std::string restore() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
            close(fds_[1]);
            if (reader_.joinable()) {
                reader_.join();
            }
            close(fds_[0]);
        }
        return text_.substr(std::min(text_.find_first_not_of('#'), text_.size()));
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

class PumpLines : public support::OpenUnitsTest {
protected:
    void SetUp() override {
        OpenUnitsTest::SetUp();
        if (!support::realtime_allowed()) {
            GTEST_SKIP() << "this process may not create SCHED_FIFO threads (run as root or raise RLIMIT_RTPRIO)";
        }
    }
};

// The capture device overruns on every read, so the capture pump prints an
// overrun line about every millisecond into a standard output that nobody
// reads.  It must go on reading; afterwards the lines that came out are the
// first ones, whole and in order, and the rest are counted.
TEST_F(PumpLines, AStandardOutputThatBlocksNeverStopsAPump) {
    ASSERT_EQ(open(0), 0);
    {
        support::StdoutCapture quiet;
        connect_streaming(0);
        ASSERT_TRUE(fake::wait_until([&] { return quiet.lines().size() >= 4; }))
            << "the two policy lines and both reset lines";
    }
    FullPipeStdout blocked;
    alsa.fail("snd_pcm_readi", -EPIPE, 0);
    cap(0)->set_stuck_revents(POLLIN);
    // Nothing may print here: gtest's own output would block on the pipe.
    const bool kept_reading = fake::wait_until([&] { return alsa.count("snd_pcm_readi") >= 200; });
    const int reads_while_blocked = alsa.count("snd_pcm_readi");
    blocked.drain();
    libalsa_pcm_close(0);
    const std::string out = blocked.restore();
    EXPECT_TRUE(kept_reading) << "the capture pump stopped after " << reads_while_blocked << " reads";

    const int produced = alsa.count("snd_pcm_readi");
    const std::regex overrun("^([0-9]+) overrun$");
    const std::regex dropped_line(
        "^libalsa-usb: ([0-9]+) lines of the pumps dropped: standard output did not keep up$");
    int overruns = 0;
    int dropped = 0;
    unsigned long long previous = 0;
    std::vector<std::string> others;
    for (const std::string &line : split_lines(out)) {
        std::smatch m;
        if (std::regex_match(line, m, overrun)) {
            ++overruns;
            const unsigned long long stamp = std::stoull(m[1]);
            EXPECT_GT(stamp, previous) << "out of order: " << line;
            previous = stamp;
        } else if (std::regex_match(line, m, dropped_line)) {
            dropped += std::stoi(m[1]);
        } else {
            others.push_back(line);
        }
    }
    EXPECT_EQ(overruns + dropped, produced) << "every line came out or was counted";
    EXPECT_GT(dropped, 0) << "the ring was full";
    EXPECT_GE(overruns, 63) << "a full ring's worth came out";
    EXPECT_THAT(others, testing::ElementsAre("libalsa_pcm_close", "libalsa_pcm_close: pthread cancelled",
                                             "libalsa_pcm_close: USB pcm handles closed",
                                             "libalsa_pcm_close: DSP FIFOs freed"))
        << "close's own lines, after every pump line";
}

// Both pumps print at once; each one's lines come out whole, in the order
// it printed them, and all of them before close goes on.
TEST_F(PumpLines, EachPumpsLinesComeOutWholeInOrderBeforeClose) {
    ASSERT_EQ(open(1), 0);
    support::StdoutCapture out;
    connect_streaming(1);
    cap(1)->script_readi({-EPIPE, -EPIPE, -EPIPE, -EAGAIN});
    cap(1)->set_stuck_revents(POLLIN);
    play(1)->script_writei({-5});
    ssw(1)->push(support::ramp(480));
    ASSERT_TRUE(fake::wait_until([&] {
        const UnitStatus s = support::status_of(1);
        return s.playback_pump == PUMP_ENDED && s.capture_pump == PUMP_ENDED;
    }));
    libalsa_pcm_close(1);
    const std::vector<std::string> lines = out.lines();
    const auto index = [&](const std::regex &pattern, size_t from = 0) {
        for (size_t i = from; i < lines.size(); ++i) {
            if (std::regex_match(lines[i], pattern)) {
                return i;
            }
        }
        return lines.size();
    };
    const size_t cancelled = index(std::regex("libalsa_pcm_close: pthread cancelled"));
    const std::regex overrun("[0-9]+ overrun");
    // The capture pump: reset, three overruns, the failure.
    size_t at = index(std::regex("resetting all pcm channels: USBmic\\[[0-9a-f]+\\]"));
    for (int i = 0; i < 3; ++i) {
        at = index(overrun, at + 1);
    }
    EXPECT_LT(index(std::regex("read failed, exit thread"), at + 1), cancelled);
    // The playback pump: reset, the failure.
    at = index(std::regex("resetting all the pcm channels: USBSpk\\[[0-9a-f]+\\]"));
    EXPECT_LT(index(std::regex("write to USB Spk failed, exit thread: -5"), at + 1), cancelled);
    EXPECT_EQ(support::grep(lines, " overrun").size(), 3U);
}

// The host sees a pump end (libalsa_pcm_status) and closes the unit: the
// pump's last line was printed before it ended, so it comes out ahead of
// close's first line, however late the writer gets to it.  The writer is
// kept off the CPU here: every thread of the unit shares one CPU, and this
// thread spins there at a real-time priority until close has begun.
TEST_F(PumpLines, APumpsLastLineComesOutBeforeTheCloseThatFollowsIt) {
    ASSERT_EQ(open(0), 0);
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<size_t>(sched_getcpu()), &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);  // the pumps and the writer inherit it
    support::StdoutCapture out;
    connect_streaming(0);

    sched_param spin{};
    spin.sched_priority = 1;
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &spin), 0);
    play(0)->script_writei({-5});
    ssw(0)->push(support::ramp(480));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {  // no sleep: the writer must not run
        ended = support::status_of(0).playback_pump == PUMP_ENDED;
    }
    libalsa_pcm_close(0);
    sched_param ordinary{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    (void)pthread_setaffinity_np(pthread_self(), sizeof before, &before);

    ASSERT_TRUE(ended) << "the playback pump did not end on its failed write";
    const std::vector<std::string> lines = out.lines();
    const auto at = [&](const std::string &line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    ASSERT_LT(at("write to USB Spk failed, exit thread: -5"), static_cast<std::ptrdiff_t>(lines.size()));
    EXPECT_LT(at("write to USB Spk failed, exit thread: -5"), at("libalsa_pcm_close"));
}

// In the child of a fork the writer does not exist; the child starts its
// own and its lines come out.  Without that its flush would wait for ever.
TEST(PumpLinesAfterFork, AChildStartsItsOwnWriter) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not follow threads started in the child of a multi-threaded fork";
#endif
    support::StdoutCapture out;  // a file the child writes into too
    alsa_usb::pump_lines_acquire();
    // The parent's writer is past its start (where a sanitizer's allocator
    // may hold a lock that a fork would leave held in the child).
    alsa_usb::pump_printf("from the parent\n");
    alsa_usb::pump_lines_flush();
    std::fflush(stdout);  // or the child writes the parent's buffered line again
    const pid_t child = fork();
    if (child == 0) {
        alarm(5);
        alsa_usb::pump_lines_acquire();
        alsa_usb::pump_printf("from the child %d\n", 7);
        alsa_usb::pump_lines_release();
        alsa_usb::pump_lines_release();  // the one inherited from the parent
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    alsa_usb::pump_lines_release();
    EXPECT_TRUE(WIFEXITED(status)) << "the child hung (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                   << ")";
    EXPECT_THAT(out.lines(), testing::ElementsAre("from the parent", "from the child 7"));
}

}  // namespace
