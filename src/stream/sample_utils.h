// The two exported sample utilities, behind their C entry points.
#pragma once

#include <cstdint>
#include <cstdio>

namespace alsa_usb {

// dst[i] = src[2 i] for i < frames; nothing for frames <= 0.
void stereo_to_mono(int16_t *dst, const int16_t *src, int32_t frames);

// One fwrite of count 16-bit samples; returns fwrite's result (bytes).
int write_samples(FILE *fp, const int16_t *samples, int32_t count);

}  // namespace alsa_usb
