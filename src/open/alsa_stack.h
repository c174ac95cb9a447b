// Zeroed ALSA information containers on the caller's stack.
//
// alsa-lib's own *_alloca macros do the same with C casts; this form keeps
// the C++ build free of them.  It must stay a macro: alloca reserves room in
// the frame of the function that expands it, which is what keeps the
// containers alive exactly as long as that function runs.
#pragma once

#include <alloca.h>

#include <cstring>

#define ALSA_USB_STACK_CONTAINER(type) \
    (static_cast<type##_t *>(std::memset(alloca(type##_sizeof()), 0, type##_sizeof())))
