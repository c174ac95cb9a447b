// uac-emu: an emulated USB Audio Class 1.0 headset for vhci_hcd, for the
// system tests that run the real snd-usb-audio driver in a QEMU guest.
// One thread, one loop: poll the USB/IP socket (commands), a 1 ms
// timerfd (bus frames) and a signalfd (unplug, plug, stop).
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device.hpp"
#include "frame_clock.hpp"
#include "options.hpp"
#include "transport.hpp"

namespace {

using uacemu::Device;
using uacemu::FrameClock;

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool send_output(Device& dev, int fd) {
  auto& out = dev.output();
  const bool ok = out.empty() || uacemu::write_all(fd, out.data(), out.size());
  out.clear();
  return ok;
}

void use_realtime(int priority) {
  if (priority <= 0) return;
  sched_param sp{};
  sp.sched_priority = priority;
  if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
    std::fprintf(stderr, "uac-emu: SCHED_FIFO %d not allowed (%s); running on normal scheduling\n", priority,
                 std::strerror(errno));
  // Page faults on the frame path would cost more than the frame itself.
  if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0)
    std::fprintf(stderr, "uac-emu: mlockall: %s\n", std::strerror(errno));
}

class Emulator {
 public:
  Emulator(const uacemu::Options& o, Device& dev) : o_(o), dev_(dev), link_(o.vhci_dir) {}

  bool plug() {
    const std::uint32_t devid = (1u << 16) | static_cast<std::uint32_t>(++plugs_);
    const std::string err = link_.attach(o_.port, devid);
    if (!err.empty()) {
      std::fprintf(stderr, "uac-emu: attach failed: %s\n", err.c_str());
      return false;
    }
    std::printf("uac-emu: attached port %d devid 0x%08x\n", link_.port(), devid);
    return true;
  }

  // `by_host`: vhci_hcd dropped the connection, so there is no port to detach.
  void unplug(const char* why, bool by_host = false) {
    if (!link_.attached()) return;
    const int port = link_.port();
    if (by_host) link_.close();
    else link_.detach();
    dev_.reset();
    std::printf("uac-emu: detached port %d (%s)\n", port, why);
  }

  int run();

 private:
  void change_clock(FrameClock& clock);
  // Handles every command already waiting in the socket.  False when the
  // link went away meanwhile.
  bool take_pending(uacemu::usbip::Command& cmd, std::vector<std::uint8_t>& payload) {
    while (link_.attached()) {
      pollfd pfd{link_.fd(), POLLIN, 0};
      if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR))) return true;
      if (!uacemu::read_command(link_.fd(), cmd, payload)) {
        unplug("closed by vhci_hcd", true);
        return false;
      }
      dev_.handle(cmd, payload.data());
      if (!send_output(dev_, link_.fd())) {
        unplug("closed by vhci_hcd", true);
        return false;
      }
    }
    return true;
  }

  const uacemu::Options& o_;
  Device& dev_;
  uacemu::VhciLink link_;
  int plugs_ = 0;
};

// SIGHUP: the crystal's new pace, in ppm, from --clock-file; or "lose MS":
// the bus stops for MS milliseconds and goes on at its pace.
void Emulator::change_clock(FrameClock& clock) {
  std::FILE* f = o_.clock_file.empty() ? nullptr : std::fopen(o_.clock_file.c_str(), "r");
  char text[64] = "";
  if (f != nullptr) {
    if (std::fgets(text, sizeof text, f) == nullptr) text[0] = '\0';
    std::fclose(f);
  }
  double ppm = 0, lose_ms = 0;
  const bool lose = std::sscanf(text, " lose %lf", &lose_ms) == 1;
  const bool read = lose ? lose_ms >= 1 && lose_ms <= 10000
                         : std::sscanf(text, "%lf", &ppm) == 1 && ppm >= -10000 && ppm <= 10000;
  if (!read) {
    std::fprintf(stderr,
                 "uac-emu: SIGHUP: no ppm from -10000 to 10000 and no \"lose MS\" (1 to 10000) in --clock-file '%s'; "
                 "clock unchanged\n",
                 o_.clock_file.c_str());
    return;
  }
  if (lose) {
    clock.lose(monotonic_ns(), static_cast<std::int64_t>(lose_ms * 1e6));
    std::fprintf(stderr, "uac-emu: clock lost %g ms\n", lose_ms);
    return;
  }
  clock.set_ppm(monotonic_ns(), ppm);
  std::fprintf(stderr, "uac-emu: clock now %+g ppm\n", ppm);
}

int Emulator::run() {
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&sigs, s);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  const int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
  const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (sfd < 0 || tfd < 0) {
    std::perror("uac-emu: signalfd/timerfd");
    return 1;
  }
  if (!plug()) return 1;

  const std::int64_t start = monotonic_ns();
  FrameClock clock(start, o_.clock_ppm);
  itimerspec its{};
  const std::int64_t first = clock.next_deadline_ns();
  its.it_value = {static_cast<time_t>(first / 1'000'000'000), static_cast<long>(first % 1'000'000'000)};
  its.it_interval = {0, static_cast<long>(clock.frame_ns())};
  timerfd_settime(tfd, TFD_TIMER_ABSTIME, &its, nullptr);

  const auto report_ns = static_cast<std::int64_t>(o_.report_clock_s * 1e9);
  std::int64_t next_report = report_ns > 0 ? start + report_ns : INT64_MAX;
  Device::Counters at_report = dev_.counters();
  std::uint64_t last_flush = 0;
  uacemu::usbip::Command cmd;
  std::vector<std::uint8_t> payload;
  payload.reserve(64 * 1024);

  for (;;) {
    pollfd fds[3] = {{sfd, POLLIN, 0}, {tfd, POLLIN, 0}, {link_.fd(), POLLIN, 0}};
    const nfds_t n = link_.attached() ? 3 : 2;
    if (poll(fds, n, -1) < 0 && errno != EINTR) {
      std::perror("uac-emu: poll");
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        if (si.ssi_signo == SIGUSR1) unplug("SIGUSR1");
        else if (si.ssi_signo == SIGUSR2) { if (!link_.attached()) plug(); }
        else if (si.ssi_signo == SIGHUP) change_clock(clock);
        else break;  // SIGTERM, SIGINT
        continue;
      }
    }
    if (link_.attached() && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      if (!uacemu::read_command(link_.fd(), cmd, payload)) {
        unplug("closed by vhci_hcd", true);
        continue;
      }
      dev_.handle(cmd, payload.data());
      if (!send_output(dev_, link_.fd())) unplug("closed by vhci_hcd", true);
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t expirations = 0;
      [[maybe_unused]] const ssize_t r = read(tfd, &expirations, sizeof expirations);  // count unused: due() decides
      // URBs the host has submitted meanwhile are queued before the due
      // frames are served: after a late wakeup several frames are served at
      // once, and a frame that found its URB still unread in the socket
      // would pass without a packet (lost microphone data, a speaker gap).
      (void)take_pending(cmd, payload);
      const std::int64_t now = monotonic_ns();
      const std::uint64_t frames = clock.due(now);
      for (std::uint64_t i = 0; i < frames; ++i) dev_.tick();
      clock.served(frames);
      if (link_.attached() && !send_output(dev_, link_.fd())) unplug("closed by vhci_hcd", true);
      dev_.output().clear();
      if (frames) clock.worked(monotonic_ns() - now);
      if (dev_.counters().frames - last_flush >= 100) {
        dev_.flush_recordings();
        last_flush = dev_.counters().frames;
      }
      if (now >= next_report) {
        const Device::Counters c = dev_.counters();
        std::printf("uac-emu: %s\n", uacemu::clock_report(clock.take_window(now), c.packets_out - at_report.packets_out,
                                                         c.packets_in - at_report.packets_in).c_str());
        at_report = c;
        next_report += report_ns;
      }
    }
  }
  unplug("stopped");
  dev_.flush_recordings();
  // URBs unlinked while queued are how a stream's end gets cut: the host
  // stopped before those packets' frames came.
  std::printf("uac-emu: stopped after %llu frames; %llu URBs unlinked before they were served\n",
              static_cast<unsigned long long>(dev_.counters().frames),
              static_cast<unsigned long long>(dev_.counters().unlinked));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  uacemu::Options o;
  const std::string err = uacemu::parse_options(argc, argv, o);
  if (o.help) {
    std::fputs(uacemu::usage().c_str(), stdout);
    return 0;
  }
  if (!err.empty()) {
    std::fprintf(stderr, "uac-emu: %s (see --help)\n", err.c_str());
    return 2;
  }
  if (o.audio.record != uacemu::RecordKind::None && mkdir(o.audio.results_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "uac-emu: cannot create %s: %s\n", o.audio.results_dir.c_str(), std::strerror(errno));
    return 1;
  }
  Device dev(o.shape, o.audio);
  if (!dev.error().empty()) {
    std::fprintf(stderr, "uac-emu: %s\n", dev.error().c_str());
    return 1;
  }
  use_realtime(o.rt_priority);
  Emulator emu(o, dev);
  return emu.run();
}
