#!/usr/bin/env bash
# Checks the file names of libalsa-usb in one directory, built or installed:
# the real file carries the full version, libalsa-usb.so.<major> (the soname,
# what a host loads) points at it, and libalsa-usb.so (what the linker finds
# for -lalsa-usb) points at the soname.  The links are relative, so the
# directory can be moved.  Usage: check_links.sh <dir> <version>
set -euo pipefail

dir=$1
version=$2
major=${version%%.*}
real=libalsa-usb.so.$version
fail=0
problem() { echo "check_links: $*" >&2; fail=1; }

if [ -L "$dir/$real" ] || [ ! -f "$dir/$real" ]; then
  problem "$dir/$real is not a regular file"
fi

# link_is <name> <target>: name is a symbolic link whose text is target.
link_is() {
  if [ ! -L "$dir/$1" ]; then
    problem "$dir/$1 is not a symbolic link"
  elif [ "$(readlink "$dir/$1")" != "$2" ]; then
    problem "$dir/$1 points at '$(readlink "$dir/$1")', not $2"
  fi
}
link_is "libalsa-usb.so.$major" "$real"
link_is libalsa-usb.so "libalsa-usb.so.$major"

if [ "$fail" -eq 0 ]; then
  echo "check_links: $dir: $real, libalsa-usb.so.$major -> $real, libalsa-usb.so -> libalsa-usb.so.$major"
fi
exit "$fail"
