/*
 * data_sizes.c - the sizes of the exported data as the target's C compiler
 * sees alsa_usb.h and the target's own system headers (pthread_attr_t is
 * 36 bytes on armhf, 56 on x86-64, 64 on arm64).  Each size_of_<name> array
 * has the size of <name>; check_abi.sh reads it from this object's symbol
 * table, so nothing has to run on the target.
 */
#include "alsa_usb.h"

#define SIZE_OF(name) unsigned char size_of_##name[sizeof name]

SIZE_OF(g_ChannelInstance);
SIZE_OF(isB129);
SIZE_OF(isJabra_Speaker_510);
SIZE_OF(set_pri);
SIZE_OF(policy);
SIZE_OF(param);
SIZE_OF(param1);
SIZE_OF(attr);
SIZE_OF(attr1);
SIZE_OF(shm_handle);
