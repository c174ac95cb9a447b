// A stand-in for the host process's services: shared memory, unit
// parameter requests and the sample FIFOs.
//
// The host-thread services (sharedmem_init, p_duasync_UnitGetReq,
// dspfifo_init, dspfifo_deinit) are scripted and recorded.  The FIFOs are
// real lock-free single-producer/single-consumer rings, so a pump and the
// test can work on one at the same time; their transfer services only bump
// atomic counters, so they neither lock nor allocate while a pump streams.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fake {

class Fifo {
public:
    Fifo(uint32_t location, uint32_t capacity);
    uint32_t location() const { return location_; }
    uint32_t capacity() const { return capacity_; }

    // The services (library side).
    uint32_t available() const;
    uint32_t room() const;
    void read(int16_t *dst, uint32_t count);
    void write(const int16_t *src, uint32_t count);

    // The host unit's side.
    void push(const std::vector<int16_t> &samples);  // as much as fits
    std::vector<int16_t> pop_all();

    // When set (>= 0), what the services report instead of the real counts.
    std::atomic<int64_t> report_available{-1};
    std::atomic<int64_t> report_room{-1};

    std::atomic<uint64_t> available_calls{0};
    std::atomic<uint64_t> room_calls{0};
    std::atomic<uint64_t> reads{0};
    std::atomic<uint64_t> writes{0};
    std::atomic<uint64_t> samples_read{0};
    std::atomic<uint64_t> samples_written{0};
    std::atomic<bool> released{false};  // by dspfifo_deinit; dspfifo_init of its location clears it
    // Transfer services called on the FIFO while it stood released.
    std::atomic<uint64_t> used_after_release{0};
    // A read or write of more than the FIFO could give or take.
    std::atomic<uint64_t> misuse{0};

private:
    // The ring slot of a running sample count: below capacity_, so it fits
    // size_t on 32-bit targets too.
    size_t slot(uint64_t position) const { return static_cast<size_t>(position % capacity_); }

    const uint32_t location_;
    const uint32_t capacity_;
    std::vector<int16_t> ring_;
    alignas(64) std::atomic<uint64_t> head_{0};  // total samples written
    alignas(64) std::atomic<uint64_t> tail_{0};  // total samples read
};

struct Answer {
    int status;
    uint32_t value0;
    uint32_t value1;
};

class Host {
public:
    static Host &get();
    void reset();

    // Results of the coming sharedmem_init calls, then 0.
    void script_sharedmem_init(std::vector<int> results);
    // What p_duasync_UnitGetReq answers for a parameter id (unknown ids: -1, 0).
    void answer(uint32_t param_id, Answer answer);
    // A FIFO that dspfifo_init makes for this location; unknown locations give 0.
    Fifo *add_fifo(uint32_t location, uint32_t capacity = 8 * 480);
    Fifo *fifo(uint32_t location) const;
    Fifo *fifo_of(void *handle) const;
    // Sets answers and FIFOs for a unit: SSR at ssr_id, SSW at ssw_id.
    void offer_unit(uint32_t ssr_id, uint32_t ssw_id, uint32_t capacity = 8 * 480);

    std::vector<std::string> calls() const;
    int count(const std::string &name) const;
    void set_recording(bool on) { recording_ = on; }

    // Internal: the service implementations.
    int do_sharedmem_init();
    int do_request(int16_t unit_id, uint32_t param_id, uint32_t request, uint32_t value_array[2]);
    void *do_init(uint32_t location);
    void do_deinit(void *handle);

private:
    Host() = default;
    void record(std::string call);
    std::vector<int> shm_results_;
    std::vector<std::pair<uint32_t, Answer>> answers_;
    std::vector<std::unique_ptr<Fifo>> fifos_;
    std::vector<std::string> calls_;
    std::atomic<bool> recording_{true};
    mutable std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
};

// Locations the helpers above give the SSR and SSW FIFOs of parameter ids.
constexpr uint32_t location_for(uint32_t param_id) { return 0x1000U + param_id * 0x100U; }

}  // namespace fake
