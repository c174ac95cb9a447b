// The sample loops: the two exported sample utilities behind their C entry
// points, and the pumps' conversions between mono periods and device frames.
#pragma once

#include <cstdint>
#include <cstdio>

namespace alsa_usb {

// dst[i] = src[2 i] for i < frames; nothing for frames <= 0.
void stereo_to_mono(int16_t *dst, const int16_t *src, int32_t frames);

// A mono period for a device frame of `channels` samples: every channel
// gets the sample (left/right pairs for a stereo speaker).  The buffers
// must not overlap.
void widen(int16_t *__restrict frames, const int16_t *__restrict mono, uint32_t count, uint32_t channels);

// The first sample of every frame of `channels` samples.  The buffers must
// not overlap.
void first_of_each_frame(int16_t *__restrict mono, const int16_t *__restrict frames, uint32_t count,
                         uint32_t channels);

// One fwrite of count 16-bit samples; returns fwrite's result (bytes).
int write_samples(FILE *fp, const int16_t *samples, int32_t count);

}  // namespace alsa_usb
