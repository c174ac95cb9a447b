// Console output with a status line that survives interleaved lines, and
// the writer thread that alone writes it out.
#include "app/console.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <new>
#include <vector>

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

namespace {

// A write of at most this many bytes to a pipe that poll reported writable
// does not block (PIPE_BUF, which Linux guarantees to be one page).
constexpr std::size_t kWriteChunk = 4096;

struct Entry {
    int fd;
    std::string text;
    uint64_t dropped;  // non-zero: no text, the place where this many lines were dropped
};

// One destination's queue.  `current` is what the writer is writing now:
// only the writer touches it, so it writes it without the mutex.
struct Lane {
    std::deque<Entry> queue;
    std::size_t bytes = 0;  // queued and current, against the limit
    std::string current;
    int current_fd = -1;
    std::size_t offset = 0;  // of current, written so far
    bool broken = false;     // a write failed for good (a closed pipe): discard
};

std::string dropped_text(uint64_t lines) {
    return "alsa-usb-host: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
           " dropped here: the output was not read in time\n";
}

// Whether two descriptors are the same file (a terminal on both streams).
bool same_file(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) {
        return a == b;
    }
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

}  // namespace

struct Console::Shared {
    explicit Shared(std::size_t limit) : queue_bytes(limit), wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Shared() {
        if (wake_fd >= 0) {
            (void)close(wake_fd);
        }
        if (owned_fd >= 0) {
            (void)close(owned_fd);
        }
    }
    Shared(const Shared &) = delete;
    Shared &operator=(const Shared &) = delete;

    void wake() {
        changed.notify_all();
        if (wake_fd >= 0) {
            const uint64_t one = 1;
            // Fails only when the counter is full, which wakes the writer as well.
            const ssize_t written = write(wake_fd, &one, sizeof one);
            (void)written;
        }
    }
    bool idle_locked() const {
        for (const Lane &lane : lanes) {
            if (!lane.broken && (!lane.queue.empty() || !lane.current.empty())) {
                return false;
            }
        }
        return true;
    }

    std::mutex mutex;
    std::condition_variable changed;  // the writer waits here for something to write
    std::condition_variable drained;  // flush() waits here for the writer to go idle
    std::array<Lane, 3> lanes;
    const std::size_t queue_bytes;
    const int wake_fd;  // makes the writer's poll return when there is news
    int owned_fd = -1;  // the log file
    uint64_t dropped = 0;
    bool stop = false;
    bool exited = false;
};

namespace {

// The writer: takes the next entry of each destination that has one, waits
// in poll until one of them can take bytes (or there is news), and writes at
// most a chunk to it.  Never holds the mutex across poll or write.
void write_until_stopped(Console::Shared &s, std::unique_lock<std::mutex> &lock) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> lanes_polled;
    std::vector<ssize_t> written;
    std::vector<int> errors;
    while (!s.stop) {
        fds.assign(1, pollfd{s.wake_fd, POLLIN, 0});
        lanes_polled.clear();
        for (std::size_t i = 0; i < s.lanes.size(); ++i) {
            Lane &lane = s.lanes[i];
            if (lane.current.empty() && !lane.queue.empty()) {
                Entry &next = lane.queue.front();
                lane.current = next.dropped != 0 ? dropped_text(next.dropped) : std::move(next.text);
                lane.current_fd = next.fd;
                lane.offset = 0;
                if (next.dropped != 0) {
                    lane.bytes += lane.current.size();  // a line's bytes were counted when it was queued
                }
                lane.queue.pop_front();
            }
            if (!lane.current.empty()) {
                fds.push_back(pollfd{lane.current_fd, POLLOUT, 0});
                lanes_polled.push_back(i);
            }
        }
        if (lanes_polled.empty()) {
            s.drained.notify_all();
            s.changed.wait(lock);
            continue;
        }
        lock.unlock();
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            // Only a lack of kernel memory makes poll fail here: no
            // destination is taken as ready, and the next look comes a
            // little later rather than in a spin.
            for (pollfd &p : fds) {
                p.revents = 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t count = 0;
            const ssize_t got = read(s.wake_fd, &count, sizeof count);  // clears it; nothing else to learn
            (void)got;
        }
        // Written without the mutex: only this thread touches `current`.
        written.assign(lanes_polled.size(), 0);
        errors.assign(lanes_polled.size(), 0);
        for (std::size_t k = 0; k < lanes_polled.size(); ++k) {
            if (fds[k + 1].revents == 0) {
                continue;
            }
            Lane &lane = s.lanes[lanes_polled[k]];
            const std::size_t left = lane.current.size() - lane.offset;
            written[k] = write(lane.current_fd, lane.current.data() + lane.offset, std::min(left, kWriteChunk));
            errors[k] = written[k] < 0 ? errno : 0;
        }
        lock.lock();
        for (std::size_t k = 0; k < lanes_polled.size(); ++k) {
            Lane &lane = s.lanes[lanes_polled[k]];
            if (written[k] > 0) {
                lane.offset += static_cast<std::size_t>(written[k]);
            } else if (written[k] < 0 && errors[k] != EINTR && errors[k] != EAGAIN) {
                // Nobody can read this destination any more (EPIPE): what
                // is queued for it and all that follows is thrown away.
                lane.broken = true;
                lane.queue.clear();
                lane.bytes = lane.current.size();
                lane.offset = lane.current.size();
            }
            if (lane.offset >= lane.current.size()) {
                lane.bytes -= lane.current.size();
                lane.current.clear();
                lane.offset = 0;
            }
        }
    }
}

void writer_main(const std::shared_ptr<Console::Shared> &shared) {
    (void)prctl(PR_SET_NAME, "host-console", 0, 0, 0);  // told apart from the host's other threads in /proc
    Console::Shared &s = *shared;
    std::unique_lock<std::mutex> lock(s.mutex);
    try {
        write_until_stopped(s, lock);
    } catch (const std::exception &) {
        // No memory for the writer's own bookkeeping: nothing more is
        // written, and nobody is kept waiting for it.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        for (Lane &lane : s.lanes) {
            lane.broken = true;
            lane.queue.clear();
        }
    }
    s.exited = true;
    s.drained.notify_all();
}

}  // namespace

Console::Console(int out_fd, int err_fd, std::size_t queue_bytes)
    : shared_(std::make_shared<Shared>(queue_bytes)),
      mutex_(shared_->mutex),
      out_fd_(out_fd),
      err_fd_(err_fd),
      live_(isatty(err_fd) == 1),
      out_on_terminal_(isatty(out_fd) == 1) {
    lane_of_ = {0, same_file(out_fd, err_fd) ? 0U : 1U, 2};
    std::shared_ptr<Shared> shared = shared_;
    writer_ = std::thread([shared] { writer_main(shared); });
}

Console::~Console() {
    (void)flush(kExitFlushMs);
    std::unique_lock<std::mutex> lock(mutex_);
    shared_->stop = true;
    shared_->wake();
    // A writer that poll let into a write which then blocked (a terminal
    // stopped in the middle of a chunk) cannot be joined: it is left to the
    // end of the process, with the shared state it holds.
    const bool ended =
        shared_->drained.wait_for(lock, std::chrono::milliseconds(200), [this] { return shared_->exited; });
    lock.unlock();
    if (ended) {
        writer_.join();
    } else {
        writer_.detach();
    }
}

bool Console::flush(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    shared_->wake();
    return shared_->drained.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
        return shared_->exited || shared_->idle_locked();
    }) && shared_->idle_locked();
}

uint64_t Console::dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shared_->dropped;
}

void Console::put_locked(int fd, std::string bytes) {
    const std::size_t which = fd == log_fd_ ? lane_of_[2] : fd == out_fd_ ? lane_of_[0] : lane_of_[1];
    Lane &lane = shared_->lanes[which];
    if (lane.broken || bytes.empty()) {
        return;
    }
    if (lane.bytes + bytes.size() > shared_->queue_bytes) {
        ++shared_->dropped;
        if (!lane.queue.empty() && lane.queue.back().dropped != 0) {
            ++lane.queue.back().dropped;
        } else {
            lane.queue.push_back(Entry{fd, std::string(), 1});
        }
        return;
    }
    lane.bytes += bytes.size();
    lane.queue.push_back(Entry{fd, std::move(bytes), 0});
    shared_->wake();
}

void Console::set_log(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_fd_ = fd;
    shared_->owned_fd = fd;
    lane_of_[2] = same_file(fd, out_fd_) ? lane_of_[0] : same_file(fd, err_fd_) ? lane_of_[1] : 2;
}

void Console::library_line(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        write_line_locked(log_fd_ >= 0 ? log_fd_ : out_fd_, line);
    } catch (const std::bad_alloc &) {
        ++shared_->dropped;  // no memory for the line: it is lost, and counted
    }
}

void Console::message(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        write_line_locked(err_fd_, text);
    } catch (const std::bad_alloc &) {
        ++shared_->dropped;  // no memory for the line: it is lost, and counted
    }
}

void Console::result(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        write_line_locked(out_fd_, text);
    } catch (const std::bad_alloc &) {
        ++shared_->dropped;  // no memory for the line: it is lost, and counted
    }
}

void Console::status(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        if (!live_) {
            put_locked(err_fd_, text + "\n");
            return;
        }
        status_ = text;
        redraw_locked();
    } catch (const std::bad_alloc &) {
        ++shared_->dropped;  // no memory for the line: it is lost, and counted
    }
}

void Console::end_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_ && !status_.empty()) {
        put_locked(err_fd_, "\n");
    }
    status_.clear();
}

void Console::write_line_locked(int fd, std::string_view line) {
    // A line to a file does not touch the terminal; one to the terminal
    // (either stream) must not land in the middle of the status line.
    const bool on_terminal = fd == err_fd_ || (fd == out_fd_ && out_on_terminal_);
    if (on_terminal) {
        clear_locked();
    }
    std::string whole(line);
    whole += '\n';
    put_locked(fd, std::move(whole));
    if (on_terminal) {
        redraw_locked();
    }
}

void Console::clear_locked() {
    if (live_ && !status_.empty()) {
        put_locked(err_fd_, "\r\033[K");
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
        put_locked(err_fd_, "\r\033[K" + shown);
    }
}

}  // namespace alsa_usb_host
