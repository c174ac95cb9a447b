/*
 * Fills one unit's entries in the library's tables by hand, with fake PCMs and FIFOs behind them,
 * and runs a pump function on a thread of its own. A test adds the card, builds the unit and then
 * starts the pump, which receives a pointer to the unit's g_ChannelInstance entry. The thread is
 * joined exactly once, either when it is seen to have ended or by cancel, which the destructor
 * also calls.
 */
#include "pump_rig.h"

#include <time.h>

#include "alsa_usb.h"
#include "state/unit_table.h"

namespace support {

void add_four_device_card(fake::Alsa &alsa) {
    fake::CardSpec card = fake::card(0, "Headset", "Acme USB Headset");
    for (int d = 1; d < MAX_UNITS; ++d) {
        fake::DeviceSpec device = card.devices[0];
        device.number = d;
        card.devices.push_back(device);
    }
    alsa.add_card(card);
}

// The period is 10 ms of frames: 48000 * 10 / 1000 = 480. The card must already have a device with
// this unit's number, because the PCMs are opened by name.
DirectUnit::DirectUnit(const UnitShape &shape) : unit(shape.unit), period(shape.rate * 10 / 1000) {
    using namespace alsa_usb;
    fake::Host &host = fake::Host::get();
    const std::string name = "hw:0," + std::to_string(unit);
    snd_pcm_t *p = nullptr;
    snd_pcm_t *c = nullptr;
    snd_pcm_open(&p, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    snd_pcm_open(&c, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    play = fake::Pcm::of(p);
    cap = fake::Pcm::of(c);
    play->configure(shape.play_channels, shape.rate, period, period * shape.buffer_periods);
    cap->configure(shape.cap_channels, shape.rate, period, period * shape.buffer_periods);
    // Units get separate id ranges: unit 0 uses 0x100 and 0x110, unit 3 uses 0x400 and 0x410.
    const uint32_t base = 0x100U * static_cast<uint32_t>(unit + 1);
    ssr = host.add_fifo(base, shape.fifo_capacity);
    ssw = host.add_fifo(base + 0x10, shape.fifo_capacity);

    pcm_handle[unit][kPlayback] = p;
    pcm_handle[unit][kCapture] = c;
    play_period_frames[unit] = cap_period_frames[unit] = period;
    // Two bytes per sample: 2 channels * 480 frames * 2 = 1920 bytes.
    play_period_bytes[unit] = shape.play_channels * period * 2;
    cap_period_bytes[unit] = shape.cap_channels * period * 2;
    play_channel_count[unit] = shape.play_channels;
    cap_channel_count[unit] = shape.cap_channels;
    channel_count[0] = shape.play_channels;
    channel_count[1] = shape.cap_channels;
    cssunit_read_fifo[unit] = ssr;
    cssunit_write_fifo[unit] = ssw;
    g_ChannelInstance[unit] = unit;
}

PumpThread::PumpThread(void *(*pump)(void *), int unit) {
    pthread_attr_t stack;
    pthread_attr_init(&stack);
    pthread_attr_setstacksize(&stack, PUMP_STACK_SIZE);
    // The argument points into a global table, so it stays valid however long the thread runs.
    pthread_create(&thread_, &stack, pump, &g_ChannelInstance[unit]);
    pthread_attr_destroy(&stack);
}

PumpThread::~PumpThread() { cancel(); }

bool PumpThread::ends_within(int timeout_ms) {
    return fake::wait_until(
        [this] {
            // After a successful join the thread id must not be used again, so joined_ is tested
            // first on each poll.
            if (!joined_ && pthread_tryjoin_np(thread_, &status_) == 0) {
                joined_ = true;
            }
            return joined_;
        },
        timeout_ms);
}

void *PumpThread::cancel() {
    if (!joined_) {
        pthread_cancel(thread_);
        pthread_join(thread_, &status_);
        joined_ = true;
    }
    return status_;
}

// Call it before the thread is joined, as it needs a valid thread id.
double PumpThread::cpu_seconds() const {
    clockid_t clock{};
    pthread_getcpuclockid(thread_, &clock);
    struct timespec ts {};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<int16_t> ramp(size_t count, int first) {
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i) {
        // ramp(3, 5) gives 5, 6, 7; values past 32767 wrap to negative ones.
        out[i] = static_cast<int16_t>(first + static_cast<int>(i));
    }
    return out;
}

}  // namespace support
