// The fake host services (see fake_host.h).
#include "fake_host.h"

#include <algorithm>
#include <cstdio>

#include "alsa_usb_host_services.h"
#include "fake_alsa.h"

namespace fake {

// Serves the host's C entry points from one Host object and a set of in-memory sample rings. The
// extern "C" functions forward to Host for setup calls, which are recorded and answered from
// scripts, and straight to a Fifo for transfers, which take no lock. A Fifo keeps running totals
// in head_ and tail_; their difference is the fill level, and each side stores only its own total.
// Host's lock is not recursive, so its methods call record, fifo or fifo_of before taking it
// themselves.
Fifo::Fifo(uint32_t location, uint32_t capacity) : location_(location), capacity_(capacity), ring_(capacity) {}

// Meant for the reading side: acquire on head_ pairs with the release in write and push, so the
// samples counted here are already in the ring.
uint32_t Fifo::available() const {
    const int64_t reported = report_available.load();
    if (reported >= 0) {
        return static_cast<uint32_t>(reported);
    }
    return static_cast<uint32_t>(head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed));
}

uint32_t Fifo::room() const {
    const int64_t reported = report_room.load();
    if (reported >= 0) {
        return static_cast<uint32_t>(reported);
    }
    const uint64_t used = head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire);
    return capacity_ - static_cast<uint32_t>(used);
}

// Checks against the real fill level, not report_available, so an overstated report shows up as
// misuse. With 100 samples present, a read of 160 copies 100, leaves the last 60 of dst untouched
// and counts one misuse.
void Fifo::read(int16_t *dst, uint32_t count) {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t have = head_.load(std::memory_order_acquire) - tail;
    if (count > have) {
        ++misuse;
        count = static_cast<uint32_t>(have);
    }
    for (uint32_t i = 0; i < count; ++i) {
        dst[i] = ring_[slot(tail + i)];
    }
    // Stored after the copy, since it hands the slots back to the writer, which may overwrite them
    // at once.
    tail_.store(tail + count, std::memory_order_release);
    ++reads;
    samples_read += count;
}

void Fifo::write(const int16_t *src, uint32_t count) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    // With a capacity of 3840, a head of 5000 and a tail of 1400, 3600 samples are in use and 240
    // fit; the first goes to slot 5000 % 3840 = 1160.
    const uint64_t space = capacity_ - (head - tail_.load(std::memory_order_acquire));
    if (count > space) {
        ++misuse;
        count = static_cast<uint32_t>(space);
    }
    for (uint32_t i = 0; i < count; ++i) {
        ring_[slot(head + i)] = src[i];
    }
    head_.store(head + count, std::memory_order_release);
    ++writes;
    samples_written += count;
}

// Shares the writing side with write, so the two must not run at once. What does not fit is
// dropped without counting as misuse, and the write counters stay still.
void Fifo::push(const std::vector<int16_t> &samples) {
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t space = capacity_ - (head - tail_.load(std::memory_order_acquire));
    const size_t count = static_cast<size_t>(std::min<uint64_t>(space, samples.size()));
    for (size_t i = 0; i < count; ++i) {
        ring_[slot(head + i)] = samples[i];
    }
    head_.store(head + count, std::memory_order_release);
}

// Takes what was there when head was loaded; samples written meanwhile stay for the next call.
std::vector<int16_t> Fifo::pop_all() {
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t head = head_.load(std::memory_order_acquire);
    std::vector<int16_t> out;
    for (uint64_t i = tail; i < head; ++i) {
        out.push_back(ring_[slot(i)]);
    }
    tail_.store(head, std::memory_order_release);
    return out;
}

Host &Host::get() {
    static Host host;
    return host;
}

// Destroys the FIFOs, so pointers from add_fifo and handles from dspfifo_init are dead afterwards;
// no pump may still be using one.
void Host::reset() {
    SpinGuard guard(lock_);
    shm_results_.clear();
    answers_.clear();
    fifos_.clear();
    calls_.clear();
    recording_ = true;
}

void Host::script_sharedmem_init(std::vector<int> results) {
    SpinGuard guard(lock_);
    shm_results_.insert(shm_results_.end(), results.begin(), results.end());
}

// Appended without replacing: do_request takes the first match, so the earliest answer for an id
// holds until reset.
void Host::answer(uint32_t param_id, Answer answer) {
    SpinGuard guard(lock_);
    answers_.emplace_back(param_id, answer);
}

Fifo *Host::add_fifo(uint32_t location, uint32_t capacity) {
    SpinGuard guard(lock_);
    // Held by pointer, so a FIFO keeps its address when the vector grows.
    fifos_.push_back(std::make_unique<Fifo>(location, capacity));
    return fifos_.back().get();
}

Fifo *Host::fifo(uint32_t location) const {
    SpinGuard guard(lock_);
    for (const auto &fifo : fifos_) {
        if (fifo->location() == location) {
            return fifo.get();
        }
    }
    return nullptr;
}

// Compares addresses without following the handle, so null or unknown handles simply give nullptr.
Fifo *Host::fifo_of(void *handle) const {
    SpinGuard guard(lock_);
    for (const auto &fifo : fifos_) {
        if (fifo.get() == handle) {
            return fifo.get();
        }
    }
    return nullptr;
}

// For an id of 5 the answer is status 0 with location 0x1500 and value 5, and dspfifo_init then
// finds the FIFO at that location.
void Host::offer_unit(uint32_t ssr_id, uint32_t ssw_id, uint32_t capacity) {
    for (const uint32_t id : {ssr_id, ssw_id}) {
        answer(id, Answer{0, location_for(id), id});
        add_fifo(location_for(id), capacity);
    }
}

std::vector<std::string> Host::calls() const {
    SpinGuard guard(lock_);
    return calls_;
}

int Host::count(const std::string &name) const {
    int n = 0;
    for (const std::string &call : calls()) {
        // Matches the whole first word: "dspfifo_init" counts "dspfifo_init 0x1500", but "dspfifo"
        // does not.
        n += call.compare(0, name.size(), name) == 0 && (call.size() == name.size() || call[name.size()] == ' ');
    }
    return n;
}

void Host::record(std::string call) {
    SpinGuard guard(lock_);
    if (recording_) {
        calls_.push_back(std::move(call));
    }
}

int Host::do_sharedmem_init() {
    // Recorded before the guard below, because record takes the same lock and would spin forever
    // under it.
    record("sharedmem_init");
    SpinGuard guard(lock_);
    if (shm_results_.empty()) {
        return 0;
    }
    const int result = shm_results_.front();
    shm_results_.erase(shm_results_.begin());
    return result;
}

int Host::do_request(int16_t unit_id, uint32_t param_id, uint32_t request, uint32_t value_array[2]) {
    char text[96];
    std::snprintf(text, sizeof text, "p_duasync_UnitGetReq %d %u 0x%x", unit_id, param_id, request);
    record(text);
    SpinGuard guard(lock_);
    for (const auto &[id, answer] : answers_) {
        if (id == param_id) {
            value_array[0] = answer.value0;
            value_array[1] = answer.value1;
            return answer.status;
        }
    }
    // An id without an answer leaves value_array as the caller passed it.
    return -1;
}

// Repeated calls for a location give the same FIFO, with its samples and counters intact.
void *Host::do_init(uint32_t location) {
    char text[64];
    std::snprintf(text, sizeof text, "dspfifo_init 0x%x", location);
    record(text);
    Fifo *found = fifo(location);
    if (found != nullptr) {
        found->released = false;
    }
    return found;
}

void Host::do_deinit(void *handle) {
    Fifo *fifo = fifo_of(handle);
    char text[64];
    if (fifo != nullptr) {
        std::snprintf(text, sizeof text, "dspfifo_deinit 0x%x", fifo->location());
        // Only marked, not freed, so later use of the handle can be counted by note_use.
        fifo->released = true;
    } else {
        std::snprintf(text, sizeof text, "dspfifo_deinit %s", handle == nullptr ? "0" : "unknown");
    }
    record(text);
}

}  // namespace fake

namespace {

void note_use(fake::Fifo *fifo) {
    if (fifo->released.load()) {
        ++fifo->used_after_release;
    }
}

}  // namespace

extern "C" {

int sharedmem_init(ShmHandle *) { return fake::Host::get().do_sharedmem_init(); }

int p_duasync_UnitGetReq(int16_t unit_id, uint32_t param_id, uint32_t request, uint32_t value_array[2]) {
    return fake::Host::get().do_request(unit_id, param_id, request, value_array);
}

DspFifoHandle dspfifo_init(ShmHandle *, uint32_t location) { return fake::Host::get().do_init(location); }

void dspfifo_deinit(DspFifoHandle fifo) { fake::Host::get().do_deinit(fifo); }

uint32_t dspfifo_samples_available(DspFifoHandle fifo) {
    auto *f = static_cast<fake::Fifo *>(fifo);
    note_use(f);
    ++f->available_calls;
    return f->available();
}

int dspfifo_read(DspFifoHandle fifo, int16_t *dst, uint32_t count) {
    note_use(static_cast<fake::Fifo *>(fifo));
    // The result is 0 even when the read was cut short; only the misuse counter tells.
    static_cast<fake::Fifo *>(fifo)->read(dst, count);
    return 0;
}

uint32_t dspfifo_samples_free(DspFifoHandle fifo) {
    auto *f = static_cast<fake::Fifo *>(fifo);
    note_use(f);
    ++f->room_calls;
    return f->room();
}

int dspfifo_write(DspFifoHandle fifo, const int16_t *src, uint32_t count) {
    note_use(static_cast<fake::Fifo *>(fifo));
    static_cast<fake::Fifo *>(fifo)->write(src, count);
    return 0;
}

}  // extern "C"
