// What a fuzzed input says about the devices: the cards the fake alsa-lib
// reports, what their PCMs accept, the faults it injects, and the rates the
// host asks for.  The bytes are read front to back by decode(); a field cut
// off by the end of the input reads as zero, so every byte string is an
// input and a short one is a small device list.
//
// Layout (integers little-endian; "n % k" means the byte modulo k):
//   header   u8 cards % 6, u8 unit % 4, u32 playback rate asked, u32 capture
//            rate asked, u8 flags (bit 0: setUSBpath(0, 1) before connect,
//            bit 1: setUSBpath(1, 0), bit 2: first a walk with card type 0,
//            bit 3: at the end, the exported set_hw_params on the first
//            device of the first card at the playback rate asked)
//   card     u8 number step (number = previous + 1 + step % 4, the first
//            from -1), str id, str long name, u8 devices % 5, devices
//   device   u8 number % 8, str PCM id, u8 directions (bit 0 playback,
//            bit 1 capture), caps of playback, caps of capture
//   caps     u8 channels min, u8 channels max, u32 rate min, u32 rate max
//            (max 0: the one rate "min"; else every rate in between),
//            u8 access (bit 0 no MMAP_INTERLEAVED, bit 1 no RW_INTERLEAVED,
//            bit 2 no RW_NONINTERLEAVED, bit 3 no S16_LE), u16 period min,
//            u16 period max, u32 buffer min, u32 buffer max (0: open),
//            u8 poll descriptors (signed)
//   faults   what is left, three bytes each, at most 8: u8 call (an index
//            into fault_calls()), u8 code (the call returns -1 - code),
//            u8 nth % 8 (the nth use from the open on fails; 0: every use)
//   str      u8 length, then that many bytes (any bytes: NUL, control
//            characters, non-UTF-8)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fake/fake_alsa.h"

namespace fuzz {

struct Fault {
    std::string call;
    int code;
    int nth;
};

struct DeviceInput {
    int unit = 0;
    uint32_t play_rate_req = 48000;
    uint32_t cap_rate_req = 48000;
    bool path_off = false;
    bool speaker_off = false;
    bool list_first = false;
    bool mono_setup = false;
    std::vector<fake::CardSpec> cards;
    std::vector<Fault> faults;
};

// The alsa-lib calls a fault may hit: every call of the open and of the
// pumps' streaming.
const std::vector<std::string> &fault_calls();

DeviceInput decode(const uint8_t *data, size_t size);

// The bytes decode() turns back into this input (for the seed corpus).
// Strings longer than 255 bytes and values a field cannot hold are cut.
std::vector<uint8_t> encode(const DeviceInput &input);

}  // namespace fuzz
