// Console output with a status line that survives interleaved lines.
#include "app/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace alsa_usb_host {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report it
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

Console::Console(int out_fd, int err_fd) : out_fd_(out_fd), err_fd_(err_fd), live_(isatty(err_fd) == 1) {}

void Console::set_log(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_fd_ = fd;
}

void Console::library_line(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_line_locked(log_fd_ >= 0 ? log_fd_ : out_fd_, line);
}

void Console::message(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_line_locked(err_fd_, text);
}

void Console::result(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_line_locked(out_fd_, text);
}

void Console::status(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!live_) {
        write_all(err_fd_, text + "\n");
        return;
    }
    status_ = text;
    redraw_locked();
}

void Console::end_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_ && !status_.empty()) {
        write_all(err_fd_, "\n");
    }
    status_.clear();
}

void Console::write_line_locked(int fd, std::string_view line) {
    // A line to a file does not touch the terminal; one to the terminal
    // (either stream) must not land in the middle of the status line.
    const bool on_terminal = fd == err_fd_ || (fd == out_fd_ && isatty(fd) == 1);
    if (on_terminal) {
        clear_locked();
    }
    std::string whole(line);
    whole += '\n';
    write_all(fd, whole);
    if (on_terminal) {
        redraw_locked();
    }
}

void Console::clear_locked() {
    if (live_ && !status_.empty()) {
        write_all(err_fd_, "\r\033[K");
    }
}

void Console::redraw_locked() {
    if (live_ && !status_.empty()) {
        // A status line that wrapped could no longer be erased with "\r".
        std::string shown = status_;
        winsize size{};
        if (ioctl(err_fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && shown.size() >= size.ws_col) {
            shown.resize(size.ws_col - 1U);
        }
        write_all(err_fd_, "\r\033[K" + shown);
    }
}

}  // namespace alsa_usb_host
