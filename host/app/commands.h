// The two commands of alsa-usb-host, each given what the program set up for
// it: the console, the library's entry points, the capture of the
// library's standard output, and the stop signals.
#pragma once

#include "app/console.h"
#include "app/library.h"
#include "app/library_output.h"
#include "app/options.h"
#include "app/signals.h"

namespace alsa_usb_host {

struct HostContext {
    Console &console;
    const LibraryApi &api;
    LibraryOutput &output;
    SignalWatch &signals;
};

// Prints the cards as the library's walk sees them (its own lines) and as
// the control interface describes them, with the card and PCM device each
// unit would use.  Returns an exit code.
int list_command(const Options &options, HostContext &host);

// Attaches, opens and connects the units, streams until the end, closes
// every unit it touched and removes the shared memory.  Returns an exit
// code (exit_codes.h).
int run_command(const Options &options, HostContext &host);

}  // namespace alsa_usb_host
