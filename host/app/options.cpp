// Parsing of the alsa-usb-host command line.  Every value is checked here,
// before anything is opened, so that a bad value costs nothing to undo.
#include "app/options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "services/fifo_trace.h"

namespace alsa_usb_host {
namespace {

// The number must reach the end of the text and lie within min and max, both included. "12x" and
// "1.5" give nothing; leading blanks are skipped by strtol and accepted.
std::optional<long> parse_integer(const std::string &text, long min, long max) {
    // strtol turns "" into 0 with end already at the terminator, so an empty text would pass as a
    // zero wherever 0 is in range.
    if (text.empty()) {
        return std::nullopt;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

// The floating-point twin of parse_integer, with the same rules: the whole text, bounds included,
// nothing for an empty text.
std::optional<double> parse_number(const std::string &text, double min, double max) {
    if (text.empty()) {
        return std::nullopt;
    }
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan". A NaN compares false with both bounds, so the range test
    // alone would let it through; isfinite stops it.
    if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::string bad_value(const std::string &option, const std::string &value, const std::string &expected) {
    return "invalid value '" + value + "' for " + option + ": expected " + expected;
}

// "0", "0,2" or repeated --unit options.
std::string add_units(const std::string &text, std::vector<int> &units) {
    // For "0,2" the first pass finds the comma at 1, takes "0" and moves start to 2; the second
    // finds no comma and takes "2". A trailing comma, as in "0,", leaves an empty last item, which
    // parse_integer refuses.
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto unit = parse_integer(item, 0, 3);
        if (!unit) {
            return bad_value("--unit", text, "a unit index 0 to 3, or a list such as 0,1");
        }
        // units also holds what earlier --unit options added, so `--unit 0 --unit 0` is refused
        // just like `--unit 0,0`.
        for (int u : units) {
            if (u == *unit) {
                return "unit " + item + " is given twice";
            }
        }
        units.push_back(static_cast<int>(*unit));
        // An empty string means success. The caller assigns it straight to its error, which ends
        // the option loop when it is not empty.
        if (comma == std::string::npos) {
            return "";
        }
        start = comma + 1;
    }
}

}  // namespace

// Works in three steps: the command word, then the options from left to right, then the checks
// that need all of them. When error is set the options may be half filled, so the caller must look
// at error first, as main does.
ParseResult parse_options(const std::vector<std::string> &args) {
    ParseResult result;
    Options &o = result.options;
    std::string &error = result.error;
    int sources = 0;
    bool lead_given = false;

    std::size_t i = 0;
    // rfind with position 0 can match only at the start, which makes it a prefix test. The command
    // has to come first, because the check for options of run below depends on it.
    if (i < args.size() && args[i].rfind("-", 0) != 0) {
        const std::string &command = args[i++];
        if (command == "list") {
            o.command = Command::kList;
        } else if (command == "run") {
            o.command = Command::kRun;
        } else if (command == "help") {
            o.command = Command::kHelp;
        } else {
            error = "unknown command '" + command + "' (list, run or help)";
            return result;
        }
    } else if (i < args.size() && (args[i] == "--help" || args[i] == "-h")) {
        return result;
    } else if (i < args.size() && args[i] == "--version") {
        o.command = Command::kVersion;
        return result;
    } else {
        error = "no command given (list, run or help)";
        return result;
    }

    // Stops at the first error, so that is the one reported. The body also moves i forward when an
    // option takes its value from the next argument.
    for (; i < args.size() && error.empty(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        // Splits at the first '=' only, so `--log=a=b` names the file "a=b". `--log=` yields a
        // value that is present but empty, which the file options refuse on their own.
        if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Help replaces the command and skips the checks after the loop, but an error in an
        // earlier argument has already ended the loop and wins.
        if (name == "--help" || name == "-h") {
            o.command = Command::kHelp;
            return result;
        }
        // A flag must be listed here as well as in the chain below; otherwise it would swallow the
        // next argument as its value.
        const bool is_flag = name == "--loopback" || name == "--reconnect" || name == "--no-drift-compensation";
        if (is_flag) {
            if (inline_value) {
                error = name + " takes no value";
                break;
            }
        } else if (!inline_value && i + 1 >= args.size()) {
            // A stray last word, as in `run foo`, also lands here, hence the two texts.
            error =
                name.rfind("-", 0) == 0 ? "option " + name + " needs a value" : "unexpected argument '" + name + "'";
            break;
        }
        // The next argument is taken whatever it looks like. This is what lets `--prefill -1`
        // reach its parser, and it also makes `--log --help` name a file. Reading args[++i] is in
        // bounds because of the check above.
        const std::string value = is_flag ? "" : (inline_value ? *inline_value : args[++i]);
        const bool run_only = name != "--library" && name != "--log";
        // With list, --library and --log are the options that get past this point. A word without
        // "--" is let through, to be reported as an unexpected argument at the end of the chain.
        if (run_only && o.command != Command::kRun && name.rfind("--", 0) == 0) {
            error = "option " + name + " belongs to the run command";
            break;
        }

        if (name == "--unit") {
            error = add_units(value, o.units);
        } else if (name == "--rate") {
            const auto rate = parse_integer(value, 8000, 192000);
            if (!rate) {
                error = bad_value(name, value, "a rate in Hz from 8000 to 192000");
            } else {
                // The range check has already bounded the value, so the narrowing cast loses
                // nothing; the same holds for the other casts in this chain.
                o.rate = static_cast<uint32_t>(*rate);
                // Kept apart from the value, so that an explicit 48000 can be told from the
                // default.
                o.rate_given = true;
            }
        } else if (name == "--priority") {
            const auto priority = parse_integer(value, 1, 99);
            if (!priority) {
                error = bad_value(name, value, "a SCHED_FIFO priority from 1 to 99");
            } else {
                o.priority = static_cast<int>(*priority);
            }
        } else if (name == "--tone") {
            const auto hz = parse_number(value, 20, 20000);
            if (!hz) {
                error = bad_value(name, value, "a frequency in Hz from 20 to 20000");
            } else {
                o.tone_hz = *hz;
                o.source = Source::kTone;
                // Counts uses and not kinds, so a repeated --tone is refused after the loop as
                // well.
                ++sources;
            }
        } else if (name == "--play") {
            if (value.empty()) {
                error = "--play needs a file name";
            }
            // Stored even when empty. That does no harm, as the error just set ends the loop and
            // the options are not used.
            o.play_path = value;
            o.source = Source::kFile;
            ++sources;
        } else if (name == "--loopback") {
            o.source = Source::kLoopback;
            ++sources;
        } else if (name == "--reconnect") {
            o.reconnect = true;
        } else if (name == "--no-drift-compensation") {
            o.drift_compensation = false;
        } else if (name == "--record") {
            if (value.empty()) {
                error = "--record needs a file name";
            }
            o.record_path = value;
        } else if (name == "--fifo-trace") {
            if (value.empty()) {
                error = "--fifo-trace needs a file name";
            }
            o.fifo_trace_path = value;
        } else if (name == "--seconds") {
            // The lower bound is above zero, so a limit given here always passes the `o.seconds >
            // 0` test of the trace check below.
            const auto seconds = parse_number(value, 0.01, 86400);
            if (!seconds) {
                error = bad_value(name, value, "a duration in seconds from 0.01 to 86400");
            } else {
                o.seconds = *seconds;
            }
        } else if (name == "--ssw-lead") {
            const auto lead = parse_integer(value, 0, kMaxSswLead);
            if (!lead) {
                error = bad_value(name, value, "a number of periods from 0 to " + std::to_string(kMaxSswLead));
            } else {
                o.ssw_lead = static_cast<uint32_t>(*lead);
                // A lead of 0 is a legal request, so the value itself cannot show whether the
                // option was given.
                lead_given = true;
            }
        } else if (name == "--prefill") {
            // The bounds here only protect the cast to int32_t. Values outside 1 to 8 pass,
            // because the library is the one to accept or refuse the depth.
            const auto periods = parse_integer(value, INT32_MIN, INT32_MAX);
            if (!periods) {
                error = bad_value(name, value, "a number of periods (the library takes 1 to 8)");
            } else {
                o.prefill = static_cast<int32_t>(*periods);
            }
        } else if (name == "--log") {
            if (value.empty()) {
                error = "--log needs a file name";
            }
            o.log_path = value;
        } else if (name == "--library") {
            if (value.empty()) {
                error = "--library needs a file name";
            }
            o.library_path = value;
        } else {
            error = name.rfind("-", 0) == 0 ? "unknown option " + name : "unexpected argument '" + name + "'";
        }
    }
    // Has to wait until the loop is over, since the options may come in any order.
    if (error.empty() && sources > 1) {
        error = "--tone, --play and --loopback exclude each other: give one source";
    }
    // Loopback has its own default lead, used only when --ssw-lead was not given. Setting it
    // inside the --loopback branch would overwrite a lead that came earlier on the command line.
    if (!lead_given && o.source == Source::kLoopback) {
        o.ssw_lead = kLoopbackSswLead;
    }
    // Unit 0 is filled in this late so that `--unit 2` drives unit 2 alone. It must still come
    // before the trace check, which needs the real number of units.
    if (error.empty() && o.units.empty()) {
        o.units.push_back(0);
    }
    // A trace that cannot hold the run asked for is refused now rather than
    // found short at its end.
    if (error.empty() && !o.fifo_trace_path.empty() && o.seconds > 0 &&
        fifo_trace_events_for(o.seconds, o.units.size()) == 0) {
        // Reached when fifo_trace_events_for returns 0 for this length and number of units. A run
        // without a time limit is not checked, as its length is not known here.
        const std::size_t units = o.units.size();
        char fit[32];
        std::snprintf(fit, sizeof fit, "%.0f", fifo_trace_seconds_that_fit(units));
        // The limit comes from kMaxTraceEvents and the suggested time from
        // fifo_trace_seconds_that_fit, so this message follows a change of either, unlike the
        // figures written out in usage_text.
        error = "--fifo-trace holds at most " + std::to_string(kMaxTraceEvents) + " transfers, " + fit + " s of " +
                std::to_string(units) + (units == 1 ? " unit" : " units") + ": ask for --seconds " + fit +
                " or less, or trace fewer units";
    }
    return result;
}

// The ranges and defaults in this text are typed by hand. Whoever changes a bound in
// parse_options, kMaxSswLead, kLoopbackSswLead or kMaxTraceEvents has to change the matching words
// here too.
std::string usage_text() {
    // The raw string ends at the first closing parenthesis followed directly by a double quote, so
    // the help text must not contain that pair. Line breaks and blanks are printed as they stand,
    // including the final newline, since main writes the text without adding one.
    return R"(Usage: alsa-usb-host COMMAND [OPTIONS]

Drives libalsa-usb the way an embedded audio engine does: it provides the
shared-memory FIFOs, opens a unit on the USB headset, and moves audio.

Commands:
  list                 the ALSA cards as the library sees them, and the card
                       and PCM device it opens for each unit
  run                  attach, open and connect units, stream, then close
  help                 this text

Options of run:
  --unit N[,N...]      units to drive, 0 to 3 (default 0); unit N uses PCM
                       device N of the USB card; may be repeated
  --rate HZ            sample rate asked of the device (default 48000)
  --priority P         SCHED_FIFO priority of the library's pumps, 1 to 99
                       (default 89)
  --tone HZ            play a sine tone of HZ at -12 dBFS
  --play FILE          play a sound file (WAV or any format libsndfile reads;
                       channels are mixed to mono); the run ends with it
  --loopback           send the microphone back to the speaker
  --record FILE        record the microphone to a mono 16-bit WAV file (with
                       several units: FILE with .uN before its extension)
  --seconds N          stop after N seconds (default: at Ctrl-C, or at the
                       end of --play)
  --ssw-lead N         periods of silence put into each SSW before connect,
                       0 to 6 (default 1, with --loopback 2); each adds 10
                       ms of delay and lets the playback pump find a whole
                       period whenever the device has room
  --prefill N          the playback pump's start-up fill: N periods of
                       silence in the device's queue before the first
                       period, and the depth it keeps from then on, 1 to 8
                       (default: the library's own, 8, i.e. 80 ms); asked of
                       the library before connect, which refuses other values
  --no-drift-compensation
                       play and record the periods as they are; by default
                       the speaker's and the microphone's sound is resampled
                       by the device's clock against the host's, so that SSW
                       and SSR stay at their targets (never in --loopback,
                       where both run on the one device clock)
  --reconnect          keep running when the headset is pulled out: when a
                       pump stops, close the units, look for the USB card
                       every 500 ms, and when it is back (on any card
                       number) open and connect the units again
  --fifo-trace FILE    time-stamp every transfer through the units' FIFOs,
                       the host's and the library's pumps', and write them
                       to FILE when the run ends (for measuring how long a
                       period waits in a FIFO; off by default); it holds
                       4194304 transfers (29 min of four units, 1 h 56 min
                       of one): a longer --seconds is refused, and until
                       Ctrl-C what does not fit is counted as dropped
Options of every command:
  --log FILE           write the library's own lines to FILE instead of
                       standard output
  --library PATH       the library to load (default libalsa-usb.so.1)

Without --tone, --play or --loopback the speaker gets silence.  While it
runs, a status line on standard error shows each second the periods moved
each way, the FIFO fill levels, each unit's device queue in ms (from the
kernel's /proc/asound status of its playback substream; "-" where that
cannot be read), the library's underrun and overrun counts,
the host's own late turns and the periods they dropped, the device's clock
against the host's in ppm (after 30 s, with the bound of its error) and
the microphone level; with drift compensation also each FIFO's fill in
samples, the compensator's measured ppm and the correction in force.  The host's turns run SCHED_FIFO below the pumps
(70, or one below --priority when that is 70 or less).

Real-time scheduling: the library's pumps run with SCHED_FIFO.  Run as root,
or allow it for your user, e.g. `ulimit -r 99` (RLIMIT_RTPRIO, set for
good in /etc/security/limits.conf).

Exit status: 0 done; 1 the library refused a step, lacks a call that the
options need, or a pump stopped; 2 bad command line (a --prefill that the
library refuses included); 3 a file cannot be read or written; 4 no USB sound
card; 5 real-time scheduling refused; 6 not enough memory for what was
asked (the FIFO trace's buffer); 128+N ended by signal N (130: Ctrl-C).
)";
}

}  // namespace alsa_usb_host
