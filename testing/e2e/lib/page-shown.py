"""Reads what the page of the real window has shown, from the shell's record.

A development build's shell writes the page's whole text to the file named by
QUORVANTIX_E2E_SHOWN each time it changes, one JSON line per change
({"text": ...}), from a mutation observer in the page (desktop/src/gtk/
e2e_probe.cpp). Every state the page passed through is there, however briefly
it lasted, so a check of a passing state (a toast that hides itself, a dialog
that closes when a request ends) does not depend on how soon it is read.

  page-shown.py RECORD --wait TEXT... [--absent TEXT...] [--from N] [--timeout S]
        waits until one recorded state, the N-th (counted from 0) or a later
        one, shows every TEXT and none of the absent ones; prints its number
        and exits 0, or prints the last state to stderr and exits 1

Whitespace runs count as one space, in the states and in the texts.
"""

import argparse
import json
import sys
import time


def flat(text):
    return " ".join(text.split())


def states(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except FileNotFoundError:
        return []
    out = []
    # The last line may still be being written: only whole lines count.
    for line in lines[:-1]:
        entry = json.loads(line)
        if "text" in entry:
            out.append(flat(entry["text"]))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("record")
    parser.add_argument("--wait", nargs="*", default=[])
    parser.add_argument("--absent", nargs="*", default=[])
    parser.add_argument("--from", dest="start", type=int, default=0)
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    wanted = [flat(t) for t in args.wait]
    absent = [flat(t) for t in args.absent]
    deadline = time.monotonic() + args.timeout
    seen = []
    while True:
        seen = states(args.record)
        for n in range(args.start, len(seen)):
            if all(t in seen[n] for t in wanted) and not any(t in seen[n] for t in absent):
                print(n)
                return 0
        if time.monotonic() > deadline:
            last = seen[-1] if seen else "(nothing recorded)"
            print("no state from %d on of %d recorded within %gs shows %s without %s; the last:\n%s"
                  % (args.start, len(seen), args.timeout, wanted, absent, last), file=sys.stderr)
            return 1
        time.sleep(0.1)


if __name__ == "__main__":
    sys.exit(main())
