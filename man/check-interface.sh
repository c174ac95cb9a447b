#!/usr/bin/env bash
# Keeps the documents of the interface in step with it: the functions and
# data that alsa_usb.h exports (ALSA_USB_API) must be exactly those of the
# version script, of libalsa-usb(3)'s NAME and SYNOPSIS (functions) and its
# "Exported data" subsection, and each function must be named in the
# integration guide.  Prints each difference; exit 0 when there is none.
# Usage: check-interface.sh <alsa_usb.h> <alsa-usb.map> <libalsa-usb.3> <integrating.md>
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 <alsa_usb.h> <alsa-usb.map> <libalsa-usb.3> <integrating.md>" >&2; exit 2; }
header=$1 map=$2 page=$3 guide=$4
fail=0

# The names, one a line, sorted.
functions=$(sed -n 's/^ALSA_USB_API [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | { grep -v '^extern$' || true; } | sort)
data=$(sed -n 's/^ALSA_USB_API extern [^;(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)\(\[[^]]*\]\)\{0,1\};.*/\1/p' "$header" | sort)
version_script=$(awk '/global:/ { on = 1; next } /local:/ { on = 0 } on { gsub(/[ \t;]/, ""); if ($0 != "") print }' "$map" | sort)
# NAME: the comma-separated names before "\-", the page's own name aside.
page_names=$(awk '/^\.SH NAME/ { on = 1; next } /^\.SH/ { on = 0 } on { print }' "$page" |
  sed 's/\\-.*//' | tr ',' '\n' | sed 's/^ *//; s/ *$//' | { grep -v -e '^$' -e '^libalsa-usb$' || true; } | sort)
# SYNOPSIS: each .BI line that opens a prototype, "type name(".
page_synopsis=$(awk '/^\.SH SYNOPSIS/ { on = 1; next } /^\.SH/ { on = 0 } on && /^\.BI "/ { print }' "$page" |
  sed -n 's/^\.BI "[^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' | sort)
# Exported data: the first word of each .B or .BR line of the subsection,
# the macros (all capitals) aside.
page_data=$(awk '/^\.SS Exported data/ { on = 1; next } /^\.S[HS]/ { on = 0 } on && /^\.BR? / { print $2 }' "$page" |
  { grep -v -x '[A-Z_0-9]*' || true; } | sort -u)

# differ <what> <expected list> <list>: the names in only one of the two.
differ() {
  local missing extra
  missing=$(comm -23 <(echo "$2") <(echo "$3") | paste -s -d ' ')
  extra=$(comm -13 <(echo "$2") <(echo "$3") | paste -s -d ' ')
  if [ -n "$missing$extra" ]; then
    echo "check-interface: $1:${missing:+ lacks $missing}${extra:+;}${extra:+ names what the header does not export: $extra}"
    fail=1
  fi
}

if [ -z "$functions" ] || [ -z "$data" ]; then
  echo "check-interface: no ALSA_USB_API declarations found in $header"
  exit 1
fi
differ "the version script $map" "$(sort <<<"$functions"$'\n'"$data")" "$version_script"
differ "NAME of $page" "$functions" "$page_names"
differ "SYNOPSIS of $page" "$functions" "$page_synopsis"
differ "Exported data of $page" "$data" "$page_data"
for f in $functions; do
  grep -q "\`$f\`\|\`$f(" "$guide" || { echo "check-interface: $guide does not name $f"; fail=1; }
done
[ "$fail" -eq 0 ] && echo "check-interface: $(wc -w <<<"$functions") functions and $(wc -w <<<"$data") data objects, documented alike"
exit $fail
