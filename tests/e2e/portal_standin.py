#!/usr/bin/python3
"""A stand-in for the XDG desktop portal on the test's own D-Bus session, for what the machine
cannot run itself (xdg-desktop-portal needs a desktop session behind it).

  portal_standin.py INTERFACE...

serves the named interfaces (a module portal_<interface>.py beside this file each) on one object,
/org/freedesktop/portal/desktop, under the portal's name org.freedesktop.portal.Desktop, and
prints "ready" once it owns the name. Standard input takes commands, one a line:
"<interface> <words>..." goes to that interface's module; each line is answered "ok" or
"error <text>". End of input ends the stand-in.

Runs under Debian's python3 (python3-dbus and python3-gi).
"""

import importlib
import os
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    modules = {name: importlib.import_module("portal_" + name) for name in sys.argv[1:]}
    if not modules:
        print("portal_standin.py: name the interfaces to serve", file=sys.stderr)
        return 2
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # One object for every interface, as the real portal has.
    portal_type = type("Portal", tuple(m.Interface for m in modules.values()), {})
    bus_name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    portal = portal_type(bus_name, PATH)
    loop = GLib.MainLoop()

    def run_command(line):
        words = line.split()
        if not words:
            return False
        module = modules.get(words[0])
        try:
            if module is None:
                raise ValueError(f"no interface {words[0]}")
            module.command(portal, words[1:])
            answer = "ok"
        except Exception as error:  # the test reads it
            answer = f"error {error}"
        print(answer, flush=True)
        return False

    def read_commands():
        for line in sys.stdin:
            GLib.idle_add(run_command, line)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_commands, daemon=True).start()
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
