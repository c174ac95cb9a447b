// Definitions of the unit table and the library-wide values (see unit_table.h).
#include "state/unit_table.h"

namespace alsa_usb {

// Holds the storage that connect, close and the pump threads share. Entries without an initialiser
// start at zero by static initialisation, so every unit begins with no PCM, FIFO or thread id.
snd_pcm_t *pcm_handle[MAX_UNITS][2];
uint32_t play_period_frames[MAX_UNITS];
uint32_t play_period_bytes[MAX_UNITS];
uint32_t cap_period_frames[MAX_UNITS];
uint32_t cap_period_bytes[MAX_UNITS];
uint32_t play_channel_count[MAX_UNITS];
uint32_t cap_channel_count[MAX_UNITS];
DspFifoHandle cssunit_write_fifo[MAX_UNITS];
DspFifoHandle cssunit_read_fifo[MAX_UNITS];
// Nonzero makes close skip snd_pcm_drop for both PCMs of the unit; close then resets it for the
// next open.
std::atomic<int> pump_failed[MAX_UNITS];
pthread_t usb_to_css_tid[MAX_UNITS];
pthread_t css_to_usb_tid[MAX_UNITS];
bool pump_lines_used[MAX_UNITS];
int32_t play_prefill_periods[MAX_UNITS] = {DEFAULT_PLAYBACK_PREFILL, DEFAULT_PLAYBACK_PREFILL,
                                           DEFAULT_PLAYBACK_PREFILL, DEFAULT_PLAYBACK_PREFILL};

std::atomic<uint32_t> channel_count[2];
// While this is 0, connect still marks the unit connected but creates no pumps.
std::atomic<int> usb_path_active{1};
std::atomic<int> usb_spk_active{1};
int32_t playback_prefill = DEFAULT_PLAYBACK_PREFILL;
int shm_ready;

pthread_mutex_t unit_lock[MAX_UNITS] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                        PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
pthread_mutex_t thread_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t usb_open_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t fifo_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t shm_lock = PTHREAD_MUTEX_INITIALIZER;

// With a larger MAX_UNITS the lists above would still compile, leaving the extra prefills at 0.
static_assert(MAX_UNITS == 4, "one initialiser per unit lock and per unit's prefill");
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the pumps read these flags without a lock");

}  // namespace alsa_usb
