// IsoEndpoint; see iso_stream.hpp.
#include "iso_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace uacemu {

IsoEndpoint::IsoEndpoint(Dir dir, std::size_t frame_bytes, std::size_t subframe_bytes)
    : dir_(dir), frame_bytes_(frame_bytes), subframe_bytes_(subframe_bytes), slots_(kSlots) {
  // Only streams that are not 16-bit need the conversion buffer; it is sized here so that the
  // frame path does not allocate.
  if (subframe_bytes_ != 2) narrow_.resize(kMaxIsoPacket);
}

// At 44100 this gives 44 frames and a remainder of 100, so every tenth full-size microphone packet
// carries 45. Clearing the carry makes each start follow the same pattern.
void IsoEndpoint::set_rate(std::uint32_t rate) {
  frames_per_ms_ = rate / 1000;
  remainder_ = rate % 1000;
  carry_ = 0;
}

bool IsoEndpoint::submit(const usbip::Command& c, const std::uint8_t* payload) {
  const std::size_t np = c.iso_packets();
  // A URB without packets could never complete, as serve_frame finishes a URB on serving its last
  // packet.
  if (count_ == kSlots || np == 0 || c.buffer_length < 0) return false;
  const auto length = static_cast<std::size_t>(c.buffer_length);
  // Fills the first free slot behind the queue. count_ rises only at the end, so a rejection
  // halfway leaves the queue as it was.
  Urb& u = slot(count_);
  u.seqnum = c.seqnum;
  u.next = 0;
  u.data.resize(length);
  const std::uint8_t* desc = payload;
  if (dir_ == Dir::Playback) {
    std::memcpy(u.data.data(), payload, length);
    desc += length;
  }
  u.packets.resize(np);
  std::size_t packed = 0;
  for (std::size_t i = 0; i < np; ++i) {
    usbip::IsoPacket& p = u.packets[i];
    p = usbip::decode_iso(desc + i * usbip::kIsoDescriptorSize);
    // Comparing by subtraction avoids a sum of offset and length that could wrap round.
    if (p.offset > length || p.length > length - p.offset) return false;
    p.actual_length = 0;
    p.status = 0;
    packed += p.length;
  }
  // Speaker data may come packed (no gaps between packets) even if the
  // offsets leave gaps: then the offsets are those of the packed layout.
  if (dir_ == Dir::Playback && packed == length) {
    std::uint32_t at = 0;
    for (usbip::IsoPacket& p : u.packets) { p.offset = at; at += p.length; }
  }
  ++count_;
  return true;
}

bool IsoEndpoint::unlink(std::uint32_t seqnum) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (slot(i).seqnum != seqnum) continue;
    // Swaps the URB to the end of the queue, keeping the others in order and its buffers in the
    // ring for reuse: unlinking A from A B C leaves B C, with A in the free slot. A partly served
    // URB may go too; its remaining packets are then not served.
    for (std::size_t j = i; j + 1 < count_; ++j) std::swap(slot(j), slot(j + 1));
    --count_;
    return true;
  }
  return false;
}

void IsoEndpoint::clear() { count_ = 0; }

bool IsoEndpoint::serve_frame(std::uint32_t frame, PairAudio& audio, std::vector<std::uint8_t>& out) {
  // The frame passes without a packet, and the rate carry does not advance.
  if (count_ == 0) return false;
  Urb& u = slot(0);
  // USB frame numbers have 11 bits, so 2047 is followed by 0. The reply reports the frame of the
  // URB's first packet.
  if (u.next == 0) u.start_frame = static_cast<std::int32_t>(frame & 0x7ff);
  usbip::IsoPacket& p = u.packets[u.next];
  std::uint8_t* at = u.data.data() + p.offset;
  if (dir_ == Dir::Playback) {
    const std::size_t frames = p.length / frame_bytes_;
    const std::uint8_t* samples = at;
    std::size_t bytes = p.length;
    if (subframe_bytes_ != 2) {  // keep the top two bytes of each 24-bit sample
      const std::size_t n = std::min(p.length / subframe_bytes_, narrow_.size() / 2);
      for (std::size_t i = 0; i < n; ++i) {
        // Samples are little-endian: 0x123456 arrives as 56 34 12, and 34 12 is kept, which is
        // 0x1234.
        narrow_[2 * i] = at[i * subframe_bytes_ + 1];
        narrow_[2 * i + 1] = at[i * subframe_bytes_ + 2];
      }
      samples = narrow_.data();
      bytes = 2 * n;
    }
    audio.recorder.write(samples, bytes);
    if (audio.echo_on) audio.echo.push(samples, frames);
    p.actual_length = p.length;
  } else {
    std::size_t frames = frames_per_ms_;
    carry_ += remainder_;
    if (carry_ >= 1000) { carry_ -= 1000; ++frames; }
    // A packet too short for this frame's share gets what fits in whole frames; the excess is not
    // carried over to the next packet.
    frames = std::min(frames, p.length / frame_bytes_);
    if (subframe_bytes_ == 2) {
      audio.mic.fill(at, frames);
    } else {  // 16-bit samples widened: the low byte is zero
      const std::size_t n = std::min(frames * (frame_bytes_ / subframe_bytes_), narrow_.size() / 2);
      audio.mic.fill(narrow_.data(), frames);
      for (std::size_t i = n; i-- > 0;) {
        // The reverse of the speaker's narrowing: 0x1234 goes out as 00 34 12.
        at[i * subframe_bytes_] = 0;
        at[i * subframe_bytes_ + 1] = narrow_[2 * i];
        at[i * subframe_bytes_ + 2] = narrow_[2 * i + 1];
      }
    }
    // May be less than the length the host offered; complete() sends just this many bytes of the
    // packet.
    p.actual_length = static_cast<std::uint32_t>(frames * frame_bytes_);
  }
  // An 8-packet URB is thus answered in the eighth frame that serves it. The reply is written
  // before the slot is released for reuse.
  if (++u.next == u.packets.size()) {
    complete(u, out);
    head_ = (head_ + 1) % kSlots;
    --count_;
  }
  return true;
}

// RET_SUBMIT: header, the microphone's data packed without gaps, then the
// descriptors; actual_length is the sum of the packets' actual lengths.
void IsoEndpoint::complete(Urb& u, std::vector<std::uint8_t>& out) const {
  std::size_t actual = 0;
  for (const usbip::IsoPacket& p : u.packets) actual += p.actual_length;
  usbip::Reply r;
  r.command = usbip::kRetSubmit;
  r.seqnum = u.seqnum;
  r.actual_length = static_cast<std::int32_t>(actual);
  r.start_frame = u.start_frame;
  r.number_of_packets = static_cast<std::int32_t>(u.packets.size());
  const std::size_t at = out.size();
  // A speaker reply carries no data, though its actual_length still counts the bytes taken.
  out.resize(at + usbip::kHeaderSize + (dir_ == Dir::Capture ? actual : 0) +
             u.packets.size() * usbip::kIsoDescriptorSize);
  std::uint8_t* w = out.data() + at;
  usbip::encode_reply(r, w);
  w += usbip::kHeaderSize;
  if (dir_ == Dir::Capture) {
    for (const usbip::IsoPacket& p : u.packets) {
      // Data is closed up but the descriptors keep their offsets: two 96-byte packets at offsets 0
      // and 98 go out as 192 bytes, and the host uses the offsets to spread them again.
      std::memcpy(w, u.data.data() + p.offset, p.actual_length);
      w += p.actual_length;
    }
  }
  for (const usbip::IsoPacket& p : u.packets) {
    usbip::encode_iso(p, w);
    w += usbip::kIsoDescriptorSize;
  }
}

}  // namespace uacemu
