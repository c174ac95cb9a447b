// bench_pump_cost: streams a number of periods through one pump on the
// fakes, in lockstep, so that callgrind can count the instructions the
// pump's own code spends per period (run-pump-bench does that).
//
//   bench_pump_cost playback|capture CHANNELS PERIODS
//
// Every period costs the same: the device lets the pump move exactly one
// period and then makes it wait in poll, so no turn of the pump is an idle
// one.  Playback: SSW holds all the audio from the start and the device
// plays one period each time the pump has written one.  Capture: the
// device delivers one period each time the pump has read the last, and SSR
// always has room.  At the end the pump is parked in poll (playback: with
// one more period read and widened) and cancelled there, so a run of N
// periods costs start-up + N x period + the same tail for every N.
// The audio that came out is checked; the exit status is 1 when it is wrong.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pump_bench_unit.h"
#include "state/unit_table.h"
#include "stream/pumps.h"

namespace {

using bench::kPeriod;
using bench::kPrefillPeriods;
using bench::wait_for;

// Time for the parked pump to reach poll, generous even under callgrind.
constexpr int kSettleMs = 300;

bool settle() {
    return !wait_for([] { return false; }, kSettleMs);
}

int playback(unsigned channels, size_t periods) {
    support::UnitShape shape;
    shape.play_channels = shape.cap_channels = channels;
    shape.fifo_capacity = static_cast<uint32_t>((periods + 1) * kPeriod);
    support::DirectUnit u = bench::fresh_unit(shape);
    u.play->reserve((kPrefillPeriods + periods + 1) * kPeriod * channels);
    u.ssw->push(support::ramp((periods + 1) * kPeriod));

    support::PumpThread pump(alsa_usb::css_to_usb_handler, 0);
    for (size_t k = 0; k < periods; ++k) {
        if (!wait_for([&] { return u.play->written_frames() == (kPrefillPeriods + k) * kPeriod; })) {
            std::fprintf(stderr, "playback stalled at period %zu\n", k);
            return 1;
        }
        u.play->consume(kPeriod);
    }
    const bool done = wait_for([&] {
        return u.play->written_frames() == (kPrefillPeriods + periods) * kPeriod && u.ssw->reads.load() == periods + 1;
    });
    settle();
    pump.cancel();

    std::vector<int16_t> expected(kPrefillPeriods * kPeriod * channels, 0);
    const std::vector<int16_t> audio = bench::frames_of_ramp(periods * kPeriod, channels);
    expected.insert(expected.end(), audio.begin(), audio.end());
    if (!done || u.play->written() != expected) {
        std::fprintf(stderr, "playback: the device did not receive the FIFO's audio\n");
        return 1;
    }
    return 0;
}

int capture(unsigned channels, size_t periods) {
    support::UnitShape shape;
    shape.play_channels = shape.cap_channels = channels;
    shape.fifo_capacity = static_cast<uint32_t>((periods + 2) * kPeriod);
    support::DirectUnit u = bench::fresh_unit(shape);
    const std::vector<int16_t> frames = bench::frames_of_ramp(periods * kPeriod, channels);

    support::PumpThread pump(alsa_usb::usb_to_css_handler, 0);
    if (!wait_for([&] { return u.cap->state() == SND_PCM_STATE_RUNNING; })) {
        std::fprintf(stderr, "capture never started\n");
        return 1;
    }
    const size_t period_samples = kPeriod * channels;
    for (size_t k = 0; k < periods; ++k) {
        if (!wait_for([&] { return u.cap->frames_read() == k * kPeriod; })) {
            std::fprintf(stderr, "capture stalled at period %zu\n", k);
            return 1;
        }
        const auto first = frames.begin() + static_cast<long>(k * period_samples);
        u.cap->deliver(std::vector<int16_t>(first, first + static_cast<long>(period_samples)));
    }
    const bool done = wait_for([&] { return u.ssr->samples_written.load() == periods * kPeriod; });
    settle();
    pump.cancel();

    if (!done || u.ssr->pop_all() != support::ramp(periods * kPeriod)) {
        std::fprintf(stderr, "capture: SSR did not receive the device's audio\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const bool ok_args = argc == 4 && (std::strcmp(argv[1], "playback") == 0 || std::strcmp(argv[1], "capture") == 0);
    const long channels = ok_args ? std::strtol(argv[2], nullptr, 10) : 0;
    const long periods = ok_args ? std::strtol(argv[3], nullptr, 10) : 0;
    if (!ok_args || channels < 1 || channels > 8 || periods < 1) {
        std::fprintf(stderr, "usage: %s playback|capture CHANNELS(1-8) PERIODS\n", argv[0]);
        return 2;
    }
    const auto ch = static_cast<unsigned>(channels);
    const auto n = static_cast<size_t>(periods);
    return std::strcmp(argv[1], "playback") == 0 ? playback(ch, n) : capture(ch, n);
}
