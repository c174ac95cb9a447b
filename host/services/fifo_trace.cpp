// The FIFO trace's buffer and its text file.
#include "services/fifo_trace.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "services/fifo_ids.h"

namespace alsa_usb_host {
namespace detail {

std::atomic<bool> g_trace_on{false};

namespace {

struct Recorder {
    Recorder(TraceEvent *buffer, std::size_t n) : slots(buffer), capacity(n) {}
    std::unique_ptr<TraceEvent[]> slots;  // uninitialised
    std::size_t capacity;
    std::atomic<uint64_t> next{0};  // slots claimed, including those past the end
};

// Set before g_trace_on is raised and cleared after it is lowered; the
// release/acquire pair makes the allocated slots visible to every thread
// that sees the recorder.
std::atomic<Recorder *> g_recorder{nullptr};

}  // namespace

}  // namespace detail

uint64_t fifo_trace_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

void fifo_trace_record(const SampleRing &ring, TraceOp op, uint32_t index, uint32_t count, uint64_t ns) {
    detail::Recorder *recorder = detail::g_recorder.load(std::memory_order_acquire);
    if (recorder == nullptr) {
        return;
    }
    const uint64_t slot = recorder->next.fetch_add(1, std::memory_order_relaxed);
    if (slot >= recorder->capacity) {
        return;
    }
    TraceEvent &e = recorder->slots[static_cast<std::size_t>(slot)];  // below capacity, a size_t
    e.ns = ns;
    e.index = index;
    e.count = count;
    e.unit = static_cast<uint8_t>(ring.unit);
    e.direction = static_cast<uint8_t>(ring.direction);
    e.op = op;
}

namespace {

constexpr double kTraceRoomSeconds = 10;  // opening before the first turn, closing after the last

}  // namespace

std::size_t fifo_trace_events_for(double seconds, std::size_t units) {
    // In double: the product may be far beyond a 32-bit size_t.
    const double events =
        (seconds + kTraceRoomSeconds) * static_cast<double>(kTraceEventsPerUnitSecond) * static_cast<double>(units);
    if (!(events <= static_cast<double>(kMaxTraceEvents))) {
        return 0;
    }
    return static_cast<std::size_t>(std::ceil(events));
}

double fifo_trace_seconds_that_fit(std::size_t units) {
    const double per_second = static_cast<double>(kTraceEventsPerUnitSecond) * static_cast<double>(units);
    return std::floor(static_cast<double>(kMaxTraceEvents) / per_second - kTraceRoomSeconds);
}

bool fifo_trace_start(std::size_t capacity) {
    if (capacity == 0 || capacity > kMaxTraceEvents || detail::g_recorder.load(std::memory_order_acquire) != nullptr) {
        return false;
    }
    // Uninitialised, and without an exception when the memory is not there
    // (a low RLIMIT_AS, a small device): the caller says so and goes no further.
    TraceEvent *slots = new (std::nothrow) TraceEvent[capacity];
    detail::Recorder *recorder = slots != nullptr ? new (std::nothrow) detail::Recorder(slots, capacity) : nullptr;
    if (recorder == nullptr) {
        delete[] slots;
        return false;
    }
    detail::g_recorder.store(recorder, std::memory_order_release);
    detail::g_trace_on.store(true, std::memory_order_relaxed);
    return true;
}

TraceRecording fifo_trace_stop() {
    detail::g_trace_on.store(false, std::memory_order_relaxed);
    std::unique_ptr<detail::Recorder> recorder(detail::g_recorder.exchange(nullptr, std::memory_order_acq_rel));
    TraceRecording recording;
    if (!recorder) {
        return recording;
    }
    const uint64_t claimed = recorder->next.load(std::memory_order_relaxed);
    const auto kept = static_cast<std::size_t>(std::min<uint64_t>(claimed, recorder->capacity));
    recording.dropped = claimed - kept;
    recording.events.assign(recorder->slots.get(), recorder->slots.get() + kept);
    // Threads claim slots in the order they get to the counter, which may
    // differ from the order of their clock reads by a few nanoseconds.
    std::stable_sort(recording.events.begin(), recording.events.end(),
                     [](const TraceEvent &a, const TraceEvent &b) { return a.ns < b.ns; });
    return recording;
}

bool fifo_trace_write(const std::string &path, const TraceRecording &recording, std::string &error) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(f,
                 "# alsa-usb-host FIFO trace: one transfer a line\n"
                 "# NS UNIT FIFO OP COUNT INDEX: CLOCK_MONOTONIC nanoseconds; ssr or ssw; w write, r read;\n"
                 "# samples moved; the ring's write index after a write, its read index after a read\n"
                 "# dropped %llu\n",
                 static_cast<unsigned long long>(recording.dropped));
    for (const TraceEvent &e : recording.events) {
        std::fprintf(f, "%llu %u %s %c %u %u\n", static_cast<unsigned long long>(e.ns), unsigned{e.unit},
                     e.direction == static_cast<uint8_t>(Direction::kSsr) ? "ssr" : "ssw",
                     e.op == TraceOp::kWrite ? 'w' : 'r', e.count, e.index);
    }
    const bool ok = std::ferror(f) == 0;
    if (std::fclose(f) != 0 || !ok) {
        error = "writing " + path + " failed";
        return false;
    }
    return true;
}

}  // namespace alsa_usb_host
