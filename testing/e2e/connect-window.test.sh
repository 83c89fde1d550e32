#!/usr/bin/env bash
# A connection from the service's website in the real window: the real shell
# and the real engine under Xvfb and a private session bus, the fake relay on
# the build's test origin, and a stand-in claude command in the home.
#
# The running window is handed an install link with a ticket the fake relay
# minted. The page shows the connecting banner while the relay holds the
# claim, the success dialog while it holds the catalog load, then the notice
# toast: these pass by themselves (the engine gives up on a held request after
# its time-out toward the relay, the toast hides itself), so they are read from
# the shell's record of every text the page showed (lib/page-shown.py). The
# page that stays is read from outside through the accessibility bus
# (lib/page-tree.py): a connected Claude Code card with the account's balance,
# and the texts of the card and the usage reach it too. From the keyboard the support
# dialog opens and closes, and the focus is back on its button. The engine's
# written settings and the relay's request log are checked as well.
# A screenshot of the end is left in $QV_BUILD_DIR/e2e/ for a person to look at.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
# shellcheck source=lib/window-page.sh
. "$here/lib/window-page.sh"
window_suite connect-window "$@"

# requested PATH: whether the relay has seen a request to PATH.
requested() {
  curl -sf "$origin/__fake/requests" |
    node -e 'const r = JSON.parse(require("fs").readFileSync(0, "utf8")); process.exit(r.some((q) => q.path === process.argv[1]) ? 0 : 1)' "$1"
}

home_with_claude

export QUORVANTIX_E2E_SHOWN=$work/shown.jsonl
start_window
page "a fresh home with the local claude found" "去网页接上 · Claude Code" "命令行2.1.0" \
  --absent "余额 ¥88.50"

ticket=$(mint_ticket claude)
fake script '{"method":"POST","path":"/api/install/claim","hold":true,"times":1}' >/dev/null
fake script '{"method":"GET","path":"/api/install/catalog","hold":true,"times":1}' >/dev/null
hand_link "$ticket"

# held: whether the relay is holding a request (one at a time here).
held() {
  curl -sf "$origin/__fake/held" | grep -q '"held":[1-9]'
}
# release PATH: lets the held request to PATH go on once it is being held (a
# release that came before the hold would be lost).
release() {
  wait_for "a request to $1" requested "$1"
  wait_for "the request to $1 held" held
  fake release >/dev/null
}
shown "the connecting banner while the claim is held" "正在帮你接上 Claude Code……" --absent "准备好了"
release /api/install/claim
claims=$(curl -sf "$origin/__fake/requests" |
  node -e 'const r = JSON.parse(require("fs").readFileSync(0, "utf8")); console.log(r.filter((q) => q.path === "/api/install/claim" && JSON.parse(q.body).token === process.argv[1]).length)' "$ticket")
check "the ticket claimed once" "$claims" 1
shown "the success dialog while the catalog loads" "准备好了" "已完成" "打开 Claude Code" \
  --absent "正在帮你接上 Claude Code……"
release /api/install/catalog
# The toast hides itself 4.5 s after it shows.
shown "the notice toast" "Claude Code 已经接上，可以打开使用了。" --absent "准备好了"
page "the connected card with its model block and the balance" "能用了" "打开命令行 · Claude Code" \
  "Claude Code 模型模式" "余额 ¥88.50" --absent "去网页接上 · Claude Code"

# What a screen reader gets besides the buttons: the card's captions, model and
# notes and the day's usage, each reachable through the accessibility bus.
page "the card's and the usage's texts" "当前线路" "模型模式" "claude-sonnet-4-5" \
  "已自动同步本档最新 Sonnet / Opus / Haiku 三档" "花费 ¥" "请求 " "次" "Tokens "

# From the keyboard: 联系客服 opens the support dialog; its button is disabled
# while the reply is pending. The dialog is closed from the keyboard with its
# 返回首页 button, and the focus is back on 联系客服. (Escape is covered by the
# browser suite: an Escape synthesised through the accessibility bus does not
# reach the page here.)
tree() { "$python" "$here/lib/page-tree.py" "$@" 2>>"$work/page-tree.log"; }
tree --focus "联系客服" || fail "联系客服 did not take the focus"
tree --key Return
page "the support dialog, opened from the keyboard" "把遇到的问题告诉我们，我们帮你一起解决。"
tree --focus "返回首页" || fail "返回首页 did not take the focus"
tree --key Return
page "the support dialog closed from the keyboard" --absent "把遇到的问题告诉我们，我们帮你一起解决。"
wait_for "the focus back on 联系客服" output_is "联系客服" tree --focused
echo "ok: the focus is back on 联系客服 (${SECONDS}s)"

key=$(fake key '{"agent":"claude"}' | node -pe 'JSON.parse(require("fs").readFileSync(0, "utf8")).key')
# Compared without printing the key.
settings=$(KEY=$key node -e '
  const s = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  console.log(s.env.ANTHROPIC_BASE_URL + " " + (s.env.ANTHROPIC_AUTH_TOKEN === process.env.KEY ? "key" : "another key"));' \
  "$HOME/.claude/settings.json")
check "the engine wrote the relay connection" "$settings" "$origin key"

end_window "connection"
