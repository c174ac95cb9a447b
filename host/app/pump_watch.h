// Noticing that one of the library's pumps has stopped by itself.
//
// The run command asks libalsa_pcm_status for every streaming unit on each
// turn: a pump that ended (a failed transfer, or a start it could not make)
// means the unit must be closed.  The library's lines are not needed for it.
#pragma once

#include <string>
#include <vector>

#include "app/library.h"

namespace alsa_usb_host {

// The message for the first pump of `units` that has ended by itself, or
// an empty string while every pump runs.
std::string stopped_pump(const LibraryApi &api, const std::vector<int> &units);

}  // namespace alsa_usb_host
