#!/usr/bin/env bash
# The window behaves as a desktop application, in the real window: the real
# shell and engine under Xvfb and a private session bus, the fake relay on a
# port of its own and a stand-in claude command in the home.
#
# The last run was light and the page follows the desktop, which is dark now:
# every frame from the window's first to the drawn page is dark. With Claude
# Code connected, on the Skills page: a right-click on the page's own surface
# opens no menu, one in the search field offers 剪切/复制/粘贴/全选 (cut and
# copy greyed out, nothing being selected), and nothing of the browser's
# (history, reload, the inspector) is there; the menus are read from
# outside, through the accessibility bus.
# 从 zip 导入 opens a titled picker that is transient for the window and
# modal to it. Ctrl+W closes the window, which ends the application and its
# engine.
set -euo pipefail
build=${QV_BUILD_DIR:?QV_BUILD_DIR must name the build folder}
bin=$build/bin
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/suite.sh
. "$here/lib/suite.sh"
# shellcheck source=lib/window-page.sh
. "$here/lib/window-page.sh"
window_suite desktop-window "$@"

menu() { "$python" "$here/lib/window-menu.py" "$@" 2>"$work/window-menu.log"; }

# key_with_control KEY: the key pressed with Control held, through the
# accessibility bus (keycode 37 is Control_L in Xvfb's keymap).
key_with_control() {
  "$python" - "$1" <<'PY'
import importlib.util, os, sys
from gi.repository import GLib
spec = importlib.util.spec_from_file_location("page_tree", os.path.join(os.environ["here"], "lib/page-tree.py"))
page_tree = importlib.util.module_from_spec(spec)
spec.loader.exec_module(page_tree)
bus = page_tree.a11y_bus()
def event(code, kind):
    page_tree.call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry/deviceeventcontroller",
                   "org.a11y.atspi.DeviceEventController", "GenerateKeyboardEvent",
                   GLib.Variant("(isu)", (code, "", kind)))
event(37, 0)                 # KEY_PRESS of Control_L
event(ord(sys.argv[1]), 3)   # KEY_SYM: the key pressed and released
event(37, 1)                 # KEY_RELEASE
PY
}
export here

home_with_claude
# The desktop prefers dark now; the page, following it, was light last time.
mkdir -p "$XDG_CONFIG_HOME/gtk-4.0" "$XDG_CONFIG_HOME/com.quorvantix.client"
printf '[Settings]\ngtk-application-prefer-dark-theme=1\n' >"$XDG_CONFIG_HOME/gtk-4.0/settings.ini"
printf '{"main":{"width":940,"height":660,"maximized":false,"fullscreen":false,"dark":false,"followsSystem":true}}\n' \
  >"$XDG_CONFIG_HOME/com.quorvantix.client/window-state.json"

start_window
# Every frame the window shows, from its first until the page has drawn its
# text (a frame of many colours), is dark: the mean brightness of each.
frames=0
for _ in $(seq 1 600); do
  wid=$(xwininfo -root -tree 2>/dev/null | awk '/"Quorvantix"/ { print $1; exit }')
  if [ -n "$wid" ] && import -window "$wid" "$work/frame.png" 2>/dev/null; then
    frames=$((frames + 1))
    mean=$(convert "$work/frame.png" -colorspace Gray -format '%[fx:mean]' info:)
    awk -v m="$mean" 'BEGIN { exit !(m < 0.5) }' ||
      { cp "$work/frame.png" "$build/e2e/desktop-window-light-frame.png"; fail "frame $frames is light (mean $mean)"; }
    [ "$(convert "$work/frame.png" -format %k info:)" -gt 100 ] && break
  fi
  sleep 0.02
done
[ "$frames" -gt 0 ] || fail "no frame of the window could be taken"
echo "ok: $frames frames from the first to the drawn page, all dark (${SECONDS}s)"
page "the home" "去网页接上 · Claude Code"

connect_claude "能用了" "打开命令行 · Claude Code"
# On selected text the menu offers copying alone: a double click selects a
# word of the model's id, a value the page lets be copied.
menu --double "claude-sonnet-4-5" || fail "double-click on the model's id"
menu --right "claude-sonnet-4-5" || fail "right-click on the selection"
check "the selection's menu" "$(menu --menu | tr '\n' '/')" "复制/"
"$python" "$here/lib/page-tree.py" --key Escape
wait_for "the selection's menu closed" output_is "" menu --none
press "Skills"
page "the Skills page" "官方 Skill 广场" "从 zip 导入" "搜索官方 Skill"

# The page's surface first, then the field: once the field's menu is open,
# the first press has been handled, and the menu on screen is the field's.
menu --right "官方 Skill 广场" || fail "right-click on the page's surface"
menu --right "搜索官方 Skill" || fail "right-click in the search field"
check "the field's menu" "$(menu --menu | tr '\n' '/')" "剪切 -/复制 -/粘贴/全选/"
"$python" "$here/lib/page-tree.py" --key Escape
wait_for "the field's menu closed" output_is "" menu --none
shot desktop-window

# The picker: a dialog of the window, titled, above it and modal to it.
press "从 zip 导入"
picker=""
find_picker() { picker=$(xwininfo -root -tree | awk '/"选择 Skill 压缩包"/ { print $1; exit }'); [ -n "$picker" ]; }
wait_for "the zip picker" find_picker
main=$(xwininfo -root -tree | awk '/"Quorvantix"/ { print $1; exit }')
check "the picker is transient for the window" \
  "$(xprop -id "$picker" WM_TRANSIENT_FOR | sed 's/.*window id # //')" "$(printf '0x%x' "$main")"
state=$(xprop -id "$picker" _NET_WM_STATE)
[[ $state == *_NET_WM_STATE_MODAL* ]] || fail "the picker is not modal: $state"
echo "ok: the picker is modal (${SECONDS}s)"
shot desktop-window-picker
"$python" "$here/lib/page-tree.py" --key Escape
gone_picker() { ! find_picker; }
wait_for "the picker closed" gone_picker

engine_pid=$(pgrep -f "^$app/quorvantix-engine" || true)
[ -n "$engine_pid" ] || fail "no engine beside the shell"
key_with_control w
for _ in $(seq 1 100); do kill -0 "$shell_pid" 2>/dev/null || break; sleep 0.1; done
check "Ctrl+W closed the window and ended the shell" "$(kill -0 "$shell_pid" 2>/dev/null && echo running || echo ended)" ended
check "the engine ended with it" "$(kill -0 "$engine_pid" 2>/dev/null && echo running || echo ended)" ended
echo "desktop behaviour in the real window: all checks passed"
