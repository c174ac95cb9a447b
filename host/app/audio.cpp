// Tone, sound files through libsndfile, and the peak meter.
#include "app/audio.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace alsa_usb_host {

// Generates, reads, writes and measures mono 16-bit sound. A tone or a file reader fills a
// caller's buffer block by block, a writer stores such blocks as WAV, and the meter gathers their
// peak for the two text functions. Reader and writer come from factories that return null with a
// reason in `error`, so an existing object holds an open libsndfile handle and closes it when
// destroyed. The tone's phase, the file positions and the running peaks carry over between calls.
ToneSource::ToneSource(double hz, uint32_t rate, double dbfs)
    : step_(2.0 * M_PI * hz / rate), amplitude_(32767.0 * std::pow(10.0, dbfs / 20.0)) {}

void ToneSource::fill(int16_t *dst, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // With `dbfs` at most 0 the product stays within ±32767 and fits 16 bits; -20 dBFS, for
        // instance, gives an amplitude of 3276.7.
        dst[i] = static_cast<int16_t>(std::lround(amplitude_ * std::sin(phase_)));
        phase_ += step_;
        // Wrapping keeps the phase small, so a long run loses no precision. One subtraction is
        // enough while the step is below a full turn, that is, `hz` below `rate`.
        if (phase_ >= 2.0 * M_PI) {
            phase_ -= 2.0 * M_PI;
        }
    }
}

std::unique_ptr<SoundFileReader> SoundFileReader::open(const std::string &path, std::string &error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (S_ISDIR(st.st_mode)) {
        error = "cannot read " + path + ": it is a directory";
        return nullptr;
    }
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        // No handle exists after a failed open, so the reason is asked for with a null one.
        error = "cannot read " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        sf_close(file);
        error = "cannot read " + path + ": no audio in it";
        return nullptr;
    }
    // The constructor is private, out of reach of std::make_unique. From here the object owns the
    // handle.
    return std::unique_ptr<SoundFileReader>(
        new SoundFileReader(file, static_cast<uint32_t>(info.samplerate), info.channels));
}

SoundFileReader::SoundFileReader(sf_private_tag *file, uint32_t rate, int channels)
    : file_(file), rate_(rate), channels_(channels) {}

SoundFileReader::~SoundFileReader() { sf_close(file_); }

std::size_t SoundFileReader::read(int16_t *dst, std::size_t count) {
    if (channels_ == 1) {
        return static_cast<std::size_t>(sf_read_short(file_, dst, static_cast<sf_count_t>(count)));
    }
    const auto channels = static_cast<std::size_t>(channels_);
    // The scratch keeps its capacity between calls, so repeated reads of the same size don't
    // allocate again.
    frames_.resize(count * channels);
    const auto frames = static_cast<std::size_t>(sf_readf_short(file_, frames_.data(), static_cast<sf_count_t>(count)));
    for (std::size_t f = 0; f < frames; ++f) {
        // Summed wider than 16 bits: a stereo frame of 30000 and 20000 adds up to 50000 before the
        // division gives 25000.
        long sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
            sum += frames_[f * channels + c];
        }
        dst[f] = static_cast<int16_t>(sum / static_cast<long>(channels));
    }
    return frames;
}

std::unique_ptr<WavWriter> WavWriter::create(const std::string &path, uint32_t rate, std::string &error) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        error = "cannot write " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    return std::unique_ptr<WavWriter>(new WavWriter(file, path));
}

WavWriter::~WavWriter() { sf_close(file_); }

bool WavWriter::write(const int16_t *src, std::size_t count) {
    // A failure is final: later calls write nothing and return false.
    if (failed_) {
        return false;
    }
    const sf_count_t n = sf_write_short(file_, src, static_cast<sf_count_t>(count));
    if (n != static_cast<sf_count_t>(count)) {
        failed_ = true;
    }
    // A short write still counts the samples that were taken; a negative result counts as none.
    samples_ += static_cast<uint64_t>(std::max<sf_count_t>(n, 0));
    return !failed_;
}

bool can_write_file(const std::string &path, std::string &error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = "cannot write " + path + ": it is a directory";
            return false;
        }
        if (access(path.c_str(), W_OK) != 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    const std::size_t slash = path.rfind('/');
    // "mic.wav" is checked against ".", "/mic.wav" against "/", and "out/mic.wav" against "out".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "cannot write " + path + ": no directory " + dir;
        return false;
    }
    if (access(dir.c_str(), W_OK) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void PeakMeter::add(const int16_t *samples, std::size_t count) {
    int peak = peak_;
    for (std::size_t i = 0; i < count; ++i) {
        // Widened to int first, as the magnitude of -32768 doesn't fit 16 bits.
        peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    }
    peak_ = peak;
    highest_ = std::max(highest_, peak);
}

// Clears only the interval's peak; the run's highest stays.
int PeakMeter::take() {
    const int peak = peak_;
    peak_ = 0;
    return peak;
}

std::string meter_bar(int peak, int width) {
    const int percent = static_cast<int>(std::lround(100.0 * peak / 32768.0));
    // A peak within 0..32768 keeps this within `width`, so the padding count below can't go
    // negative. Peak 16384 at width 18 gives 9 marks and 50%.
    const int filled = static_cast<int>(std::lround(static_cast<double>(width) * peak / 32768.0));
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(width - filled), '.');
    char text[16];
    std::snprintf(text, sizeof text, " %3d%%", percent);
    return bar + text;
}

std::string dbfs_text(int peak) {
    // Silence has no finite logarithm. Peak 16384 gives -6.0 dBFS, 32768 gives 0.0.
    if (peak <= 0) {
        return "-inf dBFS";
    }
    char text[24];
    std::snprintf(text, sizeof text, "%.1f dBFS", 20.0 * std::log10(peak / 32768.0));
    return text;
}

}  // namespace alsa_usb_host
