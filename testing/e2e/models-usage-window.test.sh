#!/usr/bin/env bash
# The Models and Usage pages in the real window: the real shell and engine
# under Xvfb and a private session bus, the fake relay on the build's test
# origin and a stand-in claude command in the home.
#
# Claude Code is connected through an install link, then the page is driven
# from outside through the accessibility bus (lib/page-tree.py reads it,
# lib/page-press.py presses its buttons): 可用模型 lists the fake's catalog by
# vendor, a model set as the default lands in Claude Code's settings and the
# engine's model preferences, and 用量与日志 shows the fake's usage. A screen
# reader's walk of the usage page (every node's role asked in turn) leaves the
# page alive. Then the page's web process is killed: the shell says so in its
# log and loads the page again, which shows the engine's state as before; a
# second death right after that reload gets the stopped page instead, whose
# link brings the page back. Screenshots of both pages are left in
# $QV_BUILD_DIR/e2e/ for a person to look at.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
# shellcheck source=lib/window-page.sh
. "$here/lib/window-page.sh"
window_suite models-usage-window "$@"

home_with_claude

start_window
page "the home with the local claude found" "去网页接上 · Claude Code"

connect_claude "能用了" "打开命令行 · Claude Code" --absent "准备好了"

press_enabled "可用模型"
page "the catalog by vendor with the line's default" "Anthropic · Claude" "Zhipu · 智谱 GLM" "Claude Opus 4.1" \
  "当前默认主模型：claude-sonnet-4-5" "200K 上下文" "复制模型 ID glm-4.6"
shot models-window
press_enabled "设为默认 · Claude Opus 4.1"
page "the new default" "当前默认主模型：claude-opus-4-1" "设为默认 · Claude Sonnet 4.5"
model=$(node -pe 'JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).env.ANTHROPIC_MODEL' "$HOME/.claude/settings.json")
check "Claude Code's default model" "$model" claude-opus-4-1
grep -q '"claude-opus-4-1"' "$HOME/.quorvantix/model-prefs.json" || fail "the model preferences do not name claude-opus-4-1"
echo "ok: the model preferences name it (${SECONDS}s)"

press_enabled "用量与日志"
page "the fake's usage" "¥3.20" "123.5K" "输入 100.0K · 输出 23.5K" "平均每次 2.9K tokens" "claude-sonnet-4-5" "2.3s" \
  "2026-12-14 30 次请求" "2026-12-15 12 次请求"
shot usage-window

# The walk is of a page that shows nothing new: the notice of the new default
# hides itself a few seconds after it came, and a walk still going then (the
# walk asks every node in turn, which on a busy machine takes that long) would
# meet the notice's nodes gone.
page "the usage page without the notice of the new default" "最近请求日志" --absent "关闭提示"
"$python" "$here/lib/page-tree.py" --roles >"$work/roles.txt" 2>"$work/page-tree.log" ||
  fail "the walk of the usage page's roles did not finish"
grep -q "| 时间$" "$work/roles.txt" || fail "the walk of the usage page did not reach its request table's header"
page "the usage page after a screen reader's walk" "最近请求日志" "claude-sonnet-4-5"

web=$(web_process)
[ -n "$web" ] || fail "no web process under the shell"
kill -9 "$web"
wait_for "the shell's line on the ended web process" grep -q "页面进程意外结束（崩溃），正在重新载入页面" "$work/shell.log"
page "the page back with the engine's state" "能用了" "打开命令行 · Claude Code"

web=$(web_process)
[ -n "$web" ] || fail "no new web process under the shell"
kill -9 "$web"
page "the stopped page after a second death" "页面停止了运行" "重新载入页面"
grep -q "改为显示停止页面" "$work/shell.log" || fail "the shell did not log the second death"
shot page-stopped-window
press "重新载入页面"
page "the page back from the stopped page" "能用了" "打开命令行 · Claude Code" --absent "页面停止了运行"

end_window "models and usage"
