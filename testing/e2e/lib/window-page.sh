# What the suites share that drive the real page in the real window against
# the real engine and the fake relay; sourced after lib/suite.sh, with $build,
# $bin and $here set.
#
#   window_suite NAME "$@"               the suite's own private session bus
#                                         (the script runs again inside it),
#                                         its work folder, and screenshots of
#                                         a failure named after NAME
#   fresh_home                            a display, the XDG folders and an
#                                         empty home in $work
#   home_with_claude                      the same with a stand-in claude
#                                         command in ~/.local/bin
#   home_snapshot [PATH...]               every entry of the home but the
#                                         engine's own data folder: kind, mode,
#                                         link target and each file's digest
#                                         (none for the given paths)
#   mint_ticket AGENT                     prints a ticket the fake relay minted
#                                         for the agent
#   hand_link TICKET                      a second launch hands the running
#                                         window the install link of Claude
#                                         Code with that ticket
#   connect_claude TEXT... [--absent ...] mint_ticket and hand_link, then waits
#                                         for the connected card's texts
#   restore_all                           on the Settings page: the restore of
#                                         all settings, confirmed
#   shot NAME                             once the page's fades have ended, a
#                                         screenshot $build/e2e/NAME.png
#   end_window TITLE                      the screenshot of the end, the shell
#                                         stopped, the suite's last line
#   page WHAT TEXT... [--absent TEXT...]   waits until the page shows it
#   shown WHAT TEXT... [--absent TEXT...]  waits until the shell's record of the
#                                         page's text ($QUORVANTIX_E2E_SHOWN,
#                                         set before start_window) has a state
#                                         that shows it, at or after the state
#                                         the last shown found: for states that
#                                         pass by themselves
#   press NAME                            activates the control of that name
#   press_enabled NAME                    waits until the control of that name
#                                         is enabled and takes the focus, then
#                                         activates it
#   fake OPERATION [BODY]                 a call of the fake relay's control API
#   start_window                          the accessibility bus, the fake relay
#                                         on a port of its own ($origin) and the
#                                         shell with the real engine beside it,
#                                         its probe on a port of its own; sets
#                                         $app and $shell_pid
#   stop_window                           ends the shell, which must end in 5 s

python=/usr/bin/python3 # the system's, which has the GObject bindings

page() {
  local what=$1
  shift
  "$python" "$here/lib/page-tree.py" --timeout 60 --wait "$@" >"$work/page.txt" 2>"$work/page-tree.log" ||
    fail "the page: $what"
  echo "ok: the page: $what (${SECONDS}s)"
}

shown_at=0
shown() {
  local what=$1
  shift
  shown_at=$("$python" "$here/lib/page-shown.py" "${QUORVANTIX_E2E_SHOWN:?set before start_window}" \
    --from "$shown_at" --timeout 60 --wait "$@" 2>"$work/page-shown.log") || fail "the page: $what"
  echo "ok: the page: $what (${SECONDS}s)"
}

press() {
  "$python" "$here/lib/page-tree.py" --timeout 60 --press "$1" >/dev/null 2>"$work/page-tree.log" ||
    fail "no control named '$1' to press"
}

press_enabled() {
  "$python" "$here/lib/page-press.py" --timeout 60 "$1" 2>"$work/page-press.log" || fail "pressing $1"
}

fake() {
  curl -sf -X POST -d "${2:-"{}"}" "$origin/__fake/$1"
}

start_window() {
  local program
  for program in quorvantix quorvantix-engine fake-relay; do
    [ -x "$bin/$program" ] || fail "$bin/$program is not built"
  done
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/a11y.log" 2>&1 &
  pids+=($!)
  serve_relay
  own_probe_port
  app=$work/app
  mkdir -p "$app"
  cp "$bin/quorvantix" "$app/quorvantix"
  ln -s "$bin/quorvantix-engine" "$app/quorvantix-engine"
  "$app/quorvantix" >"$work/shell.log" 2>&1 &
  shell_pid=$!
  pids+=($shell_pid)
}

stop_window() {
  local _
  kill -TERM "$shell_pid"
  for _ in $(seq 1 50); do kill -0 "$shell_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$shell_pid" 2>/dev/null && fail "the shell did not end within 5 s of SIGTERM"
  return 0
}

window_suite() {
  suite_name=$1
  shift
  if [ -z "${QV_WINDOW_SESSION:-}" ]; then
    # One private session bus for the whole run that activates nothing; the
    # accessibility bus is started by hand in start_window.
    QV_WINDOW_SESSION=1 exec dbus-run-session --config-file="$here/session-bus.conf" -- bash "$0" "$@"
  fi
  suite_work
  mkdir -p "$build/e2e"
}

on_fail() {
  [ -n "${DISPLAY:-}" ] && import -window root "$build/e2e/$suite_name-failed.png" 2>/dev/null &&
    echo "screenshot: $build/e2e/$suite_name-failed.png" >&2
}

fresh_home() {
  start_xvfb
  export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
  export RELAY_HOME=$work/home HOME=$work/home
  mkdir -p "$HOME"
}

home_with_claude() {
  fresh_home
  mkdir -p "$HOME/.local/bin"
  # The tool manager finds claude in ~/.local/bin and asks it for its version.
  printf '#!/bin/sh\necho "2.1.0 (Claude Code)"\n' >"$HOME/.local/bin/claude"
  chmod 755 "$HOME/.local/bin/claude"
  # The Claude desktop app's configuration folders, as a home where the app
  # has run has them: the connection writes the app's gateway files there,
  # and the restore removes them again and leaves the folders.
  mkdir -p "$HOME/Library/Application Support/Claude" \
    "$HOME/Library/Application Support/Claude-3p/configLibrary"
}

home_snapshot() {
  local skip=() path
  for path in "$@"; do skip+=(-path "./$path" -prune -o); done
  (cd "$HOME" && find . -path ./.quorvantix -prune -o -printf '%y %m %p %l\n' | sort &&
    find . -path ./.quorvantix -prune -o "${skip[@]}" -type f -print0 | sort -z | xargs -0 -r sha256sum)
}

mint_ticket() {
  fake ticket "{\"agent\":\"$1\"}" | node -pe 'JSON.parse(require("fs").readFileSync(0, "utf8")).ticket'
}

hand_link() {
  # A second launch hands the link to the running window and exits.
  timeout 15 "$app/quorvantix" "quorvantix://install?ticket=$1&agent=claude" ||
    fail "the second launch did not hand the link over"
}

connect_claude() {
  hand_link "$(mint_ticket claude)"
  page "the connected card" "$@"
}

restore_all() {
  press "全部恢复设置"
  page "the restore confirmation" "全部恢复" "先不"
  press "全部恢复"
  page "the dialog closed after the restore" "全部恢复设置" --absent "先不"
}

shot() {
  sleep 0.5 # the page's own fades end first
  import -window root "$build/e2e/$1.png" && echo "screenshot: $build/e2e/$1.png"
}

end_window() {
  import -window root "$build/e2e/$suite_name.png" && echo "screenshot: $build/e2e/$suite_name.png"
  stop_window
  echo "$1 in the real window: all checks passed"
}

# web_process: the page's web process, below the shell (a sandbox may stand
# between them).
web_process() {
  local p q
  for p in $(pgrep -x WebKitWebProces); do
    q=$p
    while [ "${q:-1}" -gt 1 ]; do
      [ "$q" = "$shell_pid" ] && { echo "$p"; return 0; }
      q=$(ps -o ppid= -p "$q" | tr -d ' ')
    done
  done
}
