// Console: every line the program shows goes through here, so that the
// live status line and the library's own lines never cut into each other,
// and so that no thread of the program ever waits on its own output.
//
// The status line lives on standard error.  When standard error is a
// terminal it is redrawn in place ("\r", erase line); any other line first
// erases it, is written whole, and the status line is drawn again below it.
// When standard error is not a terminal every status update is a line of
// its own.
//
// Writing is done by one writer thread of the Console's own.  Every other
// thread only queues its bytes (under a mutex held for the queueing alone,
// never across a write), so a standard output that nobody reads (a full
// pipe, `| less` left on one screen, a stopped terminal) cannot hold up the
// host's turns, its signal handling or the library's output reader.  Each
// destination (standard output, standard error, the log file; two of them
// that are the same file share one queue, which keeps their order) has a
// bounded queue: a line that does not fit is dropped and counted, and where
// lines were dropped the destination later gets one line saying how many.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace alsa_usb_host {

class Console {
public:
    // Bytes one destination may have queued; about ten thousand library
    // lines, far more than a slow terminal falls behind by in a burst.
    static constexpr std::size_t kQueueBytes = std::size_t{1} << 20;
    // How long the destructor waits for the queues to drain before it gives
    // up on what a reader did not take (the program is exiting).
    static constexpr int kExitFlushMs = 1000;

    // out_fd: where results and (without a log) the library's lines go;
    // err_fd: status line and messages.  Both stay the caller's.
    Console(int out_fd, int err_fd, std::size_t queue_bytes = kQueueBytes);
    // Flushes for at most kExitFlushMs, then stops the writer.
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    // A line of the library's: to the log file when there is one.
    void library_line(std::string_view line);
    // From now on the library's lines go to fd, which the Console then owns
    // and closes once nothing of it can be written any more.
    void set_log(int fd);

    void status(const std::string &text);
    // Leaves the status line as it is and ends it, so that what follows
    // starts on a line of its own.
    void end_status();
    void message(const std::string &text);  // standard error
    void result(const std::string &text);   // out_fd

    // Waits until everything queued so far has been written, at most
    // timeout_ms; false when something is still waiting.
    bool flush(int timeout_ms);
    // Lines dropped because their destination's queue was full.
    uint64_t dropped() const;

    bool live() const { return live_; }

    struct Shared;  // the queues and the writer's state (console.cpp)

private:
    void put_locked(int fd, std::string bytes);
    void write_line_locked(int fd, std::string_view line);
    void clear_locked();
    void redraw_locked();

    std::shared_ptr<Shared> shared_;  // the writer thread holds a reference too
    std::thread writer_;
    // Which queue each destination uses (out, err, log).
    std::array<std::size_t, 3> lane_of_{};
    std::mutex &mutex_;  // shared_->mutex: guards the members below and the queues
    int out_fd_;
    int err_fd_;
    int log_fd_ = -1;
    bool live_;
    bool out_on_terminal_;
    std::string status_;  // shown on the terminal while non-empty
};

// write(2) of the whole buffer, retried on EINTR and short writes.  Only for
// a caller that may block (before the Console exists).
void write_all(int fd, std::string_view data);

}  // namespace alsa_usb_host
