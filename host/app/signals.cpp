// Blocking the stop signals and reading them from a signalfd.
#include "app/signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>

namespace alsa_usb_host {
namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

SignalWatch::SignalWatch() {
    // A closed output pipe (`alsa-usb-host ... | head`) must give EPIPE
    // rather than end the program before it has closed the units.
    std::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = stop_signals();
    (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

SignalWatch::~SignalWatch() {
    if (fd_ >= 0) {
        (void)close(fd_);
    }
}

int SignalWatch::pending() {
    if (received_ == 0 && fd_ >= 0) {
        signalfd_siginfo info{};
        if (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            received_ = static_cast<int>(info.ssi_signo);
        }
    }
    return received_;
}

const char *signal_name(int signo) {
    switch (signo) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "a signal";
    }
}

}  // namespace alsa_usb_host
