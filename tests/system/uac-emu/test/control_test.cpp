// Control requests as the USB core and snd-usb-audio make them.
#include "control.hpp"

#include <gtest/gtest.h>

namespace uacemu {
namespace {

// Hands setup packets straight to Controls::handle and checks both the reply and the state that
// the accessors then report. `in` sends a request without a data stage, while `out` takes wLength
// from the data it carries. The Setup fields go in wire order: request type, request, value,
// index, length. gtest builds a new fixture for each test, so state carries over between the
// requests of one test but not between tests.
class ControlsTest : public ::testing::Test {
 protected:
  // Two pairs and two rates let the tests tell state kept per stream from state shared by the
  // device.
  static Shape two_pairs_two_rates() {
    Shape s;
    s.rates = {16000, 48000};
    s.pairs = 2;
    return s;
  }
  ControlResult in(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index, std::uint16_t len) {
    return controls_.handle({type, req, value, index, len}, nullptr, 0);
  }
  ControlResult out(std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                    std::vector<std::uint8_t> data) {
    return controls_.handle({type, req, value, index, static_cast<std::uint16_t>(data.size())}, data.data(),
                            data.size());
  }
  // Must stay above controls_: members are initialized in declaration order, and controls_ is
  // built from shape_.
  Shape shape_ = two_pairs_two_rates();
  Controls controls_{shape_};
};

TEST_F(ControlsTest, DescriptorReadsAreCutToWLength) {
  // The high byte of wValue is the descriptor type and the low byte its index. Hosts commonly read
  // 8 bytes first, enough to reach bMaxPacketSize0 at offset 7.
  const auto dev8 = in(0x80, 6, 0x0100, 0, 8);
  EXPECT_EQ(dev8.status, 0);
  const auto device = device_descriptor(shape_);
  EXPECT_EQ(dev8.data, std::vector<std::uint8_t>(device.begin(), device.begin() + 8));
  EXPECT_EQ(in(0x80, 6, 0x0100, 0, 64).data.size(), 18u);

  const auto full = configuration_descriptor(shape_);
  // The 9-byte header carries wTotalLength in bytes 2 and 3, from which a host sizes its second
  // read.
  const auto head = in(0x80, 6, 0x0200, 0, 9);
  ASSERT_EQ(head.data.size(), 9u);
  EXPECT_EQ(head.data[2] | (head.data[3] << 8), static_cast<int>(full.size()));
  EXPECT_EQ(in(0x80, 6, 0x0200, 0, 0xffff).data, full);
  // 0x0302 asks for string 2, and 0x0409 is US English.
  EXPECT_EQ(in(0x80, 6, 0x0302, 0x0409, 255).data, *string_descriptor(shape_, 2));
}

TEST_F(ControlsTest, UnknownRequestsStall) {
  // Several rows are valid requests aimed at a target that does not exist. Two pairs in both
  // directions take interfaces 1 to 4 beside control interface 0, so 5 is the first number past
  // the end.
  const struct { const char* what; usbip::Setup s; } cases[] = {
      {"device qualifier", {0x80, 6, 0x0600, 0, 10}},
      {"BOS", {0x80, 6, 0x0f00, 0, 5}},
      {"string 9", {0x80, 6, 0x0309, 0x0409, 255}},
      {"second configuration", {0x80, 6, 0x0201, 0, 9}},
      {"vendor request", {0xc0, 1, 0, 0, 4}},
      {"alt 2", {0x01, 11, 2, 1, 0}},
      {"interface 5 of 2 pairs", {0x01, 11, 1, 5, 0}},
      {"alt 1 on the control interface", {0x01, 11, 1, 0, 0}},
      {"rate of endpoint 3", {0xa2, 0x81, 0x0100, 0x03, 3}},
      {"pitch control", {0xa2, 0x81, 0x0200, 0x01, 1}},
      {"volume of unit 99", {0xa1, 0x81, 0x0200, 0x6300, 2}},
      {"volume of channel 1", {0xa1, 0x81, 0x0201, static_cast<std::uint16_t>(feature_unit_id({0, Dir::Playback}) << 8), 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(controls_.handle(c.s, nullptr, 0).status, usbip::kStatusStall) << c.what;
}

TEST_F(ControlsTest, SetInterfaceSelectsAltPerStreamAndSetConfigurationResetsThem) {
  const Stream mic1{1, Dir::Capture};
  EXPECT_EQ(out(0x00, 9, 1, 0, {}).status, 0);
  EXPECT_EQ(controls_.configuration(), 1);
  EXPECT_EQ(out(0x01, 11, 1, streaming_interface(shape_, mic1), {}).status, 0);
  EXPECT_EQ(controls_.alt_setting(mic1), 1);
  // The other direction of the same pair must not follow the change.
  EXPECT_EQ(controls_.alt_setting({1, Dir::Playback}), 0);
  EXPECT_EQ(in(0x81, 10, 0, streaming_interface(shape_, mic1), 1).data, std::vector<std::uint8_t>{1});
  // Selecting the configuration that is already active still puts the streams back to alt 0.
  EXPECT_EQ(out(0x00, 9, 1, 0, {}).status, 0);
  EXPECT_EQ(controls_.alt_setting(mic1), 0);
}

TEST_F(ControlsTest, SamplingFrequencyIsSetAndReadPerEndpoint) {
  const Stream spk0{0, Dir::Playback}, mic0{0, Dir::Capture};
  EXPECT_EQ(controls_.rate(spk0), 16000u) << "the first rate offered until one is set";
  // The rate travels as three little-endian bytes: 80 bb 00 is 0x00bb80, or 48000.
  EXPECT_EQ(out(0x22, 0x01, 0x0100, endpoint_address(spk0), {0x80, 0xbb, 0x00}).status, 0);
  EXPECT_EQ(controls_.rate(spk0), 48000u);
  EXPECT_EQ(controls_.rate(mic0), 16000u);
  EXPECT_EQ(in(0xa2, 0x81, 0x0100, endpoint_address(spk0), 3).data, (std::vector<std::uint8_t>{0x80, 0xbb, 0x00}));

  EXPECT_EQ(out(0x22, 0x01, 0x0100, endpoint_address(mic0), {0x44, 0xac, 0x00}).status, usbip::kStatusStall)
      << "44100 is not offered";
  EXPECT_EQ(controls_.rate(mic0), 16000u);
  // The two bytes would read as 16000, a rate on offer, so the length alone makes this stall.
  EXPECT_EQ(out(0x22, 0x01, 0x0100, endpoint_address(mic0), {0x80, 0x3e}).status, usbip::kStatusStall)
      << "short data stage";
}

TEST_F(ControlsTest, FeatureUnitKeepsVolumeAndMuteWithinItsRange) {
  const Stream mic0{0, Dir::Capture};
  // For a unit, wIndex holds the unit id in the high byte and the interface in the low one.
  const auto index = static_cast<std::uint16_t>(feature_unit_id(mic0) << 8 | kControlInterface);
  // The cast restores the sign of a negative volume; at() throws if a stalled request left no
  // data.
  auto s16 = [](const ControlResult& r) { return static_cast<std::int16_t>(r.data.at(0) | (r.data.at(1) << 8)); };
  EXPECT_EQ(s16(in(0xa1, 0x82, 0x0200, index, 2)), kVolumeMin);
  EXPECT_EQ(s16(in(0xa1, 0x83, 0x0200, index, 2)), kVolumeMax);
  EXPECT_EQ(s16(in(0xa1, 0x84, 0x0200, index, 2)), kVolumeRes);

  // snd-usb-audio probes the resolution by setting a value and reading it back.
  EXPECT_EQ(out(0x21, 0x01, 0x0200, index, {0x00, 0xf6}).status, 0);  // -10 dB
  // Volume is in steps of 1/256 dB: the bytes 00 f6 are 0xf600, or -2560, which is -10 * 256.
  EXPECT_EQ(s16(in(0xa1, 0x81, 0x0200, index, 2)), -10 * 256);
  EXPECT_EQ(controls_.volume(mic0), -10 * 256);
  EXPECT_EQ(controls_.volume({0, Dir::Playback}), 0);
  // 0x8000 is -32768. A value out of range is accepted and clamped, not stalled.
  EXPECT_EQ(out(0x21, 0x01, 0x0200, index, {0x00, 0x80}).status, 0);  // far below the minimum
  EXPECT_EQ(controls_.volume(mic0), kVolumeMin);

  EXPECT_EQ(out(0x21, 0x01, 0x0100, index, {1}).status, 0);
  EXPECT_TRUE(controls_.muted(mic0));
  EXPECT_EQ(in(0xa1, 0x81, 0x0100, index, 1).data, std::vector<std::uint8_t>{1});
}

TEST(ControlsWithoutMixer, HasNoFeatureUnitsToAnswerFor) {
  Shape s;
  s.mixer = false;
  Controls c(s);
  // The id comes from the same function as in the tests with a mixer, so the stall is due to
  // s.mixer being false.
  const auto index = static_cast<std::uint16_t>(feature_unit_id({0, Dir::Playback}) << 8);
  EXPECT_EQ(c.handle({0xa1, 0x81, 0x0200, index, 2}, nullptr, 0).status, usbip::kStatusStall);
}

}  // namespace
}  // namespace uacemu
