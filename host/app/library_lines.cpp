// Recognising the library's report lines.  The texts are the library's own
// and are matched exactly, leading blanks included.
#include "app/library_lines.h"

#include <cstdlib>
#include <string>

namespace alsa_usb_host {
namespace {

// "<digits><suffix>", the form of the timestamped xrun lines.
bool timestamped(std::string_view line, std::string_view suffix) {
    // The suffix alone is refused: at least one character must stand before it. "12 wait underrun"
    // also ends in " underrun", but leaves "12 wait", which fails the digit test, so it is not
    // counted as a plain underrun.
    if (line.size() <= suffix.size() || line.substr(line.size() - suffix.size()) != suffix) {
        return false;
    }
    const std::string_view digits = line.substr(0, line.size() - suffix.size());
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// substr clamps to the line's length, so a line shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view line, std::string_view prefix) { return line.substr(0, prefix.size()) == prefix; }

// The line must already be known to start with the prefix. The copy gives strtol the terminating
// zero that a string_view lacks; without digits the result is 0.
int number_after(std::string_view line, std::string_view prefix) {
    const std::string rest(line.substr(prefix.size()));
    return static_cast<int>(std::strtol(rest.c_str(), nullptr, 10));
}

}  // namespace

// LibraryOutput's reader thread calls this before it counts a later sync mark under its mutex,
// which is why relaxed stores are enough for a caller that returns from sync().
void note_library_line(std::string_view line, LibraryEvents &events) {
    constexpr std::string_view kWriteFailed = "write to USB Spk failed, exit thread: ";
    constexpr std::string_view kCardLine = " card ";
    if (timestamped(line, " underrun")) {
        events.underruns.fetch_add(1, std::memory_order_relaxed);
    } else if (timestamped(line, " wait underrun")) {
        events.wait_underruns.fetch_add(1, std::memory_order_relaxed);
    } else if (timestamped(line, " overrun")) {
        events.overruns.fetch_add(1, std::memory_order_relaxed);
    } else if (starts_with(line, kWriteFailed)) {
        const int code = number_after(line, kWriteFailed);
        // Zero in playback_failed means no failure, so a code that is 0 or unreadable is stored as
        // -1.
        events.playback_failed.store(code != 0 ? code : -1, std::memory_order_relaxed);
    } else if (line == "read failed, exit thread") {
        events.capture_failed.store(true, std::memory_order_relaxed);
    } else if (line == " pthread Creation Failed") {
        events.thread_refused.store(true, std::memory_order_relaxed);
    } else if (starts_with(line, kCardLine) && line.find(" and device hw:") != std::string_view::npos) {
        // " card 2 and device hw:2" stores 2: strtol skips blanks and stops at the first character
        // after the number.
        events.card_seen.store(number_after(line, kCardLine), std::memory_order_relaxed);
    } else if (starts_with(line, " Found the USB  card")) {
        // The number is not read from this line but taken from the latest card line, so the order
        // of the lines matters. With no card line before it, card_found stays -1.
        events.card_found.store(events.card_seen.load(std::memory_order_relaxed), std::memory_order_relaxed);
        events.cards_found.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace alsa_usb_host
