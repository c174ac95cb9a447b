// The host units' thread; see host_side.h.
#include "host_side.h"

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
    u->ssw_start = ssw->read_index.load();
    u->ssr_start = ssr->write_index.load();
    const auto samples = static_cast<std::size_t>(std::ceil(seconds_ * rate));
    u->received.reserve(samples);
    // One note a turn at most, per direction.
    const auto turns = static_cast<std::size_t>(std::ceil(seconds_ * 1000)) + 16;
    u->takes.reserve(turns);
    u->arrivals.reserve(turns);
    scratch_.resize(std::max<std::size_t>(scratch_.size(), std::max(ssw->capacity, ssr->capacity)));
    units_.push_back(std::move(u));
    return *units_.back();
}

bool HostSide::start(int priority) {
    const uint64_t now = 0;
    for (auto &u : units_) {
        service(*u, now);  // SSW full ahead before any pump starts
        u->takes.clear();
        u->arrivals.clear();
    }
    pthread_attr_t attr;
    (void)pthread_attr_init(&attr);
    if (priority > 0) {
        sched_param param{};
        param.sched_priority = priority;
        (void)pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        (void)pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        (void)pthread_attr_setschedparam(&attr, &param);
    }
    stop_.store(false);
    const int err = pthread_create(&thread_, &attr, &HostSide::run, this);
    (void)pthread_attr_destroy(&attr);
    running_ = err == 0;
    return running_;
}

void HostSide::stop() {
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
        const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
        for (auto &u : side->units_) {
            side->service(*u, now);
        }
        next.tv_nsec += kTurnNs;
        if (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        // After a stall, go on from now rather than run the missed turns.
        if (ts.tv_sec > next.tv_sec || (ts.tv_sec == next.tv_sec && ts.tv_nsec > next.tv_nsec)) {
            next = ts;
        }
        (void)clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    return nullptr;
}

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
            u.fed.store(fed + wrote, std::memory_order_relaxed);
        }
    }
}

}  // namespace sysdrive
