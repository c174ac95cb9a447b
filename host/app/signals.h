// SignalWatch: Ctrl-C (SIGINT), SIGTERM and SIGHUP as events to poll.
//
// The constructor blocks the three signals in the calling thread before any
// other thread exists, so every thread the program or the library starts
// inherits the block and no signal interrupts a pump.  They stay pending
// and are read from a signalfd at the program's own check points: between
// the steps of setting up, in the streaming loop, and never in the middle of
// a library call, so whatever has been opened is always closed.
#pragma once

namespace alsa_usb_host {

class SignalWatch {
public:
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    int fd() const { return fd_; }
    // The signal received (once seen, it stays the answer), or 0.
    int pending();

private:
    int fd_;
    int received_ = 0;
};

const char *signal_name(int signo);

}  // namespace alsa_usb_host
