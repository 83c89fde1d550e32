# What the window suites share; sourced after `set -euo pipefail`.
#
#   fail MESSAGE             ends the suite; runs on_fail when the suite defines
#                            it, then prints the tail of every *.log in $work
#   check WHAT ACTUAL WANT   one check
#   wait_for WHAT CMD...     runs CMD until it succeeds, for up to 60 s
#   output_is WANT CMD...    for wait_for: CMD prints WANT (a "$(...)" in
#                            wait_for's own arguments would be read only once)
#   suite_work               makes $work, removed with the programs in $pids
#                            when the suite ends, and a runtime folder in it
#   start_xvfb               a display of the suite's own, exported as DISPLAY
#   serve_relay [ARG...]     the fake relay on a port of its own, its origin
#                            in $origin and in QUORVANTIX_TEST_ORIGIN for the
#                            programs the suite starts
#   own_probe_port           a free port for the shell's probe, in $probe_port
#                            and QUORVANTIX_TEST_PROBE_PORT
#   fixed_ports PORT...      for a suite whose subject is the product's fixed
#                            ports: waits for its turn on this machine, then
#                            the ports must be free
#   ports_free PORT...       the suite needs these loopback ports for itself

fail() {
  echo "FAIL: $*" >&2
  if declare -F on_fail >/dev/null; then on_fail || true; fi
  # What the programs printed, to tell a CI failure apart from a local one.
  local f
  for f in "${work:-/nonexistent}"/*.log; do
    [ -s "$f" ] && { echo "--- ${f##*/}:"; tail -n 20 "$f"; } >&2
  done
  exit 1
}

check() {
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
  echo "ok: $1 (${SECONDS}s)"
}

wait_for() {
  local what=$1 _
  shift
  for _ in $(seq 1 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  fail "$what did not happen within 60 s"
}

output_is() {
  local want=$1
  shift
  [ "$("$@")" = "$want" ]
}

suite_cleanup() {
  local pid _
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The page's web process can still be writing its shader cache for a moment
  # after the shell has gone.
  for _ in 1 2 3 4 5; do rm -rf "$work" 2>/dev/null && return 0; sleep 0.5; done
  rm -rf "$work" || true
}

suite_work() {
  work=$(mktemp -d)
  pids=()
  # Servers of the suite's own name these; none comes from outside.
  unset QUORVANTIX_TEST_ORIGIN QUORVANTIX_TEST_PROBE_PORT
  trap suite_cleanup EXIT
  # The shell keeps its single-instance lock in the user's runtime folder; a
  # folder of the suite's own keeps other shells on this machine out of it.
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
}

start_xvfb() {
  local _
  # -displayfd picks a free display number. A session's X server does not
  # start over when its last client goes, so this one does not either: a
  # shell that replaces itself is for a moment the display's only client,
  # gone and not yet back.
  exec 3>"$work/display"
  Xvfb -displayfd 3 -noreset -screen 0 1280x800x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  export DISPLAY=:$(head -n1 "$work/display")
}

serve_relay() {
  [ -x "$bin/fake-relay" ] || fail "$bin/fake-relay is not built"
  "$bin/fake-relay" --port 0 "$@" >"$work/relay.log" 2>&1 &
  pids+=($!)
  wait_for "the fake relay" grep -q "listening on " "$work/relay.log"
  origin=$(sed -n 's/^fake relay listening on \(http:[^ ]*\).*/\1/p' "$work/relay.log")
  [ -n "$origin" ] || fail "the fake relay did not say its origin"
  export QUORVANTIX_TEST_ORIGIN=$origin
}

own_probe_port() {
  probe_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  export QUORVANTIX_TEST_PROBE_PORT=$probe_port
}

# The lock that every suite and test of this machine takes whose subject is
# one of the fixed ports (47380 for the demo, 47391 for the website's probe).
# It lives in a folder other users share: it is made without following a
# link (a new file linked in under its name, which never replaces anything),
# opened for reading only (nothing is created or cut short through it), and
# a lock file that is a link, no plain file, or another user's is refused
# with a message rather than waited on forever.
fixed_ports() {
  local lock=${TMPDIR:-/tmp}/quorvantix-ports.lock fresh
  if [ ! -e "$lock" ] && [ ! -L "$lock" ]; then
    fresh=$(mktemp "$lock.XXXXXX") || fail "cannot make the port lock $lock"
    ln "$fresh" "$lock" 2>/dev/null || true
    rm -f "$fresh"
  fi
  if [ -L "$lock" ] || [ ! -f "$lock" ] || [ ! -O "$lock" ]; then
    fail "the port lock $lock is not a plain file of this user (owner: $(stat -c %U "$lock" 2>/dev/null)); remove it and run again"
  fi
  exec 8<"$lock"
  # What was opened is the file just checked, not one put in its place.
  [ "$(stat -L -c %d:%i /dev/fd/8)" = "$(stat -c %d:%i "$lock")" ] ||
    fail "the port lock $lock changed while it was opened; run again"
  flock 8
  ports_free "$@"
}

# ports_free PORT...: the suite needs these loopback ports for itself.
ports_free() {
  local port
  for port in "$@"; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      fail "port $port is taken by another program; this suite needs it"
    fi
  done
}
