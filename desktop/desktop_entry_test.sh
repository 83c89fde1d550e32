#!/usr/bin/env bash
# The desktop entry as desktop_entry.cmake writes it (for the development
# build, by desktop/install-scheme.sh, and by the install rules) passes
# desktop-file-validate without a word, for the built program's path and for
# folder names that the Exec line has to quote.
#
#   desktop_entry_test.sh PROGRAM
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:?usage: desktop_entry_test.sh PROGRAM}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for path in "$program" "/opt/My Apps/Quor \$vantix/bin/quorvantix" "/opt/100%/it's \"q\"/quorvantix"; do
  cmake -DPROGRAM="$path" -DOUT="$work/quorvantix.desktop" -P "$here/desktop_entry.cmake"
  if ! out=$(desktop-file-validate "$work/quorvantix.desktop" 2>&1) || [ -n "$out" ]; then
    echo "FAIL: the entry for $path: ${out:-desktop-file-validate failed}" >&2
    status=1
  else
    echo "ok: the entry for $path validates"
  fi
done
exit $status
