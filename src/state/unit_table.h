// The unit table: every per-unit slot and library-wide value of libalsa-usb.
//
// All state is static and lives as long as the library is loaded.  Open
// (src/open) fills the slots, connect writes the thread ids, the pumps read
// the slots without a lock, and close clears them again after it has joined
// the pumps.  A slot is 0 exactly while its resource is not held.  The
// exported data objects are declared in alsa_usb.h and defined beside this
// table in exported_data.cpp.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include <alsa/asoundlib.h>

#include "alsa_usb.h"
#include "alsa_usb_host_services.h"

namespace alsa_usb {

constexpr int kPlayback = 0;  // index of the playback PCM in pcm_handle[u]
constexpr int kCapture = 1;   // index of the capture PCM

// Per-unit slots, indexed by the unit index 0..MAX_UNITS-1.
extern snd_pcm_t *pcm_handle[MAX_UNITS][2];
extern uint32_t play_period_frames[MAX_UNITS];
extern uint32_t play_period_bytes[MAX_UNITS];
extern uint32_t cap_period_frames[MAX_UNITS];
extern uint32_t cap_period_bytes[MAX_UNITS];
// Channel counts each PCM of a unit was set up with.  Unlike channel_count,
// another unit's open never rewrites them, so a unit's pumps use these.
extern uint32_t play_channel_count[MAX_UNITS];
extern uint32_t cap_channel_count[MAX_UNITS];
extern DspFifoHandle cssunit_write_fifo[MAX_UNITS];  // SSW: host unit -> playback pump
extern DspFifoHandle cssunit_read_fifo[MAX_UNITS];   // SSR: capture pump -> host unit
// Set by either pump of the unit on its way out after a failed transfer,
// read by close after the joins.  Atomic: both pumps can fail at once (an
// unplug), and two plain stores of 1 would still be a data race.
extern std::atomic<int> pump_failed[MAX_UNITS];
extern pthread_t usb_to_css_tid[MAX_UNITS];  // capture pump
extern pthread_t css_to_usb_tid[MAX_UNITS];  // playback pump
// Playback start-up fill, in periods, each unit's playback pump was
// created with: connect writes it under thread_lock before it creates the
// pump, which reads it once at start.
extern int32_t play_prefill_periods[MAX_UNITS];
// Connect has asked for the writer of the pump lines for the unit's pumps;
// close gives it back.  Guarded by the unit's unit_lock.
extern bool pump_lines_used[MAX_UNITS];

// Library-wide values.  The path flags change under running pumps and
// channel_count under another unit's pumps, so they are atomics read and
// written with relaxed ordering: nothing else is ordered with them.
extern std::atomic<uint32_t> channel_count[2];  // [0] playback, [1] capture, as set up last
extern std::atomic<int> usb_path_active;
extern std::atomic<int> usb_spk_active;
// The fill connect gives the playback pumps it creates from now on
// (libalsa_set_playback_prefill); guarded by thread_lock.
extern int32_t playback_prefill;
extern int shm_ready;  // 1 once sharedmem_init succeeded; guarded by shm_lock

// One per unit: held by connect and by close of that unit from start to
// end, so that two closes, or a connect and a close, of one unit never
// interleave.  Taken before thread_lock and fifo_lock, never inside them;
// no pump takes it.
extern pthread_mutex_t unit_lock[MAX_UNITS];
extern pthread_mutex_t thread_lock;  // connect, and the thread part of close
// Held by libalsa_pcm_open around its whole card walk: the walk passes the
// channel counts through channel_count and the quirk flags, which are one
// for the library, so two walks on two threads must not overlap.  Taken
// before the unit's unit_lock.
extern pthread_mutex_t usb_open_lock;
extern pthread_mutex_t fifo_lock;    // each fill of a FIFO slot, and their release in close
extern pthread_mutex_t shm_lock;     // the once-per-process shared-memory initialisation

}  // namespace alsa_usb
