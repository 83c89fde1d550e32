#!/usr/bin/python3
"""The engine's start and its `state` round trips, as whole processes.

  - start: from the spawn of quorvantix-engine on a fresh home to its first
    state line, beside a `cat` pipe's first line (a line written to cat and
    read back), interleaved, medians;
  - round trips: a batch of `state` requests written at once and every
    reply read back, in requests per second, medians of the batches. Each
    batch runs on a fresh home of its own, so every batch measures the same
    state object (each engine start adds lines to the install logs that the
    state's support report carries, and a shared home would make later
    batches measure a bigger object). A second figure, for information, is
    the same on a home whose two install logs are full, the largest report.

Each figure has a self-check that can fail: `cat` started 50 ms late (a shell
that sleeps first) must measure about 50 ms slower than `cat`, and a stand-in
engine that answers a state request only after 1 ms must measure under 1,000
round trips a second.

  benchmarks/engine_bench.py [--rounds N] [--build build/dev]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import budgets  # noqa: E402

SLOW_START = 0.05
# A stand-in engine: one state reply per request line, each after 1 ms.
SLOW_ENGINE = r"""
import sys, time
print('{"state":{}}', flush=True)
for line in sys.stdin:
    time.sleep(0.001)
    print('{"id":"x","state":{}}', flush=True)
"""


def first_line(argv, env, send=None):
    """Seconds from the spawn to the first line read from the program."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if send:
        proc.stdin.write(send)
        proc.stdin.flush()
    line = proc.stdout.readline()
    took = time.monotonic() - start
    proc.stdin.close()
    proc.wait()
    if not line:
        raise RuntimeError("%s wrote nothing" % argv[0])
    return took


def round_trips(argv, env, count):
    """Requests a second over one batch of `count` pipelined state requests,
    the first state line read before the clock starts."""
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if not proc.stdout.readline():
        raise RuntimeError("%s wrote nothing" % argv[0])
    batch = b"".join(b'{"id":"%d","action":"state"}\n' % i for i in range(count))
    # Written from a thread of its own: the replies must be read while the
    # requests are still going in, or both pipes fill.
    def send():
        proc.stdin.write(batch)
        proc.stdin.flush()

    writer = threading.Thread(target=send)
    start = time.monotonic()
    writer.start()
    replies = 0
    while replies < count:
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError("%s ended after %d replies" % (argv[0], replies))
        # Pushes of a changed state carry no id; only replies count.
        if line.startswith(b'{"id":'):
            replies += 1
    took = time.monotonic() - start
    writer.join()
    proc.stdin.close()
    proc.wait()
    return count / took


def full_logs(home):
    """Fills both install logs of a home to the size the report keeps."""
    folder = os.path.join(home, ".quorvantix", "tools", "diagnostics")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for agent in ("claude", "codex"):
        line = ('{"agent":"%s","at":"2026-01-01T00:00:00Z","component":"cli",'
                '"output":"elapsed_ms=0 result=missing","result":"ok","source":"local",'
                '"stage":"probe"}\n') % agent
        with open(os.path.join(folder, agent + ".jsonl"), "w") as f:
            f.write(line * (12000 // len(line) + 1))


def on_home(work, name, fill=None):
    """The environment of a fresh home `name` under work."""
    home = os.path.join(work, name)
    os.makedirs(home)
    if fill:
        fill(home)
    return dict(os.environ, HOME=home, RELAY_HOME=home)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch", type=int, default=20000)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                        "build", "dev"))
    args = parser.parse_args()
    engine = os.path.join(args.build, "bin", "quorvantix-engine")
    if not os.path.exists(engine):
        sys.exit("missing %s: run ./dev build first" % engine)
    work = tempfile.mkdtemp(prefix="qv-engine-bench-")
    try:
        env = dict(os.environ, HOME=work, RELAY_HOME=work)
        cat = ["cat"]
        slow_cat = ["sh", "-c", "sleep %g; exec cat" % SLOW_START]
        ping = b"ping\n"
        first_line([engine], env)  # fills the disk cache
        starts = {"engine": [], "cat": [], "slow": []}
        for i in range(args.rounds):
            turn = [("engine", [engine], None), ("cat", cat, ping), ("slow", slow_cat, ping)]
            for name, argv, send in turn[i % 3:] + turn[:i % 3]:
                starts[name].append(first_line(argv, env, send))
        rates = {"engine": [], "full": [], "slow": []}
        slow_engine = [sys.executable, "-c", SLOW_ENGINE]
        for i in range(max(5, args.rounds // 3)):
            rates["engine"].append(round_trips([engine], on_home(work, "batch-%d" % i), args.batch))
            rates["full"].append(
                round_trips([engine], on_home(work, "full-%d" % i, full_logs), args.batch // 4))
            rates["slow"].append(round_trips(slow_engine, env, 300))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    m = {k: statistics.median(v) for k, v in starts.items()}
    print("engine start to its first state line (%d interleaved rounds, medians):" % args.rounds)
    print("  engine %.1f ms, cat pipe %.1f ms, ratio %.2f (%s)" % (
        m["engine"] * 1e3, m["cat"] * 1e3, m["engine"] / m["cat"], budgets.budget_text("engine.start")))
    budgets.figure("engine.start", m["engine"] / m["cat"])
    rate = statistics.median(rates["engine"])
    print("pipelined state round trips (%d batches of %d, each on a fresh home, median): %.0f/s (%s)" % (
        len(rates["engine"]), args.batch, rate, budgets.budget_text("engine.round_trips")))
    budgets.figure("engine.round_trips", rate)
    print("  for information, a home whose two install logs are full (%d batches of %d): %.0f/s" % (
        len(rates["full"]), args.batch // 4, statistics.median(rates["full"])))

    failed = False
    late = statistics.median(s - c for s, c in zip(starts["slow"], starts["cat"]))
    ok = 0.8 * SLOW_START <= late <= 2.5 * SLOW_START
    failed |= not ok
    print("self-check, cat started %d ms late measures %+.1f ms (must be %.0f-%.0f): %s" % (
        SLOW_START * 1e3, late * 1e3, 0.8 * SLOW_START * 1e3, 2.5 * SLOW_START * 1e3, "passed" if ok else "FAILED"))
    slow = statistics.median(rates["slow"])
    ok = slow < 1000
    failed |= not ok
    print("self-check, a stand-in answering after 1 ms measures %.0f/s (must be < 1000): %s" % (
        slow, "passed" if ok else "FAILED"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
