// Command line of alsa-usb-host: parsing and checking, nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace alsa_usb_host {

// The most periods of silence --ssw-lead puts into SSW: the ring holds at
// least eight periods, and the host's turns must still find room for the
// period they add (two after a late turn).
constexpr long kMaxSswLead = 6;

enum class Command { kHelp, kVersion, kList, kRun };
enum class Source { kSilence, kTone, kFile, kLoopback };

// The lead of a loopback when --ssw-lead is not given.  A loopback's turn
// copies what the capture pump has deposited, and a turn that falls just
// before the deposit copies it a turn late; where snd-aloop deposits and
// takes two periods at a time (its timer on a loaded machine) one period of
// lead left the playback pump looking every 1 ms in some perf runs (1.32 to
// 7.56 wakeups a period), two held it at 0.71 to 1.01 in every boot, for
// a period more delay.
constexpr uint32_t kLoopbackSswLead = 2;

struct Options {
    Command command = Command::kHelp;
    std::vector<int> units;  // run: the units to drive, each 0..3 (default {0})
    uint32_t rate = 48000;   // Hz asked of the device, both directions
    bool rate_given = false;
    int priority = 89;  // SCHED_FIFO priority of the library's pumps
    Source source = Source::kSilence;
    double tone_hz = 0;
    std::string play_path;
    std::string record_path;
    std::string fifo_trace_path;  // empty: no FIFO trace
    double seconds = 0;  // 0: until Ctrl-C (or the end of --play)
    uint32_t ssw_lead = 1;  // periods of silence in SSW before connect (kLoopbackSswLead in loopback)
    // --prefill: the playback start-up fill in periods, handed to the
    // library as it is (the library judges the range); unset, the library's
    // own 8 periods stand and the call is never made.
    std::optional<int32_t> prefill;
    bool drift_compensation = true;  // resample so that SSW and SSR hold their targets (not in loopback)
    bool reconnect = false;  // a stopped pump: close, wait for the USB card, open and connect again
    std::string log_path;
    std::string library_path = "libalsa-usb.so.1";
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line is fine
};

ParseResult parse_options(const std::vector<std::string> &args);

// The --help text.
std::string usage_text();

}  // namespace alsa_usb_host
