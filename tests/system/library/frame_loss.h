// The frames of the emulated headset's 1 ms clock that passed without a
// packet, and what they excuse in an echo: the arithmetic the long cases
// judge their echoed streams by, apart from the run, so that the host can
// check it.
//
// The emulator's clock report (`report-clock=S`) prints, every S seconds,
// the frames it served and the packets served in them each way, summed over
// its pairs.  A frame passes without a packet when the guest's USB stack had
// no URB queued for it: the machine running the guest held the guest back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sysdrive {

// One window of the emulator's clock report ("uac-emu: clock: ...").
struct ClockWindow {
    double seconds = 0;
    double end_ns = 0;  // CLOCK_MONOTONIC, shared with this process
    uint64_t frames = 0;
    uint64_t speaker_packets = 0;
    uint64_t mic_packets = 0;
};

bool parse_clock_window(const std::string &line, ClockWindow &w);

// The frames without a packet in the windows that lie wholly in
// [from_ns, to_ns], over which `streams` pairs streamed both ways.
struct FrameLoss {
    std::size_t windows = 0;        // windows counted
    uint64_t frames = 0;            // frames they served (one stream's worth)
    uint64_t speaker_lost = 0;      // frames x streams less the speaker packets
    uint64_t mic_lost = 0;          // the same for the microphone packets
    std::size_t lossy_windows = 0;  // windows with a speaker packet missing
};
FrameLoss frame_loss(const std::vector<ClockWindow> &windows, unsigned streams, uint64_t from_ns, uint64_t to_ns);

// How an echoed stream is judged after such a loss.
enum class EchoJudgement {
    kExact,        // no frame lost: as judged without the report
    kLossExcused,  // the silence the lost frames account for is allowed
    kNotJudged,    // too many lost for the echo to prove anything
};
struct EchoAllowance {
    EchoJudgement judgement = EchoJudgement::kExact;
    std::size_t silence = 0;  // samples of silence allowed in each unit's echo
};
// `base_silence`: what each echo may hold without a frame lost.
EchoAllowance echo_allowance(const FrameLoss &loss, uint32_t rate, std::size_t base_silence);

}  // namespace sysdrive
