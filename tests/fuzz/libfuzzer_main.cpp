// libFuzzer's entry points for the device fuzzer.
#include <cstdio>
#include <cstdlib>

#include "fuzz_driver.h"

// Connects libFuzzer to the shared driver: the first hook exits with 77 if real-time threads are
// not allowed, the second runs one input, where a broken property aborts instead of returning an
// error.
extern "C" int LLVMFuzzerInitialize(int *, char ***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!fuzz::init_driver()) {
        std::fprintf(stderr,
                     "SKIP: this process may not create SCHED_FIFO threads (run as root or raise "
                     "RLIMIT_RTPRIO)\n");
        std::exit(77);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::run_input(data, size);
    return 0;
}
