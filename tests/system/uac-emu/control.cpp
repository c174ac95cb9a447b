// Control requests; see control.hpp.  Anything not understood stalls, as
// a real device's endpoint 0 would.
#include "control.hpp"

#include <algorithm>

namespace uacemu {
namespace {

// Decodes each setup packet by type and recipient, finds the stream it addresses, and reads or
// changes that stream's stored state. Lookups by interface, endpoint and feature unit come from
// the descriptor code, so requests are matched against the same numbering that was advertised.
// Alternate setting, rate, mute and volume live in one entry per pair and direction. Requests that
// find no stream, carry too little data or name an unknown control end in a stall and leave that
// state unchanged.
constexpr std::uint8_t kTypeMask = 0x60, kTypeStandard = 0x00, kTypeClass = 0x20;
constexpr std::uint8_t kRecipientMask = 0x1f, kRecipientDevice = 0, kRecipientInterface = 1,
                       kRecipientEndpoint = 2;
constexpr std::uint8_t kDirIn = 0x80;

// Standard requests (USB 2.0, 9.4).
constexpr std::uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5,
                       kGetDescriptor = 6, kGetConfiguration = 8, kSetConfiguration = 9,
                       kGetInterface = 10, kSetInterface = 11;
// Audio class requests (UAC 1.0, A.9) and control selectors (A.10).
constexpr std::uint8_t kSetCur = 0x01, kGetCur = 0x81, kGetMin = 0x82, kGetMax = 0x83, kGetRes = 0x84;
// The mute and sampling frequency selectors share the value 1; the recipient, feature unit or
// endpoint, tells them apart.
constexpr std::uint8_t kMuteControl = 0x01, kVolumeControl = 0x02, kSamplingFreqControl = 0x01;

ControlResult stall() { return {usbip::kStatusStall, {}}; }

// Cuts the data to the length the host asked for, so a request for the first 9 bytes of a
// configuration descriptor gets just those. Shorter data is returned as it is.
ControlResult reply(std::vector<std::uint8_t> data, std::uint16_t length) {
  if (data.size() > length) data.resize(length);
  return {0, std::move(data)};
}

// Least significant byte first: 48000 in 3 bytes is 80 BB 00. At most 4 bytes, since v has 32
// bits.
std::vector<std::uint8_t> le(std::uint32_t v, unsigned bytes) {
  std::vector<std::uint8_t> out;
  for (unsigned i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

std::uint32_t read_le(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

// Both directions get an entry even if the shape lacks one, which keeps the index formula fixed.
// The rate list must not be empty.
Controls::Controls(const Shape& shape) : shape_(&shape), paths_(2 * shape.pairs) {
  for (PathState& p : paths_) p.rate = shape.rates.front();
}

Controls::PathState& Controls::path(const Stream& s) {
  return paths_[2 * s.pair + (s.dir == Dir::Capture ? 1 : 0)];
}
const Controls::PathState& Controls::path(const Stream& s) const {
  return paths_[2 * s.pair + (s.dir == Dir::Capture ? 1 : 0)];
}

std::uint8_t Controls::alt_setting(const Stream& s) const { return path(s).alt; }
std::uint32_t Controls::rate(const Stream& s) const { return path(s).rate; }
bool Controls::muted(const Stream& s) const { return path(s).mute; }
std::int16_t Controls::volume(const Stream& s) const { return path(s).volume; }

ControlResult Controls::handle(const usbip::Setup& s, const std::uint8_t* out, std::size_t n) {
  switch (s.request_type & kTypeMask) {
    case kTypeStandard: return standard(s);
    case kTypeClass:
      switch (s.request_type & kRecipientMask) {
        case kRecipientInterface: return class_interface(s, out, n);
        case kRecipientEndpoint: return class_endpoint(s, out, n);
        default: return stall();
      }
    default: return stall();
  }
}

ControlResult Controls::standard(const usbip::Setup& s) {
  const std::uint8_t recipient = s.request_type & kRecipientMask;
  switch (s.request) {
    case kGetDescriptor: {
      // Only a device-level IN request matches; the same request sent to an interface stalls.
      if (s.request_type != (kDirIn | kRecipientDevice)) return stall();
      // The high byte is the type and the low byte the index: 0x0302 asks for string 2.
      const unsigned type = s.value >> 8, index = s.value & 0xff;
      if (type == 1) return reply(device_descriptor(*shape_), s.length);
      if (type == 2 && index == 0) return reply(configuration_descriptor(*shape_), s.length);
      if (type == 3) {
        auto str = string_descriptor(*shape_, static_cast<std::uint8_t>(index));
        return str ? reply(std::move(*str), s.length) : stall();
      }
      return stall();  // no device qualifier (full speed only), no BOS (USB 2.0)
    }
    case kSetAddress: return {};
    case kGetConfiguration: return reply({configuration_}, s.length);
    case kSetConfiguration:
      // There is one configuration, number 1, and 0 deselects it.
      if (s.value > 1) return stall();
      configuration_ = static_cast<std::uint8_t>(s.value);
      // Selecting a configuration puts each streaming interface back to its idle setting; rate,
      // mute and volume are kept.
      for (PathState& p : paths_) p.alt = 0;
      return {};
    case kGetInterface: {
      if (s.index == kControlInterface) return reply({0}, s.length);
      auto st = stream_of_interface(*shape_, s.index);
      return st ? reply({path(*st).alt}, s.length) : stall();
    }
    case kSetInterface: {
      if (recipient != kRecipientInterface) return stall();
      if (s.index == kControlInterface) return s.value == 0 ? ControlResult{} : stall();
      auto st = stream_of_interface(*shape_, s.index);
      // Streaming interfaces have settings 0, without an endpoint, and 1, with one.
      if (!st || s.value > 1) return stall();
      path(*st).alt = static_cast<std::uint8_t>(s.value);
      return {};
    }
    case kGetStatus: return reply({0, 0}, s.length);
    case kClearFeature:
    // Accepted without being recorded, so the status above stays zero.
    case kSetFeature: return {};
    default: return stall();
  }
}

// wIndex: unit ID << 8 | interface; wValue: control selector << 8 | channel.
ControlResult Controls::class_interface(const usbip::Setup& s, const std::uint8_t* out, std::size_t n) {
  if ((s.index & 0xff) != kControlInterface) return stall();
  auto st = stream_of_feature_unit(*shape_, static_cast<std::uint8_t>(s.index >> 8));
  const unsigned selector = s.value >> 8, channel = s.value & 0xff;
  // The feature units advertise controls on the master channel alone, so any other channel number
  // stalls.
  if (!st || channel != 0) return stall();
  PathState& p = path(*st);
  if (selector == kMuteControl) {
    if (s.request == kGetCur) return reply({p.mute ? std::uint8_t{1} : std::uint8_t{0}}, s.length);
    if (s.request == kSetCur && n >= 1) { p.mute = out[0] != 0; return {}; }
    return stall();
  }
  if (selector == kVolumeControl) {
    // Negative volumes go out as two's complement: -256 is sent as 00 FF.
    auto value = [&](std::int16_t v) { return reply(le(static_cast<std::uint16_t>(v), 2), s.length); };
    switch (s.request) {
      case kGetCur: return value(p.volume);
      case kGetMin: return value(kVolumeMin);
      case kGetMax: return value(kVolumeMax);
      case kGetRes: return value(kVolumeRes);
      case kSetCur:
        if (n < 2) return stall();
        // The cast restores the sign, so 0xFF00 reads as -256. A value out of range is clamped and
        // accepted, not stalled, and the host reads back the clamped value.
        p.volume = std::clamp(static_cast<std::int16_t>(read_le(out, 2)), kVolumeMin, kVolumeMax);
        return {};
      default: return stall();
    }
  }
  return stall();
}

// wIndex: endpoint address; wValue: control selector << 8.
ControlResult Controls::class_endpoint(const usbip::Setup& s, const std::uint8_t* out, std::size_t n) {
  auto st = stream_of_endpoint(*shape_, static_cast<std::uint8_t>(s.index & 0xff));
  if (!st || (s.value >> 8) != kSamplingFreqControl) return stall();
  const auto& rates = shape_->rates;
  switch (s.request) {
    case kSetCur: {
      if (n < 3) return stall();
      const std::uint32_t r = read_le(out, 3);
      // Unlike volume, a rate is not adjusted to fit: one that is not in the list stalls and the
      // previous rate remains.
      if (std::find(rates.begin(), rates.end(), r) == rates.end()) return stall();
      path(*st).rate = r;
      return {};
    }
    case kGetCur: return reply(le(path(*st).rate, 3), s.length);
    // The list need not be sorted, hence the search. There is no answer for the resolution
    // request, which stalls.
    case kGetMin: return reply(le(*std::min_element(rates.begin(), rates.end()), 3), s.length);
    case kGetMax: return reply(le(*std::max_element(rates.begin(), rates.end()), 3), s.length);
    default: return stall();
  }
}

}  // namespace uacemu
