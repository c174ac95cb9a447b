// What the host learns from the lines libalsa-usb writes to standard
// output: the underrun and overrun reports of its pumps, a pump that ended
// on a failed transfer, a pump thread the system refused to create, and
// which card its card walk chose.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace alsa_usb_host {

struct LibraryEvents {
    std::atomic<uint64_t> underruns{0};       // "%llu underrun"
    std::atomic<uint64_t> wait_underruns{0};  // "%llu wait underrun"
    std::atomic<uint64_t> overruns{0};        // "%llu overrun"
    std::atomic<int> playback_failed{0};      // "write to USB Spk failed, exit thread: %d" (the code)
    std::atomic<bool> capture_failed{false};  // "read failed, exit thread"
    std::atomic<bool> thread_refused{false};  // " pthread Creation Failed"
    std::atomic<int> card_found{-1};          // card of the last " Found the USB  card" line
    std::atomic<int> cards_found{0};          // how many such lines
    std::atomic<int> card_seen{-1};           // card of the last " card %d and device hw:%d" line
};

// Updates `events` from one line (without its newline).
void note_library_line(std::string_view line, LibraryEvents &events);

}  // namespace alsa_usb_host
