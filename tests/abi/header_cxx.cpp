// Both public headers compile as C++ too (dlopen_host.c proves C99).
#include "alsa_usb.h"
#include "alsa_usb_host_services.h"
