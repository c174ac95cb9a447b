/*
 * Puts the library's globals and per-unit tables back to their load-time values and wraps every
 * test in that reset. SetUp resets the fakes before the tables, and TearDown checks that no PCM
 * was misused and no control handle is still open. The reset closes no PCM and joins no thread, so
 * whatever a test opened or started has to be closed before it runs.
 */
#include "library_test.h"

#include <cstring>

#include "state/unit_status.h"
#include "state/unit_table.h"
#include "stream/pump_lines.h"

namespace support {

void reset_library_state() {
    using namespace alsa_usb;
    for (int u = 0; u < MAX_UNITS; ++u) {
        pcm_handle[u][0] = pcm_handle[u][1] = nullptr;
        play_period_frames[u] = play_period_bytes[u] = cap_period_frames[u] = cap_period_bytes[u] = 0;
        play_channel_count[u] = cap_channel_count[u] = 0;
        cssunit_write_fifo[u] = cssunit_read_fifo[u] = nullptr;
        pump_failed[u] = 0;
        play_prefill_periods[u] = DEFAULT_PLAYBACK_PREFILL;
        usb_to_css_tid[u] = css_to_usb_tid[u] = 0;
        g_ChannelInstance[u] = CHANNEL_FREE;
        // The flag is cleared together with the release, so a second reset does not release the
        // same unit's use again.
        if (pump_lines_used[u]) {
            pump_lines_release();
            pump_lines_used[u] = false;
        }
        UnitPublished &p = published[u];
        p.ssr_attached = p.ssw_attached = p.usb_open = p.connected = 0;
        p.pump[0] = p.pump[1] = PUMP_NONE;
    }
    channel_count[0] = channel_count[1] = 0;
    usb_path_active = 1;
    usb_spk_active = 1;
    shm_ready = 0;
    playback_prefill = DEFAULT_PLAYBACK_PREFILL;
    isB129 = isJabra_Speaker_510 = 0;
    // set_pri tells whether the two attribute objects need destroying; that has to come before the
    // memsets below wipe them.
    if (set_pri != 0) {
        pthread_attr_destroy(&attr);
        pthread_attr_destroy(&attr1);
    }
    set_pri = 0;
    policy = 0;
    param = param1 = sched_param{};
    std::memset(&attr, 0, sizeof attr);
    std::memset(&attr1, 0, sizeof attr1);
    std::memset(&shm_handle, 0, sizeof shm_handle);
}

UnitStatus status_of(int unit) {
    UnitStatus status{};
    EXPECT_EQ(libalsa_pcm_status(unit, &status), 0);
    return status;
}

void LibraryTest::SetUp() {
    alsa.reset();
    host.reset();
    fake::reset_sleeps();
    reset_library_state();
}

void LibraryTest::TearDown() {
    // The streamed front() is evaluated only when the check fails, so it is not called on an empty
    // list.
    EXPECT_TRUE(alsa.misuse().empty()) << "the library used a closed or null PCM: " << alsa.misuse().front();
    EXPECT_EQ(fake::open_ctl_count(), 0) << "a control handle outlived its turn";
}

}  // namespace support
