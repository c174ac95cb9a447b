// The fixture of the connect, close and whole-life tests: a USB card with
// PCM devices 0..3 and a host that offers FIFOs for every unit, opened the
// way a host opens units, through libalsa_pcm_open.
#pragma once

#include <array>
#include <utility>

#include "alsa_usb.h"

#include "library_test.h"

namespace support {

// Playback and capture channel counts of one PCM device.
using Layout = std::pair<unsigned, unsigned>;

constexpr uint32_t ssr_id(int unit) { return 0x10U + 2U * static_cast<uint32_t>(unit); }
constexpr uint32_t ssw_id(int unit) { return 0x11U + 2U * static_cast<uint32_t>(unit); }

class OpenUnitsTest : public LibraryTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Card 0 with devices 0..3 of these channel layouts.
    void use_card(const std::array<Layout, MAX_UNITS> &layouts);
    // Both opens of unit u: 0 when both succeeded.
    int open(int unit, uint32_t rate = 48000);
    // Connects an opened unit and waits until both pumps stream (the
    // playback prefill is written and the capture stream runs) and their
    // start lines are out.
    void connect_streaming(int unit);
    fake::Pcm *play(int unit);
    fake::Pcm *cap(int unit);
    fake::Fifo *ssw(int unit);
    fake::Fifo *ssr(int unit);
    // Closes every unit that still holds something, so no pump outlives a test.
    void close_all();
};

}  // namespace support
