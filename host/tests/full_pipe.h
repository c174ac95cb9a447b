// A pipe whose buffer is full, for the tests of output that nobody reads:
// a blocking write to its write end waits until the test reads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace host_test {

struct FullPipe {
    FullPipe() {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        (void)fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string page(4096, 'x');
        while (write(fds[1], page.data(), page.size()) > 0) {
        }
        while (write(fds[1], "x", 1) > 0) {
        }
        (void)fcntl(fds[1], F_SETFL, 0);
    }
    ~FullPipe() {
        close(fds[0]);
        close(fds[1]);
    }
    // Everything readable now, the filling included.
    std::string take() {
        std::string text;
        (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    int fds[2] = {-1, -1};
};

}  // namespace host_test
