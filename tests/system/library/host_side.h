// The host's side of the units under test: what an audio engine's units
// would do opposite the library's pumps.  One SCHED_FIFO thread wakes every
// millisecond and, for each unit, keeps SSW topped up with the unit's coded
// tone (six periods ahead) and drains SSR into a recording.  It notes when
// the playback pump took samples out of SSW and when the capture pump put
// samples into SSR, which gives the end-to-end delay of a loop.
//
// The thread allocates nothing once it runs: the recordings and the notes
// are reserved for the longest run a case asks for.  Feeding and draining
// can be paused per unit to make the device underrun or overrun.
#pragma once

#include <pthread.h>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio_check.h"
#include "services/sample_ring.h"

namespace sysdrive {

struct Note {
    uint64_t at_ns;
    uint64_t count;  // samples taken out of SSW / put into SSR since the start, at that time
};

struct HostUnit {
    int unit = 0;
    alsa_usb_host::SampleRing *ssw = nullptr;
    alsa_usb_host::SampleRing *ssr = nullptr;
    const CodedTone *tone = nullptr;  // what SSW carries; silence when null
    uint32_t period = 0;              // the unit's playback period in samples
    std::atomic<bool> feeding{true};
    std::atomic<bool> draining{true};

    // Clocked (an engine's way): on every 10 ms of the host's clock, one
    // period into SSW and, once SSR has held kClockedStartPeriods, one
    // period out of it, whatever the fill levels.  A period that does not
    // fit into SSW is lost (its samples are skipped in the tone); a read
    // that finds less than a period takes what there is.
    bool clocked = false;
    // A clocked unit's clock starts when this is set (after connect), so
    // that SSW does not overflow while the pumps are being started.
    std::atomic<bool> clock_running{false};
    std::atomic<uint64_t> ssw_overflows{0};   // periods that did not fit
    std::atomic<uint64_t> ssr_underflows{0};  // reads short of a period
    std::atomic<uint64_t> ssr_missing{0};     // samples those reads lacked
    std::atomic<uint64_t> first_overflow_ns{0};
    std::atomic<uint64_t> first_underflow_ns{0};
    // Each time SSR held more than its capacity less two periods after a
    // read (count 1: the capture pump may then wait for room) and came back
    // below (count 0): a host held back for a while leaves SSR high until it
    // has caught up.
    std::vector<Note> ssr_high;
    bool ssr_high_now = false;
    uint64_t clock_start_ns = 0;
    uint64_t periods_written = 0;
    uint64_t periods_read = 0;
    bool reading = false;
    uint64_t produced = 0;  // clocked: what the capture pump has written into SSR (arrivals note it)

    // Written by the host thread; read by others through the atomics, and
    // whole once the thread has stopped.
    std::vector<int16_t> received;
    std::atomic<uint64_t> received_count{0};
    std::atomic<uint64_t> fed{0};      // samples written into SSW
    std::atomic<uint64_t> taken{0};    // samples the playback pump took from SSW
    std::atomic<uint64_t> dropped{0};  // SSR samples beyond the recording's room
    std::vector<Note> takes;
    std::vector<Note> arrivals;

    uint32_t ssw_start = 0;
    uint32_t ssr_start = 0;
};

class HostSide {
public:
    // `seconds` bounds the recording of every unit.
    explicit HostSide(double seconds) : seconds_(seconds) {}
    ~HostSide() { stop(); }
    HostSide(const HostSide &) = delete;
    HostSide &operator=(const HostSide &) = delete;

    // Before start(): empties both rings of the unit (nobody uses them yet)
    // and reserves its recording.
    HostUnit &add(int unit, alsa_usb_host::SampleRing *ssw, alsa_usb_host::SampleRing *ssr, const CodedTone *tone,
                  uint32_t rate);
    // Fills SSW ahead once (a clocked unit: one period), then runs the thread at SCHED_FIFO `priority`
    // (0: normal scheduling).  False when the thread cannot be created.
    bool start(int priority);
    void stop();
    HostUnit &unit(std::size_t k) { return *units_[k]; }
    std::size_t size() const { return units_.size(); }

private:
    static void *run(void *self);
    void service(HostUnit &u, uint64_t now);
    void service_clocked(HostUnit &u, uint64_t now);
    void note_taken(HostUnit &u, uint64_t now);
    void keep(HostUnit &u, const int16_t *samples, uint32_t n);

    double seconds_;
    std::vector<std::unique_ptr<HostUnit>> units_;
    std::vector<int16_t> scratch_;
    std::atomic<bool> stop_{false};
    pthread_t thread_{};
    bool running_ = false;
};

}  // namespace sysdrive
