// Noticing that one of the library's pumps has stopped by itself, and
// saying why.
//
// The run command asks libalsa_pcm_status for every streaming unit on each
// turn: a pump that ended (a failed transfer, or a start it could not make)
// means the unit must be closed.  The library's lines are not needed for it.
// The code a pump ended on is put into words from the table of those codes
// in alsa_usb.h (UnitStatus), so that a start-up fault is not reported as a
// failed transfer.
#pragma once

#include <string>
#include <vector>

#include "app/library.h"

namespace alsa_usb_host {

enum class PumpKind { kPlayback, kCapture };

// What `code` means for a pump of that kind that ended by itself, in words,
// without the code.
std::string pump_end_reason(PumpKind kind, int code);

// The message for the first pump of `units` that has ended by itself, or
// an empty string while every pump runs.
std::string stopped_pump(const LibraryApi &api, const std::vector<int> &units);

}  // namespace alsa_usb_host
