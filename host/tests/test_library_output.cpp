// The pipe that catches the library's standard output: sync() must come
// back however the library's own threads print at the same moment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/console.h"
#include "app/library_output.h"

namespace alsa_usb_host {
namespace {

// A library thread prints a burst of lines back to back (as the pumps' line
// writer does) while the host syncs over and over.  A sync mark that such a line
// splits from its newline never reaches the reader, and that sync never
// returns: the child is then ended by its alarm.
TEST(LibraryOutputDeathTest, SyncReturnsWhileAnotherThreadPrints) {
    EXPECT_EXIT(
        {
            alarm(60);  // far beyond what the burst takes, also under emulation or a sanitizer
            const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
            Console console(null_fd, null_fd);
            std::string error;
            std::unique_ptr<LibraryOutput> output = LibraryOutput::start(console, error);
            if (output == nullptr) {
                std::_Exit(2);
            }
            // A bounded burst of lines, so that the reader's backlog, and
            // with it each sync's wait, stays bounded on a slow machine too.
            std::atomic<bool> done{false};
            std::thread printer([&done] {
                for (int i = 0; i < 100000; ++i) {
                    std::printf("%llu overrun\n", 123456789ULL);
                }
                done.store(true);
            });
            while (!done.load()) {
                output->sync();
            }
            output->sync();
            printer.join();
            output.reset();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace alsa_usb_host
