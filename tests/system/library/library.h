// The library under test as the driver loads it, and what it prints.
//
// Library loads libalsa-usb.so.1 with dlopen(RTLD_NOW), so its host
// services must already be exported by this program, exactly as the
// reference host exports them.  LineLog points standard output at a pipe
// before the library prints anything and keeps every line with the
// CLOCK_MONOTONIC time it arrived; the driver's own report goes to the
// standard output the process started with (report()).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alsa_usb.h"
#include "clock.h"
#include "stall_match.h"

namespace sysdrive {

struct Line {
    uint64_t at_ns;  // when the reader got it
    std::string text;
};

class LineLog {
public:
    // Redirects file descriptor 1; call before anything prints.
    static std::unique_ptr<LineLog> start(std::string &error);
    ~LineLog();
    LineLog(const LineLog &) = delete;
    LineLog &operator=(const LineLog &) = delete;

    // Waits until every line printed before the call has been read.
    void sync();
    std::size_t size();
    // About how much heap the kept lines take (the entries, and the texts
    // too long to sit inside their string): a test that counts the
    // process's memory takes this off, since the log grows by design.
    std::size_t bytes_held();
    std::vector<Line> since(std::size_t first);
    // Waits up to timeout_ms for a line from `first` on that contains `text`;
    // returns its index or -1.
    long wait_for(const std::string &text, std::size_t first, unsigned timeout_ms);
    // The driver's own output (the original standard output).
    int report_fd() const { return saved_stdout_; }

private:
    LineLog(int read_fd, int saved) : read_fd_(read_fd), saved_stdout_(saved) {}
    void reader();

    int read_fd_;
    int saved_stdout_;
    std::mutex mutex_;
    std::vector<Line> lines_;
    uint64_t marks_seen_ = 0;
    uint64_t marks_sent_ = 0;
    std::thread thread_;
};

// The driver's report: printf-like, one line, to the original stdout.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));
void set_report_fd(int fd);

struct Api {
    int (*pcm_open)(int, UsbRateConfig *, const UeConfig *) = nullptr;
    int (*pcm_connect)(int) = nullptr;
    int (*pcm_close)(int) = nullptr;
    int (*set_priority)(int32_t) = nullptr;
    // libalsa_set_playback_prefill; null for a library without it (only the
    // cases that set the fill need it, and they say so).
    int (*set_prefill)(int32_t) = nullptr;
    void (*set_usb_path)(int, int) = nullptr;
    int *channel_instance = nullptr;  // g_ChannelInstance
};

// False, with the reason in `error`, when the library cannot be loaded or
// lacks an entry point (set_prefill may be missing).  The handle is never
// closed: pumps may still run when a test fails.
bool load_library(const std::string &path, Api &api, std::string &error);

}  // namespace sysdrive
