#!/usr/bin/env bash
# Registers the quorvantix:// scheme for the current user: a desktop entry
# that starts PROGRAM with the link, in the user's applications folder, made
# the default handler of x-scheme-handler/quorvantix.
#
#   desktop/install-scheme.sh PROGRAM
#
# Idempotent: when the entry and the default are already in place it changes
# nothing and prints nothing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=${1:?usage: install-scheme.sh PROGRAM}
apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
entry=$apps/quorvantix.desktop

# A plain path goes into Exec as it is (xdg-open's own reader does not
# understand quotes); any other is put in double quotes with the characters
# the desktop entry format reserves inside quotes escaped.
if [[ $program =~ ^[A-Za-z0-9_./+-]+$ ]]; then
  quoted=$program
else
  quoted=\"$(printf '%s' "$program" | sed -e 's/[\\"`$]/\\\\&/g')\"
fi
quoted=${quoted//\\/\\\\}
quoted=${quoted//&/\\&}
want=$(sed -e "s|^Exec=quorvantix |Exec=${quoted//|/\\|} |" "$here/quorvantix.desktop")
if [ ! -f "$entry" ] || [ "$(cat "$entry")" != "$want" ]; then
  mkdir -p "$apps"
  printf '%s\n' "$want" >"$entry.tmp"
  mv "$entry.tmp" "$entry"
  command -v update-desktop-database >/dev/null && update-desktop-database -q "$apps" || true
fi
if [ "$(xdg-mime query default x-scheme-handler/quorvantix 2>/dev/null || true)" != quorvantix.desktop ]; then
  xdg-mime default quorvantix.desktop x-scheme-handler/quorvantix
fi
