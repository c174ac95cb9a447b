// alsa-usb-host streaming in a child process, on a test build of the
// library whose fake alsa-lib has one USB headset running on a real-time
// clock: how the host schedules its own thread, and what it does when its
// own output or its own thread is held up.  A standard output that nobody reads must hold up neither the turns
// nor Ctrl-C; a turn loop that is stopped for a while must report the late
// turns and dropped periods as its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "full_pipe.h"
#include "realtime.h"

namespace {

using Clock = std::chrono::steady_clock;

bool region_left_behind(pid_t pid) { return std::filesystem::exists("/dev/shm/alsa-usb-host." + std::to_string(pid)); }


using host_test::FullPipe;

// The program running in a child process; its standard error (and its
// standard output, unless the test gives it one of its own) is collected
// while the test waits for something.
class Child {
public:
    explicit Child(const std::vector<std::string> &args, int stdout_fd = -1) {
        int err_pipe[2];
        int out_pipe[2] = {-1, -1};
        EXPECT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
        if (stdout_fd < 0) {
            EXPECT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(stdout_fd >= 0 ? stdout_fd : out_pipe[1], STDOUT_FILENO);
            dup2(err_pipe[1], STDERR_FILENO);
            std::vector<std::string> all;
            if (std::string(HOST_PROGRAM_LAUNCHER).empty()) {
                all.push_back(HOST_PROGRAM);
            } else {
                all = {HOST_PROGRAM_LAUNCHER, HOST_PROGRAM};
            }
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (std::string &arg : all) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err_pipe[1]);
        err_fd_ = err_pipe[0];
        if (out_pipe[1] >= 0) {
            close(out_pipe[1]);
            out_fd_ = out_pipe[0];
        }
    }
    ~Child() {
        if (pid_ > 0 && exit_code_ < 0) {
            kill(pid_, SIGKILL);  // a child that hangs must not outlive its test
            waitpid(pid_, nullptr, 0);
            std::filesystem::remove("/dev/shm/alsa-usb-host." + std::to_string(pid_));
        }
        for (int fd : {err_fd_, out_fd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Collects output until `done` holds for standard error or the time is
    // up; returns whether it held.
    bool wait_for(const std::function<bool(const std::string &)> &done, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (!done(err) && Clock::now() < end) {
            if (!read_some(50)) {
                break;  // both streams ended
            }
        }
        return done(err);
    }
    // Waits for the program to end; its exit code, or -1 when it has not
    // ended within `limit`.
    int wait_exit(std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                while (read_some(0)) {
                }
                return exit_code_;
            }
            read_some(10);
        }
        return -1;
    }
    pid_t pid() const { return pid_; }

    std::string out;
    std::string err;

private:
    // One poll of the streams; false once neither is open any more.
    bool read_some(int timeout_ms) {
        pollfd fds[2] = {{err_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
        if (err_fd_ < 0 && out_fd_ < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
            return false;
        }
        if (poll(fds, 2, timeout_ms) <= 0) {
            return true;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd >= 0 && (fds[k].revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
                int &fd = k == 0 ? err_fd_ : out_fd_;
                if (n <= 0) {
                    close(fd);
                    fd = -1;
                } else {
                    (k == 0 ? err : out).append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    int err_fd_ = -1;
    int out_fd_ = -1;
    int exit_code_ = -1;
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct StopSignal {
    int signo;
    int exit_code;
    const char *name;
};

class BlockedOutput : public ::testing::TestWithParam<StopSignal> {};

// Standard output is a pipe that is already full and never read: the
// library's lines and the summary can go nowhere.  The turns go on all the
// same (status lines keep coming on standard error), and the stop signal
// ends the run at once, with its code and without the shared memory.
TEST_P(BlockedOutput, NeitherTheTurnsNorTheStopSignalWaitForIt) {
    if (!support::realtime_allowed()) {
        GTEST_SKIP() << support::kRealtimeRefused;
    }
    FullPipe stdout_pipe;
    Child child({"run", "--tone", "440", "--library", ONECARD_LIBRARY}, stdout_pipe.fds[1]);
    ASSERT_TRUE(
        child.wait_for([](const std::string &err) { return has(err, "streaming unit 0") && has(err, "\n2.0s  out "); },
                       std::chrono::seconds(30)))
        << "no status lines with standard output blocked:\n"
        << child.err;
    kill(child.pid(), GetParam().signo);
    const auto sent = Clock::now();
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), GetParam().exit_code) << child.err;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    // The console waits kExitFlushMs (1 s) for the pipe before it gives up
    // on it; the rest is closing the unit.
    EXPECT_LT(took.count(), 6000) << "ms from the signal to the end";
    EXPECT_TRUE(has(child.err, std::string("alsa-usb-host: interrupted by ") + GetParam().name)) << child.err;
    EXPECT_FALSE(region_left_behind(child.pid()));
}

INSTANTIATE_TEST_SUITE_P(Signals, BlockedOutput,
                         ::testing::Values(StopSignal{SIGINT, 130, "SIGINT"}, StopSignal{SIGTERM, 143, "SIGTERM"}),
                         [](const ::testing::TestParamInfo<StopSignal> &param) {
                             return std::string(param.param.name);
                         });

// The whole process is stopped for 400 ms (SIGSTOP, then SIGCONT), as a
// host thread held off its CPU would be: about 40 periods of the host's
// clock pass without a turn.  The summary puts them down to the host, as
// one late turn and the periods it could not make up, apart from whatever
// the library reports.
TEST(HeldBackTurns, AreCountedAsTheHostsOwn) {
    if (!support::realtime_allowed()) {
        GTEST_SKIP() << support::kRealtimeRefused;
    }
    Child child({"run", "--seconds", "3", "--library", ONECARD_LIBRARY});
    ASSERT_TRUE(
        child.wait_for([](const std::string &err) { return has(err, "\n1.0s  out "); }, std::chrono::seconds(30)))
        << child.err;
    kill(child.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    kill(child.pid(), SIGCONT);
    ASSERT_EQ(child.wait_exit(std::chrono::seconds(30)), 0) << child.err;

    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        child.out, m,
        std::regex(
            R"(host: (\d+) turns, (\d+) late by a period or more, (\d+) periods dropped; the latest woke ([0-9.]+) ms)")))
        << child.out;
    const unsigned long late = std::stoul(m[2]);
    const unsigned long dropped = std::stoul(m[3]);
    const double worst_ms = std::stod(m[4]);
    EXPECT_GE(late, 1U);
    // The turn after the stop woke at least 350 ms after its time (400 ms,
    // less up to a period the stop came before that turn was due, less
    // what the signals took to arrive): 36 periods or more came due at once,
    // eight of them were made up.
    EXPECT_GE(worst_ms, 350.0);
    EXPECT_GE(dropped, 28U);
    EXPECT_TRUE(has(child.out, "  library: ")) << "the library's xruns are given on a line of their own:\n"
                                               << child.out;
    // The status lines after the stop show the host's count too.
    EXPECT_TRUE(std::regex_search(child.err, std::regex(R"(host late [1-9]\d* dropped [1-9]\d*)"))) << child.err;
    EXPECT_FALSE(region_left_behind(child.pid()));
}

struct Scheduling {
    std::string name;  // the thread's name
    int policy = -1;
    int priority = -1;
};

// Every thread of a process as /proc shows it (the fields after the name:
// rt_priority is the 40th of the line, policy the 41st).
std::vector<Scheduling> threads_of(pid_t pid) {
    std::vector<Scheduling> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto &task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        std::getline(in, line);
        const std::size_t open = line.find('(');
        const std::size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        Scheduling t;
        t.name = line.substr(open + 1, close - open - 1);
        std::istringstream fields(line.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        if (f.size() > 38) {
            t.priority = std::stoi(f[37]);
            t.policy = std::stoi(f[38]);
        }
        if (task.path().filename() == std::to_string(pid)) {
            t.name = "main";
        }
        threads.push_back(t);
    }
    return threads;
}

struct PriorityCase {
    const char *name;
    const char *pump_priority;
    int turn_policy;
    int turn_priority;
    bool says_normal;  // the line that the turns run at normal priority
};

class TurnPriority : public ::testing::TestWithParam<PriorityCase> {};

// While it streams, the program's main thread (the turn loop) runs
// SCHED_FIFO below the pumps; with nothing below the pumps it stays at
// normal priority and says so.
TEST_P(TurnPriority, TheTurnLoopRunsBelowThePumps) {
    if (!support::realtime_allowed()) {
        GTEST_SKIP() << support::kRealtimeRefused;
    }
    const PriorityCase &c = GetParam();
    Child child({"run", "--seconds", "30", "--priority", c.pump_priority, "--library", ONECARD_LIBRARY});
    ASSERT_TRUE(
        child.wait_for([](const std::string &err) { return has(err, "\n1.0s  out "); }, std::chrono::seconds(30)))
        << child.err;
    const std::vector<Scheduling> threads = threads_of(child.pid());
    kill(child.pid(), SIGINT);
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 130) << child.err;

    int pumps = 0;
    bool main_seen = false;
    for (const Scheduling &t : threads) {
        if (t.name == "main") {
            main_seen = true;
            EXPECT_EQ(t.policy, c.turn_policy);
            EXPECT_EQ(t.priority, c.turn_priority);
        } else if (t.name.rfind("ALSA", 0) == 0 && t.name != "ALSAUsbLines") {
            ++pumps;
            EXPECT_EQ(t.policy, SCHED_FIFO) << t.name;
            EXPECT_EQ(t.priority, std::stoi(c.pump_priority)) << t.name;
        } else {
            EXPECT_EQ(t.policy, SCHED_OTHER) << t.name << ": the host's other threads stay at normal priority";
        }
    }
    EXPECT_TRUE(main_seen);
    EXPECT_EQ(pumps, 2);
    EXPECT_EQ(has(child.err, "alsa-usb-host: the host's turns run at normal priority"), c.says_normal) << child.err;
}

INSTANTIATE_TEST_SUITE_P(Priorities, TurnPriority,
                         ::testing::Values(PriorityCase{"Default", "89", SCHED_FIFO, 70, false},
                                           PriorityCase{"PumpsAt50", "50", SCHED_FIFO, 49, false},
                                           PriorityCase{"PumpsAt1", "1", SCHED_OTHER, 0, true}),
                         [](const ::testing::TestParamInfo<PriorityCase> &param) {
                             return std::string(param.param.name);
                         });

}  // namespace
