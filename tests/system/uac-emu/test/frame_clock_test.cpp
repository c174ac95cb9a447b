// The bus clock with injected CLOCK_MONOTONIC times.
#include "frame_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace uacemu {
namespace {

constexpr std::int64_t ms = 1'000'000;

TEST(FrameClock, ServesOneFramePerMillisecondAndCatchesUpAfterALateWakeup) {
  const std::int64_t t0 = 5'000 * ms;
  FrameClock c(t0);
  EXPECT_EQ(c.due(t0 - 1), 0u);
  EXPECT_EQ(c.due(t0 + ms / 2), 0u) << "frame 0 is due when its millisecond is over";
  EXPECT_EQ(c.due(t0 + ms), 1u);
  c.served(1);
  EXPECT_EQ(c.due(t0 + ms + ms / 2), 0u);
  EXPECT_EQ(c.due(t0 + 2 * ms + 10'000), 1u);
  c.served(1);
  EXPECT_EQ(c.next_deadline_ns(), t0 + 3 * ms);
  EXPECT_EQ(c.due(t0 + 10 * ms + ms / 2), 8u) << "frames 2..9, late";
  c.served(8);
  c.worked(30'000);
  c.worked(10'000);

  const auto w = c.take_window(t0 + 10 * ms);
  EXPECT_DOUBLE_EQ(w.seconds, 0.010);
  EXPECT_EQ(w.frames, 10u);
  EXPECT_EQ(w.wakeups, 3u) << "wakeups that found nothing due are not counted";
  EXPECT_EQ(w.late_wakeups, 1u);
  EXPECT_EQ(w.most_frames, 8u);
  EXPECT_EQ(w.max_late_ns, 7 * ms + ms / 2) << "frame 2 waited from t0+3 ms";
  EXPECT_EQ(w.work_ns, 40'000);
  EXPECT_EQ(w.max_work_ns, 30'000);

  const auto next = c.take_window(t0 + 20 * ms);
  EXPECT_EQ(next.frames, 0u) << "a new window starts empty";
}

// A crystal N ppm off: over 1000 s the clock serves 1000000 + N frames, the
// extra (or missing) frames spread evenly, and each deadline is the first
// ns at which its frame is due.
TEST(FrameClock, RunsFastOrSlowByItsPpm) {
  const std::int64_t t0 = 7'000 * ms;
  for (const double ppm : {1000.0, -1000.0, 100.0, -100.0}) {
    SCOPED_TRACE(ppm);
    FrameClock c(t0, ppm);
    EXPECT_EQ(c.due(t0 + 1000'000 * ms), static_cast<std::uint64_t>(1'000'000 + ppm));
    FrameClock d(t0, ppm);
    std::uint64_t total = 0, most = 0;
    for (std::int64_t t = t0; t <= t0 + 10'000 * ms; t += ms) {
      const std::uint64_t n = d.due(t);
      most = std::max(most, n);
      d.served(n);
      total += n;
      EXPECT_EQ(d.due(d.next_deadline_ns() - 1), 0u);
      EXPECT_EQ(d.due(d.next_deadline_ns()), 1u);
    }
    EXPECT_EQ(total, static_cast<std::uint64_t>(10'000 + ppm / 100));
    EXPECT_LE(most, ppm > 0 ? 2u : 1u) << "one frame a wakeup, now and then two when fast";
    EXPECT_NEAR(static_cast<double>(d.frame_ns()), 1e6 / (1 + ppm * 1e-6), 0.5);
  }
}

// The crystal's pace changed while streaming (+500 to -500 ppm, and a
// change while frames are overdue): every frame before the change is served
// once, the count carries on, and each stretch runs at its own pace.
TEST(FrameClock, ChangesItsPaceWithoutLosingOrDoublingAFrame) {
  const std::int64_t t0 = 3'000 * ms;
  FrameClock c(t0, 500);
  std::uint64_t total = 0;
  auto run_until = [&](std::int64_t end) {
    for (std::int64_t t = c.next_deadline_ns(); t <= end; t = c.next_deadline_ns()) {
      const std::uint64_t n = c.due(t);
      ASSERT_GE(n, 1u);
      c.served(n);
      total += n;
    }
  };
  run_until(t0 + 10'000 * ms);
  EXPECT_EQ(total, 10'005u);
  // Three frames overdue at the change stay due, and come at once.
  const std::int64_t change = t0 + 10'003 * ms + ms / 2;
  c.set_ppm(change, -500);
  EXPECT_EQ(c.due(change), 3u);
  c.served(3);
  total += 3;
  EXPECT_EQ(c.due(change), 0u);
  run_until(change + 10'000 * ms);
  EXPECT_EQ(total, 10'008u + 9'995u);
  EXPECT_NEAR(static_cast<double>(c.frame_ns()), 1e6 / (1 - 500e-6), 0.5);
}

// The bus stops for 145 ms while two frames are overdue: those two are
// served, then none for 145 ms, then the clock goes on at its pace, the
// 145 frames never made up.
TEST(FrameClock, LosesTimeWithoutMakingItUp) {
  const std::int64_t t0 = 2'000 * ms;
  FrameClock c(t0, 1000);
  std::uint64_t total = 0;
  const std::int64_t at = t0 + 1'000 * ms + ms / 2;
  total += c.due(at - 2 * ms);
  c.served(total);
  c.lose(at, 145 * ms);
  const std::uint64_t overdue = c.due(at);
  EXPECT_EQ(overdue, 2u);
  c.served(overdue);
  total += overdue;
  EXPECT_EQ(c.due(at + 145 * ms - 1), 0u) << "nothing while the bus is stopped";
  for (std::int64_t t = c.next_deadline_ns(); t <= at + 145 * ms + 10'000 * ms; t = c.next_deadline_ns()) {
    const std::uint64_t n = c.due(t);
    ASSERT_EQ(n, 1u);
    c.served(n);
    total += n;
  }
  EXPECT_EQ(total, 1'001u + 10'010u) << "a second before, ten after, at +1000 ppm; the 145 ms lost";
}

TEST(FrameClock, ReportStatesTheRatioToMonotonicTime) {
  FrameClock::Window w;
  w.seconds = 10.0;
  w.frames = 9950;
  w.work_ns = 9950 * 20'000;
  w.max_work_ns = 150'000;
  w.end_ns = 12'345'678'900;
  const std::string line = clock_report(w, 10000, 5000);
  EXPECT_NE(line.find("work 20.0 us per frame, at most 150.0 us"), std::string::npos) << line;
  EXPECT_NE(line.find("9950 frames in 10.000 s of CLOCK_MONOTONIC"), std::string::npos) << line;
  EXPECT_NE(line.find("ratio 0.9950"), std::string::npos) << line;
  EXPECT_NE(line.find("speaker 1000.0 microphone 500.0 (10000 and 5000); ends at 12.345679 s"), std::string::npos)
      << line;
}

}  // namespace
}  // namespace uacemu
