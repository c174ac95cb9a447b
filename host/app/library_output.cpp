// The pipe behind the library's standard output, and its reader thread.
#include "app/library_output.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace alsa_usb_host {
namespace {

// Written by sync() through stdout; never forwarded.  The library's lines
// are printable text, so this control character cannot start one.
constexpr char kSyncMark[] =
    "\x1e"
    "alsa-usb-host sync";

}  // namespace

std::unique_ptr<LibraryOutput> LibraryOutput::start(Console &console, std::string &error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    // Room for bursts while the reader is descheduled; failure is harmless.
    (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    (void)std::fflush(stdout);
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
        error = std::string("cannot redirect standard output: ") + std::strerror(errno);
        if (saved >= 0) {
            (void)close(saved);
        }
        (void)close(fds[0]);
        (void)close(fds[1]);
        return nullptr;
    }
    (void)close(fds[1]);  // fd 1 is now the only write end
    // Each library line reaches the pipe as soon as it is complete.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::unique_ptr<LibraryOutput> output(new LibraryOutput(console, fds[0], saved));
    output->thread_ = std::thread(&LibraryOutput::reader, output.get());
    return output;
}

LibraryOutput::LibraryOutput(Console &console, int read_fd, int saved_stdout)
    : console_(console), read_fd_(read_fd), saved_stdout_(saved_stdout) {}

LibraryOutput::~LibraryOutput() {
    (void)std::fflush(stdout);
    // Putting the real standard output back closes the pipe's last write
    // end, so the reader sees the end of the pipe once it has drained it.
    (void)dup2(saved_stdout_, STDOUT_FILENO);
    (void)close(saved_stdout_);
    if (thread_.joinable()) {
        thread_.join();
    }
    (void)close(read_fd_);
}

// Called from one thread at a time (the host's control thread).  The mark is
// written without holding mutex_: the reader may need mutex_ to get on with
// draining the pipe.
void LibraryOutput::sync() {
    unsigned long mine = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mine = ++syncs_sent_;
    }
    // The mark and its newline in one hold of stdout's lock: a line the
    // library prints on another thread in between would otherwise be glued
    // to the mark, which the reader would then never see.
    flockfile(stdout);
    std::fputs(kSyncMark, stdout);
    std::fputc('\n', stdout);
    (void)std::fflush(stdout);
    funlockfile(stdout);
    std::unique_lock<std::mutex> lock(mutex_);
    synced_.wait(lock, [this, mine] { return syncs_seen_ >= mine; });
}

void LibraryOutput::reader() {
    (void)prctl(PR_SET_NAME, "host-lib-reader", 0, 0, 0);  // told apart from the host's other threads in /proc
    std::string pending;
    char buffer[4096];
    while (true) {
        const ssize_t n = read(read_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        try {
            pending.append(buffer, static_cast<std::size_t>(n));
        } catch (const std::bad_alloc &) {
            // No memory to keep the lines: they are lost, but the sync
            // marks among them are counted, since someone waits for each.
            pending.clear();
            const std::string_view chunk(buffer, static_cast<std::size_t>(n));
            for (std::size_t at = chunk.find(kSyncMark); at != std::string_view::npos;
                 at = chunk.find(kSyncMark, at + 1)) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++syncs_seen_;
                synced_.notify_all();
            }
            continue;
        }
        std::size_t start = 0;
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            const std::string_view line(pending.data() + start, nl - start);
            if (line == kSyncMark) {
                std::lock_guard<std::mutex> lock(mutex_);
                ++syncs_seen_;
                synced_.notify_all();
            } else {
                note_library_line(line, events_);
                console_.library_line(line);
            }
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) {
        console_.library_line(pending);  // a last line without its newline
    }
    // Nobody may wait for a mark that can no longer arrive.
    std::lock_guard<std::mutex> lock(mutex_);
    syncs_seen_ = syncs_sent_;
    synced_.notify_all();
}

}  // namespace alsa_usb_host
