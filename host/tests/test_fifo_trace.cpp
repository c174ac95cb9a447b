// The FIFO trace: what one transfer records, what is left out, a full
// buffer, threads recording at once, and the text file.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "services/fifo_ids.h"
#include "services/fifo_trace.h"
#include "services/sample_ring.h"

namespace alsa_usb_host {
namespace {

// Stamps are compared with these readings in the first test, so both must come from the monotonic
// clock; a wall clock could step between the two readings and break the bounds.
uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// A ring in memory of its own, for tests that need no shared region. ring_ points into memory_,
// and members are initialized in declaration order, so memory_ has to stay declared first.
class Ring {
public:
    Ring(uint32_t capacity, uint32_t unit, Direction direction)
        : memory_(static_cast<std::byte *>(std::aligned_alloc(kCacheLine, ring_bytes(capacity)))),
          ring_(ring_format(memory_.get(), capacity, unit, static_cast<uint32_t>(direction))) {}
    SampleRing &operator*() { return *ring_; }

private:
    // Memory from aligned_alloc has to go back through free; the default deleter's delete would be
    // undefined behaviour.
    struct Free {
        void operator()(std::byte *p) const { std::free(p); }
    };
    std::unique_ptr<std::byte, Free> memory_;
    SampleRing *ring_;
};

// Each test leaves no recording running, whatever it asserted.
class FifoTrace : public ::testing::Test {
protected:
    // The recording belongs to the process, not to the test: a failed ASSERT leaves the body
    // before its own stop, and the next test's start would then be refused. Stopping when nothing
    // records just gives an empty result.
    void TearDown() override { (void)fifo_trace_stop(); }
    std::vector<int16_t> buffer_ = std::vector<int16_t>(4096);
};

// Seven calls, two of which move nothing, must leave five events. The rings differ in unit and
// direction, so an event credited to the wrong ring shows.
TEST_F(FifoTrace, EachTransferThatMovesSamplesIsOneEventOfItsRing) {
    Ring ssw(1024, 2, Direction::kSsw);
    Ring ssr(1024, 3, Direction::kSsr);
    ASSERT_TRUE(fifo_trace_start(16));
    const uint64_t before = now_ns();
    ASSERT_EQ(ring_write(*ssw, buffer_.data(), 480), 480U);
    // 1024 - 480 leaves room for 544 of the 700, and the event must carry the 544 moved, not the
    // 700 asked for.
    ASSERT_EQ(ring_write(*ssw, buffer_.data(), 700), 544U);  // clipped to the room left
    ASSERT_EQ(ring_write(*ssw, buffer_.data(), 10), 0U);     // full: nothing moved
    ASSERT_EQ(ring_read(*ssw, buffer_.data(), 480), 480U);
    ASSERT_EQ(ring_write(*ssr, buffer_.data(), 160), 160U);
    ASSERT_EQ(ring_read(*ssr, buffer_.data(), 1000), 160U);
    ASSERT_EQ(ring_read(*ssr, buffer_.data(), 1000), 0U);  // empty: nothing moved
    const uint64_t after = now_ns();
    const TraceRecording rec = fifo_trace_stop();

    ASSERT_EQ(rec.events.size(), 5U);
    EXPECT_EQ(rec.dropped, 0U);
    struct Want {
        uint8_t unit;
        Direction direction;
        TraceOp op;
        uint32_t count;
        uint32_t index;
    };
    // The index is the running total of the event's own side after the transfer: the writes reach
    // 480 and then 480 + 544 = 1024, while the first read starts its own count at 480.
    const Want want[] = {{2, Direction::kSsw, TraceOp::kWrite, 480, 480},
                         {2, Direction::kSsw, TraceOp::kWrite, 544, 1024},
                         {2, Direction::kSsw, TraceOp::kRead, 480, 480},
                         {3, Direction::kSsr, TraceOp::kWrite, 160, 160},
                         {3, Direction::kSsr, TraceOp::kRead, 160, 160}};
    // Starting from the time before the first transfer and moving on with each event, this checks
    // the lower bound and the time order together.
    uint64_t last = before;
    for (std::size_t i = 0; i < rec.events.size(); ++i) {
        const TraceEvent &e = rec.events[i];
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(e.unit, want[i].unit);
        EXPECT_EQ(e.direction, static_cast<uint8_t>(want[i].direction));
        EXPECT_EQ(e.op, want[i].op);
        EXPECT_EQ(e.count, want[i].count);
        EXPECT_EQ(e.index, want[i].index);
        EXPECT_GE(e.ns, last);
        EXPECT_LE(e.ns, after);
        last = e.ns;
    }
}

// The ring holds 100 samples from before the first start, so the read inside that recording has
// something to move and makes an event.
TEST_F(FifoTrace, NothingIsRecordedOutsideARecording) {
    Ring ring(1024, 0, Direction::kSsw);
    (void)ring_write(*ring, buffer_.data(), 100);
    EXPECT_TRUE(fifo_trace_stop().events.empty()) << "stop without a recording";
    ASSERT_TRUE(fifo_trace_start(8));
    // The refused start must leave the running recording as it was: the read after it still lands
    // there.
    EXPECT_FALSE(fifo_trace_start(8)) << "a second start while one records";
    (void)ring_read(*ring, buffer_.data(), 100);
    const TraceRecording first = fifo_trace_stop();
    (void)ring_write(*ring, buffer_.data(), 100);
    ASSERT_TRUE(fifo_trace_start(8));
    (void)ring_read(*ring, buffer_.data(), 30);
    const TraceRecording second = fifo_trace_stop();

    ASSERT_EQ(first.events.size(), 1U);
    EXPECT_EQ(first.events[0].op, TraceOp::kRead);
    ASSERT_EQ(second.events.size(), 1U) << "the write between the recordings belongs to neither";
    EXPECT_EQ(second.events[0].count, 30U);
    // Nothing records any more at this point, so the refusal can only come from the size of 0.
    EXPECT_FALSE(fifo_trace_start(0));
}

// The recording's size for a run: what it needs, or 0 beyond the largest
// one, also where the product would not fit a 32-bit size_t (a day of four
// units is 207 million events, 5 GB of buffer).
TEST(FifoTraceSize, ARunFitsOrIsRefusedNeverWrapped) {
    struct Case {
        double seconds;
        std::size_t units;
        std::size_t events;
    };
    // The accepted figures equal 600 events a second for each unit, with ten seconds added: (6980
    // + 10) * 600 = 4194000, and (1737 + 10) * 2400 = 4192800 for four units. One second more is
    // refused in both cases. 1e300 fits no integer type, so the limit has to be applied before any
    // conversion.
    for (const Case &c : {Case{1, 1, 6600}, Case{6980, 1, 4194000}, Case{6981, 1, 0}, Case{1737, 4, 4192800},
                          Case{1738, 4, 0}, Case{86400, 4, 0}, Case{1e300, 1, 0}}) {
        EXPECT_EQ(fifo_trace_events_for(c.seconds, c.units), c.events) << c.seconds << " s of " << c.units;
    }
    // These must agree with the table above: the last durations it accepts for one and for four
    // units.
    EXPECT_EQ(fifo_trace_seconds_that_fit(1), 6980.0);
    EXPECT_EQ(fifo_trace_seconds_that_fit(4), 1737.0);
    EXPECT_FALSE(fifo_trace_start(kMaxTraceEvents + 1));
    EXPECT_TRUE(fifo_trace_stop().events.empty());
}

// Five writes of 10 samples fit the ring easily, so each one moves samples and wants an event. The
// three slots keep indices 10, 20 and 30; the last two writes are only counted.
TEST_F(FifoTrace, FullBufferKeepsTheFirstEventsAndCountsTheRest) {
    Ring ring(1024, 0, Direction::kSsr);
    ASSERT_TRUE(fifo_trace_start(3));
    for (int i = 0; i < 5; ++i) {
        (void)ring_write(*ring, buffer_.data(), 10);
    }
    const TraceRecording rec = fifo_trace_stop();
    ASSERT_EQ(rec.events.size(), 3U);
    EXPECT_EQ(rec.dropped, 2U);
    EXPECT_EQ(rec.events[0].index, 10U);
    EXPECT_EQ(rec.events[2].index, 30U);
}

// A producer and a consumer thread on one ring, as the host and a pump
// are: every transfer that moved samples is there once, the indices of
// each side add up, and no read is stamped before the write that made its
// samples readable.
TEST_F(FifoTrace, TwoThreadsRecordingAtOnceLoseNothingAndNoReadPrecedesItsWrite) {
    // With 256 places and blocks of 48 the ring fills after five blocks and 16 samples, so clipped
    // writes, empty reads and retries can all occur.
    Ring ring(256, 1, Direction::kSsw);
    constexpr uint32_t kTotal = 200000;
    // An event stands for at least one sample, so neither side can make more than kTotal events
    // and nothing may be dropped, however finely the transfers are split.
    ASSERT_TRUE(fifo_trace_start(std::size_t{2} * kTotal));
    uint32_t write_calls = 0;
    uint32_t read_calls = 0;
    std::thread producer([&] {
        std::vector<int16_t> block(48);
        for (uint32_t sent = 0; sent < kTotal;) {
            const uint32_t n = ring_write(*ring, block.data(), std::min<uint32_t>(48, kTotal - sent));
            sent += n;
            // Calls that moved nothing are left out here because they record no event; otherwise
            // the sum could not match the number of events.
            write_calls += n != 0 ? 1U : 0U;
        }
    });
    std::vector<int16_t> block(64);
    for (uint32_t got = 0; got < kTotal;) {
        const uint32_t n = ring_read(*ring, block.data(), 64);
        got += n;
        read_calls += n != 0 ? 1U : 0U;
    }
    // The join comes before the stop so that the producer's last event is in, and before
    // write_calls is read, which the other thread changes without a lock.
    producer.join();
    const TraceRecording rec = fifo_trace_stop();

    EXPECT_EQ(rec.dropped, 0U);
    ASSERT_EQ(rec.events.size(), std::size_t{write_calls} + read_calls);
    uint64_t moved[2] = {0, 0};
    uint32_t last_index[2] = {0, 0};
    std::size_t stamped_early = 0;
    // The checks carry state from one event to the next, so they depend on the recording being
    // returned in time order, with both threads merged.
    for (const TraceEvent &e : rec.events) {
        const int side = e.op == TraceOp::kWrite ? 0 : 1;
        moved[side] += e.count;
        EXPECT_EQ(e.index, last_index[side] + e.count) << "each side's events follow on, none lost or doubled";
        last_index[side] = e.index;
        // In time order, the writes stamped so far must cover every read.
        stamped_early += side == 1 && e.index > last_index[0] ? 1U : 0U;
    }
    EXPECT_EQ(stamped_early, 0U) << "reads stamped before the write of their samples";
    EXPECT_EQ(moved[0], kTotal);
    EXPECT_EQ(moved[1], kTotal);
}

TEST_F(FifoTrace, FileHoldsTheDropCountAndOneLinePerEvent) {
    TraceRecording rec;
    rec.dropped = 7;
    // The fields are time, index, count, unit, direction and operation, while a line of the file
    // gives the count before the index. The second event tells the two apart: index 960 and count
    // 480 are written as "480 960".
    rec.events.push_back(TraceEvent{1000000123, 480, 480, 0, static_cast<uint8_t>(Direction::kSsr), TraceOp::kWrite});
    rec.events.push_back(TraceEvent{1000500000, 960, 480, 3, static_cast<uint8_t>(Direction::kSsw), TraceOp::kRead});
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("fifo-trace-test." + std::to_string(getpid()));
    std::string error;
    ASSERT_TRUE(fifo_trace_write(path.string(), rec, error)) << error;
    std::ifstream in(path);
    std::vector<std::string> data;
    bool saw_dropped = false;
    for (std::string line; std::getline(in, line);) {
        // Lines starting with # are remarks for the reader; only the drop count among them is
        // checked, so others may change freely.
        if (line.rfind('#', 0) == 0) {
            saw_dropped = saw_dropped || line == "# dropped 7";
        } else {
            data.push_back(line);
        }
    }
    std::filesystem::remove(path);
    EXPECT_TRUE(saw_dropped);
    EXPECT_EQ(data, (std::vector<std::string>{"1000000123 0 ssr w 480 480", "1000500000 3 ssw r 480 960"}));

    // A failure to open the file is returned as false, and the message has to name the path.
    EXPECT_FALSE(fifo_trace_write("/nonexistent-dir/trace", rec, error));
    EXPECT_NE(error.find("/nonexistent-dir/trace"), std::string::npos) << error;
}

}  // namespace
}  // namespace alsa_usb_host
