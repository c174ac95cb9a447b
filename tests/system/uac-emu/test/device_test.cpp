// The device driven as vhci_hcd drives it: control transfers answered at
// once, isochronous URBs answered after one 1 ms frame per packet, unlinks,
// and the audio that moves through the packets.
#include "device.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "files.hpp"
#include "vhci_side.hpp"

namespace uacemu {
namespace {

using testing::ParsedReply;
using testing::VhciSide;
using testing::read_file;

// Byte i is i * 7 + seed modulo 256, so pattern(3, 1) is 1, 8, 15. Neighbouring bytes differ, and
// two small seeds differ at each position, so swapped, shifted or misrouted data fails a
// comparison.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return v;
}

// A test first adjusts shape_ and audio_, then calls make(), then start() for each stream it
// needs, then submits URBs. Time moves only through ticks(), and replies() hands over what has
// been answered since it was last called.
class DeviceTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    // The base creates dir_, so it has to run before dir_ is copied into the audio settings.
    TempDirTest::SetUp();
    audio_.results_dir = dir_;
    // Raw recordings let the tests compare the whole file with the samples sent.
    audio_.record = RecordKind::Raw;
  }

  // The device is built from shape_ and audio_ as they stand at this call, so changes to them
  // belong before it.
  Device& make() {
    dev_ = std::make_unique<Device>(shape_, audio_);
    EXPECT_EQ(dev_->error(), "");
    vhci_ = std::make_unique<VhciSide>(*dev_);
    return *dev_;
  }
  // Configures the device and starts one stream at `rate`.
  void start(const Stream& s, std::uint32_t rate) {
    // Request 9 is SET_CONFIGURATION. The order is that of a host: configuration, then alternate
    // setting 1 of the streaming interface, then the rate on its endpoint.
    vhci_->control({0x00, 9, 1, 0, 0});
    vhci_->control(testing::set_interface(streaming_interface(shape_, s), 1));
    vhci_->control(testing::set_rate(endpoint_address(s)), testing::le24(rate));
    // Taking the replies here also clears them, so a test counts only the answers to its own URBs.
    // A failed ASSERT leaves start() but not the calling test.
    for (const ParsedReply& r : vhci_->replies()) ASSERT_EQ(r.reply.status, 0);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) dev_->tick();
  }

  Shape shape_;
  AudioConfig audio_;
  std::unique_ptr<Device> dev_;
  std::unique_ptr<VhciSide> vhci_;
};

TEST_F(DeviceTest, ControlTransfersAreAnsweredAtOnceWithTheirData) {
  shape_.product = "B129";
  make();
  const auto seq = vhci_->control(testing::get_descriptor(1, 0, 64));
  vhci_->control({0x00, 9, 1, 0, 0});
  vhci_->control({0x80, 6, 0x0600, 0, 10});  // device qualifier: a full-speed device has none
  vhci_->control(testing::get_descriptor(3, 2, 255));
  // No tick has run, so whatever is here was answered during the submit itself.
  const auto r = vhci_->replies();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].reply.command, usbip::kRetSubmit);
  EXPECT_EQ(r[0].reply.seqnum, seq);
  EXPECT_EQ(r[0].reply.status, 0);
  EXPECT_EQ(r[0].data, device_descriptor(shape_));
  EXPECT_EQ(r[1].reply.status, 0);
  EXPECT_EQ(r[1].reply.actual_length, 0);
  EXPECT_EQ(dev_->controls().configuration(), 1);
  EXPECT_EQ(r[2].reply.status, usbip::kStatusStall);
  EXPECT_TRUE(r[2].data.empty());
  // This request came after the stalled one: a stall ends only its own transfer and the control
  // endpoint goes on answering.
  EXPECT_EQ(r[3].data, *string_descriptor(shape_, 2));
}

TEST_F(DeviceTest, MicrophoneUrbCompletesAfterOneFramePerPacketWithTheTone) {
  shape_.rates = {16000, 48000};
  make();
  const Stream mic{0, Dir::Capture};
  start(mic, 16000);
  // Each packet offers more room than the 32 bytes a frame needs at 16 kHz, which keeps the
  // submitted length and the actual length apart in the checks below.
  const auto max = static_cast<std::uint32_t>(max_packet_bytes(shape_, Dir::Capture));
  const auto seq = vhci_->iso(endpoint_address(mic), {max, max, max});
  ticks(2);
  EXPECT_TRUE(vhci_->replies().empty()) << "two of three packets served";
  ticks(1);
  const auto r = vhci_->replies();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].reply.seqnum, seq);
  EXPECT_EQ(r[0].reply.status, 0);
  EXPECT_EQ(r[0].reply.number_of_packets, 3);
  EXPECT_EQ(r[0].reply.actual_length, 3 * 32) << "16 mono frames per 1 ms at 16 kHz";
  ASSERT_EQ(r[0].packets.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Offsets stay at multiples of max although only 32 bytes per packet are used; the reply's
    // data is packed without the gaps, which is why the tone below is compared as one continuous
    // run.
    EXPECT_EQ(r[0].packets[i].offset, i * max) << "offsets as submitted";
    EXPECT_EQ(r[0].packets[i].length, max);
    EXPECT_EQ(r[0].packets[i].actual_length, 32u);
  }
  const auto cycle = tone_cycle(16000, 1000, 1.0, 1);  // 16 frames: one cycle a packet
  for (std::size_t i = 0; i < r[0].data.size(); ++i) ASSERT_EQ(r[0].data[i], cycle[i % cycle.size()]) << i;
  EXPECT_EQ(dev_->counters().packets_in, 3u);
}

TEST_F(DeviceTest, SpeakerUrbsAreRecordedInOrderAndAnsweredInOrder) {
  shape_.playback_channels = 2;
  make();
  const Stream spk{0, Dir::Playback};
  start(spk, 48000);
  // 192 bytes are one frame at 48 kHz: 48 samples x 2 channels x 2 bytes. Each URB holds two such
  // packets, and the seeds tell the URBs apart.
  const auto a = pattern(2 * 192, 1), b = pattern(2 * 192, 99);
  const auto first = vhci_->iso(endpoint_address(spk), {192, 192}, a);
  const auto second = vhci_->iso(endpoint_address(spk), {192, 192}, b);
  EXPECT_EQ(dev_->queued(spk), 2u);
  // The URBs of one endpoint are served one after the other, so two URBs of two packets take four
  // ticks.
  ticks(4);
  const auto r = vhci_->replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].reply.seqnum, first);
  EXPECT_EQ(r[1].reply.seqnum, second);
  for (const ParsedReply& p : r) {
    EXPECT_EQ(p.reply.actual_length, 384);
    EXPECT_TRUE(p.data.empty()) << "no data travels back for OUT";
    ASSERT_EQ(p.packets.size(), 2u);
    EXPECT_EQ(p.packets[1].actual_length, 192u);
  }
  // The recording is flushed before the file is read, as the device is still alive at this point.
  dev_->flush_recordings();
  auto expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(read_file(dir_ + "/speaker0.raw"), expected);
}

TEST_F(DeviceTest, UnlinkOfAQueuedUrbRemovesItAndOfAnAnsweredOneIsHarmless) {
  make();
  const Stream mic{0, Dir::Capture};
  start(mic, 48000);
  const auto done = vhci_->iso(endpoint_address(mic), {100});
  ticks(1);
  ASSERT_EQ(vhci_->replies().size(), 1u);
  const auto victim = vhci_->iso(endpoint_address(mic), {100, 100});
  const auto keeper = vhci_->iso(endpoint_address(mic), {100});
  ticks(1);  // the victim is half served
  const auto u1 = vhci_->unlink(victim);
  const auto u2 = vhci_->unlink(done);
  auto r = vhci_->replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].reply.command, usbip::kRetUnlink);
  EXPECT_EQ(r[0].reply.seqnum, u1);
  // The two unlink answers differ: kStatusUnlinked says the URB was taken from the queue, while 0
  // says it had already been answered. Only the first kind raises the unlinked counter.
  EXPECT_EQ(r[0].reply.status, usbip::kStatusUnlinked);
  EXPECT_EQ(r[1].reply.seqnum, u2);
  EXPECT_EQ(r[1].reply.status, 0);
  EXPECT_EQ(dev_->counters().unlinked, 1u);
  // More ticks than the keeper's single packet needs, so a victim still in the queue would have
  // time to finish and show up as a second reply.
  ticks(5);
  r = vhci_->replies();
  ASSERT_EQ(r.size(), 1u) << "the unlinked URB is never answered";
  EXPECT_EQ(r[0].reply.seqnum, keeper);
}

TEST_F(DeviceTest, EchoReturnsWhatTheSpeakerPlayed) {
  audio_.mic = MicKind::Echo;
  shape_.playback_channels = 2;
  make();
  const Stream spk{0, Dir::Playback}, mic{0, Dir::Capture};
  start(spk, 48000);
  start(mic, 48000);
  std::vector<std::int16_t> stereo(2 * 48);
  // Left counts 100 to 147 and right is constantly -1, so an echo that took the right channel or
  // mixed the two would not match.
  for (std::size_t f = 0; f < 48; ++f) { stereo[2 * f] = static_cast<std::int16_t>(100 + f); stereo[2 * f + 1] = -1; }
  std::vector<std::uint8_t> bytes(stereo.size() * 2);
  std::memcpy(bytes.data(), stereo.data(), bytes.size());
  vhci_->iso(endpoint_address(spk), {192}, bytes);
  // The packet has room for 200 bytes, but 48 mono samples fill only 96 of them.
  vhci_->iso(endpoint_address(mic), {200});
  ticks(1);  // speaker packet served before the microphone's in the same frame
  const auto r = vhci_->replies();
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[1].data.size(), 96u);
  std::vector<std::int16_t> got(48);
  std::memcpy(got.data(), r[1].data.data(), 96);
  for (int f = 0; f < 48; ++f) ASSERT_EQ(got[static_cast<std::size_t>(f)], 100 + f) << "left channel, frame " << f;
}

TEST_F(DeviceTest, FractionalRatesSpreadTheRemainderOverFrames) {
  shape_.rates = {44100};
  make();
  const Stream mic{0, Dir::Capture};
  start(mic, 44100);
  std::size_t frames = 0;
  for (int urb = 0; urb < 100; ++urb) {
    // 100 URBs of 10 packets, one tick per packet, make 1000 frames of 1 ms, exactly one second.
    vhci_->iso(endpoint_address(mic), std::vector<std::uint32_t>(10, 200));
    ticks(10);
    for (const ParsedReply& r : vhci_->replies())
      for (const auto& p : r.packets) {
        // 44100 / 1000 is 44.1 samples a frame, so a packet holds 44 or 45 of them, 88 or 90
        // bytes. 900 short and 100 long packets give 39600 + 4500 = 44100.
        EXPECT_TRUE(p.actual_length == 88 || p.actual_length == 90) << p.actual_length;
        frames += p.actual_length / 2;
      }
  }
  EXPECT_EQ(frames, 44100u) << "one second of frames";
}

TEST_F(DeviceTest, FourPairsRouteEachSpeakerToItsOwnRecording) {
  shape_.pairs = 4;
  make();
  for (unsigned p = 0; p < 4; ++p) {
    // start() sends SET_CONFIGURATION again while the URBs of earlier pairs are queued; the four
    // replies below require that repeating it drops none of them.
    start({p, Dir::Playback}, 48000);
    vhci_->iso(endpoint_address({p, Dir::Playback}), {96}, pattern(96, p));
  }
  ticks(1);
  EXPECT_EQ(vhci_->replies().size(), 4u);
  dev_->flush_recordings();
  for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(read_file(dir_ + "/speaker" + std::to_string(p) + ".raw"), pattern(96, p));
}

TEST_F(DeviceTest, BadSubmitsGetErrorsNotSilence) {
  make();
  // 0x85 is endpoint 5 with the IN bit set.
  vhci_->iso(0x85, {96});                                            // no fifth pair
  const Stream mic{0, Dir::Capture};
  // The first kSlots URBs are queued and, with no tick, stay unanswered. Only the last one is
  // refused, which together with the stall above gives two replies.
  for (std::size_t i = 0; i < IsoEndpoint::kSlots + 1; ++i) vhci_->iso(endpoint_address(mic), {96});
  const auto r = vhci_->replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].reply.status, usbip::kStatusStall);
  EXPECT_EQ(r[1].reply.status, usbip::kStatusNoSpace) << "the URB beyond the queue";
  for (const ParsedReply& p : r) {
    ASSERT_EQ(p.packets.size(), 1u) << "descriptors follow, as vhci_hcd expects";
    EXPECT_EQ(p.packets[0].status, p.reply.status);
    EXPECT_EQ(p.packets[0].actual_length, 0u);
  }
}

TEST_F(DeviceTest, ResetDropsQueuedUrbsAndUnconfigures) {
  make();
  const Stream mic{0, Dir::Capture};
  start(mic, 48000);
  vhci_->iso(endpoint_address(mic), {96, 96});
  dev_->reset();
  // One tick more than the dropped URB's two packets would have needed.
  ticks(3);
  EXPECT_TRUE(dev_->output().empty());
  EXPECT_EQ(dev_->controls().configuration(), 0);
  EXPECT_EQ(dev_->controls().alt_setting(mic), 0);
}

// A 24-bit device: the microphone's 16-bit tone goes out as the top two
// bytes of each 3-byte sample, and the speaker's 3-byte samples are
// recorded as their top two bytes.
TEST_F(DeviceTest, TwentyFourBitStreamsCarryTheSixteenBitSamplesInTheirTopBytes) {
  shape_.bits = 24;
  make();
  const Stream mic{0, Dir::Capture}, spk{0, Dir::Playback};
  start(mic, 48000);
  start(spk, 48000);
  const auto max = static_cast<std::uint32_t>(max_packet_bytes(shape_, Dir::Capture));
  // 48 samples a frame at 48 kHz plus room for one more, at 3 bytes each: 147 bytes.
  EXPECT_EQ(max, 49u * 3);
  std::vector<std::uint8_t> played(48 * 3);
  for (std::size_t i = 0; i < 48; ++i) {
    // Samples are little-endian, so the first byte is the lowest. For i = 1 the bytes 55 01 81 are
    // recorded as 01 81. Setting 0x80 in the top byte makes each sample negative, which covers the
    // sign as well.
    played[3 * i] = 0x55;  // below 16 bits: dropped
    played[3 * i + 1] = static_cast<std::uint8_t>(i);
    played[3 * i + 2] = static_cast<std::uint8_t>(0x80 | i);
  }
  vhci_->iso(endpoint_address(mic), {max});
  vhci_->iso(endpoint_address(spk), {48 * 3}, played);
  ticks(1);
  const auto r = vhci_->replies();
  ASSERT_EQ(r.size(), 2u);
  // Either order of the two replies is accepted: the speaker's carries no data, so the one with
  // data is the microphone's.
  const ParsedReply& in = r[0].data.empty() ? r[1] : r[0];
  ASSERT_EQ(in.reply.actual_length, 48 * 3);
  const auto cycle = tone_cycle(48000, 1000, 1.0, 1);
  for (std::size_t i = 0; i < 48; ++i) {
    EXPECT_EQ(in.data[3 * i], 0) << i;
    EXPECT_EQ(in.data[3 * i + 1], cycle[2 * i]) << i;
    EXPECT_EQ(in.data[3 * i + 2], cycle[2 * i + 1]) << i;
  }
  dev_->flush_recordings();
  std::vector<std::uint8_t> expected(48 * 2);
  for (std::size_t i = 0; i < 48; ++i) {
    expected[2 * i] = static_cast<std::uint8_t>(i);
    expected[2 * i + 1] = static_cast<std::uint8_t>(0x80 | i);
  }
  EXPECT_EQ(read_file(dir_ + "/speaker0.raw"), expected);
}

}  // namespace
}  // namespace uacemu
