"""Reads the page of the real window from outside, through the accessibility bus.

The window's web process publishes the page's accessibility tree on the
session's accessibility bus; this walks it over D-Bus and prints one line per
node: its accessible name, then its own text after " | " when it has any,
indented by depth. Only what a screen reader would get is read, so the page
needs nothing of its own for it.

  page-tree.py                      print the tree once
  page-tree.py --wait TEXT... [--absent TEXT...] [--timeout S]
                                    poll until every TEXT is in the tree and no
                                    absent TEXT is; print the tree and exit 0,
                                    or print the last tree to stderr and exit 1
  page-tree.py --press NAME [--timeout S]
                                    poll until a node whose accessible name is
                                    NAME offers an action, then do its first
                                    action (a click, for a button)
  page-tree.py --focus NAME         give the keyboard focus to the node named NAME
  page-tree.py --key KEY            press and release one key (Return, Escape,
                                    Tab) through the accessibility bus
  page-tree.py --focused            print the name of the node holding the focus
  page-tree.py --focus NAME --type TEXT
                                    give the focus to NAME, then type TEXT
                                    (printable ASCII and line feeds) key by key
  page-tree.py --roles              print the tree once with every node's role
                                    name, asked node by node as a screen
                                    reader does
"""

import argparse
import sys
import time

from gi.repository import Gio, GLib

ACCESSIBLE = "org.a11y.atspi.Accessible"
STATE_FOCUSED = 12
KEYSYMS = {"Return": 0xFF0D, "Escape": 0xFF1B, "Tab": 0xFF09}
ROOTS = "/org/a11y/webkit/accessible"
# How long one call may take. A web process that has ended answers at once
# (its name is gone from the bus), so this bounds only a process that is
# alive and slow: on a busy machine a web process answering a screen
# reader's questions, node by node, can take seconds for one answer.
CALL_TIMEOUT_MS = 30000


def a11y_bus():
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                              GLib.VariantType.new("(s)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(reply.unpack()[0], flags, None, None)


def call(bus, name, path, iface, method, args=None):
    return bus.call_sync(name, path, iface, method, args, None, Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS,
                         None).unpack()


def nodes(bus):
    """Every node of the page as (bus name, path, accessible name, depth)."""
    names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")[0]
    out = []

    def walk(name, path, depth):
        # A node the page removed while the walk went on has no object on the
        # bus any more: it and what was below it are no longer part of the page.
        try:
            label = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (ACCESSIBLE, "Name")))[0]
            children = call(bus, name, path, ACCESSIBLE, "GetChildren")[0]
        except GLib.Error as e:
            # A node being torn down may answer that it has no such
            # interface any more.
            if "does not exist" in e.message or "UnknownObject" in e.message or "No such interface" in e.message:
                return
            raise
        out.append((name, path, label, depth))
        for child_name, child_path in children:
            walk(child_name or name, child_path, depth + 1)

    for name in names:
        if ".WebProcess-" not in name:
            continue
        xml = call(bus, name, ROOTS, "org.freedesktop.DBus.Introspectable", "Introspect")[0]
        for node in Gio.DBusNodeInfo.new_for_xml(xml).nodes:
            walk(name, ROOTS + "/" + node.path, 0)
    return out


def focused(bus):
    # The web view and the document hold the focus too; the node that has it
    # is the deepest one.
    found = ""
    for name, path, label, _ in nodes(bus):
        try:
            states = call(bus, name, path, ACCESSIBLE, "GetState")[0]
        except GLib.Error:
            continue  # gone since the walk: it holds no focus
        if states[0] & (1 << STATE_FOCUSED):
            found = label
    return found


def focus(bus, wanted):
    # A field's label carries the field's name too; the first node of that
    # name that takes the focus is the one meant.
    for name, path, label, _ in nodes(bus):
        if label == wanted:
            try:
                if call(bus, name, path, "org.a11y.atspi.Component", "GrabFocus")[0]:
                    return True
            except GLib.Error:
                pass
    return False


def keysym(bus, sym):
    # KEY_SYM: the keycode argument is a keysym, pressed and released.
    call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry/deviceeventcontroller",
         "org.a11y.atspi.DeviceEventController", "GenerateKeyboardEvent",
         GLib.Variant("(isu)", (sym, "", 3)))


def key(bus, name):
    keysym(bus, KEYSYMS[name])


def type_text(bus, text):
    # Printable ASCII keysyms are the characters' own codes; a line feed is
    # the Return key, as a person would type it.
    for ch in text:
        if ch == "\n":
            keysym(bus, KEYSYMS["Return"])
        elif " " <= ch <= "~":
            keysym(bus, ord(ch))
        else:
            raise ValueError("cannot type %r" % ch)
        time.sleep(0.02)


def focused_text(bus):
    # The own text of the deepest focused node (the field being typed into).
    found = ""
    # The page may drop a node between the listing and this question (a
    # hint that goes as the field fills): it is no longer focused, and no
    # longer part of the page.
    for name, path, _, _ in nodes(bus):
        try:
            states = call(bus, name, path, ACCESSIBLE, "GetState")[0]
        except GLib.Error:
            continue  # gone since the walk: it holds no focus
        if states[0] & (1 << STATE_FOCUSED):
            try:
                found = call(bus, name, path, "org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (0, -1)))[0]
            except GLib.Error:
                found = ""
    return found


def wait_typed(bus, text, timeout):
    # Key presses reach the page through the X server and the shell, the
    # focus of the next field straight over this bus: the typing is done
    # only once the field shows its last line, or a key meant for this field
    # could land in the next one. After a final Return there is no line to
    # see.
    last = text.split("\n")[-1]
    deadline = time.monotonic() + timeout
    while last and last not in focused_text(bus):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Pressed(Exception):
    pass


def tree(bus, press=None, roles=False, lines=None):
    # `lines` receives each node's line as it is read, so a caller whose walk
    # fails can tell where it was.
    names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")[0]
    lines = [] if lines is None else lines

    def walk(name, path, depth):
        label = call(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", (ACCESSIBLE, "Name")))[0]
        if press is not None and label == press:
            try:
                done = call(bus, name, path, "org.a11y.atspi.Action", "DoAction", GLib.Variant("(i)", (0,)))[0]
            except GLib.Error:
                done = False  # A node of that name without actions, such as a label.
            # Stop at once: a later failure of the walk must not press twice.
            if done:
                raise Pressed()
        try:
            text = call(bus, name, path, "org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (0, -1)))[0]
        except GLib.Error:
            text = ""
        # U+FFFC stands for an embedded child, whose text is its own line.
        text = " ".join(text.replace("\ufffc", " ").split())
        role = ""
        if roles:
            role = "[%s] " % call(bus, name, path, ACCESSIBLE, "GetRoleName")[0]
        lines.append("  " * depth + role + label + (" | " + text if text else ""))
        for child_name, child_path in call(bus, name, path, ACCESSIBLE, "GetChildren")[0]:
            walk(child_name or name, child_path, depth + 1)

    try:
        for name in names:
            if ".WebProcess-" not in name:
                continue
            xml = call(bus, name, ROOTS, "org.freedesktop.DBus.Introspectable", "Introspect")[0]
            for node in Gio.DBusNodeInfo.new_for_xml(xml).nodes:
                walk(name, ROOTS + "/" + node.path, 0)
    except Pressed:
        return "\n".join(lines), True
    return "\n".join(lines), False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wait", nargs="*", default=[])
    parser.add_argument("--absent", nargs="*", default=[])
    parser.add_argument("--press")
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--focus")
    parser.add_argument("--key", choices=sorted(KEYSYMS))
    parser.add_argument("--focused", action="store_true")
    parser.add_argument("--type")
    parser.add_argument("--roles", action="store_true")
    args = parser.parse_args()
    if args.roles:
        read = []
        try:
            print(tree(a11y_bus(), roles=True, lines=read)[0])
        except GLib.Error as e:
            # A node the walk listed and could not ask again, or a web process
            # that went away: either way the walk of a page that shows nothing
            # new did not finish.
            print("the walk stopped after %d nodes, the last of them:\n%s\n%s" % (len(read), "\n".join(read[-15:]), e.message),
                  file=sys.stderr)
            return 1
        return 0
    if args.focus or args.key or args.focused or args.type is not None:
        bus = a11y_bus()
        if args.focus and not focus(bus, args.focus):
            print("no node named %r took the focus" % args.focus, file=sys.stderr)
            return 1
        if args.key:
            key(bus, args.key)
        if args.type is not None:
            type_text(bus, args.type)
            if not wait_typed(bus, args.type, args.timeout):
                print("the focused field did not show %r within %gs" % (args.type, args.timeout), file=sys.stderr)
                return 1
        if args.focused:
            print(focused(bus))
        return 0
    deadline = time.monotonic() + args.timeout
    bus = None
    while True:
        try:
            bus = bus or a11y_bus()
            seen, pressed = tree(bus, args.press)
        except GLib.Error as e:
            # The bus or the page is not up yet, or a node went away mid-walk.
            seen, pressed = "(no page tree: %s)" % e.message, False
        if args.press is not None:
            done = pressed
        else:
            done = all(t in seen for t in args.wait) and not any(t in seen for t in args.absent)
        if done or not (args.wait or args.absent or args.press is not None):
            print(seen)
            return 0
        if time.monotonic() > deadline:
            missing = [t for t in args.wait if t not in seen]
            present = [t for t in args.absent if t in seen]
            if args.press is not None:
                missing = ["a node named %r with an action" % args.press]
            print("page tree after %gs: missing %s, present %s\n%s" % (args.timeout, missing, present, seen),
                  file=sys.stderr)
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
