// Hardware and software parameter containers of the fake.
//
// A container holds the configuration space still open (channel range, rate
// range, allowed access and format, fixed period and buffer); the setters
// narrow it the way alsa-lib's refinement does, and snd_pcm_hw_params
// chooses one configuration from what is left, writes it back into the
// container and applies it to the PCM.
#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_alsa.h"

using fake::Pcm;

// Negotiates a stream's configuration between the caller's containers and the PcmCaps of the PCM.
// snd_pcm_hw_params_any has to come first, since it fills the ranges and flags the setters test
// against; snd_pcm_hw_params then hands the outcome to Pcm::apply_hw. Software parameters follow,
// because snd_pcm_sw_params_current needs a configured PCM to read from, and snd_pcm_sw_params
// passes the edited values to Pcm::apply_sw. A setter that fails, by its own check or an injected
// fault, leaves the container as it was.
struct _snd_pcm_hw_params {
    int valid;  // set by snd_pcm_hw_params_any
    unsigned ch_min, ch_max;
    unsigned rate_min, rate_max;
    int allow_mmap, allow_interleaved, allow_noninterleaved;
    int allow_s16, allow_other_format;
    snd_pcm_uframes_t period, buffer;  // 0 while free
    // Set once snd_pcm_hw_params has succeeded and cleared by snd_pcm_hw_params_any. The access
    // and format fields below hold a real choice only while this is set, so their getters return
    // -EINVAL without it.
    int applied;
    snd_pcm_access_t access;
    snd_pcm_format_t format;
};

struct _snd_pcm_sw_params {
    // Set by snd_pcm_sw_params_current; snd_pcm_sw_params refuses a container that was never
    // filled from a PCM.
    int valid;
    snd_pcm_uframes_t start_threshold, avail_min;
};

namespace {

// The list and the limits must both agree, and an empty list or a limit of 0 does not restrict.
// With sizes {256, 512} and a max of 300, 256 passes and 512 fails although it is listed.
bool accepts(const std::vector<snd_pcm_uframes_t> &sizes, snd_pcm_uframes_t min, snd_pcm_uframes_t max,
             snd_pcm_uframes_t size) {
    return (sizes.empty() || std::find(sizes.begin(), sizes.end(), size) != sizes.end()) &&
           (min == 0 || size >= min) && (max == 0 || size <= max);
}

bool has_range(const fake::PcmCaps &caps) { return caps.rate_max != 0; }

// The most a driver allocates for one stream's buffer; alsa-lib refuses a
// larger buffer, as a driver's buffer_bytes_max makes it.
constexpr uint64_t kMaxBufferBytes = 4U << 20;

bool buffer_fits(snd_pcm_uframes_t frames, unsigned channels) {
    // Two bytes per sample, with a channel count of 0 taken as 1. The cast comes before the
    // product so that it is computed in 64 bits and cannot wrap where frame counts are 32 bits
    // wide. In stereo the limit is 4194304 / 4 = 1048576 frames.
    return static_cast<uint64_t>(frames) * std::max(channels, 1U) * 2 <= kMaxBufferBytes;
}

unsigned lowest_rate(const fake::PcmCaps &caps) {
    if (has_range(caps)) {
        return caps.rate_min;
    }
    // min_element on an empty list returns end(), which must not be dereferenced, so a device
    // without rates reports 0.
    return caps.rates.empty() ? 0 : *std::min_element(caps.rates.begin(), caps.rates.end());
}

unsigned highest_rate(const fake::PcmCaps &caps) {
    if (has_range(caps)) {
        return caps.rate_max;
    }
    return caps.rates.empty() ? 0 : *std::max_element(caps.rates.begin(), caps.rates.end());
}

}  // namespace

extern "C" {

size_t snd_pcm_hw_params_sizeof(void) { return sizeof(_snd_pcm_hw_params); }
size_t snd_pcm_sw_params_sizeof(void) { return sizeof(_snd_pcm_sw_params); }

int snd_pcm_hw_params_any(snd_pcm_t *handle, snd_pcm_hw_params_t *hw) {
    if (const int code = fake::enter_pcm_call("snd_pcm_hw_params_any", handle)) {
        return code;
    }
    const fake::PcmCaps &caps = Pcm::of(handle)->caps();
    // An empty rate range, as alsa-lib refuses it: the container stays as
    // the caller left it.  (A channel minimum above the maximum is taken as
    // it comes: the configuration applied has the minimum.)
    if (has_range(caps) && caps.rate_min > caps.rate_max) {
        return -EINVAL;
    }
    *hw = _snd_pcm_hw_params{};
    // The assignment above also zeroes period, buffer and applied, so a container used for an
    // earlier configuration starts over with its sizes free.
    hw->valid = 1;
    hw->ch_min = caps.channels_min;
    hw->ch_max = caps.channels_max;
    // A rate list shrinks to its two ends here: {16000, 48000} reads as 16000 to 48000, though
    // nothing between them is accepted. The exact choice is made in
    // snd_pcm_hw_params_set_rate_near, which goes back to the list.
    hw->rate_min = lowest_rate(caps);
    hw->rate_max = highest_rate(caps);
    hw->allow_mmap = caps.mmap ? 1 : 0;
    hw->allow_interleaved = caps.interleaved ? 1 : 0;
    hw->allow_noninterleaved = caps.noninterleaved ? 1 : 0;
    hw->allow_s16 = caps.s16le ? 1 : 0;
    hw->allow_other_format = 1;
    return 0;
}

int snd_pcm_hw_params_set_access(snd_pcm_t *handle, snd_pcm_hw_params_t *hw, snd_pcm_access_t access) {
    if (const int code = fake::enter_pcm_call("snd_pcm_hw_params_set_access", handle, snd_pcm_access_name(access))) {
        return code;
    }
    // Points at the flag of the requested access, so one check and one store serve all three
    // kinds. Any other access gives null and is refused.
    int *allowed = access == SND_PCM_ACCESS_RW_INTERLEAVED      ? &hw->allow_interleaved
                   : access == SND_PCM_ACCESS_RW_NONINTERLEAVED ? &hw->allow_noninterleaved
                   : access == SND_PCM_ACCESS_MMAP_INTERLEAVED  ? &hw->allow_mmap
                                                                : nullptr;
    if (allowed == nullptr || *allowed == 0) {
        return -EINVAL;
    }
    // Clear all three first, then set the chosen one again through the pointer; the other way
    // round no access would be left and snd_pcm_hw_params would fail.
    hw->allow_mmap = hw->allow_interleaved = hw->allow_noninterleaved = 0;
    *allowed = 1;
    return 0;
}

int snd_pcm_hw_params_set_format(snd_pcm_t *handle, snd_pcm_hw_params_t *hw, snd_pcm_format_t format) {
    if (const int code = fake::enter_pcm_call("snd_pcm_hw_params_set_format", handle, snd_pcm_format_name(format))) {
        return code;
    }
    if (format != SND_PCM_FORMAT_S16_LE || hw->allow_s16 == 0) {
        return -EINVAL;
    }
    hw->allow_other_format = 0;
    return 0;
}

int snd_pcm_hw_params_get_channels_min(const snd_pcm_hw_params_t *hw, unsigned int *val) {
    if (const int code = fake::enter_call("snd_pcm_hw_params_get_channels_min")) {
        return code;
    }
    if (hw->valid == 0) {
        return -EINVAL;
    }
    *val = hw->ch_min;
    return 0;
}

int snd_pcm_hw_params_set_channels(snd_pcm_t *handle, snd_pcm_hw_params_t *hw, unsigned int val) {
    if (const int code = fake::enter_pcm_call("snd_pcm_hw_params_set_channels", handle, std::to_string(val))) {
        return code;
    }
    // After a successful call both ends are equal, so a later call with a different count is
    // refused until snd_pcm_hw_params_any opens the range again.
    if (val < hw->ch_min || val > hw->ch_max) {
        return -EINVAL;
    }
    hw->ch_min = hw->ch_max = val;
    return 0;
}

int snd_pcm_hw_params_get_rate_min(const snd_pcm_hw_params_t *hw, unsigned int *val, int *dir) {
    if (const int code = fake::enter_call("snd_pcm_hw_params_get_rate_min")) {
        return code;
    }
    *val = hw->rate_min;
    if (dir != nullptr) {
        *dir = 0;
    }
    return 0;
}

int snd_pcm_hw_params_get_rate_max(const snd_pcm_hw_params_t *hw, unsigned int *val, int *dir) {
    if (const int code = fake::enter_call("snd_pcm_hw_params_get_rate_max")) {
        return code;
    }
    *val = hw->rate_max;
    if (dir != nullptr) {
        *dir = 0;
    }
    return 0;
}

int snd_pcm_hw_params_set_rate_near(snd_pcm_t *handle, snd_pcm_hw_params_t *hw, unsigned int *val, int *dir) {
    if (const int code = fake::enter_pcm_call("snd_pcm_hw_params_set_rate_near", handle, std::to_string(*val))) {
        return code;
    }
    // The choice is made from the device's capabilities and not from the range left in the
    // container, so a second call can move to another rate.
    const fake::PcmCaps &caps = Pcm::of(handle)->caps();
    if (has_range(caps)) {
        // std::clamp is undefined when its low bound is above its high one, so this check must
        // stay ahead of it.
        if (caps.rate_min > caps.rate_max) {
            return -EINVAL;
        }
        *val = std::clamp(*val, caps.rate_min, caps.rate_max);
        hw->rate_min = hw->rate_max = *val;
        if (dir != nullptr) {
            *dir = 0;
        }
        return 0;
    }
    if (caps.rates.empty()) {
        return -EINVAL;
    }
    unsigned best = caps.rates.front();
    for (unsigned rate : caps.rates) {
        // The casts make the differences signed; unsigned ones would wrap for a rate below the
        // request. For 44100 out of {16000, 48000} the distances are 28100 and 3900, so 48000
        // wins. The strict comparison keeps the earlier entry on a tie: 32000 is 16000 away from
        // both and gives 16000.
        if (std::labs(static_cast<long>(rate) - static_cast<long>(*val)) <
            std::labs(static_cast<long>(best) - static_cast<long>(*val))) {
            best = rate;
        }
    }
    *val = best;
    hw->rate_min = hw->rate_max = best;
    if (dir != nullptr) {
        *dir = 0;
    }
    return 0;
}

int snd_pcm_hw_params_set_period_size(snd_pcm_t *handle, snd_pcm_hw_params_t *hw, snd_pcm_uframes_t val, int dir) {
    if (const int code = fake::enter_pcm_call("snd_pcm_hw_params_set_period_size", handle,
                               std::to_string(val) + " " + std::to_string(dir))) {
        return code;
    }
    const fake::PcmCaps &caps = Pcm::of(handle)->caps();
    // A size of 0 is refused even when the capabilities are open, because 0 in the container means
    // the period is still free.
    if (!accepts(caps.periods, caps.period_min, caps.period_max, val) || val == 0) {
        return -EINVAL;
    }
    hw->period = val;
    return 0;
}

int snd_pcm_hw_params_set_buffer_size(snd_pcm_t *handle, snd_pcm_hw_params_t *hw, snd_pcm_uframes_t val) {
    if (const int code = fake::enter_pcm_call("snd_pcm_hw_params_set_buffer_size", handle, std::to_string(val))) {
        return code;
    }
    const fake::PcmCaps &caps = Pcm::of(handle)->caps();
    // The byte limit is tested with the lowest channel count still open, so the test is exact once
    // the channels are set. A buffer shorter than a period chosen earlier is refused; while the
    // period is free that comparison is skipped.
    if (!accepts(caps.buffers, caps.buffer_min, caps.buffer_max, val) || val == 0 || !buffer_fits(val, hw->ch_min) ||
        (hw->period != 0 && val < hw->period)) {
        return -EINVAL;
    }
    hw->buffer = val;
    return 0;
}

int snd_pcm_hw_params(snd_pcm_t *handle, snd_pcm_hw_params_t *hw) {
    if (const int code = fake::enter_pcm_call("snd_pcm_hw_params", handle)) {
        return code;
    }
    // Fails for a container never filled by snd_pcm_hw_params_any, and for a device that offers
    // none of the three access kinds.
    if (hw->valid == 0 || hw->allow_mmap + hw->allow_interleaved + hw->allow_noninterleaved == 0) {
        return -EINVAL;
    }
    // Choose what the refined space leaves, the way alsa-lib picks the
    // first allowed access (in its enum order) and format and the smallest
    // channel count.
    hw->access = hw->allow_mmap != 0          ? SND_PCM_ACCESS_MMAP_INTERLEAVED
                 : hw->allow_interleaved != 0 ? SND_PCM_ACCESS_RW_INTERLEAVED
                                              : SND_PCM_ACCESS_RW_NONINTERLEAVED;
    hw->format = hw->allow_s16 != 0 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_S32_LE;
    // Closing both ranges onto their minimum makes the container state exactly what is applied, so
    // snd_pcm_hw_params_get_channels and the rate getters report the real configuration
    // afterwards.
    hw->ch_max = hw->ch_min;
    hw->rate_max = hw->rate_min;
    if (hw->period == 0) {
        // A free period becomes 10 ms: 48000 / 100 = 480 frames, and a free buffer then four of
        // them, 1920. The lower bound of 1 keeps a rate under 100 from giving a period of 0. The
        // period must be settled first, as the buffer is derived from it.
        hw->period = std::max(1U, hw->rate_min / 100);
    }
    if (hw->buffer == 0) {
        hw->buffer = 4 * hw->period;
    }
    // Checked again because a default buffer never went through snd_pcm_hw_params_set_buffer_size,
    // and the channel count may have been raised since that call. On -ENOMEM nothing reaches the
    // PCM.
    if (!buffer_fits(hw->buffer, hw->ch_min)) {
        return -ENOMEM;
    }
    hw->applied = 1;
    Pcm::of(handle)->apply_hw(hw->ch_min, hw->rate_min, hw->access, hw->format, hw->period, hw->buffer);
    return 0;
}

int snd_pcm_hw_params_get_access(const snd_pcm_hw_params_t *hw, snd_pcm_access_t *access) {
    if (const int code = fake::enter_call("snd_pcm_hw_params_get_access")) {
        return code;
    }
    if (hw->applied != 0) {
        *access = hw->access;
    } else {
        return -EINVAL;
    }
    return 0;
}

int snd_pcm_hw_params_get_format(const snd_pcm_hw_params_t *hw, snd_pcm_format_t *format) {
    if (const int code = fake::enter_call("snd_pcm_hw_params_get_format")) {
        return code;
    }
    if (hw->applied == 0) {
        return -EINVAL;
    }
    *format = hw->format;
    return 0;
}

int snd_pcm_hw_params_get_channels(const snd_pcm_hw_params_t *hw, unsigned int *val) {
    if (const int code = fake::enter_call("snd_pcm_hw_params_get_channels")) {
        return code;
    }
    // Tests for a single remaining count and not for applied, so it also answers before
    // snd_pcm_hw_params once the channels have been set.
    if (hw->ch_min != hw->ch_max) {
        return -EINVAL;
    }
    *val = hw->ch_min;
    return 0;
}

int snd_pcm_sw_params_current(snd_pcm_t *handle, snd_pcm_sw_params_t *sw) {
    if (const int code = fake::enter_pcm_call("snd_pcm_sw_params_current", handle)) {
        return code;
    }
    Pcm *pcm = Pcm::of(handle);
    // There are no software parameters to read before snd_pcm_hw_params has been applied to this
    // PCM.
    if (!pcm->configured()) {
        return -EBADFD;
    }
    sw->valid = 1;
    // Both current values are copied, so a caller that changes one of them writes the other back
    // unchanged.
    sw->start_threshold = pcm->start_threshold();
    sw->avail_min = pcm->avail_min();
    return 0;
}

int snd_pcm_sw_params_set_start_threshold(snd_pcm_t *handle, snd_pcm_sw_params_t *sw, snd_pcm_uframes_t val) {
    if (const int code = fake::enter_pcm_call("snd_pcm_sw_params_set_start_threshold", handle, std::to_string(val))) {
        return code;
    }
    // Any value is taken, without a check against the buffer size, and it stays in the container
    // until snd_pcm_sw_params applies it.
    sw->start_threshold = val;
    return 0;
}

int snd_pcm_sw_params_set_avail_min(snd_pcm_t *handle, snd_pcm_sw_params_t *sw, snd_pcm_uframes_t val) {
    if (const int code = fake::enter_pcm_call("snd_pcm_sw_params_set_avail_min", handle, std::to_string(val))) {
        return code;
    }
    sw->avail_min = val;
    return 0;
}

int snd_pcm_get_params(snd_pcm_t *handle, snd_pcm_uframes_t *buffer_size, snd_pcm_uframes_t *period_size) {
    if (const int code = fake::enter_pcm_call("snd_pcm_get_params", handle)) {
        return code;
    }
    Pcm *pcm = Pcm::of(handle);
    // Both outputs are left untouched when this fails, so a caller must not read them without
    // checking the code.
    if (!pcm->configured()) {
        return -EBADFD;
    }
    *buffer_size = pcm->buffer();
    *period_size = pcm->period();
    return 0;
}

int snd_pcm_sw_params(snd_pcm_t *handle, snd_pcm_sw_params_t *sw) {
    if (const int code = fake::enter_pcm_call("snd_pcm_sw_params", handle)) {
        return code;
    }
    if (sw->valid == 0) {
        return -EINVAL;
    }
    Pcm::of(handle)->apply_sw(sw->start_threshold, sw->avail_min);
    return 0;
}

}  // extern "C"
