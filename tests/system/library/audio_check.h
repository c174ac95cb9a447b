// The sounds the library's system tests send and how they judge what comes
// back.
//
// CodedTone is a sine whose every sample also says where in the stream it
// stands: the low four bits of sample n are a hash of (seed, n).  It sounds
// like a plain tone (the code is 72 dB below a full-scale peak), measures at
// its frequency, and yet a lost, repeated or misplaced period breaks an
// exact comparison, which a periodic tone would hide (480 samples are a
// whole number of cycles of a 1 kHz tone at 48 kHz).
//
// align() walks a received stream against its source and cuts it into
// segments that match the source exactly; silence between them is skipped,
// and the walk stops at the first sound that matches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sysdrive {

class CodedTone {
public:
    // `level` is the peak as a fraction of full scale (0..1).
    CodedTone(uint32_t rate, uint32_t hz, double level, uint32_t seed);

    int16_t at(uint64_t n) const;
    void fill(int16_t *dst, uint64_t first, std::size_t count) const;
    uint32_t rate() const { return rate_; }
    uint32_t hz() const { return hz_; }

private:
    uint32_t rate_;
    uint32_t hz_;
    uint32_t seed_;
    std::vector<int16_t> cycle_;  // one exact cycle of the plain sine
};

// What a received stream is compared with: a coded tone from sample 0 on,
// or a looped recording (a microphone file).
class Source {
public:
    static Source tone(const CodedTone &tone) { return Source(&tone, nullptr); }
    static Source looped(const std::vector<int16_t> &samples) { return Source(nullptr, &samples); }

    int16_t at(uint64_t i) const;
    // 0 for a source without end, else the length after which it repeats.
    uint64_t loop() const;

private:
    Source(const CodedTone *tone, const std::vector<int16_t> *samples) : tone_(tone), samples_(samples) {}
    const CodedTone *tone_;
    const std::vector<int16_t> *samples_;
};

struct Segment {
    std::size_t at = 0;  // first received sample
    uint64_t from = 0;   // the source index it matches
    std::size_t length = 0;
};

struct Alignment {
    std::vector<Segment> segments;
    std::size_t silent = 0;         // zero samples outside the segments
    std::size_t end = 0;            // where the walk stopped: n, or the first sound that matches nothing
    std::size_t lead_silence = 0;   // zeros before the first segment
    std::size_t trail_silence = 0;  // zeros after the last one, up to end
};

// Walks `count` samples (every `stride`-th value from `rec`, so one channel
// of an interleaved recording) from `first` on.  A segment starts where at
// least kMinMatch samples match (fewer only at the very end: as the
// continuation of the previous segment, or where the samples just before
// them, zeros or the previous segment's last ones, make up kMinMatch with
// them); zeros just before it that match the source belong to it.  The search for its source index covers the
// whole loop of a looped source, else from `search_back` samples before the
// end of the previous segment's source up to `search_ahead` after it.
constexpr std::size_t kMinMatch = 16;
Alignment align(const int16_t *rec, std::size_t count, std::size_t stride, const Source &src, std::size_t first = 0,
                uint64_t search_back = 48000, uint64_t search_ahead = 30 * 48000);

// One line that describes an alignment for a report.
std::string describe(const Alignment &a, uint32_t rate);

// Frequency from the rising zero crossings of samples [first, first+count).
double crossing_frequency(const int16_t *samples, std::size_t count, uint32_t rate);

// The channel `channel` of an interleaved block differs from channel 0 at
// the returned frame, or -1 when all channels agree.
long first_channel_difference(const int16_t *frames, std::size_t count, unsigned channels, unsigned channel);

}  // namespace sysdrive
