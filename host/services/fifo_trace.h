// FIFO trace: an optional time-stamped record of every transfer that moves
// samples through a SampleRing, the host's and the library's alike.  It is
// there to measure how long samples wait in a FIFO: with it, the moment a
// whole period became readable in SSW (the host's write that completed it)
// can be set against the moment the playback pump read it.
//
// Off unless started.  While off, a transfer pays one relaxed load of a
// flag and a branch; while on, a clock read and one slot of a buffer that
// was allocated when recording started (no allocation, no lock: several
// threads record at once, each claiming its slot with one atomic add).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "services/sample_ring.h"

namespace alsa_usb_host {

enum class TraceOp : uint8_t { kWrite = 0, kRead = 1 };

// Plain data without initialisers: the recording buffer is allocated
// uninitialised, so its pages cost nothing until events land in them.
struct TraceEvent {
    uint64_t ns;        // CLOCK_MONOTONIC: a write's right before its index is published, a read's right after
    uint32_t index;     // after a write the ring's write index, after a read its read index
    uint32_t count;     // samples moved; transfers that move nothing are not recorded
    uint8_t unit;       // from the ring's header
    uint8_t direction;  // Direction of the ring (0 SSR, 1 SSW)
    TraceOp op;
};

struct TraceRecording {
    std::vector<TraceEvent> events;  // in time order
    uint64_t dropped = 0;            // transfers after the buffer was full
};

// A unit moves 100 periods a second, each in four transfers (the capture
// pump's write and the host's read of SSR, the host's write and the
// playback pump's read of SSW); the rest is room for split transfers.
constexpr std::size_t kTraceEventsPerUnitSecond = 600;
// The most events one recording holds: 2^22, a buffer of 96 MiB whose pages
// cost memory only as events land in them.  That is 1 h 56 min of one unit
// or 29 min of four; a size_t on 32-bit targets too.
constexpr std::size_t kMaxTraceEvents = std::size_t{1} << 22;

// Events a recording of `seconds` of `units` units needs (with 10 s of room
// for opening and closing), or 0 when that is more than kMaxTraceEvents.
std::size_t fifo_trace_events_for(double seconds, std::size_t units);
// The longest --seconds whose recording of `units` units fits.
double fifo_trace_seconds_that_fit(std::size_t units);

// Starts recording with room for `capacity` events.  False when a recording
// runs already, capacity is 0 or above kMaxTraceEvents, or the buffer
// cannot be allocated.  Call it while no other thread transfers.
bool fifo_trace_start(std::size_t capacity);

// Stops recording and hands over what was recorded.  Call it only once no
// other thread can be inside a transfer any more (the library's units are
// closed); without a recording it returns an empty one.
TraceRecording fifo_trace_stop();

// Writes a recording as text, one event a line:
//   NS UNIT ssr|ssw w|r COUNT INDEX
// after comment lines starting with '#' (one of them "# dropped N").
bool fifo_trace_write(const std::string &path, const TraceRecording &recording, std::string &error);

namespace detail {
extern std::atomic<bool> g_trace_on;
}  // namespace detail

// For the ring's transfers: whether to record, the time stamp, the record.
// A write reads the clock before it publishes its index, a read after, so
// that a reader can never time-stamp samples earlier than their writer did
// (a writer preempted between publishing and reading the clock would).
inline bool fifo_trace_on() { return detail::g_trace_on.load(std::memory_order_relaxed); }
uint64_t fifo_trace_now();
void fifo_trace_record(const SampleRing &ring, TraceOp op, uint32_t index, uint32_t count, uint64_t ns);

}  // namespace alsa_usb_host
