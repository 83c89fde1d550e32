#!/usr/bin/env bash
# The Settings page in the real window: the real shell and the real engine
# under Xvfb and a private session bus, the fake relay on the build's test
# origin, and a stand-in claude command in the home.
#
# Claude Code is connected from an install link, then the page is driven from
# outside through the accessibility bus (lib/page-tree.py --press): the theme
# switch turns the window dark, the diagnostics copy puts the engine's report
# on the clipboard, and the restore of all settings, confirmed in the
# operation dialog, puts every file of the home back as it was before the
# connection. A screenshot of the end is left in $QV_BUILD_DIR/e2e/.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
# shellcheck source=lib/window-page.sh
. "$here/lib/window-page.sh"
window_suite settings-window "$@"

snapshot() { home_snapshot; }
# brightness: the mean grey level (0-255) of a patch in the middle of the screen.
brightness() {
  import -window root "$work/screen.png" &&
    convert "$work/screen.png" -crop 240x120+520+340 -format "%[fx:int(255*mean)]" info:
}
is_dark() { [ "$(brightness)" -lt 80 ]; }

home_with_claude
mkdir -p "$HOME/.claude"
# The user's own settings, which the connection edits and the restore returns.
printf '{\n  "theme": "dark",\n  "env": {\n    "HTTP_PROXY": "http://proxy.local:3128"\n  }\n}\n' >"$HOME/.claude/settings.json"
printf '# my shell\nexport EDITOR=vim\n' >"$HOME/.zshrc"

start_window
page "a fresh home" "去网页接上 · Claude Code"
before=$(snapshot)

connect_claude "能用了" "打开命令行 · Claude Code" --absent "准备好了"
[ "$(snapshot)" != "$before" ] || fail "the connection changed nothing in the home"

press "设置"
page "the Settings page" "检查客户端更新" "检查助手更新" "复制诊断信息" "全部恢复设置"
light=$(brightness)
[ "$light" -gt 180 ] || fail "the window was not light before the switch (grey $light)"
press "深色"
wait_for "the dark theme" is_dark
echo "ok: the theme switch turned the window dark (grey $light before)"

first_line() { timeout 5 xclip -o -selection clipboard | head -n1; }
press "复制诊断信息"
# The copied label lasts 3 s, less than a walk of the page may take on a busy
# machine, so the clipboard itself is what is waited for.
wait_for "the report on the clipboard" output_is "你好，我在用「Quorvantix」时遇到了问题。" first_line
echo "ok: the report on the clipboard"
report=$(timeout 5 xclip -o -selection clipboard)
key=$(fake key '{"agent":"claude"}' | node -pe 'JSON.parse(require("fs").readFileSync(0, "utf8")).key')
case $report in *"$key"*) fail "the copied report holds the relay key" ;; esac
echo "ok: the report holds no key"

restore_all
wait_for "the home back to its first bytes" output_is "$before" snapshot
echo "ok: the home is back to its first bytes"
press "首页"
page "Claude Code no longer connected" "还没接" --absent "能用了"

end_window "Settings"
