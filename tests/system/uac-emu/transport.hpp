// The USB/IP connection: one end of a socket pair whose other end is
// handed to vhci_hcd through its sysfs `attach` file, and the blocking
// reads and writes of whole messages over it.  Also finding a free port
// and detaching (unplugging) through sysfs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "usbip_wire.hpp"

namespace uacemu {

constexpr int kSpeedFull = 2;  // enum usb_device_speed: USB_SPEED_FULL

// Reads one command and its payload.  False on end of connection, a read
// error or a command that makes no sense (then the connection is dropped).
bool read_command(int fd, usbip::Command& c, std::vector<std::uint8_t>& payload);
bool write_all(int fd, const std::uint8_t* data, std::size_t n);

// The first free port of the high-speed root hub (where full-speed devices
// go) in the text of vhci_hcd's `status` file.
std::optional<int> free_port(const std::string& status_text);

class VhciLink {
 public:
  explicit VhciLink(std::string sysfs_dir) : dir_(std::move(sysfs_dir)) {}
  ~VhciLink() { close(); }
  VhciLink(const VhciLink&) = delete;
  VhciLink& operator=(const VhciLink&) = delete;

  // Plugs the device in: on success fd() is our end.  `port` < 0 picks a
  // free one.  Returns an error message, empty on success.
  std::string attach(int port, std::uint32_t devid);
  // Unplugs (if attached) and closes our end.
  void detach();
  // Our end only, after vhci_hcd dropped the connection itself.
  void close();

  int fd() const { return fd_; }
  int port() const { return port_; }
  bool attached() const { return fd_ >= 0; }

 private:
  std::string dir_;
  int fd_ = -1;
  int port_ = -1;
};

}  // namespace uacemu
