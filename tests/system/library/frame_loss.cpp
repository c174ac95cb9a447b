// Reading the emulator's clock windows and what their lost frames excuse.
#include "frame_loss.h"

#include <algorithm>
#include <cstdio>

namespace sysdrive {

bool parse_clock_window(const std::string &line, ClockWindow &w) {
    const std::size_t clock = line.find("clock: ");
    const std::size_t in = line.find(" frames in ");
    const std::size_t counts = line.find(" microphone ", line.find("packets/s speaker "));
    const std::size_t ends = line.find("; ends at ");
    if (clock == std::string::npos || in == std::string::npos || counts == std::string::npos ||
        ends == std::string::npos) {
        return false;
    }
    double per_s = 0, end_s = 0;
    unsigned long long frames = 0, out = 0, mic = 0;
    if (std::sscanf(line.c_str() + clock, "clock: %llu frames in %lf", &frames, &w.seconds) != 2 ||
        std::sscanf(line.c_str() + counts, " microphone %lf (%llu and %llu)", &per_s, &out, &mic) != 3 ||
        std::sscanf(line.c_str() + ends, "; ends at %lf", &end_s) != 1) {
        return false;
    }
    w.end_ns = end_s * 1e9;
    w.frames = frames;
    w.speaker_packets = out;
    w.mic_packets = mic;
    return w.seconds > 0;
}

FrameLoss frame_loss(const std::vector<ClockWindow> &windows, unsigned streams, uint64_t from_ns, uint64_t to_ns) {
    FrameLoss loss;
    for (const ClockWindow &w : windows) {
        // A window that reaches outside holds frames in which some stream
        // had not started or had already stopped: it tells nothing.
        if (w.end_ns - w.seconds * 1e9 < static_cast<double>(from_ns) || w.end_ns > static_cast<double>(to_ns)) {
            continue;
        }
        const uint64_t want = w.frames * streams;
        const uint64_t speaker = want - std::min(want, w.speaker_packets);
        ++loss.windows;
        loss.frames += w.frames;
        loss.speaker_lost += speaker;
        loss.mic_lost += want - std::min(want, w.mic_packets);
        loss.lossy_windows += speaker > 0 ? 1 : 0;
    }
    return loss;
}

EchoAllowance echo_allowance(const FrameLoss &loss, uint32_t rate, std::size_t base_silence) {
    EchoAllowance a;
    a.silence = base_silence;
    if (loss.speaker_lost == 0) {
        return a;
    }
    // In echo mode the emulator keeps what each speaker packet brought in
    // a ring, and each microphone packet takes one frame's worth out of it
    // (a speaker packet holds just as much, rate / 1000 samples rounded up
    // at most), with zeros for what the ring lacks.  So the ring comes up
    // short only by what a speaker packet did not bring: a frame without a
    // speaker packet puts at most one frame's samples of silence into the
    // echo, a frame without a microphone packet none (its echo waits in the
    // ring).  The report sums the pairs, and one unit's echo may have had
    // all the lost frames: each unit is allowed the silence of all of them.
    const uint64_t per_frame = (rate + 999) / 1000;
    a.silence = base_silence + static_cast<std::size_t>(loss.speaker_lost * per_frame);
    a.judgement = EchoJudgement::kLossExcused;
    // Beyond a tenth of a stream's frames each echo may hold a tenth of its
    // length in silence: a capture pump that put a period of zeros into
    // SSR every 100 ms would pass, and the guest is held back so far that
    // the run measures the machine.  The speaker's recording is still
    // judged exactly.
    if (loss.speaker_lost * 10 > loss.frames) {
        a.judgement = EchoJudgement::kNotJudged;
    }
    return a;
}

}  // namespace sysdrive
