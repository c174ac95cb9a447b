// The driver's clock: CLOCK_MONOTONIC, the clock the library stamps its
// underrun and overrun lines with.
#pragma once

#include <cstdint>

namespace sysdrive {

uint64_t now_ns();
void sleep_ms(unsigned ms);

}  // namespace sysdrive
