#!/usr/bin/python3
"""The window over a day of use: what its processes keep after walking every
page many times, against what they held after the first walk.

Runs on a display (Xvfb), a session bus and an accessibility bus of its own,
and starts the Quorvantix window with its engine on a fresh home (its relay a
loopback port of the run's own that refuses connections, as in
first_paint.py). The page is driven from outside, as a screen reader drives
it (testing/e2e/lib/page-tree.py): one walk opens every page from the
sidebar, opens the form of the MCP and prompts pages and closes it again, and
switches the theme on the settings page (dark on one walk, light on the
next). After the first walk and after the last, once the window has been left
alone for a moment, the private dirty memory of the shell, the web process
and the engine is read from /proc/<pid>/smaps_rollup; each figure is the last
over the first.

The self-check drives the bare window (benchmarks/qv-bare-window) on a page
with controls of the same names, whose settings control keeps 16 MiB more
each time it is pressed: its web process must measure more than the budget,
or the run fails, since a method that does not see a page grow measures
nothing.

The engine may refuse to be read by others (a process that is not
dumpable): its memory is then read as root, and a run that cannot read it
says so and reports no engine figure.

  benchmarks/long_use.py [--walks N] [--build build/dev]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import budgets  # noqa: E402
import first_paint as fp  # noqa: E402  (the display, environment and process helpers)

REPO = fp.REPO
sys.path.insert(0, os.path.join(REPO, "testing", "e2e", "lib"))
# The module is named with a dash; it is loaded by its file.
import importlib.util  # noqa: E402

_spec = importlib.util.spec_from_file_location("page_tree", os.path.join(REPO, "testing", "e2e", "lib", "page-tree.py"))
page_tree = importlib.util.module_from_spec(_spec)

PAGES = ["首页", "用量与日志", "可用模型", "Skills", "MCP", "提示词", "设置"]
# On a page, the controls pressed after it is opened: a form opened and
# closed again.
ON_PAGE = {"MCP": ["添加 MCP 服务", "取消"], "提示词": ["新建提示词", "取消"]}
THEMES = ["深色", "浅色"]
# How long the window is left alone before its memory is read.
QUIET = 3.0
CHECK_MIB = 16

# The check page: buttons of the walk's names; the settings button keeps
# CHECK_MIB more, filled, each time it is pressed (once a walk). Inline
# handlers are not what the page's policy allows, but this page has none.
CHECK_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>bare</title></head>
<body style="margin:24px;background:#fafafa"><script>window.kept = [];</script>
%s
<button onclick="window.kept.push(new Uint8Array(%d << 20).fill(7))">设置</button>
</body></html>
""" % ("\n".join("<button>%s</button>" % n for n in PAGES[:-1] + THEMES + ["添加 MCP 服务", "新建提示词", "取消"]),
       CHECK_MIB)


def press(bus, name, timeout=30.0):
    """Presses the control of that name once it is there. A control a
    leftover menu or dialog hides comes back after Escape."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            if page_tree.tree(bus, press=name)[1]:
                return
        except Exception:  # noqa: BLE001  (a node that went while the tree was read)
            pass
        if time.monotonic() > deadline:
            raise RuntimeError("no control named %r to press" % name)
        try:
            page_tree.key(bus, "Escape")
        except Exception:  # noqa: BLE001
            pass
        time.sleep(0.2)


def walk(bus, n):
    for name in PAGES:
        press(bus, name)
        time.sleep(0.15)
        for control in ON_PAGE.get(name, []):
            press(bus, control)
            time.sleep(0.15)
    press(bus, THEMES[n % 2])
    time.sleep(0.15)


def private_dirty(pid):
    """Private dirty MiB, or None when the process cannot be read."""
    try:
        return fp.private_dirty_mib(pid)
    except (OSError, RuntimeError):
        return None


def memory(pid, shell_name):
    found = {"shell": 0.0, "web": 0.0, "engine": 0.0}
    seen = set()
    with open("/proc/%d/comm" % pid) as f:
        own = [(pid, f.read().strip())]
    for p, comm in own + fp.descendants(pid):
        part = ("shell" if comm == shell_name[:15] else "web" if comm.startswith("WebKitWebProces") else
                "engine" if comm == "quorvantix-engine"[:15] else None)
        if not part:
            continue
        mib = private_dirty(p)
        if mib is None:
            if part != "engine":
                raise RuntimeError("cannot read the memory of the %s (pid %d)" % (part, p))
            found["engine"] = None
        elif found[part] is not None:
            found[part] += mib
        seen.add(part)
    for part in ("shell", "web"):
        if part not in seen:
            raise RuntimeError("%s: no %s process" % (shell_name, part))
    if "engine" not in seen:
        found["engine"] = None if shell_name == "quorvantix" else 0.0
    return found


def run(name, argv, shell_name, env, walks, log):
    """Starts one window, walks it, and returns its memory after the first
    and after the last walk."""
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    try:
        bus = page_tree.a11y_bus()
        press(bus, PAGES[0], timeout=60)
        after = {}
        for n in range(1, walks + 1):
            walk(bus, n)
            if proc.poll() is not None:
                raise RuntimeError("%s ended during walk %d (status %d)" % (name, n, proc.returncode))
            if n in (1, walks):
                time.sleep(QUIET)
                after[n] = memory(proc.pid, shell_name)
                print("  %s after walk %d: %s" % (name, n, ", ".join(
                    "%s %s" % (k, "unreadable" if v is None else "%.1f MiB" % v) for k, v in after[n].items())))
                sys.stdout.flush()
        return after[1], after[walks]
    finally:
        fp.end_group(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--walks", type=int, default=50)
    parser.add_argument("--build", default=os.path.join(REPO, "build", "dev"))
    args = parser.parse_args()
    if args.walks < 5:
        sys.exit("at least 5 walks")
    args.build = os.path.abspath(args.build)
    shell, engine, bare = fp.build_programs(args.build, "bin/quorvantix", "bin/quorvantix-engine",
                                            "benchmarks/qv-bare-window")
    print("machine: load average %.2f %.2f %.2f at the start" % os.getloadavg())

    work = tempfile.mkdtemp(prefix="qv-long-use-")
    xvfb = session = a11y = None
    try:
        check = os.path.join(work, "check")
        os.makedirs(check)
        with open(os.path.join(check, "index.html"), "w") as f:
            f.write(CHECK_PAGE)
        app = os.path.join(work, "app")
        os.makedirs(app)
        shutil.copy(shell, os.path.join(app, "quorvantix"))
        os.symlink(engine, os.path.join(app, "quorvantix-engine"))
        log = open(os.environ.get("QV_LONG_USE_LOG", os.path.join(work, "windows.log")), "w")

        xvfb, display = fp.start_display()
        # The session bus of the run, which this process uses too: the
        # accessibility bus is found through it.
        session = subprocess.Popen(["dbus-daemon", "--config-file=" + os.path.join(REPO, "testing", "e2e",
                                                                                     "session-bus.conf"),
                                    "--print-address=1", "--nofork"], stdout=subprocess.PIPE, stderr=log, text=True)
        address = session.stdout.readline().strip()
        if not address:
            raise RuntimeError("the session bus did not start")
        home = os.path.join(work, "home")
        os.makedirs(home)
        relay = fp.refusing_port()
        env = fp.window_environment(work, display, home, relay.getsockname()[1])
        # The page is read through the accessibility bus, so it is on.
        env.pop("GTK_A11Y", None)
        env.pop("NO_AT_BRIDGE", None)
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        os.environ["DISPLAY"] = display
        a11y = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
                                stdout=log, stderr=log, start_new_session=True)
        _spec.loader.exec_module(page_tree)
        deadline = time.monotonic() + 20
        while True:
            try:
                page_tree.a11y_bus()
                break
            except Exception:  # noqa: BLE001
                if time.monotonic() > deadline:
                    raise RuntimeError("the accessibility bus did not start")
                time.sleep(0.2)

        print("window over %d walks (every page, the MCP and prompts forms, one theme switch each), "
              "private dirty MiB:" % args.walks)
        first, last = run("Quorvantix", [os.path.join(app, "quorvantix")], "quorvantix", env, args.walks, log)
        check_first, check_last = run("check page", [bare, check], "qv-bare-window", env, args.walks, log)
    finally:
        for p in (a11y, session):
            if p:
                try:
                    os.killpg(p.pid, 15) if p is a11y else p.terminate()
                except ProcessLookupError:
                    pass
                p.wait()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    for part, label in (("shell", "shell"), ("web", "web process"), ("engine", "engine")):
        if first[part] is None or last[part] is None:
            print("  %s: its memory could not be read (not dumpable, and this run is not root); no figure" % label)
            continue
        ratio = last[part] / first[part]
        print("  %-12s %.1f after the first walk, %.1f after walk %d: ratio %.3f (%s)" % (
            label, first[part], last[part], args.walks, ratio, budgets.budget_text("long_use." + part)))
        budgets.figure("long_use." + part, ratio)
    ratio = check_last["web"] / check_first["web"]
    grown = check_last["web"] - check_first["web"]
    _, budget, _ = budgets.BUDGETS["long_use.web"]
    expected = CHECK_MIB * (args.walks - 1)
    ok = ratio > budget and grown >= 0.8 * expected
    print("self-check, a page keeping %d MiB more on each walk measures %+.1f MiB, ratio %.2f "
          "(must be over %g and >= %.0f MiB): %s" % (CHECK_MIB, grown, ratio, budget, 0.8 * expected,
                                                     "passed" if ok else "FAILED"))
    print("machine: load average %.2f %.2f %.2f at the end" % os.getloadavg())
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
