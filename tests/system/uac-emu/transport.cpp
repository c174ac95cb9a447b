// USB/IP connection and vhci_hcd sysfs; see transport.hpp.
#include "transport.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace uacemu {
namespace {

// Moves whole messages over a stream socket and plugs the device in and out through sysfs files.
// attach() finds a port, creates the socket pair, hands one end to the kernel and keeps the other
// in fd_, which also serves as the attached state. The two limits here bound what read_command
// allocates on the word of a header: at most 1 MiB of data plus 1024 descriptors of 16 bytes.
constexpr std::int32_t kMaxBuffer = 1 << 20;
constexpr std::int32_t kMaxPackets = 1024;

// A stream may return fewer bytes than asked, so this loops until n is used up. End of stream
// counts as failure, even midway; n = 0 succeeds without reading, as an empty payload needs.
bool read_all(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::string write_sysfs(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  // The stream buffers the text, so a refusal by the kernel shows only once it is flushed; it has
  // to happen before the check.
  f.flush();
  if (!f) return "writing '" + text + "' to " + path + " failed: " + std::strerror(errno);
  return {};
}

}  // namespace

bool read_command(int fd, usbip::Command& c, std::vector<std::uint8_t>& payload) {
  std::uint8_t header[usbip::kHeaderSize];
  if (!read_all(fd, header, sizeof header)) return false;
  c = usbip::decode_command(header);
  if (c.command != usbip::kCmdSubmit && c.command != usbip::kCmdUnlink) return false;
  // Has to come before the resize. A negative packet count is let through because -1 marks a
  // transfer that is not isochronous.
  if (c.command == usbip::kCmdSubmit &&
      (c.buffer_length < 0 || c.buffer_length > kMaxBuffer || c.number_of_packets > kMaxPackets))
    return false;
  payload.resize(c.payload_length());
  return read_all(fd, payload.data(), payload.size());
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Lines look like "hs  0000 004 000 00000000 000000 0-0": hub, port,
// state (4: free), speed, devid, socket, local bus id.
std::optional<int> free_port(const std::string& status_text) {
  std::istringstream in(status_text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hub;
    int port = -1, state = -1;
    // The title row fails at the number fields and is skipped like a busy port.
    if (fields >> hub >> port >> state && hub == "hs" && state == 4) return port;
  }
  return std::nullopt;
}

std::string VhciLink::attach(int port, std::uint32_t devid) {
  if (attached()) return "already attached";
  if (port < 0) {
    std::ifstream f(dir_ + "/status");
    std::stringstream text;
    text << f.rdbuf();
    const auto p = free_port(text.str());
    if (!p) return "no free full-speed port in " + dir_ + "/status (is vhci-hcd loaded?)";
    port = *p;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return std::string("socketpair: ") + std::strerror(errno);
  // vhci_hcd takes its own reference to the socket it is given.
  std::string err = write_sysfs(dir_ + "/attach", std::to_string(port) + " " + std::to_string(sv[1]) + " " +
                                                      std::to_string(devid) + " " + std::to_string(kSpeedFull));
  ::close(sv[1]);
  // The kernel's end is closed by now either way; on failure ours goes too, and fd_ stays -1 so
  // that attach() can be tried again.
  if (!err.empty()) {
    ::close(sv[0]);
    return err;
  }
  fd_ = sv[0];
  port_ = port;
  return {};
}

void VhciLink::detach() {
  if (!attached()) return;
  // Fails harmlessly when vhci_hcd already dropped the port.
  write_sysfs(dir_ + "/detach", std::to_string(port_));
  // Resets fd_, so a second detach() does nothing; port_ keeps its last value.
  close();
}

void VhciLink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace uacemu
