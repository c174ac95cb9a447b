// One 10 ms period at 48000 Hz (480 mono samples, 960 bytes) through the
// host's SSW ring as the host's unit and the playback pump move it:
// dspfifo_write of the period, then dspfifo_read of it.  The baseline moves
// the same bytes the same way with plain memcpy: into a buffer and out
// again.  Each runs nine times; after the runs the program prints the ratio
// of the two medians.
//
//   build/release/tests/bench/bench_ring [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "alsa_usb_host_services.h"
#include "services/fifo_ids.h"
#include "services/services.h"

namespace {

using namespace alsa_usb_host;

constexpr uint32_t kPeriod = 480;

// Period buffers of both benchmarks are cache-line aligned, like the ring's
// samples, so that neither run is helped or hurt by where malloc put them.
struct alignas(kCacheLine) Period {
    int16_t samples[kPeriod];
};

void BM_RingPeriod(benchmark::State &state) {
    const std::string name = "/alsa-usb-host-bench." + std::to_string(getpid());
    RegionLayout layout{};
    for (uint32_t &c : layout.capacity) {
        c = capacity_for_rate(48000);
    }
    std::string error;
    std::unique_ptr<SharedRegion> region(SharedRegion::create(name, layout, error));
    if (!region) {
        state.SkipWithError(error.c_str());
        return;
    }
    services_use_region(region.get());
    ShmHandle shm{};
    uint32_t value[2] = {0, 0};
    (void)sharedmem_init(&shm);
    (void)p_duasync_UnitGetReq(static_cast<int16_t>(kCssUnitType << 8), kSswParamId, DUASYNC_REQ_FIFO, value);
    DspFifoHandle fifo = dspfifo_init(&shm, value[0]);

    Period in{};
    Period out{};
    std::fill(std::begin(in.samples), std::end(in.samples), int16_t{3});
    for (auto _ : state) {
        // 480 does not divide the 4096-sample ring, so the runs include
        // periods that wrap around its end.
        benchmark::DoNotOptimize(dspfifo_write(fifo, in.samples, kPeriod));
        benchmark::DoNotOptimize(dspfifo_read(fifo, out.samples, kPeriod));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPeriod * 2);
    dspfifo_deinit(fifo);
    services_release();
}
BENCHMARK(BM_RingPeriod)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_MemcpyPeriod(benchmark::State &state) {
    Period in{};
    Period middle{};
    Period out{};
    std::fill(std::begin(in.samples), std::end(in.samples), int16_t{3});
    // Hide where the pointers lead, so the copies cannot be elided, and the
    // size, so the compiler calls the C library's memcpy (the one the ring
    // uses) instead of expanding a fixed-size copy of its own.
    const int16_t *src = in.samples;
    int16_t *mid = middle.samples;
    int16_t *dst = out.samples;
    std::size_t bytes = sizeof middle.samples;
    benchmark::DoNotOptimize(src);
    benchmark::DoNotOptimize(mid);
    benchmark::DoNotOptimize(dst);
    benchmark::DoNotOptimize(bytes);
    for (auto _ : state) {
        std::memcpy(mid, src, bytes);
        benchmark::ClobberMemory();
        std::memcpy(dst, mid, bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPeriod * 2);
}
BENCHMARK(BM_MemcpyPeriod)->Repetitions(9)->ReportAggregatesOnly(true);

// Prints as usual and keeps each benchmark's median time per iteration (or
// its single run's time), for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
                ns_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    double ns(const std::string &name) const {
        const auto it = ns_.find(name);
        return it == ns_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ring = reporter.ns("BM_RingPeriod");
    const double copy = reporter.ns("BM_MemcpyPeriod");
    if (ring > 0 && copy > 0) {
        std::printf("ring period (write + read of %u samples): %.1f ns; memcpy of the same bytes: %.1f ns; "
                    "ratio %.2f\n",
                    kPeriod, ring, copy, ring / copy);
    }
    benchmark::Shutdown();
    return 0;
}
