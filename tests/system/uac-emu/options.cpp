// Command-line parsing; see options.hpp.  The text of usage() is the
// reference for every option (README.md repeats it).
#include "options.hpp"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace uacemu {
namespace {

// Turns argv into an Options and checks the result as a whole. parse_options walks the arguments
// with getopt_long, whose table maps each long name to an Opt code, and the switch on that code
// converts the text and stores it straight into the caller's Options. The first error ends the
// parse with a message, and what was stored before it stays in place. Checks that need more than
// one option wait until the loop is over. The codes start at 256, above every character value, so
// none can be confused with the '?' that getopt_long returns for an error.
enum Opt {
  kManufacturer = 256, kProduct, kSerial, kVid, kPid, kPairs, kPlayCh, kCapCh, kRates, kBits, kNoSpeaker, kNoMicrophone, kNoMixer,
  kRecord, kResults, kMic, kToneHz, kToneStep, kToneAmp, kMicFile, kClockPpm, kClockFile, kReportClock, kRtPriority,
  kVhci, kPort, kHelp,
};

// Base 0 accepts decimal, 0x hex and leading-zero octal, so 4617 and 0x1209 give the same id,
// while 010 is 8. `out` is written only on success.
bool to_long(const char* s, long lo, long hi, long& out) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not reset it otherwise, so a stale value would reject a
  // good number.
  errno = 0;
  const long v = std::strtol(s, &end, 0);
  // No digits at all (end == s), trailing text as in "48k", overflow, and values outside the
  // inclusive range are refused.
  if (errno || end == s || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

// On failure `out` keeps its value, so parse_options can pass the Options field itself.
bool to_double(const char* s, double lo, double hi, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s, &end);
  // The range test is negated on purpose: strtod accepts "nan", and since comparisons with NaN are
  // false, `v < lo || v > hi` would let it through.
  if (errno || end == s || *end || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

}  // namespace

// One raw string literal, so quotes, line breaks and column alignment print exactly as typed. The
// ranges and defaults in it are plain text, not derived from the checks in parse_options or the
// defaults in Options, so a change to either has to be made here as well.
std::string usage() {
  return R"(usage: uac-emu [options]
An emulated full-speed USB Audio Class 1.0 headset, plugged into vhci_hcd
over USB/IP.  Run as root in a guest with vhci-hcd and snd-usb-audio loaded.

The headset:
  --manufacturer STR      manufacturer string (default "Emulated Audio")
  --product STR           product string (default "USB Headset"); snd-usb-audio
                          takes the card id from its last word
  --serial STR            serial number string (default "UACEMU0001"; "" for none)
  --vid N, --pid N        vendor and product id (default 0x1209, 0x0001)
  --pairs N               speaker/microphone pairs, one PCM device each (1-7, default 1)
  --playback-channels N   speaker channels, 1 to 8 (default 1)
  --capture-channels N    microphone channels, 1 to 8 (default 1)
  --rates LIST            sampling rates offered, e.g. 16000 or 16000,48000
                          (default 48000)
  --bits N                the one PCM format offered: 16 (default) or 24 bits
                          (3-byte subframes; recordings and sources stay 16-bit)
  --no-speaker            no speaker streaming interfaces (a microphone only)
  --no-microphone         no microphone streaming interfaces (a speaker only)
  --no-mixer              no feature units (no mute and volume controls)

Recording (what the host plays):
  --record KIND           wav (default), raw (S16LE) or none
  --results DIR           directory of the recordings speaker<N>.wav|raw, one per
                          pair N (default "."); flushed every 100 ms and at exit

The microphone:
  --mic KIND              tone (default), file, echo (of the pair's speaker) or silence
  --tone-freq HZ          tone frequency (default 1000)
  --tone-step HZ          pair N plays tone-freq + N * tone-step (default 0)
  --tone-amplitude A      peak as a fraction of full scale, 0-1 (default 1: +/-32767)
  --mic-file PATH         raw S16LE at the capture channel count, looped; restarts
                          whenever the host starts capturing (implies --mic file)

Running:
  --clock-ppm N           the packet clock runs N ppm faster (N > 0) or slower
                          (N < 0) than CLOCK_MONOTONIC, as a headset's own
                          crystal does (-10000 to 10000, default 0)
  --clock-file PATH       on SIGHUP read a ppm from PATH and run the packet clock
                          at it from then on, no frame lost or doubled (a
                          crystal whose pace changes while streaming); or
                          "lose MS": no frame for MS ms (1-10000), none made up
  --report-clock S        every S seconds print how many 1 ms frames were served
                          per second of CLOCK_MONOTONIC, with the lateness seen
  --rt-priority N         SCHED_FIFO priority (default 50; 0 for normal scheduling)
  --vhci DIR              vhci_hcd sysfs directory (default /sys/devices/platform/vhci_hcd.0)
  --port N                vhci port to attach to (default: the first free one)
  --help                  this text

Signals: SIGUSR1 unplugs (detaches), SIGUSR2 plugs back in, SIGTERM or SIGINT
detach, flush the recordings and exit 0.  Prints "uac-emu: attached port P
devid 0xD" each time it is plugged in and "uac-emu: detached port P" when unplugged.
)";
}

// Fields whose option is absent keep what the caller put in `o`, and a repeated option overwrites
// the earlier one.
std::string parse_options(int argc, char** argv, Options& o) {
  // The flag pointers are null, so getopt_long returns the code in the last column. A
  // required_argument row guarantees a non-null optarg, which the cases below rely on when they
  // build strings from it. The zero row ends the table.
  static const option longs[] = {
      {"manufacturer", required_argument, nullptr, kManufacturer},
      {"product", required_argument, nullptr, kProduct},
      {"serial", required_argument, nullptr, kSerial},
      {"vid", required_argument, nullptr, kVid},
      {"pid", required_argument, nullptr, kPid},
      {"pairs", required_argument, nullptr, kPairs},
      {"playback-channels", required_argument, nullptr, kPlayCh},
      {"capture-channels", required_argument, nullptr, kCapCh},
      {"rates", required_argument, nullptr, kRates},
      {"bits", required_argument, nullptr, kBits},
      {"no-speaker", no_argument, nullptr, kNoSpeaker},
      {"no-microphone", no_argument, nullptr, kNoMicrophone},
      {"no-mixer", no_argument, nullptr, kNoMixer},
      {"record", required_argument, nullptr, kRecord},
      {"results", required_argument, nullptr, kResults},
      {"mic", required_argument, nullptr, kMic},
      {"tone-freq", required_argument, nullptr, kToneHz},
      {"tone-step", required_argument, nullptr, kToneStep},
      {"tone-amplitude", required_argument, nullptr, kToneAmp},
      {"mic-file", required_argument, nullptr, kMicFile},
      {"clock-ppm", required_argument, nullptr, kClockPpm},
      {"clock-file", required_argument, nullptr, kClockFile},
      {"report-clock", required_argument, nullptr, kReportClock},
      {"rt-priority", required_argument, nullptr, kRtPriority},
      {"vhci", required_argument, nullptr, kVhci},
      {"port", required_argument, nullptr, kPort},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // getopt_long's own restart, so the parser can run more than once
  // Stops getopt_long from printing its own message to stderr; the caller gets the returned text
  // instead.
  opterr = 0;
  // Lets an explicit --mic win over --mic-file in either order: "--mic echo --mic-file x" stays
  // echo.
  bool mic_given = false;
  for (;;) {
    // Read before the call, because getopt_long moves optind past the option and its value. On the
    // first round optind is still 0 from the restart, and the next element is argv[1].
    const int idx = optind ? optind : 1;
    const int c = getopt_long(argc, argv, "", longs, nullptr);
    if (c == -1) break;
    const char* arg = optarg;
    const std::string name = idx < argc ? argv[idx] : "";
    // Built on every round so that each case can simply return it. "--bits 20" gives "bad value
    // for --bits: '20'".
    const std::string bad = "bad value for " + name + (arg ? std::string(": '") + arg + "'" : "");
    long n = 0;
    switch (c) {
      case kManufacturer: o.shape.manufacturer = arg; break;
      case kProduct: o.shape.product = arg; break;
      case kSerial: o.shape.serial = arg; break;
      // The 0xffff bound comes before the cast, so the 16-bit field holds the number in full.
      case kVid: if (!to_long(arg, 0, 0xffff, n)) return bad; o.shape.vendor_id = static_cast<std::uint16_t>(n); break;
      case kPid: if (!to_long(arg, 0, 0xffff, n)) return bad; o.shape.product_id = static_cast<std::uint16_t>(n); break;
      case kPairs: if (!to_long(arg, 1, kMaxPairs, n)) return bad; o.shape.pairs = static_cast<unsigned>(n); break;
      case kPlayCh: if (!to_long(arg, 1, kMaxChannels, n)) return bad; o.shape.playback_channels = static_cast<unsigned>(n); break;
      case kCapCh: if (!to_long(arg, 1, kMaxChannels, n)) return bad; o.shape.capture_channels = static_cast<unsigned>(n); break;
      // The range alone would let 17 to 23 through, hence the test for the two exact values.
      case kBits: if (!to_long(arg, 16, 24, n) || (n != 16 && n != 24)) return bad; o.shape.bits = static_cast<unsigned>(n); break;
      case kNoSpeaker: o.shape.speaker = false; break;
      case kNoMicrophone: o.shape.microphone = false; break;
      case kClockPpm: if (!to_double(arg, -10000, 10000, o.clock_ppm)) return bad; break;
      case kClockFile: o.clock_file = arg; break;
      case kRates: {
        // The list replaces the default, or an earlier --rates, rather than adding to it.
        o.shape.rates.clear();
        std::istringstream in(arg);
        std::string item;
        // Order is kept: "16000,48000" stores 16000 first. An empty item in the middle, as in
        // "16000,,48000", fails in to_long for want of digits; a trailing comma yields no further
        // item.
        while (std::getline(in, item, ',')) {
          if (!to_long(item.c_str(), 8000, 96000, n)) return bad;
          o.shape.rates.push_back(static_cast<std::uint32_t>(n));
        }
        // Reached with no rates only when the argument is empty, as getline then yields nothing.
        if (o.shape.rates.empty()) return bad;
        break;
      }
      case kNoMixer: o.shape.mixer = false; break;
      case kRecord: {
        // Copied into a std::string so that == compares the text and not the pointers.
        const std::string k = arg;
        if (k == "wav") o.audio.record = RecordKind::Wav;
        else if (k == "raw") o.audio.record = RecordKind::Raw;
        else if (k == "none") o.audio.record = RecordKind::None;
        else return bad;
        break;
      }
      case kResults: o.audio.results_dir = arg; break;
      case kMic: {
        const std::string k = arg;
        if (k == "tone") o.audio.mic = MicKind::Tone;
        else if (k == "file") o.audio.mic = MicKind::File;
        else if (k == "echo") o.audio.mic = MicKind::Echo;
        else if (k == "silence") o.audio.mic = MicKind::Silence;
        else return bad;
        mic_given = true;
        break;
      }
      case kToneHz: if (!to_double(arg, 1, 48000, o.audio.tone_hz)) return bad; break;
      case kToneStep: if (!to_double(arg, 0, 10000, o.audio.tone_step_hz)) return bad; break;
      case kToneAmp: if (!to_double(arg, 0, 1, o.audio.tone_amplitude)) return bad; break;
      case kMicFile:
        o.audio.mic_file = arg;
        if (!mic_given) o.audio.mic = MicKind::File;
        break;
      // Zero is refused here, so "never report" is had only by leaving the option out.
      case kReportClock: if (!to_double(arg, 0.001, 86400, o.report_clock_s)) return bad; break;
      case kRtPriority: if (!to_long(arg, 0, 99, n)) return bad; o.rt_priority = static_cast<int>(n); break;
      case kVhci: o.vhci_dir = arg; break;
      // The default of -1, which picks the first free port, cannot be typed.
      case kPort: if (!to_long(arg, 0, 255, n)) return bad; o.port = static_cast<int>(n); break;
      // Parsing goes on after --help, so a bad option later on the line is still reported.
      case kHelp: o.help = true; break;
      // getopt_long returns '?' both for an unknown name and for a missing value, so one message
      // covers the two.
      default: return "unknown option or missing value: " + name;
    }
  }
  // GNU getopt_long moves non-option words to the end of argv, so optind now points at the first
  // of them, if there is one.
  if (optind < argc) return std::string("unexpected argument: ") + argv[optind];
  // Checked after the loop because --mic-file may follow --mic file. An empty path is caught too.
  if (o.audio.mic == MicKind::File && o.audio.mic_file.empty()) return "--mic file needs --mic-file PATH";
  // Catches combinations whose parts each pass their own range: 8 playback channels of 24 bits at
  // 48000 Hz need 48 * 8 * 3 = 1152 bytes a packet, over the limit of 1023.
  return check_shape(o.shape);
}

}  // namespace uacemu
