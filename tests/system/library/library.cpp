// Loading the library and reading what it prints; see library.h.
#include "library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sysdrive {
namespace {

// Written through stdout by sync(); the library's lines are printable text,
// so this control character never starts one of them.
constexpr char kMark[] =
    "\x1e"
    "sysdrive sync";

// Standard error until LineLog::start() succeeds, so earlier reports still appear.
int g_report_fd = 2;

// Works for functions and variables alike. A miss leaves `fn` null and names the symbol in
// `error`, so load_library can chain calls with && and keep the first failure.
template <typename Fn>
bool resolve(void *handle, const char *name, Fn &fn, std::string &error) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (fn == nullptr) {
        error = std::string("the library has no ") + name;
        return false;
    }
    return true;
}

}  // namespace

// Swaps a pipe in at file descriptor 1, so stdio and direct writes to it both reach the reader.
// The flush before the swap keeps text already buffered out of the log.
std::unique_ptr<LineLog> LineLog::start(std::string &error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    // Room for bursts while the reader waits for a CPU.
    (void)fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    (void)std::fflush(stdout);
    // Asks for a number of 3 or above, so the copy cannot land on a closed standard stream.
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
        error = std::string("cannot redirect standard output: ") + std::strerror(errno);
        return nullptr;
    }
    (void)close(fds[1]);
    // A pipe would make stdout fully buffered: every line must leave at once.
    (void)std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::unique_ptr<LineLog> log(new LineLog(fds[0], saved));
    log->thread_ = std::thread(&LineLog::reader, log.get());
    set_report_fd(saved);
    return log;
}

// The order matters: the flush needs descriptor 1 to be the pipe still, restoring it gives the
// reader its end of file, and the join lets the reader drain the rest before read_fd_ closes.
// Joining first would wait for ever. The saved descriptor stays open, as report() still writes to
// it.
LineLog::~LineLog() {
    (void)std::fflush(stdout);
    (void)dup2(saved_stdout_, STDOUT_FILENO);  // closes the pipe's last write end
    if (thread_.joinable()) {
        thread_.join();
    }
    (void)close(read_fd_);
}

void LineLog::reader() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(read_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        // Lines finished by the same read share this stamp; a line split over two reads gets the
        // time its newline came, its first part waiting in `pending`.
        const uint64_t at = now_ns();
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            std::string text = pending.substr(start, nl - start);
            start = nl + 1;
            std::lock_guard<std::mutex> lock(mutex_);
            if (text == kMark) {
                ++marks_seen_;
            } else {
                lines_.push_back(Line{at, std::move(text)});
            }
        }
        pending.erase(0, start);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // With the reader gone, a waiting sync() sees the maximum and returns; a later one wraps
    // marks_sent_ to 0 and returns too.
    marks_seen_ = marks_sent_ = UINT64_MAX;
}

// The pipe keeps order, so once the reader has counted this call's mark it has stored the lines
// flushed before it. After two marks, the next call takes 3 and waits until marks_seen_ is 3. It
// gives up after 5000 sleeps of 1 ms, without telling the caller.
void LineLog::sync() {
    uint64_t mine = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mine = ++marks_sent_;
    }
    std::fputs(kMark, stdout);
    std::fputc('\n', stdout);
    (void)std::fflush(stdout);
    for (int k = 0; k < 5000; ++k) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (marks_seen_ >= mine) {
                return;
            }
        }
        sleep_ms(1);
    }
}

std::size_t LineLog::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
}

std::size_t LineLog::bytes_held() {
    std::lock_guard<std::mutex> lock(mutex_);
    constexpr std::size_t kMallocOverhead = 16;  // glibc's chunk header and rounding, about
    std::size_t n = lines_.capacity() * sizeof(Line);
    const std::string empty;
    for (const Line &l : lines_) {
        // An empty string's capacity is what fits inside the object, so only a text with more owns
        // a heap block; the 1 is its terminating null.
        n += l.text.capacity() > empty.capacity() ? l.text.capacity() + 1 + kMallocOverhead : 0;
    }
    return n;
}

std::vector<Line> LineLog::since(std::size_t first) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (first >= lines_.size()) {
        return {};
    }
    return std::vector<Line>(lines_.begin() + static_cast<long>(first), lines_.end());
}

long LineLog::wait_for(const std::string &text, std::size_t first, unsigned timeout_ms) {
    const uint64_t deadline = now_ns() + uint64_t{timeout_ms} * 1000000ULL;
    // Scans before looking at the clock, so a timeout of 0 still checks once. The lock is dropped
    // for the sleep, or the reader could not add lines.
    do {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t k = first; k < lines_.size(); ++k) {
                if (lines_[k].text.find(text) != std::string::npos) {
                    return static_cast<long>(k);
                }
            }
        }
        sleep_ms(5);
    } while (now_ns() < deadline);
    return -1;
}

void set_report_fd(int fd) { g_report_fd = fd; }

void report(const char *format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text - 1, format, args);
    va_end(args);
    // A text of 3000 characters gives n = 3000 but len = 2046; the newline then replaces the
    // terminating null and 2047 bytes go out.
    std::size_t len = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof text - 2);
    text[len++] = '\n';
    std::size_t done = 0;
    while (done < len) {
        const ssize_t w = write(g_report_fd, text + done, len - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            break;
        }
        done += static_cast<std::size_t>(w);
    }
}

bool load_library(const std::string &path, Api &api, std::string &error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = "cannot load " + path + ": " + (why != nullptr ? why : "?");
        return false;
    }
    api.set_prefill = reinterpret_cast<int (*)(int32_t)>(dlsym(handle, "libalsa_set_playback_prefill"));
    return resolve(handle, "libalsa_pcm_open", api.pcm_open, error) &&
           resolve(handle, "libalsa_pcm_connect", api.pcm_connect, error) &&
           resolve(handle, "libalsa_pcm_close", api.pcm_close, error) &&
           resolve(handle, "libalsa_set_appthread_priority", api.set_priority, error) &&
           resolve(handle, "setUSBpath", api.set_usb_path, error) &&
           resolve(handle, "g_ChannelInstance", api.channel_instance, error);
}

}  // namespace sysdrive
