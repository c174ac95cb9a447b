/*
 * Redirects file descriptor 1 into an in-memory file and reads the text back from there, so output
 * from printf and from direct writes is caught alike. The real descriptor is kept for stop, which
 * puts it back, and is shared with a GoogleTest listener that repeats failures on it. Since stdio
 * buffers, stdout is flushed before each switch and before each read.
 */
#include "stdout_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace support {
namespace {

// The real standard output while a capture runs, or -1.
std::atomic<int> real_stdout{-1};

// GoogleTest reports a failure on standard output the moment it happens,
// which is inside the capture; this listener repeats it on the real one.
class FailuresPastTheCapture : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult &result) override {
        const int fd = real_stdout.load();
        if (fd >= 0 && result.failed()) {
            dprintf(fd, "%s:%d: Failure (while capturing standard output)\n%s\n",
                    result.file_name() != nullptr ? result.file_name() : "?", result.line_number(), result.message());
        }
    }
};

// Runs during static initialisation, before any test. GoogleTest's listener list takes ownership
// of the new object.
const bool listener_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresPastTheCapture);
    return true;
}();

}  // namespace

StdoutCapture::StdoutCapture() {
    // Text buffered before the capture has to reach the real output, or it would turn up in the
    // captured text.
    std::fflush(stdout);
    file_fd_ = memfd_create("captured-stdout", MFD_CLOEXEC);
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(file_fd_, STDOUT_FILENO);
    real_stdout = saved_fd_;
    (void)listener_installed;
}

StdoutCapture::~StdoutCapture() {
    stop();
    if (file_fd_ >= 0) {
        close(file_fd_);
    }
}

void StdoutCapture::stop() {
    // saved_fd_ is -1 once stopped, which makes the destructor's call harmless after an explicit
    // stop.
    if (saved_fd_ < 0) {
        return;
    }
    // Flushed while descriptor 1 still leads to the file, so the last captured text does not leak
    // to the real output.
    std::fflush(stdout);
    real_stdout = -1;
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    saved_fd_ = -1;
}

std::string StdoutCapture::text() {
    std::fflush(stdout);
    std::string out;
    char chunk[4096];
    for (off_t at = 0;;) {
        // pread takes its own offset and leaves the file position alone; descriptor 1 shares that
        // position, so later output still lands at the end.
        const ssize_t n = pread(file_fd_, chunk, sizeof chunk, at);
        if (n <= 0) {
            break;
        }
        out.append(chunk, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

// "a\n\nb" gives "a", an empty string and "b"; a final newline adds no empty entry.
std::vector<std::string> StdoutCapture::lines() {
    const std::string all = text();
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(all.substr(start, nl - start));
    }
    if (start < all.size()) {
        out.push_back(all.substr(start));
    }
    return out;
}

std::vector<std::string> grep(const std::vector<std::string> &lines, const std::string &needle) {
    std::vector<std::string> out;
    for (const std::string &line : lines) {
        if (line.find(needle) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace support
