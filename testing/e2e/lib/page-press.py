"""Presses a button of the real window's page from outside, through the accessibility bus.

  page-press.py NAME [--timeout S]

Waits until the page shows an enabled, focusable control whose accessible
name is NAME (exactly), then runs its default action, as a screen reader's user would.
Exits 1 when no such button shows up in time.
"""

import argparse
import importlib.util
import os
import sys
import time

from gi.repository import GLib

_spec = importlib.util.spec_from_file_location("page_tree", os.path.join(os.path.dirname(__file__), "page-tree.py"))
page_tree = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(page_tree)

# Bits of the first state word (AtspiStateType): a control that is enabled and
# takes the focus; a heading or a text of the same name is neither.
ENABLED = 1 << 8
FOCUSABLE = 1 << 11


def find_button(bus, wanted, seen=None):
    names = page_tree.call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")[0]

    def walk(name, path):
        label = page_tree.call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                               GLib.Variant("(ss)", (page_tree.ACCESSIBLE, "Name")))[0]
        if label == wanted:
            states = page_tree.call(bus, name, path, page_tree.ACCESSIBLE, "GetState")[0]
            if states[0] & ENABLED and states[0] & FOCUSABLE:
                return name, path
            if seen is not None:
                seen.append("states %#x" % states[0])
        for child_name, child_path in page_tree.call(bus, name, path, page_tree.ACCESSIBLE, "GetChildren")[0]:
            found = walk(child_name or name, child_path)
            if found:
                return found
        return None

    for name in names:
        if ".WebProcess-" not in name:
            continue
        xml = page_tree.call(bus, name, page_tree.ROOTS, "org.freedesktop.DBus.Introspectable", "Introspect")[0]
        for node in page_tree.Gio.DBusNodeInfo.new_for_xml(xml).nodes:
            found = walk(name, page_tree.ROOTS + "/" + node.path)
            if found:
                return found
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("name")
    parser.add_argument("--timeout", type=float, default=30)
    args = parser.parse_args()
    deadline = time.monotonic() + args.timeout
    bus = None
    seen = []
    while True:
        try:
            bus = bus or page_tree.a11y_bus()
            seen = []
            found = find_button(bus, args.name, seen)
            if found:
                page_tree.call(bus, found[0], found[1], "org.a11y.atspi.Action", "DoAction", GLib.Variant("(i)", (0,)))
                return 0
        except GLib.Error:
            # The bus or the page is not up yet, or a node went away mid-walk.
            pass
        if time.monotonic() > deadline:
            print("no enabled control named %r after %gs; nodes of that name: %s" % (args.name, args.timeout, seen or "none"),
                  file=sys.stderr)
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
