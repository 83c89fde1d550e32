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
window_suite skills-window "$@"

snapshot() { home_snapshot; }

home_with_claude
mkdir -p "$HOME/.claude/skills/my-notes"
printf -- '---\nname: 我的笔记\n---\n' >"$HOME/.claude/skills/my-notes/SKILL.md"

start_window
page "a fresh home" "去网页接上 · Claude Code"
before=$(snapshot)

connect_claude "能用了" "打开命令行 · Claude Code"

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
restore_all
wait_for "the home back to its first bytes" output_is "$before" snapshot
echo "ok: the home is back to its first bytes"

end_window "Skills"
