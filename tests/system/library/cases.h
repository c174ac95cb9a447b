// The driver's cases, one function each; sysdrive.cpp's table names them.
// Each returns the program's exit status: 0 passed, 1 failed, 77 skipped.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

namespace sysdrive {

using Args = std::vector<std::string>;

// snd-aloop (card id "headset"): units 0 and 1 looped through the cable.
int case_loop(Harness &h, const Args &args);
int case_starve(Harness &h, const Args &args);
// The emulated headset behind two snd-dummy cards.
int case_shape(Harness &h, const Args &args);
int case_unplug(Harness &h, const Args &args);
int case_faults(Harness &h, const Args &args);
int case_four_units(Harness &h, const Args &args);
// snd-dummy with four PCM devices and the card id "headset".
int case_dummy_units(Harness &h, const Args &args);

}  // namespace sysdrive
