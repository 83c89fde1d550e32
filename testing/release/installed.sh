#!/usr/bin/env bash
# The tree that `cmake --install` made of a release build, checked from the
# prefix alone: every program and stand-in in its place, no installed file
# naming the build folder, a desktop entry that desktop-file-validate
# accepts without a word, both programs answering --version, the engine
# answering `state`, and the window painting its home page under Xvfb and a
# private session bus. The service is out of reach: every request goes to a
# proxy address on loopback where nothing listens.
#
#   testing/release/installed.sh PREFIX BUILD_FOLDER
set -euo pipefail
prefix=${1:?usage: installed.sh PREFIX BUILD_FOLDER}
build=${2:?usage: installed.sh PREFIX BUILD_FOLDER}
here=$(cd "$(dirname "$0")" && pwd)
e2e=$here/../e2e
# shellcheck source=../e2e/lib/suite.sh
. "$e2e/lib/suite.sh"

if [ -z "${QV_RELEASE_SESSION:-}" ]; then
  QV_RELEASE_SESSION=1 exec dbus-run-session --config-file="$e2e/session-bus.conf" -- bash "$0" "$@"
fi
suite_work

for file in bin/quorvantix bin/quorvantix-engine libexec/quorvantix/qv-plistbuddy libexec/quorvantix/qv-ditto \
  libexec/quorvantix/qv-hdiutil libexec/quorvantix/qv-codesign libexec/quorvantix/qv-spctl; do
  [ -x "$prefix/$file" ] || fail "$file is not installed"
done
named=$(grep -rlF -- "$build" "$prefix" || true)
check "no installed file names the build folder" "$named" ""
entry=$prefix/share/applications/quorvantix.desktop
check "the installed entry validates" "$(desktop-file-validate "$entry" 2>&1)" ""
version=$(sed -n 's/^set(QV_VERSION "\([^"]*\)".*/\1/p' "$here/../../CMakeLists.txt")
check "the shell's version" "$("$prefix/bin/quorvantix" --version)" "quorvantix $version"
check "the engine's version" "$("$prefix/bin/quorvantix-engine" --version)" "quorvantix-engine $version"

# A release build reads no test switch: not even the names of the
# development build's variables are in its programs.
for name in QUORVANTIX_NO_OPEN QUORVANTIX_TEST_ORIGIN QUORVANTIX_TEST_PROBE_PORT QUORVANTIX_E2E_REPORT \
  QUORVANTIX_E2E_UPDATE QUORVANTIX_DEV_SERVER; do
  for program in bin/quorvantix bin/quorvantix-engine; do
    if grep -qaF -- "$name" "$prefix/$program"; then fail "$program names the test switch $name"; fi
  done
done
echo "ok: the installed programs name no test switch"

# Nothing of this machine's own: a fresh home, and no way out to any service.
export HOME=$work/home RELAY_HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_DATA_HOME=$work/data
export HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 NO_PROXY= https_proxy= http_proxy=
mkdir -p "$HOME"
cd "$work"
reply=$(printf '{"id":"1","action":"state"}\n' | timeout 20 "$prefix/bin/quorvantix-engine" | grep -m1 '"id":"1"' || true)
case $reply in
  *'"state":{'*) echo "ok: the installed engine answers state (${SECONDS}s)" ;;
  *) fail "the installed engine did not answer state: '$reply'" ;;
esac

# A release build has no test settings: its window binds the probe's fixed
# port, so it takes its turn with the other suites whose subject that port is.
fixed_ports 47391
start_xvfb
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/a11y.log" 2>&1 &
pids+=($!)
"$prefix/bin/quorvantix" >"$work/shell.log" 2>&1 &
shell=$!
pids+=($shell)
/usr/bin/python3 "$e2e/lib/page-tree.py" --timeout 60 --wait "安装应用 · Claude Code" "安装应用 · Codex" \
  >"$work/page.txt" 2>"$work/page-tree.log" || fail "the installed window did not paint its home page"
# The page is in the accessibility tree before its first frame is on the
# screen; the screenshot must show it drawn, not a blank window.
shot=$build/installed-home.png
painted() {
  import -window root "$shot" &&
    [ "$(convert "$shot" -crop 940x660+0+0 +repage -format %k info:)" -gt 100 ]
}
wait_for "the home page drawn in the window" painted
echo "ok: the installed window paints its home page (${SECONDS}s)"
echo "screenshot: $shot"
kill -TERM "$shell"
for _ in $(seq 1 50); do kill -0 "$shell" 2>/dev/null || break; sleep 0.1; done
kill -0 "$shell" 2>/dev/null && fail "the installed window did not end within 5 s of SIGTERM"
echo "the installed release tree: all checks passed"
