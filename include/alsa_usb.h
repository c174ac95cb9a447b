/*
 * alsa_usb.h - public interface of libalsa-usb.
 *
 * libalsa-usb connects up to four processing units of a host audio engine
 * to one USB headset or speakerphone through ALSA.  Each unit exchanges mono
 * 16-bit samples with the library through two FIFOs in the host's shared
 * memory: SSW (unit -> USB speaker) and SSR (USB microphone -> unit).
 *
 * Calling sequence for a unit u (0..3):
 *   1. libalsa_pcm_open(CARD_TYPE_CSS, NULL, &ue)    attach SSR and SSW
 *   2. libalsa_pcm_open(CARD_TYPE_USB, &rates, &ue)  find and open the card
 *   3. libalsa_pcm_connect(u)                        start both pumps
 *   4. libalsa_pcm_close(u)                          stop, release, free
 *
 * Every function reports failure with a negative result and a line on
 * standard output.  The host provides the services declared in
 * alsa_usb_host_services.h; the library binds them from the host process.
 *
 * Threads
 * -------
 * Which calls may run at the same time, on any of the host's threads:
 *   - libalsa_pcm_status and setUSBpath: always, from any thread (the pumps'
 *     included); they take no lock and never wait.
 *   - libalsa_set_appthread_priority and libalsa_set_playback_prefill:
 *     always; each waits while a connect creates pumps or a close joins
 *     them, and applies to pumps created after it.
 *   - Calls for different units.  The library makes USB opens one at a time
 *     itself (a second one waits), and serialises the connect and close of
 *     one unit: a second close waits and finds nothing left, a connect that
 *     comes during a close waits and then finds the unit closed.
 *   - What the host still keeps in order for each unit: attach the FIFOs
 *     and open the USB card before connect, open the USB card only while
 *     the unit holds no PCMs (after load or after close), and never call
 *     the library from inside one of its host services.
 * libalsa_pcm_close waits until the unit's pumps have ended, which takes as
 * long as a pump needs to reach its next cancellation point (a few ms), and
 * until every line the pumps queued has been written to standard output.
 *
 * Pumps that end by themselves.  A pump ends when its device fails beyond
 * recovery (unplugged, or refusing a transfer) or when it cannot start.  The
 * unit's other pump goes on; libalsa_pcm_status then reports the ended pump
 * as PUMP_ENDED with its code, and connect refuses the unit.  The host then
 * calls libalsa_pcm_close(u) and, to stream again, attaches the FIFOs
 * (CARD_TYPE_CSS) and opens the USB card (CARD_TYPE_USB) again before
 * connecting.  After an unplug the capture pump may also go on waiting in
 * 100 ms steps instead of ending; the playback pump's end is the sign.
 *
 * The threads the library runs.  Two pumps per connected unit, SCHED_FIFO
 * at DEFAULT_APPTHREAD_PRIORITY unless the host set another priority, on
 * PUMP_STACK_SIZE stacks; the process must be allowed that priority (root,
 * CAP_SYS_NICE, or RLIMIT_RTPRIO at least the priority, e.g. `ulimit -r 89`),
 * otherwise connect fails with " pthread Creation Failed".  And, while any
 * unit is connected, one ordinary thread (SCHED_OTHER, "ALSAUsbLines") that
 * writes the pumps' lines to standard output, so that a slow or blocked
 * standard output never stops a pump; lines that do not fit its buffer are
 * counted in a line of their own.  Lines of open, connect and close are
 * printed by the calling thread.  Every thread has a small explicit stack
 * (the writer 64 KiB, or the system's minimum where that is more), so that
 * after mlockall(MCL_CURRENT | MCL_FUTURE) a connected unit locks about
 * 320 KiB of stacks, not a default RLIMIT_STACK stack.  The pumps inherit
 * the CPU affinity of the thread that calls connect; the writer takes that
 * of the process's main thread, so that a control thread pinned to an
 * isolated real-time core does not draw it there.  A writer the system
 * will not create (memory, a thread limit) fails connect with -1 and the
 * line "libalsa_pcm_connect: unit U: the thread that writes the pumps'
 * lines could not be started: error E" before the unit is claimed and any
 * pump is started: no pump runs without it, and a later connect may try
 * again.
 *
 * The host services the pumps call (dspfifo_samples_available, dspfifo_read,
 * dspfifo_samples_free, dspfifo_write) run on real-time threads: they must
 * not block, not take a lock that a thread of lower priority may hold, not
 * allocate, and not be cancellation points (close cancels the pumps, and a
 * cancellation inside a service would leave the host's FIFO half updated).
 * The other services run on the host's thread inside open and close.
 *
 * Loading.  Do not dlclose the library while a unit is connected: its
 * threads run the library's code.  Close every unit first.  In the child of
 * a fork none of the library's threads exist; a child must not use units
 * that its parent connected.
 *
 * Symbols.  The library exports data under plain names (attr, attr1, param,
 * param1, policy, set_pri, isB129, isJabra_Speaker_510, g_ChannelInstance,
 * shm_handle).  A host executable that exports its own symbols (linked with
 * -rdynamic or --export-dynamic) must not define globals with these names:
 * the library's references would bind to the host's objects.  Export only
 * the eight host services instead (-Wl,--dynamic-list, as host/ does).  The
 * library's own calls of its exported functions (the capture pump's
 * stereo_to_mono_samples) bind inside it: a host function of the same name
 * never replaces them.
 */
#ifndef ALSA_USB_H
#define ALSA_USB_H

#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>

#if defined(__GNUC__)
#define ALSA_USB_API __attribute__((visibility("default")))
#else
#define ALSA_USB_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Number of units the library can serve at once. */
#define MAX_UNITS 4

/** g_ChannelInstance value of a unit whose pumps are not claimed. */
#define CHANNEL_FREE 255

/** SCHED_FIFO priority of the pumps when the host never set one. */
#define DEFAULT_APPTHREAD_PRIORITY 89

/** Playback start-up fill, in periods, when the host never set one: the
    whole 80 ms device buffer.  It is also the largest fill. */
#define DEFAULT_PLAYBACK_PREFILL 8

/** Stack size of every pump thread, in bytes. */
#define PUMP_STACK_SIZE 131072

/** Request code the library passes to p_duasync_UnitGetReq for a FIFO. */
#define DUASYNC_REQ_FIFO 0x2001

/** First argument of libalsa_pcm_open. */
enum CardType {
    CARD_TYPE_CSS = 1, /**< attach the unit's SSR and SSW FIFOs */
    CARD_TYPE_USB = 2  /**< find the USB card and open its PCMs */
};

/** What the host says about one of its units (input only). */
typedef struct UeConfig {
    int32_t unit_type;     /**< low 8 bits form the high byte of the unit id */
    uint32_t ssr_param_id; /**< parameter id of the unit's SSR FIFO */
    uint32_t ssw_param_id; /**< parameter id of the unit's SSW FIFO */
    int8_t unit_index;     /**< 0..3; also the PCM device number on the card */
} UeConfig;

/** Rates asked for and in effect, in Hz (used by CARD_TYPE_USB only). */
typedef struct UsbRateConfig {
    uint32_t play_rate_req; /**< in: playback rate asked for */
    uint32_t cap_rate_req;  /**< in: capture rate asked for */
    uint32_t play_rate;     /**< out: playback rate in effect */
    uint32_t cap_rate;      /**< out: capture rate in effect */
} UsbRateConfig;

/**
 * 20 bytes that belong to the host's shared-memory services.  The library
 * reserves them and passes their address; it never reads or writes them.
 * Hosts that keep pointers here copy them in and out with memcpy.
 */
typedef struct ShmHandle {
    uint32_t word[5];
} ShmHandle;

/**
 * Open a unit.  CARD_TYPE_CSS attaches the unit's FIFOs (rates may be NULL);
 * CARD_TYPE_USB walks the first five ALSA cards, opens PCM device
 * ueConfig->unit_index of the USB card for playback and capture and
 * configures both; any other value only lists the cards.
 * Returns 0, or -1, -3, -4 (card walk) or -5 (FIFO attachment).
 */
ALSA_USB_API int libalsa_pcm_open(int CardType, UsbRateConfig *rates, const UeConfig *ueConfig);

/** Set the SCHED_FIFO priority of pumps created from now on.  Always 0. */
ALSA_USB_API int libalsa_set_appthread_priority(int32_t priority);

/**
 * Set the playback start-up fill of pumps created from now on: the periods
 * (10 ms each) of silence the playback pump writes before its first audio,
 * and the depth at which it then keeps the device's queue.  1 to
 * DEFAULT_PLAYBACK_PREFILL (8, the whole buffer, which is also the value
 * when never set).  Below 8 the pump writes a period only once the queue
 * has fallen to one period less (to half a period at 1), so audio that the
 * host writes ahead stays in SSW.  Pumps that already run keep their fill.
 * Returns 0, or for a value outside 1 to 8 prints a line and returns -1,
 * changing nothing.
 */
ALSA_USB_API int libalsa_set_playback_prefill(int32_t periods);

/** Start the capture and then the playback pump of a unit.  0 or -1. */
ALSA_USB_API int libalsa_pcm_connect(int unit);

/** Stop a unit's pumps and release its PCMs and FIFOs.  Always 0. */
ALSA_USB_API int libalsa_pcm_close(int unit);

/* alsa-lib's snd_pcm_t, named by its tag so that this header does not need
   alsa-lib's headers (which clash with <pthread.h> in strict ISO C). */
struct _snd_pcm;

/** Mono S16_LE setup of a PCM the caller owns (a snd_pcm_t).  0 or ALSA's error code. */
ALSA_USB_API int set_hw_params(struct _snd_pcm *pcm, uint32_t rate);

/** Switch the USB path and the USB speaker on (non-zero) or off (0). */
ALSA_USB_API void setUSBpath(int usb_path, int usb_spk);

/** Keep the first sample of each two-sample frame: dst[i] = src[2 i]. */
ALSA_USB_API void stereo_to_mono_samples(int16_t *dst, const int16_t *src, int32_t frames);

/** fwrite count 16-bit samples to fp; returns the number of bytes written. */
ALSA_USB_API int TestWriteFile(FILE *fp, const int16_t *samples, int32_t count);

/** What one pump of a unit is doing. */
enum PumpState {
    PUMP_NONE = 0,    /**< no pump recorded for the unit */
    PUMP_RUNNING = 1, /**< started and not ended */
    PUMP_ENDED = 2    /**< ended by itself; the host closes the unit */
};

/**
 * A unit's state as libalsa_pcm_status reports it.
 *
 * The codes a pump ends on by itself:
 *   playback: the failed write's code (any negative code but -32), -5 when
 *   poll reports an error outside an underrun;
 *   capture: -5 when poll reports an error outside an overrun, or the failed
 *   read's code (-11 included);
 *   both, at start: pcm_get_poll_fds' code when the PCM's poll descriptors
 *   are unusable (-22 none, -12 no memory, -5 unreadable), -9 when the unit
 *   has no PCM of that direction, -105 when its period does not fit the
 *   pump's buffers;
 *   capture, in its loop: -9 when its PCM vanished under it.
 * A pump stopped by libalsa_pcm_close is not "ended": close clears its
 * state to PUMP_NONE once it has joined the thread.
 */
typedef struct UnitStatus {
    int32_t fifos_attached;  /**< 1 when both SSR and SSW are attached */
    int32_t usb_open;        /**< 1 when both USB PCMs are open */
    int32_t connected;       /**< 1 while connect's claim on the unit holds */
    int32_t playback_pump;   /**< enum PumpState of the playback pump */
    int32_t capture_pump;    /**< enum PumpState of the capture pump */
    int32_t playback_error;  /**< negative code the playback pump ended on, else 0 */
    int32_t capture_error;   /**< the same for the capture pump */
    int32_t usb_path_active; /**< the path flags as setUSBpath left them */
    int32_t usb_spk_active;
} UnitStatus;

/**
 * Fill *status for unit 0..3 and return 0; a unit outside 0..3 or a null status: a line and -1.
 *
 * Callable from any thread at any time, the pumps' own included: it takes
 * no lock, does not wait for a close that is joining the unit's pumps, and
 * prints nothing when it succeeds.  Each field is read atomically; fields
 * that another thread changes during the call may come from either side of
 * that change.
 */
ALSA_USB_API int libalsa_pcm_status(int unit, UnitStatus *status);

/** Unit index per unit while its pumps are claimed, CHANNEL_FREE otherwise. */
ALSA_USB_API extern int g_ChannelInstance[MAX_UNITS];
/** Set while examining a "B129" card; the next stream setup runs at 48 kHz. */
ALSA_USB_API extern int isB129;
/** The same for a "Jabra SPEAK 510" card. */
ALSA_USB_API extern int isJabra_Speaker_510;
/** 1 once the pump thread attributes have been prepared. */
ALSA_USB_API extern int set_pri;
/** Scheduling policy of the pump created last. */
ALSA_USB_API extern int policy;
/** Capture pump priority: asked for, then as the system reports it. */
ALSA_USB_API extern struct sched_param param;
/** Playback pump priority: asked for, then as the system reports it. */
ALSA_USB_API extern struct sched_param param1;
/** Thread attributes of the capture pumps. */
ALSA_USB_API extern pthread_attr_t attr;
/** Thread attributes of the playback pumps. */
ALSA_USB_API extern pthread_attr_t attr1;
/** The host's shared-memory handle (see ShmHandle). */
ALSA_USB_API extern ShmHandle shm_handle;

#ifdef __cplusplus
}
#endif

#endif /* ALSA_USB_H */
