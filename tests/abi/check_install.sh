#!/usr/bin/env bash
# Installs a build of libalsa-usb into a fresh prefix, checks what was
# installed and builds a host program against it the two ways a host project
# can:
#   1. `cmake --install --prefix`: the library's file names and binary
#      interface, the headers, the manual page, alsa-usb.pc and the CMake
#      package files;
#   2. alsa-usb.pc: version, Requires and flags that point into the prefix;
#      the consumer built with `pkg-config --cflags --libs` runs;
#   3. find_package(AlsaUsb 1): the consumer builds and runs; 1.0 is
#      accepted, 2 refused; without alsa-lib a QUIET search reports
#      not-found instead of stopping the host's configure;
#   4. the installed tree moved elsewhere still serves find_package;
#   5. a staged install (DESTDIR), as a device image takes it: alsa-usb.pc
#      names the final prefix, and a consumer built against the staged tree
#      through PKG_CONFIG_SYSROOT_DIR runs on the staged library.
# In a cross build the consumers are built with the target's compiler, the
# target's pkg-config and the build's toolchain file, and run under the
# emulator (qemu-user).
# Usage: check_install.sh --cmake <cmake> --build <build-dir> --work <work-dir>
#          --libdir <libdir> --includedir <includedir> --version <version>
#          --cc <c-compiler> --generator <generator> [--make-program <program>]
#          --pkg-config <pkg-config> --data-sizes <data_sizes.o>
#          [--toolchain <toolchain-file> --emulator <emulator>]
# libdir and includedir are relative to the prefix (GNUInstallDirs).
set -euo pipefail

make_program="" toolchain="" emulator=""
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "check_install: $1 needs a value" >&2; exit 2; }
  case "$1" in
    --cmake) cmake=$2 ;;
    --build) build=$2 ;;
    --work) work=$2 ;;
    --libdir) libdir=$2 ;;
    --includedir) includedir=$2 ;;
    --version) version=$2 ;;
    --cc) cc=$2 ;;
    --generator) generator=$2 ;;
    --make-program) make_program=$2 ;;
    --pkg-config) pkg_config=$2 ;;
    --data-sizes) data_sizes=$2 ;;
    --toolchain) toolchain=$2 ;;
    --emulator) emulator=$2 ;;
    *) echo "check_install: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
for v in cmake build work libdir includedir version cc generator pkg_config data_sizes; do
  [ -n "${!v:-}" ] || { echo "check_install: --${v//_/-} is missing" >&2; exit 2; }
done
major=${version%%.*}
here=$(cd "$(dirname "$0")" && pwd)
soname=libalsa-usb.so.$major
# A target program runs directly, or under the emulator of a cross build.
target=()
[ -z "$emulator" ] || target=("$emulator")

step() { echo "== $*"; }
die() { echo "check_install: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

step "cmake --install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; die "install failed"; }
for f in "$includedir/alsa_usb.h" "$includedir/alsa_usb_host_services.h" "$libdir/pkgconfig/alsa-usb.pc" \
  "$includedir/alsa_usb_drift.h" "$libdir/libalsa-usb-drift.a" \
  "$libdir/cmake/AlsaUsb/AlsaUsbConfig.cmake" "$libdir/cmake/AlsaUsb/AlsaUsbConfigVersion.cmake" \
  "$libdir/cmake/AlsaUsb/AlsaUsbTargets.cmake" share/man/man3/libalsa-usb.3; do
  [ -f "$prefix/$f" ] || die "not installed: $f"
done
"$here/check_links.sh" "$prefix/$libdir" "$version"
"$here/check_abi.sh" "$prefix/$libdir/$soname" "$data_sizes"

# linked_from <program>: the file the target's dynamic linker loads for the
# soname (what ldd prints, asked of the loader itself, so that it works
# under the emulator too).
linked_from() {
  LD_TRACE_LOADED_OBJECTS=1 "${target[@]}" "$1" | awk -v so="$soname" '$1 == so { print $3 }'
}

step "pkg-config ($pkg_config)"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
got=$("$pkg_config" --modversion alsa-usb)
[ "$got" = "$version" ] || die "alsa-usb.pc gives version '$got', not $version"
got=$("$pkg_config" --print-requires alsa-usb)
[ "$got" = "alsa" ] || die "alsa-usb.pc requires '$got', not alsa"
got=$("$pkg_config" --variable=prefix alsa-usb)
[ "$got" = "$prefix" ] || die "alsa-usb.pc names the prefix '$got', not $prefix"
cflags=$("$pkg_config" --cflags alsa-usb)
libs=$("$pkg_config" --libs alsa-usb)
echo "cflags: $cflags"
echo "libs: $libs"
[[ " $cflags " == *" -I$prefix/$includedir "* ]] || die "--cflags lacks -I$prefix/$includedir"
[[ " $libs " == *" -L$prefix/$libdir "* && " $libs " == *" -lalsa-usb "* ]] ||
  die "--libs lacks -L$prefix/$libdir -lalsa-usb"
[[ " $libs " == *" -lasound "* ]] || die "--libs lacks alsa-lib's -lasound"

# Word splitting of the flags is intended.
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer-project/consumer.c" $cflags $libs -o "$work/consumer-pc"
export LD_LIBRARY_PATH=$prefix/$libdir
got=$(linked_from "$work/consumer-pc")
[ "$got" = "$prefix/$libdir/$soname" ] || die "the pkg-config consumer loads '$got', not the installed library"
"${target[@]}" "$work/consumer-pc"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH

# configure <build-dir> <prefix-path> <version wanted> [more -D...]
configure() {
  local dir=$1 path=$2 wanted=$3
  shift 3
  "$cmake" -S "$here/consumer-project" -B "$dir" -G "$generator" ${make_program:+"-DCMAKE_MAKE_PROGRAM=$make_program"} \
    ${toolchain:+"-DCMAKE_TOOLCHAIN_FILE=$toolchain"} "-DCMAKE_C_COMPILER=$cc" "-DPKG_CONFIG_EXECUTABLE=$pkg_config" \
    "-DCMAKE_PREFIX_PATH=$path" "-DALSA_USB_VERSION_WANTED=$wanted" "$@"
}

# consumer_runs <build-dir> <prefix>: built against the package in prefix,
# the consumer loads the library from there and passes its checks.
consumer_runs() {
  local dir=$1 from=$2
  grep -qxF "AlsaUsb_DIR:PATH=$from/$libdir/cmake/AlsaUsb" "$dir/CMakeCache.txt" ||
    die "find_package took $(grep '^AlsaUsb_DIR' "$dir/CMakeCache.txt"), not the package in $from"
  "$cmake" --build "$dir"
  got=$(linked_from "$dir/consumer")
  [ "$got" = "$from/$libdir/$soname" ] || die "the CMake consumer loads '$got', not $from/$libdir/$soname"
  "${target[@]}" "$dir/consumer"
}

step "find_package(AlsaUsb 1)"
configure "$work/consumer-cmake" "$prefix" 1 >"$work/configure.log" || { cat "$work/configure.log"; die "configure failed"; }
consumer_runs "$work/consumer-cmake" "$prefix"

step "find_package(AlsaUsb 1.0) is accepted"
configure "$work/version-1.0" "$prefix" 1.0 >"$work/version-1.0.log" ||
  { cat "$work/version-1.0.log"; die "version 1.0 refused"; }

step "find_package(AlsaUsb 2) is refused"
if configure "$work/version-2" "$prefix" 2 >"$work/version-2.log" 2>&1; then
  die "find_package(AlsaUsb 2) accepted the installed $version"
fi
if ! grep -q 'compatible with requested version "2"' "$work/version-2.log" ||
  ! grep -q "version: $version" "$work/version-2.log"; then
  cat "$work/version-2.log"
  die "find_package(AlsaUsb 2) failed for another reason than the version"
fi

step "find_package(AlsaUsb QUIET) without alsa-lib"
mkdir -p "$work/no-pc-files"
PKG_CONFIG_LIBDIR=$work/no-pc-files configure "$work/no-alsa" "$prefix" 1 -DALSA_USB_OPTIONAL=ON >"$work/no-alsa.log" 2>&1 ||
  { cat "$work/no-alsa.log"; die "a QUIET find_package stopped the configure"; }
grep -q 'AlsaUsb usable: no' "$work/no-alsa.log" || { cat "$work/no-alsa.log"; die "AlsaUsb reported usable without alsa-lib"; }

step "the installed tree moved"
moved=$work/moved
mv "$prefix" "$moved"
configure "$work/consumer-moved" "$moved" 1 >"$work/configure-moved.log" ||
  { cat "$work/configure-moved.log"; die "configure against the moved tree failed"; }
consumer_runs "$work/consumer-moved" "$moved"

step "staged install (DESTDIR)"
DESTDIR=$work/stage "$cmake" --install "$build" --prefix /opt/alsa-usb >"$work/install-staged.log" ||
  { cat "$work/install-staged.log"; die "staged install failed"; }
stage=$work/stage
got=$(PKG_CONFIG_PATH=$stage/opt/alsa-usb/$libdir/pkgconfig "$pkg_config" --variable=libdir alsa-usb)
[ "$got" = "/opt/alsa-usb/$libdir" ] || die "the staged alsa-usb.pc names libdir '$got', not /opt/alsa-usb/$libdir"

# An image's own programs build against the staged tree as their sysroot:
# pkg-config puts it in front of the directories the .pc files name.  The
# stage holds only this library; alsa-lib comes from the machine's (or the
# target's multiarch) directories, which the compiler searches anyway.
step "a consumer built against the staged tree (PKG_CONFIG_SYSROOT_DIR)"
cflags=$(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_PATH=$stage/opt/alsa-usb/$libdir/pkgconfig "$pkg_config" --cflags alsa-usb)
libs=$(PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_PATH=$stage/opt/alsa-usb/$libdir/pkgconfig "$pkg_config" --libs alsa-usb)
echo "cflags: $cflags"
echo "libs: $libs"
[[ " $cflags " == *" -I$stage/opt/alsa-usb/$includedir "* ]] || die "--cflags lacks -I$stage/opt/alsa-usb/$includedir"
[[ " $libs " == *" -L$stage/opt/alsa-usb/$libdir "* ]] || die "--libs lacks -L$stage/opt/alsa-usb/$libdir"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer-project/consumer.c" $cflags $libs -o "$work/consumer-staged"
got=$(LD_LIBRARY_PATH=$stage/opt/alsa-usb/$libdir linked_from "$work/consumer-staged")
[ "$got" = "$stage/opt/alsa-usb/$libdir/$soname" ] || die "the staged consumer loads '$got', not the staged library"
LD_LIBRARY_PATH=$stage/opt/alsa-usb/$libdir "${target[@]}" "$work/consumer-staged"

echo "check_install: installed, built against with pkg-config and CMake, moved and staged as expected"
