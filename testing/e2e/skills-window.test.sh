#!/usr/bin/env bash
# The Skills page in the real window: the real shell and the real engine
# under Xvfb and a private session bus, the fake relay on the build's test
# origin, and a stand-in claude command in the home.
#
# Claude Code is connected from an install link; the Skills page then shows
# the service's catalog, and one press of its install button puts the skill
# into Claude Code's skills folder, enabled and listed as a local skill.
# Stopping it there takes the folder out again, and the restore of all
# settings leaves the home as it was before the connection. A screenshot of
# the end is left in $QV_BUILD_DIR/e2e/.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
# shellcheck source=lib/window-page.sh
. "$here/lib/window-page.sh"
on_fail() {
  [ -n "${DISPLAY:-}" ] && import -window root "$build/e2e/skills-window-failed.png" 2>/dev/null &&
    echo "screenshot: $build/e2e/skills-window-failed.png" >&2
}
if [ -z "${QV_SKILLS_SESSION:-}" ]; then
  QV_SKILLS_SESSION=1 exec dbus-run-session --config-file="$here/session-bus.conf" -- bash "$0" "$@"
fi

suite_work
mkdir -p "$build/e2e"

# Every entry of the home but the engine's own data folder.
snapshot() {
  (cd "$HOME" && find . -path ./.quorvantix -prune -o -printf '%y %m %p %l\n' | sort &&
    find . -path ./.quorvantix -prune -o -type f -print0 | sort -z | xargs -0 -r sha256sum)
}

start_xvfb
export XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
export RELAY_HOME=$work/home HOME=$work/home
mkdir -p "$HOME/.local/bin" "$HOME/.claude/skills/my-notes"
printf '#!/bin/sh\necho "2.1.0 (Claude Code)"\n' >"$HOME/.local/bin/claude"
chmod 755 "$HOME/.local/bin/claude"
printf -- '---\nname: 我的笔记\n---\n' >"$HOME/.claude/skills/my-notes/SKILL.md"

start_window
page "a fresh home" "去网页接上 · Claude Code"
before=$(snapshot)

ticket=$(fake ticket '{"agent":"claude"}' | node -pe 'JSON.parse(require("fs").readFileSync(0, "utf8")).ticket')
timeout 15 "$app/quorvantix" "quorvantix://install?ticket=$ticket&agent=claude" ||
  fail "the second launch did not hand the link over"
page "the connected card" "能用了" "打开命令行 · Claude Code"

press "Skills"
page "the Skills page with the catalog" "官方 Skill 广场" "PDF 工具" "我的笔记"
press "一键安装 · PDF 工具"
skill=$HOME/.claude/skills/pdf-tools
wait_for "the skill in Claude Code's folder" test -f "$skill/.quorvantix-skill"
grep -qx imported "$skill/.quorvantix-skill" || fail "the installed skill is not marked as adopted"
grep -q "name: PDF 工具" "$skill/SKILL.md" || fail "the installed skill is not the package's"
page "the installed skill listed" "已一键安装并启用 Skill（pdf-tools），新开的会话会自动加载。"
echo "ok: one press installed the skill into ~/.claude/skills"

press "停用 · PDF 工具"
wait_for "the skill taken out of the folder" test ! -e "$skill"
echo "ok: stopping it took the folder out"

press "设置"
press "全部恢复设置"
page "the restore confirmation" "全部恢复" "先不"
press "全部恢复"
page "the dialog closed after the restore" "全部恢复设置" --absent "先不"
wait_for "the home back to its first bytes" output_is "$before" snapshot
echo "ok: the home is back to its first bytes"

import -window root "$build/e2e/skills-window.png" && echo "screenshot: $build/e2e/skills-window.png"
stop_window
echo "Skills in the real window: all checks passed"
