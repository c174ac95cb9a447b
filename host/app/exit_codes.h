// Exit codes of alsa-usb-host, one per kind of outcome, so that scripts and
// tests can tell them apart.  --help lists them.
#pragma once

namespace alsa_usb_host {

enum ExitCode : int {
    kExitOk = 0,
    kExitFailure = 1,       // the library refused a step, or a pump stopped
    kExitUsage = 2,         // unknown command or option, bad option value
    kExitFile = 3,          // a file cannot be read or written, or does not fit
    kExitNoCard = 4,        // no USB sound card found
    kExitRealtime = 5,      // real-time scheduling refused
    kExitMemory = 6,        // not enough memory for what was asked (the FIFO trace's buffer)
    kExitInterrupted = 130  // SIGINT (128 + 2); SIGTERM and SIGHUP give 128 + their number
};

}  // namespace alsa_usb_host
