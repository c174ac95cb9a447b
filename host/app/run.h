// The run command's state and steps, shared by the files that make it up:
// run_command.cpp (setting up, streaming, closing), run_reconnect.cpp
// (--reconnect: waiting for the card and opening again) and run_report.cpp
// (the status line and the summary).  Only run_command() is used from
// outside (commands.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/audio.h"
#include "app/commands.h"
#include "app/device_queue.h"
#include "app/drift_meter.h"
#include "app/host_unit.h"
#include "app/turn_clock.h"
#include "services/services.h"

namespace alsa_usb_host {

double now_seconds();
std::string fixed(double value, int decimals);  // "%.*f"
std::string general(double value);              // "%g"
// With several units each records into a file of its own: "rec.wav" becomes
// "rec.u1.wav".
std::string record_path(const Options &o, int unit);

class Run {
public:
    Run(const Options &options, HostContext &host) : o_(options), host_(host) {}
    ~Run() { teardown(); }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    int execute();

private:
    int fail(int code, const std::string &message);
    int interrupted();
    bool stop_requested() { return host_.signals.pending() != 0; }
    int set_prefill();
    int set_up_region();
    int open_units();
    int open_failure(int unit, int result, bool found_usb);
    int prepare_streams();
    int connect_units();
    void watch_queues(int card);
    int stream();
    // --reconnect after a pump stopped: close, wait for the card, open and
    // connect again.  kExitOk once streaming again.
    int reconnect(const std::string &why);
    int reopen_units();
    void status_line(double elapsed);
    void note_drift();
    void close_units();
    void teardown();
    void summary();
    void write_trace();

    const Options &o_;
    HostContext &host_;
    std::vector<std::unique_ptr<SoundFileReader>> readers_;  // per unit, for --play
    SharedRegion *region_ = nullptr;
    std::unique_ptr<SharedRegion> owned_region_;  // when this run made it
    std::vector<int> touched_;                    // units handed to libalsa_pcm_open: all get closed
    std::vector<UsbRateConfig> rates_;
    std::vector<std::unique_ptr<WavWriter>> recorders_;
    std::vector<uint64_t> recorded_;  // samples each recording holds
    std::vector<std::unique_ptr<HostUnit>> units_;
    // The device's clock against the host's, from the first unit's capture
    // pump (every unit runs on the one device); restarted after an xrun.
    std::unique_ptr<DriftMeter> drift_;
    // The device's playback queue of each unit, for the status line; made at
    // the first connect, null when its thread could not be had.
    std::unique_ptr<DeviceQueueProbe> queue_;
    // The host's turns and its own lateness, from the first connect on.
    TurnClock turns_{0};
    uint64_t xruns_seen_ = 0;
    int reconnects_ = 0;
    bool streamed_ = false;
    double started_ = 0;
    double streamed_seconds_ = 0;
    bool released_ = false;
    bool tracing_ = false;
    bool trace_failed_ = false;
    std::size_t traced_ = 0;
};

}  // namespace alsa_usb_host
