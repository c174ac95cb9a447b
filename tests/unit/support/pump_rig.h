// A unit put together directly in the unit table (without libalsa_pcm_open)
// on fake PCMs and fake FIFOs, and pump threads started by hand, so that a
// pump can be tested on its own before connect exists in the picture.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

#include "fake/fake_alsa.h"
#include "fake/fake_host.h"
#include "realtime.h"

namespace support {

struct UnitShape {
    int unit = 0;
    unsigned play_channels = 1;
    unsigned cap_channels = 1;
    unsigned rate = 48000;
    snd_pcm_uframes_t buffer_periods = 8;
    uint32_t fifo_capacity = 8 * 480;
};

// Adds card 0 "Headset" with PCM devices 0..3 (once per test).
void add_four_device_card(fake::Alsa &alsa);

class DirectUnit {
public:
    explicit DirectUnit(const UnitShape &shape);
    int unit;
    uint32_t period;
    fake::Pcm *play = nullptr;
    fake::Pcm *cap = nullptr;
    fake::Fifo *ssw = nullptr;
    fake::Fifo *ssr = nullptr;
};

class PumpThread {
public:
    // Starts `pump` for the unit on a PUMP_STACK_SIZE stack.
    PumpThread(void *(*pump)(void *), int unit);
    ~PumpThread();
    PumpThread(const PumpThread &) = delete;
    PumpThread &operator=(const PumpThread &) = delete;

    pthread_t id() const { return thread_; }
    // The thread ended by itself (it is joined then); waits up to timeout_ms.
    bool ends_within(int timeout_ms);
    // Cancels and joins; returns the exit value (PTHREAD_CANCELED, or null
    // when it had ended by itself).
    void *cancel();
    // CPU time the thread used so far, in seconds.
    double cpu_seconds() const;

private:
    pthread_t thread_{};
    bool joined_ = false;
    void *status_ = nullptr;
};

// count mono samples 1, 2, 3, ... from `first`.
std::vector<int16_t> ramp(size_t count, int first = 1);

}  // namespace support
