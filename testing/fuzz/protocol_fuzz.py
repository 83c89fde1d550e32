#!/usr/bin/env python3
"""A short, bounded fuzz of the engine's protocol over its standard input.

Starts the built engine in a temporary home, sends request lines made from
valid requests by random mutations (flipped and inserted bytes, NUL bytes,
byte-order marks, cut lines, wrong types, unknown keys, deep nesting, long
texts), and checks that the engine stays alive, writes only JSON lines, answers
every valid state and cancel-install request, reports no sanitizer error and
ends with status 0 when its input ends.

Only actions that stay on this machine are sent, every proxy points at a
closed loopback port, and nothing is opened, so no address outside the
loopback is ever contacted.

    protocol_fuzz.py ENGINE [--lines N] [--seconds S] [--seed K]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

ACTIONS = [
    "state", "cancel-install", "mcp-list", "usage-load", "skills-list", "catalog-load",
    "prompts-list", "skills-catalog-load", "home", "no-such-action", "",
]
KEYS = ["id", "action", "agent", "ticket", "confirm", "promptId", "name", "content", "mcp",
        "skillDir", "skillZip", "tier", "model", "mode", "range", "workDir"]
AGENTS = ["", "claude", "codex", "other"]


def valid_request(rng, n):
    r = {"id": "f%d" % n, "action": rng.choice(ACTIONS)}
    for k in rng.sample(KEYS[2:], rng.randint(0, 4)):
        r[k] = rng.choice(["", "x", "claude", True, None, 7, [], {}, "é\u2028<&>"])
    if rng.random() < 0.5:
        r["agent"] = rng.choice(AGENTS)
    return r


def mutate(rng, line):
    b = bytearray(line)
    for _ in range(rng.randint(1, 3)):
        op = rng.randrange(9)
        if op == 0 and b:
            b[rng.randrange(len(b))] = rng.randrange(256)
        elif op == 1:
            b.insert(rng.randrange(len(b) + 1), 0)
        elif op == 2:
            b[0:0] = b"\xef\xbb\xbf"
        elif op == 3 and b:
            del b[rng.randrange(len(b)):]
        elif op == 4:
            b += rng.choice([b" ", b"x", b"{}", b"\r", b"\t\t", b"\x00"])
        elif op == 5:
            depth = rng.randint(1, 3000)
            b = bytearray(b'{"id":"deep","mcp":' + b"[" * depth + b"]" * depth + b"}")
        elif op == 6:
            b = bytearray(json.dumps({"id": "long", "action": "state",
                                      "content": "y" * rng.randint(1, 70000)}).encode())
        elif op == 7:
            b = bytearray(b'{"id":"dup","ID":"dup2","action":"state","Action":"state"}')
        else:
            b = bytearray(rng.choice([b"", b"null", b"[]", b"{", b'"x"', b"{\"id\":1}"]))
    # A line feed inside would split the line; it is a separator here.
    return bytes(b).replace(b"\n", b" ")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("engine")
    ap.add_argument("--lines", type=int, default=3000)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()
    rng = random.Random(args.seed)
    print("protocol fuzz: seed %d, %d lines" % (args.seed, args.lines))

    with tempfile.TemporaryDirectory(prefix="qv-fuzz-") as home:
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "RELAY_HOME": home,
            "TMPDIR": home,
            "SHELL": "/bin/sh",
            "QUORVANTIX_NO_OPEN": "1",
            "HTTPS_PROXY": "http://127.0.0.1:9",
            "HTTP_PROXY": "http://127.0.0.1:9",
            "https_proxy": "http://127.0.0.1:9",
            "http_proxy": "http://127.0.0.1:9",
            "NO_PROXY": "",
            # The relay, too, is a port where nothing listens, never the
            # build's fixed test origin, which another program may serve.
            "QUORVANTIX_TEST_ORIGIN": "http://127.0.0.1:9",
        }
        env.update({k: v for k, v in os.environ.items() if k.startswith(("ASAN_", "UBSAN_"))})
        # Standard error goes to a file, so a long sanitizer report cannot
        # block the engine while the lines are sent.
        errlog = open(os.path.join(home, "engine-stderr.txt"), "w+b")
        eng = subprocess.Popen([os.path.abspath(args.engine)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=errlog, env=env, cwd=home)
        # The replies are read on their own thread: the engine answers a bad
        # line on its reader, so if we stopped reading while a long line is
        # being written, both sides would wait on a full pipe for ever.
        chunks = []

        def read_output():
            while True:
                chunk = os.read(eng.stdout.fileno(), 1 << 16)
                if not chunk:
                    return
                chunks.append(chunk)

        reader = threading.Thread(target=read_output, daemon=True)
        reader.start()
        expected = set()
        deadline = time.monotonic() + args.seconds
        for n in range(args.lines):
            if time.monotonic() > deadline or eng.poll() is not None:
                break
            req = valid_request(rng, n)
            line = json.dumps(req).encode()
            if rng.random() < 0.7:
                line = mutate(rng, line)
            elif req["action"] in ("state", "cancel-install"):
                # Answered on the reader, before the next line: these replies
                # must all be there even though the input then ends.
                expected.add(req["id"])
            if len(line) >= 65536:
                line = line[:65000]
            try:
                eng.stdin.write(line + b"\n")
                eng.stdin.flush()
            except BrokenPipeError:
                break
        try:
            eng.stdin.close()
        except BrokenPipeError:
            pass
        try:
            eng.wait(timeout=max(5.0, deadline - time.monotonic() + 30))
        except subprocess.TimeoutExpired:
            eng.kill()
            eng.wait()
            print("protocol fuzz: the engine did not end after its input closed", file=sys.stderr)
            return 1
        reader.join(timeout=10)
        out = b"".join(chunks)
        errlog.seek(0)
        err = errlog.read()
        errlog.close()
        failures = []
        if eng.returncode != 0:
            failures.append("exit status %d" % eng.returncode)
        if b"ERROR: AddressSanitizer" in err or b"runtime error:" in err:
            failures.append("sanitizer report:\n" + err.decode(errors="replace")[-4000:])
        answered = set()
        for raw in out.split(b"\n"):
            if not raw:
                continue
            try:
                reply = json.loads(raw)
            except ValueError:
                failures.append("an output line that is not JSON: %r" % raw[:200])
                continue
            if isinstance(reply, dict) and "id" in reply:
                answered.add(reply["id"])
        missing = expected - answered
        if missing:
            failures.append("valid requests without a reply: %s" % sorted(missing)[:10])
        if failures:
            print("protocol fuzz failed (seed %d):\n  %s" % (args.seed, "\n  ".join(failures)),
                  file=sys.stderr)
            return 1
        print("protocol fuzz: clean, %d replies" % len(answered))
        return 0


if __name__ == "__main__":
    sys.exit(main())
