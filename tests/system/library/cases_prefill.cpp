// The playback start-up fill on real drivers: libalsa_set_playback_prefill(N)
// before connect, then a long stream, on snd-aloop (units 0 and 1 looped) or
// on the emulated headset (units echoed back by their own pairs), with or
// without the pressure case's hogs.  The runs judge what loop and soak
// judge (every sample exact both ways, no xrun line after start-up), and
// the device's queue as the kernel shows it (appl_ptr - hw_ptr of every
// running playback stream, sampled every 100 ms) must stay within N
// periods: a fill the pumps ignore shows there, not in the xrun lines.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "thread_attr.h"

namespace sysdrive {

int unexplained_xruns(Harness &h, const char *what, std::size_t first, uint64_t from_ns, uint64_t to_ns,
                      const StallProbe &probe, uint64_t least_ns) {
    const std::vector<Stall> stalls = probe.all();
    h.log().sync();
    std::vector<std::string> texts;
    for (const Line &l : h.log().since(first)) {
        texts.push_back(l.text);
    }
    int lines = 0, unexplained = 0;
    for (const XrunLine &x : explain_xruns(texts, stalls, least_ns, from_ns, to_ns)) {
        ++lines;
        if (x.cause == nullptr) {
            ++unexplained;
            report("  %s: '%s' after no stall of %.0f ms or more", what, x.text.c_str(),
                   static_cast<double>(least_ns) / 1e6);
        }
    }
    report("%s: %d xrun lines, %d of them right after a guest CPU stood still for %.0f ms or more", what, lines,
           lines - unexplained, static_cast<double>(least_ns) / 1e6);
    return probe.ok ? unexplained : lines;
}

namespace {

constexpr uint32_t kPeriodFrames = 480;  // 10 ms at 48000 Hz, as every kind here streams
constexpr unsigned kQueueEveryMs = 100;

// One reading of a playback substream's status file (kept open, so that
// the process's descriptors stay as the run's samples counted them), both
// pointers from the same read (the kernel writes the file under the
// stream's lock).
// False when the stream does not run (or the file cannot be read).
bool read_queue(int fd, long long &queued, bool *open_stream = nullptr) {
    char buffer[1024];
    if (lseek(fd, 0, SEEK_SET) != 0) {
        return false;
    }
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    if (n <= 0) {
        return false;
    }
    const std::string text(buffer, static_cast<std::size_t>(n));
    if (open_stream != nullptr) {
        *open_stream = text.find("state:") != std::string::npos;
    }
    if (text.find("state: RUNNING") == std::string::npos) {
        return false;
    }
    const std::size_t hw = text.find("hw_ptr");
    const std::size_t appl = text.find("appl_ptr");
    if (hw == std::string::npos || appl == std::string::npos) {
        return false;
    }
    const long long h = std::strtoll(text.c_str() + text.find(':', hw) + 1, nullptr, 10);
    const long long a = std::strtoll(text.c_str() + text.find(':', appl) + 1, nullptr, 10);
    queued = a - h;
    return true;
}

// Samples the queue of every playback stream that is open when it starts,
// while it runs (one that has just underrun is open, not running).
struct QueueWatch {
    std::vector<int> fds;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::size_t readings = 0;  // of all streams together, in frames
    long long limit = 0;       // the fill in frames
    std::size_t above = 0;     // readings above it
    long long least = -1, most = -1;
    double sum = 0;

    void start() {
        for (int card = 0; card < 8; ++card) {
            for (int device = 0; device < 8; ++device) {
                const std::string path = "/proc/asound/card" + std::to_string(card) + "/pcm" +
                                         std::to_string(device) + "p/sub0/status";
                const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                long long q = 0;
                bool open_stream = false;
                (void)read_queue(fd, q, &open_stream);
                if (fd >= 0 && open_stream) {
                    fds.push_back(fd);
                } else if (fd >= 0) {
                    (void)close(fd);
                }
            }
        }
        thread = std::thread([this] {
            while (!stop.load()) {
                for (int fd : fds) {
                    long long q = 0;
                    if (read_queue(fd, q)) {
                        ++readings;
                        least = least < 0 ? q : std::min(least, q);
                        most = std::max(most, q);
                        sum += static_cast<double>(q);
                        above += q > limit ? 1 : 0;
                    }
                }
                sleep_ms(kQueueEveryMs);
            }
        });
    }

    void finish() {
        stop.store(true);
        if (thread.joinable()) {
            thread.join();
        }
        for (int fd : fds) {
            (void)close(fd);
        }
    }
};

// Around the steady stretch: the queue watch, and the hogs when asked for.
struct Around {
    QueueWatch queue;
    StallProbe stalls;
    Hogs hogs;
    bool with_hogs = false;
};

void around_before(void *p) {
    auto *a = static_cast<Around *>(p);
    a->stalls.start();
    a->queue.start();
    if (a->with_hogs) {
        hogs_on(&a->hogs);
    }
}

void around_after(void *p) {
    auto *a = static_cast<Around *>(p);
    if (a->with_hogs) {
        hogs_off(&a->hogs);
    }
    a->queue.finish();
    a->stalls.finish();
}

// How the guest stood still over a run: the stalls by length, the longest.
void report_stalls(const char *what, const StallProbe &probe, double seconds) {
    const std::vector<Stall> all = probe.all();
    const uint64_t edges[] = {5, 10, 20, 40, 80};
    std::size_t counts[5] = {};
    uint64_t longest = 0;
    for (const Stall &st : all) {
        const uint64_t ms = (st.to_ns - st.from_ns) / 1000000;
        longest = std::max(longest, st.to_ns - st.from_ns);
        for (std::size_t k = 0; k < 5; ++k) {
            counts[k] += ms >= edges[k] ? 1 : 0;
        }
    }
    uint64_t wakeups = 0;
    for (uint64_t w : probe.wakeups) {
        wakeups += w;
    }
    report("%s: a guest CPU stood still (a 1 ms wake-up came late) %zu times for 5 ms or more, %zu for 10, %zu for "
           "20, %zu for 40, %zu for 80; the longest %.1f ms (%llu wake-ups over %zu CPUs in %.0f s)",
           what, counts[0], counts[1], counts[2], counts[3], counts[4], static_cast<double>(longest) / 1e6,
           static_cast<unsigned long long>(wakeups), probe.wakeups.size(), seconds);
}

struct Kind {
    const char *name;
    int units;  // 0: snd-aloop's two looped units
};
constexpr Kind kKinds[] = {{"aloop", 0}, {"headset", 1}, {"four", 4}};

bool whole_number(const std::string &s, long &n) {
    char *end = nullptr;
    n = std::strtol(s.c_str(), &end, 10);
    return !s.empty() && end != nullptr && *end == '\0';
}

}  // namespace

// prefill N SECONDS KIND [hogs]
int case_prefill(Harness &h, const Args &args) {
    long fill = 0, seconds = 0;
    const Kind *kind = nullptr;
    for (const Kind &k : kKinds) {
        kind = args.size() >= 3 && args[2] == k.name ? &k : kind;
    }
    const bool with_hogs = args.size() == 4 && args[3] == "hogs";
    if (args.size() < 3 || args.size() > 4 || (args.size() == 4 && !with_hogs) || !whole_number(args[0], fill) ||
        !whole_number(args[1], seconds) || seconds < 2 || kind == nullptr) {
        report("FAIL: prefill wants N SECONDS KIND [hogs] (SECONDS 2 or more; KIND aloop, headset or four)");
        return 2;
    }
    const std::size_t first = h.log().size();
    if (!h.check(h.api().set_prefill != nullptr,
                 "the library has libalsa_set_playback_prefill (without it the fill cannot be set)")) {
        return 1;
    }
    const int set = h.api().set_prefill(static_cast<int32_t>(fill));
    if (!h.check(set == 0, "libalsa_set_playback_prefill(%ld) gave %d", fill, set)) {
        h.dump_lines(first, "of the refused call");
        return 1;
    }
    char what[64];
    std::snprintf(what, sizeof what, "prefill %ld %s%s", fill, kind->name, with_hogs ? " under the hogs" : "");
    report("%s: the playback start-up fill is %ld periods (%ld ms); %ld s of steady streaming", what, fill, fill * 10,
           seconds);
    const long long limit = static_cast<long long>(fill) * kPeriodFrames;
    Around around;
    around.with_hogs = with_hogs;
    around.queue.limit = limit;
    // An xrun line excuses the run only when the guest itself stood still
    // for longer than the whole fill just before it: no queue of N periods
    // survives that, whatever the pump does.  A shorter stall may or may not
    // have emptied it (the queue runs between N - 1 periods less the
    // driver's lateness and N), so it excuses nothing and such a line fails.
    const uint64_t fill_ns = static_cast<uint64_t>(fill) * 10000000ULL;
    During during{around_before, around_after, &around};
    during.stalls = &around.stalls;
    during.stall_least_ns = fill_ns;
    const auto ms = static_cast<unsigned>(seconds * 1000);
    // Under the hogs memory is not judged, as in the pressure case.
    int status = kind->units == 0 ? loop_run(h, what, ms, during)
                                  : echo_units_run(h, what, kind->units, ms, !with_hogs, during);
    report_stalls(what, around.stalls, static_cast<double>(seconds));
    if (!h.check(around.stalls.ok, "%s: a stall probe runs on every CPU", what)) {
        status = 1;
    }
    if (with_hogs && !check_hogs(h, around.hogs)) {
        status = 1;
    }
    const std::size_t streams = around.queue.fds.size();
    const std::size_t expected = kind->units == 0 ? 2 : static_cast<std::size_t>(kind->units);
    const std::size_t readings = around.queue.readings;
    const double mean = readings == 0 ? 0.0 : around.queue.sum / static_cast<double>(readings);
    // A pump that ignored the fill keeps the queue near the whole buffer in
    // every reading.  On snd-usb-audio, around a recovery from an underrun,
    // a reading stood up to a period above the fill (1 ms at 2 in the arm64
    // guest, 10 ms in the x86-64 one, each in a run with xrun lines): the
    // readings above it are counted and may be one in a hundred.
    const bool held = h.check(
        streams == expected && readings >= streams && mean <= static_cast<double>(limit) &&
            around.queue.above * 100 <= readings,
        "%s: the device's queue (appl_ptr - hw_ptr of %zu running playback streams, %zu expected, %zu readings): "
        "mean %.1f ms, least %.1f, most %.1f; %zu readings above the fill of %ld periods (%.1f ms; one in a hundred "
        "allowed, and the mean at most that)",
        what, streams, expected, readings, mean / 48.0, static_cast<double>(around.queue.least) / 48.0,
        static_cast<double>(around.queue.most) / 48.0, around.queue.above, fill, static_cast<double>(limit) / 48.0);
    return held ? status : 1;
}

}  // namespace sysdrive
