// FrameClock; see frame_clock.hpp.
#include "frame_clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace uacemu {

// Frame counts and times are converted in integers split at the
// millisecond, so that the product stays within 64 bits for days.
constexpr std::int64_t kMillion = 1'000'000;

// The pace is a whole number of frames per 1000 s: 100 ppm gives 1000100. It is used as a divisor,
// so ppm must stay above -1000000.
FrameClock::FrameClock(std::int64_t start_ns, double ppm)
    : start_(start_ns), ticks_per_s_(kMillion + static_cast<std::int64_t>(std::llround(ppm))), window_start_(start_ns) {}

// At 100 ppm this is 999900 ns. The rounding does not build up in the frame count, which is worked
// out from elapsed time.
std::int64_t FrameClock::frame_ns() const { return (kFrameNs * kMillion + ticks_per_s_ / 2) / ticks_per_s_; }

void FrameClock::rebase(std::int64_t now_ns, std::int64_t pause_ns) {
  // At the frames due now, so that the count carries on.
  const std::uint64_t reached = std::max(served_, reached_at(now_ns));
  // During a pause start_ lies ahead of now_ns, and a second pause is added to the rest of the
  // first: 10 ms lost at 0 and 5 ms lost at 4 ms give a start at 15 ms. Outside a pause, a frame
  // already under way begins again from now_ns.
  start_ = std::max(now_ns, start_) + std::max<std::int64_t>(pause_ns, 0);
  base_ = reached;
}

void FrameClock::set_ppm(std::int64_t now_ns, double ppm) {
  // Must come before the new pace is stored, or the time already elapsed would be recounted at
  // that pace.
  rebase(now_ns, 0);
  ticks_per_s_ = kMillion + static_cast<std::int64_t>(std::llround(ppm));
}

void FrameClock::lose(std::int64_t now_ns, std::int64_t ns) { rebase(now_ns, ns); }

std::uint64_t FrameClock::reached_at(std::int64_t now_ns) const {
  // Before start_, as in a pause, no new frame comes due.
  if (now_ns < start_) return base_;
  const std::int64_t elapsed = now_ns - start_;
  // Multiplying the elapsed ns directly by the pace would overflow after about two and a half
  // hours. At 0 ppm, 2.5 ms splits into 2 and 500000, giving 2500000 millionths, so 2 frames.
  const std::int64_t ms = elapsed / kFrameNs, rest = elapsed % kFrameNs;
  return base_ + static_cast<std::uint64_t>((ms * ticks_per_s_ + rest * ticks_per_s_ / kFrameNs) / kMillion);
}

std::int64_t FrameClock::deadline_ns(std::uint64_t frames) const {
  // frames * 1 ms * 1e6 / ticks, rounded up to the first ns at which they are due.
  if (frames <= base_) return start_;
  const auto f = static_cast<std::int64_t>(frames - base_);
  const std::int64_t whole = f / ticks_per_s_, part = f % ticks_per_s_;
  // Rounding down would wake the loop just before the frame counts as due. At 100 ppm the first
  // frame falls at 999900.01 ns: reached_at gives 0 at 999900 and 1 at 999901.
  return start_ + whole * kFrameNs * kMillion + (part * kFrameNs * kMillion + ticks_per_s_ - 1) / ticks_per_s_;
}

// Does not mark anything as served: the caller must pass the result to served(), or the same
// frames are due again.
std::uint64_t FrameClock::due(std::int64_t now_ns) {
  const std::uint64_t reached = reached_at(now_ns);
  if (reached <= served_) return 0;
  const std::uint64_t n = reached - served_;
  ++window_.wakeups;
  if (n > 1) ++window_.late_wakeups;
  window_.most_frames = std::max(window_.most_frames, n);
  // Measured from the oldest unserved frame: with none served at 3.2 ms, three are due and the
  // lateness is 2.2 ms.
  window_.max_late_ns = std::max(window_.max_late_ns, now_ns - next_deadline_ns());
  return n;
}

void FrameClock::worked(std::int64_t ns) {
  window_.work_ns += ns;
  window_.max_work_ns = std::max(window_.max_work_ns, ns);
}

// Only the statistics start over; the served count and the pace carry on.
FrameClock::Window FrameClock::take_window(std::int64_t now_ns) {
  Window w = window_;
  w.seconds = static_cast<double>(now_ns - window_start_) / 1e9;
  w.end_ns = now_ns;
  window_ = Window{};
  window_start_ = now_ns;
  return w;
}

std::string clock_report(const FrameClock::Window& w, std::uint64_t packets_out, std::uint64_t packets_in) {
  // An empty window divides by 1 instead of 0.
  const double s = w.seconds > 0 ? w.seconds : 1;
  const double rate = static_cast<double>(w.frames) / s;
  const double work_us = w.frames ? static_cast<double>(w.work_ns) / 1e3 / static_cast<double>(w.frames) : 0;
  char line[480];
  std::snprintf(line, sizeof line,
                "clock: %llu frames in %.3f s of CLOCK_MONOTONIC (%.1f frames/s, ratio %.4f); "
                "wakeups %llu, late %llu (most frames at once %llu, worst lateness %.1f ms); "
                "work %.1f us per frame, at most %.1f us at one wakeup; "
                "packets/s speaker %.1f microphone %.1f (%llu and %llu); ends at %.6f s",
                static_cast<unsigned long long>(w.frames), w.seconds, rate, rate / 1000.0,
                static_cast<unsigned long long>(w.wakeups), static_cast<unsigned long long>(w.late_wakeups),
                static_cast<unsigned long long>(w.most_frames), static_cast<double>(w.max_late_ns) / 1e6,
                work_us, static_cast<double>(w.max_work_ns) / 1e3,
                static_cast<double>(packets_out) / s, static_cast<double>(packets_in) / s,
                static_cast<unsigned long long>(packets_out), static_cast<unsigned long long>(packets_in),
                static_cast<double>(w.end_ns) / 1e9);
  return line;
}

}  // namespace uacemu
