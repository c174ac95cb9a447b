// What the emulated headset is (Shape) and the USB descriptors that say so:
// device, configuration (USB Audio Class 1.0: one audio control interface,
// then per speaker/microphone pair a speaker streaming interface and a
// microphone streaming interface, each with a zero-bandwidth alt 0 and a
// streaming alt 1 with one isochronous endpoint) and string descriptors.
// Also the numbering of interfaces, endpoints and units that the request
// handler (control.cpp) and the streams (iso_stream.cpp) share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace uacemu {

enum class Dir { Playback, Capture };  // speaker (OUT endpoint), microphone (IN endpoint)

struct Shape {
  std::uint16_t vendor_id = 0x1209;   // pid.codes, with its test product id
  std::uint16_t product_id = 0x0001;
  std::uint16_t bcd_device = 0x0100;
  std::string manufacturer = "Emulated Audio";
  std::string product = "USB Headset";
  std::string serial = "UACEMU0001";
  unsigned pairs = 1;  // speaker/microphone pairs: one PCM device each
  unsigned playback_channels = 1;
  unsigned capture_channels = 1;
  std::vector<std::uint32_t> rates{48000};
  unsigned bits = 16;     // 16 (2-byte subframes) or 24 (3-byte subframes), the only format offered
  bool speaker = true;    // each pair has a speaker streaming interface
  bool microphone = true; // ... and a microphone streaming interface
  bool mixer = true;  // a feature unit with mute and volume on each path
};

// Empty when the shape can be described, else why not.
std::string check_shape(const Shape& s);

struct Stream {
  unsigned pair = 0;
  Dir dir = Dir::Playback;
  bool operator==(const Stream& o) const { return pair == o.pair && dir == o.dir; }
};

constexpr std::uint8_t kControlInterface = 0;
constexpr unsigned kMaxPairs = 7;  // endpoint numbers 1..7 in each direction
constexpr unsigned kMaxChannels = 8;
constexpr std::size_t kMaxIsoPacket = 1023;  // full-speed isochronous limit
constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;
// Volume range of the feature units, in 1/256 dB.
constexpr std::int16_t kVolumeMin = -60 * 256;
constexpr std::int16_t kVolumeMax = 0;
constexpr std::int16_t kVolumeRes = 256;

// The streams the device has, in interface order: per pair the speaker,
// then the microphone, each only where the shape has it.
std::vector<Stream> streams(const Shape& shape);
bool has(const Shape& shape, Dir d);
std::uint8_t streaming_interface(const Shape& shape, const Stream& s);
std::uint8_t endpoint_address(const Stream& s);  // bit 7 set for the microphone
std::uint8_t feature_unit_id(const Stream& s);
unsigned channels(const Shape& shape, Dir d);
std::size_t subframe_bytes(const Shape& shape);  // 2 or 3
std::size_t frame_bytes(const Shape& shape, Dir d);
// wMaxPacketSize: one more frame than the highest rate needs per 1 ms.
std::size_t max_packet_bytes(const Shape& shape, Dir d);

std::optional<Stream> stream_of_interface(const Shape& shape, unsigned interface_number);
std::optional<Stream> stream_of_endpoint(const Shape& shape, std::uint8_t address);
std::optional<Stream> stream_of_feature_unit(const Shape& shape, std::uint8_t unit_id);

std::vector<std::uint8_t> device_descriptor(const Shape& shape);
std::vector<std::uint8_t> configuration_descriptor(const Shape& shape);
// Index 0 is the list of languages (US English only); nullopt for an
// index the device does not have.
std::optional<std::vector<std::uint8_t>> string_descriptor(const Shape& shape, std::uint8_t index);

}  // namespace uacemu
