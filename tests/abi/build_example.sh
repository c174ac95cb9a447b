#!/usr/bin/env bash
# Installs a build of libalsa-usb into a fresh prefix and builds
# examples/minimal-host.c against it as its comment says: strict C99 with
# `pkg-config --cflags --libs alsa-usb`, warnings as errors.  The program
# (run path into the prefix) is left at <work-dir>/minimal-host for the
# system test that runs it on snd-aloop.  In a cross build <pkg-config> is
# the target's and the program runs under <emulator>.
# Usage: build_example.sh <cmake> <build-dir> <work-dir> <libdir> <c-compiler> <source-dir>
#                         <pkg-config> [<emulator>]
set -euo pipefail

cmake=$1 build=$2 work=$3 libdir=$4 cc=$5 src=$6 pkg_config=$7 emulator=${8:-}
die() { echo "build_example: $*" >&2; exit 1; }
target=()
[ -z "$emulator" ] || target=("$emulator")

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; die "install failed"; }

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
flags=$("$pkg_config" --cflags --libs alsa-usb) || die "pkg-config does not find the installed alsa-usb.pc"
# Word splitting of the flags is intended.
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$src/examples/minimal-host.c" $flags \
  -Wl,-rpath,"$prefix/$libdir" -o "$work/minimal-host"
dynamic=$(readelf -d "$work/minimal-host")
grep -q 'NEEDED.*\[libalsa-usb\.so\.1\]' <<<"$dynamic" || die "minimal-host does not link libalsa-usb.so.1"
grep -q "R.*PATH.*\[$prefix/$libdir\]" <<<"$dynamic" || die "minimal-host has no run path into $prefix/$libdir"

# Its arguments are checked before anything else is done.
status=0
"${target[@]}" "$work/minimal-host" 0 "$work/mic.raw" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || die "minimal-host with 0 seconds exits $status, not 2"
echo "build_example: $work/minimal-host built against $prefix with $pkg_config"
