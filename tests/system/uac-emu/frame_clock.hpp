// The 1 ms bus clock of the emulated device, kept against CLOCK_MONOTONIC.
// Frame k is due at start + (k + 1) ms, the end of its millisecond, when a
// bus would have carried its packet; the main loop wakes on a 1 ms timer and
// serves every due frame, so a late wakeup catches up rather than slowing
// the clock down.  The clock also keeps what a report needs: frames served
// per second of monotonic time and how late the wakeups were.
#pragma once

#include <cstdint>
#include <string>

namespace uacemu {

class FrameClock {
 public:
  struct Window {
    double seconds = 0;
    std::int64_t end_ns = 0;         // CLOCK_MONOTONIC at its end
    std::uint64_t frames = 0;        // frames served in the window
    std::uint64_t wakeups = 0;       // wakeups that found frames due
    std::uint64_t late_wakeups = 0;  // ... more than one
    std::uint64_t most_frames = 0;   // most frames due at one wakeup
    std::int64_t max_late_ns = 0;    // how long the oldest due frame had waited, at worst
    std::int64_t work_ns = 0;        // time spent serving frames (and sending their replies)
    std::int64_t max_work_ns = 0;    // ... at one wakeup
  };

  // `ppm` > 0: frames come that many parts per million faster than one per
  // millisecond of CLOCK_MONOTONIC (a fast crystal); < 0: slower.
  explicit FrameClock(std::int64_t start_ns, double ppm = 0);
  // From `now_ns` on the clock runs `ppm` off instead: the frames due so far
  // stay due (none is lost or doubled), the next ones come at the new pace.
  void set_ppm(std::int64_t now_ns, double ppm);
  // The bus stops for `ns` from `now_ns` (frames without a packet): the
  // frames due so far stay due, the next ones come that much later, and
  // none is made up.
  void lose(std::int64_t now_ns, std::int64_t ns);
  // Frames due at `now_ns` and not served yet; the caller serves them all.
  std::uint64_t due(std::int64_t now_ns);
  void served(std::uint64_t frames) { served_ += frames; window_.frames += frames; }
  // How long serving the frames due at one wakeup took.
  void worked(std::int64_t ns);
  // Absolute CLOCK_MONOTONIC time the next frame is due.
  std::int64_t next_deadline_ns() const { return deadline_ns(served_ + 1); }
  // The length of one frame in ns of CLOCK_MONOTONIC, rounded (for a timer).
  std::int64_t frame_ns() const;
  // The window since the last call (or the start), then a new window.
  Window take_window(std::int64_t now_ns);

  static constexpr std::int64_t kFrameNs = 1'000'000;

 private:
  // Starts counting again from the frames due at `now_ns`, `pause_ns`
  // after it.
  void rebase(std::int64_t now_ns, std::int64_t pause_ns);
  // Frames due at `now_ns`, served or not.
  std::uint64_t reached_at(std::int64_t now_ns) const;
  // When `frames` frames have been due, in CLOCK_MONOTONIC ns.
  std::int64_t deadline_ns(std::uint64_t frames) const;

  std::int64_t start_;             // when frame base_ began, at the pace of ticks_per_s_
  std::uint64_t base_ = 0;         // frames due at start_
  std::int64_t ticks_per_s_;  // frames per 1000 s: 1000000 + ppm, in millionths of the nominal rate
  std::uint64_t served_ = 0;
  std::int64_t window_start_;
  Window window_;
};

// One line: "clock: F frames in S s of CLOCK_MONOTONIC (R frames/s, ratio X); ..."
// then the lateness of the wakeups, the work per frame, the packets served
// in each direction (per second, then counted) and the monotonic time the
// window ended at, by which a reader in the same machine places it.
std::string clock_report(const FrameClock::Window& w, std::uint64_t packets_out, std::uint64_t packets_in);

}  // namespace uacemu
