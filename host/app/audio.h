// The host unit's sound: a sine tone, sound files read and written with
// libsndfile, and a peak meter for the microphone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sf_private_tag;

namespace alsa_usb_host {

// A continuous sine at `hz`, `dbfs` below full scale.
class ToneSource {
public:
    ToneSource(double hz, uint32_t rate, double dbfs);
    void fill(int16_t *dst, std::size_t count);

private:
    double step_;   // radians per sample
    double phase_ = 0;
    double amplitude_;
};

// A sound file, mixed down to mono 16-bit samples.
class SoundFileReader {
public:
    static std::unique_ptr<SoundFileReader> open(const std::string &path, std::string &error);
    ~SoundFileReader();
    SoundFileReader(const SoundFileReader &) = delete;
    SoundFileReader &operator=(const SoundFileReader &) = delete;

    uint32_t rate() const { return rate_; }
    int channels() const { return channels_; }
    // Up to count mono samples; fewer only at the end of the file.
    std::size_t read(int16_t *dst, std::size_t count);

private:
    SoundFileReader(sf_private_tag *file, uint32_t rate, int channels);
    sf_private_tag *file_;
    uint32_t rate_;
    int channels_;
    std::vector<int16_t> frames_;  // interleaved scratch for mixing down
};

// A mono 16-bit WAV file being written.
class WavWriter {
public:
    static std::unique_ptr<WavWriter> create(const std::string &path, uint32_t rate, std::string &error);
    ~WavWriter();  // completes the header
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    // False once a write has failed (disk full and the like).
    bool write(const int16_t *src, std::size_t count);
    uint64_t samples() const { return samples_; }
    const std::string &path() const { return path_; }

private:
    WavWriter(sf_private_tag *file, std::string path) : file_(file), path_(std::move(path)) {}
    sf_private_tag *file_;
    std::string path_;
    uint64_t samples_ = 0;
    bool failed_ = false;
};

// Whether `path` can be created or overwritten; a reason when not.  Checked
// before anything is opened, since the file itself is only created once the
// device's rate is known.
bool can_write_file(const std::string &path, std::string &error);

// The highest absolute sample since the last take(), as arecord -V shows it.
class PeakMeter {
public:
    void add(const int16_t *samples, std::size_t count);
    // The peak (0..32768) since the last take, and restart.
    int take();
    int highest() const { return highest_; }  // over the whole run

private:
    int peak_ = 0;
    int highest_ = 0;
};

// "#########.........  45%": a bar of `width` characters and the percentage
// of full scale.
std::string meter_bar(int peak, int width);
// Peak as dBFS text, "-6.0 dBFS", or "-inf dBFS" for silence.
std::string dbfs_text(int peak);

}  // namespace alsa_usb_host
