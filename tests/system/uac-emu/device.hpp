// The emulated headset as vhci_hcd sees it: takes the commands read from
// the USB/IP connection (control transfers, isochronous URBs, unlinks),
// answers them into output(), and runs one 1 ms bus frame per tick().
// Starts and stops each pair's streams when the host selects alt 1 or 0
// or sets a sampling frequency.  Single-threaded: main.cpp calls it from
// one loop, the unit tests call it directly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_io.hpp"
#include "control.hpp"
#include "descriptors.hpp"
#include "iso_stream.hpp"
#include "usbip_wire.hpp"

namespace uacemu {

class Device {
 public:
  struct Counters {
    std::uint64_t frames = 0;       // ticks run
    std::uint64_t packets_out = 0;  // speaker packets served, all pairs
    std::uint64_t packets_in = 0;   // microphone packets served, all pairs
    std::uint64_t unlinked = 0;     // URBs unlinked while still queued (never fully served)
  };

  Device(Shape shape, AudioConfig audio);
  // Empty when every recording file and microphone source is ready.
  const std::string& error() const { return error_; }

  // `payload` holds c.payload_length() bytes.
  void handle(const usbip::Command& c, const std::uint8_t* payload);
  void tick();
  // Bytes to send to vhci_hcd; the caller sends and clears them.
  std::vector<std::uint8_t>& output() { return out_; }
  void flush_recordings();
  // The device was unplugged: queued URBs are dropped unanswered, streams
  // stop, and the next connection starts unconfigured.
  void reset();

  const Counters& counters() const { return counters_; }
  const Controls& controls() const { return controls_; }
  std::size_t queued(const Stream& s) const;

 private:
  struct Pair {
    PairAudio audio;
    IsoEndpoint speaker, microphone;
    IsoEndpoint& endpoint(Dir d) { return d == Dir::Playback ? speaker : microphone; }
  };
  struct StreamState {
    std::uint8_t alt;
    std::uint32_t rate;
  };

  void control(const usbip::Command& c, const std::uint8_t* payload);
  void iso_error(const usbip::Command& c, const std::uint8_t* payload, std::int32_t status);
  void submit_reply(const usbip::Command& c, std::int32_t status, const std::vector<std::uint8_t>& data);
  void stream_changed(const Stream& s, const StreamState& before);
  StreamState state(const Stream& s) const { return {controls_.alt_setting(s), controls_.rate(s)}; }

  Shape shape_;
  AudioConfig audio_;
  Controls controls_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::vector<std::uint8_t> out_;
  Counters counters_;
  std::string error_;
};

}  // namespace uacemu
