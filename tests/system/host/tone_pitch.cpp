// tone-pitch: the pitch and the continuity of a recorded sine tone.
//
//   tone-pitch WAV FROM_S TO_S EXPECTED_HZ
//
// Finds the tone's rising zero crossings between FROM_S and TO_S (seconds
// into a 16-bit PCM WAV file, mono or the first channel of several), each
// placed between its two samples by linear interpolation, and prints
//
//   hz=F error_ppm=E cycles=N worst_cycle=W silent=S
//
// F is the frequency of the least-squares line through the crossings (at
// the file's nominal rate), E its distance from EXPECTED_HZ in ppm, W the
// largest departure of one cycle's length from the line's, in samples: a
// lost or doubled sample, a gap or a click moves a crossing by a sample or
// more, while a resampled tone's cycles stay within a few hundredths.  S
// counts the stretches of 10 ms or more below a twentieth of the peak.
// Exit status 2 for a file it cannot read or a window that holds nothing.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A 16-bit PCM WAV file read in blocks: an hour's recording is 345 MB, and
// the guest that judges it keeps its files in memory as well.
struct Wav {
    std::FILE *file = nullptr;
    unsigned rate = 0;
    unsigned channels = 0;
    long data_at = 0;         // offset of the first sample
    std::size_t frames = 0;   // whole frames in the data chunk (as far as the file goes)
    ~Wav() {
        if (file != nullptr) std::fclose(file);
    }
};

uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Walks the RIFF chunks: "fmt " for the format, "data" for the samples.
bool open_wav(const char *path, Wav &w, std::string &error) {
    w.file = std::fopen(path, "rb");
    if (w.file == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    std::fseek(w.file, 0, SEEK_END);
    const long size_of_file = std::ftell(w.file);
    std::rewind(w.file);
    unsigned char head[16];
    if (std::fread(head, 1, 12, w.file) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
        error = "not a WAV file";
        return false;
    }
    unsigned bits = 0;
    while (std::fread(head, 1, 8, w.file) == 8) {
        const uint32_t size = le32(head + 4);
        const long body = std::ftell(w.file);
        if (std::memcmp(head, "fmt ", 4) == 0 && size >= 16) {
            if (std::fread(head, 1, 16, w.file) != 16) break;
            if (le16(head) != 1) {
                error = "not PCM";
                return false;
            }
            w.channels = le16(head + 2);
            w.rate = le32(head + 4);
            bits = le16(head + 14);
        } else if (std::memcmp(head, "data", 4) == 0) {
            if (bits != 16 || w.channels == 0) {
                error = "not 16-bit PCM";
                return false;
            }
            const auto len = std::min<std::size_t>(size, static_cast<std::size_t>(size_of_file - body));
            w.data_at = body;
            w.frames = len / (2u * w.channels);
            return w.rate != 0;
        }
        if (std::fseek(w.file, body + static_cast<long>(size) + static_cast<long>(size & 1u), SEEK_SET) != 0) break;
    }
    error = "no data chunk";
    return false;
}

// Calls each(sample) for the first channel of frames [first, last).
template <typename Each>
bool for_each_sample(Wav &w, std::size_t first, std::size_t last, Each each) {
    const std::size_t frame = 2u * w.channels;
    if (std::fseek(w.file, w.data_at + static_cast<long>(first * frame), SEEK_SET) != 0) return false;
    std::vector<unsigned char> block(frame * 65536);
    for (std::size_t at = first; at < last;) {
        const std::size_t want = std::min<std::size_t>(65536, last - at);
        if (std::fread(block.data(), frame, want, w.file) != want) return false;
        for (std::size_t i = 0; i < want; ++i) {
            each(static_cast<int16_t>(le16(block.data() + frame * i)));
        }
        at += want;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tone-pitch WAV FROM_S TO_S EXPECTED_HZ\n");
        return 2;
    }
    Wav w;
    std::string error;
    if (!open_wav(argv[1], w, error)) {
        std::fprintf(stderr, "tone-pitch: %s: %s\n", argv[1], error.c_str());
        return 2;
    }
    const double from_s = std::atof(argv[2]), to_s = std::atof(argv[3]), expected = std::atof(argv[4]);
    const auto first = static_cast<std::size_t>(std::max(0.0, from_s * w.rate));
    const auto last = std::min(static_cast<std::size_t>(std::max(0.0, to_s * w.rate)), w.frames);
    if (last <= first + 1 || expected <= 0) {
        std::fprintf(stderr, "tone-pitch: %s holds nothing from %g to %g s\n", argv[1], from_s, to_s);
        return 2;
    }
    int peak = 0;
    if (!for_each_sample(w, first, last, [&](int16_t v) { peak = std::max(peak, std::abs(static_cast<int>(v))); })) {
        std::fprintf(stderr, "tone-pitch: %s: a read failed\n", argv[1]);
        return 2;
    }
    const std::size_t n = last - first;
    std::vector<double> crossings;
    const double quiet_limit = peak / 20.0;
    const std::size_t quiet_run = w.rate / 100;
    std::size_t quiet = 0;
    unsigned silent = 0;
    std::size_t i = 0;
    int prev = 0;
    const bool read = for_each_sample(w, first, last, [&](int16_t v) {
        const int now = v;
        if (i > 0 && prev < 0 && now >= 0) {
            crossings.push_back(static_cast<double>(i - 1) + static_cast<double>(-prev) / (now - prev));
        }
        if (i > 0) {
            if (std::abs(now) < quiet_limit) {
                if (++quiet == quiet_run) {
                    ++silent;
                }
            } else {
                quiet = 0;
            }
        }
        prev = now;
        ++i;
    });
    if (!read) {
        std::fprintf(stderr, "tone-pitch: %s: a read failed\n", argv[1]);
        return 2;
    }
    if (crossings.size() < 3 || peak == 0) {
        std::printf("hz=0 error_ppm=1000000 cycles=0 worst_cycle=%zu silent=%u\n", n, silent);
        return 0;
    }
    // The line k -> crossing k: its slope is the cycle's length in samples.
    const double count = static_cast<double>(crossings.size());
    const double mean_k = (count - 1) / 2;
    double mean_x = 0;
    for (const double x : crossings) mean_x += x;
    mean_x /= count;
    double sxx = 0, sxy = 0;
    for (std::size_t k = 0; k < crossings.size(); ++k) {
        const double dk = static_cast<double>(k) - mean_k;
        sxx += dk * dk;
        sxy += dk * (crossings[k] - mean_x);
    }
    const double cycle = sxy / sxx;
    double worst = 0;
    for (std::size_t k = 1; k < crossings.size(); ++k) {
        worst = std::max(worst, std::fabs(crossings[k] - crossings[k - 1] - cycle));
    }
    const double hz = w.rate / cycle;
    std::printf("hz=%.4f error_ppm=%.1f cycles=%zu worst_cycle=%.3f silent=%u\n", hz, (hz / expected - 1) * 1e6,
                crossings.size() - 1, worst, silent);
    return 0;
}
