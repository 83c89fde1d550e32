#!/usr/bin/env bash
# The page tells the truth when something fails, in the real window at its
# smallest size (680x560): the real shell and engine under Xvfb and a private
# session bus, the fake relay on the build's test origin and a stand-in
# claude command in the home.
#
# Claude Code is connected through an install link. The page's web process is
# killed while the connection's notice shows: the reloaded page does not show
# it again. From the top of the page, Tab reaches the page's content in three
# stops (the sidebar is one). Every page is shot in both themes. Then the
# relay stops: after a refresh Usage and Models still show the figures and the
# catalog they read last, say the service cannot be reached and offer to try
# again, rather than asking to connect; trying again while the relay is still
# away keeps them. Last the engine is killed: the card claims no status. Screenshots are left in $QV_BUILD_DIR/e2e/offline/.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
# shellcheck source=lib/window-page.sh
. "$here/lib/window-page.sh"
window_suite offline-window "$@"
out=$build/e2e/offline
mkdir -p "$out"

home_with_claude
mkdir -p "$XDG_CONFIG_HOME/com.quorvantix.client"
printf '{"main":{"width":680,"height":560,"maximized":false,"fullscreen":false}}\n' \
  >"$XDG_CONFIG_HOME/com.quorvantix.client/window-state.json"

start_window
page "the home with the local claude found" "去网页接上 · Claude Code"
connect_claude "能用了" "Claude Code 已经接上，可以打开使用了。"

web=$(web_process)
[ -n "$web" ] || fail "no web process under the shell"
kill -9 "$web"
wait_for "the shell's line on the ended web process" grep -q "页面进程意外结束（崩溃），正在重新载入页面" "$work/shell.log"
page "the reloaded page without the old notice" "能用了" "打开命令行 · Claude Code" --absent "Claude Code 已经接上，可以打开使用了。"
sleep 5 # longer than a notice shows
page "still no old notice" "能用了" --absent "Claude Code 已经接上，可以打开使用了。"

tab() { "$python" "$here/lib/page-tree.py" --key Tab --focused 2>"$work/page-tree.log"; }
"$python" "$here/lib/page-tree.py" --focus "首页" 2>"$work/page-tree.log" || fail "the sidebar's entry took no focus"
check "the first Tab leaves the sidebar for the header" "$(tab)" "检查更新"
second=$(tab)
case "$second" in
  "" | 首页 | 用量与日志 | 可用模型 | Skills | MCP | 提示词 | 设置 | 去网页充值 | 刷新状态与余额 | 工作区菜单* | Quorvantix* | 检查更新)
    fail "the second Tab is not in the page's content: '$second'" ;;
esac
echo "ok: the second Tab reaches the content: $second (${SECONDS}s)"

pages=(首页 用量与日志 可用模型 Skills MCP 提示词 设置)
shoot_all() {
  local theme=$1 i=0 p
  for p in "${pages[@]}"; do
    press_enabled "$p"
    sleep 1 # the page's reads settle
    shot "offline/$theme-$i-page"
    i=$((i + 1))
  done
}
press_enabled "用量与日志"
page "the fake's usage" "¥3.20" "claude-sonnet-4-5"
press_enabled "可用模型"
page "the catalog" "Anthropic · Claude"
shoot_all light
press "深色"
shoot_all dark

# The relay stops; a refresh finds the service gone.
relay=""
for p in "${pids[@]}"; do
  grep -qa fake-relay "/proc/$p/cmdline" 2>/dev/null && relay=$p
done
[ -n "$relay" ] || fail "no fake relay among the suite's programs"
kill "$relay"
press_enabled "刷新状态与余额"
press_enabled "首页"
page "the offline row" "暂时用不了"
press_enabled "用量与日志"
page "usage keeps its figures and says the service cannot be reached" \
  "暂时连不上服务，下面是上次读到的用量，可能不是最新的。" "重试" "¥3.20" "claude-sonnet-4-5" \
  --absent "接上助手后即可查看用量与日志" "前往首页接上"
shot offline/dark-usage-unreachable
press_enabled "重试"
page "usage still keeps its figures after trying again" \
  "暂时连不上服务，下面是上次读到的用量，可能不是最新的。" "¥3.20" "claude-sonnet-4-5"
press_enabled "可用模型"
page "models keep the catalog and say the service cannot be reached" \
  "暂时连不上服务，下面是上次读到的模型清单，可能不是最新的。" "重试" "Anthropic · Claude" \
  --absent "前往首页接上"
shot offline/dark-models-unreachable

engine=$(pgrep -f "^$app/quorvantix-engine" || true)
[ -n "$engine" ] || fail "no engine beside the shell"
kill -9 "$engine"
press_enabled "首页"
page "the card claims no status without an engine" "暂时无法确认" --absent "能用了" "暂时用不了"
shot offline/dark-home-no-engine

end_window "the page's truth when something fails"
