// Answers the control requests on endpoint 0: the standard ones the USB
// core makes (descriptors, address, configuration, interface, status,
// features) and the USB Audio Class 1.0 ones snd-usb-audio makes (sampling
// frequency endpoint control, feature unit mute and volume).  Keeps the
// state they set; device.cpp reads it to start and stop streams.  Mute and
// volume are stored and reported, never applied to the samples, so what
// the host plays is recorded bit for bit.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "descriptors.hpp"
#include "usbip_wire.hpp"

namespace uacemu {

struct ControlResult {
  std::int32_t status = 0;         // 0, or usbip::kStatusStall
  std::vector<std::uint8_t> data;  // IN data, at most wLength bytes
};

class Controls {
 public:
  explicit Controls(const Shape& shape);

  // `out` holds the data stage of an OUT request (`out_length` bytes).
  ControlResult handle(const usbip::Setup& setup, const std::uint8_t* out, std::size_t out_length);

  std::uint8_t configuration() const { return configuration_; }
  std::uint8_t alt_setting(const Stream& s) const;
  std::uint32_t rate(const Stream& s) const;
  bool muted(const Stream& s) const;
  std::int16_t volume(const Stream& s) const;

 private:
  struct PathState {
    std::uint8_t alt = 0;
    std::uint32_t rate = 0;
    bool mute = false;
    std::int16_t volume = 0;
  };

  ControlResult standard(const usbip::Setup& s);
  ControlResult class_interface(const usbip::Setup& s, const std::uint8_t* out, std::size_t n);
  ControlResult class_endpoint(const usbip::Setup& s, const std::uint8_t* out, std::size_t n);
  PathState& path(const Stream& s);
  const PathState& path(const Stream& s) const;

  const Shape* shape_;  // owned by the Device, which outlives this
  std::uint8_t configuration_ = 0;
  std::vector<PathState> paths_;  // index 2 * pair + (capture ? 1 : 0)
};

}  // namespace uacemu
