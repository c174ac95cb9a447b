// The driver's cases, one function each; sysdrive.cpp's table names them.
// Each returns the program's exit status: 0 passed, 1 failed, 77 skipped.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "stall_match.h"
#include "stall_probe.h"

namespace sysdrive {

static_assert(kProbePriority == kPumpPriority, "the stall probe runs at the pumps' priority");

using Args = std::vector<std::string>;

// snd-aloop (card id "headset"): units 0 and 1 looped through the cable.
int case_loop(Harness &h, const Args &args);
int case_starve(Harness &h, const Args &args);
// The emulated headset behind two snd-dummy cards.
int case_shape(Harness &h, const Args &args);
int case_unplug(Harness &h, const Args &args);
int case_faults(Harness &h, const Args &args);
int case_four_units(Harness &h, const Args &args);
// snd-dummy with four PCM devices and the card id "headset".
int case_dummy_units(Harness &h, const Args &args);
// Hours in minutes on the emulated headset: a long stream of four units,
// unplug cycles, CPU pressure, the headset's clock off the guest's.
int case_soak(Harness &h, const Args &args);
int case_unplug_cycles(Harness &h, const Args &args);
int case_pressure(Harness &h, const Args &args);
int case_drift(Harness &h, const Args &args);
// Headsets of unusual shapes, and two headsets at once.
int case_device(Harness &h, const Args &args);
// The playback start-up fill set before connect: a long stream on snd-aloop
// or the emulated headset, optionally under the pressure case's hogs.
int case_prefill(Harness &h, const Args &args);

// ---- runs that several cases share

// The xrun lines from `first` on stamped in [from_ns, to_ns) that no stall
// of at least `least_ns` explains (one that ended within 100 ms before the
// line); reports the stalls and how many lines each kind of stall explains.
int unexplained_xruns(Harness &h, const char *what, std::size_t first, uint64_t from_ns, uint64_t to_ns,
                      const StallProbe &probe, uint64_t least_ns);

// What a run does around its steady stretch: `before` once the streams have
// settled after start-up, `after` before the units are closed.  With
// `stalls`, xrun lines after start-up that all came right after the guest's
// CPUs stood still for at least `stall_least_ns` make the run inconclusive
// instead of failing it: the lines, and the gaps they left in the streams,
// are reported, not judged; an xrun line that no stall explains still fails.
struct During {
    void (*before)(void *) = nullptr;
    void (*after)(void *) = nullptr;
    void *ctx = nullptr;
    const StallProbe *stalls = nullptr;
    uint64_t stall_least_ns = 0;
};

// snd-aloop (cases_loop.cpp): units 0 and 1 looped into each other for
// `steady_ms` after a second of start-up; each way exact and in one piece,
// the delay out of SSW into SSR, no xrun line after start-up.
int loop_run(Harness &h, const char *what, unsigned steady_ms, const During &during);

// The emulated headset (cases_long.cpp): `units` units (1 to 4) on a headset
// with as many speaker/microphone pairs, each echoed back by its own pair,
// for `stream_ms` after a second of start-up, judged as the soak judges
// (the process's memory only with `judge_memory`).
int echo_units_run(Harness &h, const char *what, int units, unsigned stream_ms, bool judge_memory,
                   const During &during);

// The pressure case's hogs: a normal-priority spinner on every CPU and a
// SCHED_FIFO thread below the pumps spinning 5 ms of every 10 on CPU 0.
// hogs_on and hogs_off take a Hogs (During's ctx).
struct Hogs {
    std::atomic<bool> stop{false};
    std::vector<pthread_t> threads;
    std::atomic<int64_t> rt_busy_ns{0};
    std::atomic<pid_t> rt_tid{0};
    uint64_t rt_from = 0;
    uint64_t rt_to = 0;
    bool ok = true;
};
void hogs_on(void *hogs);
void hogs_off(void *hogs);
// Checks that they ran: every one started, the SCHED_FIFO one spun over 30 %
// of its CPU.
bool check_hogs(Harness &h, const Hogs &hogs);

// ---- shared by the cases on the emulated headset (cases_headset.cpp)
constexpr const char *kHeadset = "headset";  // rig-headset's name for it
// At close the device buffer (8 periods) and what snd-usb-audio has queued
// for the bus are dropped: that much of what the pump took is never played.
constexpr uint32_t kUnplayedPeriods = 12;
// The echo microphone gives silence for a millisecond in which the
// speaker's packet has not reached the emulator yet (URBs come late under
// software emulation); the stream then goes on without a sample lost.
constexpr std::size_t kEchoSilenceAllowed = 4800;  // 100 ms over 30 s
// The device sets the pace: each SSR must hold, in one piece, what its own
// speaker played (the speaker's recording) less what was still on its way
// back when its unit was closed (the capture buffer, the URBs in flight, and
// what the speaker went on playing while the units were closed one by one:
// 0.2 s seen, 0.53 s under the pressure case's hogs on a loaded machine and
// 1.5 s of 60 with the machine running three test suites at once, when the
// emulated microphone fell behind its speaker).  A loss anywhere breaks the
// piece; this catches a run cut short.
constexpr double kEchoInFlightSeconds = 1.0;
constexpr double kEchoInFlightShare = 0.05;  // of the run
// The emulated device keeps real time only while the machine that runs the
// guest lets it (0.5 of it seen under the hogs on a loaded machine, 0.92 in
// the soak); below this share of real time a run proves too little to judge.
constexpr double kDeviceShareLeast = 0.4;

// A microphone file: coded tones, 1 kHz on the left (or only) channel and
// 1.5 kHz on the right, that the emulator loops.
struct MicFile {
    std::string path;
    std::vector<int16_t> first;  // channel 0: what the capture pump must deliver
};
bool make_mic_file(Harness &h, uint32_t rate, unsigned channels, double seconds, MicFile &mic);
// Attaches the headset `kHeadset` with these settings; its card, or -1.
int attach(Harness &h, const std::string &settings);

// What reached the speaker: the first segment of its recording, and the
// pieces after it.  When a stream stops, snd-usb-audio kills the URBs it
// has queued; the emulator may still have served a packet from beyond the
// killed ones, so the recording can end in a few samples from further on in
// the tone.  Such pieces must lie ahead, within what the pump took, and add
// up to one period at most.
struct Played {
    bool ok = false;
    Segment main;
    std::size_t tail = 0;  // samples in the pieces after the first segment
};
Played played_part(const Alignment &a, uint64_t taken, uint32_t rate, std::size_t main = 0);
// The speaker's recording holds the unit's tone from its start, in one
// piece, every channel alike, up to what was dropped at close.  Returns
// where the last piece of the tone ends, for what follows it.
std::size_t judge_recording(Harness &h, const std::string &what, const Wav &wav, unsigned channels, uint32_t rate,
                            const CodedTone &tone, uint64_t taken, std::size_t from = 0, bool to_the_end = true);
bool read_recording(Harness &h, int pair, Wav &wav, const std::string &name = kHeadset);
// What the microphone delivered while a stream ran: the frames the driver
// counted on the capture stream (its hw_ptr, read while it runs) in the
// seconds since `since_ns`.
struct Delivered {
    bool known = false;
    uint64_t frames = 0;
    double seconds = 0;
};
Delivered capture_delivered(int card, int device, uint64_t since_ns);
// At a unit's close SSR may lack this many periods of what the microphone
// delivered: the capture buffer (8) and a period each in the pump and in
// SSR waiting for the host's next turn.
constexpr uint32_t kSsrOnItsWayPeriods = 10;
// Unit 0 streamed from the microphone file and the tone: SSR holds the
// microphone's first channel in one piece (2 s, or what `mic_got` says the
// device delivered less what was on its way; the run is inconclusive below
// kDeviceShareLeast of real time), and, once the headset has been detached,
// its speaker's recording holds the tone on every channel.
void judge_both_ways(Harness &h, const HostUnit &u, const MicFile &mic, uint32_t cap_rate, const Delivered &mic_got,
                     bool detached, unsigned play_channels, uint32_t play_rate, const CodedTone &tone);

}  // namespace sysdrive
