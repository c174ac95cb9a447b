// The console's writer: a destination that nobody reads never holds up the
// threads that print, what does not fit its bounded queue is dropped and
// said so at its place, and two streams that are one file keep their order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "app/console.h"
#include "full_pipe.h"

namespace alsa_usb_host {
namespace {

using host_test::FullPipe;

std::string without_filling(const std::string &text) {
    const std::size_t start = text.find_first_not_of('x');
    return start == std::string::npos ? "" : text.substr(start);
}

// Ten 10-byte lines fit a queue of 100 bytes; the other fifteen are
// dropped while the reader sleeps, and the reader later finds the ten, one
// line in their place, and what came after.
TEST(Console, ABlockedOutputDropsWhatDoesNotFitAndSaysWhereOnceRead) {
    FullPipe out;
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        Console console(out.fds[1], null_fd, 100);
        for (int i = 0; i < 25; ++i) {
            console.result("result " + std::to_string(10 + i));  // returns at once, however full the pipe
        }
        EXPECT_EQ(console.dropped(), 15U);
        EXPECT_FALSE(console.flush(50)) << "nothing can have been written";
        std::string seen = without_filling(out.take());
        // Read again until the queue has gone through the pipe.
        for (int tries = 0; tries < 500 && seen.find("dropped here") == std::string::npos; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            seen += without_filling(out.take());
        }
        console.result("after");
        EXPECT_TRUE(console.flush(5000));
        seen += out.take();
        std::string expected;
        for (int i = 0; i < 10; ++i) {
            expected += "result " + std::to_string(10 + i) + "\n";
        }
        expected += "alsa-usb-host: 15 lines dropped here: the output was not read in time\nafter\n";
        EXPECT_EQ(seen, expected);
    }
    close(null_fd);
}

// The destructor gives up on a reader that never comes, after its bounded
// wait, and everything the program printed returned at once.
TEST(Console, EndsWhileNobodyReads) {
    FullPipe out;
    const auto start = std::chrono::steady_clock::now();
    {
        Console console(out.fds[1], out.fds[1]);
        for (int i = 0; i < 1000; ++i) {
            console.library_line("123456789 underrun");
            console.status("1.0s  out 100 in 100 periods");
        }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(Console::kExitFlushMs) + std::chrono::seconds(10));
}

// A reader that went away (`| head`): the lines are thrown away, nothing waits.
TEST(Console, AClosedReaderIsNotWaitedFor) {
    std::signal(SIGPIPE, SIG_IGN);  // as the program does, so that the write fails with EPIPE
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    Console console(fds[1], fds[1]);
    for (int i = 0; i < 100; ++i) {
        console.result("a result nobody will read");
    }
    EXPECT_TRUE(console.flush(5000));
    close(fds[1]);
}

// Standard output and standard error on one file (a terminal, usually):
// one queue, so the lines keep the order they were printed in.
TEST(Console, TwoStreamsOfOneFileKeepTheirOrder) {
    const int file = memfd_create("console", MFD_CLOEXEC);
    const int same = dup(file);
    {
        Console console(file, same);
        for (int i = 0; i < 50; ++i) {
            console.message("message " + std::to_string(i));
            console.result("result " + std::to_string(i));
        }
        EXPECT_TRUE(console.flush(5000));
    }
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        expected += "message " + std::to_string(i) + "\nresult " + std::to_string(i) + "\n";
    }
    std::string text(expected.size() + 100, '\0');
    const ssize_t n = pread(file, text.data(), text.size(), 0);
    ASSERT_GE(n, 0);
    text.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(text, expected);
    close(same);
    close(file);
}

}  // namespace
}  // namespace alsa_usb_host
