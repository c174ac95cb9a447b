// monotonic_ns: the timestamp at the head of the underrun and overrun lines.
#include "stream/transfer.h"

namespace alsa_usb {

uint64_t monotonic_ns() {
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return timespec_ns(ts);
}

}  // namespace alsa_usb
