// How the log lines print a handle with "%lx".
#pragma once

#include <cstdint>

namespace alsa_usb {

inline unsigned long log_value(const void *handle) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handle));
}

}  // namespace alsa_usb
