#!/usr/bin/env bash
# The MCP and Prompts pages in the real window: the real shell and the real
# engine under Xvfb and a private session bus, the fake relay on the build's
# test origin, and a stand-in claude command in the home.
#
# Claude Code is connected from an install link; then, driven from outside
# through the accessibility bus as a screen reader's user would, a stdio MCP
# server is added and enabled (it shows in ~/.claude.json beside the user's
# own server) and a prompt is saved and enabled (it becomes ~/.claude/CLAUDE.md,
# the user's hand-written text kept as a prompt of its own). The restore of all
# settings then takes our server out and puts every file of the home back as
# it was, except the instruction file: a prompt in use stays in use. A
# screenshot of the end is left in $QV_BUILD_DIR/e2e/.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
# shellcheck source=lib/window-page.sh
. "$here/lib/window-page.sh"
window_suite extensions-window "$@"

# The home as home_snapshot sees it, but for the instruction file, which a
# prompt in use keeps.
snapshot() { home_snapshot .claude/CLAUDE.md; }
# type_into FIELD TEXT: the field takes the focus, then the text is typed.
type_into() {
  "$python" "$here/lib/page-tree.py" --focus "$1" --type "$2" 2>"$work/page-tree.log" ||
    fail "could not type into '$1'"
}
holds() { grep -qF -- "$2" "$1" 2>/dev/null; }

home_with_claude
mkdir -p "$HOME/.claude"
# The user's own MCP server and instructions, which must survive everything.
printf '{\n  "mcpServers": {\n    "mine": {\n      "command": "my-tool"\n    }\n  },\n  "numStartups": 3\n}\n' >"$HOME/.claude.json"
# The agent keeps this file private, and so does the connection's writer.
chmod 600 "$HOME/.claude.json"
printf '# My rules\nAnswer briefly.\n' >"$HOME/.claude/CLAUDE.md"
printf '# my shell\nexport EDITOR=vim\n' >"$HOME/.zshrc"

start_window
page "a fresh home" "去网页接上 · Claude Code"
before=$(snapshot)
connect_claude "能用了" --absent "准备好了"

press "MCP"
page "the MCP page" "添加 MCP 服务" "mine"
press "添加 MCP 服务"
page "the server form" "命令" "保存"
type_into "名称" "files"
type_into "命令" "/bin/echo"
type_into "参数（每行一个）" "serve"
press "保存"
page "the saved server" "启用 · files" --absent "命令"
press "启用 · files"
page "the server in use" "停用 · files"
wait_for "the server in ~/.claude.json" holds "$HOME/.claude.json" '"files":'
holds "$HOME/.claude.json" '"mine"' || fail "the user's own server left ~/.claude.json"
node -e 'const j = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
  const s = j.mcpServers.files;
  if (s.command !== "/bin/echo" || JSON.stringify(s.args) !== "[\"serve\"]") process.exit(1);
  if (j.mcpServers.mine.command !== "my-tool" || j.numStartups !== 3) process.exit(1);' "$HOME/.claude.json" ||
  fail "~/.claude.json does not hold the server as entered beside the user's own"
echo "ok: the server is in ~/.claude.json beside the user's own"

press "提示词"
page "the Prompts page" "新建提示词"
press "新建提示词"
page "the prompt editor" "提示词名称" "提示词内容"
type_into "提示词名称" "Review"
type_into "提示词内容" "Check every change twice."
press "保存"
page "the saved prompt" "Review" "启用" --absent "提示词内容"
press "启用"
page "the prompt in use" "停用"
wait_for "the prompt in CLAUDE.md" output_is "Check every change twice." cat "$HOME/.claude/CLAUDE.md"
echo "ok: the prompt is ~/.claude/CLAUDE.md"
page "the hand-written text kept as a prompt" "原有设置（自动备份）" "# My rules"

press "设置"
restore_all
for _ in $(seq 1 100); do [ "$(snapshot)" = "$before" ] && break; sleep 0.1; done
if [ "$(snapshot)" != "$before" ]; then
  diff <(echo "$before") <(snapshot) >&2 || true
  fail "the home is not back to its first bytes"
fi
echo "ok: the home is back to its first bytes, the user's own server with it"
[ "$(cat "$HOME/.claude/CLAUDE.md")" = "Check every change twice." ] ||
  fail "the restore changed the prompt in use"
echo "ok: the prompt in use stays in CLAUDE.md"

end_window "MCP and Prompts"
