// The properties every fuzzed device description must keep (see
// fuzz_driver.h and device_input.h):
//   - the USB open gives 0, -1, -3 or -4;
//   - a failed open leaves no PCM or control handle open and the unit
//     without PCMs;
//   - a successful open leaves a setup the pumps run: both PCMs open,
//     interleaved S16_LE, at least one channel and a period that fits the
//     pumps' buffers, periods of 10 ms and buffers of 80 ms at the rate in
//     effect, and the unit table agreeing with the PCMs;
//   - connect starts both pumps, they stream, and close leaves the unit
//     empty;
//   - no PCM is used after close, and no descriptor or thread outlives the
//     input;
//   - the exported set_hw_params gives 0 or an error, and 0 only for mono
//     interleaved S16_LE with a 10 ms period at the rate in effect.
#include "fuzz_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alsa_usb.h"
#include "device_input.h"
#include "fake/fake_alsa.h"
#include "fake/fake_host.h"
#include "fake/fake_sleep.h"
#include "library_test.h"
#include "pump_rig.h"
#include "state/limits.h"
#include "state/unit_table.h"

namespace fuzz {
namespace {

int real_stdout = -1;
bool realtime = false;

[[noreturn]] void broken(const char *format, ...) __attribute__((format(printf, 1, 2)));
void broken(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized): started above
    va_end(args);
    std::fflush(stdout);
    std::fprintf(stderr, "device fuzz: property broken: %s\n", text);
    std::abort();
}

int count_entries(const char *dir) {
    DIR *d = opendir(dir);
    if (d == nullptr) {
        broken("cannot list %s", dir);
    }
    int n = 0;
    while (const dirent *entry = readdir(d)) {
        n += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(d);
    return n;
}

int open_descriptors() { return count_entries("/proc/self/fd"); }
int threads() { return count_entries("/proc/self/task"); }

void reset_everything() {
    fake::Alsa::get().reset();
    fake::Host::get().reset();
    fake::reset_sleeps();
    support::reset_library_state();
    fake::Alsa::get().set_recording(false);
    fake::Host::get().set_recording(false);
}

constexpr uint32_t kSsrId = 0x10;
constexpr uint32_t kSswId = 0x11;

// 10 ms and 80 ms at `rate`, without the 32-bit wrap of the library's
// arithmetic: what the device really runs.
uint64_t period_of(uint32_t rate) { return static_cast<uint64_t>(rate) * 10 / 1000; }
uint64_t buffer_of(uint32_t rate) { return static_cast<uint64_t>(rate) * 80 / 1000; }

void check_stream(const char *what, fake::Pcm *pcm, snd_pcm_t *slot, uint32_t rate, uint32_t frames, uint32_t bytes,
                  uint32_t channels) {
    if (pcm == nullptr || pcm->closed() || pcm->handle() != slot) {
        broken("%s: the unit's handle is not the open PCM", what);
    }
    if (!pcm->configured() || pcm->access() != SND_PCM_ACCESS_RW_INTERLEAVED ||
        pcm->format() != SND_PCM_FORMAT_S16_LE) {
        broken("%s: opened with access %d format %d", what, static_cast<int>(pcm->access()),
               static_cast<int>(pcm->format()));
    }
    if (pcm->channels() < 1 || pcm->channels() != channels) {
        broken("%s: %u channels on the device, %u in the unit table", what, pcm->channels(), channels);
    }
    if (pcm->rate() != rate) {
        broken("%s: the device runs at %u Hz, the host was told %u Hz", what, pcm->rate(), rate);
    }
    if (frames == 0 || frames > alsa_usb::kMaxPeriodFrames || pcm->period() != frames || frames != period_of(rate)) {
        broken("%s: period of %u frames in the unit, %lu on the device, %llu is 10 ms at %u Hz", what, frames,
               static_cast<unsigned long>(pcm->period()), static_cast<unsigned long long>(period_of(rate)), rate);
    }
    if (pcm->buffer() < 2 * pcm->period() || pcm->buffer() != buffer_of(rate)) {
        broken("%s: buffer of %lu frames, period %lu, 80 ms is %llu", what, static_cast<unsigned long>(pcm->buffer()),
               static_cast<unsigned long>(pcm->period()), static_cast<unsigned long long>(buffer_of(rate)));
    }
    if (bytes != channels * frames * 2 || bytes > alsa_usb::kMaxPeriodBytes) {
        broken("%s: period of %u bytes for %u channels of %u frames", what, bytes, channels, frames);
    }
}

void check_failed_open(int unit, int result) {
    using namespace alsa_usb;
    if (fake::Alsa::get().open_pcm_count() != 0) {
        broken("open gave %d and left %d PCMs open", result, fake::Alsa::get().open_pcm_count());
    }
    for (int u = 0; u < MAX_UNITS; ++u) {
        if (pcm_handle[u][kPlayback] != nullptr || pcm_handle[u][kCapture] != nullptr) {
            broken("open gave %d and unit %d holds a PCM handle", result, u);
        }
    }
    UnitStatus status{};
    libalsa_pcm_status(unit, &status);
    if (status.usb_open != 0) {
        broken("open gave %d and the status says the unit is open", result);
    }
}

void check_opened(int unit, const UsbRateConfig &rates) {
    using namespace alsa_usb;
    fake::Alsa &alsa = fake::Alsa::get();
    if (alsa.open_pcm_count() != 2) {
        broken("open succeeded with %d PCMs open", alsa.open_pcm_count());
    }
    fake::Pcm *play = nullptr;
    fake::Pcm *cap = nullptr;
    for (fake::Pcm *pcm : alsa.pcms()) {
        if (!pcm->closed()) {
            (pcm->stream() == SND_PCM_STREAM_PLAYBACK ? play : cap) = pcm;
        }
    }
    if (play == nullptr || cap == nullptr || play->name() != cap->name() ||
        play->name().compare(play->name().size() - 2, 2, "," + std::to_string(unit)) != 0) {
        broken("open succeeded without a playback and a capture PCM of device %d", unit);
    }
    check_stream("playback", play, pcm_handle[unit][kPlayback], rates.play_rate, play_period_frames[unit],
                 play_period_bytes[unit], play_channel_count[unit]);
    check_stream("capture", cap, pcm_handle[unit][kCapture], rates.cap_rate, cap_period_frames[unit],
                 cap_period_bytes[unit], cap_channel_count[unit]);
    UnitStatus status{};
    libalsa_pcm_status(unit, &status);
    if (status.usb_open != 1 || status.fifos_attached != 1) {
        broken("open succeeded and the status says usb_open %d, fifos_attached %d", status.usb_open,
               status.fifos_attached);
    }
}

// Lets the pumps run until each direction has moved a few periods, a pump
// has ended by itself, or a quarter of a second has passed.
void stream(int unit, const DeviceInput &input) {
    using namespace alsa_usb;
    fake::Pcm *play = fake::Pcm::of(pcm_handle[unit][kPlayback]);
    fake::Pcm *cap = fake::Pcm::of(pcm_handle[unit][kCapture]);
    play->set_clock(fake::Clock::kRealtime);
    cap->set_clock(fake::Clock::kRealtime);
    fake::Fifo *ssw = fake::Host::get().fifo(fake::location_for(kSswId));
    ssw->push(support::ramp(ssw->capacity()));
    setUSBpath(input.path_off ? 0 : 1, input.speaker_off ? 0 : 1);

    const int connected = libalsa_pcm_connect(unit);
    if (connected != 0) {
        broken("connect of an opened unit gave %d", connected);
    }
    if (input.path_off) {
        return;  // claimed without pumps
    }
    const size_t periods = 3;
    // A device that fails nothing streams, and gets time to show it.  (The
    // fake's clock moves rate / 1000 frames a millisecond: nothing at all
    // below 1000 Hz.)  Any other input gets a tenth of a second.
    const bool clock_moves = play->rate() >= 1000 && cap->rate() >= 1000;
    const bool must_stream = clock_moves && input.faults.empty() && !input.speaker_off;
    const bool streamed = fake::wait_until(
        [&] {
            UnitStatus status{};
            libalsa_pcm_status(unit, &status);
            if (status.playback_pump == PUMP_ENDED || status.capture_pump == PUMP_ENDED) {
                return true;
            }
            const bool played = play->written_frames() >= (8 + periods) * play->period();
            const bool captured = cap->frames_read() >= periods * cap->period();
            if (ssw->available() < ssw->capacity() / 2) {
                ssw->push(support::ramp(ssw->capacity() / 2));
            }
            (void)fake::Host::get().fifo(fake::location_for(kSsrId))->pop_all();
            return played && captured;
        },
        must_stream ? 2000 : 100);
    if (!streamed && must_stream) {
        broken("no pump ended and after 2 s %zu frames were played (%lu of prefill) and %zu captured",
               play->written_frames(), 8 * static_cast<unsigned long>(play->period()), cap->frames_read());
    }
}

void check_closed(int unit) {
    UnitStatus status{};
    libalsa_pcm_status(unit, &status);
    if (status.fifos_attached != 0 || status.usb_open != 0 || status.connected != 0 ||
        status.playback_pump != PUMP_NONE || status.capture_pump != PUMP_NONE) {
        broken("close left the unit with fifos %d, usb %d, connected %d, pumps %d/%d", status.fifos_attached,
               status.usb_open, status.connected, status.playback_pump, status.capture_pump);
    }
    if (fake::Alsa::get().open_pcm_count() != 0) {
        broken("close left %d PCMs open", fake::Alsa::get().open_pcm_count());
    }
    const auto misuse = fake::Alsa::get().misuse();
    if (!misuse.empty()) {
        broken("the library used a closed or null PCM: %s", misuse.front().c_str());
    }
}

// The exported mono setup on the first device of the first card: a result
// of 0 or below, and on success mono interleaved S16_LE with 10 ms periods.
void mono_setup(const DeviceInput &input) {
    if (input.cards.empty() || input.cards[0].devices.empty()) {
        return;
    }
    const fake::DeviceSpec &device = input.cards[0].devices[0];
    const std::string name = "hw:" + std::to_string(input.cards[0].number) + "," + std::to_string(device.number);
    const snd_pcm_stream_t direction = device.has_playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
    snd_pcm_t *pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), direction, SND_PCM_NONBLOCK) != 0) {
        return;
    }
    const int result = set_hw_params(pcm, input.play_rate_req);
    const fake::Pcm *fake_pcm = fake::Pcm::of(pcm);
    if (result > 0) {
        broken("set_hw_params gave %d", result);
    }
    if (result == 0 && (!fake_pcm->configured() || fake_pcm->access() != SND_PCM_ACCESS_RW_INTERLEAVED ||
                        fake_pcm->format() != SND_PCM_FORMAT_S16_LE || fake_pcm->channels() != 1 ||
                        fake_pcm->period() != period_of(fake_pcm->rate()) || fake_pcm->period() == 0)) {
        broken("set_hw_params gave 0 with access %d, format %d, %u channels, period %lu at %u Hz",
               static_cast<int>(fake_pcm->access()), static_cast<int>(fake_pcm->format()), fake_pcm->channels(),
               static_cast<unsigned long>(fake_pcm->period()), fake_pcm->rate());
    }
    (void)snd_pcm_close(pcm);
}

}  // namespace

bool init_driver() {
    if (std::getenv("ALSA_USB_FUZZ_VERBOSE") == nullptr) {
        std::fflush(stdout);
        real_stdout = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    realtime = support::realtime_allowed();
    return realtime;
}

void run_input(const uint8_t *data, size_t size) {
    const DeviceInput input = decode(data, size);
    reset_everything();
    const int fds_before = open_descriptors();
    const int threads_before = threads();

    fake::Alsa &alsa = fake::Alsa::get();
    for (const fake::CardSpec &card : input.cards) {
        alsa.add_card(card);
    }
    fake::Host::get().offer_unit(kSsrId, kSswId);
    const UeConfig ue{2, kSsrId, kSswId, static_cast<int8_t>(input.unit)};
    const int attached = libalsa_pcm_open(CARD_TYPE_CSS, nullptr, &ue);
    if (attached != 0) {
        broken("the FIFO attach gave %d", attached);
    }
    for (const Fault &fault : input.faults) {
        alsa.fail(fault.call, fault.code, fault.nth);
    }

    UsbRateConfig rates{input.play_rate_req, input.cap_rate_req, 0, 0};
    if (input.list_first) {
        const int listed = libalsa_pcm_open(0, &rates, &ue);
        if (listed != 0 && listed != -1 && listed != -3 && listed != -4) {
            broken("a walk with card type 0 gave %d", listed);
        }
        if (alsa.open_pcm_count() != 0 || fake::open_ctl_count() != 0) {
            broken("a walk with card type 0 left %d PCMs and %d controls open", alsa.open_pcm_count(),
                   fake::open_ctl_count());
        }
    }
    const int opened = libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue);
    if (opened != 0 && opened != -1 && opened != -3 && opened != -4) {
        broken("the USB open gave %d", opened);
    }
    if (fake::open_ctl_count() != 0) {
        broken("the USB open gave %d and left %d control handles open", opened, fake::open_ctl_count());
    }
    if (opened != 0) {
        check_failed_open(input.unit, opened);
    } else {
        check_opened(input.unit, rates);
        if (realtime) {
            stream(input.unit, input);
        }
    }
    const int closed = libalsa_pcm_close(input.unit);
    if (closed != 0) {
        broken("close gave %d", closed);
    }
    check_closed(input.unit);
    if (input.mono_setup) {
        mono_setup(input);
    }

    reset_everything();
    // The line writer ends after the close that released it; give it a moment.
    fake::wait_until([&] { return threads() <= threads_before; }, 1000);
    if (threads() != threads_before) {
        broken("%d threads before the input, %d after", threads_before, threads());
    }
    if (open_descriptors() != fds_before) {
        broken("%d descriptors open before the input, %d after", fds_before, open_descriptors());
    }
}

}  // namespace fuzz
