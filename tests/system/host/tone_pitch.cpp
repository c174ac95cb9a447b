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
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Wav {
    unsigned rate = 0;
    unsigned channels = 0;
    std::vector<int16_t> first_channel;
};

uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads the RIFF chunks: "fmt " for the format, "data" for the samples.
bool read_wav(const char *path, Wav &w, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
        error = "not a WAV file";
        return false;
    }
    unsigned bits = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = le32(b.data() + at + 4);
        const std::size_t body = at + 8;
        const std::size_t len = std::min<std::size_t>(size, b.size() - body);
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && len >= 16) {
            if (le16(b.data() + body) != 1) {
                error = "not PCM";
                return false;
            }
            w.channels = le16(b.data() + body + 2);
            w.rate = le32(b.data() + body + 4);
            bits = le16(b.data() + body + 14);
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            if (bits != 16 || w.channels == 0) {
                error = "not 16-bit PCM";
                return false;
            }
            const std::size_t frames = len / (2u * w.channels);
            w.first_channel.resize(frames);
            for (std::size_t i = 0; i < frames; ++i) {
                w.first_channel[i] = static_cast<int16_t>(le16(b.data() + body + 2u * w.channels * i));
            }
            return w.rate != 0;
        }
        at = body + size + (size & 1u);
    }
    error = "no data chunk";
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tone-pitch WAV FROM_S TO_S EXPECTED_HZ\n");
        return 2;
    }
    Wav w;
    std::string error;
    if (!read_wav(argv[1], w, error)) {
        std::fprintf(stderr, "tone-pitch: %s: %s\n", argv[1], error.c_str());
        return 2;
    }
    const double from_s = std::atof(argv[2]), to_s = std::atof(argv[3]), expected = std::atof(argv[4]);
    const auto first = static_cast<std::size_t>(std::max(0.0, from_s * w.rate));
    const auto last = std::min(static_cast<std::size_t>(std::max(0.0, to_s * w.rate)), w.first_channel.size());
    if (last <= first + 1 || expected <= 0) {
        std::fprintf(stderr, "tone-pitch: %s holds nothing from %g to %g s\n", argv[1], from_s, to_s);
        return 2;
    }
    const int16_t *s = w.first_channel.data() + first;
    const std::size_t n = last - first;
    int peak = 0;
    for (std::size_t i = 0; i < n; ++i) {
        peak = std::max(peak, std::abs(static_cast<int>(s[i])));
    }
    std::vector<double> crossings;
    const double quiet_limit = peak / 20.0;
    const std::size_t quiet_run = w.rate / 100;
    std::size_t quiet = 0;
    unsigned silent = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const int prev = s[i - 1], now = s[i];
        if (prev < 0 && now >= 0) {
            crossings.push_back(static_cast<double>(i - 1) + static_cast<double>(-prev) / (now - prev));
        }
        if (std::abs(now) < quiet_limit) {
            if (++quiet == quiet_run) {
                ++silent;
            }
        } else {
            quiet = 0;
        }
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
