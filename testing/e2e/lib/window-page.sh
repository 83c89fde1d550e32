# What the suites share that drive the real page in the real window against
# the real engine and the fake relay; sourced after lib/suite.sh, with $bin,
# $here and $work set and the suite inside its own session bus.
#
#   page WHAT TEXT... [--absent TEXT...]   waits until the page shows it
#   press NAME                            activates the control of that name
#   fake OPERATION [BODY]                 a call of the fake relay's control API
#   start_window                          the accessibility bus, the fake relay
#                                         and the shell with the real engine
#                                         beside it; sets $app and $shell_pid
#   stop_window                           ends the shell, which must end in 5 s

origin=http://127.0.0.1:47380
python=/usr/bin/python3 # the system's, which has the GObject bindings

page() {
  local what=$1
  shift
  "$python" "$here/lib/page-tree.py" --timeout 60 --wait "$@" >"$work/page.txt" 2>"$work/page-tree.log" ||
    fail "the page: $what"
  echo "ok: the page: $what (${SECONDS}s)"
}

press() {
  "$python" "$here/lib/page-tree.py" --timeout 60 --press "$1" >/dev/null 2>"$work/page-tree.log" ||
    fail "no control named '$1' to press"
}

fake() {
  curl -sf -X POST -d "${2:-"{}"}" "$origin/__fake/$1"
}

start_window() {
  local program
  for program in quorvantix quorvantix-engine fake-relay; do
    [ -x "$bin/$program" ] || fail "$bin/$program is not built"
  done
  ports_free 47391 47380
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/a11y.log" 2>&1 &
  pids+=($!)
  "$bin/fake-relay" >"$work/relay.log" 2>&1 &
  pids+=($!)
  wait_for "the fake relay" test -s "$work/relay.log"
  grep -q "listening" "$work/relay.log" || fail "the fake relay did not start"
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
