// One isochronous endpoint: the URBs vhci_hcd submitted to it, served one
// packet per 1 ms frame (serve_frame, called by Device::tick), and the
// RET_SUBMIT that answers a URB once its last packet is served, so the host
// sees the pace of a full-speed bus.  Speaker packets go to the pair's
// recorder (and echo); microphone packets are filled from its source.
// Real-time path: serve_frame copies packets and appends to the output
// buffer; URB slots and their buffers are reused, so after the first URBs
// nothing is allocated; nothing blocks and nothing prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_io.hpp"
#include "descriptors.hpp"
#include "usbip_wire.hpp"

namespace uacemu {

// The audio ends of one speaker/microphone pair.
struct PairAudio {
  Recorder recorder;
  EchoRing echo;
  MicSource mic;
  bool echo_on = false;  // the microphone echoes the speaker
};

class IsoEndpoint {
 public:
  static constexpr std::size_t kSlots = 32;

  // `subframe_bytes` 3: the wire carries 24-bit samples; the recorder, the
  // echo and the microphone sources stay 16-bit (the top two bytes).
  IsoEndpoint(Dir dir, std::size_t frame_bytes, std::size_t subframe_bytes = 2);

  // Queues a URB; `payload` holds the OUT data (speaker) and then the
  // packet descriptors.  False when the queue is full or the URB is
  // malformed; the caller answers it with an error.
  bool submit(const usbip::Command& c, const std::uint8_t* payload);
  // Drops a queued URB; false if it is not (or no longer) queued.
  bool unlink(std::uint32_t seqnum);
  void clear();  // forgets every queued URB, unanswered
  std::size_t queued() const { return count_; }

  // Microphone packets carry rate/1000 frames, a remainder spread over frames.
  void set_rate(std::uint32_t rate);

  // Moves one packet of the oldest URB; appends its RET_SUBMIT to `out`
  // when that was the URB's last.  False when nothing was queued.
  bool serve_frame(std::uint32_t frame, PairAudio& audio, std::vector<std::uint8_t>& out);

 private:
  struct Urb {
    std::uint32_t seqnum = 0;
    std::int32_t start_frame = 0;
    std::size_t next = 0;
    std::vector<std::uint8_t> data;
    std::vector<usbip::IsoPacket> packets;
  };
  Urb& slot(std::size_t i) { return slots_[(head_ + i) % kSlots]; }
  void complete(Urb& u, std::vector<std::uint8_t>& out) const;

  Dir dir_;
  std::size_t frame_bytes_;
  std::size_t subframe_bytes_;
  std::vector<std::uint8_t> narrow_;  // one packet as 16-bit samples, for 24-bit streams
  std::uint32_t frames_per_ms_ = 48, remainder_ = 0, carry_ = 0;
  std::vector<Urb> slots_;
  std::size_t head_ = 0, count_ = 0;
};

}  // namespace uacemu
