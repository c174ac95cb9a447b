// The shared steps and checks of the driver's cases; see harness.h.
#include "harness.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "services/fifo_ids.h"
#include "services/services.h"

namespace sysdrive {

using alsa_usb_host::Direction;

namespace {

// Drives the library through open, connect and close for a unit and checks each step from outside:
// the lines it logs, the threads the kernel lists and the state under /proc/asound. Each check
// prints its outcome and counts failures, which verdict turns into an exit code. A caller notes
// the log's size before a step and passes it as `first`, so only later lines are searched; the
// searches call sync before they read. The functions at the end work on recorded streams,
// measuring delays and deciding whether an echo came back unbroken.
constexpr unsigned kCloseLimitMs = 20000;  // a close that takes longer hangs
constexpr unsigned kPumpStartMs = 3000;    // for both pumps of a connect to name themselves

// Text beyond 1599 characters is cut off, not refused.
__attribute__((format(printf, 1, 0))) std::string vformat(const char *format, va_list args) {
    char text[1600];
    (void)std::vsnprintf(text, sizeof text, format, args);
    return text;
}

}  // namespace

// Starts the log, then sets up the shared region, then loads the library, so both are in place
// before any library code runs. A step that fails returns nullptr with `error` passed to it for
// the reason, and the unique_ptr releases what was built so far.
std::unique_ptr<Harness> Harness::create(const std::string &library_path, std::string &error) {
    std::unique_ptr<Harness> h(new Harness);
    h->log_ = LineLog::start(error);
    if (!h->log_) {
        return nullptr;
    }
    // One region for the whole run: the library initialises the shared
    // memory once per process.  Rings of 48000 Hz periods serve every rate.
    alsa_usb_host::RegionLayout layout{};
    for (uint32_t &capacity : layout.capacity) {
        capacity = alsa_usb_host::capacity_for_rate(48000);
    }
    (void)alsa_usb_host::remove_stale_regions();
    h->region_.reset(alsa_usb_host::SharedRegion::create(alsa_usb_host::default_region_name(), layout, error));
    if (!h->region_) {
        return nullptr;
    }
    alsa_usb_host::services_use_region(h->region_.get());
    if (!load_library(library_path, h->api_, error)) {
        return nullptr;
    }
    return h;
}

// Prints passes as well as failures and hands `ok` back, so a caller can stop at a failed step or
// go on and gather more. The failure count only grows, so one failed check decides the verdict.
bool Harness::check(bool ok, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    report("%s: %s", ok ? "ok" : "FAIL", text.c_str());
    if (!ok) {
        ++failures_;
    }
    return ok;
}

// Keeps the reason without counting a failure: the case goes on, and a later failed check still
// outweighs it in verdict.
void Harness::inconclusive(const char *format, ...) {
    va_list args;
    va_start(args, format);
    inconclusive_.push_back(vformat(format, args));
    va_end(args);
    report("INCONCLUSIVE: %s", inconclusive_.back().c_str());
}

void Harness::dump_lines(std::size_t first, const char *why) {
    log_->sync();
    const std::vector<Line> lines = log_->since(first);
    report("--- the library's %zu lines %s:", lines.size(), why);
    for (const Line &l : lines) {
        report("library: %s", l.text.c_str());
    }
}

// Failures come first: a case with both a failed check and an inconclusive one returns 1 and
// prints the library's lines since `first`. kInconclusive is returned only when no check failed.
int Harness::verdict(std::size_t first) {
    if (failures_ != 0) {
        dump_lines(first, "of this case");
        return 1;
    }
    return inconclusive_.empty() ? 0 : kInconclusive;
}

int Harness::open_unit(int unit, uint32_t play_req, uint32_t cap_req, uint32_t play_want, uint32_t cap_want,
                       UsbRateConfig *rates_out) {
    const UeConfig ue = alsa_usb_host::unit_config(unit);
    int r = api_.pcm_open(CARD_TYPE_CSS, nullptr, &ue);
    check(r == 0, "unit %d: libalsa_pcm_open(CARD_TYPE_CSS) gives %d", unit, r);
    // The last two fields are filled in by the call. They start at 0 so that rates the library
    // left unset do not match the wanted ones.
    UsbRateConfig rates{play_req, cap_req, 0, 0};
    r = api_.pcm_open(CARD_TYPE_USB, &rates, &ue);
    check(r == 0, "unit %d: libalsa_pcm_open(CARD_TYPE_USB) asking %u/%u Hz gives %d", unit, play_req, cap_req, r);
    if (r == 0) {
        check(rates.play_rate == play_want && rates.cap_rate == cap_want,
              "unit %d: rates in effect %u Hz playback, %u Hz capture (want %u and %u)", unit, rates.play_rate,
              rates.cap_rate, play_want, cap_want);
    }
    if (rates_out != nullptr) {
        *rates_out = rates;
    }
    // This is the result of the USB open alone; a failed CSS open shows only in the failure count.
    return r;
}

bool Harness::connect_unit(int unit, Pumps &pumps) {
    // Both the thread list and the log position must be taken before the connect. Taken later, the
    // list could already hold the new pumps, and new_tasks would not report them.
    const std::vector<Task> known = tasks();
    const std::size_t first = log_->size();
    const int r = api_.pcm_connect(unit);
    if (!check(r == 0, "unit %d: libalsa_pcm_connect gives %d", unit, r)) {
        return false;
    }
    std::vector<Task> play;
    std::vector<Task> cap;
    // A thread exists before it has given itself its name, so the list is read again every 10 ms,
    // up to 300 times, until exactly one new thread of each name is there.
    for (unsigned waited = 0; waited < kPumpStartMs; waited += 10) {
        play = new_tasks(kPlaybackPumpName, known);
        cap = new_tasks(kCapturePumpName, known);
        if (play.size() == 1 && cap.size() == 1) {
            break;
        }
        sleep_ms(10);
    }
    if (!check(play.size() == 1 && cap.size() == 1, "unit %d: %zu new %s and %zu new %s threads", unit, play.size(),
               kPlaybackPumpName, cap.size(), kCapturePumpName)) {
        return false;
    }
    pumps.playback = play[0].tid;
    pumps.capture = cap[0].tid;
    log_->sync();
    char policy_line[64];
    std::snprintf(policy_line, sizeof policy_line, " Policy =%d priority=%d", SCHED_FIFO, kPumpPriority);
    // Two lines are expected, one for each pump. The check below also compares the policy and
    // priority the kernel shows, so a logged setting that did not take effect fails.
    const int policy_lines = count_lines(first, policy_line);
    return check(policy_lines == 2 && play[0].policy == SCHED_FIFO && cap[0].policy == SCHED_FIFO &&
                     play[0].rt_priority == kPumpPriority && cap[0].rt_priority == kPumpPriority,
                 "unit %d: pumps %d (playback) and %d (capture) run SCHED_FIFO at %d and %d; %d lines '%s'", unit,
                 pumps.playback, pumps.capture, play[0].rt_priority, cap[0].rt_priority, policy_lines, policy_line);
}

// The close runs in a thread of its own so that this one can notice when it does not return.
// Afterwards the pumps must be gone, no FIFO handle may be held and the unit's channel must be
// free again.
bool Harness::close_unit(int unit, const Pumps &pumps, double *ms_out) {
    std::atomic<bool> done{false};
    int result = -1000;
    std::thread closer([&] {
        result = api_.pcm_close(unit);
        done.store(true);
    });
    const uint64_t start = now_ns();
    // The wait goes in steps of 5 ms, so the time reported below can exceed the real duration by
    // about one step.
    for (unsigned waited = 0; waited < kCloseLimitMs && !done.load(); waited += 5) {
        sleep_ms(5);
    }
    if (!done.load()) {
        check(false, "unit %d: libalsa_pcm_close has not returned after %u ms", unit, kCloseLimitMs);
        dump_lines(0, "so far");
        report("FAIL: a close hangs; ending the program");
        // The closer thread cannot be joined while the close hangs, and destroying a joinable
        // std::thread would call std::terminate. _exit ends the process at once without running
        // destructors.
        _exit(1);
    }
    // The join also makes `result` readable here without a race.
    closer.join();
    const double ms = static_cast<double>(now_ns() - start) / 1e6;
    if (ms_out != nullptr) {
        *ms_out = ms;
    }
    bool ok = check(result == 0, "unit %d: libalsa_pcm_close gives %d after %.1f ms", unit, result, ms);
    // A tid of 0 stands for a pump that was never recorded and counts as ended.
    const bool gone =
        (pumps.playback == 0 || !task_alive(pumps.playback)) && (pumps.capture == 0 || !task_alive(pumps.capture));
    // The check stands to the left of &&, so it runs and reports even when an earlier one has
    // failed.
    ok = check(gone, "unit %d: both pump threads have ended", unit) && ok;
    const uint32_t held = region_->ring(unit, Direction::kSsr)->attachments.load() +
                          region_->ring(unit, Direction::kSsw)->attachments.load();
    ok = check(held == 0, "unit %d: FIFO handles still held after close: %u", unit, held) && ok;
    ok = check(api_.channel_instance[unit] == CHANNEL_FREE, "unit %d: g_ChannelInstance[%d] is %d", unit, unit,
               api_.channel_instance[unit]) &&
         ok;
    return ok;
}

void Harness::check_all_released() {
    // A failed listing gives -1 here and so fails the check below.
    const int fds = open_pcm_fds();
    int pumps = 0;
    for (const Task &t : tasks()) {
        pumps += t.name == kPlaybackPumpName || t.name == kCapturePumpName ? 1 : 0;
    }
    check(fds == 0 && pumps == 0, "all released: %d PCM descriptors open, %d pump threads left", fds, pumps);
}

XrunCount Harness::xruns(std::size_t first, uint64_t from_ns, uint64_t to_ns) {
    log_->sync();
    XrunCount c;
    for (const Line &l : log_->since(first)) {
        uint64_t stamp = 0;
        const Xrun kind = xrun_kind(l.text, &stamp);
        // The interval holds from_ns but not to_ns, so a line stamped on the border of two
        // adjoining intervals is counted in one of them only.
        if (kind == Xrun::kNone || stamp < from_ns || stamp >= to_ns) {
            continue;
        }
        c.underruns += kind == Xrun::kUnderrun ? 1 : 0;
        c.wait_underruns += kind == Xrun::kWaitUnderrun ? 1 : 0;
        c.overruns += kind == Xrun::kOverrun ? 1 : 0;
    }
    return c;
}

int Harness::count_lines(std::size_t first, const std::string &text) {
    log_->sync();
    int n = 0;
    for (const Line &l : log_->since(first)) {
        // Counts lines, not occurrences: a line holding the text twice adds one.
        n += l.text.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Relies on the order of the log: the walk prints a line for each card it looks at, so the last
// card seen before the `found` line is the one that matched. Without a `found` line the result is
// -1, though `walked` still receives the cards.
int Harness::card_of_found_line(std::size_t first, const std::string &found, std::vector<int> *walked) {
    log_->sync();
    int card = -1;
    for (const Line &l : log_->since(first)) {
        if (l.text.rfind(" card ", 0) == 0 && l.text.find(" and device hw:") != std::string::npos) {
            // " card " is six characters long, so the number starts at offset 6.
            card = std::atoi(l.text.c_str() + 6);
            if (walked != nullptr) {
                walked->push_back(card);
            }
        } else if (l.text.find(found) != std::string::npos) {
            return card;
        }
    }
    return -1;
}

PumpCpu pump_cpu(const Pumps &p) {
    PumpCpu c;
    c.playback = p.playback != 0 ? task_cpu_ns(p.playback) : -1;
    c.capture = p.capture != 0 ? task_cpu_ns(p.capture) : -1;
    return c;
}

// A missing reading on either side gives -1, so a pump that ended cannot pass for one that used no
// CPU.
PumpCpu cpu_used(const PumpCpu &before, const PumpCpu &after) {
    PumpCpu d;
    d.playback = before.playback >= 0 && after.playback >= 0 ? after.playback - before.playback : -1;
    d.capture = before.capture >= 0 && after.capture >= 0 ? after.capture - before.capture : -1;
    return d;
}

// Follows the last sample of each arrival back to the take that carried it out. With a segment
// from 1000, at 200 and 5000 long, an arrival with count 680 ends in sample 679, which is sample
// 1000 + 479 = 1479 of SSW. The first take whose count exceeds 1479 contained it, and the delay is
// the time between the two notes.
Delays loop_delays(const HostUnit &out, const HostUnit &in, const Segment &seg, uint64_t from_ns) {
    std::vector<double> ms;
    for (const Note &a : in.arrivals) {
        // A count of 0 has no last sample, and count - 1 would wrap round to a huge index.
        if (a.at_ns < from_ns || a.count == 0) {
            continue;
        }
        const uint64_t j = a.count - 1;  // the last sample that arrived
        if (j < seg.at || j >= seg.at + seg.length) {
            continue;
        }
        const uint64_t k = seg.from + (j - seg.at);  // the same sample in SSW
        // The counts are running totals that must not decrease along `takes`, or the binary search
        // would find the wrong note.
        const auto take = std::upper_bound(out.takes.begin(), out.takes.end(), k,
                                           [](uint64_t index, const Note &n) { return index < n.count; });
        // A take noted after the arrival cannot have caused it, and the unsigned difference below
        // would wrap.
        if (take == out.takes.end() || take->at_ns > a.at_ns) {
            continue;
        }
        ms.push_back(static_cast<double>(a.at_ns - take->at_ns) / 1e6);
    }
    Delays d;
    d.count = ms.size();
    // Returning here also protects the quantiles, whose ms.size() - 1 would wrap for an empty
    // list.
    if (ms.empty()) {
        return d;
    }
    std::sort(ms.begin(), ms.end());
    // Picks a measured value by rounding the position down, without interpolating: of 10 delays,
    // p99 is at 0.99 * 9 = 8.91, so index 8, the second largest.
    auto at = [&](double q) {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1)))];
    };
    d.min_ms = ms.front();
    d.p50_ms = at(0.5);
    d.p99_ms = at(0.99);
    d.max_ms = ms.back();
    return d;
}

void check_discovery(Harness &h, std::size_t first, int card, int device, bool by_pcm_id) {
    std::vector<int> walked;
    const int matched = h.card_of_found_line(first, " Found the USB  card", &walked);
    const int found = h.count_lines(first, " Found the USB  card");
    const int pcm_rule = h.count_lines(first, "based on device id");
    // The walk must start at card 0 and stop at the match: for card 2 it has to be exactly 0, 1,
    // 2, with none skipped, repeated or looked at afterwards.
    bool in_order = static_cast<int>(walked.size()) == card + 1;
    std::string cards;
    for (std::size_t k = 0; k < walked.size(); ++k) {
        in_order = in_order && walked[k] == static_cast<int>(k);
        cards += (k == 0 ? "" : ",") + std::to_string(walked[k]);
    }
    h.check(matched == card && found == 1 && pcm_rule == (by_pcm_id ? 1 : 0) && in_order,
            "the card walk examined cards %s and matched card %d (want %d) %s", cards.c_str(), matched, card,
            by_pcm_id ? "by its PCM id 'USB Audio'" : "by its card id or long name");
    // The kernel's own record of who holds each stream backs up what the library logged.
    const std::string me = std::to_string(getpid());
    const std::string play_owner = pcm_status(card, device, 'p', "owner_pid");
    const std::string cap_owner = pcm_status(card, device, 'c', "owner_pid");
    h.check(play_owner == me && cap_owner == me,
            "card %d PCM device %d is open by this process for both streams "
            "(owners '%s', '%s')",
            card, device, play_owner.c_str(), cap_owner.c_str());
}

// Periods must be 10 ms and the buffer eight of them: at 48000 Hz 480 and 3840 frames, at 44100 Hz
// 441 and 3528. The stream has to be open and running, since the parameters of a closed one read
// as empty strings.
void check_device_params(Harness &h, int card, int device, char dir, unsigned channels, uint32_t rate) {
    // The kernel prints the rate followed by its fraction, as in "48000 (48000/1)".
    const std::string want_rate = std::to_string(rate) + " (" + std::to_string(rate) + "/1)";
    const std::string got_rate = hw_param(card, device, dir, "rate");
    const std::string got_channels = hw_param(card, device, dir, "channels");
    const std::string access = hw_param(card, device, dir, "access");
    const std::string format = hw_param(card, device, dir, "format");
    const std::string period = hw_param(card, device, dir, "period_size");
    const std::string buffer = hw_param(card, device, dir, "buffer_size");
    const std::string state = pcm_status(card, device, dir, "state");
    h.check(got_rate == want_rate && got_channels == std::to_string(channels) && access == "RW_INTERLEAVED" &&
                format == "S16_LE" && period == std::to_string(rate / 100) &&
                buffer == std::to_string(rate * 8 / 100) && state == "RUNNING",
            "card %d device %d %s runs: %s, rate %s, %s channels, %s %s, period %s, buffer %s frames (want %u "
            "Hz, %u channels, %u and %u frames)",
            card, device, dir == 'p' ? "playback" : "capture", state.c_str(), got_rate.c_str(), got_channels.c_str(),
            access.c_str(), format.c_str(), period.c_str(), buffer.c_str(), rate, channels, rate / 100, rate * 8 / 100);
}

// Accepts several pieces only if the source runs on across each joint, so that no sample is lost
// or repeated and the gaps are pure insertion. The pieces must also reach the end of what was
// received.
Segment expect_unbroken(Harness &h, const std::string &what, const Alignment &a, std::size_t n, std::size_t min_length,
                        uint32_t rate, std::size_t max_inserted) {
    bool chained = !a.segments.empty();
    std::size_t length = 0;
    std::size_t inserted = 0;
    for (std::size_t k = 0; k < a.segments.size(); ++k) {
        const Segment &s = a.segments[k];
        length += s.length;
        if (k > 0) {
            const Segment &prev = a.segments[k - 1];
            // Say one piece has from 0, at 100 and length 500, and the next from 500 and at 648:
            // the source continues at 0 + 500, and 648 - 600 = 48 samples were inserted.
            chained = chained && s.from == prev.from + prev.length;
            inserted += s.at - (prev.at + prev.length);
        }
    }
    const bool ok = chained && a.end == n && length >= min_length && inserted <= max_inserted;
    h.check(ok, "%s: %s (%zu received, at least %zu in one piece wanted%s)", what.c_str(), describe(a, rate).c_str(), n,
            min_length,
            max_inserted == 0 ? ""
                              : (", " + std::to_string(inserted) +
                                 " samples of silence inserted "
                                 "by the device, " +
                                 std::to_string(max_inserted) + " allowed")
                                    .c_str());
    // With silence allowed, a stream in several pieces can pass and still give the empty Segment,
    // so the return value is no verdict; only a single piece gives one mapping to measure delays
    // with.
    return a.segments.size() == 1 ? a.segments[0] : Segment{};
}

}  // namespace sysdrive
