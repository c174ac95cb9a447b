// The largest stream the pumps can carry, and what follows from it.
//
// Each pump keeps its period buffers on its own PUMP_STACK_SIZE stack in
// arrays of fixed size, so the open refuses any setup whose period would
// not fit them.  The limit covers every device a headset or speakerphone
// presents: up to 8 channels at up to 192000 Hz.
#pragma once

#include <cstdint>

#include "alsa_usb.h"

namespace alsa_usb {

constexpr uint32_t kMaxChannels = 8;
constexpr uint32_t kMaxRate = 192000;
constexpr uint32_t kSampleBytes = 2;  // S16_LE
constexpr uint32_t kMaxPeriodFrames = kMaxRate * 10 / 1000;
constexpr uint32_t kMaxPeriodBytes = kMaxChannels * kMaxPeriodFrames * kSampleBytes;  // device side
constexpr uint32_t kMaxMonoPeriodBytes = kMaxPeriodFrames * kSampleBytes;             // FIFO side

// A pump holds one device period and one mono period.  Keep at least half of
// the stack for the C library (printf, cancellation unwinding) and the calls.
static_assert(kMaxPeriodBytes + kMaxMonoPeriodBytes <= PUMP_STACK_SIZE / 2,
              "pump buffers must leave half of the pump stack free");

}  // namespace alsa_usb
