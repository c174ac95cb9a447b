/*
 * alsa_usb_host_services.h - the services a host process provides to
 * libalsa-usb.
 *
 * The library calls these and never defines them: they stay undefined in
 * libalsa-usb.so and bind from the host executable (or a library the host
 * loaded before) when the host loads libalsa-usb.  A host implements each
 * one with exactly this prototype and exports it from its executable: list
 * the eight in -Wl,--dynamic-list.  (With -rdynamic instead, the host must
 * not define globals named like the library's exported data; see
 * alsa_usb.h.)
 *
 * Who calls what:
 *   sharedmem_init, p_duasync_UnitGetReq, dspfifo_init
 *       the thread calling libalsa_pcm_open(CARD_TYPE_CSS, ...)
 *   dspfifo_deinit
 *       the thread calling libalsa_pcm_close, after both pumps stopped
 *   dspfifo_samples_available, dspfifo_read
 *       the unit's playback pump (reads SSW), under no lock
 *   dspfifo_samples_free, dspfifo_write
 *       the unit's capture pump (writes SSR), under no lock
 * Each FIFO has one library user and the host's unit on its other end at
 * the same time, so the transfer services must be safe for one reader and
 * one writer running concurrently.  Counts are mono 16-bit samples.
 */
#ifndef ALSA_USB_HOST_SERVICES_H
#define ALSA_USB_HOST_SERVICES_H

#include <stdint.h>

#include "alsa_usb.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque FIFO handle made by dspfifo_init; NULL means "no FIFO". */
typedef void *DspFifoHandle;

/** Initialise the host shared memory into *shm.  0 on success. */
int sharedmem_init(ShmHandle *shm);

/**
 * Ask the host for a unit parameter.  For request DUASYNC_REQ_FIFO the host
 * stores the FIFO's location in its shared memory into value_array[0]
 * (never 0 on success); value_array[1] is informational.  Negative on
 * failure.
 */
int p_duasync_UnitGetReq(int16_t unit_id, uint32_t param_id, uint32_t request, uint32_t value_array[2]);

/** Make a FIFO handle for the FIFO at the given shared-memory location. */
DspFifoHandle dspfifo_init(ShmHandle *shm, uint32_t location);

/** Release a FIFO handle.  NULL must be accepted and do nothing. */
void dspfifo_deinit(DspFifoHandle fifo);

/** Samples that can be read from the FIFO now. */
uint32_t dspfifo_samples_available(DspFifoHandle fifo);

/** Read count samples into dst; called only when that many are available. */
int dspfifo_read(DspFifoHandle fifo, int16_t *dst, uint32_t count);

/** Samples that can be written into the FIFO now. */
uint32_t dspfifo_samples_free(DspFifoHandle fifo);

/** Write count samples from src; called only when more room is free. */
int dspfifo_write(DspFifoHandle fifo, const int16_t *src, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif /* ALSA_USB_HOST_SERVICES_H */
