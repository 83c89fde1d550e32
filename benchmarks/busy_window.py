#!/usr/bin/python3
"""What the window costs the processor while it waits, against a bare
WebKitGTK window showing one CSS spinner.

Runs on a display of its own (Xvfb), as first_paint.py does, and starts in
turns four windows, each on a fresh home:

  busy   the Quorvantix window while a connection waits for the service: once
         the window has settled on its home page a second launch hands it an
         install link, and the fake relay (build/.../bin/fake-relay) holds
         the ticket's claim, so the busy banner and its spinner stay up;
  idle   the Quorvantix window on its settled home page, the fake relay
         answering everything;
  bare   the bare window (build/.../benchmarks/qv-bare-window, which draws
         with the renderer the shell picks on this machine) showing one CSS
         spinner;
  check  the bare window with the same spinner and a script that keeps the
         processor busy for half of every 60 ms.

Once a window is up (its start over and, for the busy one, the claim held),
the processor time of its shell and its web processes is
read from /proc/<pid>/stat twice, MEASURE seconds apart: their share of one
core. The starts are interleaved, each round in a turned order, and the
medians are printed beside each other with the ratio of the busy window to
the bare spinner. The check window must measure about half a core more than
the bare spinner, or the run fails: a method that does not see a busy page
measures nothing.

  benchmarks/busy_window.py [--rounds N] [--build build/dev]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import budgets  # noqa: E402
import first_paint as fp  # noqa: E402  (the display, environment and process helpers)

REPO = fp.REPO
# How long the processor time is counted, once the window is up.
MEASURE = 3.0
# How long a window is left to finish its start before the count begins:
# for the Quorvantix window, until its screen has settled and START_TAIL after.
SETTLE = 2.0
START_TAIL = 12.0
CHECK_SHARE = 0.5
CHECK_PERIOD_MS = 60

SPINNER = """<div style="width:14px;height:14px;margin:24px 24px 24px 248px;border:2px solid #6b97ff;
border-right-color:transparent;border-radius:50%;animation:spin 1s linear infinite"></div>
<style>@keyframes spin { to { transform: rotate(360deg); } }</style>"""

BARE_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>bare</title></head>
<body style="margin:0;background:#fafafa">%s</body></html>
""" % SPINNER

# The same spinner, and a script that keeps the page's thread busy for
# CHECK_SHARE of every CHECK_PERIOD_MS.
CHECK_PAGE = """<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>bare</title></head>
<body style="margin:0;background:#fafafa">%s<script>
function burn() {
  const start = performance.now();
  while (performance.now() - start < %f) {}
  setTimeout(burn, %f);
}
burn();
</script></body></html>
""" % (SPINNER, CHECK_SHARE * CHECK_PERIOD_MS, (1 - CHECK_SHARE) * CHECK_PERIOD_MS)

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def counted(pid, shell_name):
    """The start's shell and web processes: {pid: part}."""
    out = {}
    for p, comm in fp.descendants(pid):
        if comm == shell_name[:15]:
            out[p] = "shell"
        elif comm.startswith("WebKitWebProces"):
            out[p] = "web"
    if "shell" not in out.values() or "web" not in out.values():
        raise RuntimeError("%s: shell or web process not found" % shell_name)
    return out


def share(pid, shell_name):
    """Each part's processor share of one core over MEASURE seconds."""
    procs = counted(pid, shell_name)
    before = {p: cpu_seconds(p) for p in procs}
    t0 = time.monotonic()
    time.sleep(MEASURE)
    spent = {"shell": 0.0, "web": 0.0}
    for p, part in procs.items():
        try:
            spent[part] += cpu_seconds(p) - before[p]
        except OSError:
            raise RuntimeError("%s: a process ended while it was measured" % shell_name)
    wall = time.monotonic() - t0
    return {k: v / wall for k, v in spent.items()}


class Relay:
    """The fake relay of the run, on a port of its own."""

    def __init__(self, program, log):
        self.proc = subprocess.Popen([program, "--port", "0"], stdout=subprocess.PIPE, stderr=log, text=True)
        line = self.proc.stdout.readline()
        if "listening on " not in line:
            raise RuntimeError("the fake relay did not start: %r" % line)
        self.origin = line.split("listening on ", 1)[1].split()[0]

    def call(self, op, body=None, method="POST"):
        data = json.dumps(body or {}).encode() if method == "POST" else None
        req = urllib.request.Request(self.origin + "/__fake/" + op, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def settled_screen(screen, quiet=1.5, limit=30.0, watch=None):
    """Waits until the screen has not changed for `quiet` seconds, failing
    at once when the watched window has ended."""
    start = time.monotonic()
    last, changed = screen.grab(), time.monotonic()
    while time.monotonic() - changed < quiet:
        if time.monotonic() - start > limit:
            raise RuntimeError("the window did not settle within %ds" % limit)
        if watch:
            watch.sleep(0.05)
        else:
            time.sleep(0.05)
        frame = screen.grab()
        if frame != last:
            last, changed = frame, time.monotonic()


PARTS = {"quorvantix": "shell", "qv-bare-window": "shell", "quorvantix-engi": "engine"}


class Watch:
    """A started window whose processes are looked at while it is waited
    on: which of them were seen, so that a window that ends before it is
    measured says which process went first and how, not only that it went."""

    def __init__(self, kind, proc, errors):
        self.kind, self.proc, self.errors = kind, proc, errors
        self.seen = {}  # pid: part, every process of the window seen so far

    def look(self):
        for p, comm in fp.descendants(self.proc.pid):
            part = "web process" if comm.startswith("WebKitWebProces") else PARTS.get(comm)
            if part:
                self.seen[p] = part

    def ended(self):
        """Why the window cannot be measured, or None while it runs."""
        self.look()
        status = self.proc.poll()
        gone = [(part, p) for p, part in self.seen.items() if not os.path.exists("/proc/%d" % p)]
        if status is None and not any(part == "shell" for part, _ in gone):
            return None
        what = []
        if status is not None:
            what.append("its session ended with status %d" % status)
        for part in ("shell", "web process", "engine"):
            pids = [p for q, p in gone if q == part]
            if pids:
                what.append("the %s (pid %s) had ended" % (part, " ".join(map(str, pids))))
            elif part not in self.seen.values():
                what.append("no %s was ever seen" % part)
        self.errors.flush()
        with open(self.errors.name, errors="replace") as f:
            tail = [line.rstrip() for line in f.readlines()[-5:]]
        return "%s ended before it was measured: %s%s" % (
            self.kind, "; ".join(what), "; its last messages: " + " | ".join(tail) if tail else "")

    def sleep(self, seconds):
        """Waits, and fails as soon as the window has ended."""
        deadline = time.monotonic() + seconds
        while True:
            why = self.ended()
            if why:
                raise RuntimeError(why)
            left = deadline - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(0.25, left))


def run_window(kind, argv, shell_name, env, relay, screen, log, link=None):
    """One start of a window: its processor shares once it is up. The
    Quorvantix window is left to finish its start (its page loads the other
    pages' code once the home page is shown) before anything is counted; the
    busy one is then handed the install link, as a second launch does."""
    # Each start's messages go to a file of its own, so a start that fails
    # can say what it said last; they are added to the run's log after.
    errors = tempfile.NamedTemporaryFile("w+", prefix="qv-busy-%s-" % kind, suffix=".log", delete=False)
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=errors, start_new_session=True)
    watch = Watch(kind, proc, errors)
    try:
        if kind in ("busy", "idle"):
            watch.sleep(SETTLE)
            settled_screen(screen, watch=watch)
            watch.sleep(START_TAIL)
        else:
            watch.sleep(SETTLE + START_TAIL)
        if kind == "busy":
            relay.call("script", {"method": "POST", "path": "/api/install/claim", "hold": True, "times": 1})
            subprocess.run(link, env=env, stdout=subprocess.DEVNULL, stderr=log, timeout=20)
            deadline = time.monotonic() + 10
            while relay.call("held", method="GET")["held"] < 1:
                if time.monotonic() > deadline:
                    raise RuntimeError("the window's connection never reached the held claim")
                watch.sleep(0.1)
            # The engine gives up on the claim after 8 s; the count ends
            # well before.
            watch.sleep(1.5)
        why = watch.ended()
        if why:
            raise RuntimeError(why)
        return share(proc.pid, shell_name)
    finally:
        fp.end_group(proc)
        if kind == "busy":
            relay.call("release")
            relay.call("clear-scripts")
        errors.seek(0)
        log.write(errors.read())
        log.flush()
        errors.close()
        os.unlink(errors.name)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--build", default=os.path.join(REPO, "build", "dev"))
    args = parser.parse_args()
    if args.rounds < 3:
        sys.exit("at least 3 rounds")
    args.build = os.path.abspath(args.build)
    shell, engine, relay_program, bare = fp.build_programs(
        args.build, "bin/quorvantix", "bin/quorvantix-engine", "bin/fake-relay", "benchmarks/qv-bare-window")
    try:
        devices = sorted(n for n in os.listdir("/dev/dri") if n.startswith(("renderD", "card")))
    except OSError:
        devices = []
    print("machine: load average %.2f %.2f %.2f at the start; GPU device nodes: %s" % (
        os.getloadavg() + (" ".join(devices) or "none, so both windows draw on the CPU",)))

    work = tempfile.mkdtemp(prefix="qv-busy-window-")
    xvfb = relay = None
    runs = {k: [] for k in ("busy", "idle", "bare", "check")}
    try:
        pages = {}
        for name, text in (("bare", BARE_PAGE), ("check", CHECK_PAGE)):
            pages[name] = os.path.join(work, name)
            os.makedirs(pages[name])
            with open(os.path.join(pages[name], "index.html"), "w") as f:
                f.write(text)
        app = os.path.join(work, "app")
        os.makedirs(app)
        shutil.copy(shell, os.path.join(app, "quorvantix"))
        os.symlink(engine, os.path.join(app, "quorvantix-engine"))
        log = open(os.environ.get("QV_BUSY_WINDOW_LOG", os.path.join(work, "windows.log")), "w")
        relay = Relay(relay_program, log)
        xvfb, display = fp.start_display()
        screen = fp.Screen(display)
        bus = ["dbus-run-session", "--config-file=" + os.path.join(REPO, "testing", "e2e", "session-bus.conf"), "--"]
        port = int(relay.origin.rsplit(":", 1)[1])

        def start(kind, n):
            home = os.path.join(work, "home-%s-%d" % (kind, n))
            os.makedirs(home)
            xdg = os.path.join(work, "xdg-%s-%d" % (kind, n))
            env = fp.window_environment(xdg, display, home, port)
            # The second launch finds the window through the runtime folder.
            env["XDG_RUNTIME_DIR"] = os.path.join(xdg, "runtime")
            os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
            argv = bus + [os.path.join(app, "quorvantix")]
            link = None
            if kind == "busy":
                ticket = relay.call("ticket", {"agent": "claude"})["ticket"]
                link = [os.path.join(app, "quorvantix"), "quorvantix://install?ticket=%s&agent=claude" % ticket]
            elif kind in ("bare", "check"):
                argv = bus + [bare, pages[kind]]
            name = "qv-bare-window" if kind in ("bare", "check") else "quorvantix"
            for attempt in range(3):
                try:
                    return run_window(kind, argv, name, env, relay, screen, log, link)
                except RuntimeError as e:
                    if attempt == 2:
                        raise
                    print("retrying %s: %s" % (kind, e), file=sys.stderr)

        kinds = list(runs)
        # The first start of each fills the caches; it is left out.
        for kind in kinds:
            start(kind, 0)
        for i in range(args.rounds):
            for kind in kinds[i % 4:] + kinds[:i % 4]:
                runs[kind].append(start(kind, i + 1))
    finally:
        if relay:
            relay.stop()
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)

    def med(kind, part=None):
        return statistics.median((r["shell"] + r["web"]) if part is None else r[part] for r in runs[kind])

    print("window while it waits, processor share of one core, shell + web process "
          "(%d interleaved rounds of %.0f s, medians):" % (args.rounds, MEASURE))
    for kind, label in (("busy", "Quorvantix, a connection waiting"), ("idle", "Quorvantix, idle home page"),
                        ("bare", "bare window, one CSS spinner"), ("check", "bare window, spinner + busy script")):
        print("  %-36s %.3f   (shell %.3f + web process %.3f; runs %s)" % (
            label, med(kind), med(kind, "shell"), med(kind, "web"),
            " ".join("%.3f" % (r["shell"] + r["web"]) for r in runs[kind])))
    busy, idle, bare_share = med("busy"), med("idle"), med("bare")
    print("  ratio, waiting Quorvantix / bare spinner: %.2f" % (busy / bare_share if bare_share else float("inf")))
    print("  waiting Quorvantix: %.3f of a core (%s); idle home page: %.3f (%s)" % (
        busy, budgets.budget_text("busy.waiting"), idle, budgets.budget_text("busy.idle")))
    budgets.figure("busy.waiting", busy)
    budgets.figure("busy.idle", idle)
    print("machine: load average %.2f %.2f %.2f at the end" % os.getloadavg())
    # Paired by round, so a burst of load in one round moves both alike. The
    # script runs in the web process, so that is where it is looked for: the
    # shell draws fewer of the spinner's frames while the page's thread is
    # busy, and the sum of both would hide part of the script's share.
    more = statistics.median(c["web"] - b["web"] for c, b in zip(runs["check"], runs["bare"]))
    low, high = 0.7 * CHECK_SHARE, 1.3 * CHECK_SHARE
    ok = low <= more <= high
    print("self-check, a script busy %.0f%% of the time measures %+.3f of a core in the web process (must be %.2f-%.2f): %s" % (
        CHECK_SHARE * 100, more, low, high, "passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
