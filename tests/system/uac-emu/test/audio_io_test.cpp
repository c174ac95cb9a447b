// The microphone's sources and the speaker's recorder.
#include "audio_io.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "files.hpp"

namespace uacemu {
namespace {

// Exercises the sound side without any USB: packets are pulled from MicSource, frames pass through
// EchoRing, and the files a Recorder leaves on disk are compared with the bytes written to it.
// samples and bytes_of convert between packet bytes and 16-bit values by memcpy, and samples drops
// an odd last byte. A MicSource is started at a rate before it is filled, and starting it again
// rewinds it. Tests that need files take their directory from the TempDir fixture.
std::vector<std::int16_t> samples(const std::vector<std::uint8_t>& b) {
  std::vector<std::int16_t> s(b.size() / 2);
  std::memcpy(s.data(), b.data(), s.size() * 2);
  return s;
}

std::vector<std::uint8_t> bytes_of(const std::vector<std::int16_t>& s) {
  std::vector<std::uint8_t> b(s.size() * 2);
  std::memcpy(b.data(), s.data(), b.size());
  return b;
}

using TempDir = testing::TempDirTest;
using testing::read_file;

TEST(ToneCycle, IsAWholeNumberOfCyclesAtFullLevel) {
  struct Case { std::uint32_t rate; double hz; std::size_t frames; int cycles; };
  // The frame count is the shortest run holding whole cycles, rate / gcd(rate, hz): for 16000 and
  // 440 the gcd is 40, giving 400 frames and 11 cycles. 997 shares no factor with 48000, so it
  // takes a full second.
  for (const Case c : {Case{48000, 1000, 48, 1}, Case{16000, 1000, 16, 1}, Case{16000, 440, 400, 11},
                       Case{48000, 997, 48000, 997}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz rate, tone " + std::to_string(c.hz));
    const auto s = samples(tone_cycle(c.rate, c.hz, 1.0, 1));
    ASSERT_EQ(s.size(), c.frames);
    // Each of these cycles has a sample at exactly a quarter period.
    EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32767);
    EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32767);
    int rising = 0;  // upward zero crossings, wrapping round: one per cycle
    // The modulo pairs the last sample with the first. The cycle starts at phase 0, so one upward
    // crossing lies on that seam, and a one-cycle tone would otherwise count 0.
    for (std::size_t i = 0; i < s.size(); ++i) rising += s[i] < 0 && s[(i + 1) % s.size()] >= 0;
    EXPECT_EQ(rising, c.cycles);
  }
}

TEST(ToneCycle, AmplitudeScalesAndChannelsAreAlike) {
  const auto s = samples(tone_cycle(48000, 1000, 0.5, 2));
  // 48 frames of two interleaved channels, so frame f sits at 2f and 2f + 1.
  ASSERT_EQ(s.size(), 96u);
  EXPECT_EQ(*std::max_element(s.begin(), s.end()), 16384);  // 0.5 * 32767, rounded
  for (std::size_t f = 0; f < 48; ++f) EXPECT_EQ(s[2 * f], s[2 * f + 1]);
  EXPECT_EQ(s[0], 0) << "starts at phase 0";
}

TEST(MicSourceTone, ContinuesAcrossPacketsAndRestartsAtPhaseZero) {
  AudioConfig cfg;
  cfg.tone_hz = 440;
  MicSource mic(cfg, 1, 0, nullptr);
  mic.start(16000);
  const auto cycle = tone_cycle(16000, 440, 1.0, 1);
  std::vector<std::uint8_t> got(2 * 500);  // longer than one 400-frame cycle
  // Packets of 16 frames, 1 ms at 16000 Hz. 500 is 31 * 16 + 4, so the last call asks for 4 frames
  // and stays inside the buffer.
  for (std::size_t at = 0; at < 500; at += 16) mic.fill(got.data() + 2 * at, std::min<std::size_t>(16, 500 - at));
  // The cycle is 800 bytes, so byte 800 must equal byte 0 again; a jump at the wrap or between
  // packets shows here.
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], cycle[i % cycle.size()]) << "byte " << i;
  // The source now stands 100 frames into its second cycle, so the match below proves that start
  // rewinds it.
  mic.start(16000);
  std::vector<std::uint8_t> again(32);
  mic.fill(again.data(), 16);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), cycle.begin()));
}

TEST(MicSourceTone, PairsGetStepsAboveTheBaseFrequency) {
  AudioConfig cfg;
  cfg.tone_hz = 500;
  cfg.tone_step_hz = 250;
  MicSource mic(cfg, 1, 2, nullptr);  // pair 2: 1000 Hz
  mic.start(48000);
  // 96 bytes are 48 mono frames, exactly one cycle at 1000 Hz, so the whole buffer can be compared
  // with tone_cycle.
  std::vector<std::uint8_t> got(96);
  mic.fill(got.data(), 48);
  EXPECT_EQ(got, tone_cycle(48000, 1000, 1.0, 1));
}

TEST_F(TempDir, MicSourceFileLoopsAndRestartsFromItsBeginning) {
  const std::string path = dir_ + "/mic.raw";
  // Left is positive and right its negative, so swapped channels or a slip by one sample would
  // show.
  std::vector<std::int16_t> frames = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5};  // 5 stereo frames
  auto file = bytes_of(frames);
  // If this byte were kept, the second pass through the file would be shifted by one byte.
  file.push_back(0x7f);  // a trailing half sample is dropped
  // The temporary stream closes at the end of the statement, so the data is on disk before
  // MicSource reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  AudioConfig cfg;
  cfg.mic = MicKind::File;
  cfg.mic_file = path;
  MicSource mic(cfg, 2, 0, nullptr);
  ASSERT_EQ(mic.error(), "");
  mic.start(48000);
  std::vector<std::uint8_t> got(4 * 7);
  mic.fill(got.data(), 7);
  EXPECT_EQ(samples(got), (std::vector<std::int16_t>{1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 1, -1, 2, -2}));
  mic.start(48000);
  // Without the rewind this frame would be the third one, with left sample 3.
  mic.fill(got.data(), 1);
  EXPECT_EQ(samples(got)[0], 1);

  cfg.mic_file = dir_ + "/missing.raw";
  // A source that cannot be opened is reported through error(), so it has to be looked at after
  // construction.
  EXPECT_NE(MicSource(cfg, 2, 0, nullptr).error(), "");
}

TEST(MicSourceSilence, IsZeros) {
  AudioConfig cfg;
  cfg.mic = MicKind::Silence;
  MicSource mic(cfg, 2, 0, nullptr);
  mic.start(48000);
  // Filled with 0xaa so that a fill which wrote nothing would fail the test.
  std::vector<std::uint8_t> got(8, 0xaa);
  mic.fill(got.data(), 2);
  EXPECT_EQ(got, std::vector<std::uint8_t>(8, 0));
}

TEST(EchoRing, ConvertsChannelsAndPadsWhatIsMissing) {
  EchoRing stereo_to_mono(2, 1, 16);
  // The temporary vector lives until the end of the statement, long enough for push to read it.
  stereo_to_mono.push(bytes_of({10, 11, 20, 21, 30, 31}).data(), 3);
  std::vector<std::uint8_t> got(2 * 4, 0xaa);
  // pop returns the frames it really had, 3, yet fills all 4 asked for.
  EXPECT_EQ(stereo_to_mono.pop(got.data(), 4), 3u);
  EXPECT_EQ(samples(got), (std::vector<std::int16_t>{10, 20, 30, 0})) << "left channel, then silence";

  EchoRing mono_to_stereo(1, 2, 16);
  mono_to_stereo.push(bytes_of({7, 8}).data(), 2);
  std::vector<std::uint8_t> two(8);
  EXPECT_EQ(mono_to_stereo.pop(two.data(), 2), 2u);
  EXPECT_EQ(samples(two), (std::vector<std::int16_t>{7, 7, 8, 8}));
}

TEST(EchoRing, DropsTheOldestWhenFullAndEmptiesOnClear) {
  EchoRing ring(1, 1, 3);
  // Five frames into room for three: 1 and 2 are lost, and the newest three remain in order.
  ring.push(bytes_of({1, 2, 3, 4, 5}).data(), 5);
  std::vector<std::uint8_t> got(6);
  EXPECT_EQ(ring.pop(got.data(), 3), 3u);
  EXPECT_EQ(samples(got), (std::vector<std::int16_t>{3, 4, 5}));
  ring.push(bytes_of({9}).data(), 1);
  ring.clear();
  EXPECT_EQ(ring.pop(got.data(), 1), 0u);
}

TEST_F(TempDir, RawRecordingHoldsExactlyWhatWasWrittenOnceFlushed) {
  const std::string path = dir_ + "/speaker0.raw";
  Recorder rec(RecordKind::Raw, path, 2, 48000);
  ASSERT_TRUE(rec.ok());
  std::vector<std::uint8_t> a(192), b(100);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i);
  // Counts down while `a` counts up, so blocks that were swapped or written twice would not match.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(255 - i);
  rec.write(a.data(), a.size());
  EXPECT_TRUE(read_file(path).empty()) << "buffered until flush";
  rec.flush();
  rec.write(b.data(), b.size());
  rec.flush();
  auto expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(read_file(path), expected) << "readable while the recorder still runs";
  EXPECT_EQ(rec.bytes(), expected.size());
}

TEST_F(TempDir, WavRecordingIsValidAfterEveryFlushAndTakesTheFirstStreamsRate) {
  const std::string path = dir_ + "/speaker0.wav";
  auto le32 = [](const std::vector<std::uint8_t>& f, std::size_t at) {
    // Each byte is widened to 32 bits before the shift, as a shift by 24 in int could reach the
    // sign bit.
    return std::uint32_t{f[at]} | std::uint32_t{f[at + 1]} << 8 | std::uint32_t{f[at + 2]} << 16 | std::uint32_t{f[at + 3]} << 24;
  };
  {
    Recorder rec(RecordKind::Wav, path, 1, 48000);
    auto f = read_file(path);
    ASSERT_EQ(f.size(), 44u) << "header only";
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
    EXPECT_EQ(le32(f, 40), 0u);

    rec.start(16000);  // nothing recorded yet: the header follows the stream
    std::vector<std::uint8_t> data(64, 0x5a);
    rec.write(data.data(), data.size());
    rec.flush();
    rec.start(48000);  // data recorded: the header stays
    rec.write(data.data(), 10);
    // The last 10 bytes are still buffered, so the file holds 64 bytes of data.
    f = read_file(path);
    ASSERT_EQ(f.size(), 44u + 64u);
    // The RIFF size leaves out the first 8 bytes of the file: 44 + 64 - 8 = 100.
    EXPECT_EQ(le32(f, 4), 36u + 64u);
    EXPECT_EQ(f[22] | f[23] << 8, 1) << "channels";
    EXPECT_EQ(le32(f, 24), 16000u);
    // 16000 frames * 1 channel * 2 bytes.
    EXPECT_EQ(le32(f, 28), 32000u) << "byte rate";
    EXPECT_EQ(f[34], 16) << "bits";
    EXPECT_EQ(le32(f, 40), 64u);
  }
  const auto f = read_file(path);
  // 64 flushed bytes plus the 10 that only the destructor wrote.
  EXPECT_EQ(f.size(), 44u + 74u) << "the destructor flushes";
  EXPECT_EQ(le32(f, 40), 74u);
}

}  // namespace
}  // namespace uacemu
