// The fake PCM: a ring-buffer model of one stream, with scripts on top.
#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "fake_alsa.h"

namespace fake {
namespace {

// Simulates one ALSA stream in memory. Playback writes append to a log and advance appl_ptr_,
// captured samples wait in a ring until they are read, and hw_ptr_ moves by test calls, with each
// write, or on a 1 ms clock thread. The do_ methods answer the PCM calls, taking scripted results
// before modelled ones. State sits behind lock_, which is not recursive: methods that take it call
// only the _locked helpers, never one another. Changes that affect polling end in
// update_poll_locked, which mirrors them to an eventfd. A stream is configured first, then started
// by do_start or by a write that reaches the threshold.
constexpr size_t kRampChunk = 4096;

uint64_t now_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// The real-time clock: one thread for all kRealtime PCMs.
struct RealtimeClock {
    std::mutex mutex;  // guards the thread's start and stop only, never taken by the library's threads
    std::thread thread;
    std::atomic<bool> running{false};
};
// Never destroyed (made in static storage, not on the heap, so that an
// unloaded library leaves no leak behind either): the fake's own destructor
// stops the clock, and static objects die in the reverse order of their
// construction, which either may come first in.  A clock destroyed with its
// thread running would end the process.
RealtimeClock &realtime_clock() {
    alignas(RealtimeClock) static unsigned char storage[sizeof(RealtimeClock)];
    // The function-local static makes the placement new run once, even when several threads arrive
    // first together.
    static RealtimeClock *const clock = new (storage) RealtimeClock;
    return *clock;
}

// Sleeps to absolute deadlines 1 ms apart, so the time spent in tick_all adds no drift: after a
// late wake-up the following sleeps return at once until the ticks have caught up.
void realtime_loop() {
    struct timespec next {};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (realtime_clock().running.load()) {
        next.tv_nsec += 1000000;
        // Carries into seconds, as clock_nanosleep rejects a tv_nsec of 1000000000 or more and
        // would return without sleeping. From 999500000 the sum 1000500000 becomes 500000 and one
        // second more.
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        Alsa::get().tick_all();
    }
}

void start_realtime_clock() {
    RealtimeClock &clock = realtime_clock();
    std::lock_guard<std::mutex> guard(clock.mutex);
    // The exchange lets only the first caller create the thread; assigning over a thread that is
    // still joinable would terminate the process.
    if (!clock.running.exchange(true)) {
        clock.thread = std::thread(realtime_loop);
    }
}

}  // namespace

void stop_realtime_clock() {
    RealtimeClock &clock = realtime_clock();
    std::lock_guard<std::mutex> guard(clock.mutex);
    // Joining with the mutex held cannot block the loop, which reads only the atomic flag. A
    // second call finds the flag false and does nothing, and after the join the clock can be
    // started again.
    if (clock.running.exchange(false)) {
        clock.thread.join();
    }
}

// A waiter that keeps failing sleeps instead of yielding: a SCHED_FIFO pump
// that only yielded would never let a lower-priority holder on its CPU run.
SpinGuard::SpinGuard(std::atomic_flag &flag) : flag_(flag) {
    // Acquire here pairs with the release in the destructor, so the new holder sees all that the
    // previous one wrote. The first 64 failures yield; later ones sleep 20 microseconds each.
    for (int tries = 0; flag_.test_and_set(std::memory_order_acquire); ++tries) {
        if (tries < 64) {
            sched_yield();
        } else {
            const struct timespec pause {0, 20000};
            nanosleep(&pause, nullptr);
        }
    }
}
SpinGuard::~SpinGuard() { flag_.clear(std::memory_order_release); }

// Polls about once a millisecond and checks one last time after the final sleep, so a timeout of 3
// gives up to four checks and a timeout of 0 still gives one.
bool wait_until(const std::function<bool()> &pred, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; ++waited) {
        if (pred()) {
            return true;
        }
        usleep(1000);
    }
    return pred();
}

Pcm::Pcm(std::string name, snd_pcm_stream_t stream, int mode, PcmCaps caps)
    : name_(std::move(name)), stream_(stream), mode_(mode), caps_(std::move(caps)), handle_{this} {
    // Non-blocking, because update_poll_locked reads and writes it with the spin lock held and
    // must not stall there.
    efd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Each write stores two entries, so this has room to time at least 2048 writes; do_writei
    // stops timing when the room is used up rather than reallocate.
    write_times_.reserve(1 << 12);
}

Pcm::~Pcm() {
    if (efd_ >= 0) {
        ::close(efd_);
    }
}

// Follows the back pointer that the constructor put into handle_, so pcm must be a non-null handle
// of a living Pcm.
Pcm *Pcm::of(snd_pcm_t *pcm) { return pcm->self; }

std::string Pcm::label() const { return name_ + (stream_ == SND_PCM_STREAM_PLAYBACK ? " P" : " C"); }

void Pcm::configure(unsigned channels, unsigned rate, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer) {
    apply_hw(channels, rate, SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_FORMAT_S16_LE, period, buffer);
    apply_sw(stream_ == SND_PCM_STREAM_PLAYBACK ? period : 1, period);
}

// Starts the stream afresh: both pointers and both ring counts go to zero, which drops unread
// samples. With 2 channels and a buffer of 960 frames, four buffers are 7680 samples, so the
// minimum of 16384 applies.
void Pcm::apply_hw(unsigned channels, unsigned rate, snd_pcm_access_t access, snd_pcm_format_t format,
                   snd_pcm_uframes_t period, snd_pcm_uframes_t buffer) {
    SpinGuard guard(lock_);
    configured_ = true;
    channels_ = channels;
    rate_ = rate;
    access_ = access;
    format_ = format;
    period_ = period;
    buffer_ = buffer;
    avail_min_ = period;
    // Room for four buffers of captured samples, so delivering ahead of the
    // reads never reallocates.
    pending_.assign(std::max<size_t>(size_t{1} << 14, 4 * buffer * channels), 0);
    pending_head_ = pending_tail_ = 0;
    state_ = SND_PCM_STATE_PREPARED;  // alsa-lib prepares after applying hw params
    hw_ptr_ = appl_ptr_ = 0;
    update_poll_locked();
}

// Called after apply_hw when both are used, because apply_hw sets avail_min_ back to one period.
void Pcm::apply_sw(snd_pcm_uframes_t start_threshold, snd_pcm_uframes_t avail_min) {
    SpinGuard guard(lock_);
    start_threshold_ = start_threshold;
    avail_min_ = avail_min;
    update_poll_locked();
}

snd_pcm_state_t Pcm::state() const {
    SpinGuard guard(lock_);
    return state_;
}

void Pcm::set_state(snd_pcm_state_t state) {
    SpinGuard guard(lock_);
    state_ = state;
    update_poll_locked();
}

void Pcm::set_clock(Clock clock) {
    {
        SpinGuard guard(lock_);
        clock_ = clock;
        // Frames already queued count as played from this moment, so the whole buffer is free
        // without waiting for the next write.
        if (clock == Clock::kAutoConsume && stream_ == SND_PCM_STREAM_PLAYBACK) {
            hw_ptr_ = appl_ptr_;
        }
        update_poll_locked();
    }
    // Done after lock_ is released: stop_realtime_clock holds the clock's mutex while it joins a
    // thread that may be waiting for lock_ in clock_tick, so holding lock_ here while waiting for
    // that mutex could deadlock.
    if (clock == Clock::kRealtime) {
        start_realtime_clock();
    }
}

void Pcm::set_clock_ppm(double ppm) {
    SpinGuard guard(lock_);
    clock_ppm_ = ppm;
}

std::vector<int16_t> Pcm::written() const {
    SpinGuard guard(lock_);
    return written_;
}

size_t Pcm::written_frames() const {
    SpinGuard guard(lock_);
    return channels_ == 0 ? 0 : written_.size() / channels_;
}

// Called ahead of streaming, this keeps do_writei from growing the log, and so from allocating,
// while it holds the spin lock.
void Pcm::reserve(size_t samples) {
    SpinGuard guard(lock_);
    written_.reserve(samples);
    write_times_.reserve(samples);
}

size_t Pcm::frames_read() const {
    SpinGuard guard(lock_);
    return frames_read_;
}

snd_pcm_uframes_t Pcm::avail() const {
    SpinGuard guard(lock_);
    return avail_locked();
}

void Pcm::consume(snd_pcm_uframes_t frames) {
    SpinGuard guard(lock_);
    consume_locked(frames);
    update_poll_locked();
}

void Pcm::deliver(const std::vector<int16_t> &samples) {
    SpinGuard guard(lock_);
    deliver_locked(samples.data(), samples.size());
    update_poll_locked();
}

// Affects only what do_state returns. The real state_ stays as it is and still governs transfers,
// polling and state().
void Pcm::script_state(std::vector<snd_pcm_state_t> states) {
    SpinGuard guard(lock_);
    state_script_.insert(state_script_.end(), states.begin(), states.end());
}

void Pcm::script_revents(std::vector<unsigned short> revents) {
    SpinGuard guard(lock_);
    revents_script_.insert(revents_script_.end(), revents.begin(), revents.end());
    update_poll_locked();
}

void Pcm::script_writei(std::vector<long> results) {
    SpinGuard guard(lock_);
    writei_script_.insert(writei_script_.end(), results.begin(), results.end());
}

void Pcm::script_readi(std::vector<long> results) {
    SpinGuard guard(lock_);
    readi_script_.insert(readi_script_.end(), results.begin(), results.end());
}

void Pcm::set_stuck_revents(int mask) {
    SpinGuard guard(lock_);
    stuck_revents_ = mask;
    update_poll_locked();
}

// Faults queue up per call name and are used in order. A times of 0 or less makes a fault
// permanent until code 0 clears that name; 0 cannot be a fault itself, since injected returns it
// for no fault.
void Pcm::fail(const std::string &call, int code, int times) {
    SpinGuard guard(lock_);
    if (code == 0) {
        faults_.erase(std::remove_if(faults_.begin(), faults_.end(), [&](const Fault &f) { return f.call == call; }),
                      faults_.end());
        return;
    }
    faults_.push_back(Fault{call, code, times});
}

int Pcm::injected(const char *call) {
    SpinGuard guard(lock_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->call != call) {
            continue;
        }
        // Copied first, because the erase below invalidates the iterator. With -5 twice and then
        // -11 once queued for a call, injected gives -5, -5, -11 and then 0.
        const int code = it->code;
        if (it->times > 0 && --it->times == 0) {
            faults_.erase(it);
        }
        return code;
    }
    return 0;
}

uint64_t Pcm::xruns() const {
    SpinGuard guard(lock_);
    return xruns_;
}

uint64_t Pcm::prepares() const {
    SpinGuard guard(lock_);
    return prepares_;
}

// Entries come in pairs: the total frames after a write, then its time. The comparison is strict,
// so after two writes of 480 frames, asking for 480 gives the time of the second write. The result
// is 0 when no timed write got that far.
uint64_t Pcm::time_written_past(size_t frames) const {
    SpinGuard guard(lock_);
    for (size_t i = 0; i + 1 < write_times_.size(); i += 2) {
        if (write_times_[i] > frames) {
            return write_times_[i + 1];
        }
    }
    return 0;
}

snd_pcm_uframes_t Pcm::avail_locked() const {
    if (stream_ == SND_PCM_STREAM_PLAYBACK) {
        const uint64_t queued = appl_ptr_ - hw_ptr_;
        // A scripted write may queue more than the buffer holds; without this test the unsigned
        // subtraction would wrap to a huge free space.
        return queued >= buffer_ ? 0 : static_cast<snd_pcm_uframes_t>(buffer_ - queued);
    }
    return channels_ == 0 ? 0 : static_cast<snd_pcm_uframes_t>(pending_size() / channels_);
}

// The events the kernel reports for a hw PCM in this state.
unsigned short Pcm::model_revents_locked() const {
    const auto ok = static_cast<unsigned short>(stream_ == SND_PCM_STREAM_PLAYBACK ? POLLOUT : POLLIN);
    switch (state_) {
    case SND_PCM_STATE_PREPARED:
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_PAUSED:
        // An avail_min_ of 0 reports nothing; otherwise the first comparison would hold at all
        // times and poll would never sleep.
        return avail_locked() >= avail_min_ && avail_min_ > 0 ? ok : 0;
    case SND_PCM_STATE_OPEN:
    case SND_PCM_STATE_SETUP:
        return 0;
    // Error states such as XRUN, SUSPENDED and DISCONNECTED wake the poller whatever the buffer
    // holds, so that it comes to look at the state.
    default:
        return static_cast<unsigned short>(ok | POLLERR);
    }
}

// Touches the eventfd only when readiness changes, which keeps its counter at 0 or 1, so that one
// read is enough to clear it. Stuck or scripted events count as ready even when the model has
// none, since the poller must wake to fetch them.
void Pcm::update_poll_locked() {
    const bool readable = stuck_revents_ >= 0 || !revents_script_.empty() || model_revents_locked() != 0;
    if (readable && !efd_readable_) {
        const uint64_t one = 1;
        (void)!::write(efd_, &one, sizeof one);
    } else if (!readable && efd_readable_) {
        uint64_t value = 0;
        (void)!::read(efd_, &value, sizeof value);
    }
    efd_readable_ = readable;
}

void Pcm::consume_locked(snd_pcm_uframes_t frames) {
    if (stream_ != SND_PCM_STREAM_PLAYBACK || state_ != SND_PCM_STATE_RUNNING) {
        return;
    }
    const uint64_t queued = appl_ptr_ - hw_ptr_;
    // Running exactly dry is an underrun too: with 480 frames queued, consuming 479 leaves the
    // stream running and consuming 480 puts it in XRUN.
    if (frames >= queued) {
        hw_ptr_ = appl_ptr_;
        state_ = SND_PCM_STATE_XRUN;  // played out everything it had
        ++xruns_;
    } else {
        hw_ptr_ += frames;
    }
}

void Pcm::deliver_locked(const int16_t *samples, size_t count) {
    if (stream_ != SND_PCM_STREAM_CAPTURE) {
        return;
    }
    // Counted in samples, not frames. The ring holds at least four buffers, so the overrun test
    // below can see more than one full buffer waiting.
    const size_t room = pending_.size() - pending_size();
    count = std::min(count, room);  // beyond the ring: lost, as an overrun loses them
    for (size_t i = 0; i < count; ++i) {
        pending_[pending_slot(pending_head_ + i)] = samples[i];
    }
    pending_head_ += count;
    // A full buffer is still allowed: with 960 frames, the overrun comes when 961 are waiting.
    // Before the start, samples gather without one.
    if (state_ == SND_PCM_STATE_RUNNING && channels_ != 0 && pending_size() / channels_ > buffer_) {
        state_ = SND_PCM_STATE_XRUN;  // the device overran the buffer
        ++xruns_;
    }
}

void Pcm::clock_tick() {
    SpinGuard guard(lock_);
    if (clock_ != Clock::kRealtime || closed_ || state_ != SND_PCM_STATE_RUNNING) {
        return;
    }
    snd_pcm_uframes_t frames = rate_ / 1000;
    if (clock_ppm_ != 0) {
        // Keeps the fraction of a frame for later ticks. At 48000 Hz and +100 ppm a tick is worth
        // 48.0048 frames, so ticks move 48 until the carried part adds up to one and the 209th
        // moves 49.
        clock_carry_ += static_cast<double>(rate_) / 1000.0 * (1.0 + clock_ppm_ * 1e-6);
        frames = static_cast<snd_pcm_uframes_t>(clock_carry_);
        clock_carry_ -= static_cast<double>(frames);
    }
    if (stream_ == SND_PCM_STREAM_PLAYBACK) {
        consume_locked(frames);
    } else {
        // A ramp, one step per frame, on every channel.
        int16_t ramp[kRampChunk];
        const size_t count = std::min<size_t>(frames * channels_, kRampChunk);
        for (size_t i = 0; i < count; ++i) {
            // Continues from hw_ptr_, so the ramp runs on across ticks and a gap in it shows lost
            // frames. The mask keeps values from 0 to 32767, after which it starts again at 0.
            ramp[i] = static_cast<int16_t>((hw_ptr_ + i / channels_) & 0x7fff);
        }
        hw_ptr_ += count / channels_;
        deliver_locked(ramp, count);
    }
    update_poll_locked();
}

// Ends the clock's effect and the modelled events, but the eventfd stays open until the
// destructor, so descriptors already handed out do not turn into another file's.
int Pcm::do_close() {
    SpinGuard guard(lock_);
    closed_ = true;
    state_ = SND_PCM_STATE_OPEN;
    update_poll_locked();
    return 0;
}

snd_pcm_state_t Pcm::do_state() {
    SpinGuard guard(lock_);
    if (!state_script_.empty()) {
        const snd_pcm_state_t state = state_script_.front();
        state_script_.pop_front();
        return state;
    }
    return state_;
}

// Counts failed attempts as well, since the counter moves before the checks.
int Pcm::do_prepare() {
    SpinGuard guard(lock_);
    ++prepares_;
    if (!configured_) {
        return -EBADFD;
    }
    if (state_ == SND_PCM_STATE_DISCONNECTED) {
        return -ENODEV;  // an unplugged device stays unplugged
    }
    state_ = SND_PCM_STATE_PREPARED;
    hw_ptr_ = appl_ptr_ = 0;
    // Unread captured samples are dropped by moving the tail up to the head; both are running
    // counts and need not return to zero.
    pending_tail_ = pending_head_;
    update_poll_locked();
    return 0;
}

int Pcm::do_start() {
    SpinGuard guard(lock_);
    if (state_ != SND_PCM_STATE_PREPARED) {
        return -EBADFD;
    }
    state_ = SND_PCM_STATE_RUNNING;
    update_poll_locked();
    return 0;
}

// Returns at once, treating the queued frames as played, where do_drop leaves hw_ptr_ where it
// stood.
int Pcm::do_drain() {
    SpinGuard guard(lock_);
    if (!configured_) {
        return -EBADFD;
    }
    state_ = SND_PCM_STATE_SETUP;
    hw_ptr_ = appl_ptr_;
    update_poll_locked();
    return 0;
}

int Pcm::do_drop() {
    SpinGuard guard(lock_);
    if (!configured_) {
        return -EBADFD;
    }
    state_ = SND_PCM_STATE_SETUP;
    update_poll_locked();
    return 0;
}

// How many frames a read or write of `size` frames moves now, or the code
// it fails with: the next scripted result while there is one, otherwise
// what the stream's state and buffer allow.  A prepared playback stream
// takes frames (the write that reaches the start threshold starts it); a
// prepared capture stream has none to give yet.
snd_pcm_sframes_t Pcm::transfer_size_locked(std::deque<long> &script, snd_pcm_uframes_t size) {
    // A scripted result skips the checks of state and room, and a scripted error leaves state_
    // unchanged. A scripted 1000 for a request of 480 gives 480, so the caller's buffer is not
    // overrun.
    if (!script.empty()) {
        const long scripted = script.front();
        script.pop_front();
        return scripted < 0 ? scripted : static_cast<snd_pcm_sframes_t>(std::min<snd_pcm_uframes_t>(
                                             static_cast<snd_pcm_uframes_t>(scripted), size));
    }
    switch (state_) {
    case SND_PCM_STATE_XRUN:
        return -EPIPE;
    case SND_PCM_STATE_SUSPENDED:
        return -ESTRPIPE;
    case SND_PCM_STATE_DISCONNECTED:
        return -ENODEV;
    case SND_PCM_STATE_RUNNING:
        break;
    case SND_PCM_STATE_PREPARED:
        if (stream_ == SND_PCM_STREAM_CAPTURE) {
            return -EAGAIN;
        }
        break;
    default:
        return -EBADFD;
    }
    const snd_pcm_uframes_t n = std::min(size, avail_locked());
    // A request for zero frames succeeds with 0; only a real request that finds no room or data
    // gets -EAGAIN.
    return n == 0 && size != 0 ? -EAGAIN : static_cast<snd_pcm_sframes_t>(n);
}

snd_pcm_sframes_t Pcm::do_writei(const void *buffer, snd_pcm_uframes_t size) {
    SpinGuard guard(lock_);
    if (stream_ != SND_PCM_STREAM_PLAYBACK) {
        return -EINVAL;
    }
    const snd_pcm_sframes_t moved = transfer_size_locked(writei_script_, size);
    if (moved < 0) {
        return moved;
    }
    const auto n = static_cast<snd_pcm_uframes_t>(moved);
    const auto *samples = static_cast<const int16_t *>(buffer);
    written_.insert(written_.end(), samples, samples + n * channels_);
    appl_ptr_ += n;
    if (write_times_.size() + 2 <= write_times_.capacity()) {
        write_times_.push_back(written_.size() / std::max(1U, channels_));
        write_times_.push_back(now_ns());
    }
    // Tested after appl_ptr_ counts this write but before auto-consume sets hw_ptr_ equal to it,
    // which would make the difference 0.
    if (state_ == SND_PCM_STATE_PREPARED && appl_ptr_ - hw_ptr_ >= start_threshold_) {
        state_ = SND_PCM_STATE_RUNNING;
    }
    if (clock_ == Clock::kAutoConsume) {
        hw_ptr_ = appl_ptr_;
    }
    update_poll_locked();
    return static_cast<snd_pcm_sframes_t>(n);
}

snd_pcm_sframes_t Pcm::do_readi(void *buffer, snd_pcm_uframes_t size) {
    SpinGuard guard(lock_);
    if (stream_ != SND_PCM_STREAM_CAPTURE) {
        return -EINVAL;
    }
    const snd_pcm_sframes_t moved = transfer_size_locked(readi_script_, size);
    if (moved < 0) {
        return moved;
    }
    const auto n = static_cast<snd_pcm_uframes_t>(moved);
    auto *out = static_cast<int16_t *>(buffer);
    for (size_t i = 0; i < n * channels_; ++i) {
        // Reached when a scripted result promises more than was delivered: the rest is filled with
        // silence and the tail never passes the head.
        if (pending_size() == 0) {
            out[i] = 0;
        } else {
            out[i] = pending_[pending_slot(pending_tail_)];
            ++pending_tail_;
        }
    }
    frames_read_ += n;
    update_poll_locked();
    return static_cast<snd_pcm_sframes_t>(n);
}

int Pcm::do_poll_count() { return caps_.poll_count; }

// Fills up to poll_count entries with the same descriptor, so all of them wake together. The
// maximum with 0 comes before the cast, which would turn a negative count into a huge one.
int Pcm::do_poll_descriptors(struct pollfd *pfds, unsigned int space) {
    const unsigned int n = std::min(space, static_cast<unsigned int>(std::max(caps_.poll_count, 0)));
    for (unsigned int i = 0; i < n; ++i) {
        pfds[i].fd = efd_;
        pfds[i].events = POLLIN;  // an eventfd is readable while the PCM has events
        pfds[i].revents = 0;
    }
    return static_cast<int>(n);
}

int Pcm::do_revents(struct pollfd *, unsigned int, unsigned short *revents) {
    SpinGuard guard(lock_);
    // A stuck mask wins over the script and uses none of it up.
    if (stuck_revents_ >= 0) {
        *revents = static_cast<unsigned short>(stuck_revents_);
        return 0;
    }
    if (!revents_script_.empty()) {
        *revents = revents_script_.front();
        revents_script_.pop_front();
    } else {
        *revents = model_revents_locked();
    }
    // Taking the last scripted entry may leave nothing to report, and the eventfd must then go
    // quiet or poll would keep waking.
    update_poll_locked();
    return 0;
}

}  // namespace fake
