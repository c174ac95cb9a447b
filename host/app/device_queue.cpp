// Reading the device's playback queue from /proc, off the real-time turns.
#include "app/device_queue.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace alsa_usb_host {
namespace {

constexpr int kMaxSubstreams = 32;  // snd-aloop has eight, a USB device one

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<int64_t> whole_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const std::string copy(text);
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(copy.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return std::nullopt;
    }
    return static_cast<int64_t>(value);
}

// The whole file in one read: read piecewise, figures that change between
// two reads come out mixed.
std::optional<std::string> read_whole(const std::string &path, bool &missing) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT || errno == ENOTDIR;
        return std::nullopt;
    }
    char buffer[2048];
    ssize_t n = 0;
    do {
        n = read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    (void)close(fd);
    if (n <= 0) {
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

namespace {

// The queue of the first substream under `dir` that `owner` holds.  The
// kernel numbers a device's substreams sub0, sub1, ... without gaps, so the
// first one missing ends the look (no readdir: a 32-bit build's readdir fails
// with EOVERFLOW on a file system with 64-bit inode numbers).
std::optional<int64_t> queued_in(const std::string &dir, pid_t owner) {
    for (int sub = 0; sub < kMaxSubstreams; ++sub) {
        bool missing = false;
        const auto text = read_whole(dir + "/sub" + std::to_string(sub) + "/status", missing);
        if (missing) {
            break;
        }
        if (text) {
            if (const auto queued = queued_frames(*text, owner)) {
                return queued;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> queued_frames(std::string_view text, pid_t owner) {
    std::string_view state;
    std::optional<int64_t> pid, delay, hw_ptr, appl_ptr;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;  // "closed", "-----"
        }
        const std::string_view key = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (key == "state") {
            state = value;
        } else if (key == "owner_pid") {
            pid = whole_number(value);
        } else if (key == "delay") {
            delay = whole_number(value);
        } else if (key == "hw_ptr") {
            hw_ptr = whole_number(value);
        } else if (key == "appl_ptr") {
            appl_ptr = whole_number(value);
        }
    }
    if (!pid || *pid != owner) {
        return std::nullopt;
    }
    if (state == "RUNNING" || state == "DRAINING") {
        // The kernel fills delay in these states only.
        if (delay && *delay >= 0) {
            return delay;
        }
        return std::nullopt;
    }
    if ((state == "PREPARED" || state == "PAUSED" || state == "XRUN" || state == "SUSPENDED") && hw_ptr && appl_ptr) {
        // After an xrun the application pointer may stand behind the
        // hardware's: nothing is queued.
        return *appl_ptr > *hw_ptr ? *appl_ptr - *hw_ptr : 0;
    }
    return std::nullopt;
}

std::string playback_device_dir(const std::string &root, int card, int device) {
    return root + "/card" + std::to_string(card) + "/pcm" + std::to_string(device) + "p";
}

DeviceQueueProbe::DeviceQueueProbe(std::string root, std::vector<int> devices)
    : root_(std::move(root)),
      devices_(std::move(devices)),
      owner_(getpid()),
      frames_(new std::atomic<int64_t>[devices_.size()]) {
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        frames_[i].store(-1, std::memory_order_relaxed);
    }
    thread_ = std::thread(&DeviceQueueProbe::run, this);
}

DeviceQueueProbe::~DeviceQueueProbe() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void DeviceQueueProbe::set_card(int card) { card_.store(card, std::memory_order_relaxed); }

std::optional<int64_t> DeviceQueueProbe::frames(std::size_t index) const {
    if (index >= devices_.size()) {
        return std::nullopt;
    }
    const int64_t value = frames_[index].load(std::memory_order_relaxed);
    return value >= 0 ? std::optional<int64_t>(value) : std::nullopt;
}

void DeviceQueueProbe::sample() {
    const int card = card_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        std::optional<int64_t> queued;
        if (card >= 0) {
            queued = queued_in(playback_device_dir(root_, card, devices_[i]), owner_);
        }
        frames_[i].store(queued.value_or(-1), std::memory_order_relaxed);
    }
}

void DeviceQueueProbe::run() {
    (void)prctl(PR_SET_NAME, "host-queue", 0, 0, 0);  // told apart from the host's other threads in /proc
    // A thread inherits its creator's policy; a probe made from the turns
    // (after a reconnect) must still not compete with them.
    const sched_param normal{};
    (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        lock.unlock();
        sample();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(kSampleMs), [this] { return stop_; });
    }
}

}  // namespace alsa_usb_host
