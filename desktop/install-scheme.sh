#!/usr/bin/env bash
# Registers the quorvantix:// scheme for the current user: a desktop entry
# that starts PROGRAM with the link, in the user's applications folder, made
# the default handler of x-scheme-handler/quorvantix. `./dev setup` runs it
# for the development build; an installed copy registers itself through
# `cmake --install` (see the README).
#
#   desktop/install-scheme.sh PROGRAM
#
# Idempotent: when the entry and the default are already in place it changes
# nothing and prints nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:?usage: install-scheme.sh PROGRAM}
case $program in /*) ;; *) program=$PWD/$program ;; esac
apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
entry=$apps/quorvantix.desktop

mkdir -p "$apps"
# Two checkouts set up at once (two test runs on one machine) would write
# the same temporary entry and the same list of default handlers: one at a
# time.
exec 9>"${TMPDIR:-/tmp}/quorvantix-scheme-$(id -u).lock"
flock 9
# desktop_entry.cmake writes the Exec line by the Desktop Entry
# Specification's quoting rules, the same as the install rules do.
cmake -DPROGRAM="$program" -DOUT="$entry.tmp" -P "$here/desktop_entry.cmake"
if [ -f "$entry" ] && cmp -s "$entry" "$entry.tmp"; then
  rm -f "$entry.tmp"
else
  mv "$entry.tmp" "$entry"
  command -v update-desktop-database >/dev/null && update-desktop-database -q "$apps" || true
fi
if [ "$(xdg-mime query default x-scheme-handler/quorvantix 2>/dev/null || true)" != quorvantix.desktop ]; then
  xdg-mime default quorvantix.desktop x-scheme-handler/quorvantix
fi
