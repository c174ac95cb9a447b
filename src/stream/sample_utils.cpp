// stereo_to_mono_samples and TestWriteFile, the library's sample utilities.
#include "stream/sample_utils.h"

#include <cstddef>

namespace alsa_usb {

void stereo_to_mono(int16_t *dst, const int16_t *src, int32_t frames) {
    for (ptrdiff_t i = 0; i < frames; ++i) {
        dst[i] = src[2 * i];
    }
}

int write_samples(FILE *fp, const int16_t *samples, int32_t count) {
    // A negative count would turn into a huge size_t.
    const size_t bytes = count > 0 ? static_cast<size_t>(count) * sizeof(int16_t) : 0;
    return static_cast<int>(std::fwrite(samples, 1, bytes, fp));
}

}  // namespace alsa_usb
