"""The budgets of budgets.tsv, for the benchmarks written in Python.

  budget_text(key)   "budget <= 3": the budget as the human lines print it
  figure(key, value) prints the machine line run_all.sh's table reads
  judge(key, value)  whether the value holds its budget
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = {"<=": lambda v, b: v <= b, "<": lambda v, b: v < b, ">=": lambda v, b: v >= b, ">": lambda v, b: v > b}


def load(path=os.path.join(HERE, "budgets.tsv")):
    """{key: (test, budget, what)} in the file's order."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            key, test, budget, what = line.rstrip("\n").split("\t")
            if test not in TESTS:
                raise ValueError("%s: unknown test %r" % (key, test))
            out[key] = (test, float(budget), what)
    return out


BUDGETS = load()


def budget_text(key):
    test, budget, _ = BUDGETS[key]
    return "budget %s %g" % (test, budget)


def judge(key, value):
    test, budget, _ = BUDGETS[key]
    return TESTS[test](value, budget)


def figure(key, value):
    if key not in BUDGETS:
        raise KeyError("no budget for " + key)
    print("figure: %s %.6g" % (key, value))
    sys.stdout.flush()


def table(figures):
    """The lines of the summary table: every budget, its figure (or that it
    was not measured) and whether the figure holds it. Returns the lines and
    the keys over their budget."""
    lines = ["%-20s %12s   %-12s %s" % ("figure", "measured", "budget", "")]
    over = []
    for key, (test, budget, what) in BUDGETS.items():
        if key in figures:
            value = figures[key]
            ok = TESTS[test](value, budget)
            verdict = "within" if ok else "OVER"
            if not ok:
                over.append(key)
            shown = "%.4g" % value
        else:
            verdict, shown = "not measured", "-"
        lines.append("%-20s %12s   %-12s %-12s %s" % (key, shown, "%s %g" % (test, budget), verdict, what))
    return lines, over


def main(argv):
    """budgets.py OUTPUT...: the table of the figures the outputs printed."""
    figures = {}
    for path in argv:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("figure: "):
                    key, value = line.split()[1:3]
                    figures[key] = float(value)
    unknown = sorted(set(figures) - set(BUDGETS))
    if unknown:
        sys.exit("figures without a budget: " + " ".join(unknown))
    lines, over = table(figures)
    print("\n".join(lines))
    print("over budget: %s" % (" ".join(over) if over else "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
