// Encoding and decoding of USB/IP headers; see usbip_wire.hpp.
#include "usbip_wire.hpp"

#include <cstring>

namespace uacemu::usbip {

// Converts between header structs and their fixed wire offsets, building every word from single
// bytes so that neither host byte order nor alignment matters. Five common words come first; from
// offset 20 on, the meaning depends on the command, so both directions branch on it. Callers
// supply buffers of full size, as no length is passed or checked. payload_length() then tells a
// reader how many bytes follow a decoded command header.
std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

namespace {
// Signed fields share the unsigned path: ffffffff becomes -1.
std::int32_t get_s32(const std::uint8_t* p) { return static_cast<std::int32_t>(get_be32(p)); }
void put_s32(std::uint8_t* p, std::int32_t v) { put_be32(p, static_cast<std::uint32_t>(v)); }
// The setup bytes keep USB's order, low byte first: 12 00 gives 18.
std::uint16_t get_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
}  // namespace

std::size_t Command::iso_packets() const {
  // Without the test, a count of -1 would turn into a huge size_t.
  return number_of_packets > 0 ? static_cast<std::size_t>(number_of_packets) : 0;
}

std::size_t Command::payload_length() const {
  if (command != kCmdSubmit) return 0;
  std::size_t n = iso_packets() * kIsoDescriptorSize;
  // IN data travels with the reply, so only OUT adds the buffer. For 192 bytes and 2 packets that
  // is 224 for OUT and 32 for IN.
  if (direction == kDirOut && buffer_length > 0) n += static_cast<std::size_t>(buffer_length);
  return n;
}

Setup decode_setup(const std::uint8_t* p) {
  Setup s;
  s.request_type = p[0];
  s.request = p[1];
  s.value = get_le16(p + 2);
  s.index = get_le16(p + 4);
  s.length = get_le16(p + 6);
  return s;
}

std::array<std::uint8_t, 8> encode_setup(const Setup& s) {
  return {s.request_type,
          s.request,
          static_cast<std::uint8_t>(s.value),
          static_cast<std::uint8_t>(s.value >> 8),
          static_cast<std::uint8_t>(s.index),
          static_cast<std::uint8_t>(s.index >> 8),
          static_cast<std::uint8_t>(s.length),
          static_cast<std::uint8_t>(s.length >> 8)};
}

Command decode_command(const std::uint8_t* h) {
  Command c;
  c.command = get_be32(h);
  c.seqnum = get_be32(h + 4);
  c.devid = get_be32(h + 8);
  c.direction = get_be32(h + 12);
  c.ep = get_be32(h + 16);
  // For an unknown command the fields past the common words keep their defaults; the caller has to
  // look at `command` before using them.
  if (c.command == kCmdSubmit) {
    c.transfer_flags = get_be32(h + 20);
    c.buffer_length = get_s32(h + 24);
    c.start_frame = get_s32(h + 28);
    c.number_of_packets = get_s32(h + 32);
    c.interval = get_s32(h + 36);
    c.setup = decode_setup(h + 40);
  } else if (c.command == kCmdUnlink) {
    // The same offset holds transfer_flags in a submit.
    c.unlink_seqnum = get_be32(h + 20);
  }
  return c;
}

void encode_command(const Command& c, std::uint8_t* h) {
  // An unlink fills only 24 of the 48 bytes, so clearing first keeps old buffer contents off the
  // wire.
  std::memset(h, 0, kHeaderSize);
  put_be32(h, c.command);
  put_be32(h + 4, c.seqnum);
  put_be32(h + 8, c.devid);
  put_be32(h + 12, c.direction);
  put_be32(h + 16, c.ep);
  if (c.command == kCmdSubmit) {
    put_be32(h + 20, c.transfer_flags);
    put_s32(h + 24, c.buffer_length);
    put_s32(h + 28, c.start_frame);
    put_s32(h + 32, c.number_of_packets);
    put_s32(h + 36, c.interval);
    const auto setup = encode_setup(c.setup);
    std::memcpy(h + 40, setup.data(), setup.size());
  } else {
    put_be32(h + 20, c.unlink_seqnum);
  }
}

// devid, direction and ep of a reply are zero, as the protocol asks of a server.
void encode_reply(const Reply& r, std::uint8_t* h) {
  // Clearing also supplies the zeros at offsets 8 to 19 that no line below writes.
  std::memset(h, 0, kHeaderSize);
  put_be32(h, r.command);
  put_be32(h + 4, r.seqnum);
  put_s32(h + 20, r.status);
  // An unlink reply carries just its status; the default packet count of -1 must not appear in it.
  if (r.command == kRetSubmit) {
    put_s32(h + 24, r.actual_length);
    put_s32(h + 28, r.start_frame);
    put_s32(h + 32, r.number_of_packets);
    put_s32(h + 36, r.error_count);
  }
}

Reply decode_reply(const std::uint8_t* h) {
  Reply r;
  r.command = get_be32(h);
  r.seqnum = get_be32(h + 4);
  r.status = get_s32(h + 20);
  // For an unlink reply the count stays at kNotIso, the default of Reply.
  if (r.command == kRetSubmit) {
    r.actual_length = get_s32(h + 24);
    r.start_frame = get_s32(h + 28);
    r.number_of_packets = get_s32(h + 32);
    r.error_count = get_s32(h + 36);
  }
  return r;
}

IsoPacket decode_iso(const std::uint8_t* p) {
  // Relies on the member order of IsoPacket matching the wire order; reordering the struct would
  // swap fields silently.
  return {get_be32(p), get_be32(p + 4), get_be32(p + 8), get_s32(p + 12)};
}

void encode_iso(const IsoPacket& d, std::uint8_t* p) {
  put_be32(p, d.offset);
  put_be32(p + 4, d.length);
  put_be32(p + 8, d.actual_length);
  put_s32(p + 12, d.status);
}

}  // namespace uacemu::usbip
