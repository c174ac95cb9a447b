// The model of one unit: what the host has done to it, what the library must
// report for it, and which of its samples the host must see.
//
// The owner thread keeps the model.  Other threads tell it what they did to
// the unit behind the owner's back (an extra connect or close, a path flag
// change, a fault in one of its PCMs); while that happened the model knows
// less and checks only what still holds either way.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "alsa_usb.h"
#include "fake/fake_alsa.h"
#include "fake/fake_host.h"

namespace chaos {

constexpr uint32_t ssr_id(int unit) { return 0x10U + 2U * static_cast<uint32_t>(unit); }
constexpr uint32_t ssw_id(int unit) { return 0x11U + 2U * static_cast<uint32_t>(unit); }

// Which pumps a fault may end: bit 0 playback, bit 1 capture.
constexpr uint32_t kMayEndPlayback = 1;
constexpr uint32_t kMayEndCapture = 2;

// What other threads share about a unit with its owner.
struct UnitShared {
    // Another thread's connects and closes of the unit: how many run now,
    // and how many may have changed it (every close, every connect that
    // returned 0).
    std::atomic<int> extra_in_flight{0};
    std::atomic<uint64_t> extra_changes{0};
    // Guards the published PCMs: the injector takes it for each fault, the
    // owner to publish and to withdraw them.
    std::mutex pcm_mutex;
    fake::Pcm *play = nullptr;  // the current cycle's PCMs, or null
    fake::Pcm *cap = nullptr;
    uint64_t cycle = 0;
    uint32_t may_end = 0;            // pumps a fault may have ended this cycle
    bool write_fault = false;        // a write fault or POLLERR reached the playback PCM
    bool owner_start_fault = false;  // the owner made this cycle's capture start fail for good
};

UnitShared &shared(int unit);

// The path flags as the one thread that sets them last set them; odd
// generation while a setUSBpath runs.
struct PathFlags {
    std::atomic<uint64_t> generation{0};
    std::atomic<int> path{1};
    std::atomic<int> spk{1};
};
PathFlags &path_flags();

// The counting pattern the host writes into SSW: never 0, so the playback
// prefill of silence stands apart.
inline int16_t pattern(uint64_t index) { return static_cast<int16_t>(1 + index % 32767); }

// Checks the speaker's samples of one cycle: `prefill` frames of silence
// (exactly kPrefill periods unless a write fault reached the PCM), then the
// pattern from its start, the same on every channel, and as much of it as
// the pump took from SSW, less at most the one period it held when it
// stopped.
void check_speaker(int unit, const std::vector<int16_t> &written, unsigned channels, uint32_t period,
                   uint64_t taken_from_ssw, bool write_fault, const std::string &context);

// What SSR received, checked as it arrives: runs of the device's ramp
// (0, 1, 2, ... modulo 32768), each new run starting at 0 after the pump
// prepared the stream again.
class SsrCheck {
public:
    explicit SsrCheck(int unit) : unit_(unit) {}
    void take(const std::vector<int16_t> &samples);
    uint64_t runs() const { return runs_; }
    uint64_t samples() const { return samples_; }

private:
    int unit_;
    bool have_prev_ = false;
    int16_t prev_ = 0;
    uint64_t runs_ = 0;
    uint64_t samples_ = 0;
};

// The state the owner expects libalsa_pcm_status to report.
struct Expect {
    bool fifos = false;
    bool usb = false;
    bool connected = false;
    bool pumps_started = false;  // connect started the pumps (path on)
    bool path_unknown = false;   // the path flag changed during connect
    int play_end = 0;            // exact code the playback pump must end on, 0: none set
    int cap_end = 0;
};

// Compares a status with the expectation; `may_end` lets those pumps be
// ended with any code the interface allows.  `where` names the step.
void check_status(int unit, const UnitStatus &status, const Expect &expect, uint32_t may_end, const char *where);
// What holds for any status at any moment.
void check_status_coherent(int unit, const UnitStatus &status);
std::string status_text(const UnitStatus &s);

}  // namespace chaos
