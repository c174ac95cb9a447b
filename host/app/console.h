// Console: every line the program shows goes through here, so that the live
// status line and the library's own lines never cut into each other.
//
// The status line lives on standard error.  When standard error is a
// terminal it is redrawn in place ("\r", erase line); any other line first
// erases it, is written whole, and the status line is drawn again below it.
// When standard error is not a terminal every status update is a line of
// its own.  One mutex orders all writes, from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace alsa_usb_host {

class Console {
public:
    // out_fd: where results and (without a log) the library's lines go;
    // err_fd: status line and messages.
    Console(int out_fd, int err_fd);

    // A line of the library's: to the log file when there is one.
    void library_line(std::string_view line);
    // From now on the library's lines go to fd (owned by the caller); -1
    // sends them to out_fd again.
    void set_log(int fd);

    void status(const std::string &text);
    // Leaves the status line as it is and ends it, so that what follows
    // starts on a line of its own.
    void end_status();
    void message(const std::string &text);  // standard error
    void result(const std::string &text);   // out_fd

    bool live() const { return live_; }

private:
    void write_line_locked(int fd, std::string_view line);
    void clear_locked();
    void redraw_locked();

    std::mutex mutex_;
    int out_fd_;
    int err_fd_;
    int log_fd_ = -1;
    bool live_;
    std::string status_;  // shown on the terminal while non-empty
};

// write(2) of the whole buffer, retried on EINTR and short writes.
void write_all(int fd, std::string_view data);

}  // namespace alsa_usb_host
