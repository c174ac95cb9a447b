// The pumps' lines leave through the library's writer thread: a standard
// output that blocks never stops a pump, each thread's lines keep their
// text and order, and what did not fit is counted.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <sched.h>
#include <gmock/gmock.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "fake/fake_threads.h"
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

// The writer needs no real-time permission: these run everywhere.
class LineWriter : public support::OpenUnitsTest {
protected:
    void SetUp() override {
        OpenUnitsTest::SetUp();
        fake::reset_threads();
    }
    void TearDown() override {
        fake::reset_threads();
        OpenUnitsTest::TearDown();
    }
};

// A writer the system will not create fails the connect, with its line,
// before the unit is claimed: no pump ever runs without the writer, and the
// unit can be connected later.  With the path off no pump and no writer is
// started, so nothing fails.
TEST_F(LineWriter, AWriterThatCannotBeStartedFailsTheConnectBeforeItClaimsTheUnit) {
    struct Case {
        const char *name;
        int path;
        int result;
        std::vector<std::string> lines;
        int32_t connected;
    };
    const Case cases[] = {
        {"path on", 1, -1,
         {"libalsa_pcm_connect: unit 0: the thread that writes the pumps' lines could not be started: error 11"}, 0},
        {"path off", 0, 0, {}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_over();
        fake::reset_threads();
        ASSERT_EQ(open(0), 0);
        setUSBpath(c.path, 1);
        fake::fail_next_creates(EAGAIN);
        support::StdoutCapture out;
        EXPECT_EQ(libalsa_pcm_connect(0), c.result);
        out.stop();
        EXPECT_EQ(out.lines(), c.lines);
        const UnitStatus status = support::status_of(0);
        EXPECT_EQ(status.connected, c.connected);
        EXPECT_EQ(status.capture_pump, PUMP_NONE);
        EXPECT_EQ(status.playback_pump, PUMP_NONE);
        EXPECT_EQ(alsa_usb::usb_to_css_tid[0], 0U);
        EXPECT_EQ(alsa_usb::css_to_usb_tid[0], 0U);
        EXPECT_TRUE(fake::created_threads().empty());
        fake::reset_threads();
        setUSBpath(1, 1);
    }
    // The refused unit connects once the writer can be created.
    if (support::realtime_allowed()) {
        start_over();
        ASSERT_EQ(open(0), 0);
        fake::fail_next_creates(EAGAIN);
        {
            support::StdoutCapture quiet;
            ASSERT_EQ(libalsa_pcm_connect(0), -1);
        }
        connect_streaming(0);
        EXPECT_EQ(support::status_of(0).capture_pump, PUMP_RUNNING);
        EXPECT_EQ(support::status_of(0).playback_pump, PUMP_RUNNING);
    }
}

// The writer runs on a small stack of its own (a default one is
// RLIMIT_STACK, 8 MiB, all locked after mlockall) that its deepest path
// does not come near: a printf of the dropped-lines count into an
// unbuffered standard output, which puts stdio's 8 KiB buffer on the stack.
// And it runs on the main thread's CPUs, not on those of a control thread
// pinned to one core that starts it.
TEST_F(LineWriter, RunsOnASmallStackWithRoomToSpareOnTheMainThreadsCpus) {
    if (gettid() != getpid()) {
        GTEST_SKIP() << "the test must run on the process's main thread";
    }
    cpu_set_t main_cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof main_cpus, &main_cpus), 0);
    const bool several = CPU_COUNT(&main_cpus) > 1;
    {
        FullPipeStdout blocked;
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        std::thread control([&] {
            if (several) {  // pinned to one of the main thread's CPUs
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(static_cast<size_t>(sched_getcpu()), &one);
                (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            }
            (void)alsa_usb::pump_lines_acquire();
        });
        control.join();
        for (int i = 0; i < 3 * 64; ++i) {
            alsa_usb::pump_printf("%d overrun\n", i);
        }
        blocked.drain();
        alsa_usb::pump_lines_release();  // the writer writes everything and returns
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        const std::string out = blocked.restore();
        EXPECT_NE(out.find("lines of the pumps dropped"), std::string::npos) << "the count was printed";
    }
    const std::vector<fake::CreatedThread> threads = fake::created_threads();
    const auto found = std::find_if(threads.begin(), threads.end(), [](const fake::CreatedThread &t) {
        return t.returned && std::string(t.name) == "ALSAUsbLines";
    });
    ASSERT_NE(found, threads.end()) << "the writer started and ended";
    const fake::CreatedThread &writer = *found;
#if defined(ALSA_USB_SANITIZED_BUILD)
    // A sanitizer's pthread_create enlarges a stack by its own thread-local
    // storage (ThreadSanitizer's is 640 KiB), which lives at its top.
    EXPECT_GE(writer.stack_size, alsa_usb::writer_stack_size());
#else
    EXPECT_EQ(writer.stack_size, alsa_usb::writer_stack_size());
    EXPECT_LE(writer.stack_size, 128U * 1024) << "no larger than a pump's";
#endif
    EXPECT_GT(writer.stack_used, 8192U) << "the measurement saw the printf";
    EXPECT_LE(writer.stack_used, alsa_usb::writer_stack_size() / 2)
        << "used " << writer.stack_used << " bytes of " << alsa_usb::writer_stack_size();
    std::printf("the writer used %zu bytes of its %zu-byte stack\n", writer.stack_used, writer.stack_size);
    EXPECT_TRUE(CPU_EQUAL(&writer.cpus, &main_cpus)) << "the writer runs on " << CPU_COUNT(&writer.cpus)
                                                     << " CPUs, the main thread on " << CPU_COUNT(&main_cpus);
}

// The names of the process's threads.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *task = readdir(tasks)) {
            std::ifstream comm(std::string("/proc/self/task/") + task->d_name + "/comm");
            std::string name;
            if (task->d_name[0] != '.' && std::getline(comm, name)) {
                names.insert(name);
            }
        }
        closedir(tasks);
    }
    return names;
}

// As an engine runs: a process without CAP_IPC_LOCK whose RLIMIT_MEMLOCK
// is an ordinary user's 8 MiB locks its memory with mlockall and connects
// a unit (real-time permission as the test has it).  Every thread the library starts is locked in whole, so
// all three must fit: both pumps and the line writer run.  (With the
// writer on a default 8 MiB stack its creation failed there.)
TEST_F(LineWriter, AllThreeThreadsStartAfterMlockallUnderAnOrdinaryUsersLimit) {
#if defined(ALSA_USB_SANITIZED_BUILD)
    GTEST_SKIP() << "mlockall cannot lock a sanitizer's shadow memory";
#endif
    ASSERT_EQ(open(0), 0);
    support::StdoutCapture quiet;  // the child's lines too
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        close(report[0]);
        const auto fail = [&](const std::string &why) {
            (void)!write(report[1], why.data(), why.size());
            _exit(1);
        };
        const rlimit memlock{8U << 20, 8U << 20};
        if (setrlimit(RLIMIT_MEMLOCK, &memlock) != 0) {
            fail("setrlimit RLIMIT_MEMLOCK");
        }
        // Without CAP_IPC_LOCK the limit holds, for root as for anyone.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2] = {};
        if (syscall(SYS_capget, &header, caps) != 0) {
            fail(std::string("capget: ") + std::strerror(errno));
        }
        const uint32_t ipc_lock = 1U << (CAP_IPC_LOCK % 32);
        caps[CAP_IPC_LOCK / 32].effective &= ~ipc_lock;
        caps[CAP_IPC_LOCK / 32].permitted &= ~ipc_lock;
        caps[CAP_IPC_LOCK / 32].inheritable &= ~ipc_lock;
        if (syscall(SYS_capset, &header, caps) != 0) {
            fail(std::string("capset: ") + std::strerror(errno));
        }
        // The trial thread's stack stays in the C library's cache, where a
        // later thread of about its size would take it unlocked: make it
        // smaller than any of the library's.
        pthread_attr_t small;
        (void)pthread_attr_init(&small);
        (void)pthread_attr_setstacksize(&small, std::max<size_t>(32 * 1024, static_cast<size_t>(PTHREAD_STACK_MIN)));
        (void)pthread_setattr_default_np(&small);
        (void)pthread_attr_destroy(&small);
        if (!support::realtime_allowed()) {
            _exit(77);
        }
        // MCL_FUTURE alone: this test program maps far more than 8 MiB
        // already (MCL_CURRENT counts every mapping against the limit), a
        // small engine does not.  What the library maps from here on is
        // locked and counted as in the engine.
        if (mlockall(MCL_FUTURE) != 0) {
            fail(std::string("mlockall: ") + std::strerror(errno));
        }
        if (libalsa_pcm_connect(0) != 0) {
            fail("connect failed: " + quiet.text());
        }
        // Each thread names itself once it runs: wait for all three.
        const auto all_named = [](const std::multiset<std::string> &n) {
            return n.count("ALSAUsbLines") != 0 && n.count("ALSACssToUsbHdl") != 0 && n.count("ALSAUsbToCssHdl") != 0;
        };
        std::multiset<std::string> names;
        for (int i = 0; i < 2000 && !all_named(names); ++i) {
            names = thread_names();
            usleep(1000);
        }
        std::string seen;
        for (const std::string &name : names) {
            seen += name + ",";
        }
        (void)!write(report[1], seen.data(), seen.size());
        _exit(0);
    }
    close(report[1]);
    std::string seen;
    char buffer[512];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) {
        seen.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << support::kRealtimeRefused;
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << seen;
    std::printf("threads after mlockall: %s\n", seen.c_str());
    for (const char *name : {"ALSAUsbToCssHdl,", "ALSACssToUsbHdl,", "ALSAUsbLines,"}) {
        EXPECT_NE(seen.find(name), std::string::npos) << name << " in " << seen;
    }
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
