// The tests' stand-in for vhci_hcd: builds the commands it would send and
// splits the device's output back into replies.  RET_SUBMIT does not say
// whether data follows, so the stand-in remembers what it submitted.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "device.hpp"
#include "usbip_wire.hpp"

namespace uacemu::testing {

// Drives a Device without a kernel: commands go in through handle(), and the bytes gathered in
// output() are cut into header, data and packet descriptors. The builders number each command and
// note its direction and whether it is isochronous; replies() looks that note up by seqnum to know
// what follows each header. A test therefore has to send its commands through the same VhciSide
// that later parses the answers. The free functions at the end build setup packets for control().
struct ParsedReply {
  usbip::Reply reply;
  std::vector<std::uint8_t> data;
  std::vector<usbip::IsoPacket> packets;
};

class VhciSide {
 public:
  explicit VhciSide(Device& dev) : dev_(dev) {}

  std::uint32_t control(const usbip::Setup& s, std::vector<std::uint8_t> out_data = {}) {
    // Bit 7 of request_type gives the direction: 0x80 is an IN request, 0x22 an OUT request.
    usbip::Command c = base(0, (s.request_type & 0x80) ? usbip::kDirIn : usbip::kDirOut);
    c.setup = s;
    // An IN request announces the room the host offers, an OUT request the data it really carries,
    // whatever s.length says.
    c.buffer_length = c.direction == usbip::kDirIn ? s.length : static_cast<std::int32_t>(out_data.size());
    c.number_of_packets = usbip::kNotIso;
    sent_[c.seqnum] = {c.direction, false};
    dev_.handle(c, out_data.data());
    return c.seqnum;
  }

  // An isochronous URB of `lengths.size()` packets laid out back to back;
  // `data` is the speaker's payload (empty for the microphone).
  std::uint32_t iso(std::uint8_t address, const std::vector<std::uint32_t>& lengths,
                    const std::vector<std::uint8_t>& data = {}) {
    const bool in = address & 0x80;
    usbip::Command c = base(address & 0x0f, in ? usbip::kDirIn : usbip::kDirOut);
    std::uint32_t total = 0;
    for (auto l : lengths) total += l;
    c.buffer_length = static_cast<std::int32_t>(total);
    c.number_of_packets = static_cast<std::int32_t>(lengths.size());
    std::vector<std::uint8_t> payload = in ? std::vector<std::uint8_t>{} : data;
    // Brings speaker data to exactly `total` bytes, cutting or zero-filling it, and adds room for
    // the descriptors. Lengths {100, 96} give 196 + 32 = 228 bytes for OUT and 32 for IN.
    payload.resize((in ? 0 : total) + lengths.size() * usbip::kIsoDescriptorSize);
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      // Descriptors start after the OUT data; for lengths {100, 96} the offsets are 0 and 100.
      usbip::encode_iso({offset, lengths[i], 0, 0},
                        payload.data() + (in ? 0 : total) + i * usbip::kIsoDescriptorSize);
      offset += lengths[i];
    }
    sent_[c.seqnum] = {c.direction, true};
    dev_.handle(c, payload.data());
    return c.seqnum;
  }

  std::uint32_t unlink(std::uint32_t victim) {
    // The unlink gets a seqnum of its own, which is the one returned; the victim's travels in
    // unlink_seqnum.
    usbip::Command c = base(0, usbip::kDirOut);
    c.command = usbip::kCmdUnlink;
    c.unlink_seqnum = victim;
    dev_.handle(c, nullptr);
    return c.seqnum;
  }

  // Takes and parses everything the device has answered so far.
  std::vector<ParsedReply> replies() {
    std::vector<ParsedReply> out;
    auto& bytes = dev_.output();
    std::size_t at = 0;
    while (at + usbip::kHeaderSize <= bytes.size()) {
      ParsedReply r;
      r.reply = usbip::decode_reply(bytes.data() + at);
      at += usbip::kHeaderSize;
      // at() throws for a seqnum that was never sent, so a stray reply cannot pass unnoticed.
      const Sent s = sent_.at(r.reply.seqnum);
      if (r.reply.command == usbip::kRetSubmit) {
        // Only IN replies carry data. An isochronous one with 192 bytes and 2 packets takes 48 +
        // 192 + 32 = 272 bytes; an OUT one has no data but still has its descriptors.
        if (s.direction == usbip::kDirIn && r.reply.actual_length > 0) {
          r.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at) + r.reply.actual_length);
          at += static_cast<std::size_t>(r.reply.actual_length);
        }
        if (s.iso) {
          for (int i = 0; i < r.reply.number_of_packets; ++i, at += usbip::kIsoDescriptorSize)
            r.packets.push_back(usbip::decode_iso(bytes.data() + at));
        }
      }
      out.push_back(std::move(r));
    }
    EXPECT_EQ(at, bytes.size()) << "output ends inside a reply";
    // Empties the device's own buffer, so the next call returns only newer replies.
    bytes.clear();
    return out;
  }

 private:
  struct Sent {
    std::uint32_t direction;
    bool iso;
  };
  usbip::Command base(std::uint32_t ep, std::uint32_t dir) {
    usbip::Command c;
    c.command = usbip::kCmdSubmit;
    // Counting up first makes 1 the first seqnum, so 0 stays free as the unset value.
    c.seqnum = ++seq_;
    c.devid = 0x00010002;
    c.direction = dir;
    c.ep = ep;
    sent_[c.seqnum] = {dir, false};
    return c;
  }
  Device& dev_;
  std::uint32_t seq_ = 0;
  std::map<std::uint32_t, Sent> sent_;
};

// Common requests.
inline usbip::Setup get_descriptor(std::uint8_t type, std::uint8_t index, std::uint16_t length) {
  // A string request (type 3) other than index 0 carries a language ID, 0x0409 for US English.
  // Type 3 with index 2 gives the value 0x0302.
  return {0x80, 6, static_cast<std::uint16_t>(type << 8 | index), index == 0 || type != 3 ? std::uint16_t{0} : std::uint16_t{0x0409}, length};
}
inline usbip::Setup set_interface(std::uint8_t interface, std::uint8_t alt) {
  return {0x01, 11, alt, interface, 0};
}
// The length of 3 matches the three bytes of le24, which go along as out_data.
inline usbip::Setup set_rate(std::uint8_t endpoint) { return {0x22, 0x01, 0x0100, endpoint, 3}; }
// Lowest byte first: 48000 is 0x00bb80 and gives 80 bb 00. Bits above the 24th are dropped.
inline std::vector<std::uint8_t> le24(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16)};
}

}  // namespace uacemu::testing
