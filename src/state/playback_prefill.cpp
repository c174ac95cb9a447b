// libalsa_set_playback_prefill: the playback start-up fill for pumps created
// from now on.
//
// The value is library-wide and guarded by thread_lock, as the pumps'
// priority is: connect copies it into the unit's play_prefill_periods under
// that lock before it creates the playback pump, so a call made while a
// connect creates pumps applies to the next connect, never half to this one.
#include "state/playback_prefill.h"

#include <cstdio>

#include "state/mutex_guard.h"
#include "state/unit_table.h"
#include "stream/timing.h"

namespace alsa_usb {

int set_playback_prefill(int32_t periods) {
    if (periods < kMinPrefillPeriods || periods > kMaxPrefillPeriods) {
        std::printf("libalsa_set_playback_prefill: %d periods is not %d to %d\n", static_cast<int>(periods),
                    kMinPrefillPeriods, kMaxPrefillPeriods);
        return -1;
    }
    MutexGuard guard(thread_lock);
    playback_prefill = periods;
    return 0;
}

}  // namespace alsa_usb
