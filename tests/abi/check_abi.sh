#!/usr/bin/env bash
# Checks the binary interface of a built libalsa-usb.so: soname, dynamic
# dependencies, the exact exported symbol set with types and sizes, and the
# host services left undefined.  The data sizes are those of the library's
# architecture: data_sizes.o, compiled for the same target from alsa_usb.h,
# holds a size_of_<name> symbol as large as each exported object.
# Usage: check_abi.sh <path/to/libalsa-usb.so.1> <path/to/data_sizes.o>
set -euo pipefail

lib=$1
sizes=$2
fail=0
problem() { echo "check_abi: $*" >&2; fail=1; }

[ -f "$lib" ] || { echo "check_abi: no library at $lib" >&2; exit 1; }
[ -f "$sizes" ] || { echo "check_abi: no object of data sizes at $sizes" >&2; exit 1; }

# The ELF class and machine of a file, e.g. "ELF32 ARM".
machine() { readelf -h "$1" | awk -F: '$1 ~ /^ *(Class|Machine)$/ { sub(/^ */, "", $2); printf "%s%s", sep, $2; sep = " " }'; }
arch=$(machine "$lib")
[ "$(machine "$sizes")" = "$arch" ] || { echo "check_abi: $sizes is $(machine "$sizes"), the library $arch" >&2; exit 1; }

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libalsa-usb.so.1" ] || problem "soname is '$soname', not libalsa-usb.so.1"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
[ "$needed" = "libasound.so.2 libc.so.6 " ] || problem "NEEDED is '$needed', not only libasound.so.2 and libc.so.6"

# name type size, for every defined dynamic symbol.
defined=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $5 == "GLOBAL" { sub(/@.*/, "", $8); print $8, $4, $3 }' | sort)
# The exported interface: each function, and each data object, whose size
# comes from data_sizes.o.
interface=$(sort <<'LIST'
TestWriteFile FUNC
libalsa_pcm_close FUNC
libalsa_pcm_connect FUNC
libalsa_pcm_open FUNC
libalsa_pcm_status FUNC
libalsa_set_appthread_priority FUNC
libalsa_set_playback_prefill FUNC
setUSBpath FUNC
set_hw_params FUNC
stereo_to_mono_samples FUNC
attr OBJECT
attr1 OBJECT
g_ChannelInstance OBJECT
isB129 OBJECT
isJabra_Speaker_510 OBJECT
param OBJECT
param1 OBJECT
policy OBJECT
set_pri OBJECT
shm_handle OBJECT
LIST
)
# size_of_<name> size, from the object's symbol table.
target_sizes=$(readelf -s -W "$sizes" | awk '$4 == "OBJECT" && $8 ~ /^size_of_/ { sub(/^size_of_/, "", $8); print $8, $3 }')
expected=$(while read -r name type; do
  if [ "$type" = OBJECT ]; then
    size=$(awk -v n="$name" '$1 == n { print $2 }' <<<"$target_sizes")
    [ -n "$size" ] || { echo "check_abi: data_sizes.c has no size_of_$name" >&2; exit 1; }
    echo "$name $type $size"
  else
    echo "$name $type"
  fi
done <<<"$interface") || exit 1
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

# The library's own calls bind inside it: no relocation names an exported
# function (a host defining one of that name would replace the library's).
# Each exported object, which the library itself uses, is reached through a
# relocation the dynamic linker resolves, so that the library and the host
# (and a host's copy relocation) see one object.
relocated=$(readelf -rW "$lib" | awk 'NF >= 5 && $1 ~ /^[0-9a-f]+$/ { sub(/@.*/, "", $5); print $5 }' | sort -u)
functions=$(awk '$2 == "FUNC" { print $1 }' <<<"$interface" | sort)
objects=$(awk '$2 == "OBJECT" { print $1 }' <<<"$interface" | sort)
own_calls=$(comm -12 <(echo "$functions") <(echo "$relocated") | tr '\n' ' ')
[ -z "$own_calls" ] || problem "the library's calls of its exports $own_calls go through relocations (link with -Bsymbolic-functions)"
bound_objects=$(comm -12 <(echo "$objects") <(echo "$relocated"))
[ "$bound_objects" = "$objects" ] ||
  problem "exported objects bound inside the library: $(comm -23 <(echo "$objects") <(echo "$relocated") | tr '\n' ' ')"

# Nothing may be bound from the C++ runtime or libgcc.
cxx=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" && $8 ~ /@(GLIBCXX|CXXABI|GCC)_/ { print $8 }')
[ -z "$cxx" ] || problem "binds from the C++ runtime or libgcc: $cxx"

if [ "$fail" -eq 0 ]; then
  echo "check_abi: $lib ($arch): soname, dependencies, $(wc -l <<<"$expected") exported symbols and 8 host services as expected;"
  echo "check_abi: data sizes of this target: $(awk '$2 == "OBJECT" { printf "%s%s %s", sep, $1, $3; sep = ", " }' <<<"$expected")"
fi
exit "$fail"
