/*
 * Builds each benchmark's starting state on the shared fakes and supplies the polling, clock and
 * sample helpers that drive and check a run.
 */
#include "pump_bench_unit.h"

#include <time.h>

#include "fake/fake_alsa.h"
#include "fake/fake_host.h"
#include "fake/fake_sleep.h"
#include "library_test.h"

namespace bench {

support::DirectUnit fresh_unit(const support::UnitShape &shape) {
    fake::Alsa &alsa = fake::Alsa::get();
    alsa.reset();
    fake::Host::get().reset();
    fake::reset_sleeps();
    support::reset_library_state();
    support::add_four_device_card(alsa);
    support::DirectUnit unit(shape);
    alsa.set_recording(false);
    return unit;
}

// The deadline is looked at only after pred fails, so a condition that already holds succeeds even
// with a zero timeout.
bool wait_for(const std::function<bool()> &pred, int timeout_ms) {
    // Widened before multiplying: 60000 ms is 60,000,000,000 ns, too big for 32 bits.
    const uint64_t give_up = now_ns() + static_cast<uint64_t>(timeout_ms) * 1000000U;
    const struct timespec step {0, 100000};
    while (!pred()) {
        if (now_ns() > give_up) {
            return false;
        }
        nanosleep(&step, nullptr);
    }
    return true;
}

uint64_t now_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000U + static_cast<uint64_t>(ts.tv_nsec);
}

std::vector<int16_t> frames_of_ramp(size_t count, unsigned channels, int first) {
    std::vector<int16_t> out;
    out.reserve(count * channels);
    for (const int16_t sample : support::ramp(count, first)) {
        // Repeats one sample across the frame: ramp samples 1, 2 on two channels become 1, 1, 2,
        // 2.
        out.insert(out.end(), channels, sample);
    }
    return out;
}

}  // namespace bench
