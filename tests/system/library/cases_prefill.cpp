// The playback start-up fill on real drivers: libalsa_set_playback_prefill(N)
// before connect, then a long stream, on snd-aloop (units 0 and 1 looped) or
// on the emulated headset (units echoed back by their own pairs), with or
// without the pressure case's hogs.  The runs judge what loop and soak
// judge (every sample exact both ways, no xrun line after start-up), and
// the device's queue as the kernel shows it (appl_ptr - hw_ptr of every
// running playback stream, sampled every 100 ms) must never exceed N
// periods: a fill the pumps ignore shows there, not in the xrun lines.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"

namespace sysdrive {
namespace {

constexpr uint32_t kPeriodFrames = 480;  // 10 ms at 48000 Hz, as every kind here streams
constexpr unsigned kQueueEveryMs = 100;

// One reading of a playback substream's status file, both pointers from
// the same read (the kernel writes the file under the stream's lock).
bool read_queue(const std::string &path, long long &queued) {
    std::string text;
    if (!read_file(path, text) || text.find("state: RUNNING") == std::string::npos) {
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

// Samples the queue of every playback stream that runs when it starts.
struct QueueWatch {
    std::vector<std::string> paths;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<long long> samples;  // frames, all streams together
    long long least = -1, most = -1;
    double sum = 0;

    void start() {
        for (int card = 0; card < 8; ++card) {
            for (int device = 0; device < 8; ++device) {
                const std::string path = "/proc/asound/card" + std::to_string(card) + "/pcm" +
                                         std::to_string(device) + "p/sub0/status";
                long long q = 0;
                if (read_queue(path, q)) {
                    paths.push_back(path);
                }
            }
        }
        thread = std::thread([this] {
            while (!stop.load()) {
                for (const std::string &p : paths) {
                    long long q = 0;
                    if (read_queue(p, q)) {
                        samples.push_back(q);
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
        for (long long q : samples) {
            least = least < 0 ? q : std::min(least, q);
            most = std::max(most, q);
            sum += static_cast<double>(q);
        }
    }
};

// Around the steady stretch: the queue watch, and the hogs when asked for.
struct Around {
    QueueWatch queue;
    Hogs hogs;
    bool with_hogs = false;
};

void around_before(void *p) {
    auto *a = static_cast<Around *>(p);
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
    std::snprintf(what, sizeof what, "prefill %ld%s %s", fill, with_hogs ? " under the hogs" : "", kind->name);
    report("%s: the playback start-up fill is %ld periods (%ld ms); %ld s of steady streaming", what, fill, fill * 10,
           seconds);
    Around around;
    around.with_hogs = with_hogs;
    const During during{around_before, around_after, &around};
    const auto ms = static_cast<unsigned>(seconds * 1000);
    // Under the hogs memory is not judged, as in the pressure case.
    int status = kind->units == 0 ? loop_run(h, what, ms, during)
                                  : echo_units_run(h, what, kind->units, ms, !with_hogs, during);
    if (with_hogs && !check_hogs(h, around.hogs)) {
        status = 1;
    }
    const std::size_t streams = around.queue.paths.size();
    const std::size_t expected = kind->units == 0 ? 2 : static_cast<std::size_t>(kind->units);
    const long long limit = fill * kPeriodFrames;
    const bool held = h.check(
        streams == expected && around.queue.samples.size() >= streams && around.queue.most <= limit,
        "%s: the device's queue (appl_ptr - hw_ptr of %zu running playback streams, %zu expected, %zu readings) "
        "mean %.1f ms, least %.1f, most %.1f (at most %ld periods, %.1f ms, allowed)",
        what, streams, expected, around.queue.samples.size(),
        around.queue.samples.empty() ? 0.0 : around.queue.sum / static_cast<double>(around.queue.samples.size()) / 48.0,
        static_cast<double>(around.queue.least) / 48.0, static_cast<double>(around.queue.most) / 48.0, fill,
        static_cast<double>(limit) / 48.0);
    return held ? status : 1;
}

}  // namespace sysdrive
