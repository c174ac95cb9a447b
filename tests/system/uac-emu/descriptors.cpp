// Builds the descriptors of descriptors.hpp.  Layout per pair k (IDs from
// unit_base(k)): USB-streaming input terminal -> [feature unit] -> speaker
// output terminal; microphone input terminal -> [feature unit] ->
// USB-streaming output terminal.  The speaker streaming interface links to
// the first terminal, the microphone streaming interface to the last.
#include "descriptors.hpp"

#include <algorithm>

namespace uacemu {
namespace {

// Turns a shape into the USB device, configuration and string descriptors, and maps interface,
// endpoint and unit numbers back to streams. The numbering functions serve both the building and
// the lookup, so the two directions have to change together. Descriptors are appended field by
// field to a byte buffer, and total lengths are patched in once the contents are known. The shape
// check is meant to pass first: packet sizes need a non-empty rate list, and string lengths must
// fit a one-byte field.
constexpr std::uint8_t kDtDevice = 1, kDtConfig = 2, kDtString = 3, kDtInterface = 4, kDtEndpoint = 5;
constexpr std::uint8_t kCsInterface = 0x24, kCsEndpoint = 0x25;
constexpr std::uint8_t kClassAudio = 1, kSubclassControl = 1, kSubclassStreaming = 2;
constexpr std::uint8_t kAcHeader = 1, kAcInputTerminal = 2, kAcOutputTerminal = 3, kAcFeatureUnit = 6;
constexpr std::uint8_t kAsGeneral = 1, kAsFormatType = 2, kFormatTypeI = 1, kEpGeneral = 1;
constexpr std::uint16_t kTermUsbStreaming = 0x0101, kTermMicrophone = 0x0201, kTermSpeaker = 0x0301;
constexpr std::uint8_t kIsoAdaptive = 0x09, kIsoAsync = 0x05;
constexpr std::uint8_t kFuMute = 0x01, kFuVolume = 0x02;
constexpr std::uint8_t kEpSamplingFreqControl = 0x01;

// Byte buffer whose writers return the object, so a chained call lists a descriptor's fields in
// wire order. Each writer keeps only the low bytes of its value and drops the rest silently.
// take() moves the contents out, so it comes last.
class Bytes {
 public:
  Bytes& u8(std::size_t v) { b_.push_back(static_cast<std::uint8_t>(v)); return *this; }
  Bytes& le16(std::size_t v) { return u8(v & 0xff).u8((v >> 8) & 0xff); }
  Bytes& le24(std::uint32_t v) { return u8(v & 0xff).u8((v >> 8) & 0xff).u8((v >> 16) & 0xff); }
  // Overwrites two bytes already written, for a length that is known only after everything it
  // covers has been appended.
  void patch_le16(std::size_t at, std::size_t v) {
    b_[at] = static_cast<std::uint8_t>(v & 0xff);
    b_[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xff);
  }
  std::size_t size() const { return b_.size(); }
  void append(const Bytes& o) { b_.insert(b_.end(), o.b_.begin(), o.b_.end()); }
  std::vector<std::uint8_t> take() { return std::move(b_); }

 private:
  std::vector<std::uint8_t> b_;
};

// Each pair has a block of 16 IDs and uses the first six: 1 to 6 for pair 0, 17 to 22 for pair 1.
// Starting at 1 avoids ID 0, which USB audio reserves. Offsets 1 and 4 belong to the feature units
// and stay unused without a mixer.
std::uint8_t unit_base(unsigned pair) { return static_cast<std::uint8_t>(16 * pair + 1); }
std::uint8_t usb_input_terminal(unsigned pair) { return unit_base(pair); }
std::uint8_t speaker_terminal(unsigned pair) { return static_cast<std::uint8_t>(unit_base(pair) + 2); }
std::uint8_t microphone_terminal(unsigned pair) { return static_cast<std::uint8_t>(unit_base(pair) + 3); }
std::uint8_t usb_output_terminal(unsigned pair) { return static_cast<std::uint8_t>(unit_base(pair) + 5); }

// Mono: no spatial position; 2: L+R; more: the first n positions from L on
// (8: L R C LFE Ls Rs Lc Rc).
unsigned channel_config(unsigned n) { return n == 1 ? 0x0000 : (1u << n) - 1; }

void input_terminal(Bytes& b, std::uint8_t id, unsigned type, unsigned nch) {
  b.u8(12).u8(kCsInterface).u8(kAcInputTerminal).u8(id).le16(type).u8(0).u8(nch).le16(channel_config(nch)).u8(0).u8(0);
}

// source is the ID of the unit feeding this terminal; these links are how the host reconstructs
// the signal path.
void output_terminal(Bytes& b, std::uint8_t id, unsigned type, std::uint8_t source) {
  b.u8(9).u8(kCsInterface).u8(kAcOutputTerminal).u8(id).le16(type).u8(0).u8(source).u8(0);
}

// Mute and volume on the master channel only.
void feature_unit(Bytes& b, std::uint8_t id, std::uint8_t source, unsigned nch) {
  // Seven bytes up to the master controls, one control byte per channel, and the string index: 10
  // bytes for stereo.
  b.u8(7 + nch + 1).u8(kCsInterface).u8(kAcFeatureUnit).u8(id).u8(source).u8(1).u8(kFuMute | kFuVolume);
  for (unsigned c = 0; c < nch; ++c) b.u8(0);
  b.u8(0);
}

void interface(Bytes& b, unsigned number, unsigned alt, unsigned endpoints, unsigned subclass) {
  b.u8(9).u8(kDtInterface).u8(number).u8(alt).u8(endpoints).u8(kClassAudio).u8(subclass).u8(0).u8(0);
}

// Emits both alternate settings of one stream. Setting 0 has no endpoint and so takes no bus
// bandwidth. The format and endpoint descriptors must follow setting 1, because a descriptor
// belongs to the interface descriptor before it.
void streaming_interface_block(Bytes& b, const Shape& shape, const Stream& s) {
  const unsigned nch = channels(shape, s.dir);
  const std::uint8_t link = s.dir == Dir::Playback ? usb_input_terminal(s.pair) : usb_output_terminal(s.pair);
  interface(b, streaming_interface(shape, s), 0, 0, kSubclassStreaming);
  interface(b, streaming_interface(shape, s), 1, 1, kSubclassStreaming);
  b.u8(7).u8(kCsInterface).u8(kAsGeneral).u8(link).u8(1).le16(0x0001);  // PCM, 1 frame delay
  // Eight fixed bytes plus three per rate, so two rates give a length of 14.
  b.u8(8 + 3 * shape.rates.size()).u8(kCsInterface).u8(kAsFormatType).u8(kFormatTypeI)
      .u8(nch).u8(subframe_bytes(shape)).u8(shape.bits).u8(shape.rates.size());
  for (std::uint32_t r : shape.rates) b.le24(r);
  b.u8(9).u8(kDtEndpoint).u8(endpoint_address(s))
      .u8(s.dir == Dir::Playback ? kIsoAdaptive : kIsoAsync)
      .le16(static_cast<unsigned>(max_packet_bytes(shape, s.dir))).u8(1).u8(0).u8(0);
  // Announces the sampling frequency control that Controls::class_endpoint() answers.
  b.u8(7).u8(kCsEndpoint).u8(kEpGeneral).u8(kEpSamplingFreqControl).u8(0).le16(0);
}

// UTF-8 to UTF-16LE code units, for characters of the basic plane (others
// become '?').
std::vector<unsigned> utf16(const std::string& text) {
  // The lead byte gives the first bits and the number of bytes to follow, each adding six: C3 A9
  // starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  std::vector<unsigned> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned cp = c, extra = 0;
    // The three following bytes are still consumed, so the whole character yields a single '?'.
    if (c >= 0xf0) { cp = '?'; extra = 3; }
    else if (c >= 0xe0) { cp = c & 0x0f; extra = 2; }
    else if (c >= 0xc0) { cp = c & 0x1f; extra = 1; }
    ++i;
    // The size test stops a sequence cut off at the end of the text from reading past it.
    for (unsigned k = 0; k < extra && i < text.size(); ++k, ++i)
      if (c < 0xf0) cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
    out.push_back(cp);
  }
  return out;
}

std::size_t utf16_units(const std::string& text) { return utf16(text).size(); }

}  // namespace

// This order, pair by pair with the speaker before the microphone, defines the interface numbers:
// stream_of_interface() indexes this list, and streaming_interface() computes the same positions
// by arithmetic.
std::vector<Stream> streams(const Shape& shape) {
  std::vector<Stream> all;
  for (unsigned p = 0; p < shape.pairs; ++p) {
    if (shape.speaker) all.push_back({p, Dir::Playback});
    if (shape.microphone) all.push_back({p, Dir::Capture});
  }
  return all;
}

bool has(const Shape& shape, Dir d) { return d == Dir::Playback ? shape.speaker : shape.microphone; }

// Returns an empty string for a usable shape, otherwise the first problem found. The order
// matters: the rate list is known to be non-empty before max_packet_bytes() looks for its largest
// entry.
std::string check_shape(const Shape& s) {
  if (s.pairs < 1 || s.pairs > kMaxPairs) return "pairs must be 1 to " + std::to_string(kMaxPairs);
  for (unsigned n : {s.playback_channels, s.capture_channels})
    if (n < 1 || n > kMaxChannels) return "channel counts must be 1 to " + std::to_string(kMaxChannels);
  if (!s.speaker && !s.microphone) return "a device needs a speaker or a microphone";
  if (s.bits != 16 && s.bits != 24) return "bits must be 16 or 24";
  if (s.rates.empty() || s.rates.size() > 8) return "give 1 to 8 rates";
  for (std::uint32_t r : s.rates)
    if (r < 8000 || r > 96000) return "rates must be 8000 to 96000 Hz";
  // 126 units take 252 bytes, and the two header bytes bring the descriptor to 254, within its
  // one-byte length. Units are counted after conversion, not as UTF-8 bytes.
  for (const std::string* str : {&s.manufacturer, &s.product, &s.serial})
    if (utf16_units(*str) > 126) return "strings must be at most 126 characters (a descriptor holds 252 bytes of UTF-16)";
  if (s.product.empty()) return "the product string must not be empty";
  for (const Stream& st : streams(s))
    if (max_packet_bytes(s, st.dir) > kMaxIsoPacket)
      return "a packet of " + std::to_string(max_packet_bytes(s, st.dir)) + " bytes exceeds the full-speed limit of " +
             std::to_string(kMaxIsoPacket);
  return {};
}

// The inverse of stream_of_interface(). With both directions present, the capture side of pair 1
// is 1 + 2 * 1 + 1 = 4; with microphones only, it is 1 + 1 * 1 + 0 = 2.
std::uint8_t streaming_interface(const Shape& shape, const Stream& s) {
  const unsigned per_pair = (shape.speaker ? 1U : 0U) + (shape.microphone ? 1U : 0U);
  const unsigned within = s.dir == Dir::Capture && shape.speaker ? 1U : 0U;
  return static_cast<std::uint8_t>(1 + per_pair * s.pair + within);
}

// Both directions of a pair share an endpoint number and differ in the direction bit: pair 0 uses
// 0x01 and 0x81.
std::uint8_t endpoint_address(const Stream& s) {
  return static_cast<std::uint8_t>((s.pair + 1) | (s.dir == Dir::Capture ? 0x80 : 0));
}

// Offsets 1 and 4 in the pair's ID block, so the capture unit of pair 1 is 17 + 4 = 21.
std::uint8_t feature_unit_id(const Stream& s) {
  return static_cast<std::uint8_t>(unit_base(s.pair) + (s.dir == Dir::Playback ? 1 : 4));
}

unsigned channels(const Shape& shape, Dir d) {
  return d == Dir::Playback ? shape.playback_channels : shape.capture_channels;
}

std::size_t subframe_bytes(const Shape& shape) { return shape.bits / 8; }

std::size_t frame_bytes(const Shape& shape, Dir d) { return subframe_bytes(shape) * channels(shape, d); }

// Sized for the highest rate, since one endpoint descriptor serves them all. Frames per
// millisecond are rounded up and one is added, leaving room for a packet longer than nominal:
// 44100 Hz gives 45 + 1 = 46 frames, or 184 bytes in 16-bit stereo.
std::size_t max_packet_bytes(const Shape& shape, Dir d) {
  const std::uint32_t top = *std::max_element(shape.rates.begin(), shape.rates.end());
  return ((top + 999) / 1000 + 1) * frame_bytes(shape, d);
}

std::optional<Stream> stream_of_interface(const Shape& shape, unsigned number) {
  const std::vector<Stream> all = streams(shape);
  // Number 0 must be refused here, as number - 1 would wrap around.
  if (number < 1 || number > all.size()) return std::nullopt;
  return all[number - 1];
}

std::optional<Stream> stream_of_endpoint(const Shape& shape, std::uint8_t address) {
  const unsigned number = address & 0x0f;
  const Dir d = (address & 0x80) ? Dir::Capture : Dir::Playback;
  // Bits 4 to 6 of an endpoint address are reserved and must be zero. A direction the shape lacks
  // is refused too, although its pair exists.
  if (number < 1 || number > shape.pairs || (address & 0x70) || !has(shape, d)) return std::nullopt;
  return Stream{number - 1, d};
}

std::optional<Stream> stream_of_feature_unit(const Shape& shape, std::uint8_t id) {
  // Without a mixer no feature unit is described, so no ID may match.
  if (!shape.mixer) return std::nullopt;
  for (unsigned p = 0; p < shape.pairs; ++p)
    for (Dir d : {Dir::Playback, Dir::Capture})
      if (has(shape, d) && feature_unit_id({p, d}) == id) return Stream{p, d};
  return std::nullopt;
}

std::vector<std::uint8_t> device_descriptor(const Shape& shape) {
  Bytes b;
  // Class 0 leaves the class to the interfaces. Endpoint 0 takes packets of 64 bytes.
  b.u8(18).u8(kDtDevice).le16(0x0200).u8(0).u8(0).u8(0).u8(64)
      .le16(shape.vendor_id).le16(shape.product_id).le16(shape.bcd_device)
      .u8(shape.manufacturer.empty() ? 0 : kStringManufacturer).u8(kStringProduct)
      .u8(shape.serial.empty() ? 0 : kStringSerial).u8(1);
  return b.take();
}

std::vector<std::uint8_t> configuration_descriptor(const Shape& shape) {
  const auto n_streaming = static_cast<unsigned>(streams(shape).size());
  Bytes ac;  // class-specific audio control descriptors, header first
  // The total length is written as 0 and patched below. The header then lists each streaming
  // interface, which is why its own length grows with their number.
  ac.u8(8 + n_streaming).u8(kCsInterface).u8(kAcHeader).le16(0x0100).le16(0).u8(n_streaming);
  for (unsigned i = 1; i <= n_streaming; ++i) ac.u8(i);
  for (unsigned p = 0; p < shape.pairs; ++p) {
    const unsigned pch = shape.playback_channels, cch = shape.capture_channels;
    if (shape.speaker) {
      input_terminal(ac, usb_input_terminal(p), kTermUsbStreaming, pch);
      // The speaker is fed straight from the USB terminal unless a mixer puts the feature unit in
      // between. The capture path below is rewired the same way.
      std::uint8_t spk_source = usb_input_terminal(p);
      if (shape.mixer) {
        feature_unit(ac, feature_unit_id({p, Dir::Playback}), usb_input_terminal(p), pch);
        spk_source = feature_unit_id({p, Dir::Playback});
      }
      output_terminal(ac, speaker_terminal(p), kTermSpeaker, spk_source);
    }
    if (shape.microphone) {
      std::uint8_t usb_source = microphone_terminal(p);
      input_terminal(ac, microphone_terminal(p), kTermMicrophone, cch);
      if (shape.mixer) {
        feature_unit(ac, feature_unit_id({p, Dir::Capture}), microphone_terminal(p), cch);
        usb_source = feature_unit_id({p, Dir::Capture});
      }
      output_terminal(ac, usb_output_terminal(p), kTermUsbStreaming, usb_source);
    }
  }
  // Offset 5 is the total length, after the length, type, subtype and two version bytes. It covers
  // the header and all units, so it has to wait until the last one is appended.
  ac.patch_le16(5, ac.size());

  Bytes b;
  // One control interface plus the streaming ones, configuration value 1, bus powered. The current
  // is in units of 2 mA, so 50 means 100 mA.
  b.u8(9).u8(kDtConfig).le16(0).u8(1 + n_streaming).u8(1).u8(0).u8(0x80).u8(50);
  interface(b, kControlInterface, 0, 0, kSubclassControl);
  b.append(ac);
  for (const Stream& st : streams(shape)) streaming_interface_block(b, shape, st);
  // Offset 2 holds the length of the whole set, which tells the host how much to request.
  b.patch_le16(2, b.size());
  return b.take();
}

std::optional<std::vector<std::uint8_t>> string_descriptor(const Shape& shape, std::uint8_t index) {
  const std::string* text = nullptr;
  switch (index) {
    // Index 0 is the list of languages, with US English (0x0409) as its one entry.
    case 0: return std::vector<std::uint8_t>{4, kDtString, 0x09, 0x04};
    case kStringManufacturer: text = &shape.manufacturer; break;
    case kStringProduct: text = &shape.product; break;
    case kStringSerial: text = &shape.serial; break;
    default: return std::nullopt;
  }
  // device_descriptor() gives index 0 for an empty manufacturer or serial, so the host is never
  // pointed at a string refused here.
  if (text->empty()) return std::nullopt;
  Bytes units;
  for (unsigned cp : utf16(*text)) units.le16(cp);
  Bytes b;
  // The length counts its own two header bytes: "hi" makes 4 bytes of text and a length of 6.
  b.u8(2 + units.size()).u8(kDtString);
  b.append(units);
  return b.take();
}

}  // namespace uacemu
