// The cases on snd-aloop, card id "headset" (the card walk's id rule): unit
// 0 opens PCM device 0 and unit 1 device 1.  The cable loops device 0's
// playback into device 1's capture and device 1's playback into device 0's
// capture, so unit 0's SSW comes back in unit 1's SSR and unit 1's SSW in
// unit 0's SSR, bit for bit.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "cases.h"
#include "services/fifo_ids.h"
#include "thread_attr.h"

namespace sysdrive {
namespace {

using alsa_usb_host::Direction;

constexpr uint32_t kRate = 48000;

struct Loop {
    CodedTone tone0{kRate, 1000, 0.5, 1};  // unit 0's SSW: the 1 kHz tone into device 0
    CodedTone tone1{kRate, 1500, 0.5, 2};  // unit 1's SSW, back the other way
    HostSide host;
    Pumps pumps[2];
    uint64_t connected_ns = 0;
    explicit Loop(double seconds) : host(seconds) {}
};

// Opens and connects units 0 and 1 with the host's units streaming.
bool start_loop(Harness &h, Loop &loop, std::size_t first) {
    for (int unit = 0; unit < 2; ++unit) {
        h.open_unit(unit, kRate, kRate, kRate, kRate);
    }
    // The loopback card is matched by its id: "headset".
    const int found = h.count_lines(first, " Found the USB  card");
    const int by_pcm_id = h.count_lines(first, "based on device id");
    h.check(found == 2 && by_pcm_id == 0, "both opens matched the loopback card by its id (%d matches, %d by PCM id)",
            found, by_pcm_id);
    alsa_usb_host::SharedRegion &region = h.region();
    loop.host.add(0, region.ring(0, Direction::kSsw), region.ring(0, Direction::kSsr), &loop.tone0, kRate);
    loop.host.add(1, region.ring(1, Direction::kSsw), region.ring(1, Direction::kSsr), &loop.tone1, kRate);
    if (!h.check(loop.host.start(kHostPriority), "the host's units run at SCHED_FIFO %d", kHostPriority)) {
        return false;
    }
    const bool ok = h.connect_unit(0, loop.pumps[0]) && h.connect_unit(1, loop.pumps[1]);
    loop.connected_ns = now_ns();
    return ok;
}

void stop_loop(Harness &h, Loop &loop) {
    h.close_unit(1, loop.pumps[1]);
    h.close_unit(0, loop.pumps[0]);
    loop.host.stop();
    h.check_all_released();
}

struct Path {
    const char *name;
    const HostUnit &out;
    const HostUnit &in;
    const CodedTone &tone;
};

// Busy threads that start together: each waits, asleep, until all exist.
// Created one by one from a SCHED_OTHER thread without this, the first one,
// pinned to the creator's CPU, preempts the creator, and the next is made
// only when the first has finished (seen in the armhf guest: the second
// started 254-272 ms after the first, which had ended at 250 ms).
struct HoldGate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t open = PTHREAD_COND_INITIALIZER;
    bool go = false;
    uint64_t until = 0;
};

struct Holder {
    HoldGate *gate = nullptr;
    uint64_t began = 0;
    uint64_t ended = 0;
};

void *spin(void *arg) {
    Holder *holder = static_cast<Holder *>(arg);
    HoldGate &gate = *holder->gate;
    (void)pthread_mutex_lock(&gate.mutex);
    while (!gate.go) {
        (void)pthread_cond_wait(&gate.open, &gate.mutex);
    }
    const uint64_t until = gate.until;
    (void)pthread_mutex_unlock(&gate.mutex);
    holder->began = now_ns();
    while (now_ns() < until) {
    }
    holder->ended = now_ns();
    return nullptr;
}

struct Hold {
    int cpus = -1;            // how many CPUs were taken; -1 when a busy thread could not be made for every one
    double together_ms = 0;   // how long they were all held at once
};

// Busy SCHED_FIFO threads above the pumps' priority, one on every CPU, for
// `ms`, all at once: nothing in user space runs meanwhile, while the
// loopback's timer goes on moving samples.
Hold starve_cpus(unsigned ms, int priority) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    HoldGate gate;
    std::vector<Holder> holders(static_cast<std::size_t>(cpus));
    std::vector<pthread_t> threads;
    for (long c = 0; c < cpus; ++c) {
        pthread_attr_t attr;
        init_thread_attr(attr, priority, static_cast<int>(c));
        Holder &holder = holders[threads.size()];
        holder.gate = &gate;
        pthread_t t{};
        if (pthread_create(&t, &attr, spin, &holder) == 0) {
            threads.push_back(t);
        }
        (void)pthread_attr_destroy(&attr);
    }
    (void)pthread_mutex_lock(&gate.mutex);
    gate.until = now_ns() + uint64_t{ms} * 1000000ULL;
    gate.go = true;
    (void)pthread_mutex_unlock(&gate.mutex);
    (void)pthread_cond_broadcast(&gate.open);
    for (pthread_t t : threads) {
        (void)pthread_join(t, nullptr);
    }
    Hold hold;
    if (threads.empty() || static_cast<long>(threads.size()) != cpus) {
        return hold;
    }
    uint64_t last_began = 0;
    uint64_t first_ended = UINT64_MAX;
    for (std::size_t k = 0; k < threads.size(); ++k) {
        last_began = std::max(last_began, holders[k].began);
        first_ended = std::min(first_ended, holders[k].ended);
    }
    hold.cpus = static_cast<int>(cpus);
    hold.together_ms = first_ended > last_began ? static_cast<double>(first_ended - last_began) / 1e6 : 0.0;
    return hold;
}

}  // namespace

// Units 0 and 1 looped for `steady_ms` after a second of start-up; `during`
// brackets the steady stretch (see cases.h).
int loop_run(Harness &h, const char *what, unsigned steady_ms, const During &during) {
    const std::size_t first = h.log().size();
    Loop loop(kStartupSeconds + static_cast<double>(steady_ms) / 1000.0 + 3.0);
    if (!start_loop(h, loop, first)) {
        h.dump_lines(first, "of the failed start");
        return 1;
    }
    sleep_ms(static_cast<unsigned>(kStartupSeconds * 1000));
    if (during.before != nullptr) {
        during.before(during.ctx);
    }
    PumpCpu before[2] = {pump_cpu(loop.pumps[0]), pump_cpu(loop.pumps[1])};
    const uint64_t steady_ns = now_ns();
    sleep_ms(steady_ms);
    PumpCpu used[2] = {cpu_used(before[0], pump_cpu(loop.pumps[0])), cpu_used(before[1], pump_cpu(loop.pumps[1]))};
    const double steady_s = static_cast<double>(now_ns() - steady_ns) / 1e9;
    const uint64_t end_ns = now_ns();
    if (during.after != nullptr) {
        during.after(during.ctx);
    }
    stop_loop(h, loop);

    const Path paths[] = {
        {"unit 0 SSW -> device 0 -> device 1 -> unit 1 SSR", loop.host.unit(0), loop.host.unit(1), loop.tone0},
        {"unit 1 SSW -> device 1 -> device 0 -> unit 0 SSR", loop.host.unit(1), loop.host.unit(0), loop.tone1}};
    // Each way must hold the whole steady stretch but its last second (what
    // the units' closing cuts off) in one piece.
    const std::size_t least = (steady_ms > 1000 ? steady_ms - 1000 : 0) * std::size_t{kRate} / 1000;
    const uint64_t settled_ns = loop.connected_ns + static_cast<uint64_t>(kStartupSeconds * 1e9);
    const XrunCount steady = h.xruns(first, settled_ns, end_ns);
    const bool excused = steady.total() > 0 && during.stalls != nullptr &&
                         unexplained_xruns(h, what, first, settled_ns, end_ns, *during.stalls,
                                           during.stall_least_ns) == 0;
    uint64_t compared = 0;
    for (const Path &p : paths) {
        const std::vector<int16_t> &rec = p.in.received;
        h.check(p.in.dropped.load() == 0, "%s: the recording had room for all %zu samples", p.name, rec.size());
        const Alignment a = align(rec.data(), rec.size(), 1, Source::tone(p.tone));
        if (excused) {
            report("%s (not judged: the guest stood still): %s", p.name, describe(a, kRate).c_str());
            continue;
        }
        const Segment seg = expect_unbroken(h, p.name, a, rec.size(), least, kRate);
        compared += rec.size();
        if (seg.length == 0) {
            continue;
        }
        const double hz = crossing_frequency(rec.data() + seg.at, seg.length, kRate);
        h.check(std::fabs(hz - p.tone.hz()) < 1.0, "%s: measures %.2f Hz (sent %u Hz)", p.name, hz, p.tone.hz());
        const Delays d = loop_delays(p.out, p.in, seg, steady_ns);
        h.check(d.count >= 100,
                "%s: end-to-end delay (out of SSW -> into SSR) over %zu periods: min %.1f ms, median "
                "%.1f ms, p99 %.1f ms, max %.1f ms",
                p.name, d.count, d.min_ms, d.p50_ms, d.p99_ms, d.max_ms);
    }
    for (int unit = 0; unit < 2; ++unit) {
        report("unit %d: pump CPU over %.1f s of steady streaming: playback %.1f ms, capture %.1f ms", unit, steady_s,
               static_cast<double>(used[unit].playback) / 1e6, static_cast<double>(used[unit].capture) / 1e6);
    }
    const XrunCount startup = h.xruns(first, 0, settled_ns);
    report("xrun lines during start-up: %d underrun, %d wait underrun, %d overrun", startup.underruns,
           startup.wait_underruns, startup.overruns);
    if (excused) {
        h.inconclusive(
            "%s: xrun lines after start-up: %d underrun, %d wait underrun, %d overrun, every one right after a guest "
            "CPU stood still for %.0f ms or more: the machine running the guest held it back",
            what, steady.underruns, steady.wait_underruns, steady.overruns,
            static_cast<double>(during.stall_least_ns) / 1e6);
    } else {
        h.check(steady.total() == 0, "%s: xrun lines after start-up: %d underrun, %d wait underrun, %d overrun", what,
                steady.underruns, steady.wait_underruns, steady.overruns);
    }
    report("%s: %.1f s steady, %llu samples compared exactly both ways", what, steady_s,
           static_cast<unsigned long long>(compared));
    return h.verdict(first);
}

// A 1 kHz tone from unit 0's SSW arrives in unit 1's SSR bit-exact, in one
// piece over 10 s of steady streaming, at 1 kHz, with no xrun line after
// start-up; the way back (unit 1 to unit 0) likewise.  Reports the delay
// from the playback pump taking a sample out of SSW to the capture pump
// putting it into SSR, and the pumps' CPU time.
int case_loop(Harness &h, const Args &) { return loop_run(h, "loop", 11000, During{}); }

// The busy threads' hold, and the least of it that counts: twice the device
// buffer (80 ms), so that every stream runs through its buffer while the
// pumps cannot run.
constexpr unsigned kHoldMs = 250;
constexpr double kHoldAtLeastMs = 160;

// Faults on the loopback: busy threads above the pumps' priority take every
// CPU for 250 ms while the cable's timer keeps running.  The capture pumps,
// waiting in poll, find their streams overrun ("%llu overrun"); the
// playback pumps find theirs underrun ("%llu wait underrun", or "%llu
// underrun" when the write comes first).  Both recover by themselves: no
// further line, and each way the tone flows again in one piece to the end.
int case_starve(Harness &h, const Args &) {
    const std::size_t first = h.log().size();
    Loop loop(10.0);
    if (!start_loop(h, loop, first)) {
        h.dump_lines(first, "of the failed start");
        return 1;
    }
    sleep_ms(3000);
    const uint64_t hog_ns = now_ns();
    const Hold hold = starve_cpus(kHoldMs, 95);
    h.check(hold.cpus > 0 && hold.together_ms >= kHoldAtLeastMs,
            "busy threads at SCHED_FIFO 95 held all %d CPUs at once for %.0f ms (%u ms asked, at least %.0f needed)",
            hold.cpus, hold.together_ms, kHoldMs, kHoldAtLeastMs);
    sleep_ms(1000);
    const uint64_t recovered_ns = now_ns();
    const uint64_t marks[2] = {loop.host.unit(0).received_count.load(), loop.host.unit(1).received_count.load()};
    sleep_ms(2000);
    const uint64_t end_ns = now_ns();
    stop_loop(h, loop);

    const XrunCount before = h.xruns(first, loop.connected_ns + static_cast<uint64_t>(kStartupSeconds * 1e9), hog_ns);
    const XrunCount during = h.xruns(first, hog_ns, recovered_ns);
    const XrunCount after = h.xruns(first, recovered_ns, end_ns);
    h.check(before.total() == 0, "no xrun line before the CPUs were taken (%d)", before.total());
    h.check(during.overruns >= 1 && during.underruns + during.wait_underruns >= 1,
            "xrun lines while and right after the CPUs were taken: %d underrun, %d wait underrun, %d overrun",
            during.underruns, during.wait_underruns, during.overruns);
    h.check(after.total() == 0, "no xrun line once recovered (%d)", after.total());
    const int failed = h.count_lines(first, "exit thread");
    h.check(failed == 0, "no pump ended (%d 'exit thread' lines)", failed);

    const Path paths[] = {{"unit 0 -> unit 1", loop.host.unit(0), loop.host.unit(1), loop.tone0},
                          {"unit 1 -> unit 0", loop.host.unit(1), loop.host.unit(0), loop.tone1}};
    for (std::size_t k = 0; k < 2; ++k) {
        const Path &p = paths[k];
        const std::vector<int16_t> &rec = p.in.received;
        const Alignment a = align(rec.data(), rec.size(), 1, Source::tone(p.tone));
        const uint64_t mark = marks[1 - k];
        const bool whole_before = !a.segments.empty() && a.segments.front().length >= 2 * std::size_t{kRate};
        const bool recovered = !a.segments.empty() && a.end == rec.size() && a.segments.back().at <= mark;
        h.check(whole_before && recovered,
                "%s: in one piece before the fault and again from 1 s after it (sample %llu) to the end: %s", p.name,
                static_cast<unsigned long long>(mark), describe(a, kRate).c_str());
    }
    return h.verdict(first);
}

}  // namespace sysdrive
