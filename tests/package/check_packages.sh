#!/usr/bin/env bash
# Builds the Debian packages from a copy of the source tree, unpacks them
# with dpkg-deb -x into a scratch tree (nothing is installed) and checks:
#   1. each package holds exactly its files, and lintian finds no error or
#      warning;
#   2. the symbols file of libalsa-usb1 names exactly the library's exports,
#      the library passes the binary-interface check, and the dependencies
#      name what the library needs at run time;
#   3. a host program builds and runs against the unpacked -dev package with
#      pkg-config (the consumer and examples/minimal-host.c) and with
#      find_package(AlsaUsb 1).
# The packages are built with the command the README gives,
# `dpkg-buildpackage -us -uc -b`, with no nocheck option or profile: the
# build compiles the tests with Debian's build flags and runs them, and the
# check makes sure they ran.  Run as root, it builds once more from another
# copy as an ordinary user (created here when missing) with RLIMIT_RTPRIO 0,
# where the tests that need real-time threads must skip, not fail.
# Usage: check_packages.sh <source-dir> <work-dir> <c-compiler> <cmake> [jobs]
set -euo pipefail

src=$1 work=$2 cc=$3 cmake=$4 jobs=${5:-6}

abi=$src/tests/abi

step() { echo "== $*"; }
die() { echo "check_packages: $*" >&2; exit 1; }

for tool in dpkg-buildpackage dh dpkg-deb lintian; do
  command -v "$tool" >/dev/null || { echo "check_packages: $tool is missing (scripts/install-deps package installs it)"; exit 77; }
done

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

rm -rf "$work"
mkdir -p "$work/src"
tree=$work/src/alsa-usb

step "copy the source tree"
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files, without what .gitignore leaves out (build trees).
  (cd "$src" && git ls-files -z -co --exclude-standard | tar -cf - --null -T -) | tar -xf - -C "$tree"
else
  tar -C "$src" --exclude=./build --exclude='./obj-*' -cf - . | tar -xf - -C "$tree"
fi

# The package build as a developer types it: nothing in the environment may
# leave the tests out.
unset DEB_BUILD_PROFILES
export DEB_BUILD_OPTIONS="parallel=$jobs"

# tests_ran <log> <what>: the build ran the unit, host and binary-interface
# tests and every one passed or skipped.
tests_ran() {
  local summary
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$1" | tail -1)
  [ -n "$summary" ] || die "$2: the build ran no tests (log: $1)"
  [[ "$summary" =~ tests\ failed\ out\ of\ ([0-9]+)$ && ${BASH_REMATCH[1]} -gt 100 ]] ||
    die "$2: the build ran too few tests: '$summary' (log: $1)"
  echo "$2: $summary"
}

# The ordinary user's build needs root, to create the user and to become it.
user=alsa-usb-build
user_build=
if [ "$(id -u)" != 0 ]; then
  no_user_build="this run is not root"
elif ! id -u "$user" >/dev/null 2>&1 &&
     ! useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"; then
  no_user_build="useradd $user failed"
elif ! setpriv --reuid="$user" --regid="$user" --init-groups true; then
  no_user_build="this root cannot become $user"
else
  user_build=1
fi

if [ -n "$user_build" ]; then
  # The ordinary user's copy, taken before the first build leaves its files,
  # in a directory of its own under /tmp (the work directory's parents may
  # be closed to other users).  Its log is kept in the work directory.
  user_dir=$(mktemp -d /tmp/alsa-usb-package.XXXXXX)
  trap 'rm -rf "$user_dir"' EXIT
  mkdir -p "$user_dir/src"
  tar -C "$tree" -cf - . | tar -xf - -C "$user_dir/src" --one-top-level=alsa-usb
  chown -R "$user:" "$user_dir"
fi

step "dpkg-buildpackage -us -uc -b"
start=$SECONDS
if ! (cd "$tree" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log"
  die "dpkg-buildpackage failed (log: $work/build.log)"
fi
echo "built in $((SECONDS - start)) s"
tests_ran "$work/build.log" "dpkg-buildpackage"

if [ -n "$user_build" ]; then
  step "dpkg-buildpackage -us -uc -b as $user, RLIMIT_RTPRIO 0"
  user_start=$SECONDS
  user_log=$work/build-$user.log
  status=0
  (cd "$user_dir/src/alsa-usb" &&
   prlimit --rtprio=0:0 setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all \
     env HOME="$user_dir" dpkg-buildpackage -us -uc -b) >"$user_log" 2>&1 || status=$?
  rm -rf "$user_dir"
  if [ "$status" -ne 0 ]; then
    tail -40 "$user_log"
    die "dpkg-buildpackage as $user failed (log: $user_log)"
  fi
  echo "built in $((SECONDS - user_start)) s"
  tests_ran "$user_log" "as $user"
  # Without real-time threads the tests that connect units skip; that they
  # did shows the build really ran without real-time permission.
  grep -qE '[0-9]+ - Connect\.FirstConnectStartsBothPumpsAtFifo89 \(Skipped\)' "$user_log" ||
    die "as $user no test skipped for want of real-time threads (log: $user_log)"
else
  echo "== no build as an ordinary user: $no_user_build"
fi
deb() { echo "$work/src/${1}_${version}_${arch}.deb"; }

step "lintian"
lintian --fail-on error,warning "$work/src/alsa-usb_${version}_${arch}.changes" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; die "lintian reports errors or warnings"; }
cat "$work/lintian.log"

step "files of each package"
# files <package>: the regular files and links it ships, but for the
# changelog and copyright that every package has.
files() {
  dpkg-deb -c "$(deb "$1")" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' |
    grep -v -E "^usr/share/doc/$1/(changelog\.gz|copyright)\$" | sort
}
check_files() {
  local pkg=$1 expected
  expected=$(sort)
  if [ "$(files "$pkg")" != "$expected" ]; then
    diff <(echo "$expected") <(files "$pkg") >&2 || true
    die "$pkg does not hold exactly its files (< expected, > shipped)"
  fi
}
check_files libalsa-usb1 <<LIST
usr/lib/$ma/libalsa-usb.so.1
usr/lib/$ma/libalsa-usb.so.1.0.0
usr/share/lintian/overrides/libalsa-usb1
LIST
check_files libalsa-usb-dev <<LIST
usr/include/alsa_usb.h
usr/include/alsa_usb_host_services.h
usr/include/alsa_usb_drift.h
usr/lib/$ma/libalsa-usb.so
usr/lib/$ma/libalsa-usb-drift.a
usr/lib/$ma/pkgconfig/alsa-usb.pc
usr/lib/$ma/cmake/AlsaUsb/AlsaUsbConfig.cmake
usr/lib/$ma/cmake/AlsaUsb/AlsaUsbConfigVersion.cmake
usr/lib/$ma/cmake/AlsaUsb/AlsaUsbTargets.cmake
usr/lib/$ma/cmake/AlsaUsb/AlsaUsbTargets-none.cmake
usr/share/man/man3/libalsa-usb.3.gz
usr/share/doc/libalsa-usb-dev/integrating.md.gz
usr/share/doc/libalsa-usb-dev/examples/minimal-host.c
LIST
check_files alsa-usb-host <<LIST
usr/bin/alsa-usb-host
usr/share/man/man1/alsa-usb-host.1.gz
LIST

root=$work/root
for p in libalsa-usb1 libalsa-usb-dev alsa-usb-host; do
  dpkg-deb -x "$(deb "$p")" "$root"
done
lib=$root/usr/lib/$ma/libalsa-usb.so.1

step "symbols and dependencies"
"$abi/check_links.sh" "$root/usr/lib/$ma" "${version%%-*}"
# The exported data's sizes as the unpacked header gives them.
cc_sizes=("$cc" -std=c99 -c "$abi/data_sizes.c" -I"$root/usr/include" -o "$work/data_sizes.o")
"${cc_sizes[@]}" || die "data_sizes.c does not compile against the unpacked headers"
"$abi/check_abi.sh" "$lib" "$work/data_sizes.o"
mkdir "$work/control"
dpkg-deb -e "$(deb libalsa-usb1)" "$work/control/libalsa-usb1"
listed=$(awk '/^ / { sub(/@.*/, "", $1); print $1 }' "$work/control/libalsa-usb1/symbols" | sort)
exported=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $5 == "GLOBAL" { sub(/@.*/, "", $8); print $8 }' | sort)
if [ "$listed" != "$exported" ]; then
  diff <(echo "$exported") <(echo "$listed") >&2 || true
  die "the symbols file does not list exactly the exports (< exported, > listed)"
fi
echo "symbols file: $(wc -l <<<"$listed") exports"
grep -qx "libalsa-usb 1 libalsa-usb1 (>= ${version%%-*})" "$work/control/libalsa-usb1/shlibs" ||
  die "shlibs is '$(cat "$work/control/libalsa-usb1/shlibs")'"
# depends_on <package> <name>...: its Depends field names each package.
depends_on() {
  local pkg=$1 field
  shift
  field=$(dpkg-deb -f "$(deb "$pkg")" Depends)
  for want in "$@"; do
    [[ ", $field," == *", $want"[\ ,]* ]] || die "$pkg Depends '$field' lacks $want"
  done
}
depends_on libalsa-usb1 libasound2 libc6 libgcc-s1
depends_on libalsa-usb-dev "libalsa-usb1 (= $version)" libasound2-dev
depends_on alsa-usb-host "libalsa-usb1 (= $version)"

step "the reference host"
if readelf -d "$root/usr/bin/alsa-usb-host" | grep -q -E 'RPATH|RUNPATH'; then
  die "alsa-usb-host carries a run path: $(readelf -d "$root/usr/bin/alsa-usb-host" | grep -E 'RPATH|RUNPATH')"
fi
got=$("$root/usr/bin/alsa-usb-host" --version)
[[ "$got" == *"${version%%-*}"* ]] || die "alsa-usb-host --version says '$got'"
for page in usr/share/man/man1/alsa-usb-host.1.gz usr/share/man/man3/libalsa-usb.3.gz; do
  warnings=$(zcat "$root/$page" | groff -wall -man -z 2>&1)
  [ -z "$warnings" ] || die "$page: $warnings"
done

# linked_from <program>: the file the dynamic linker loads for the soname.
linked_from() { ldd "$1" | awk '$1 == "libalsa-usb.so.1" { print $3 }'; }

step "pkg-config against the unpacked -dev package"
export PKG_CONFIG_PATH=$root/usr/lib/$ma/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
cflags=$(pkg-config --cflags alsa-usb)
libs=$(pkg-config --libs alsa-usb)
echo "cflags: $cflags"
echo "libs: $libs"
[[ " $cflags " == *" -I$root/usr/include "* ]] || die "--cflags does not point into the unpacked tree"
# Word splitting of the flags is intended.
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$abi/consumer-project/consumer.c" $cflags $libs -o "$work/consumer-pc"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$src/examples/minimal-host.c" $cflags $libs -o "$work/minimal-host"
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
export LD_LIBRARY_PATH=$root/usr/lib/$ma
for program in consumer-pc minimal-host; do
  [ "$(linked_from "$work/$program")" = "$lib" ] || die "$program loads '$(linked_from "$work/$program")', not $lib"
done
"$work/consumer-pc"
unset LD_LIBRARY_PATH

step "find_package(AlsaUsb 1) against the unpacked -dev package"
"$cmake" -S "$abi/consumer-project" -B "$work/consumer-cmake" "-DCMAKE_C_COMPILER=$cc" "-DCMAKE_PREFIX_PATH=$root/usr" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; die "configure failed"; }
grep -qxF "AlsaUsb_DIR:PATH=$root/usr/lib/$ma/cmake/AlsaUsb" "$work/consumer-cmake/CMakeCache.txt" ||
  die "find_package took $(grep '^AlsaUsb_DIR' "$work/consumer-cmake/CMakeCache.txt")"
"$cmake" --build "$work/consumer-cmake" >"$work/build-consumer.log" 2>&1 || { cat "$work/build-consumer.log"; die "build failed"; }
export LD_LIBRARY_PATH=$root/usr/lib/$ma
[ "$(linked_from "$work/consumer-cmake/consumer")" = "$lib" ] || die "the CMake consumer does not load $lib"
"$work/consumer-cmake/consumer"

echo "check_packages: done in $((SECONDS - start)) s: files, lintian, symbols, dependencies and both consumers as expected"
