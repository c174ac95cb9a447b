// bench_pump_period: Google Benchmark of the per-period work of the pumps.
//
// StereoToMono: the capture pump's down-mix of one stereo period
// (stereo_to_mono_samples) at 48, 96 and 192 kHz.
//
// PlaybackPeriod / CapturePeriod: CPU time of a running pump's thread per
// period it moves through the fakes, for 1 and 2 device channels.  It
// includes the fake alsa-lib and fake host calls (their spin locks and the
// eventfd behind poll), so it is an upper bound of the pump's own cost;
// run-pump-bench's callgrind count gives the pump's own instructions.  Each
// iteration hands the pump a batch of periods at once and waits for all of
// them: playback with the device taking every frame at once, capture with
// the device delivering the whole batch.  Playback also spends the turns in
// which it finds SSW empty between batches (about one per batch).
#include <benchmark/benchmark.h>

#include <vector>

#include "alsa_usb.h"
#include "pump_bench_unit.h"
#include "stdout_capture.h"
#include "stream/pumps.h"

namespace {

using bench::kPeriod;
using bench::kPrefillPeriods;

constexpr size_t kBatch = 16;
constexpr benchmark::IterationCount kIterations = 500;

void StereoToMono(benchmark::State &state) {
    const auto frames = static_cast<int32_t>(state.range(0));
    std::vector<int16_t> stereo = bench::frames_of_ramp(static_cast<size_t>(frames), 2);
    std::vector<int16_t> mono(static_cast<size_t>(frames));
    for (auto _ : state) {
        stereo_to_mono_samples(mono.data(), stereo.data(), frames);
        benchmark::DoNotOptimize(mono.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(StereoToMono)->ArgName("frames")->Arg(480)->Arg(960)->Arg(1920);

void PlaybackPeriod(benchmark::State &state) {
    const auto channels = static_cast<unsigned>(state.range(0));
    support::UnitShape shape;
    shape.play_channels = shape.cap_channels = channels;
    shape.fifo_capacity = static_cast<uint32_t>((kBatch + 1) * kPeriod);
    support::DirectUnit u = bench::fresh_unit(shape);
    u.play->reserve((kPrefillPeriods + kBatch * static_cast<size_t>(kIterations)) * kPeriod * channels);
    u.play->set_clock(fake::Clock::kAutoConsume);
    const std::vector<int16_t> batch = support::ramp(kBatch * kPeriod);

    support::StdoutCapture quiet;  // the pump's reset line would break the table
    support::PumpThread pump(alsa_usb::css_to_usb_handler, 0);
    size_t expected = kPrefillPeriods * kPeriod;
    const bool started = bench::wait_for([&] { return u.play->written_frames() == expected; });
    quiet.stop();
    if (!started) {
        state.SkipWithError("no prefill");
        return;
    }
    for (auto _ : state) {
        const double cpu = pump.cpu_seconds();
        u.ssw->push(batch);
        expected += batch.size();
        if (!bench::wait_for([&] { return u.play->written_frames() == expected; })) {
            state.SkipWithError("the pump stalled");
            break;
        }
        state.SetIterationTime((pump.cpu_seconds() - cpu) / kBatch);
    }
    state.SetItemsProcessed(state.iterations() * kPeriod);
}
BENCHMARK(PlaybackPeriod)->ArgName("channels")->Arg(1)->Arg(2)->UseManualTime()->Iterations(kIterations);

void CapturePeriod(benchmark::State &state) {
    const auto channels = static_cast<unsigned>(state.range(0));
    support::UnitShape shape;
    shape.play_channels = shape.cap_channels = channels;
    shape.buffer_periods = 2 * kBatch;  // a whole batch fits without an overrun
    shape.fifo_capacity = static_cast<uint32_t>((kBatch + 2) * kPeriod);
    support::DirectUnit u = bench::fresh_unit(shape);
    const std::vector<int16_t> batch = bench::frames_of_ramp(kBatch * kPeriod, channels);

    support::StdoutCapture quiet;
    support::PumpThread pump(alsa_usb::usb_to_css_handler, 0);
    const bool started = bench::wait_for([&] { return u.cap->state() == SND_PCM_STATE_RUNNING; });
    quiet.stop();
    if (!started) {
        state.SkipWithError("capture never started");
        return;
    }
    size_t expected = 0;
    for (auto _ : state) {
        const double cpu = pump.cpu_seconds();
        u.cap->deliver(batch);
        expected += kBatch * kPeriod;
        if (!bench::wait_for([&] { return u.ssr->samples_written.load() == expected; })) {
            state.SkipWithError("the pump stalled");
            break;
        }
        state.SetIterationTime((pump.cpu_seconds() - cpu) / kBatch);
        benchmark::DoNotOptimize(u.ssr->pop_all());
    }
    state.SetItemsProcessed(state.iterations() * kPeriod);
}
BENCHMARK(CapturePeriod)->ArgName("channels")->Arg(1)->Arg(2)->UseManualTime()->Iterations(kIterations);

}  // namespace

BENCHMARK_MAIN();
