// libalsa_set_appthread_priority and libalsa_pcm_connect: the pump threads'
// scheduling attributes, and starting a unit's two pumps.
//
// Both pumps of every unit run with explicit SCHED_FIFO scheduling at one
// priority (89 until the host sets another) on a 128 KiB stack.  The
// attribute sets are prepared once and kept; a later priority call
// prepares them again.  Everything here runs under thread_lock, so a
// priority call never rewrites the sets while connect creates threads
// from them, and connects and closes never interleave their use of the
// pump ids.  Connect also holds its unit's unit_lock, which close holds
// from start to end, so it never sees a unit half released.
#include <cstdio>

#include "state/mutex_guard.h"
#include "state/unit_status.h"
#include "state/unit_table.h"
#include "stream/connect.h"
#include "stream/pump_lines.h"
#include "stream/pumps.h"

namespace alsa_usb {
namespace {

// The five preparation calls of one set; a failure prints its line and the
// preparation goes on.
void prepare_set(pthread_attr_t &set, const sched_param &priority, const char *init_failed,
                 const char *policy_failed) {
    if (pthread_attr_init(&set) != 0) {
        std::puts(init_failed);
    }
    if (pthread_attr_setinheritsched(&set, PTHREAD_EXPLICIT_SCHED) != 0) {
        std::puts("pthread_attr_setinheritsched failed!!");
    }
    if (pthread_attr_setschedpolicy(&set, SCHED_FIFO) != 0) {
        std::puts(policy_failed);
    }
    if (pthread_attr_setschedparam(&set, &priority) != 0) {
        std::puts("\n pthread_attr_setschedparam failed ");
    }
    if (pthread_attr_setstacksize(&set, PUMP_STACK_SIZE) != 0) {
        std::puts("\n pthread_attr_setstacksize failed ");
    }
}

// Called with thread_lock held.
void prepare_attributes(int32_t priority) {
    param.sched_priority = priority;
    param1.sched_priority = priority;
    prepare_set(attr, param, "\n pthread_attr_init failed ", "\n pthread_attr_setschedpolicy failed ");
    prepare_set(attr1, param1, "\n pthread_attr_init 2 failed ", "\n pthread_attr_setschedpolicy 1 failed ");
    set_pri = 1;
}

// The flags an attach publishes after it filled a slot under fifo_lock: an
// attach of the unit on another thread may be filling the slots right now,
// and reading the slots themselves here would race with it.  A flag read as
// set also makes its slot's handle visible to the pumps started next.
bool fifos_attached(int u) {
    return published[u].ssr_attached.load(std::memory_order_acquire) != 0 &&
           published[u].ssw_attached.load(std::memory_order_acquire) != 0;
}

// Creates one pump; on success reads back the scheduling the system gave it
// and prints it.
// The pump is published as running before it exists, so that a pump that
// ends at once is never overwritten by its own start.
bool start_pump(pthread_t &tid, std::atomic<int32_t> &state, const pthread_attr_t &set, void *(*pump)(void *),
                int &u_entry, sched_param &actual) {
    pthread_t created{};
    state.store(PUMP_RUNNING, std::memory_order_release);
    if (pthread_create(&created, &set, pump, &u_entry) != 0) {
        state.store(PUMP_NONE, std::memory_order_release);
        std::puts(" pthread Creation Failed");
        tid = 0;
        return false;
    }
    tid = created;
    (void)pthread_getschedparam(created, &policy, &actual);
    std::printf(" Policy =%d priority=%d\n", policy, actual.sched_priority);
    return true;
}

}  // namespace

int set_appthread_priority(int32_t priority) {
    MutexGuard guard(thread_lock);
    prepare_attributes(priority);
    return 0;
}

int connect_unit(int u) {
    if (u < 0 || u >= MAX_UNITS) {
        std::printf("libalsa_pcm_connect: unit %d is not 0 to %d\n", u, MAX_UNITS - 1);
        return -1;
    }
    // A close of this unit runs to its end before connect looks at it.
    MutexGuard unit_guard(unit_lock[u]);
    MutexGuard guard(thread_lock);
    if (usb_to_css_tid[u] != 0 || css_to_usb_tid[u] != 0) {
        std::puts("USB thread already started. Returning");
        return -1;
    }
    if (pcm_handle[u][kPlayback] == nullptr || pcm_handle[u][kCapture] == nullptr) {
        std::puts(" @@@ ERROR connect usbcss::: ALSA handles are zero not opened  ");
        return -1;
    }
    // The pumps hand the FIFO slots to the host's services untested.
    if (!fifos_attached(u)) {
        std::printf("libalsa_pcm_connect: unit %d has no SSR and SSW FIFOs attached\n", u);
        return -1;
    }
    if (g_ChannelInstance[u] != CHANNEL_FREE) {
        std::printf("channel instance %d is not free\n", u);
        return -1;
    }
    const bool pumps = usb_path_active.load(std::memory_order_relaxed) != 0;
    // The pumps' lines go through the library's writer thread, which must
    // be there before they print.  Without it a pump would print on a
    // standard output that may block it: the unit is refused untouched, and
    // a later connect may try again.
    if (pumps && !pump_lines_used[u]) {
        if (const int err = pump_lines_acquire(); err != 0) {
            std::printf("libalsa_pcm_connect: unit %d: the thread that writes the pumps' lines could not be "
                        "started: error %d\n",
                        u, err);
            return -1;
        }
        pump_lines_used[u] = true;
    }
    g_ChannelInstance[u] = u;
    published[u].connected.store(1, std::memory_order_release);
    if (!pumps) {
        return 0;
    }
    if (set_pri == 0) {
        prepare_attributes(DEFAULT_APPTHREAD_PRIORITY);
    }
    // Capture first: the microphone side is running before the speaker
    // starts producing sound.
    if (!start_pump(usb_to_css_tid[u], published[u].pump[kCapture], attr, usb_to_css_handler, g_ChannelInstance[u],
                    param)) {
        return -1;
    }
    play_prefill_periods[u] = playback_prefill;
    if (!start_pump(css_to_usb_tid[u], published[u].pump[kPlayback], attr1, css_to_usb_handler, g_ChannelInstance[u],
                    param1)) {
        return -1;
    }
    return 0;
}

}  // namespace alsa_usb
