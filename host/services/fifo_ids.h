// How the reference host names its FIFOs to libalsa-usb.
//
// The library asks p_duasync_UnitGetReq(unit_id, param_id, DUASYNC_REQ_FIFO,
// value_array) for each FIFO of a unit.  It forms unit_id from the UeConfig
// it was given: high byte = low byte of unit_type, low byte = unit index.
// This host answers for exactly these questions:
//
//   unit_id  = (kCssUnitType << 8) | unit      with unit 0..3
//   param_id = kSsrParamId  -> the unit's SSR ring (microphone -> unit)
//   param_id = kSswParamId  -> the unit's SSW ring (unit -> speaker)
//
// and stores into value_array the ring's byte offset in the shared-memory
// region ([0]; never 0, because offset 0 holds the region header) and the
// ring's capacity in samples ([1]).  Everything else is refused with a
// negative errno value: -EINVAL for another request code or a null array,
// -ENOENT for an unknown unit id or parameter id, -ENODEV before the shared
// memory is initialised.
#pragma once

#include <cstdint>

#include "alsa_usb.h"

namespace alsa_usb_host {

constexpr int32_t kCssUnitType = 0x43;     // 'C': a CSS unit
constexpr uint32_t kSsrParamId = 0x5352;  // 'S' 'R'
constexpr uint32_t kSswParamId = 0x5357;  // 'S' 'W'

enum class Direction : uint32_t { kSsr = 0, kSsw = 1 };
constexpr uint32_t kDirections = 2;

// The UeConfig under which this host describes unit `unit`.
inline UeConfig unit_config(int unit) {
    UeConfig ue{};
    ue.unit_type = kCssUnitType;
    ue.ssr_param_id = kSsrParamId;
    ue.ssw_param_id = kSswParamId;
    ue.unit_index = static_cast<int8_t>(unit);
    return ue;
}

}  // namespace alsa_usb_host
