// The library's sample loops: stereo_to_mono_samples and TestWriteFile
// (exported), and the pumps' widening of a mono period to the device's
// channels and keeping of the first channel of each captured frame.
//
// The loops run on the pumps' real-time path once a period, so they are
// written for the vector units: blocks of 8 or 16 samples in GCC/Clang
// vector types (vector_size), which compile to SSE2 on x86-64 and to
// AdvSIMD (NEON) zip/uzp on arm64, and to plain scalar code where the
// target has no vector unit (armhf without NEON).  The one shuffle that
// x86-64's baseline SSE2 has no short form for, keeping the even 16-bit
// lanes, uses pmaddwd/packssdw there (SSE2 intrinsics); every other target
// takes the portable form.  Tails shorter than a block take the plain loop.
// Every form gives exactly the samples of the plain loop.
#include "stream/sample_utils.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace alsa_usb {
namespace {

// Eight 16-bit lanes: one 128-bit vector register.  Loads and stores go
// through memcpy: any alignment, no aliasing questions.
typedef int16_t Lanes __attribute__((vector_size(16)));
typedef int32_t Words __attribute__((vector_size(16)));  // the same register as four 32-bit words
constexpr size_t kLanes = 8;

// The plain loops, from frame `from` on: the tails of the block loops, and
// the channel counts that have no block loop.
void duplicate_plain(int16_t *__restrict dst, const int16_t *__restrict src, size_t from, size_t frames,
                     size_t channels) {
    for (size_t i = from; i < frames; ++i) {
        for (size_t c = 0; c < channels; ++c) {
            dst[i * channels + c] = src[i];
        }
    }
}

void first_plain(int16_t *__restrict dst, const int16_t *__restrict src, size_t from, size_t frames,
                 size_t channels) {
    for (size_t i = from; i < frames; ++i) {
        dst[i] = src[i * channels];
    }
}

// Stores a block of whole vectors from dst on.
template <typename Vector, size_t kCount>
void store_block(int16_t *dst, const Vector (&v)[kCount]) {
    for (size_t k = 0; k < kCount; ++k) {
        std::memcpy(dst + k * kLanes, &v[k], sizeof v[k]);
    }
}

// Eight samples as four 32-bit words each, every word a sample twice.
void pair_words(const Lanes &a, Words &low, Words &high) {
    low = __builtin_bit_cast(Words, __builtin_shufflevector(a, a, 0, 0, 1, 1, 2, 2, 3, 3));
    high = __builtin_bit_cast(Words, __builtin_shufflevector(a, a, 4, 4, 5, 5, 6, 6, 7, 7));
}

// dst[2i] = dst[2i+1] = src[i], 16 frames a block.
void duplicate_into_pairs(int16_t *__restrict dst, const int16_t *__restrict src, size_t frames) {
    size_t i = 0;
    for (; i + 2 * kLanes <= frames; i += 2 * kLanes) {
        Lanes a;
        Lanes b;
        std::memcpy(&a, src + i, sizeof a);
        std::memcpy(&b, src + i + kLanes, sizeof b);
        const Lanes a0 = __builtin_shufflevector(a, a, 0, 0, 1, 1, 2, 2, 3, 3);
        const Lanes a1 = __builtin_shufflevector(a, a, 4, 4, 5, 5, 6, 6, 7, 7);
        const Lanes b0 = __builtin_shufflevector(b, b, 0, 0, 1, 1, 2, 2, 3, 3);
        const Lanes b1 = __builtin_shufflevector(b, b, 4, 4, 5, 5, 6, 6, 7, 7);
        std::memcpy(dst + 2 * i, &a0, sizeof a0);
        std::memcpy(dst + 2 * i + kLanes, &a1, sizeof a1);
        std::memcpy(dst + 2 * i + 2 * kLanes, &b0, sizeof b0);
        std::memcpy(dst + 2 * i + 3 * kLanes, &b1, sizeof b1);
    }
    duplicate_plain(dst, src, i, frames, 2);
}

// dst[i] = src[2i], 16 frames a block.
void first_of_pairs(int16_t *__restrict dst, const int16_t *__restrict src, size_t frames) {
    size_t i = 0;
#if defined(__SSE2__)
    // pmaddwd with (1, 0) pairs makes each frame's first sample a 32-bit
    // lane, exactly (x * 1 + y * 0); packssdw packs the lanes back to 16
    // bits, which never saturates because every lane holds a 16-bit value.
    const __m128i first = _mm_set1_epi32(1);
    for (; i + 2 * kLanes <= frames; i += 2 * kLanes) {
        const int16_t *s = src + 2 * i;
        const __m128i a = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s)), first);
        const __m128i b = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + kLanes)), first);
        const __m128i c = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 2 * kLanes)), first);
        const __m128i d = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 3 * kLanes)), first);
        const __m128i lo = _mm_packs_epi32(a, b);
        const __m128i hi = _mm_packs_epi32(c, d);
        std::memcpy(dst + i, &lo, sizeof lo);
        std::memcpy(dst + i + kLanes, &hi, sizeof hi);
    }
#else
    for (; i + 2 * kLanes <= frames; i += 2 * kLanes) {
        const int16_t *s = src + 2 * i;
        Lanes v0;
        Lanes v1;
        Lanes v2;
        Lanes v3;
        std::memcpy(&v0, s, sizeof v0);
        std::memcpy(&v1, s + kLanes, sizeof v1);
        std::memcpy(&v2, s + 2 * kLanes, sizeof v2);
        std::memcpy(&v3, s + 3 * kLanes, sizeof v3);
        const Lanes lo = __builtin_shufflevector(v0, v1, 0, 2, 4, 6, 8, 10, 12, 14);
        const Lanes hi = __builtin_shufflevector(v2, v3, 0, 2, 4, 6, 8, 10, 12, 14);
        std::memcpy(dst + i, &lo, sizeof lo);
        std::memcpy(dst + i + kLanes, &hi, sizeof hi);
    }
#endif
    first_plain(dst, src, i, frames, 2);
}

// Four channels: each sample fills a half vector, 8 frames a block.
void duplicate_into_quads(int16_t *__restrict dst, const int16_t *__restrict src, size_t frames) {
    size_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        Lanes a;
        std::memcpy(&a, src + i, sizeof a);
        // Pairs first, then each pair twice as a 32-bit word.
        Words p0;
        Words p1;
        pair_words(a, p0, p1);
        // Named vectors, not an array: GCC keeps these in registers.
        const Words q0 = __builtin_shufflevector(p0, p0, 0, 0, 1, 1);
        const Words q1 = __builtin_shufflevector(p0, p0, 2, 2, 3, 3);
        const Words q2 = __builtin_shufflevector(p1, p1, 0, 0, 1, 1);
        const Words q3 = __builtin_shufflevector(p1, p1, 2, 2, 3, 3);
        int16_t *d = dst + 4 * i;
        std::memcpy(d, &q0, sizeof q0);
        std::memcpy(d + kLanes, &q1, sizeof q1);
        std::memcpy(d + 2 * kLanes, &q2, sizeof q2);
        std::memcpy(d + 3 * kLanes, &q3, sizeof q3);
    }
    duplicate_plain(dst, src, i, frames, 4);
}

// Eight channels: each sample fills a vector, 8 frames a block.
void duplicate_into_octets(int16_t *__restrict dst, const int16_t *__restrict src, size_t frames) {
    size_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        Lanes a;
        std::memcpy(&a, src + i, sizeof a);
        Lanes v[kLanes];
        v[0] = __builtin_shufflevector(a, a, 0, 0, 0, 0, 0, 0, 0, 0);
        v[1] = __builtin_shufflevector(a, a, 1, 1, 1, 1, 1, 1, 1, 1);
        v[2] = __builtin_shufflevector(a, a, 2, 2, 2, 2, 2, 2, 2, 2);
        v[3] = __builtin_shufflevector(a, a, 3, 3, 3, 3, 3, 3, 3, 3);
        v[4] = __builtin_shufflevector(a, a, 4, 4, 4, 4, 4, 4, 4, 4);
        v[5] = __builtin_shufflevector(a, a, 5, 5, 5, 5, 5, 5, 5, 5);
        v[6] = __builtin_shufflevector(a, a, 6, 6, 6, 6, 6, 6, 6, 6);
        v[7] = __builtin_shufflevector(a, a, 7, 7, 7, 7, 7, 7, 7, 7);
        store_block(dst + 8 * i, v);
    }
    duplicate_plain(dst, src, i, frames, 8);
}

// Six channels: each sample's pair three times, 8 frames (six vectors) a
// block.
void duplicate_into_sextets(int16_t *__restrict dst, const int16_t *__restrict src, size_t frames) {
    size_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        Lanes a;
        std::memcpy(&a, src + i, sizeof a);
        Words p0;
        Words p1;
        pair_words(a, p0, p1);
        Words v[6];
        v[0] = __builtin_shufflevector(p0, p0, 0, 0, 0, 1);
        v[1] = __builtin_shufflevector(p0, p0, 1, 1, 2, 2);
        v[2] = __builtin_shufflevector(p0, p0, 2, 3, 3, 3);
        v[3] = __builtin_shufflevector(p1, p1, 0, 0, 0, 1);
        v[4] = __builtin_shufflevector(p1, p1, 1, 1, 2, 2);
        v[5] = __builtin_shufflevector(p1, p1, 2, 3, 3, 3);
        store_block(dst + 6 * i, v);
    }
    duplicate_plain(dst, src, i, frames, 6);
}

// dst[i] = src[i * kChannels] for wide frames, 8 frames a block gathered
// into one vector.
template <size_t kChannels>
void first_of_wide(int16_t *__restrict dst, const int16_t *__restrict src, size_t frames) {
    size_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        const int16_t *s = src + kChannels * i;
        const Lanes r = {s[0],
                         s[kChannels],
                         s[2 * kChannels],
                         s[3 * kChannels],
                         s[4 * kChannels],
                         s[5 * kChannels],
                         s[6 * kChannels],
                         s[7 * kChannels]};
        std::memcpy(dst + i, &r, sizeof r);
    }
    first_plain(dst, src, i, frames, kChannels);
}

// dst[i] = src[4i], 8 frames a block: the first lane of every four.
void first_of_quads(int16_t *__restrict dst, const int16_t *__restrict src, size_t frames) {
    size_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        Lanes v0;
        Lanes v1;
        Lanes v2;
        Lanes v3;
        const int16_t *s = src + 4 * i;
        std::memcpy(&v0, s, sizeof v0);
        std::memcpy(&v1, s + kLanes, sizeof v1);
        std::memcpy(&v2, s + 2 * kLanes, sizeof v2);
        std::memcpy(&v3, s + 3 * kLanes, sizeof v3);
        const Lanes lo = __builtin_shufflevector(v0, v1, 0, 4, 8, 12, 0, 4, 8, 12);
        const Lanes hi = __builtin_shufflevector(v2, v3, 0, 4, 8, 12, 0, 4, 8, 12);
        const Lanes r = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 8, 9, 10, 11);
        std::memcpy(dst + i, &r, sizeof r);
    }
    first_plain(dst, src, i, frames, 4);
}

}  // namespace

void widen(int16_t *__restrict frames, const int16_t *__restrict mono, uint32_t count, uint32_t channels) {
    switch (channels) {
        case 2:
            duplicate_into_pairs(frames, mono, count);
            return;
        case 4:
            duplicate_into_quads(frames, mono, count);
            return;
        case 6:
            duplicate_into_sextets(frames, mono, count);
            return;
        case 8:
            duplicate_into_octets(frames, mono, count);
            return;
        default:
            duplicate_plain(frames, mono, 0, count, channels);
            return;
    }
}

void first_of_each_frame(int16_t *__restrict mono, const int16_t *__restrict frames, uint32_t count,
                         uint32_t channels) {
    switch (channels) {
        case 2:
            first_of_pairs(mono, frames, count);
            return;
        case 4:
            first_of_quads(mono, frames, count);
            return;
        case 6:
            first_of_wide<6>(mono, frames, count);
            return;
        case 8:
            first_of_wide<8>(mono, frames, count);
            return;
        default:
            first_plain(mono, frames, 0, count, channels);
            return;
    }
}

void stereo_to_mono(int16_t *dst, const int16_t *src, int32_t frames) {
    if (frames <= 0) {
        return;
    }
    const auto n = static_cast<size_t>(frames);
    // A caller of the exported function may hand over overlapping buffers
    // (in place, dst == src): the plain forward loop is right for those,
    // and the block loops need buffers apart.
    const auto d = reinterpret_cast<uintptr_t>(dst);
    const auto s = reinterpret_cast<uintptr_t>(src);
    if (d + n * sizeof(int16_t) <= s || s + 2 * n * sizeof(int16_t) <= d) {
        first_of_pairs(dst, src, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        dst[i] = src[2 * i];  // in place: the plain loop's order, without restrict
    }
}

int write_samples(FILE *fp, const int16_t *samples, int32_t count) {
    // A negative count would turn into a huge size_t.
    const size_t bytes = count > 0 ? static_cast<size_t>(count) * sizeof(int16_t) : 0;
    return static_cast<int>(std::fwrite(samples, 1, bytes, fp));
}

}  // namespace alsa_usb
