// libalsa_pcm_close: stop a unit's pumps, then release its PCMs and FIFOs.
//
// Nothing a pump uses is released before the pump has been joined: the
// thread ids are cleared under thread_lock after both joins, the PCMs are
// closed under no lock, the FIFO slots released under fifo_lock, and the
// unit's g_ChannelInstance entry freed last.  The two locks are never held
// together.
#include <cstdio>

#include "state/mutex_guard.h"
#include "state/unit_status.h"
#include "state/unit_table.h"
#include "stream/connect.h"

namespace alsa_usb {

void cancel_and_join(pthread_t tid, const char *label) {
    if (tid == 0) {
        return;
    }
    // A pump that ended by itself is still joinable: the cancel request has
    // no effect and the join returns at once.
    if (pthread_cancel(tid) != 0) {
        std::printf("no thread %s to cancel\n", label);
        return;
    }
    if (pthread_join(tid, nullptr) != 0) {
        std::printf("cannot join thread %s\n", label);
    }
}

int close_unit(int u) {
    if (u < 0 || u >= MAX_UNITS) {
        std::printf("libalsa_pcm_close: unit %d is not 0 to %d\n", u, MAX_UNITS - 1);
        return 0;
    }
    std::puts("libalsa_pcm_close");
    {
        MutexGuard guard(thread_lock);
        cancel_and_join(css_to_usb_tid[u], "CSSToUSBThread");
        cancel_and_join(usb_to_css_tid[u], "USBToCSSThread");
        css_to_usb_tid[u] = 0;
        usb_to_css_tid[u] = 0;
        published[u].pump[kPlayback].store(PUMP_NONE, std::memory_order_release);
        published[u].pump[kCapture].store(PUMP_NONE, std::memory_order_release);
    }
    std::printf("%s: pthread cancelled\n", "libalsa_pcm_close");

    // A pump that ended on a failed transfer left its stream as it was;
    // close it without dropping.
    published[u].usb_open.store(0, std::memory_order_release);
    for (snd_pcm_t *&pcm : pcm_handle[u]) {
        if (pcm == nullptr) {
            continue;
        }
        if (pump_failed[u] == 0) {
            (void)snd_pcm_drop(pcm);
        }
        (void)snd_pcm_close(pcm);
        pcm = nullptr;
    }
    pump_failed[u] = 0;
    std::printf("%s: USB pcm handles closed\n", "libalsa_pcm_close");

    {
        MutexGuard guard(fifo_lock);
        dspfifo_deinit(cssunit_read_fifo[u]);
        cssunit_read_fifo[u] = nullptr;
        dspfifo_deinit(cssunit_write_fifo[u]);
        cssunit_write_fifo[u] = nullptr;
        published[u].ssr_attached.store(0, std::memory_order_release);
        published[u].ssw_attached.store(0, std::memory_order_release);
    }
    g_ChannelInstance[u] = CHANNEL_FREE;
    published[u].connected.store(0, std::memory_order_release);
    std::printf("%s: DSP FIFOs freed\n", "libalsa_pcm_close");
    return 0;
}

}  // namespace alsa_usb
