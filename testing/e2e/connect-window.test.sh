#!/usr/bin/env bash
# A connection from the service's website in the real window: the real shell
# and the real engine under Xvfb and a private session bus, the fake relay on
# the build's test origin, and a stand-in claude command in the home.
#
# The running window is handed an install link with a ticket the fake relay
# minted. The page is read from outside through the accessibility bus
# (lib/page-tree.py): it shows the connecting banner while the relay holds the
# claim, the success dialog while it holds the catalog load, then the notice
# toast and a connected Claude Code card with the account's balance. The
# engine's written settings and the relay's request log are checked as well.
# A screenshot of the end is left in $QV_BUILD_DIR/e2e/ for a person to look at.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
origin=http://127.0.0.1:47380
python=/usr/bin/python3 # the system's, which has the GObject bindings

# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
on_fail() {
  [ -n "${DISPLAY:-}" ] && import -window root "$build/e2e/connect-window-failed.png" 2>/dev/null &&
    echo "screenshot: $build/e2e/connect-window-failed.png" >&2
}
for program in quorvantix quorvantix-engine fake-relay; do
  [ -x "$bin/$program" ] || fail "$bin/$program is not built"
done

# The whole run shares one private session bus that activates nothing; the
# accessibility bus is started by hand below.
if [ -z "${QV_CONNECT_SESSION:-}" ]; then
  QV_CONNECT_SESSION=1 exec dbus-run-session --config-file="$here/session-bus.conf" -- bash "$0" "$@"
fi

suite_work
mkdir -p "$build/e2e"

# page DESCRIPTION TEXT... [--absent TEXT...]: waits until the page shows it.
page() {
  local what=$1
  shift
  "$python" "$here/lib/page-tree.py" --timeout 30 --wait "$@" >"$work/page.txt" 2>"$work/page-tree.log" ||
    fail "the page: $what"
  echo "ok: the page: $what (${SECONDS}s)"
}
fake() { # fake OPERATION [BODY]: a call of the fake relay's control API
  curl -sf -X POST -d "${2:-"{}"}" "$origin/__fake/$1"
}
# requested PATH: whether the relay has seen a request to PATH.
requested() {
  curl -sf "$origin/__fake/requests" |
    node -e 'const r = JSON.parse(require("fs").readFileSync(0, "utf8")); process.exit(r.some((q) => q.path === process.argv[1]) ? 0 : 1)' "$1"
}

ports_free 47391 47380

start_xvfb
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export RELAY_HOME=$work/home HOME=$work/home
mkdir -p "$HOME/.local/bin"
# The tool manager finds claude in ~/.local/bin and asks it for its version.
printf '#!/bin/sh\necho "2.1.0 (Claude Code)"\n' >"$HOME/.local/bin/claude"
chmod 755 "$HOME/.local/bin/claude"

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
page "a fresh home with the local claude found" "去网页接上 · Claude Code" "命令行2.1.0" \
  --absent "余额 ¥88.50"

ticket=$(fake ticket '{"agent":"claude"}' | node -pe 'JSON.parse(require("fs").readFileSync(0, "utf8")).ticket')
fake script '{"method":"POST","path":"/api/install/claim","hold":true,"times":1}' >/dev/null
fake script '{"method":"GET","path":"/api/install/catalog","hold":true,"times":1}' >/dev/null
# A second launch hands the link to the running window and exits.
timeout 15 "$app/quorvantix" "quorvantix://install?ticket=$ticket&agent=claude" ||
  fail "the second launch did not hand the link over"

# release PATH: lets the held request to PATH go on once it is being held.
release() {
  wait_for "a request to $1" requested "$1"
  sleep 0.3 # from recorded to held takes no time, but it is not the same instant
  fake release >/dev/null
}
page "the connecting banner while the claim is held" "正在帮你接上 Claude Code……" --absent "准备好了"
claims=$(curl -sf "$origin/__fake/requests" |
  node -e 'const r = JSON.parse(require("fs").readFileSync(0, "utf8")); console.log(r.filter((q) => q.path === "/api/install/claim" && JSON.parse(q.body).token === process.argv[1]).length)' "$ticket")
check "the ticket claimed once" "$claims" 1
release /api/install/claim
page "the success dialog while the catalog loads" "准备好了" "已完成" "打开 Claude Code" \
  --absent "正在帮你接上 Claude Code……"
release /api/install/catalog
# The toast hides itself 4.5 s after it shows, so it is looked for first.
page "the notice toast" "Claude Code 已经接上，可以打开使用了。" --absent "准备好了"
page "the connected card with its model block and the balance" "能用了" "打开命令行 · Claude Code" \
  "Claude Code 模型模式" "余额 ¥88.50" --absent "去网页接上 · Claude Code"

key=$(fake key '{"agent":"claude"}' | node -pe 'JSON.parse(require("fs").readFileSync(0, "utf8")).key')
# Compared without printing the key.
settings=$(KEY=$key node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  console.log(s.env.ANTHROPIC_BASE_URL + " " + (s.env.ANTHROPIC_AUTH_TOKEN === process.env.KEY ? "key" : "another key"));' \
  "$HOME/.claude/settings.json")
check "the engine wrote the relay connection" "$settings" "$origin key"

import -window root "$build/e2e/connect-window.png" && echo "screenshot: $build/e2e/connect-window.png"
kill -TERM "$shell_pid"
for _ in $(seq 1 50); do kill -0 "$shell_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$shell_pid" 2>/dev/null && fail "the shell did not end within 5 s of SIGTERM"
echo "connection in the real window: all checks passed"
