// The host units' thread; see host_side.h.
#include "host_side.h"
#include "thread_attr.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace sysdrive {

using alsa_usb_host::ring_available;
using alsa_usb_host::ring_read;
using alsa_usb_host::ring_reset;
using alsa_usb_host::ring_write;

namespace {

constexpr uint32_t kAheadPeriods = 6;  // SSW is kept this full
constexpr long kTurnNs = 1000000;      // one turn a millisecond
// Ten milliseconds, the same length as a unit's period of rate / 100 samples; the two have to
// change together or the clocked path would move samples at the wrong rate.
constexpr uint64_t kPeriodNs = 10000000;
constexpr uint32_t kClockedStartPeriods = 4;  // a clocked unit's margin in SSR before it reads

}  // namespace

HostUnit &HostSide::add(int unit, alsa_usb_host::SampleRing *ssw, alsa_usb_host::SampleRing *ssr, const CodedTone *tone,
                        uint32_t rate) {
    auto u = std::make_unique<HostUnit>();
    u->unit = unit;
    u->ssw = ssw;
    u->ssr = ssr;
    u->tone = tone;
    u->period = rate / 100;
    ring_reset(*ssw);
    ring_reset(*ssr);
    // Counts of samples taken and produced are differences from these two values, so they must be
    // read after the resets and before a pump moves an index.
    u->ssw_start = ssw->read_index.load();
    u->ssr_start = ssr->write_index.load();
    const auto samples = static_cast<std::size_t>(std::ceil(seconds_ * rate));
    // Resized and cleared, not only reserved: the pages are touched now, so
    // that the process's RSS does not grow while the recordings fill.
    u->received.resize(samples);
    // clear() keeps the capacity, which from here on is the recording's limit: keep() and
    // service() measure their room against it, so the host thread never reallocates.
    u->received.clear();
    // One note a turn at most, per direction.
    const auto turns = static_cast<std::size_t>(std::ceil(seconds_ * 1000)) + 16;
    u->takes.resize(turns);
    u->takes.clear();
    u->arrivals.resize(turns);
    u->arrivals.clear();
    u->ssr_high.resize(turns);
    u->ssr_high.clear();
    // One buffer serves all units in turn on the host thread. It is sized to the largest ring
    // added so far, so a read or top-up of up to a whole ring fits.
    scratch_.resize(std::max<std::size_t>(scratch_.size(), std::max(ssw->capacity, ssr->capacity)));
    // The units are held by pointer, so the reference returned here stays valid when a later add()
    // grows the vector.
    units_.push_back(std::move(u));
    return *units_.back();
}

bool HostSide::start(int priority) {
    const uint64_t now = 0;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    for (auto &u : units_) {
        u->clock_start_ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
        if (!u->clocked) {
            // Runs on the caller's thread, before the host thread exists. Clocked units are left
            // out: their first period goes in once clock_running is set.
            service(*u, now);  // SSW full ahead before any pump starts
        }
        // Drops whatever the call above noted with time 0, so that the notes hold real clock times
        // alone.
        u->takes.clear();
        u->arrivals.clear();
        u->ssr_high.clear();
        u->ssr_high_now = false;
    }
    pthread_attr_t attr;
    init_thread_attr(attr, priority);
    // Cleared before the thread is created, since a previous stop() leaves it set and the new
    // thread would end at once.
    stop_.store(false);
    const int err = pthread_create(&thread_, &attr, &HostSide::run, this);
    (void)pthread_attr_destroy(&attr);
    running_ = err == 0;
    return running_;
}

void HostSide::stop() {
    // Makes a second call harmless, such as the destructor's after an explicit stop(), and avoids
    // joining a thread that was never created.
    if (!running_) {
        return;
    }
    stop_.store(true);
    (void)pthread_join(thread_, nullptr);
    running_ = false;
}

void *HostSide::run(void *self) {
    auto *side = static_cast<HostSide *>(self);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!side->stop_.load(std::memory_order_relaxed)) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // All units of a turn share this one time stamp, so their notes can be compared directly.
        const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
        for (auto &u : side->units_) {
            if (u->clocked) {
                side->service_clocked(*u, now);
            } else {
                side->service(*u, now);
            }
        }
        // The deadline is absolute and advances by a fixed step, so the time spent servicing units
        // does not add up to drift.
        next.tv_nsec += kTurnNs;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // After a stall, go on from now rather than run the missed turns.
        if (ts.tv_sec > next.tv_sec || (ts.tv_sec == next.tv_sec && ts.tv_nsec > next.tv_nsec)) {
            // ts is when this turn began and is already past, so the sleep returns at once and
            // later deadlines count from here.
            next = ts;
        }
        (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    return nullptr;
}

void HostSide::note_taken(HostUnit &u, uint64_t now) {
    const uint32_t ssw_read = u.ssw->read_index.load(std::memory_order_acquire);
    // Both operands are 32 bits wide, so the difference survives a wrap of the index: a start of
    // 4294967290 and an index of 10 give 16.
    const uint64_t taken = ssw_read - u.ssw_start;
    if (taken != u.taken.load(std::memory_order_relaxed)) {
        u.taken.store(taken, std::memory_order_relaxed);
        if (u.takes.size() < u.takes.capacity()) {
            u.takes.push_back(Note{now, taken});
        }
    }
}

void HostSide::keep(HostUnit &u, const int16_t *samples, uint32_t n) {
    const std::size_t room = u.received.capacity() - u.received.size();
    const std::size_t kept = std::min<std::size_t>(room, n);
    u.received.insert(u.received.end(), samples, samples + kept);
    if (kept < n) {
        u.dropped.fetch_add(n - kept, std::memory_order_relaxed);
    }
}

void HostSide::service_clocked(HostUnit &u, uint64_t now) {
    note_taken(u, now);
    if (!u.clock_running.load(std::memory_order_relaxed)) {
        u.clock_start_ns = now;  // the first period goes in on the first turn that sees the clock run
        return;
    }
    // The capture pump's progress (its writes into SSR), whatever the reader does.
    const uint64_t produced = u.ssr->write_index.load(std::memory_order_acquire) - u.ssr_start;
    if (produced != u.produced && u.arrivals.size() < u.arrivals.capacity()) {
        u.arrivals.push_back(Note{now, produced});
    }
    u.produced = produced;
    // Periods that should have passed by now, counting the first at time zero: 0 ms gives 1, 25 ms
    // gives 3. After a late turn the loops below catch up by handling several periods at once.
    const uint64_t due = (now - u.clock_start_ns) / kPeriodNs + 1;
    const uint32_t period = u.period;
    if (u.feeding.load(std::memory_order_relaxed)) {
        while (u.periods_written < due) {
            const uint64_t fed = u.fed.load(std::memory_order_relaxed);
            if (alsa_usb_host::ring_free(*u.ssw) >= period) {
                if (u.tone != nullptr) {
                    u.tone->fill(scratch_.data(), fed, period);
                } else {
                    std::fill_n(scratch_.data(), period, int16_t{0});
                }
                (void)ring_write(*u.ssw, scratch_.data(), period);
            } else {
                if (u.ssw_overflows.fetch_add(1, std::memory_order_relaxed) == 0) {
                    u.first_overflow_ns.store(now, std::memory_order_relaxed);
                }
            }
            u.fed.store(fed + period, std::memory_order_relaxed);  // a lost period is skipped in the tone
            ++u.periods_written;
        }
    } else {
        // Periods that fall in a pause count as done, so resuming does not push a burst of old
        // ones into SSW.
        u.periods_written = due;
    }
    if (!u.reading && ring_available(*u.ssr) >= kClockedStartPeriods * period) {
        u.reading = true;
        // One period is left due, so this turn reads once. At 480 samples a period, reading starts
        // with at least 1920 in SSR and leaves at least 1440 as margin.
        u.periods_read = due - 1;
    }
    if (!u.reading || !u.draining.load(std::memory_order_relaxed)) {
        u.periods_read = due;
        return;
    }
    uint64_t total = u.received_count.load(std::memory_order_relaxed);
    const uint64_t before = total;
    while (u.periods_read < due) {
        const uint32_t n = ring_read(*u.ssr, scratch_.data(), period);
        keep(u, scratch_.data(), n);
        total += n;
        // A short read still uses up its period: 300 samples found out of 480 add one underflow
        // and 180 missing, and the next read waits for the next period.
        if (n < period) {
            if (u.ssr_underflows.fetch_add(1, std::memory_order_relaxed) == 0) {
                u.first_underflow_ns.store(now, std::memory_order_relaxed);
            }
            u.ssr_missing.fetch_add(period - n, std::memory_order_relaxed);
        }
        ++u.periods_read;
    }
    // Written as a sum because capacity minus two periods could wrap below zero in unsigned
    // arithmetic. With a capacity of 4096 and a period of 480, high means more than 3136 samples.
    const bool high = ring_available(*u.ssr) + 2 * period > u.ssr->capacity;
    if (high != u.ssr_high_now && u.ssr_high.size() < u.ssr_high.capacity()) {
        u.ssr_high.push_back(Note{now, high ? 1U : 0U});
        // Changes together with the note, so the recorded entries alternate between 1 and 0,
        // beginning with 1.
        u.ssr_high_now = high;
    }
    if (total != before) {
        u.received_count.store(total, std::memory_order_relaxed);
    }
}

// Unlike the clocked path, this one follows fill levels: it empties SSR completely and tops SSW up
// to its target, however much time has passed.
void HostSide::service(HostUnit &u, uint64_t now) {
    // What the pumps did since the last turn.
    const uint32_t ssw_read = u.ssw->read_index.load(std::memory_order_acquire);
    const uint64_t taken = ssw_read - u.ssw_start;  // indices run modulo 2^32; runs here are far shorter
    if (taken != u.taken.load(std::memory_order_relaxed)) {
        u.taken.store(taken, std::memory_order_relaxed);
        if (u.takes.size() < u.takes.capacity()) {
            u.takes.push_back(Note{now, taken});
        }
    }

    if (u.draining.load(std::memory_order_relaxed)) {
        uint64_t total = u.received_count.load(std::memory_order_relaxed);
        const uint64_t before = total;
        for (;;) {
            const uint32_t n = ring_read(*u.ssr, scratch_.data(), static_cast<uint32_t>(scratch_.size()));
            if (n == 0) {
                break;
            }
            const std::size_t room = u.received.capacity() - u.received.size();
            const std::size_t keep = std::min<std::size_t>(room, n);
            u.received.insert(u.received.end(), scratch_.data(), scratch_.data() + keep);
            if (keep < n) {
                u.dropped.fetch_add(n - keep, std::memory_order_relaxed);
            }
            // Samples without room in the recording count too, so the total equals the recording's
            // size plus dropped.
            total += n;
        }
        if (total != before) {
            u.received_count.store(total, std::memory_order_relaxed);
            if (u.arrivals.size() < u.arrivals.capacity()) {
                u.arrivals.push_back(Note{now, total});
            }
        }
    }

    if (u.feeding.load(std::memory_order_relaxed)) {
        // At 480 samples a period the target is 2880. The cap at the ring's capacity also keeps
        // the top-up within scratch_.
        const uint32_t target = std::min(kAheadPeriods * u.period, u.ssw->capacity);
        const uint32_t fill = ring_available(*u.ssw);
        if (fill < target) {
            const uint32_t want = target - fill;
            const uint64_t fed = u.fed.load(std::memory_order_relaxed);
            if (u.tone != nullptr) {
                u.tone->fill(scratch_.data(), fed, want);
            } else {
                std::fill_n(scratch_.data(), want, int16_t{0});
            }
            const uint32_t wrote = ring_write(*u.ssw, scratch_.data(), want);
            // Advances by what the ring accepted, so the next fill continues the tone at the first
            // sample not yet written.
            u.fed.store(fed + wrote, std::memory_order_relaxed);
        }
    }
}

}  // namespace sysdrive
