// Which stall of the guest's CPUs explains an xrun line: the arithmetic the
// long cases judge their xrun lines by, apart from the probe that records
// the stalls, so that the host can check it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sysdrive {

// A stretch in which a guest CPU ran nothing of ours: a 1 ms wake-up of the
// probe that came this much late.
struct Stall {
    uint64_t from_ns = 0, to_ns = 0;
    int cpu = 0;
};

// The pumps' time-stamped report lines: "<CLOCK_MONOTONIC ns> underrun"
// (a write failed in XRUN), "<ns> wait underrun" (poll found the playback
// stream in XRUN) and "<ns> overrun" (the capture stream).  kNone for any
// other line; `stamp_ns` gets the stamp of an xrun line.
enum class Xrun { kNone, kUnderrun, kWaitUnderrun, kOverrun };
Xrun xrun_kind(const std::string &line, uint64_t *stamp_ns);

// The stall of at least `least_ns` that a line stamped `stamp_ns` comes
// right after, or nullptr.  A pump waiting in poll prints ("wait underrun",
// "overrun") as soon as it runs again, within 20 ms; a write that failed in
// XRUN (`after_write_failed`, "underrun") pauses 100 ms and prepares the
// stream before it prints, so its line comes 100 to 130 ms after.  When the
// guest runs again, the probe's wake-up that ends a stall may come after
// the pump's line, by up to kProbeBehindNs: both run at the same priority,
// and on a CPU the thread woken first keeps it until it blocks (a line
// 2.4 ms before the end of a 168 ms stall of both CPUs was seen in the
// x86-64 guest).  The stall then counts only to the line.  The last such
// stall wins.
constexpr uint64_t kProbeBehindNs = 5000000;
const Stall *stall_explaining(uint64_t stamp_ns, bool after_write_failed, const std::vector<Stall> &stalls,
                              uint64_t least_ns);

// An xrun line and the stall that explains it (nullptr: none; it points
// into the stalls given to explain_xruns).
struct XrunLine {
    std::string text;
    uint64_t stamp_ns = 0;
    Xrun kind = Xrun::kNone;
    const Stall *cause = nullptr;
};
// The xrun lines among `lines` stamped in [from_ns, to_ns), in their order,
// each with the stall of at least `least_ns` that explains it.
std::vector<XrunLine> explain_xruns(const std::vector<std::string> &lines, const std::vector<Stall> &stalls,
                                    uint64_t least_ns, uint64_t from_ns = 0, uint64_t to_ns = UINT64_MAX);

// Stalls one right after another (each beginning within kChainGapNs of
// the end of one before it, on any CPU: the probe sleeps 1 ms between
// them) are one stretch in which the guest stood still.
constexpr uint64_t kChainGapNs = 2000000;
// What the guest's standing still cost one direction of the stream: from
// the start of the stretch of stalls that holds the stall explaining a line
// to the later of that stretch's end and the last line it explains on that
// side (playback: the underrun lines; capture: the overrun lines).  The
// stream may be broken in there and nowhere else.
struct XrunStretch {
    bool capture = false;
    uint64_t from_ns = 0, to_ns = 0;
};
// One stretch per side and stretch of stalls, in the order of the first
// line of each; lines no stall explains give none.  `stalls` are those the
// lines were explained by.
std::vector<XrunStretch> xrun_stretches(const std::vector<XrunLine> &lines, const std::vector<Stall> &stalls);

}  // namespace sysdrive
