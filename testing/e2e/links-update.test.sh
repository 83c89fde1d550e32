#!/usr/bin/env bash
# Deep links, the single-instance hand-over, the local probe and the
# self-update of the real shell, under Xvfb and a private session bus, with
# the stand-in engine qv-fake-engine logging every request it receives.
#
# Run 1: the shell started with an install link sends connect-ticket once;
# the probe answers 204 on its fixed port 47391 with CORS for the service
# origin only (this run takes its turn on the port with every other program
# of this machine that tests it; the later runs use ports of their own); xdg-open of a
# link (through the desktop entry that desktop/install-scheme.sh installs)
# reaches the running shell, a launch with an unknown option is refused
# with status 2 and hands nothing over, and a second launch hands over only
# its quorvantix: arguments and exits; the desktop entry that
# `cmake --install` writes for a folder named "My Apps/Quor $vantix"
# validates and opens links too.
# Run 1b: the same hand-over with no session bus reachable.
# Run 2: an update signed for another version is refused; the shell and its
# engine keep running.
# Run 3: an update signed with the build's key replaces the programs, and
# nothing else of their shared folder, and restarts the shell, which takes
# over the session-bus name again, answers the probe and receives links.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
root=$(cd "$(dirname "$0")/../.." && pwd)

# shellcheck source=lib/suite.sh
. "$root/testing/e2e/lib/suite.sh"
[ -x "$bin/quorvantix" ] || fail "$bin/quorvantix is not built"
[ -x "$bin/qv-fake-engine" ] || fail "$bin/qv-fake-engine is not built"
[ -x "$bin/fake-relay" ] || fail "$bin/fake-relay is not built"
key=$build/update-signing/update.key
[ -f "$key" ] || fail "$key is missing (the dev preset makes it)"

# Everything below shares one private session bus, so that second launches
# find the first one. The bus activates no services: this bare session has no
# desktop portal backend, and GTK would wait 25 s for one at every start.
if [ -z "${QV_LINKS_SESSION:-}" ]; then
  QV_LINKS_SESSION=1 exec dbus-run-session --config-file="$root/testing/e2e/session-bus.conf" -- bash "$0" "$@"
fi

suite_work

start_xvfb
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export RELAY_HOME=$work/home HOME=$work/home
# The bare session has no accessibility bus either.
export GTK_A11Y=none
mkdir -p "$RELAY_HOME"

# The install folder: the shell and the engine side by side.
app=$work/app/bin
mkdir -p "$app"
cp "$bin/quorvantix" "$app/quorvantix"
cp "$bin/qv-fake-engine" "$app/quorvantix-engine"
# The folder is a shared one: another program lives beside ours.
printf '#!/bin/sh\necho other\n' >"$app/other-tool"
log=$work/engine.log
export QV_FAKE_ENGINE="{\"log\":\"$log\"}"
touch "$log"
"$root/desktop/install-scheme.sh" "$app/quorvantix"
check "scheme handler registered" "$(xdg-mime query default x-scheme-handler/quorvantix)" \
  quorvantix.desktop

# count PATTERN: request lines of the engine log that match.
count() { grep -c -- "$1" "$log" || true; }
probe_port=47391
probe() { curl -s -o /dev/null -w '%{http_code}' "$@" "http://127.0.0.1:$probe_port/hello"; }
# holds_probe_port PID: the process has the listening socket of the probe's port.
holds_probe_port() {
  local inode
  inode=$(awk -v port=":$(printf '%04X' "$probe_port")" \
    'substr($2, length($2) - 4) == port && $4 == "0A" { print $10; exit }' /proc/net/tcp)
  [ -n "$inode" ] && ls -l "/proc/$1/fd" 2>/dev/null | grep -q "socket:\[$inode\]"
}
shell_pid=
start() { # start [ENV=VALUE...]: the first instance, started with an install link
  env "$@" "$app/quorvantix" 'quorvantix://install?ticket=ticket-one&agent=claude' \
    >>"$work/shell.log" 2>&1 &
  shell_pid=$!
  pids+=($shell_pid)
}
stop() {
  kill -TERM "$shell_pid"
  for _ in $(seq 1 50); do kill -0 "$shell_pid" 2>/dev/null || return 0; sleep 0.1; done
  fail "the shell did not end within 5 s of SIGTERM"
}

# ---- run 1
fixed_ports 47391
start
wait_for "the start link reaching the engine" grep -q '"ticket":"ticket-one"' "$log"
check "start link sent once as connect-ticket" \
  "$(count '"action":"connect-ticket","agent":"claude"')" 1
wait_for "the probe answering 204" output_is 204 probe
headers=$(curl -si -H 'Origin: http://127.0.0.1:47380' http://127.0.0.1:47391/hello | tr -d '\r')
check "probe CORS for the service origin" \
  "$(grep -c '^Access-Control-Allow-Origin: http://127.0.0.1:47380$' <<<"$headers")" 1
check "probe refuses a foreign origin" "$(probe -H 'Origin: https://evil.example')" 403
check "probe refuses another path" \
  "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$probe_port/other")" 404

timeout 15 xdg-open 'quorvantix://open' || fail "xdg-open did not hand the link over"
wait_for "the opened link reaching the engine" output_is 1 count '"action":"home"'
# An unknown option refuses the whole launch before anything is handed over.
status=0
timeout 15 "$app/quorvantix" --flag 'quorvantix:install?ticket=ticket-flag&agent=codex' 2>"$work/flag.err" ||
  status=$?
check "a launch with an unknown option ends with status 2" "$status" 2
grep -q '^用法：quorvantix ' "$work/flag.err" || fail "the refused launch printed no usage"
timeout 15 "$app/quorvantix" notes.txt QUORVANTIX://open 'quorvantix:install?ticket=ticket-two&agent=codex' \
  'quorvantix://bogus' || fail "the second launch did not end cleanly"
wait_for "the handed-over link reaching the engine" grep -q '"ticket":"ticket-two"' "$log"
sleep 0.5
check "second launch: one connect-ticket" "$(count '"ticket":"ticket-two"')" 1
check "the refused launch handed nothing over" "$(count '"ticket":"ticket-flag"')" 0
check "second launch: the upper-case argument is no link" "$(count '"action":"home"')" 1
# The programs installed by `cmake --install` into a folder with a space and
# a "$" in its name, their entry the only handler: a desktop's opener (here
# gio, which xdg-open uses in a GNOME session) starts the installed program
# with the link, and it hands the link to the running instance.
prefix="$work/My Apps/Quor \$vantix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "cmake --install failed"
check "the installed entry validates" "$(desktop-file-validate "$prefix/share/applications/quorvantix.desktop" 2>&1)" ""
env XDG_DATA_HOME="$work/none" XDG_CONFIG_HOME="$work/none" XDG_DATA_DIRS="$prefix/share:/usr/share" \
  XDG_CURRENT_DESKTOP=GNOME timeout 15 xdg-open 'quorvantix://open' ||
  fail "xdg-open did not start the installed program"
wait_for "the link through the installed entry reaching the engine" output_is 2 count '"action":"home"'
kill -0 "$shell_pid" || fail "the first instance ended"
stop
check "engine stopped with the shell" "$(tail -n1 "$log")" EOF
# The fixed port's turn ends here: the runs below use ports of their own.
exec 8>&-
own_probe_port

# ---- run 1b: no session bus reachable; the shell's own lock keeps one
# instance, and the second launch hands its link over through its socket.
nobus=DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-bus
: >"$log"
start "$nobus"
wait_for "the start link reaching the engine without a bus" grep -q '"ticket":"ticket-one"' "$log"
env "$nobus" timeout 15 "$app/quorvantix" 'quorvantix:install?ticket=ticket-nobus&agent=codex' ||
  fail "the second launch without a bus did not end cleanly"
wait_for "the link of the second launch reaching the engine" grep -q '"ticket":"ticket-nobus"' "$log"
sleep 0.5
check "without a bus: the handed-over link sent once" "$(count '"ticket":"ticket-nobus"')" 1
check "without a bus: one window" "$(xwininfo -root -tree | grep -c '"Quorvantix".*940x660' || true)" 1
check "without a bus: one engine" "$(pgrep -fc "^$app/quorvantix-engine" || true)" 1
stop

# ---- the update feed on a test origin of the suite's own
site=$work/site
mkdir -p "$site/client-dist/updates/stable" "$work/new"
cp "$bin/quorvantix" "$work/new/quorvantix"
cp "$bin/qv-fake-engine" "$work/new/quorvantix-engine"
echo "release 99.0.0" >"$work/new/release.txt"
tar -C "$work/new" -czf "$site/pkg.tar.gz" .
feed() { # feed SIGNED_FOR: the feed offers 99.0.0, signed as SIGNED_FOR
  rm -f "$work/pkg.minisig"
  minisign -S -s "$key" -m "$site/pkg.tar.gz" -x "$work/pkg.minisig" -t "version:$1" >/dev/null
  printf '{"version":"99.0.0","notes":"e2e","pub_date":"2026-01-01T00:00:00Z","platforms":{"linux-x86_64":{"url":"%s/pkg.tar.gz","signature":"%s"}}}\n' \
    "$origin" "$(base64 -w0 "$work/pkg.minisig")" >"$site/client-dist/updates/stable/latest.json"
}
serve_relay --files "$site"
token=$RANDOM$RANDOM
echo "$token" >"$site/token"
check "the feed server" "$(curl -sf "$origin/token")" "$token"
# Nothing outside the folder is served, neither by dot-dot nor through a link.
echo "outside $token" >"$work/outside"
ln -s "$work/outside" "$site/link"
for path in /../outside /%2e%2e/outside /client-dist/..%2f..%2foutside /link; do
  check "the feed server refuses $path" \
    "$(curl -s --path-as-is -o /dev/null -w '%{http_code}' "$origin$path")" 404
done

# ---- run 2: signed for another version
feed 98.0.0
: >"$log"
start QUORVANTIX_E2E_UPDATE=99.0.0 QUORVANTIX_E2E_UPDATE_LOG="$work/update.log"
wait_for "the update outcome" test -s "$work/update.log"
check "update signed for another version refused" "$(cat "$work/update.log")" \
  "更新下载或签名校验失败，当前版本已保留"
check "shell still running" "$(kill -0 "$shell_pid" && echo yes)" yes
check "engine still running" "$(probe)" 204
[ ! -e "$app/release.txt" ] || fail "the refused package was installed"
stop

# ---- run 3: a good update installs and restarts
feed 99.0.0
: >"$log"
rm -f "$work/update.log"
start QUORVANTIX_E2E_UPDATE=99.0.0 QUORVANTIX_E2E_UPDATE_LOG="$work/update.log"
wait_for "the new release in the install folder" test -e "$app/release.txt"
wait_for "the old engine stopped" grep -q '^EOF$' "$log"
# The old program still releases its bus name after its engine has stopped.
wait_for "the shell replacing itself" output_is "$app/quorvantix" readlink "/proc/$shell_pid/exe"
# The probe port must be the restarted shell's, not another program's.
wait_for "the restarted shell listening on the probe port" holds_probe_port "$shell_pid"
wait_for "the restarted shell's probe answering 204" output_is 204 probe
timeout 15 xdg-open 'quorvantix://install?ticket=ticket-three&agent=claude' ||
  fail "xdg-open did not reach the restarted shell"
wait_for "the link reaching the restarted shell's engine" grep -q '"ticket":"ticket-three"' "$log"
sleep 0.5
check "the restarted shell sent the link once" "$(count '"ticket":"ticket-three"')" 1
check "nothing left beside the install folder" "$(ls -A "$work/app")" bin
check "the update kept the other program" "$(ls -A "$app" | tr '\n' ' ')" \
  "other-tool quorvantix quorvantix-engine release.txt "
check "the other program unchanged" "$(sh "$app/other-tool")" other
stop
echo "links, probe and update: all checks passed"
