// What every case of the driver shares: the loaded library and its lines,
// the host's shared-memory region, checks that report as they go, and the
// steps of the calling sequence with the checks that belong to each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_check.h"
#include "guest.h"
#include "host_side.h"
#include "library.h"
#include "services/shm_region.h"

namespace sysdrive {

constexpr const char *kPlaybackPumpName = "ALSACssToUsbHdl";  // the first 15 characters the system keeps
constexpr const char *kCapturePumpName = "ALSAUsbToCssHdl";
constexpr int kPumpPriority = 89;
constexpr int kHostPriority = 70;        // the host's units: below the pumps, above the emulated device
constexpr double kStartupSeconds = 1.0;  // xrun lines this soon after connect count as start-up
// The exit status of a case that proved too little: the batch counts it as
// neither passed nor failed (the status CTest and the rig take for a skip).
constexpr int kInconclusive = 77;

struct Pumps {
    pid_t playback = 0;
    pid_t capture = 0;
};

struct XrunCount {
    int underruns = 0;
    int wait_underruns = 0;
    int overruns = 0;
    int total() const { return underruns + wait_underruns + overruns; }
};

class Harness {
public:
    // Loads the library at `path` with stdout captured; nullptr on failure.
    static std::unique_ptr<Harness> create(const std::string &library_path, std::string &error);

    const Api &api() const { return api_; }
    LineLog &log() { return *log_; }
    alsa_usb_host::SharedRegion &region() { return *region_; }

    // A check: reports "ok: ..." or "FAIL: ..." and counts failures.
    bool check(bool ok, const char *format, ...) __attribute__((format(printf, 3, 4)));
    int failures() const { return failures_; }
    // A run that proves too little to pass or fail a check (a device that
    // the machine running the guest held far below its clock): reports
    // "INCONCLUSIVE: ..." with the reason; the case ends inconclusive unless
    // a check failed.
    void inconclusive(const char *format, ...) __attribute__((format(printf, 2, 3)));
    const std::vector<std::string> &inconclusive_reasons() const { return inconclusive_; }
    // Reports the library's lines from `first` on (after a failure).
    void dump_lines(std::size_t first, const char *why);
    // A case's exit status: 1 when a check failed (after reporting the
    // library's lines from `first` on), otherwise kInconclusive when the run
    // proved too little, otherwise 0.
    int verdict(std::size_t first);

    // CARD_TYPE_CSS then CARD_TYPE_USB for `unit`; checks both give 0 and
    // the rates in effect.  Returns the USB open's result.
    int open_unit(int unit, uint32_t play_req, uint32_t cap_req, uint32_t play_want, uint32_t cap_want,
                  UsbRateConfig *rates_out = nullptr);
    // Connects and finds the two new pump threads; checks the result, the
    // two policy lines and that both run SCHED_FIFO at priority 89.
    bool connect_unit(int unit, Pumps &pumps);
    // Closes (with a time limit: a close that hangs ends the program) and
    // checks that the unit's pumps are gone and its FIFOs released.
    // `ms`, when given, gets how long libalsa_pcm_close took.
    bool close_unit(int unit, const Pumps &pumps, double *ms = nullptr);
    // After the last close: no PCM descriptor left open, no pump left.
    void check_all_released();

    // The xrun lines from `first` on whose time stamp lies in [from, to).
    XrunCount xruns(std::size_t first, uint64_t from_ns, uint64_t to_ns);
    int count_lines(std::size_t first, const std::string &text);
    // The card number of the last " card N and device hw:N" line before the
    // line containing `found` from `first` on, or -1; `walked` gets every
    // card number of such lines up to it.
    int card_of_found_line(std::size_t first, const std::string &found, std::vector<int> *walked = nullptr);

private:
    Harness() = default;
    Api api_;
    std::unique_ptr<LineLog> log_;
    std::unique_ptr<alsa_usb_host::SharedRegion> region_;
    int failures_ = 0;
    std::vector<std::string> inconclusive_;
};

// Both pumps' CPU time over a window, in ns (-1 for a thread that ended).
struct PumpCpu {
    int64_t playback = -1;
    int64_t capture = -1;
};
PumpCpu pump_cpu(const Pumps &p);
PumpCpu cpu_used(const PumpCpu &before, const PumpCpu &after);

// Delay from the playback pump taking sample k out of SSW (of `out`) to the
// capture pump putting it into SSR (of `in`), for every arrival in the
// segment that maps SSR samples onto SSW samples, after `from_ns`.
struct Delays {
    std::size_t count = 0;
    double min_ms = 0, p50_ms = 0, p99_ms = 0, max_ms = 0;
};
Delays loop_delays(const HostUnit &out, const HostUnit &in, const Segment &seg, uint64_t from_ns);

// The check of a received stream against its source that every case
// makes: the segments follow one another in the source without a sample
// lost or repeated, the comparison reached the end, and they hold
// `min_length` samples at least.  Silence the device put between them is
// allowed up to `max_inserted` samples (0: exactly one segment).  Returns
// the segment when there is exactly one.
Segment expect_unbroken(Harness &h, const std::string &what, const Alignment &a, std::size_t n, std::size_t min_length,
                        uint32_t rate, std::size_t max_inserted = 0);

// The card walk matched `card`, by the PCM id rule or by "USB" in the long
// name (the id rule matches no card here), after passing the cards in front,
// and this process holds PCM device `device` of it open for both streams.
void check_discovery(Harness &h, std::size_t first, int card, int device, bool by_pcm_id);
// The stream runs with the parameters the library set, as the kernel shows
// them: interleaved S16_LE, `channels`, `rate`, 10 ms period, 80 ms buffer.
void check_device_params(Harness &h, int card, int device, char dir, unsigned channels, uint32_t rate);

}  // namespace sysdrive
