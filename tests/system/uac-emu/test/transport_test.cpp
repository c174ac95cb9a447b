// Whole USB/IP messages over a real socket pair, and vhci_hcd's status file.
#include "transport.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace uacemu {
namespace {

// Each socket test gets a fresh connected pair, writes raw bytes into fd_[1] and calls
// read_command on fd_[0], so message framing is checked on a real byte stream without the kernel
// driver. Messages come from the encoder or from header fields set by hand. A descriptor of -1
// counts as already closed, which lets a test hang up early without TearDown closing the same
// number twice. The free_port test needs no socket and passes status text in directly.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0); }
  void TearDown() override {
    for (int f : fd_)
      if (f >= 0) close(f);
  }
  int fd_[2] = {-1, -1};
};

TEST_F(SocketPair, ReadCommandTakesHeaderOutDataAndDescriptorsEvenInPieces) {
  usbip::Command c;
  c.command = usbip::kCmdSubmit;
  c.seqnum = 42;
  c.direction = usbip::kDirOut;
  c.ep = 1;
  c.buffer_length = 96;
  c.number_of_packets = 2;
  // The payload is 96 data bytes plus 2 descriptors of 16, so the message has 48 + 128 = 176
  // bytes; the fill values 48 to 175 fit a byte without repeating.
  std::vector<std::uint8_t> msg(usbip::kHeaderSize + c.payload_length());
  usbip::encode_command(c, msg.data());
  for (std::size_t i = usbip::kHeaderSize; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i);
  // A second message right behind the first must stay unread.
  usbip::Command u;
  u.command = usbip::kCmdUnlink;
  u.seqnum = 43;
  u.unlink_seqnum = 42;
  std::vector<std::uint8_t> unlink(usbip::kHeaderSize);
  usbip::encode_command(u, unlink.data());

  std::thread writer([&] {
    // Since 13 does not divide 48, one piece straddles header and payload; 176 bytes make 13 full
    // pieces and a last one of 7.
    for (std::size_t at = 0; at < msg.size(); at += 13) {  // dribbled out
      ASSERT_TRUE(write_all(fd_[1], msg.data() + at, std::min<std::size_t>(13, msg.size() - at)));
      std::this_thread::yield();
    }
    ASSERT_TRUE(write_all(fd_[1], unlink.data(), unlink.size()));
  });
  usbip::Command got;
  std::vector<std::uint8_t> payload;
  ASSERT_TRUE(read_command(fd_[0], got, payload));
  EXPECT_EQ(got.seqnum, 42u);
  EXPECT_EQ(payload, std::vector<std::uint8_t>(msg.begin() + usbip::kHeaderSize, msg.end()));
  ASSERT_TRUE(read_command(fd_[0], got, payload));
  EXPECT_EQ(got.command, usbip::kCmdUnlink);
  EXPECT_TRUE(payload.empty());
  // The thread uses msg and unlink by reference, so it has to end before they go out of scope.
  writer.join();

  close(fd_[1]);
  fd_[1] = -1;
  EXPECT_FALSE(read_command(fd_[0], got, payload)) << "end of connection";
}

TEST_F(SocketPair, ReadCommandRefusesWhatNoHostSends) {
  const struct { const char* what; std::uint32_t command; std::int32_t length, packets; } cases[] = {
      {"a reply instead of a command", usbip::kRetSubmit, 0, 0},
      {"a negative buffer length", usbip::kCmdSubmit, -1, 0},
      {"a buffer over 1 MiB", usbip::kCmdSubmit, (1 << 20) + 1, 0},
      {"too many packets", usbip::kCmdSubmit, 100, 1025},
  };
  for (const auto& k : cases) {
    std::uint8_t h[usbip::kHeaderSize] = {};
    usbip::put_be32(h, k.command);
    usbip::put_be32(h + 24, static_cast<std::uint32_t>(k.length));
    usbip::put_be32(h + 32, static_cast<std::uint32_t>(k.packets));
    // A bare header is enough: the refusal comes before any payload is read, so nothing is left
    // over to shift the next case.
    ASSERT_TRUE(write_all(fd_[1], h, sizeof h));
    usbip::Command got;
    std::vector<std::uint8_t> payload;
    EXPECT_FALSE(read_command(fd_[0], got, payload)) << k.what;
  }
}

TEST(FreePort, IsTheFirstFreeHighSpeedPort) {
  const std::string status =
      "hub port sta spd dev      sockfd local_busid\n"
      "hs  0000 006 002 00010002 000005 0-0\n"
      "hs  0001 004 000 00000000 000000 0-0\n"
      "hs  0002 004 000 00000000 000000 0-0\n"
      "ss  0008 004 000 00000000 000000 0-0\n";
  // Port 0 is passed over for its state 6, and the title row because its second word is not a
  // number.
  EXPECT_EQ(free_port(status), 1);
  EXPECT_EQ(free_port("hub port sta spd dev      sockfd local_busid\n"
                      "hs  0000 006 002 00010002 000005 0-0\n"
                      "ss  0008 004 000 00000000 000000 0-0\n"),
            std::nullopt)
      << "a full-speed device cannot use a SuperSpeed port";
  EXPECT_EQ(free_port(""), std::nullopt);
}

}  // namespace
}  // namespace uacemu
