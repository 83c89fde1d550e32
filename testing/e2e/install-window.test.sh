#!/usr/bin/env bash
# An install from the home page in the real window: the real shell and the
# real engine under Xvfb and a private session bus, the fake relay on the
# build's test origin, and a fresh home with no claude or codex anywhere on
# the PATH. The engine's downloads go through the CONNECT proxy of
# fake-mirrors to its fake npm registry and Node.js mirror, which serve the
# stand-in runtime, so the real installer runs end to end in a few seconds.
#
# The Claude Code card's install button is pressed three times. The first
# install fails in the stand-in npm, and the card names the failure with its
# code and offers the retry. The retry is held in npm, so the card shows the
# running install (its progress line, the phase strip with the source, the
# busy main button and the cancel button); its cancel leaves nothing of the
# tool behind and keeps the private runtime. The last try installs the tool:
# the card shows its version and offers the connection, and an install link
# with a ticket the fake relay minted turns it into the connected card. A
# screenshot of the end is left in $QV_BUILD_DIR/e2e/ for a person to look at.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
# shellcheck source=lib/window-page.sh
. "$here/lib/window-page.sh"
window_suite install-window "$@"

# Nothing of either agent on the PATH: the home is really fresh.
export PATH=/usr/bin:/bin
for tool in claude codex; do
  if command -v "$tool" >/dev/null; then fail "$tool is on the PATH ($(command -v "$tool"))"; fi
done
fresh_home

[ -x "$bin/fake-mirrors" ] || fail "$bin/fake-mirrors is not built"
"$bin/fake-mirrors" >"$work/mirrors.out" 2>"$work/mirrors.log" &
pids+=($!)
wait_for "the fake mirrors" grep -q '^fixtures ' "$work/mirrors.out"
mirror() { sed -n "s/^$1 //p" "$work/mirrors.out"; }
export HTTPS_PROXY QUORVANTIX_TEST_CA_FILE
HTTPS_PROXY=$(mirror proxy)
QUORVANTIX_TEST_CA_FILE=$(mirror ca)
fixtures=$(mirror fixtures)

start_window
page "a fresh home with nothing installed" "安装应用 · Claude Code" "推荐先装" "命令行" "待安装" \
  --absent "2.1.0"

# The first try fails in npm: the card names the failure with its code and
# offers the retry and the diagnostics.
touch "$fixtures/fail"
press "安装应用 · Claude Code"
page "the failed install" "命令行安装空间不足，请释放磁盘空间后重试。" "错误码：0x00000001" \
  "重试安装 · Claude Code" "查看诊断 · Claude Code" "安装应用 · Claude Code"
rm "$fixtures/fail"

# The retry is held in npm: the card shows the running install, and its
# cancel ends it with nothing of the tool left behind.
touch "$fixtures/hold" # the stand-in npm waits while this file is there
press "重试安装 · Claude Code"
page "the running install" "正在从国内镜像安装 Claude Code 命令行版本……" "正在安装… · Claude Code" \
  "取消安装 · Claude Code" "安装步骤" "准备" "下载" "校验" "安装" "来源：国内镜像" \
  --absent "命令行安装空间不足，请释放磁盘空间后重试。"
press "取消安装 · Claude Code"
page "the cancelled install" "已取消，已经装好的组件会保留。" "重试安装 · Claude Code" \
  --absent "取消安装 · Claude Code" "查看诊断 · Claude Code"
launcher=$HOME/.quorvantix/tools/bin/claude
[ ! -e "$launcher" ] || fail "the cancelled install left a launcher"
leftovers=$(find "$HOME/.quorvantix/tools/claude" -mindepth 1 -maxdepth 1 -type d)
check "the cancelled install left no package folder" "$leftovers" ""
# The private runtime came before npm and stays.
[ -x "$HOME/.quorvantix/tools/node/v24.2.0/bin/node" ] || fail "the private runtime did not stay"

rm "$fixtures/hold"
press "重试安装 · Claude Code"
page "the command-line tool installed" "命令行版本已安装好，可以打开使用了。" "2.1.0" \
  "去网页接上 · Claude Code" --absent "正在安装… · Claude Code" "重试安装 · Claude Code"
check "the launcher runs the installed tool" "$("$launcher" --version)" "2.1.0 (Claude Code)"

connect_claude "能用了" "打开命令行 · Claude Code" "余额 ¥88.50" --absent "去网页接上 · Claude Code"

end_window "install"
