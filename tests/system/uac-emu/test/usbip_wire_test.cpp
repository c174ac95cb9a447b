// The USB/IP header layout against byte strings written from the protocol
// document's tables (big-endian fields, setup bytes as USB sends them).
#include "usbip_wire.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace uacemu::usbip {
namespace {

// Turns readable hex text into bytes, against which the tests hold the encoders and decoders.
// Commands are decoded from such text and one is encoded again, while replies and packet
// descriptors are encoded first and then compared. Expected bytes are thus spelled out
// independently of the code under test, so an error made alike in both directions would still
// show.
std::vector<std::uint8_t> hex(const char* s) {
  std::vector<std::uint8_t> out;
  for (; *s; ++s) {
    if (*s == ' ') continue;
    // Two digits make one byte, so "0a" gives 10; the extra step after this skips the second
    // digit, and spaces may stand only between pairs.
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s, 2), nullptr, 16)));
    ++s;
  }
  return out;
}

TEST(UsbipWire, CmdSubmitOfAControlReadDecodesAndEncodesTheSameBytes) {
  // GET_DESCRIPTOR(device, 18 bytes) to endpoint 0, seqnum 7, devid 1-2.
  const auto bytes = hex(
      "00000001 00000007 00010002 00000001 00000000"
      "00000200 00000012 00000000 ffffffff 00000000"
      "8006000100001200");
  ASSERT_EQ(bytes.size(), kHeaderSize);
  const Command c = decode_command(bytes.data());
  EXPECT_EQ(c.command, kCmdSubmit);
  EXPECT_EQ(c.seqnum, 7u);
  EXPECT_EQ(c.devid, 0x00010002u);
  EXPECT_EQ(c.direction, kDirIn);
  EXPECT_EQ(c.ep, 0u);
  EXPECT_EQ(c.transfer_flags, 0x200u);
  EXPECT_EQ(c.buffer_length, 18);
  // The word ffffffff reads as -1 in a signed field, so this transfer adds no descriptors to the
  // payload length.
  EXPECT_EQ(c.number_of_packets, kNotIso);
  EXPECT_EQ(c.setup.request_type, 0x80);
  EXPECT_EQ(c.setup.request, 6);
  // The setup bytes 00 01 are little-endian, unlike the words before them, and so give 0x0100.
  EXPECT_EQ(c.setup.value, 0x0100);
  EXPECT_EQ(c.setup.index, 0);
  EXPECT_EQ(c.setup.length, 18);
  EXPECT_EQ(c.payload_length(), 0u);

  std::vector<std::uint8_t> again(kHeaderSize);
  encode_command(c, again.data());
  EXPECT_EQ(again, bytes);
}

TEST(UsbipWire, CmdUnlinkCarriesTheVictimsSeqnum) {
  auto bytes = hex("00000002 00000009 00010002 00000000 00000000 00000005");
  // Six words fill only 24 bytes; zeros make up the rest of the fixed 48-byte header.
  bytes.resize(kHeaderSize);
  const Command c = decode_command(bytes.data());
  EXPECT_EQ(c.command, kCmdUnlink);
  EXPECT_EQ(c.seqnum, 9u);
  EXPECT_EQ(c.unlink_seqnum, 5u);
  EXPECT_EQ(c.payload_length(), 0u);
}

TEST(UsbipWire, PayloadOfIsoSubmitsIsOutDataThenDescriptors) {
  Command c;
  c.command = kCmdSubmit;
  c.buffer_length = 192;
  c.number_of_packets = 2;
  c.direction = kDirOut;
  // With two 16-byte descriptors this is 192 + 32 = 224.
  EXPECT_EQ(c.payload_length(), 192u + 2 * kIsoDescriptorSize);
  c.direction = kDirIn;  // IN data comes back in the reply, not with the command
  EXPECT_EQ(c.payload_length(), 2 * kIsoDescriptorSize);
}

TEST(UsbipWire, RetSubmitAndRetUnlinkEncodeWithZeroedDeviceFields) {
  Reply r;
  r.command = kRetSubmit;
  r.seqnum = 0x0d05;
  r.status = 0;
  r.actual_length = 96;
  r.start_frame = 0x123;
  r.number_of_packets = 3;
  // The 0xee fill exposes any byte that the encoder fails to write.
  std::vector<std::uint8_t> out(kHeaderSize, 0xee);
  encode_reply(r, out.data());
  EXPECT_EQ(out, hex("00000003 00000d05 00000000 00000000 00000000"
                     "00000000 00000060 00000123 00000003 00000000"
                     "0000000000000000"));
  const Reply back = decode_reply(out.data());
  EXPECT_EQ(back.actual_length, 96);
  EXPECT_EQ(back.number_of_packets, 3);

  Reply u;
  u.command = kRetUnlink;
  u.seqnum = 10;
  u.status = kStatusUnlinked;
  encode_reply(u, out.data());
  // -104 is 0xffffff98 in two's complement. The buffer still holds the previous reply, so this
  // also shows that old fields are cleared and that the default packet count of -1 is not written
  // for an unlink.
  auto expected = hex("00000004 0000000a 00000000 00000000 00000000 ffffff98");
  expected.resize(kHeaderSize);
  EXPECT_EQ(out, expected);
}

TEST(UsbipWire, IsoDescriptorIsFourBigEndianWords) {
  std::vector<std::uint8_t> out(kIsoDescriptorSize);
  encode_iso({0x60, 0xc4, 0x60, -18}, out.data());
  EXPECT_EQ(out, hex("00000060 000000c4 00000060 ffffffee"));
  const IsoPacket p = decode_iso(out.data());
  EXPECT_EQ(p.offset, 0x60u);
  EXPECT_EQ(p.length, 0xc4u);
  EXPECT_EQ(p.status, -18);
}

}  // namespace
}  // namespace uacemu::usbip
