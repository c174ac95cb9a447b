// One fuzzed input run through the library over the fake alsa-lib and fake
// host: the FIFO attach and the USB open of one unit, and after a
// successful open connect, a few periods of streaming and close.  Every
// property that breaks aborts the process with a line saying which, so
// that libFuzzer (or the replay program) reports the input.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Once per process, before the first input: quietens standard output
// unless ALSA_USB_FUZZ_VERBOSE is set.  False when this process may not
// create SCHED_FIFO threads, which connect needs.
bool init_driver();

void run_input(const uint8_t *data, size_t size);

}  // namespace fuzz
