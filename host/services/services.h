// The host side of the eight services that libalsa-usb calls (declared in
// src/host/alsa_usb_host_services.h and defined in host_services.cpp).
//
// The program creates its region first and hands it to the services with
// services_use_region; the library's first sharedmem_init then records that
// region in shm_handle.  A process that installs no region gets a default
// one from sharedmem_init (capacity for 48000 Hz on every unit), which
// services_release_default removes again.
#pragma once

#include "services/shm_region.h"

namespace alsa_usb_host {

// The region the services hand out from now on (nullptr: none).  The caller
// keeps ownership and must keep it mapped until every FIFO handle made from
// it has been released.  Handles made from an earlier region become invalid.
void services_use_region(SharedRegion *region);

// The region the services currently hand out, installed or default.
SharedRegion *services_region();

// Destroys (unmaps and unlinks) the region that sharedmem_init created by
// itself, if it did; an installed region is only forgotten.
void services_release();

}  // namespace alsa_usb_host
