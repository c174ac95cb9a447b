// Prints the drift compensator's settling on the simulated device clock of
// drift/tests, for the guide's plot (drift/tools/plot-settling): one line
// every 100 ms of the first two minutes, with for each drift of the table
// the correction in force (ppm) and the fill SSW showed the engine, less
// its target (periods).
#include <cstdio>
#include <vector>

#include "sim_loop.h"

int main() {
    const double drifts[] = {-1000, -300, -100, 100, 300, 1000};
    std::vector<drift_sim::LoopTrace> traces;
    for (const double ppm : drifts) {
        drift_sim::LoopRun r;
        r.ppm = ppm;
        r.seconds = 120;
        traces.push_back(drift_sim::run_loop(r));
    }
    std::printf("seconds");
    for (const double ppm : drifts) std::printf(" %+.0fppm %+.0fppm", ppm, ppm);
    std::printf("\n");
    for (size_t i = 0; i < traces[0].correction.size(); i += 10) {
        std::printf("%.2f", static_cast<double>(i) * 0.01);
        for (const auto &t : traces) std::printf(" %.1f %.3f", t.correction[i], t.fill_error[i]);
        std::printf("\n");
    }
    return 0;
}
