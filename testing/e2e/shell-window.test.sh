#!/usr/bin/env bash
# The desktop shell's real window under Xvfb and a private session bus.
#
# Run 1: the shell with an engine beside it (the real engine when it is built,
# else the stand-in qv-fake-engine): the window appears at 940×660 titled
# Quorvantix with the built-in icon, the page loads from the internal scheme
# (decompressed from the program's embedded table), desktop_state answers
# with engineReady true, a fetch to another origin and an inline script are
# refused by the security policy, copy-qq reaches the clipboard, an unknown
# action is refused, and SIGTERM closes the application, stops the engine and
# keeps the window size.
# Run 2: without an engine and with a stored size: the window still opens, at
# the stored size, and the page sees the start failure.
# A screenshot of run 1 is left in $QV_BUILD_DIR/e2e/ for a person to look at.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build/bin
out=$build/e2e
mkdir -p "$out"

# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
[ -x "$bin/quorvantix" ] || fail "$bin/quorvantix is not built"

suite_work

start_xvfb
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export RELAY_HOME=$work/home HOME=$work/home
# No accessibility bus: the private session bus below starts no services.
export GTK_A11Y=none NO_AT_BRIDGE=1
mkdir -p "$RELAY_HOME"

# json FILE EXPR: evaluates a JavaScript expression over the parsed file (r).
json() { node -e 'const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")); const v = eval(process.argv[2]); process.stdout.write(typeof v === "string" ? v : JSON.stringify(v));' "$1" "$2"; }

# expect FILE < lines of "description<TAB>expression<TAB>expected": checks all
# expressions over the parsed file (r) in one go.
expect() {
  node -e '
    const fs = require("fs");
    const r = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
    let failed = 0;
    for (const line of fs.readFileSync(0, "utf8").split("\n")) {
      if (!line.trim()) continue;
      const [what, expr, want] = line.split("\t");
      let got;
      try { got = eval(expr); } catch (e) { got = "<" + e.message + ">"; }
      got = typeof got === "string" ? got : JSON.stringify(got);
      if (got === want) console.log("ok: " + what);
      else { console.error("FAIL: " + what + ": got \x27" + got + "\x27, expected \x27" + want + "\x27"); failed++; }
    }
    process.exit(failed ? 1 : 0);' "$1" || fail "checks of $1 failed"
}

# The shell starts the engine from the folder of its own executable, so each
# run gets a folder with a copy of the shell and the engine it should use.
app=$work/app
mkdir -p "$app"
cp "$bin/quorvantix" "$app/quorvantix"
if [ -x "$bin/quorvantix-engine" ]; then
  ln -s "$bin/quorvantix-engine" "$app/quorvantix-engine"
  engine=real
  if [ -x "$bin/fake-relay" ]; then serve_relay; fi
else
  ln -s "$bin/qv-fake-engine" "$app/quorvantix-engine"
  engine=fake
  export QV_FAKE_ENGINE="{\"log\":\"$work/engine.log\"}"
fi
echo "engine: $engine"
own_probe_port

# start NAME: starts the shell under its own session bus (one that activates
# nothing, so no desktop portal delays start-up); the report of its
# page lands in $work/NAME.json.
start() {
  rm -f "$work/$1.json"
  QUORVANTIX_E2E_REPORT=$work/$1.json QUORVANTIX_E2E_FOREIGN=http://127.0.0.1:9/ \
    dbus-run-session --config-file="$here/session-bus.conf" -- bash -c 'echo $$ >"$0"; exec "$1"' "$work/$1.pid" "$app/quorvantix" \
    >"$work/$1.log" 2>&1 &
  session=$!
  pids+=($session)
  local begin=$SECONDS
  while [ $((SECONDS - begin)) -lt 60 ]; do
    [ -s "$work/$1.json" ] && return 0
    sleep 0.2
  done
  cat "$work/$1.log" >&2
  fail "$1: the page reported nothing within 60 s"
}

# stop NAME: SIGTERM to the shell, which must end (engine stopped) within 5 s.
stop() {
  kill -TERM "$(cat "$work/$1.pid")"
  for _ in $(seq 1 50); do kill -0 "$session" 2>/dev/null || return 0; sleep 0.1; done
  fail "$1: the shell did not end within 5 s of SIGTERM"
}

# ---- run 1
start run1
r=$work/run1.json
tab=$'\t'
expect "$r" <<EOF
window size${tab}r.window.width + "x" + r.window.height${tab}940x660
window title${tab}r.window.title${tab}Quorvantix
page from the internal scheme${tab}r.page.href${tab}quorvantix-app://localhost/index.html
page title${tab}r.page.title${tab}Quorvantix
page rendered into #root${tab}r.page.rootChildren > 0${tab}true
desktop_state answers${tab}r.page.state.ok${tab}true
engine ready${tab}r.page.state.value.engineReady${tab}true
revision stamped${tab}r.page.state.value.revision >= 1${tab}true
fetch to another origin refused${tab}r.page.fetchRefused${tab}true
inline script refused${tab}r.page.inlineRan${tab}false
unknown action refused${tab}r.page.unknown.ok === false && r.page.unknown.error.includes("action")${tab}true
EOF
check "X window seen from outside" \
  "$(xwininfo -root -tree | grep -c '"Quorvantix".*940x660' || true)" "1"
qq=$(json "$r" 'r.page.state.value.qq || ""')
if [ -n "$qq" ]; then
  check "copy-qq answered" "$(json "$r" 'r.page.copy.ok')" "true"
  check "copy-qq on the clipboard" "$(timeout 5 xclip -o -selection clipboard)" "$qq"
else
  check "copy-qq without a qq" "$(json "$r" 'r.page.copy.error')" "暂时没有可复制的内容"
fi
# The window's icon is the built-in 32 x 32 image, pixel for pixel: the
# property's values against the icon file's RGBA bytes as ARGB numbers.
wid=$(xwininfo -root -tree | grep '"Quorvantix".*940x660' | awk '{ print $1; exit }')
icon_prop=$(xprop -id "$wid" -notype -f _NET_WM_ICON 32c _NET_WM_ICON | sed 's/^[^=]*= //')
icon_file=$(convert "$here/../../desktop/icons/32x32.png" -depth 8 rgba:- | od -An -v -tu1 |
  awk '{ for (i = 1; i <= NF; i++) b[n++] = $i }
       END { printf "32, 32"; for (i = 0; i < n; i += 4) printf ", %.0f", b[i+3] * 16777216 + b[i] * 65536 + b[i+1] * 256 + b[i+2] }')
check "window icon: the built-in 32x32 pixels" "$([ "$icon_prop" = "$icon_file" ] && echo same || echo "differs: ${icon_prop:0:40}")" same
import -window root "$out/shell-window.png" && echo "screenshot: $out/shell-window.png"
engine_pid=$(pgrep -f "^$app/quorvantix-engine" || true)
check "engine running beside the shell" "$([ -n "$engine_pid" ] && echo yes)" "yes"
stop run1
check "engine ended with the shell" "$(kill -0 "$engine_pid" 2>/dev/null && echo alive || echo gone)" "gone"
if [ "$engine" = fake ]; then
  check "engine saw the end of its input" "$(tail -n1 "$work/engine.log")" "EOF"
fi
state_file=$XDG_CONFIG_HOME/com.quorvantix.client/window-state.json
check "window size kept" "$(json "$state_file" 'r.main.width + "x" + r.main.height')" "940x660"

# ---- run 2: no engine, stored size
rm "$app/quorvantix-engine"
printf '{"main":{"width":1000,"height":700,"maximized":false,"fullscreen":false}}\n' >"$state_file"
start run2
r=$work/run2.json
expect "$r" <<EOF
stored size restored${tab}r.window.width + "x" + r.window.height${tab}1000x700
engine not ready${tab}r.page.state.value.engineReady${tab}false
start failure shown${tab}r.page.state.value.engineError${tab}客户端服务没能启动，请重新安装或联系客服。
EOF
stop run2
echo "shell window: all checks passed"
