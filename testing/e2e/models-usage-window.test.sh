#!/usr/bin/env bash
# The Models and Usage pages in the real window: the real shell and engine
# under Xvfb and a private session bus, the fake relay on the build's test
# origin and a stand-in claude command in the home.
#
# Claude Code is connected through an install link, then the page is driven
# from outside through the accessibility bus (lib/page-tree.py reads it,
# lib/page-press.py presses its buttons): 可用模型 lists the fake's catalog by
# vendor, a model set as the default lands in Claude Code's settings and the
# engine's model preferences, and 用量与日志 shows the fake's usage. Screenshots
# of both pages are left in $QV_BUILD_DIR/e2e/ for a person to look at.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
python=/usr/bin/python3 # the system's, which has the GObject bindings

# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
on_fail() {
  [ -n "${DISPLAY:-}" ] && import -window root "$build/e2e/models-usage-window-failed.png" 2>/dev/null &&
    echo "screenshot: $build/e2e/models-usage-window-failed.png" >&2
}
for program in quorvantix quorvantix-engine fake-relay; do
  [ -x "$bin/$program" ] || fail "$bin/$program is not built"
done
if [ -z "${QV_MODELS_SESSION:-}" ]; then
  QV_MODELS_SESSION=1 exec dbus-run-session --config-file="$here/session-bus.conf" -- bash "$0" "$@"
fi

suite_work
mkdir -p "$build/e2e"

page() { # page DESCRIPTION TEXT... [--absent TEXT...]: waits until the page shows it
  local what=$1
  shift
  "$python" "$here/lib/page-tree.py" --timeout 30 --wait "$@" >"$work/page.txt" 2>"$work/page-tree.log" ||
    fail "the page: $what"
  echo "ok: the page: $what (${SECONDS}s)"
}
press() { # press NAME: presses the page's button of that accessible name
  "$python" "$here/lib/page-press.py" --timeout 30 "$1" 2>"$work/page-press.log" || fail "pressing $1"
}
shot() {
  sleep 0.5 # the page's own fades end first
  import -window root "$build/e2e/$1.png" && echo "screenshot: $build/e2e/$1.png"
}

start_xvfb
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export RELAY_HOME=$work/home HOME=$work/home
mkdir -p "$HOME/.local/bin"
printf '#!/bin/sh\necho "2.1.0 (Claude Code)"\n' >"$HOME/.local/bin/claude"
chmod 755 "$HOME/.local/bin/claude"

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
page "the home with the local claude found" "去网页接上 · Claude Code"

ticket=$(curl -sf -X POST -d '{"agent":"claude"}' "$origin/__fake/ticket" | node -pe 'JSON.parse(require("fs").readFileSync(0, "utf8")).ticket')
timeout 15 "$app/quorvantix" "quorvantix://install?ticket=$ticket&agent=claude" ||
  fail "the second launch did not hand the link over"
page "Claude Code connected" "能用了" "打开命令行 · Claude Code" --absent "准备好了"

press "可用模型"
page "the catalog by vendor with the line's default" "Anthropic · Claude" "Zhipu · 智谱 GLM" "Claude Opus 4.1" \
  "当前默认主模型：claude-sonnet-4-5" "200K 上下文" "复制模型 ID glm-4.6"
shot models-window
press "设为默认 · Claude Opus 4.1"
page "the new default" "当前默认主模型：claude-opus-4-1" "设为默认 · Claude Sonnet 4.5"
model=$(node -pe 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).env.ANTHROPIC_MODEL' "$HOME/.claude/settings.json")
check "Claude Code's default model" "$model" claude-opus-4-1
grep -q '"claude-opus-4-1"' "$HOME/.quorvantix/model-prefs.json" || fail "the model preferences do not name claude-opus-4-1"
echo "ok: the model preferences name it (${SECONDS}s)"

press "用量与日志"
page "the fake's usage" "¥3.20" "123.5K" "输入 100.0K · 输出 23.5K" "平均每次 2.9K tokens" "claude-sonnet-4-5" "2.3s" \
  "2026-12-14 30 次请求" "2026-12-15 12 次请求"
shot usage-window

kill -TERM "$shell_pid"
for _ in $(seq 1 50); do kill -0 "$shell_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$shell_pid" 2>/dev/null && fail "the shell did not end within 5 s of SIGTERM"
echo "models and usage in the real window: all checks passed"
