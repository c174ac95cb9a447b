#!/usr/bin/env bash
# Checks the binary interface of a built libalsa-usb.so: soname, dynamic
# dependencies, the exact exported symbol set with types and sizes, and the
# host services left undefined.  Usage: check_abi.sh <path/to/libalsa-usb.so.1>
set -euo pipefail

lib=$1
fail=0
problem() { echo "check_abi: $*" >&2; fail=1; }

[ -f "$lib" ] || { echo "check_abi: no library at $lib" >&2; exit 1; }

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libalsa-usb.so.1" ] || problem "soname is '$soname', not libalsa-usb.so.1"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libasound.so.2 libc.so.6 " ] || problem "NEEDED is '$needed', not only libasound.so.2 and libc.so.6"

# name type size, for every defined dynamic symbol.
defined=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $5 == "GLOBAL" { sub(/@.*/, "", $8); print $8, $4, $3 }' | sort)
expected=$(sort <<'LIST'
TestWriteFile FUNC
libalsa_pcm_close FUNC
libalsa_pcm_connect FUNC
libalsa_pcm_open FUNC
libalsa_pcm_status FUNC
libalsa_set_appthread_priority FUNC
setUSBpath FUNC
set_hw_params FUNC
stereo_to_mono_samples FUNC
attr OBJECT 56
attr1 OBJECT 56
g_ChannelInstance OBJECT 16
isB129 OBJECT 4
isJabra_Speaker_510 OBJECT 4
param OBJECT 4
param1 OBJECT 4
policy OBJECT 4
set_pri OBJECT 4
shm_handle OBJECT 20
LIST
)
actual=$(awk '$2 == "FUNC" { print $1, $2; next } { print $1, $2, $3 }' <<<"$defined" | sort)
if [ "$actual" != "$expected" ]; then
  problem "exported symbols differ from the interface (< expected, > exported):"
  diff <(echo "$expected") <(echo "$actual") >&2 || true
fi

# Undefined symbols without a version come from the host; they must be
# exactly the eight host services.
host=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" && $5 == "GLOBAL" && $8 !~ /@/ { print $8 }' | sort | tr '\n' ' ')
services="dspfifo_deinit dspfifo_init dspfifo_read dspfifo_samples_available dspfifo_samples_free dspfifo_write p_duasync_UnitGetReq sharedmem_init "
[ "$host" = "$services" ] || problem "undefined host symbols are '$host', not the eight host services"

# Nothing may be bound from the C++ runtime or libgcc.
cxx=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" && $8 ~ /@(GLIBCXX|CXXABI|GCC)_/ { print $8 }')
[ -z "$cxx" ] || problem "binds from the C++ runtime or libgcc: $cxx"

if [ "$fail" -eq 0 ]; then
  echo "check_abi: $lib: soname, dependencies, $(wc -l <<<"$expected") exported symbols and 8 host services as expected"
fi
exit "$fail"
