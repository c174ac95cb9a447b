#!/usr/bin/env bash
# Installs a build of libalsa-usb into a fresh prefix and builds
# examples/minimal-host.c against it as its comment says: strict C99 with
# `pkg-config --cflags --libs alsa-usb`, warnings as errors.  The program
# (run path into the prefix) is left at <work-dir>/minimal-host for the
# system test that runs it on snd-aloop.
# Usage: build_example.sh <cmake> <build-dir> <work-dir> <libdir> <c-compiler> <source-dir>
set -euo pipefail

cmake=$1 build=$2 work=$3 libdir=$4 cc=$5 src=$6
die() { echo "build_example: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; die "install failed"; }

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# Word splitting of the flags is intended.
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$src/examples/minimal-host.c" \
  $(pkg-config --cflags --libs alsa-usb) -Wl,-rpath,"$prefix/$libdir" -o "$work/minimal-host"
got=$(ldd "$work/minimal-host" | awk '$1 == "libalsa-usb.so.1" { print $3 }')
[ "$got" = "$prefix/$libdir/libalsa-usb.so.1" ] || die "minimal-host loads '$got', not the installed library"

# Its arguments are checked before anything else is done.
status=0
"$work/minimal-host" 0 "$work/mic.raw" >/dev/null 2>&1 || status=$?
[ "$status" -eq 2 ] || die "minimal-host with 0 seconds exits $status, not 2"
echo "build_example: $work/minimal-host built against $prefix with pkg-config"
