// Whole lives of units: attach, open, connect, stream both ways, close, and
// again; all four units at once, and a thousand times over.
#include <dirent.h>
#include <gmock/gmock.h>
#include <malloc.h>

#include "open_units.h"
#include "pump_rig.h"
#include "state/unit_table.h"

namespace {

using support::Layout;
using support::ramp;

struct LifeCase {
    const char *name;
    std::array<Layout, MAX_UNITS> layouts;
};

class WholeLife : public support::OpenUnitsTest, public ::testing::WithParamInterface<LifeCase> {
protected:
    void SetUp() override {
        OpenUnitsTest::SetUp();
        if (!support::realtime_allowed()) {
            GTEST_SKIP() << "this process may not create SCHED_FIFO threads (run as root or raise RLIMIT_RTPRIO)";
        }
    }

    // Opens and connects every unit, streams `periods` periods each way on
    // all of them at once and checks every sample, then closes them all.
    void live_once(int periods) {
        support::StdoutCapture out;
        for (int u = 0; u < MAX_UNITS; ++u) {
            ASSERT_EQ(open(u), 0) << "unit " << u;
            ASSERT_EQ(libalsa_pcm_connect(u), 0) << "unit " << u;
        }
        for (int u = 0; u < MAX_UNITS; ++u) {
            ASSERT_TRUE(fake::wait_until([&] { return play(u)->written_frames() >= 8 * 480; }));
            ASSERT_TRUE(fake::wait_until([&] { return cap(u)->state() == SND_PCM_STATE_RUNNING; }));
        }
        const size_t n = static_cast<size_t>(periods) * 480;
        for (int u = 0; u < MAX_UNITS; ++u) {
            const Layout layout = GetParam().layouts[static_cast<size_t>(u)];
            std::vector<int16_t> mic;
            for (const int16_t s : ramp(n, 1000 * (u + 1))) {
                mic.insert(mic.end(), layout.second, s);
            }
            cap(u)->deliver(mic);
            ssw(u)->push(ramp(n, -1000 * (u + 1)));
        }
        for (int u = 0; u < MAX_UNITS; ++u) {
            SCOPED_TRACE("unit " + std::to_string(u));
            const unsigned channels = GetParam().layouts[static_cast<size_t>(u)].first;
            ASSERT_TRUE(fake::wait_until([&] { return play(u)->written_frames() == 8 * 480 + n; }));
            ASSERT_TRUE(fake::wait_until([&] { return ssr(u)->samples_written.load() == n; }));
            const std::vector<int16_t> written = play(u)->written();
            std::vector<int16_t> expected;
            for (const int16_t s : ramp(n, -1000 * (u + 1))) {
                expected.insert(expected.end(), channels, s);
            }
            EXPECT_EQ(std::vector<int16_t>(written.begin() + static_cast<long>(8 * 480 * channels), written.end()),
                      expected);
            EXPECT_EQ(ssr(u)->pop_all(), ramp(n, 1000 * (u + 1)));
        }
        for (int u = 0; u < MAX_UNITS; ++u) {
            EXPECT_EQ(libalsa_pcm_close(u), 0);
        }
        EXPECT_TRUE(support::grep(out.lines(), "underrun").empty());
        EXPECT_TRUE(support::grep(out.lines(), "overrun").empty());
        EXPECT_TRUE(support::grep(out.lines(), "failed").empty());
    }
};

TEST_P(WholeLife, FourUnitsStreamTogetherAndLiveAgain) {
    use_card(GetParam().layouts);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        host.reset();
        for (int u = 0; u < MAX_UNITS; ++u) {
            host.offer_unit(support::ssr_id(u), support::ssw_id(u));
        }
        live_once(3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, WholeLife,
    ::testing::Values(LifeCase{"AllMono", {Layout{1, 1}, Layout{1, 1}, Layout{1, 1}, Layout{1, 1}}},
                      LifeCase{"Speakerphones", {Layout{2, 1}, Layout{2, 1}, Layout{2, 1}, Layout{2, 1}}},
                      LifeCase{"Mixed", {Layout{1, 1}, Layout{2, 1}, Layout{2, 2}, Layout{1, 2}}},
                      LifeCase{"Multichannel", {Layout{4, 2}, Layout{6, 1}, Layout{2, 4}, Layout{1, 6}}}),
    [](const ::testing::TestParamInfo<LifeCase> &p) { return p.param.name; });

size_t entries(const char *dir) {
    size_t n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

class Soak : public WholeLife {};

// Opens, connects, streams and closes the four units over and over; the
// process must end up with the threads, descriptors and heap it started
// with.  (Under the sanitizers LeakSanitizer checks the heap instead.)
TEST_P(Soak, ManyCyclesLeaveNoThreadDescriptorOrHeapBehind) {
#if defined(__SANITIZE_THREAD__)
    const int cycles = 100;  // ThreadSanitizer makes each thread start expensive
#else
    const int cycles = 1000;
#endif
    use_card(GetParam().layouts);
    alsa.set_recording(false);
    host.set_recording(false);
    const auto cycle = [&](int i) {
        const int u = i % MAX_UNITS;
        support::StdoutCapture quiet;
        ASSERT_EQ(open(u), 0);
        ASSERT_EQ(libalsa_pcm_connect(u), 0);
        ASSERT_TRUE(fake::wait_until([&] { return play(u)->written_frames() >= 8 * 480; }));
        ssw(u)->push(ramp(480));
        ASSERT_TRUE(fake::wait_until([&] { return play(u)->written_frames() == 9 * 480; }));
        ASSERT_EQ(libalsa_pcm_close(u), 0);
        alsa.forget_closed();
    };
    const size_t threads_at_first = entries("/proc/self/task");
    cycle(0);  // the first one warms up the C library (stack cache, stdio)
    // Its joined pumps may still be listed for a moment (under qemu-user a
    // count taken at once was one high, and the cycles then seemed to end
    // with a thread fewer than they began with).
    const bool settled =
        fake::wait_until([&] { return entries("/proc/self/task") <= threads_at_first; }, 2000);
    const size_t threads = entries("/proc/self/task");
    const size_t fds = entries("/proc/self/fd");
    const size_t heap = mallinfo2().uordblks;
    for (int i = 1; i <= cycles; ++i) {
        cycle(i);
        if (HasFatalFailure()) {
            return;
        }
    }
    // A joined thread may still be listed for a moment (under qemu-user on
    // a loaded machine, seen once); a leaked one stays.  Fewer is no leak.
    EXPECT_TRUE(fake::wait_until([&] { return entries("/proc/self/task") <= threads; }, 2000))
        << entries("/proc/self/task") << " threads, " << threads << " before the cycles (" << threads_at_first
        << " before the first, " << (settled ? "" : "not ") << "settled after it)";
    EXPECT_EQ(entries("/proc/self/fd"), fds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A pump's descriptor array is 8 bytes; 2000 lost ones would show.
    EXPECT_LT(mallinfo2().uordblks, heap + 8 * 1024) << "heap grew by " << (mallinfo2().uordblks - heap) << " bytes";
#else
    (void)heap;
#endif
}

INSTANTIATE_TEST_SUITE_P(Layouts, Soak,
                         ::testing::Values(LifeCase{"Mixed", {Layout{1, 1}, Layout{2, 1}, Layout{2, 2}, Layout{1, 2}}}),
                         [](const ::testing::TestParamInfo<LifeCase> &p) { return p.param.name; });

}  // namespace
