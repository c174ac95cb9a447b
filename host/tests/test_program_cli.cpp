// alsa-usb-host as a person runs it: the real executable in a child
// process, loading libalsa-usb built against a fake alsa-lib without cards
// (so the results do not depend on this machine's sound hardware).  Each
// bad input gives one line naming the problem, its own exit code, and no
// shared-memory object left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "realtime.h"

namespace {

struct Outcome {
    int exit_code = -1;
    pid_t pid = 0;
    std::string out;
    std::string err;
};

// Runs the program with `args` (through HOST_PROGRAM_LAUNCHER, the emulator
// of a cross build, where that is set); `in_child` runs in the child just
// before exec.  Standard output and standard error are collected separately.
Outcome run(const std::vector<std::string> &args, const std::function<void()> &in_child = {}) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        close(out_pipe[0]);
        close(err_pipe[0]);
        if (in_child) {
            in_child();
        }
        std::vector<char *> argv;
        std::string launcher = HOST_PROGRAM_LAUNCHER;
        std::string program = HOST_PROGRAM;
        if (!launcher.empty()) {
            argv.push_back(launcher.data());
        }
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string &arg : copy) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    Outcome outcome;
    outcome.pid = pid;
    // Both pipes at once, so neither can fill up while the other is read.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0 && poll(fds, 2, 20000) > 0) {
        for (pollfd &p : fds) {
            if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP)) != 0) {
                char buffer[4096];
                const ssize_t n = read(p.fd, buffer, sizeof buffer);
                if (n <= 0) {
                    close(p.fd);
                    p.fd = -1;
                    --open_fds;
                } else {
                    (p.fd == fds[0].fd ? outcome.out : outcome.err).append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

bool region_left_behind(pid_t pid) { return std::filesystem::exists("/dev/shm/alsa-usb-host." + std::to_string(pid)); }

std::vector<std::string> program_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("alsa-usb-host:", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Files the table refers to, made once.
class Files : public ::testing::Environment {
public:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("alsa-usb-host-cli." + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "notes.txt") << "not a sound file\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    static std::filesystem::path dir;
};
std::filesystem::path Files::dir;
const auto *const files_env = ::testing::AddGlobalTestEnvironment(new Files);

struct BadInput {
    const char *name;
    std::vector<std::string> args;  // "@" is replaced with the test files' folder
    int exit_code;
    const char *message;
    bool realtime = false;  // reached only once the program has its real-time thread
};

class BadInputTable : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTable, OneLineItsExitCodeAndNoSharedMemoryLeft) {
    if (GetParam().realtime && !support::realtime_allowed()) {
        GTEST_SKIP() << support::kRealtimeRefused;
    }
    std::vector<std::string> args;
    for (std::string arg : GetParam().args) {
        if (const std::size_t at = arg.find('@'); at != std::string::npos) {
            arg.replace(at, 1, Files::dir.string());
        }
        args.push_back(arg);
    }
    if (!args.empty() && args[0] == "run") {
        args.insert(args.end(), {"--library", NOCARD_LIBRARY});
    }
    const Outcome o = run(args);
    EXPECT_EQ(o.exit_code, GetParam().exit_code) << o.err;
    const std::vector<std::string> lines = program_lines(o.err);
    ASSERT_EQ(lines.size(), 1U) << o.err;
    EXPECT_NE(lines[0].find(GetParam().message), std::string::npos) << lines[0];
    EXPECT_FALSE(region_left_behind(o.pid));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, BadInputTable,
    ::testing::Values(
        BadInput{"NoCommand", {}, 2, "no command given"},
        BadInput{"UnknownCommand", {"play"}, 2, "unknown command 'play'"},
        BadInput{"UnknownOption", {"run", "--bogus", "1"}, 2, "unknown option --bogus"},
        BadInput{"RateNotANumber", {"run", "--rate", "abc"}, 2, "invalid value 'abc' for --rate"},
        BadInput{"RateTooLow", {"run", "--rate", "100"}, 2, "invalid value '100' for --rate"},
        BadInput{"UnitOutOfRange", {"run", "--unit", "4"}, 2, "invalid value '4' for --unit"},
        BadInput{"UnitTwice", {"run", "--unit", "1,1"}, 2, "unit 1 is given twice"},
        BadInput{"PriorityOutOfRange", {"run", "--priority=100"}, 2, "invalid value '100' for --priority"},
        BadInput{"NegativeSeconds", {"run", "--seconds", "-1"}, 2, "invalid value '-1' for --seconds"},
        BadInput{"SswLeadTooLong", {"run", "--ssw-lead", "7"}, 2, "invalid value '7' for --ssw-lead"},
        BadInput{"SswLeadNegative", {"run", "--ssw-lead=-1"}, 2, "invalid value '-1' for --ssw-lead"},
        // --prefill: the program takes any whole number and the library
        // judges it; a value it refuses is a bad command line.
        BadInput{"PrefillNotANumber", {"run", "--prefill", "two"}, 2, "invalid value 'two' for --prefill"},
        BadInput{"PrefillBeyondInt32", {"run", "--prefill=4294967298"}, 2, "invalid value '4294967298' for --prefill"},
        BadInput{"PrefillZero", {"run", "--prefill", "0"}, 2, "the library refused --prefill 0"},
        BadInput{"PrefillNine", {"run", "--prefill=9"}, 2, "the library refused --prefill 9"},
        BadInput{"PrefillTakenThenNoCard", {"run", "--prefill", "2", "--seconds", "1"}, 4, "no USB sound card found",
                 true},
        BadInput{"ToneTooHigh", {"run", "--tone", "30000"}, 2, "invalid value '30000' for --tone"},
        BadInput{"TwoSources", {"run", "--tone", "440", "--loopback"}, 2, "exclude each other"},
        BadInput{"DriftSwitchTakesNoValue", {"run", "--no-drift-compensation=yes"}, 2,
                 "--no-drift-compensation takes no value"},
        BadInput{"DriftSwitchOnList", {"list", "--no-drift-compensation"}, 2, "belongs to the run command"},
        BadInput{"MissingValue", {"list", "--log"}, 2, "option --log needs a value"},
        BadInput{"RunOptionOnList", {"list", "--tone", "440"}, 2, "belongs to the run command"},
        BadInput{"MissingPlayFile", {"run", "--play", "@/missing.wav"}, 3, "cannot read"},
        BadInput{"PlayFileNotSound", {"run", "--play", "@/notes.txt"}, 3, "cannot read"},
        BadInput{"PlayFileIsDirectory", {"run", "--play", "@"}, 3, "is a directory"},
        BadInput{"RecordIntoMissingFolder", {"run", "--record", "@/no/such/rec.wav"}, 3, "no directory"},
        BadInput{"RecordOntoDirectory", {"run", "--record", "@"}, 3, "is a directory"},
        BadInput{"LogIntoMissingFolder", {"run", "--log", "@/no/such/log"}, 3, "cannot write"},
        BadInput{"FifoTraceIntoMissingFolder", {"run", "--fifo-trace", "@/no/such/trace"}, 3, "no directory"},
        // The FIFO trace holds 29 min of four units, 1 h 56 min of one: a
        // longer run is refused before anything is opened; one that fits
        // gets as far as the card walk.
        BadInput{"TraceOfADayOfFourUnits",
                 {"run", "--fifo-trace", "@/t", "--seconds", "86400", "--unit", "0,1,2,3"},
                 2,
                 "--fifo-trace holds at most 4194304 transfers, 1737 s of 4 units: ask for --seconds 1737 or less"},
        BadInput{"TraceJustTooLongForFourUnits",
                 {"run", "--fifo-trace", "@/t", "--unit", "0,1,2,3", "--seconds", "1738"},
                 2,
                 "1737 s of 4 units"},
        BadInput{"TraceJustTooLongForOneUnit",
                 {"run", "--unit", "2", "--seconds", "6981", "--fifo-trace", "@/t"},
                 2,
                 "1 unit: ask for --seconds 6980 or less"},
        BadInput{"TraceThatFitsFourUnits",
                 {"run", "--fifo-trace", "@/t", "--seconds", "1737", "--unit", "0,1,2,3"},
                 4,
                 "no USB sound card found",
                 true},
        BadInput{"LibraryMissing", {"list", "--library", "@/missing.so"}, 1, "cannot load"},
        BadInput{"NoUsbCard", {"run", "--seconds", "1"}, 4, "no USB sound card found", true}),
    [](const auto &test_case) { return std::string(test_case.param.name); });

// Without CAP_SYS_NICE and with RLIMIT_RTPRIO 0 the system refuses
// SCHED_FIFO threads, as it does for an ordinary user by default.
// A refused --prefill shows the library's own line with the program's; a
// library without the call is named as such only when --prefill asks for it.
TEST(ProgramPrefill, RefusalShowsTheLibraryLineAndAnOldLibraryIsNamed) {
    for (const char *value : {"0", "9", "-3"}) {
        const Outcome o = run({"run", "--prefill", value, "--library", NOCARD_LIBRARY});
        EXPECT_EQ(o.exit_code, 2) << o.err;
        EXPECT_NE(o.out.find(std::string("libalsa_set_playback_prefill: ") + value + " periods is not 1 to 8"),
                  std::string::npos)
            << o.out;
    }
    const Outcome old = run({"run", "--prefill", "2", "--library", NOPREFILL_LIBRARY});
    EXPECT_EQ(old.exit_code, 1) << old.err;
    EXPECT_NE(old.err.find("has no libalsa_set_playback_prefill"), std::string::npos) << old.err;
    // Without the option an older library runs as before: up to its FIFO
    // attach, which comes after the program has its real-time thread.
    if (!support::realtime_allowed()) {
        GTEST_SKIP() << support::kRealtimeRefused;
    }
    const Outcome without = run({"run", "--library", NOPREFILL_LIBRARY});
    EXPECT_EQ(without.exit_code, 1) << without.err;
    EXPECT_NE(without.err.find("could not attach its FIFOs"), std::string::npos) << without.err;
    EXPECT_EQ(without.err.find("prefill"), std::string::npos) << without.err;
}

TEST(ProgramRealtime, RefusedSchedulingSaysHowToAllowIt) {
    const Outcome o = run({"run", "--seconds", "1", "--library", NOCARD_LIBRARY}, [] {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
    });
    EXPECT_EQ(o.exit_code, 5) << o.err;
    const std::vector<std::string> lines = program_lines(o.err);
    ASSERT_EQ(lines.size(), 1U) << o.err;
    EXPECT_NE(lines[0].find("real-time scheduling refused"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("ulimit -r 89"), std::string::npos) << lines[0];
    EXPECT_FALSE(region_left_behind(o.pid));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOST_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOST_TEST_SANITIZED 1
#endif
#endif

// Under a 64 MiB address-space limit (the program needs less than 30 MiB
// of its own) the 95 MiB buffer of a trace of 6900 s cannot be had: one
// line that says so, the documented code, and the shared memory, made just
// before, removed again.
TEST(ProgramMemory, ATraceBufferThatCannotBeHadIsRefusedAndLeavesNothing) {
#ifdef HOST_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#else
    // The program refuses to run without real-time threads (exit 5) before
    // it gets to the trace.
    if (!support::realtime_allowed()) {
        GTEST_SKIP() << support::kRealtimeRefused;
    }
    const std::string trace = (Files::dir / "trace.txt").string();
    const Outcome o = run({"run", "--seconds", "6900", "--fifo-trace", trace, "--library", NOCARD_LIBRARY}, [] {
        const rlimit limit{64U << 20, 64U << 20};
        setrlimit(RLIMIT_AS, &limit);
    });
    EXPECT_EQ(o.exit_code, 6) << o.err;
    const std::vector<std::string> lines = program_lines(o.err);
    ASSERT_EQ(lines.size(), 1U) << o.err;
    EXPECT_NE(lines[0].find("no memory for the FIFO trace: its buffer of 95 MiB could not be allocated"),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(region_left_behind(o.pid));
#endif
}

TEST(ProgramStart, RemovesTheRegionOfAKilledRun) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    const std::string stale = "/dev/shm/alsa-usb-host." + std::to_string(child);
    std::ofstream(stale) << "left by a killed run";
    ASSERT_TRUE(std::filesystem::exists(stale));
    const Outcome o = run({"list", "--library", NOCARD_LIBRARY});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_FALSE(std::filesystem::exists(stale));
}

// The shipped library loads with RTLD_NOW only if the program exports the
// eight services it leaves undefined.
TEST(ProgramStart, TheShippedLibraryBindsTheServicesOfTheProgram) {
    const Outcome o = run({"list", "--library", REAL_LIBRARY});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_NE(o.out.find("The library's card walk:"), std::string::npos) << o.out;
    EXPECT_TRUE(program_lines(o.err).empty()) << o.err;
}

TEST(ProgramStart, LogFileTakesTheLibraryLines) {
    const std::string log = (Files::dir / "walk.log").string();
    const Outcome o = run({"list", "--library", NOCARD_LIBRARY, "--log", log});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    std::string text;
    if (FILE *in = std::fopen(log.c_str(), "r")) {
        char chunk[4096];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
            text.append(chunk, n);
        }
        std::fclose(in);
    }
    EXPECT_NE(text.find("card"), std::string::npos) << text;
    EXPECT_EQ(o.out.find(text), std::string::npos) << "the library's lines went to the log only";
}

TEST(ProgramStart, HelpListsCommandsAndExitCodes) {
    const Outcome o = run({"--help"});
    EXPECT_EQ(o.exit_code, 0);
    for (const char *word :
         {"list", "run", "--tone", "--record", "--loopback", "--ssw-lead", "--no-drift-compensation", "ulimit -r",
          "Exit status"}) {
        EXPECT_NE(o.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
