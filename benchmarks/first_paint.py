#!/usr/bin/python3
"""The window's first paint and its memory, each against a bare WebKitGTK window.

Runs on a display of its own (Xvfb) and starts, in turns, three windows: the
Quorvantix window with its engine on a fresh home (its relay origin a
loopback port of the run's own that refuses connections, so nothing else on
the machine decides what the page shows), the bare window
(build/.../benchmarks/qv-bare-window: GTK 4 and WebKitGTK 6.0 with nothing of
ours but the renderer our shell picks on this machine, so both memory figures
are those of a page drawn the same way) on a plain page, and the bare window on a check page that shows the
same text only after 1 s and holds 64 MiB of filled memory.

Each start is filmed from the moment it is spawned: the screen is grabbed
over and over and every new picture kept with its time, until the window has
not changed for a while. That last picture is the settled page; the start's
time is that of the first picture whose window area matches it (a few 16 x 16
tiles may differ). A start that never settles fails the run and leaves its
last two pictures behind for a look. After the start has settled the private
dirty memory of its processes is read from /proc/<pid>/smaps_rollup: the
shell, its web process and, for ours, the engine.

The starts are interleaved, each round in a turned order, so a busy machine
slows every window alike; the medians are printed beside each other and as
ratios. The check window must measure about 1 s later than the plain one and
its web process about 64 MiB more, or the run fails: a method that does not
see text arrive, or memory grow, measures nothing.

  benchmarks/first_paint.py [--rounds N] [--build build/dev] [--also LABEL=SHELL]...

--also films another build of the shell (with its page) in the same rounds,
beside ours, so a change can be compared with the build before it on the
same machine at the same moment; it is printed, not judged. SHELL may be a
script that sets variables and then runs a program with an engine beside it.
"""

import argparse
import ctypes
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import budgets  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
WIDTH, HEIGHT = 1280, 800
TILE = 16
# A start has settled once its window has not changed for this long.
SETTLE = 2.5
# How much of the window area may differ from the settled picture, in
# tiles: room for a caret, never for a line of text.
TOLERANCE = 0.003
CHECK_DELAY = 1.0
CHECK_BALLAST_MIB = 64

TEXT = """<h1>你的助手，准备好就能出发</h1>
<p>安装、接上、切换线路与测试对话，在这里一次完成。</p>"""
STYLE = "margin:24px 24px 24px 248px;background:#fafafa;color:#171717;font-family:sans-serif"

# The reference page: plain static text, about as much as the home page's
# header, with no script, stylesheet or font of its own.
PLAIN_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>bare</title></head>
<body style="%s">%s</body></html>
""" % (STYLE, TEXT)

# The check page: the same text, shown CHECK_DELAY after the page starts,
# with the ballast filled at once and kept alive.
CHECK_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>bare</title></head>
<body style="%s"><script>
window.ballast = new Uint8Array(%d << 20).fill(7);
setTimeout(() => { document.body.insertAdjacentHTML("beforeend", %r); }, %d);
</script></body></html>
""" % (STYLE, CHECK_BALLAST_MIB, TEXT.replace("\n", ""), int(CHECK_DELAY * 1000))


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Grabs of the whole screen of one X display, as bytes (4 a pixel)."""

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            sys.exit("cannot open display %s" % display)
        self.root = self.x11.XDefaultRootWindow(self.dpy)

    def grab(self):
        image = self.x11.XGetImage(self.dpy, self.root, 0, 0, WIDTH, HEIGHT, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise RuntimeError("screen grab failed")
        try:
            if image.contents.bytes_per_line != WIDTH * 4:
                raise RuntimeError("unexpected screen format")
            return ctypes.string_at(image.contents.data, WIDTH * 4 * HEIGHT)
        finally:
            self.x11.XDestroyImage(image)


ROW = WIDTH * 4
TILES_X = (WIDTH + TILE - 1) // TILE


def differing_tiles(a, b, rows=range(HEIGHT), cols=(0, WIDTH)):
    """The set of TILE x TILE tiles, within the rows and columns given, where
    two grabs differ."""
    out = set()
    x0, x1 = cols[0] * 4, cols[1] * 4
    for y in rows:
        start = y * ROW
        if a[start + x0:start + x1] == b[start + x0:start + x1]:
            continue
        for x in range(x0, x1, TILE * 4):
            end = min(x + TILE * 4, x1)
            if a[start + x:start + end] != b[start + x:start + end]:
                out.add((y // TILE, x // (TILE * 4)))
    return out


def has_content(frame):
    """Whether a grab shows more than empty windows: a window still
    waiting for its page is a few plain colours, one row like the next."""
    return len({frame[y * ROW:(y + 1) * ROW] for y in range(HEIGHT)}) > 20


def window_area(frame, blank):
    """Rows and columns where a grab differs from the empty screen."""
    rows = [y for y in range(HEIGHT) if frame[y * ROW:(y + 1) * ROW] != blank[y * ROW:(y + 1) * ROW]]
    if not rows:
        return None
    left, right = WIDTH, 0
    for y in rows:
        line, empty = frame[y * ROW:(y + 1) * ROW], blank[y * ROW:(y + 1) * ROW]
        for x in range(0, WIDTH):
            if line[x * 4:x * 4 + 4] != empty[x * 4:x * 4 + 4]:
                left = min(left, x)
                break
        for x in range(WIDTH - 1, -1, -1):
            if line[x * 4:x * 4 + 4] != empty[x * 4:x * 4 + 4]:
                right = max(right, x + 1)
                break
    return range(rows[0], rows[-1] + 1), (left, right)


def descendants(pid):
    """The processes below pid, by name (/proc/<pid>/comm)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/comm" % entry) as f:
                comm = f.read().strip()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        parents[int(entry)] = (ppid, comm)
    out = []
    for p, (ppid, comm) in parents.items():
        q = ppid
        while q > 1 and q != pid:
            q = parents.get(q, (0, ""))[0]
        if q == pid:
            out.append((p, comm))
    return out


def private_dirty_mib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no Private_Dirty for %d" % pid)


def memory(pid, shell_name):
    """Private dirty MiB of the start's shell, web process and engine."""
    found = {"shell": 0.0, "web": 0.0, "engine": 0.0}
    seen = set()
    for p, comm in descendants(pid):
        part = ("shell" if comm == shell_name[:15] else "web" if comm.startswith("WebKitWebProces") else
                "engine" if comm == "quorvantix-engine"[:15] else None)
        if part:
            found[part] += private_dirty_mib(p)
            seen.add(part)
    if "shell" not in seen or "web" not in seen:
        raise RuntimeError("%s: shell or web process not found" % shell_name)
    return found


class Start:
    """One filmed start: when its window first showed anything, when it first
    showed its settled picture, and its memory after that."""

    def __init__(self, appeared, settled, mib):
        self.appeared, self.settled, self.mib = appeared, settled, mib


def save_frame(frame, path):
    """A grab as a binary PPM picture, for a person to look at."""
    rgb = bytearray(WIDTH * HEIGHT * 3)
    rgb[0::3], rgb[1::3], rgb[2::3] = frame[2::4], frame[1::4], frame[0::4]
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (WIDTH, HEIGHT))
        f.write(rgb)


def build_programs(build, *paths):
    """Each path under the build folder, leaving with a word when one is
    missing."""
    found = [os.path.join(build, p) for p in paths]
    for need in found:
        if not os.path.exists(need):
            sys.exit("missing %s: run ./dev build first" % need)
    return found


def end_group(proc):
    """Ends a start's whole process group: TERM, then KILL after 10 s."""
    try:
        os.killpg(proc.pid, 15)
    except ProcessLookupError:
        pass
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        proc.wait()


def film(argv, shell_name, env, screen, blank, log, limit=30.0):
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    try:
        frames = []  # (time of the grab that first saw it, picture)
        previous = blank
        last_change = None
        while True:
            t = time.monotonic()
            frame = screen.grab()
            if frame != previous:
                frames.append((t - start, frame))
                previous = frame
                last_change = t
            if last_change is not None and t - last_change >= SETTLE and has_content(previous):
                break
            if t - start > limit:
                where = ""
                if len(frames) >= 2:
                    area = window_area(frames[-1][1], blank)
                    if area is not None:
                        rows, cols = area
                        tiles = differing_tiles(frames[-2][1], frames[-1][1], rows, cols)
                        where = "; still changing: %d tiles, first %s, %d changes in the last 5 s" % (
                            len(tiles), sorted(tiles)[:4], sum(1 for ft, _ in frames if ft > t - start - 5))
                    # The last two pictures stay behind, so what still moves
                    # can be seen rather than guessed from tile numbers.
                    kept = tempfile.mkdtemp(prefix="qv-first-paint-unsettled-")
                    save_frame(frames[-2][1], os.path.join(kept, "before.ppm"))
                    save_frame(frames[-1][1], os.path.join(kept, "after.ppm"))
                    where += "; its last two pictures: %s/{before,after}.ppm" % kept
                raise RuntimeError("%s did not settle within %ds%s" % (argv[-1], limit, where))
            if proc.poll() is not None:
                raise RuntimeError("%s ended before it settled" % argv[-1])
            time.sleep(0.003)
        mib = memory(proc.pid, shell_name)
    finally:
        end_group(proc)
    final = frames[-1][1]
    area = window_area(final, blank)
    if area is None:
        raise RuntimeError("%s showed nothing" % argv[-1])
    rows, cols = area
    tiles = ((len(rows) + TILE - 1) // TILE) * ((cols[1] - cols[0] + TILE - 1) // TILE)
    allowed = int(tiles * TOLERANCE)
    settled = next(t for t, f in frames if len(differing_tiles(f, final, rows, cols)) <= allowed)
    # Wait for the screen to be empty again, so the next start is filmed
    # from a clear screen.
    deadline = time.monotonic() + 10
    while screen.grab() != blank:
        if time.monotonic() > deadline:
            raise RuntimeError("the screen did not clear after %s" % argv[-1])
        time.sleep(0.05)
    return Start(frames[0][0], settled, mib)


def start_display():
    """Xvfb on a free display, once a client really gets through. Servers
    started at the same moment by other programs can take the same number;
    the one that lost ends, and a new one is started."""
    for _ in range(5):
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "%dx%dx24" % (WIDTH, HEIGHT),
                                 "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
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


def refusing_port():
    """A loopback port of this run that refuses every connection: a socket
    bound to it that never listens. No other program can take the port
    while the socket is open, so the relay the window reaches is the same
    unreachable one in every start."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# What of the caller's environment would change what a fresh home shows or
# where the windows draw: a proxy in front of every request, another test
# origin, probe port or CA, a bus or display of the caller's session. The
# PATH is the system's, so a command-line tool of the caller's is not found.
OWN_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                 "NO_PROXY", "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY")


def window_environment(work, display, home, relay_port):
    """The environment of every start: the caller's, without what would
    change what a fresh home shows, on a home and display of the run's own,
    with a relay origin that refuses connections (a development build
    reaches 127.0.0.1:47380 otherwise, where another checkout's fake relay
    may be serving whatever its test set up) and a probe port of its own
    (the fixed one belongs to the tests of that port)."""
    env = {k: v for k, v in os.environ.items() if k not in OWN_VARIABLES and not k.startswith("QUORVANTIX_")}
    env.update(DISPLAY=display, HOME=home, RELAY_HOME=home, GTK_A11Y="none", NO_AT_BRIDGE="1",
               PATH="/usr/local/bin:/usr/bin:/bin",
               XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_CACHE_HOME=os.path.join(work, "cache"),
               XDG_DATA_HOME=os.path.join(work, "data"),
               QUORVANTIX_TEST_ORIGIN="http://127.0.0.1:%d" % relay_port,
               QUORVANTIX_TEST_PROBE_PORT=str(free_port()))
    return env


def film_retrying(name, argv, shell_name, env, screen, blank, log):
    """film, with a second and third try for a start that died: on a loaded
    machine a program now and then fails to reach the display."""
    for attempt in range(3):
        try:
            return film(argv, shell_name, env, screen, blank, log)
        except RuntimeError as e:
            if attempt == 2:
                raise
            print("retrying %s: %s" % (name, e), file=sys.stderr)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--build", default=os.path.join(REPO, "build", "dev"))
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=SHELL",
                        help="another quorvantix program to film beside ours, with the same engine")
    args = parser.parse_args()
    also = []
    for item in args.also:
        label, _, path = item.partition("=")
        if not label or not os.path.exists(path) or label in ("ours", "plain", "check"):
            sys.exit("--also wants LABEL=SHELL with a program that exists: %s" % item)
        also.append((label, os.path.abspath(path)))
    if args.rounds < 10:
        sys.exit("at least 10 rounds")
    # The engine is linked into the run's own folder by its path; a relative
    # build folder would make that link point nowhere, and the window would
    # show its engine error instead of the home page.
    args.build = os.path.abspath(args.build)

    shell, engine, bare = build_programs(args.build, "bin/quorvantix", "bin/quorvantix-engine",
                                         "benchmarks/qv-bare-window")

    # The figures hold for the machine they were taken on: its load, and
    # whether the windows could draw with a GPU (without a DRM device node
    # GL is software, and the Quorvantix window draws on the CPU instead).
    try:
        devices = sorted(n for n in os.listdir("/dev/dri") if n.startswith(("renderD", "card")))
    except OSError:
        devices = []
    print("machine: load average %.2f %.2f %.2f at the start; GPU device nodes: %s" % (
        os.getloadavg() + (" ".join(devices) or "none, so GL is software",)))
    work = tempfile.mkdtemp(prefix="qv-first-paint-")
    xvfb = None
    try:
        pages = {}
        for name, text in (("plain", PLAIN_PAGE), ("check", CHECK_PAGE)):
            pages[name] = os.path.join(work, name)
            os.makedirs(pages[name])
            with open(os.path.join(pages[name], "index.html"), "w") as f:
                f.write(text)
        # The shell starts the engine from the folder of its own executable.
        app = os.path.join(work, "app")
        os.makedirs(app)
        shutil.copy(shell, os.path.join(app, "quorvantix"))
        os.symlink(engine, os.path.join(app, "quorvantix-engine"))
        for label, path in also:
            os.makedirs(os.path.join(work, "app-" + label))
            shutil.copy(path, os.path.join(work, "app-" + label, "quorvantix"))
            os.symlink(engine, os.path.join(work, "app-" + label, "quorvantix-engine"))

        xvfb, display = start_display()
        screen = Screen(display)
        blank = screen.grab()
        home = os.path.join(work, "home")
        os.makedirs(home)
        relay = refusing_port()
        env = window_environment(work, display, home, relay.getsockname()[1])
        bus = ["dbus-run-session", "--config-file=" + os.path.join(REPO, "testing", "e2e", "session-bus.conf"), "--"]
        windows = [
            ("ours", bus + [os.path.join(app, "quorvantix")], "quorvantix"),
            ("plain", bus + [bare, pages["plain"]], "qv-bare-window"),
            ("check", bus + [bare, pages["check"]], "qv-bare-window"),
        ] + [(label, bus + [os.path.join(work, "app-" + label, "quorvantix")], "quorvantix") for label, _ in also]
        log = open(os.environ.get("QV_FIRST_PAINT_LOG", os.path.join(work, "windows.log")), "w")
        # The first start of each fills the disk cache and the shader cache;
        # it is left out of the medians.
        for name, argv, shell_name in windows:
            film_retrying(name, argv, shell_name, env, screen, blank, log)
        runs = {name: [] for name, _, _ in windows}
        for i in range(args.rounds):
            turn = windows[i % len(windows):] + windows[:i % len(windows)]
            for name, argv, shell_name in turn:
                runs[name].append(film_retrying(name, argv, shell_name, env, screen, blank, log))
    finally:
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    def med(name, get):
        return statistics.median(get(s) for s in runs[name])

    n = args.rounds
    ours, plain, check = (med(k, lambda s: s.settled) for k in ("ours", "plain", "check"))
    print("window, spawn to the first frame showing the settled page (%d interleaved rounds, medians):" % n)
    for name, label in [("ours", "Quorvantix window, home page"), ("plain", "bare window, plain page"),
                        ("check", "bare window, text after 1 s")] + [(a, a + " window, home page") for a, _ in also]:
        print("  %-30s %.3f s   (window appears at %.3f s; runs %s)" % (
            label, med(name, lambda s: s.settled), med(name, lambda s: s.appeared),
            " ".join("%.2f" % s.settled for s in runs[name])))
    print("  ratio, Quorvantix / bare plain page: %.2f (%s)" % (ours / plain, budgets.budget_text("window.first_paint")))
    budgets.figure("window.first_paint", ours / plain)
    for label, _ in also:
        print("  ratio, %s / bare plain page: %.2f" % (label, med(label, lambda s: s.settled) / plain))

    print("window memory after paint, private dirty MiB (medians):")
    parts = {}
    for name in ["ours", "plain", "check"] + [label for label, _ in also]:
        parts[name] = {p: med(name, lambda s: s.mib[p]) for p in ("shell", "web", "engine")}
        total = med(name, lambda s: sum(s.mib.values()))
        parts[name]["total"] = total
    o, p = parts["ours"], parts["plain"]
    print("  Quorvantix: shell %.1f + web process %.1f + engine %.1f = %.1f" % (o["shell"], o["web"], o["engine"],
                                                                          o["total"]))
    print("  bare window, plain page: shell %.1f + web process %.1f = %.1f" % (p["shell"], p["web"], p["total"]))
    print("  ratio, total: %.2f (%s); web process: %.2f (%s)" % (
        o["total"] / p["total"], budgets.budget_text("window.memory"), o["web"] / p["web"],
        budgets.budget_text("window.web_memory")))
    for label, _ in also:
        a = parts[label]
        print("  %s: shell %.1f + web process %.1f + engine %.1f = %.1f; ratio, total: %.2f; web process: %.2f" % (
            label, a["shell"], a["web"], a["engine"], a["total"], a["total"] / p["total"], a["web"] / p["web"]))
    budgets.figure("window.memory", o["total"] / p["total"])
    budgets.figure("window.web_memory", o["web"] / p["web"])

    print("machine: load average %.2f %.2f %.2f at the end" % os.getloadavg())
    failed = False
    # Paired by round, so a burst of load in one round moves both alike.
    delay = statistics.median(c.settled - p.settled for c, p in zip(runs["check"], runs["plain"]))
    ok = 0.8 * CHECK_DELAY <= delay <= 1.4 * CHECK_DELAY
    failed |= not ok
    print("self-check, text shown %.1f s late measures %+.3f s (must be %.2f-%.2f): %s" % (
        CHECK_DELAY, delay, 0.8 * CHECK_DELAY, 1.4 * CHECK_DELAY, "passed" if ok else "FAILED"))
    more = parts["check"]["web"] - p["web"]
    ok = more >= 0.85 * CHECK_BALLAST_MIB
    failed |= not ok
    print("self-check, %d MiB held by the page measures %+.1f MiB in its web process (must be >= %.1f): %s" % (
        CHECK_BALLAST_MIB, more, 0.85 * CHECK_BALLAST_MIB, "passed" if ok else "FAILED"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
