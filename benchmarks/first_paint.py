#!/usr/bin/python3
"""Window first meaningful paint, as a ratio to a bare WebKitGTK window.

Runs on a display of its own (Xvfb) and starts, in turns, each window to
compare: a bare WebKitGTK window showing a plain static page (the
reference), a bare WebKitGTK window showing our built page, and the
Quorvantix window with its engine. Each start is timed from the moment the
program is spawned to the first screen grab whose web area holds text (dark
pixels below the window's title bar), which is what a person sees as the
first meaningful paint. The rounds alternate so that a busy machine slows
every window alike; the script prints each window's median and the ratio of
the Quorvantix window to the reference (the budget is 1.3).

  benchmarks/first_paint.py [--rounds N] [--build build/dev]

It is also the bare window itself: first_paint.py --bare-window FOLDER
serves FOLDER's index.html through a custom scheme, as the shell does.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
WIDTH, HEIGHT = 1280, 800

# The reference page: plain static text, about as much as the home page's
# header, with no script, stylesheet or font of its own.
PLAIN_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Quorvantix</title></head>
<body style="margin:24px 24px 24px 248px;background:#fafafa;color:#171717;font-family:sans-serif">
<h1>你的助手，准备好就能出发</h1>
<p>安装、接上、切换线路与测试对话，在这里一次完成。</p>
</body></html>
"""


def bare_window(folder):
    """A GTK window with a web view and nothing else, showing FOLDER/index.html."""
    import gi

    gi.require_version("Gtk", "4.0")
    gi.require_version("WebKit", "6.0")
    from gi.repository import Gio, GLib, Gtk, WebKit

    types = {".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
             ".woff2": "font/woff2"}

    def serve(request):
        path = request.get_path().lstrip("/") or "index.html"
        full = os.path.realpath(os.path.join(folder, path))
        if not full.startswith(os.path.realpath(folder)) or not os.path.isfile(full):
            request.finish_error(GLib.Error.new_literal(Gio.io_error_quark(), "not found", Gio.IOErrorEnum.NOT_FOUND))
            return
        with open(full, "rb") as f:
            body = f.read()
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(body))
        request.finish(stream, len(body), types.get(os.path.splitext(full)[1], "application/octet-stream"))

    app = Gtk.Application(application_id="com.quorvantix.bench.bare", flags=Gio.ApplicationFlags.NON_UNIQUE)

    def activate(app):
        context = WebKit.WebContext.get_default()
        context.register_uri_scheme("bench", serve)
        context.get_security_manager().register_uri_scheme_as_secure("bench")
        view = WebKit.WebView()
        window = Gtk.ApplicationWindow(application=app, title="bare")
        window.set_default_size(940, 660)
        window.set_child(view)
        window.present()
        view.load_uri("bench://localhost/index.html")

    app.connect("activate", activate)
    return app.run([sys.argv[0]])


def dark_pixels(display):
    """Dark pixels in the screen's web area (below any title bar)."""
    top = 60
    grab = subprocess.run(
        ["import", "-display", display, "-window", "root", "-crop", "%dx%d+0+%d" % (WIDTH, HEIGHT - top, top),
         "-depth", "8", "gray:-"], capture_output=True)
    if grab.returncode != 0:
        return 0
    return sum(1 for b in grab.stdout if b < 100)


def time_window(argv, env, display, log=subprocess.DEVNULL, timeout=60):
    """Seconds from spawn to the first grab with text in the web area."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=log,
                            start_new_session=True)
    try:
        while time.monotonic() - start < timeout:
            if dark_pixels(display) > 400:
                return time.monotonic() - start
            if proc.poll() is not None:
                raise RuntimeError("%s ended before it painted" % argv[0])
        raise RuntimeError("%s painted nothing within %ds" % (argv[0], timeout))
    finally:
        try:
            os.killpg(proc.pid, 15)
        except ProcessLookupError:
            pass
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()
        # Let the screen clear before the next window.
        for _ in range(50):
            if dark_pixels(display) == 0:
                break
            time.sleep(0.1)


def start_display():
    """Xvfb on a free display, once a client really gets through. Servers
    started at the same moment by other programs can take the same number;
    the one that lost ends, and a new one is started."""
    for _ in range(5):
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%d" % (WIDTH, HEIGHT) + "x24",
                                 "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        display = ":" + os.read(read, 16).decode().strip()
        os.close(read)
        for _ in range(50):
            if xvfb.poll() is not None:
                break
            if subprocess.run(["xdpyinfo", "-display", display], capture_output=True).returncode == 0:
                time.sleep(0.5)
                if xvfb.poll() is None:
                    return xvfb, display
                break
            time.sleep(0.1)
        if xvfb.poll() is None:
            xvfb.terminate()
        xvfb.wait()
    sys.exit("Xvfb did not start")


def time_start(argv, env, display, log):
    """time_window, with a second and third try for a start that died: on a
    loaded machine a program now and then fails to reach the display."""
    for attempt in range(3):
        try:
            return time_window(argv, env, display, log)
        except RuntimeError as e:
            if attempt == 2:
                raise
            print("retrying: %s" % e, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bare-window")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(REPO, "build", "dev"))
    args = parser.parse_args()
    if args.bare_window:
        return bare_window(args.bare_window)

    shell = os.path.join(args.build, "bin", "quorvantix")
    engine = os.path.join(args.build, "bin", "quorvantix-engine")
    dist = os.path.join(REPO, "frontend", "dist")
    for need in (shell, engine, os.path.join(dist, "index.html")):
        if not os.path.exists(need):
            sys.exit("missing %s: run ./dev build first" % need)

    work = tempfile.mkdtemp(prefix="qv-first-paint-")
    xvfb = None
    try:
        plain = os.path.join(work, "plain")
        os.makedirs(plain)
        with open(os.path.join(plain, "index.html"), "w") as f:
            f.write(PLAIN_PAGE)
        # The shell starts the engine from the folder of its own executable.
        app = os.path.join(work, "app")
        os.makedirs(app)
        shutil.copy(shell, os.path.join(app, "quorvantix"))
        os.symlink(engine, os.path.join(app, "quorvantix-engine"))

        xvfb, display = start_display()
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, DISPLAY=display, HOME=home, RELAY_HOME=home, GTK_A11Y="none", NO_AT_BRIDGE="1",
                   XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_CACHE_HOME=os.path.join(work, "cache"),
                   XDG_DATA_HOME=os.path.join(work, "data"))
        bus = ["dbus-run-session", "--config-file=" + os.path.join(REPO, "testing", "e2e", "session-bus.conf"), "--"]
        # The bare window needs the system Python, which has the GObject bindings.
        python = "/usr/bin/python3"
        windows = {
            "bare window, plain page": bus + [python, os.path.abspath(__file__), "--bare-window", plain],
            "bare window, our page": bus + [python, os.path.abspath(__file__), "--bare-window", dist],
            "Quorvantix window": bus + [os.path.join(app, "quorvantix")],
        }
        # The first start of each fills the disk cache and the shader cache; it
        # is shown but left out of the medians.
        log = open(os.environ.get("QV_FIRST_PAINT_LOG", os.path.join(work, "windows.log")), "w")
        cold = {name: time_start(argv, env, display, log) for name, argv in windows.items()}
        times = {name: [] for name in windows}
        for _ in range(args.rounds):
            for name, argv in windows.items():
                times[name].append(time_start(argv, env, display, log))
        medians = {name: statistics.median(t) for name, t in times.items()}
        for name, t in times.items():
            print("%-26s median %.2f s   (%s; first start %.2f s)" % (
                name, medians[name], " ".join("%.2f" % x for x in t), cold[name]))
        reference = medians["bare window, plain page"]
        print("ratio, Quorvantix window / bare plain page: %.2f (budget 1.30)" % (medians["Quorvantix window"] / reference))
        print("ratio, bare window with our page / bare plain page: %.2f" % (medians["bare window, our page"] / reference))
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
