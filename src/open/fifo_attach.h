// Attaching a unit to its SSR and SSW FIFOs in host shared memory.
#pragma once

#include "alsa_usb.h"

namespace alsa_usb {

// Initialises the host shared memory once per process, asks the host for
// the unit's SSR and then its SSW FIFO and fills each empty slot with a FIFO
// handle.  0, or -5 when the shared memory, a request or a FIFO fails.
int attach_fifos(const UeConfig &ue);

}  // namespace alsa_usb
