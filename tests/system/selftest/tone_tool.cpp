// tone-tool: makes and judges the test tones of the system self-test.
//
//   tone-tool gen OUT.wav rate=R channels=C seconds=S freq=F level=L [silence=T]
//       A sine at F Hz with peak L (0..1 of full scale) in every channel, plus
//       a low-level pseudo-random dither so that no stretch of the signal
//       repeats: a copy found in a recording then proves every sample, where a
//       pure tone would also match with a period missing. T seconds of
//       silence follow the tone.
//   tone-tool contains RECORDING PLAYED.wav
//       Exit 0 when all frames of PLAYED, its trailing silence left out,
//       appear bit-exact and contiguous in RECORDING (the devices add silence
//       around them, and may cut the end of a stream short).
//   tone-tool measure RECORDING freq=F level=L [channel=N]
//       Exit 0 when the sound in RECORDING, leading and trailing silence
//       left out, is a tone of F Hz (within 1 %) at peak level L (within 5 %
//       of full scale) with no silent gap in it.
//
// RECORDING is a WAV file, or raw S16_LE given as raw:RATE:CHANNELS:PATH.
// Run in the guest by the self-test; results are printed on one line.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

struct Sound {
    unsigned rate = 0;
    unsigned channels = 0;
    std::vector<int16_t> samples;  // interleaved
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "tone-tool: %s\n", what.c_str());
    std::exit(2);
}

std::vector<char> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t le32(const char *p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t le16(const char *p) {
    uint16_t v = 0;
    std::memcpy(&v, p, 2);
    return v;
}

void take_samples(Sound &s, const char *data, size_t bytes) {
    s.samples.resize(bytes / 2);
    std::memcpy(s.samples.data(), data, s.samples.size() * 2);
}

// A WAV file as arecord and aplay write it. arecord leaves the data size at
// its maximum when it is stopped early, so the data runs to the end of file.
Sound read_wav(const std::string &path) {
    const std::vector<char> f = read_all(path);
    if (f.size() < 12 || std::memcmp(f.data(), "RIFF", 4) != 0 || std::memcmp(f.data() + 8, "WAVE", 4) != 0)
        die(path + " is not a WAV file");
    Sound s;
    size_t pos = 12;
    while (pos + 8 <= f.size()) {
        const char *chunk = f.data() + pos;
        const size_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && pos + 24 <= f.size()) {
            if (le16(chunk + 8) != 1 || le16(chunk + 22) != 16) die(path + " is not 16-bit PCM");
            s.channels = le16(chunk + 10);
            s.rate = le32(chunk + 12);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (s.channels == 0) die(path + " has no fmt chunk before its data");
            take_samples(s, chunk + 8, std::min(size, f.size() - pos - 8));
            return s;
        }
        pos += 8 + size + (size & 1);
    }
    die(path + " has no data chunk");
}

Sound read_sound(const std::string &source) {
    if (source.rfind("raw:", 0) != 0) return read_wav(source);
    unsigned rate = 0, channels = 0;
    int consumed = 0;
    if (std::sscanf(source.c_str(), "raw:%u:%u:%n", &rate, &channels, &consumed) != 2 || consumed == 0 || channels == 0)
        die("raw input wants raw:RATE:CHANNELS:PATH, got " + source);
    Sound s;
    s.rate = rate;
    s.channels = channels;
    const std::vector<char> f = read_all(source.substr(static_cast<size_t>(consumed)));
    take_samples(s, f.data(), f.size());
    return s;
}

void write_wav(const std::string &path, const Sound &s) {
    const auto data_bytes = static_cast<uint32_t>(s.samples.size() * 2);
    const auto block = static_cast<uint16_t>(s.channels * 2);
    auto put32 = [](std::ofstream &o, uint32_t v) { o.write(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [](std::ofstream &o, uint16_t v) { o.write(reinterpret_cast<const char *>(&v), 2); };
    std::ofstream o(path, std::ios::binary);
    o.write("RIFF", 4);
    put32(o, 36 + data_bytes);
    o.write("WAVEfmt ", 8);
    put32(o, 16);
    put16(o, 1);
    put16(o, static_cast<uint16_t>(s.channels));
    put32(o, s.rate);
    put32(o, s.rate * block);
    put16(o, block);
    put16(o, 16);
    o.write("data", 4);
    put32(o, data_bytes);
    o.write(reinterpret_cast<const char *>(s.samples.data()), static_cast<std::streamsize>(data_bytes));
    if (!o) die("cannot write " + path);
}

std::map<std::string, double> settings(int argc, char **argv, int first) {
    std::map<std::string, double> out;
    for (int i = first; i < argc; ++i) {
        const char *arg = argv[i];
        const char *eq = std::strchr(arg, '=');
        if (!eq) die(std::string("expected NAME=VALUE, got ") + argv[i]);
        out[std::string(arg, eq)] = std::atof(eq + 1);
    }
    return out;
}

double need(const std::map<std::string, double> &s, const char *name) {
    const auto it = s.find(name);
    if (it == s.end()) die(std::string("missing ") + name + "=");
    return it->second;
}

int gen(int argc, char **argv) {
    if (argc < 3) die("gen OUT.wav rate=R channels=C seconds=S freq=F level=L [silence=T]");
    const auto s = settings(argc, argv, 3);
    Sound out;
    out.rate = static_cast<unsigned>(need(s, "rate"));
    out.channels = static_cast<unsigned>(need(s, "channels"));
    const auto frames = static_cast<size_t>(need(s, "seconds") * out.rate);
    const double freq = need(s, "freq");
    const double peak = need(s, "level") * 32767.0 - 8.0;  // room for the dither
    uint32_t noise = 12345;
    for (size_t i = 0; i < frames; ++i) {
        const double tone = peak * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / out.rate);
        for (unsigned c = 0; c < out.channels; ++c) {
            noise = noise * 1664525u + 1013904223u;
            const int dither = static_cast<int>(noise >> 29) - 4;  // -4..3
            out.samples.push_back(static_cast<int16_t>(std::lround(tone) + dither));
        }
    }
    const auto silence = static_cast<size_t>((s.count("silence") ? s.at("silence") : 0) * out.rate);
    out.samples.resize(out.samples.size() + silence * out.channels, 0);
    write_wav(argv[2], out);
    return 0;
}

int contains(int argc, char **argv) {
    if (argc != 4) die("contains RECORDING PLAYED.wav");
    const Sound rec = read_sound(argv[2]);
    Sound played = read_wav(argv[3]);
    while (!played.samples.empty() && played.samples.back() == 0) played.samples.pop_back();
    played.samples.resize(played.frames() * played.channels);
    if (rec.channels != played.channels) {
        std::printf("recording has %u channels, the played sound %u\n", rec.channels, played.channels);
        return 1;
    }
    const auto at = std::search(rec.samples.begin(), rec.samples.end(), played.samples.begin(), played.samples.end());
    if (at != rec.samples.end() && static_cast<size_t>(at - rec.samples.begin()) % rec.channels == 0) {
        std::printf("all %zu played frames found bit-exact at frame %zu of %zu recorded\n", played.frames(),
                    static_cast<size_t>(at - rec.samples.begin()) / rec.channels, rec.frames());
        return 0;
    }
    // Say how far the best match got, as a hint for what went wrong.
    size_t best = 0;
    const size_t first = played.samples.empty() ? 0 : static_cast<size_t>(played.samples[0]);
    for (size_t i = 0; i < rec.samples.size(); ++i) {
        if (static_cast<size_t>(rec.samples[i]) != first) continue;
        size_t n = 0;
        while (i + n < rec.samples.size() && n < played.samples.size() && rec.samples[i + n] == played.samples[n]) ++n;
        best = std::max(best, n);
    }
    std::printf("played sound not found in the recording: longest bit-exact run %zu of %zu samples (%zu recorded)\n",
                best, played.samples.size(), rec.samples.size());
    return 1;
}

int measure(int argc, char **argv) {
    if (argc < 3) die("measure RECORDING freq=F level=L [channel=N]");
    const Sound rec = read_sound(argv[2]);
    const auto s = settings(argc, argv, 3);
    const double freq = need(s, "freq");
    const double level = need(s, "level");
    const auto channel = static_cast<unsigned>(s.count("channel") ? s.at("channel") : 0);
    if (channel >= rec.channels) die("no such channel");
    std::vector<double> x;
    for (size_t i = 0; i < rec.frames(); ++i) x.push_back(rec.samples[i * rec.channels + channel] / 32768.0);

    // The sound runs from the first to the last sample above the threshold.
    const double threshold = level / 4;
    auto loud = [&](double v) { return std::fabs(v) > threshold; };
    const auto begin = std::find_if(x.begin(), x.end(), loud);
    if (begin == x.end()) {
        std::printf("no sound above %.3f of full scale in %zu frames\n", threshold, x.size());
        return 1;
    }
    const auto end = std::find_if(x.rbegin(), x.rend(), loud).base();
    const double seconds = static_cast<double>(end - begin) / rec.rate;

    // Rising crossings of +-threshold (hysteresis keeps noise from counting),
    // the peak, and the longest stretch that stays below the threshold.
    size_t rises = 0, first_rise = 0, last_rise = 0, quiet = 0, longest_quiet = 0;
    bool high = false;
    double peak = 0;
    for (auto it = begin; it != end; ++it) {
        peak = std::max(peak, std::fabs(*it));
        if (!high && *it > threshold) {
            high = true;
            last_rise = static_cast<size_t>(it - begin);
            if (rises++ == 0) first_rise = last_rise;
        } else if (high && *it < -threshold) {
            high = false;
        }
        quiet = loud(*it) ? 0 : quiet + 1;
        longest_quiet = std::max(longest_quiet, quiet);
    }
    const double measured =
        rises > 1 ? (static_cast<double>(rises) - 1) * rec.rate / static_cast<double>(last_rise - first_rise) : 0;
    // A tone is below the threshold for about a third of each half period;
    // a lost packet of sound would make a longer quiet stretch.
    const auto allowed_quiet = static_cast<size_t>(rec.rate / freq / 2);
    const bool freq_ok = std::fabs(measured - freq) <= freq / 100;
    const bool level_ok = std::fabs(peak - level) <= 0.05;
    const bool gap_ok = longest_quiet <= allowed_quiet;
    std::printf("tone %.1f Hz (want %.1f), peak %.3f (want %.3f), %.3f s long, longest quiet stretch %zu frames"
                " (at most %zu)\n",
                measured, freq, peak, level, seconds, longest_quiet, allowed_quiet);
    return freq_ok && level_ok && gap_ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "gen") return gen(argc, argv);
    if (what == "contains") return contains(argc, argv);
    if (what == "measure") return measure(argc, argv);
    std::fprintf(stderr, "usage: tone-tool gen|contains|measure ... (see the top of tone_tool.cpp)\n");
    return 2;
}
