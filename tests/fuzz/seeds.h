// The seed corpus: the devices the unit and system tests know, as inputs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "device_input.h"

namespace fuzz {

// Each seed with the name its file gets.
std::vector<std::pair<std::string, DeviceInput>> seeds();

}  // namespace fuzz
