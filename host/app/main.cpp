// alsa-usb-host: the reference host of libalsa-usb.
//
// Sets up what every command needs, in this order, and takes it down in
// the reverse order: the stop signals (blocked before any thread starts),
// the console on a copy of standard output, the removal of shared memory
// left by killed runs, the --log file, the capture of the library's
// standard output, and the library itself, loaded with dlopen.  The host
// services are linked into this executable and exported from it, so the
// library binds them when it is loaded.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/exit_codes.h"
#include "services/shm_region.h"

using namespace alsa_usb_host;

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const ParseResult parsed = parse_options(args);
    if (!parsed.error.empty()) {
        const std::string line = "alsa-usb-host: " + parsed.error + " (see alsa-usb-host --help)\n";
        write_all(STDERR_FILENO, line);
        return kExitUsage;
    }
    const Options &options = parsed.options;
    if (options.command == Command::kHelp) {
        write_all(STDOUT_FILENO, usage_text());
        return kExitOk;
    }
    if (options.command == Command::kVersion) {
        write_all(STDOUT_FILENO, "alsa-usb-host " ALSA_USB_HOST_VERSION "\n");
        return kExitOk;
    }

    SignalWatch signals;
    const int out_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    Console console(out_fd >= 0 ? out_fd : STDOUT_FILENO, STDERR_FILENO);
    (void)remove_stale_regions();

    int log_fd = -1;
    if (!options.log_path.empty()) {
        log_fd = open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            console.message("alsa-usb-host: cannot write " + options.log_path + ": " + std::strerror(errno));
            return kExitFile;
        }
        console.set_log(log_fd);  // the console closes it
    }

    int code = kExitFailure;
    {
        std::string error;
        std::unique_ptr<LibraryOutput> output = LibraryOutput::start(console, error);
        std::unique_ptr<LoadedLibrary> library;
        if (output) {
            library.reset(LoadedLibrary::load(options.library_path, error));
        }
        if (!output || !library) {
            console.message("alsa-usb-host: " + error);
        } else if (signals.pending() != 0) {
            console.message(std::string("alsa-usb-host: interrupted by ") + signal_name(signals.pending()));
            code = 128 + signals.pending();
        } else {
            HostContext host{console, library->api(), *output, signals};
            // An allocation that fails inside a command unwinds through it,
            // so that the run closes its units and removes its shared memory
            // on the way (an uncaught exception would abort without that).
            try {
                code = options.command == Command::kList ? list_command(options, host) : run_command(options, host);
            } catch (const std::bad_alloc &) {
                console.message("alsa-usb-host: out of memory; what was opened is closed");
                code = kExitMemory;
            } catch (const std::exception &e) {
                console.message(std::string("alsa-usb-host: ") + e.what() + "; what was opened is closed");
                code = kExitFailure;
            }
        }
        // The library goes before the capture of its output ends; nothing
        // of it runs any more at this point.
        library.reset();
        output.reset();
    }
    return code;  // the console writes out what it holds, for a bounded time, as it goes
}
