// USB/IP message layout: the 48-byte headers of CMD_SUBMIT, CMD_UNLINK,
// RET_SUBMIT and RET_UNLINK and the 16-byte isochronous packet descriptors,
// all big-endian on the wire (the 8 setup bytes are copied as they are, in
// USB's own little-endian order).  Pure encode/decode: no I/O here.  The
// device side (device.cpp) decodes commands and encodes replies; the unit
// tests use the opposite pair to play vhci_hcd.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace uacemu::usbip {

constexpr std::uint32_t kCmdSubmit = 1;
constexpr std::uint32_t kCmdUnlink = 2;
constexpr std::uint32_t kRetSubmit = 3;
constexpr std::uint32_t kRetUnlink = 4;

constexpr std::uint32_t kDirOut = 0;
constexpr std::uint32_t kDirIn = 1;

constexpr std::size_t kHeaderSize = 48;
constexpr std::size_t kIsoDescriptorSize = 16;
// number_of_packets of a transfer that is not isochronous.
constexpr std::int32_t kNotIso = -1;
// Linux error numbers as USB/IP carries them in status fields.
constexpr std::int32_t kStatusStall = -32;       // -EPIPE
constexpr std::int32_t kStatusUnlinked = -104;   // -ECONNRESET
constexpr std::int32_t kStatusNoSpace = -28;     // -ENOSPC

// The 8 bytes of a USB control request.
struct Setup {
  std::uint8_t request_type = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
};

// A command from vhci_hcd: CMD_SUBMIT or CMD_UNLINK.
struct Command {
  std::uint32_t command = 0;
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t ep = 0;
  // CMD_SUBMIT
  std::uint32_t transfer_flags = 0;
  std::int32_t buffer_length = 0;
  std::int32_t start_frame = 0;
  std::int32_t number_of_packets = 0;
  std::int32_t interval = 0;
  Setup setup;
  // CMD_UNLINK
  std::uint32_t unlink_seqnum = 0;

  // Bytes that follow the header: the OUT data, then the descriptors.
  std::size_t payload_length() const;
  std::size_t iso_packets() const;
};

// A reply to vhci_hcd: RET_SUBMIT or RET_UNLINK.
struct Reply {
  std::uint32_t command = 0;
  std::uint32_t seqnum = 0;
  std::int32_t status = 0;
  std::int32_t actual_length = 0;
  std::int32_t start_frame = 0;
  std::int32_t number_of_packets = kNotIso;
  std::int32_t error_count = 0;
};

struct IsoPacket {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t actual_length = 0;
  std::int32_t status = 0;
};

Command decode_command(const std::uint8_t* header);
void encode_command(const Command& c, std::uint8_t* header);
Reply decode_reply(const std::uint8_t* header);
void encode_reply(const Reply& r, std::uint8_t* header);
IsoPacket decode_iso(const std::uint8_t* p);
void encode_iso(const IsoPacket& d, std::uint8_t* p);

Setup decode_setup(const std::uint8_t* p);
std::array<std::uint8_t, 8> encode_setup(const Setup& s);

// Big-endian field access, shared with the tests.
std::uint32_t get_be32(const std::uint8_t* p);
void put_be32(std::uint8_t* p, std::uint32_t v);

}  // namespace uacemu::usbip
