// The system tests' judge, on the host: the comparison that decides whether
// audio came through must see every kind of damage a pump or a device can
// do, and nothing where there is none.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "audio_check.h"

namespace sysdrive {
namespace {

constexpr uint32_t kRate = 48000;
constexpr std::size_t kPeriod = 480;

// 80 ms of silence, then `periods` periods of the tone from sample 0, the
// way a speaker records a stream the playback pump started.
std::vector<int16_t> stream(const CodedTone &tone, std::size_t periods) {
    std::vector<int16_t> s(8 * kPeriod, 0);
    for (std::size_t i = 0; i < periods * kPeriod; ++i) {
        s.push_back(tone.at(i));
    }
    return s;
}

struct Damage {
    const char *name;
    std::function<void(std::vector<int16_t> &)> edit;
    std::vector<uint64_t> froms;  // the source index of each segment found
    bool compared_to_end;
};

TEST(Align, FindsEveryKindOfDamage) {
    const CodedTone tone(kRate, 1000, 0.5, 7);
    const CodedTone other(kRate, 1000, 0.5, 8);
    const std::size_t cut = 8 * kPeriod + 50 * kPeriod;  // where the damage goes
    const Damage cases[] = {
        {"intact", [](std::vector<int16_t> &) {}, {0}, true},
        {"a period lost",
         [&](std::vector<int16_t> &s) { s.erase(s.begin() + cut, s.begin() + cut + kPeriod); },
         {0, 51 * kPeriod},
         true},
        {"a period repeated",
         [&](std::vector<int16_t> &s) {
             std::vector<int16_t> again(s.begin() + cut - kPeriod, s.begin() + cut);
             s.insert(s.begin() + cut, again.begin(), again.end());
         },
         {0, 49 * kPeriod},
         true},
        {"a millisecond of silence put in, nothing lost",
         [&](std::vector<int16_t> &s) { s.insert(s.begin() + cut, 48, 0); },
         {0, 50 * kPeriod},
         true},
        {"one sample off by one",
         [&](std::vector<int16_t> &s) { s[cut + 7] = static_cast<int16_t>(s[cut + 7] + 1); },
         {0},
         false},
        {"a period of another coding",
         [&](std::vector<int16_t> &s) {
             for (std::size_t k = 0; k < kPeriod; ++k) {
                 s[cut + k] = other.at(50 * kPeriod + k);
             }
         },
         {0},
         false},
        {"a single sample lost",
         [&](std::vector<int16_t> &s) { s.erase(s.begin() + cut); },
         {0, 50 * kPeriod + 1},
         true},
    };
    for (const Damage &d : cases) {
        std::vector<int16_t> s = stream(tone, 100);
        d.edit(s);
        const Alignment a = align(s.data(), s.size(), 1, Source::tone(tone));
        std::vector<uint64_t> froms;
        for (const Segment &seg : a.segments) {
            froms.push_back(seg.from);
        }
        EXPECT_EQ(froms, d.froms) << d.name << ": " << describe(a, kRate);
        EXPECT_EQ(a.end == s.size(), d.compared_to_end) << d.name << ": " << describe(a, kRate);
    }
}

TEST(Align, PutsTheBoundaryOfALossAsEarlyAsTheSamplesAllow) {
    // A lost millisecond (48 samples, one cycle of 1 kHz) whose next sample
    // happens to equal the first one lost: the piece after the loss starts
    // with that sample, so the loss shows where it happened.
    const CodedTone tone(kRate, 1000, 0.5, 7);
    std::size_t p = 20 * kPeriod;
    while (tone.at(p) != tone.at(p + 48)) {
        ++p;
    }
    std::vector<int16_t> s = stream(tone, 100);
    s.erase(s.begin() + static_cast<long>(8 * kPeriod + p), s.begin() + static_cast<long>(8 * kPeriod + p + 48));
    const Alignment a = align(s.data(), s.size(), 1, Source::tone(tone));
    ASSERT_EQ(a.segments.size(), 2U) << describe(a, kRate);
    EXPECT_EQ(a.segments[0].length, p);
    EXPECT_EQ(a.segments[1].from, p + 48);
    EXPECT_EQ(a.end, s.size());
}

TEST(Align, PlacesALastPacketFromFurtherOnWhateverItsFirstSample) {
    // At close the emulated speaker may record one more packet from beyond
    // the ones snd-usb-audio took back.  At 16 kHz a packet is 16 samples,
    // no more than a search needs, and each starts where the 1 kHz tone is
    // near zero: its first sample may be a zero the source has there, or
    // equal the next sample of the piece before by the code's chance.
    constexpr uint32_t kRate16 = 16000;
    constexpr std::size_t kPacket = 16;
    const CodedTone tone(kRate16, 1000, 0.5, 31);
    const CodedTone other(kRate16, 1000, 0.5, 32);
    uint64_t end = 1000 * kPacket;  // where the stream stops: a packet boundary with a sound
    while (tone.at(end) == 0) {
        end += kPacket;
    }
    // A packet from further on whose first sample `fits`, and whose sample
    // before differs from the piece's last one (else the boundary would
    // rightly go one sample earlier).
    auto ahead = [&](const std::function<bool(uint64_t)> &fits) {
        uint64_t y = end + 2 * kPacket;
        while (!fits(y) || tone.at(y - 1) == tone.at(end - 1)) {
            y += kPacket;
        }
        return y;
    };
    struct Last {
        const char *name;
        uint64_t from;  // the packet's source index
        bool found;
    };
    const Last cases[] = {
        {"its first sample continues the piece before",
         ahead([&](uint64_t y) { return tone.at(y) == tone.at(end) && tone.at(y + 1) != tone.at(end + 1); }), true},
        {"its first sample is a zero", ahead([&](uint64_t y) { return tone.at(y) == 0; }), true},
        {"an ordinary first sample", ahead([&](uint64_t y) { return tone.at(y) != 0 && tone.at(y) != tone.at(end); }),
         true},
        {"another coding", end + 5 * kPacket, false},
    };
    for (const Last &c : cases) {
        std::vector<int16_t> s(1280, 0);
        for (uint64_t i = 0; i < end; ++i) {
            s.push_back(tone.at(i));
        }
        for (uint64_t i = 0; i < kPacket; ++i) {
            s.push_back(c.found ? tone.at(c.from + i) : other.at(c.from + i));
        }
        const Alignment a = align(s.data(), s.size(), 1, Source::tone(tone));
        ASSERT_FALSE(a.segments.empty()) << c.name;
        EXPECT_EQ(a.segments[0].length, c.found ? end : a.segments[0].length) << c.name << ": " << describe(a, kRate16);
        EXPECT_EQ(a.segments.size(), c.found ? 2U : 1U) << c.name << ": " << describe(a, kRate16);
        EXPECT_EQ(a.segments.back().from, c.found ? c.from : 0U) << c.name << ": " << describe(a, kRate16);
        EXPECT_EQ(a.end == s.size(), c.found) << c.name << ": " << describe(a, kRate16);
    }
}

TEST(Align, IntactStreamIsOneSegmentFromTheFirstSample) {
    // Seed 1 codes sample 0 as 0: the tone's first sample is silence and
    // must still count as the start of the segment.
    const CodedTone tone(kRate, 1000, 0.5, 1);
    ASSERT_EQ(tone.at(0), 0);
    const std::vector<int16_t> s = stream(tone, 20);
    const Alignment a = align(s.data(), s.size(), 1, Source::tone(tone));
    ASSERT_EQ(a.segments.size(), 1U) << describe(a, kRate);
    EXPECT_EQ(a.segments[0].from, 0U);
    EXPECT_EQ(a.segments[0].at, 8 * kPeriod);
    EXPECT_EQ(a.segments[0].length, 20 * kPeriod);
    EXPECT_EQ(a.lead_silence, 8 * kPeriod);
    EXPECT_EQ(a.end, s.size());
}

TEST(Align, SomethingElseMatchesNothing) {
    const CodedTone tone(kRate, 1000, 0.5, 7);
    const CodedTone other(kRate, 1000, 0.5, 8);
    const std::vector<int16_t> s = stream(other, 20);
    const Alignment a = align(s.data(), s.size(), 1, Source::tone(tone));
    EXPECT_TRUE(a.segments.empty());
    EXPECT_EQ(a.end, 8 * kPeriod + (other.at(0) == 0 ? 1 : 0));
}

TEST(Align, LoopedSourceAcrossItsEndAndOneChannelOfFrames) {
    // A microphone file of 0.25 s looped, received as the left channel of
    // stereo frames whose right channel is something else, starting 1000
    // samples into the file.
    const CodedTone left(kRate, 1000, 0.7, 21);
    const CodedTone right(kRate, 1500, 0.7, 22);
    std::vector<int16_t> file(kRate / 4);
    left.fill(file.data(), 0, file.size());
    std::vector<int16_t> frames;
    for (std::size_t i = 0; i < 3 * file.size(); ++i) {
        frames.push_back(file[(1000 + i) % file.size()]);
        frames.push_back(right.at(i));
    }
    const Alignment a = align(frames.data(), frames.size() / 2, 2, Source::looped(file));
    ASSERT_EQ(a.segments.size(), 1U) << describe(a, kRate);
    EXPECT_EQ(a.segments[0].from, 1000U);
    EXPECT_EQ(a.segments[0].length, 3 * file.size());
    // The right channel is not the file.
    const Alignment b = align(frames.data() + 1, frames.size() / 2, 2, Source::looped(file));
    EXPECT_TRUE(b.segments.empty());
}

TEST(CodedTone, IsTheToneWithinItsCode) {
    const CodedTone tone(16000, 1000, 0.5, 3);
    const double pi = std::acos(-1.0);
    std::vector<int16_t> s(16000);
    for (std::size_t n = 0; n < s.size(); ++n) {
        s[n] = tone.at(n);
        const double plain = 0.5 * 32767 * std::sin(2 * pi * 1000 * static_cast<double>(n) / 16000);
        EXPECT_LE(std::fabs(s[n] - plain), 16.5) << n;
    }
    EXPECT_NEAR(crossing_frequency(s.data(), s.size(), 16000), 1000.0, 0.1);
}

TEST(Channels, FirstDifference) {
    const std::vector<int16_t> same = {1, 1, 2, 2, 3, 3};
    const std::vector<int16_t> differ = {1, 1, 2, 2, 3, 4};
    EXPECT_EQ(first_channel_difference(same.data(), 3, 2, 1), -1);
    EXPECT_EQ(first_channel_difference(differ.data(), 3, 2, 1), 2);
}

}  // namespace
}  // namespace sysdrive
