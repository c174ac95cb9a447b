// Coded tones and the exact comparison of received streams; see audio_check.h.
#include "audio_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace sysdrive {
namespace {

// A 64-bit finaliser (splitmix64) of the seed and the sample index.
uint32_t code_of(uint32_t seed, uint64_t n) {
    uint64_t z = n * 0x9E3779B97F4A7C15ULL + uint64_t{seed} * 0xD1B54A32D192ED03ULL;
    z ^= z >> 30;
    z *= 0xBF58476D1CE4E5B9ULL;
    z ^= z >> 27;
    z *= 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<uint32_t>(z);
}

}  // namespace

CodedTone::CodedTone(uint32_t rate, uint32_t hz, double level, uint32_t seed) : rate_(rate), hz_(hz), seed_(seed) {
    const uint32_t length = rate / std::gcd(rate, hz);
    const double peak = 32767.0 * std::clamp(level, 0.0, 1.0);
    const double pi = std::acos(-1.0);
    cycle_.resize(length);
    for (uint32_t k = 0; k < length; ++k) {
        // k * hz taken modulo the rate keeps the phase exact.
        const double phase = 2 * pi * static_cast<double>((uint64_t{k} * hz) % rate) / rate;
        cycle_[k] = static_cast<int16_t>(std::lround(peak * std::sin(phase)));
    }
}

int16_t CodedTone::at(uint64_t n) const {
    const auto plain = static_cast<uint16_t>(cycle_[static_cast<std::size_t>(n % cycle_.size())]);
    const auto coded = static_cast<uint16_t>((plain & 0xFFF0U) | (code_of(seed_, n) & 0xFU));
    return static_cast<int16_t>(coded);
}

void CodedTone::fill(int16_t *dst, uint64_t first, std::size_t count) const {
    for (std::size_t k = 0; k < count; ++k) {
        dst[k] = at(first + k);
    }
}

int16_t Source::at(uint64_t i) const {
    if (tone_ != nullptr) {
        return tone_->at(i);
    }
    return (*samples_)[static_cast<std::size_t>(i % samples_->size())];
}

uint64_t Source::loop() const { return tone_ != nullptr ? 0 : samples_->size(); }

Alignment align(const int16_t *rec, std::size_t count, std::size_t stride, const Source &src, std::size_t first,
                uint64_t search_back, uint64_t search_ahead) {
    Alignment a;
    a.end = count;
    auto value = [&](std::size_t p) { return rec[p * stride]; };
    const uint64_t loop = src.loop();
    uint64_t next_src = 0;  // the source index that would continue the last segment
    std::size_t zeros_since_segment = 0;
    std::size_t pos = first;
    while (pos < count) {
        if (value(pos) == 0) {
            ++a.silent;
            ++zeros_since_segment;
            ++pos;
            continue;
        }
        const std::size_t need = std::min(kMinMatch, count - pos);
        // The `n` samples from `at` are the source's from `i` on.
        auto matches = [&](std::size_t at, uint64_t i, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) {
                if (value(at + k) != src.at(i + k)) {
                    return false;
                }
            }
            return true;
        };
        auto matches_at = [&](uint64_t i) { return matches(pos, i, need); };
        uint64_t lo = 0;
        uint64_t hi = loop;
        if (hi == 0) {
            lo = next_src > search_back ? next_src - search_back : 0;
            hi = next_src + search_ahead;
        }
        bool found = false;
        uint64_t from = 0;
        // The natural continuation first, then the whole window.
        if (!a.segments.empty() && matches_at(next_src)) {
            found = true;
            from = next_src;
        }
        // Fewer samples at the very end are not searched for on their own.
        for (uint64_t i = lo; !found && need == kMinMatch && i < hi; ++i) {
            if (matches_at(i)) {
                found = true;
                from = i;
            }
        }
        // The last piece may be shorter than kMinMatch only because its
        // first samples went to what lies before it: a zero the source has
        // there too, or a sample that happens to continue the previous
        // segment as well (a 1 kHz tone at 16 kHz is near zero at every
        // 16-sample packet boundary, and the code is only four bits).  The
        // search then takes those samples back to make up kMinMatch; the
        // walks below give them to the piece.  A last packet served after
        // the ones before it were taken back at close is such a piece.
        const std::size_t back = kMinMatch - need;
        const std::size_t floor = a.segments.empty() ? first : a.segments.back().at + 1;
        for (uint64_t i = lo; !found && back > 0 && pos >= floor + back && i < hi; ++i) {
            if (matches(pos - back, i, kMinMatch)) {
                found = true;
                from = loop != 0 ? (i + back) % loop : i + back;
            }
        }
        if (!found) {
            a.end = pos;
            break;
        }
        Segment s;
        s.at = pos;
        s.from = from;
        // Zeros just before that the source has too (a tone's first sample,
        // a sample at a zero crossing) belong to the segment.
        const bool continues = !a.segments.empty() && from == next_src;
        while (!continues && zeros_since_segment > 0 && (from > 0 || loop != 0)) {
            const uint64_t before = from > 0 ? from - 1 : loop - 1;
            if (src.at(before) != 0) {
                break;
            }
            from = before;
            --s.at;
            --zeros_since_segment;
            --a.silent;
        }
        // Right behind another segment, a sample that fits both (a 1 kHz
        // tone repeats its plain part every 48 samples, and the code is only
        // four bits) is counted in the later one: the boundary goes as early
        // as the samples allow.
        if (!continues && zeros_since_segment == 0 && !a.segments.empty()) {
            Segment &prev = a.segments.back();
            while (prev.length > 1 && prev.at + prev.length == s.at && (from > 0 || loop != 0)) {
                const uint64_t before = from > 0 ? from - 1 : loop - 1;
                if (value(s.at - 1) != src.at(before)) {
                    break;
                }
                from = before;
                --s.at;
                --prev.length;
            }
        }
        s.from = from;
        if (a.segments.empty()) {
            a.lead_silence = zeros_since_segment;
        }
        pos = s.at;
        while (pos < count && value(pos) == src.at(from + s.length)) {
            ++s.length;
            ++pos;
        }
        next_src = from + s.length;
        if (loop != 0) {
            next_src %= loop;
        }
        a.segments.push_back(s);
        zeros_since_segment = 0;
    }
    if (!a.segments.empty()) {
        a.trail_silence = zeros_since_segment;
    } else {
        a.lead_silence = zeros_since_segment;
    }
    return a;
}

std::string describe(const Alignment &a, uint32_t rate) {
    std::string text = std::to_string(a.segments.size()) + (a.segments.size() == 1 ? " segment" : " segments");
    char part[160];
    const std::size_t shown = std::min<std::size_t>(a.segments.size(), 6);
    for (std::size_t k = 0; k < shown; ++k) {
        const Segment &s = a.segments[k];
        std::snprintf(part, sizeof part, "%ssamples %zu..%zu = source %llu.. (%.3f s)", k == 0 ? ": " : "; ", s.at,
                      s.at + s.length, static_cast<unsigned long long>(s.from), static_cast<double>(s.length) / rate);
        text += part;
    }
    if (shown < a.segments.size()) {
        text += "; ...";
    }
    std::snprintf(part, sizeof part, "; silence %zu (%zu before, %zu after)", a.silent, a.lead_silence,
                  a.trail_silence);
    text += part;
    if (!a.segments.empty() || a.end != 0) {
        std::snprintf(part, sizeof part, "; compared up to sample %zu", a.end);
        text += part;
    }
    return text;
}

double crossing_frequency(const int16_t *samples, std::size_t count, uint32_t rate) {
    std::size_t crossings = 0;
    std::size_t first_at = 0;
    std::size_t last_at = 0;
    for (std::size_t k = 1; k < count; ++k) {
        if (samples[k - 1] < 0 && samples[k] >= 0) {
            if (crossings == 0) {
                first_at = k;
            }
            last_at = k;
            ++crossings;
        }
    }
    if (crossings < 2) {
        return 0;
    }
    // Whole cycles between the first and the last rising crossing.
    return static_cast<double>(crossings - 1) * rate / static_cast<double>(last_at - first_at);
}

long first_channel_difference(const int16_t *frames, std::size_t count, unsigned channels, unsigned channel) {
    for (std::size_t f = 0; f < count; ++f) {
        if (frames[f * channels + channel] != frames[f * channels]) {
            return static_cast<long>(f);
        }
    }
    return -1;
}

}  // namespace sysdrive
