// The excuse of the long cases: an xrun line is put down to the guest only
// when it follows, in the window its kind prints in, a stall at least as
// long as the case asks; everything else stays a failure.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "stall_match.h"

namespace sysdrive {
namespace {

constexpr uint64_t kMs = 1000000;

// One stretch of a stream broken by stalls: which side, from and to (ms).
void expect_stretch(const XrunStretch &s, bool capture, uint64_t from_ms, uint64_t to_ms) {
    EXPECT_EQ(s.capture, capture);
    EXPECT_EQ(s.from_ns, from_ms * kMs);
    EXPECT_EQ(s.to_ns, to_ms * kMs);
}

struct Case {
    const char *what;
    uint64_t stamp_ms;        // the line's time stamp
    bool after_write_failed;  // "underrun" rather than "wait underrun"
    bool explained;
};

// One stall of 25 ms ending at 1000 ms, one of 15 ms ending at 2000 ms; the
// case asks for 20 ms (a fill of two periods).
TEST(StallExplaining, OnlyALongEnoughStallRightBeforeTheLineExplainsIt) {
    const std::vector<Stall> stalls = {{975 * kMs, 1000 * kMs, 0}, {1985 * kMs, 2000 * kMs, 1}};
    const Case cases[] = {
        {"wait underrun as the pump runs again", 1002, false, true},
        {"wait underrun 20 ms after", 1020, false, true},
        {"wait underrun 21 ms after", 1021, false, false},
        {"wait underrun stamped 1 ms before the probe saw the end", 999, false, true},
        {"wait underrun 5 ms before the probe saw the end", 995, false, true},
        {"wait underrun 6 ms before the probe saw the end", 994, false, false},
        {"wait underrun well before the stall ended", 990, false, false},
        {"wait underrun after a stall shorter than the fill", 2002, false, false},
        {"underrun after its 100 ms pause", 1105, true, true},
        {"underrun 130 ms after", 1130, true, true},
        {"underrun too soon to follow from it", 1050, true, false},
        {"underrun too late", 1140, true, false},
        {"underrun after a stall shorter than the fill", 2105, true, false},
        {"no stall near", 1500, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Stall *cause = stall_explaining(c.stamp_ms * kMs, c.after_write_failed, stalls, 20 * kMs);
        EXPECT_EQ(cause != nullptr, c.explained);
        if (cause != nullptr) {
            EXPECT_EQ(cause->to_ns, 1000 * kMs);
        }
    }
}

// The probe woke up behind the pump: the stall counts only to the line, so
// a stall just long enough to its end explains only lines at its end.
TEST(StallExplaining, ALineBeforeTheProbeSawTheEndShortensTheStall) {
    const std::vector<Stall> stalls = {{2705 * kMs, 2873 * kMs, 1}};  // 168 ms; 80 needed
    EXPECT_NE(stall_explaining(2870 * kMs + 400000, false, stalls, 80 * kMs), nullptr) << "as seen: 2.4 ms before";
    const std::vector<Stall> just = {{1000 * kMs, 1082 * kMs, 0}};  // 82 ms
    EXPECT_NE(stall_explaining(1082 * kMs, false, just, 80 * kMs), nullptr);
    EXPECT_NE(stall_explaining(1080 * kMs, false, just, 80 * kMs), nullptr);
    EXPECT_EQ(stall_explaining(1079 * kMs, false, just, 80 * kMs), nullptr) << "held only 79 ms by the line";
}

TEST(StallExplaining, AShorterLeastLetsTheShortStallExplainToo) {
    const std::vector<Stall> stalls = {{1985 * kMs, 2000 * kMs, 1}};
    EXPECT_NE(stall_explaining(2002 * kMs, false, stalls, 15 * kMs), nullptr);
    EXPECT_EQ(stall_explaining(2002 * kMs, false, stalls, 16 * kMs), nullptr);
    EXPECT_EQ(stall_explaining(2002 * kMs, false, {}, 0), nullptr) << "no probe reading, no excuse";
}

// A whole log as the library prints it: only the stamped xrun lines count,
// each matched to its own stall, and the stretch a stall cost each side
// runs from its start to the last line it explains there.
TEST(ExplainXruns, EachLineOfALogGetsTheStallThatExplainsItOrNone) {
    const std::vector<Stall> stalls = {{900 * kMs, 1000 * kMs, 0}, {2900 * kMs, 3000 * kMs, 1}};
    const std::vector<std::string> log = {
        "css_to_usb_handler: unit 0 underrun",  // no stamp: not an xrun line
        "1002000000 wait underrun",             // the first stall, at once
        "1010000000 overrun",                   // the first stall, the capture side
        "1015000000 overrun",                   // again: the same stretch, longer
        "1110000000 underrun",                  // the first stall, after the write's pause
        "2000000000 underrun",                  // no stall before it
        "12x4 overrun",                         // not a stamp
        "3005000000 overrun",                   // the second stall
        "3500000000 overrun trailing",          // not an xrun line
    };
    const std::vector<XrunLine> xs = explain_xruns(log, stalls, 80 * kMs);
    struct Want {
        uint64_t stamp_ms;
        Xrun kind;
        const Stall *cause;
    };
    const Want want[] = {{1002, Xrun::kWaitUnderrun, &stalls[0]},
                         {1010, Xrun::kOverrun, &stalls[0]},
                         {1015, Xrun::kOverrun, &stalls[0]},
                         {1110, Xrun::kUnderrun, &stalls[0]},
                         {2000, Xrun::kUnderrun, nullptr},
                         {3005, Xrun::kOverrun, &stalls[1]}};
    ASSERT_EQ(xs.size(), std::size(want));
    for (std::size_t k = 0; k < xs.size(); ++k) {
        SCOPED_TRACE(xs[k].text);
        EXPECT_EQ(xs[k].stamp_ns, want[k].stamp_ms * kMs);
        EXPECT_EQ(xs[k].kind, want[k].kind);
        EXPECT_EQ(xs[k].cause, want[k].cause);
    }

    const std::vector<XrunStretch> stretches = xrun_stretches(xs, stalls);
    ASSERT_EQ(stretches.size(), 3u);
    // Playback: the first stall's wait underrun and underrun, one stretch
    // to the later line.
    expect_stretch(stretches[0], false, 900, 1110);
    // Capture: the first stall's two overruns, one stretch to the later
    // line, then the second stall's.
    expect_stretch(stretches[1], true, 900, 1015);
    expect_stretch(stretches[2], true, 2900, 3005);
}

// Seen in the x86-64 guest: 156 ms held on both CPUs, then at once 177 ms
// more.  The overrun came after the first stall, the wait underrun after
// the second: the capture stream did not run again until the second ended,
// and both sides' stretch is the whole standstill.  A stall that begins
// more than the gap after it is another stretch.
TEST(ExplainXruns, StallsRightAfterOneAnotherAreOneStretch) {
    const std::vector<Stall> stalls = {{2531 * kMs, 2687 * kMs, 0}, {2532 * kMs, 2688 * kMs, 1},
                                       {2688 * kMs, 2865 * kMs, 0}, {2689 * kMs, 2866 * kMs, 1},
                                       {2869 * kMs, 2960 * kMs, 0}};
    const std::vector<XrunLine> xs =
        explain_xruns({"2688000000 overrun", "2865000000 wait underrun", "2961000000 overrun"}, stalls, 80 * kMs);
    ASSERT_EQ(xs.size(), 3u);
    ASSERT_NE(xs[0].cause, nullptr);
    ASSERT_NE(xs[1].cause, nullptr);
    ASSERT_NE(xs[2].cause, nullptr);
    const std::vector<XrunStretch> stretches = xrun_stretches(xs, stalls);
    ASSERT_EQ(stretches.size(), 3u);
    expect_stretch(stretches[0], true, 2531, 2866);
    expect_stretch(stretches[1], false, 2531, 2866);
    expect_stretch(stretches[2], true, 2869, 2961);
}

TEST(ExplainXruns, TheFillDecidesAndTheWindowOfTheRunLimitsTheLines) {
    const std::vector<Stall> stalls = {{940 * kMs, 1000 * kMs, 0}};  // 60 ms: less than the 80 ms fill
    const std::vector<std::string> log = {"500000000 overrun", "1002000000 wait underrun"};
    const std::vector<XrunLine> all = explain_xruns(log, stalls, 80 * kMs);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].cause, nullptr) << "a stall shorter than the fill explains nothing";
    EXPECT_TRUE(xrun_stretches(all, stalls).empty());
    EXPECT_NE(explain_xruns(log, stalls, 60 * kMs)[1].cause, nullptr);
    const std::vector<XrunLine> later = explain_xruns(log, stalls, 60 * kMs, 600 * kMs, 2000 * kMs);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].stamp_ns, 1002 * kMs);
}

}  // namespace
}  // namespace sysdrive
