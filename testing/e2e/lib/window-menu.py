"""Right-clicks the real window's page and reads back the menu that opens, from outside.

The page's nodes and the shell's own widgets are both on the session's
accessibility bus: the press goes where a node of the page is drawn, and the
menu, a widget of the shell, is read from the shell's tree.

  window-menu.py --right NAME      right-click the middle of the page's node
                                   whose accessible name (or, for a run of
                                   text without one, whose text) is NAME
  window-menu.py --double NAME     double-click it (a word of its text is
                                   selected where the text is selectable)
  window-menu.py --menu [--timeout S]
                                   wait until a menu is open and print its
                                   items, one a line (a greyed-out one ends
                                   in " -"); exit 1 when none opens
  window-menu.py --none            print the items of an open menu, if any
"""

import argparse
import importlib.util
import os
import subprocess
import sys
import time

from gi.repository import GLib

_spec = importlib.util.spec_from_file_location("page_tree", os.path.join(os.path.dirname(__file__), "page-tree.py"))
page_tree = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(page_tree)
call = page_tree.call

# AtspiStateType bits of the two state words. GTK marks a widget on screen
# as visible (it does not set "showing").
SENSITIVE = 24
VISIBLE = 30
WINDOW_COORDS = 1


def bit(states, n):
    return bool(states[n // 32] & (1 << (n % 32)))


def window_origin():
    # The window's place on the screen: the page's extents are given within it.
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if '"Quorvantix"' in line:
            geometry = line.split()[-1]  # WxH+X+Y, the last one the absolute place
            x, y = geometry.split("+")[-2:]
            return int(x), int(y)
    raise RuntimeError("no window titled Quorvantix")


def page_nodes(bus):
    return page_tree.nodes(bus)


def extents(bus, name, path):
    return call(bus, name, path, "org.a11y.atspi.Component", "GetExtents", GLib.Variant("(u)", (WINDOW_COORDS,)))[0]


def own_text(bus, name, path):
    try:
        return call(bus, name, path, "org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (0, -1)))[0]
    except GLib.Error:
        return ""


def click_node(bus, wanted, event):
    # A node is found by its accessible name, or, for a plain run of text
    # that has none, by its text.
    for name, path, label, _ in page_nodes(bus):
        if label == wanted or (label == "" and own_text(bus, name, path) == wanted):
            x, y, w, h = extents(bus, name, path)
            if w > 0 and h > 0:
                ox, oy = window_origin()
                call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry/deviceeventcontroller",
                     "org.a11y.atspi.DeviceEventController", "GenerateMouseEvent",
                     GLib.Variant("(iis)", (ox + x + w // 2, oy + y + h // 2, event)))
                return True
    return False


def menu_items(bus):
    """The items of a menu on screen, from every application but the page's."""
    names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")[0]
    items = []

    def walk(name, path, depth):
        if depth > 40:
            return
        try:
            role = call(bus, name, path, page_tree.ACCESSIBLE, "GetRoleName")[0]
            states = call(bus, name, path, page_tree.ACCESSIBLE, "GetState")[0]
            children = call(bus, name, path, page_tree.ACCESSIBLE, "GetChildren")[0]
        except GLib.Error:
            return
        # The registry's desktop lists the applications again.
        if role == "desktop frame" or not bit(states, VISIBLE) and depth > 0:
            return
        if role == "menu item":
            label = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (page_tree.ACCESSIBLE, "Name")))[0]
            items.append(label + ("" if bit(states, SENSITIVE) else " -"))
        for child_name, child_path in children:
            walk(child_name or name, child_path, depth + 1)

    for name in names:
        if not name.startswith(":") or ".WebProcess-" in name:
            continue
        try:
            walk(name, "/org/a11y/atspi/accessible/root", 0)
        except GLib.Error:
            continue
    return items


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--right")
    parser.add_argument("--double")
    parser.add_argument("--menu", action="store_true")
    parser.add_argument("--none", action="store_true")
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    bus = page_tree.a11y_bus()
    for wanted, event in ((args.double, "b1d"), (args.right, "b3c")):
        if wanted is not None and not click_node(bus, wanted, event):
            print("no node named %r is drawn" % wanted, file=sys.stderr)
            return 1
    if args.none:
        print("\n".join(menu_items(bus)))
    if args.menu:
        deadline = time.monotonic() + args.timeout
        while True:
            items = menu_items(bus)
            if items:
                print("\n".join(items))
                return 0
            if time.monotonic() > deadline:
                print("no menu opened within %gs" % args.timeout, file=sys.stderr)
                return 1
            time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
