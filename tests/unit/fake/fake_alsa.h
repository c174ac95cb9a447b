// A scriptable stand-in for the alsa-lib calls libalsa-usb makes.
//
// The unit tests link the library's objects against this file's
// implementation of the snd_* functions instead of alsa-lib, so that each
// test reads as a short script of ALSA events: the cards that exist, what
// their PCMs accept, how a stream's state and buffer move, which call fails
// with which code.  Everything is recorded so tests can check the calls and
// their arguments.
//
// The PCM model is a small ring buffer per stream: appl_ptr moves with the
// library's writes and reads, hw_ptr with the "device", which the test moves
// (consume/deliver) or lets move on its own (auto-consume, or a real-time
// clock thread).  poll() works for real: each PCM has an eventfd that is
// readable exactly while snd_pcm_poll_descriptors_revents has something to
// report, so a pump really blocks in poll and can be cancelled there.
// Scripts (queues of states, revents, write and read results) override the
// model call by call while they are not empty.
//
// Internal locking is a spin lock of its own, and nothing allocates on the
// streaming path once capacities are reserved, so counting the library's
// mutex and heap calls while it streams through the fake counts only its own.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace fake {
class Pcm;
}

// alsa-lib's opaque PCM handle; here it only points back at its fake.
struct _snd_pcm {
    fake::Pcm *self;
};

namespace fake {

// What one direction of one PCM device accepts.
struct PcmCaps {
    unsigned channels_min = 1;
    unsigned channels_max = 2;
    std::vector<unsigned> rates = {16000, 48000};  // set_rate_near picks the nearest
    // When rate_max is non-zero the device takes every rate from rate_min to
    // rate_max instead of the list above (set_rate_near clamps into it).
    unsigned rate_min = 0;
    unsigned rate_max = 0;
    bool mmap = true;  // MMAP_INTERLEAVED, which alsa-lib chooses first when access is left open
    bool interleaved = true;
    bool noninterleaved = true;
    bool s16le = true;
    std::vector<snd_pcm_uframes_t> periods;  // exact sizes accepted; empty: any
    std::vector<snd_pcm_uframes_t> buffers;  // the same for buffer sizes
    // Limits on top of the lists; 0 leaves that side open.
    snd_pcm_uframes_t period_min = 0;
    snd_pcm_uframes_t period_max = 0;
    snd_pcm_uframes_t buffer_min = 0;
    snd_pcm_uframes_t buffer_max = 0;
    int poll_count = 1;                      // snd_pcm_poll_descriptors_count
};

struct DeviceSpec {
    int number = 0;
    std::string id = "USB Audio";
    bool has_playback = true;
    bool has_capture = true;
    PcmCaps playback;
    PcmCaps capture;
};

struct CardSpec {
    int number = 0;
    std::string id;
    std::string longname;
    std::vector<DeviceSpec> devices;
};

// A card with one PCM device 0 of the given id and default capabilities.
CardSpec card(int number, std::string id, std::string longname, std::string pcm_id = "USB Audio");

struct Call {
    std::string name;
    std::string args;
    std::string text() const { return args.empty() ? name : name + " " + args; }
};


class Alsa {
public:
    static Alsa &get();
    ~Alsa();

    // Back to no cards, no faults, no calls, no open PCMs.
    void reset();

    void add_card(CardSpec card_spec);
    std::vector<CardSpec> &cards() { return cards_; }

    // Makes `call` return `code` on its nth use from now (1-based), or on
    // every use when nth is 0.  Calls that return no code ignore this.
    void fail(const std::string &call, int code, int nth = 1);
    // Makes every use of `call` from now on take `us` microseconds more,
    // before it does its work: a window in which another thread runs.
    // A later delay of the same call replaces it; 0 ends it.
    void delay(const std::string &call, unsigned us);

    // The calls recorded since the last reset, oldest first.
    std::vector<Call> calls() const;
    std::vector<std::string> call_texts(const std::string &name_prefix = "") const;
    int count(const std::string &name) const;
    void set_recording(bool on) { recording_ = on; }

    // PCMs opened since the last reset, closed ones included.
    Pcm *find(const std::string &name, snd_pcm_stream_t stream) const;
    std::vector<Pcm *> pcms() const;
    int open_pcm_count() const;
    // Deletes the PCMs the library has closed (pointers to them die too);
    // long runs use it to keep memory and descriptors flat.
    void forget_closed();
    // Deletes one PCM if the library has closed it; false when it is open
    // or unknown.  Safe while the real-time clock runs.
    bool forget(Pcm *pcm);
    // One millisecond of the real-time clock for every PCM, under the
    // registry's lock, so that no PCM is deleted under a tick.
    void tick_all();
    // Calls the library made on a PCM after closing it; must stay empty.
    std::vector<std::string> misuse() const;

    // Internal: used by the snd_* implementations.
    void record(const char *name, std::string args = "");
    int injected(const char *name);  // 0 or the code to return now
    void wait_delay(const char *name);  // sleeps as delay() asked
    Pcm *open_pcm(const std::string &name, snd_pcm_stream_t stream, int mode, int *err);
    void note_misuse(const std::string &what);

private:
    Alsa() = default;
    struct Fault {
        std::string call;
        int code;
        int nth;
        int seen;
    };
    std::vector<CardSpec> cards_;
    std::vector<Fault> faults_;
    std::vector<std::pair<std::string, unsigned>> delays_;
    // Faults listed and delays in effect, read without the lock: the calls
    // a pump makes in every period skip the lock while nothing is injected.
    std::atomic<size_t> fault_count_{0};
    std::atomic<size_t> delay_count_{0};
    std::vector<Call> calls_;
    std::vector<Pcm *> pcms_;
    std::vector<std::string> misuse_;
    std::atomic<bool> recording_{true};
    mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
};

// How the device side moves the buffer of a running stream.
enum class Clock {
    kManual,       // only consume()/deliver() move it
    kAutoConsume,  // playback: the device takes every frame at once
    kRealtime,     // a clock thread moves rate/1000 frames every millisecond
};

class Pcm {
public:
    Pcm(std::string name, snd_pcm_stream_t stream, int mode, PcmCaps caps);
    ~Pcm();
    Pcm(const Pcm &) = delete;
    Pcm &operator=(const Pcm &) = delete;

    const std::string &name() const { return name_; }
    snd_pcm_stream_t stream() const { return stream_; }
    int mode() const { return mode_; }
    snd_pcm_t *handle() { return &handle_; }
    static Pcm *of(snd_pcm_t *pcm);
    // "hw:0,1 P" or "hw:0,1 C", as the call records name this PCM.
    std::string label() const;
    bool closed() const { return closed_; }
    const PcmCaps &caps() const { return caps_; }

    // Configuration applied by snd_pcm_hw_params / snd_pcm_sw_params.
    unsigned channels() const { return channels_; }
    unsigned rate() const { return rate_; }
    snd_pcm_access_t access() const { return access_; }
    snd_pcm_format_t format() const { return format_; }
    snd_pcm_uframes_t period() const { return period_; }
    snd_pcm_uframes_t buffer() const { return buffer_; }
    snd_pcm_uframes_t start_threshold() const { return start_threshold_; }
    snd_pcm_uframes_t avail_min() const { return avail_min_; }
    // Sets the configuration directly, as an applied snd_pcm_hw_params
    // would, for tests that start from an opened stream.
    void configure(unsigned channels, unsigned rate, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer);

    snd_pcm_state_t state() const;
    void set_state(snd_pcm_state_t state);
    void set_clock(Clock clock);
    // kRealtime: the device's crystal `ppm` off the monotonic clock, so that
    // it moves rate/1000 x (1 + ppm/1e6) frames a millisecond on average.
    void set_clock_ppm(double ppm);

    // Playback: every sample the library wrote, interleaved, in order.
    std::vector<int16_t> written() const;
    size_t written_frames() const;
    void reserve(size_t samples);
    // Playback: the device plays `frames`; running out of data underruns.
    void consume(snd_pcm_uframes_t frames);
    // Capture: the device captures these interleaved samples; more than
    // the buffer holds while running overruns.
    void deliver(const std::vector<int16_t> &samples);
    size_t frames_read() const;
    snd_pcm_uframes_t avail() const;

    // Scripts: consumed one entry per call while not empty.
    void script_state(std::vector<snd_pcm_state_t> states);
    void script_revents(std::vector<unsigned short> revents);
    void script_writei(std::vector<long> results);  // >= 0: accept up to that many frames
    void script_readi(std::vector<long> results);   // >= 0: return up to that many frames
    // Every poll wakes at once and revents reports exactly this mask
    // (a descriptor that never blocks); -1 turns it off.
    void set_stuck_revents(int mask);
    // Makes `call` on this PCM return `code` on its next `times` uses
    // (every use when times is 0), like Alsa::fail for one PCM; code 0
    // ends the faults of `call`.  Safe while a pump uses the PCM.
    void fail(const std::string &call, int code, int times = 1);
    // 0 or the code an injected fault of this PCM makes `call` return now.
    int injected(const char *call);
    // Times the stream went to XRUN on its own (the device over- or
    // underran) and times snd_pcm_prepare was called on it.
    uint64_t xruns() const;
    uint64_t prepares() const;

    // Wall-clock time (CLOCK_MONOTONIC ns) of the first write that brought
    // the written frame count past `frames`; 0 while not reached.
    uint64_t time_written_past(size_t frames) const;

    // snd_* implementations.
    int do_close();
    snd_pcm_state_t do_state();
    int do_prepare();
    int do_start();
    int do_drain();
    int do_drop();
    snd_pcm_sframes_t do_writei(const void *buffer, snd_pcm_uframes_t size);
    snd_pcm_sframes_t do_readi(void *buffer, snd_pcm_uframes_t size);
    int do_poll_count();
    int do_poll_descriptors(struct pollfd *pfds, unsigned int space);
    int do_revents(struct pollfd *pfds, unsigned int nfds, unsigned short *revents);
    void apply_hw(unsigned channels, unsigned rate, snd_pcm_access_t access, snd_pcm_format_t format,
                  snd_pcm_uframes_t period, snd_pcm_uframes_t buffer);
    void apply_sw(snd_pcm_uframes_t start_threshold, snd_pcm_uframes_t avail_min);
    void clock_tick();  // one millisecond of the real-time clock
    bool configured() const { return configured_; }

private:
    unsigned short model_revents_locked() const;
    snd_pcm_uframes_t avail_locked() const;
    void update_poll_locked();
    void consume_locked(snd_pcm_uframes_t frames);
    void deliver_locked(const int16_t *samples, size_t count);
    snd_pcm_sframes_t transfer_size_locked(std::deque<long> &script, snd_pcm_uframes_t size);

    const std::string name_;
    const snd_pcm_stream_t stream_;
    const int mode_;
    const PcmCaps caps_;
    std::atomic<bool> closed_{false};

    bool configured_ = false;
    unsigned channels_ = 0;
    unsigned rate_ = 0;
    snd_pcm_access_t access_ = SND_PCM_ACCESS_RW_INTERLEAVED;
    snd_pcm_format_t format_ = SND_PCM_FORMAT_S16_LE;
    snd_pcm_uframes_t period_ = 0;
    snd_pcm_uframes_t buffer_ = 0;
    snd_pcm_uframes_t start_threshold_ = 1;
    snd_pcm_uframes_t avail_min_ = 1;

    snd_pcm_state_t state_ = SND_PCM_STATE_OPEN;
    Clock clock_ = Clock::kManual;
    double clock_ppm_ = 0;
    double clock_carry_ = 0;  // the fraction of a frame the real-time clock owes
    uint64_t hw_ptr_ = 0;
    uint64_t appl_ptr_ = 0;
    std::vector<int16_t> written_;
    std::vector<uint64_t> write_times_;  // per write: frames so far and time, interleaved
    // Capture: captured samples not yet read, in a ring that never
    // reallocates while a pump reads from it.
    std::vector<int16_t> pending_ = std::vector<int16_t>(1 << 14);  // regrown to the buffer by apply_hw
    uint64_t pending_head_ = 0;  // samples captured
    uint64_t pending_tail_ = 0;  // samples read
    size_t pending_size() const { return static_cast<size_t>(pending_head_ - pending_tail_); }
    // The ring slot of a running sample count (fits size_t on 32-bit targets).
    size_t pending_slot(uint64_t position) const { return static_cast<size_t>(position % pending_.size()); }
    size_t frames_read_ = 0;
    std::deque<snd_pcm_state_t> state_script_;
    std::deque<unsigned short> revents_script_;
    std::deque<long> writei_script_;
    std::deque<long> readi_script_;
    int stuck_revents_ = -1;
    struct Fault {
        std::string call;
        int code;
        int times;  // uses left; 0: every use
    };
    std::vector<Fault> faults_;
    uint64_t xruns_ = 0;
    uint64_t prepares_ = 0;
    int efd_ = -1;
    bool efd_readable_ = false;
    mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
    snd_pcm_t handle_;
};

// Spin lock guard for the fake's own state (never a pthread mutex, so that
// counting the library's mutex calls counts only the library's).
class SpinGuard {
public:
    explicit SpinGuard(std::atomic_flag &flag);
    ~SpinGuard();
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;

private:
    std::atomic_flag &flag_;
};

// Starts or stops the thread that moves every kRealtime PCM once a millisecond.
void stop_realtime_clock();

// Control handles opened and not yet closed.
int open_ctl_count();

// Records a call on a PCM; returns the code it must return instead of its
// normal result (an injected fault; -EBADFD for a closed and -EINVAL for a
// null PCM, both also noted as misuse), or 0.
int enter_pcm_call(const char *name, snd_pcm_t *handle, const std::string &args = "");
// The same for calls that take no PCM.
int enter_call(const char *name, const std::string &args = "");

// Injected faults (Alsa::fail) that have fired on the calling thread since
// it started: tells a caller whether its own call met one.
unsigned faults_fired_on_this_thread();

// Polls pred every millisecond until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()> &pred, int timeout_ms = 5000);

}  // namespace fake
