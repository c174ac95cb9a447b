// HostUnit: the host's side of one unit while it streams, the part an
// audio engine's processing unit would play.  It keeps the unit's SSW ring
// topped up from the chosen source (tone, file, the microphone, silence)
// and drains its SSR ring into the recording, the level meter and, for
// loopback, back into SSW.  It also counts what the library's pumps moved:
// the samples the playback pump took from SSW and the capture pump put
// into SSR.
//
// It is the writer of SSW and the reader of SSR, opposite the library's
// pumps, and runs on the program's main thread: no lock, no allocation
// after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "app/audio.h"
#include "app/options.h"
#include "services/sample_ring.h"

namespace alsa_usb_host {

struct HostUnitSetup {
    int unit = 0;
    SampleRing *ssw = nullptr;
    SampleRing *ssr = nullptr;
    uint32_t play_rate = 0;
    uint32_t cap_rate = 0;
    Source source = Source::kSilence;
    double tone_hz = 0;
    SoundFileReader *file = nullptr;  // Source::kFile: this unit's own reader
    WavWriter *recorder = nullptr;    // may be null
};

class HostUnit {
public:
    explicit HostUnit(const HostUnitSetup &setup);

    // One turn: drain SSR, top SSW up.  Called every few milliseconds.
    void service();

    int unit() const { return setup_.unit; }
    uint32_t play_period() const { return play_period_; }
    uint32_t cap_period() const { return cap_period_; }
    // Samples the playback pump has taken from SSW / the capture pump has
    // put into SSR since construction.
    uint64_t samples_out() const { return samples_out_; }
    uint64_t samples_in() const { return samples_in_; }
    // Fill levels now, in percent of each ring.
    int ssw_fill_percent() const;
    int ssr_fill_percent() const;
    // True once a --play file is used up and SSW is empty.
    bool source_finished() const;
    bool recording_failed() const { return recording_failed_; }
    PeakMeter &meter() { return meter_; }

private:
    void count_moved();
    void drain_ssr();
    void fill_ssw();

    HostUnitSetup setup_;
    uint32_t play_period_;
    uint32_t cap_period_;
    uint32_t ssw_target_;  // SSW is kept this full: four periods
    std::unique_ptr<ToneSource> tone_;
    std::vector<int16_t> scratch_;
    std::vector<int16_t> loop_;  // microphone samples waiting for SSW
    std::size_t loop_fill_ = 0;
    uint32_t last_ssw_read_;
    uint32_t last_ssr_write_;
    uint64_t samples_out_ = 0;
    uint64_t samples_in_ = 0;
    uint64_t samples_written_ = 0;  // into SSW by this side
    bool file_done_ = false;
    bool recording_failed_ = false;
    PeakMeter meter_;
};

}  // namespace alsa_usb_host
