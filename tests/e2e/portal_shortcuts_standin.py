#!/usr/bin/python3
"""A stand-in for the desktop portal on the test's own session bus, written from its published
D-Bus interfaces (org.freedesktop.portal.GlobalShortcuts, Request, Session, Settings, and the host
registry org.freedesktop.host.portal.Registry), for machines without a Wayland desktop. It owns
org.freedesktop.portal.Desktop like the real portal.

The registry keeps the published rule: a client registers at most once, and before any other
call it makes to the portal; a Register that breaks either is answered with an error.

Runs under Debian's python3 (python3-dbus, python3-gi). Writes one JSON line to standard output
for every method call any client makes to it, in the order they arrive, whatever the interface
({"event": "method", "sender", "pid", "interface", "member", "path"}), and one more for each call
it serves ({"call": ...} with its arguments). Takes commands on standard input, one a line:
  activate ID [TOKEN]   Activated for the shortcut ID (with an activation token), then Deactivated
  refuse TRIGGER        binds no shortcut asked for with this preferred trigger
  quit                  leaves the bus (the portal goes away)
Options:
  --refuse               every CreateSession answers 2
  --no-shortcuts         a portal without GlobalShortcuts
  --no-response          requests never get their Response
  --session-object-path  CreateSession gives session_handle as an object path, not a string
  --no-registry          a portal from before the host registry (Register is an unknown method)
  --refuse-register      the registry refuses every Register
"""

import json
import sys
import time

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

import portal_settings

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
REGISTRY = "org.freedesktop.host.portal.Registry"
PROPERTIES = "org.freedesktop.DBus.Properties"

refuse_sessions = "--refuse" in sys.argv
no_shortcuts = "--no-shortcuts" in sys.argv
no_response = "--no-response" in sys.argv
session_object_path = "--session-object-path" in sys.argv
no_registry = "--no-registry" in sys.argv
refuse_register = "--refuse-register" in sys.argv
refused_triggers = set()


def log(**entry):
    print(json.dumps(entry), flush=True)


def plain(value):
    """dbus-python values as JSON values."""
    if isinstance(value, (dbus.Array, list, dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    return int(value)


def sender_element(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    """One request object: answers once with Response and leaves the bus."""

    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    @dbus.service.method(REQUEST, in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, portal, path, owner):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.owner = owner
        self.shortcuts = []  # [(id, trigger)]

    @dbus.service.method(SESSION, in_signature="", out_signature="", sender_keyword="sender")
    def Close(self, sender=None):
        log(call="Close", session=self.path)
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()


class Portal(portal_settings.Interface):
    """One object for every interface, as the real portal has; Settings comes from
    portal_settings.py."""

    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}
        self.registered = {}
        self.called = set()  # clients that made a call other than Register
        self.pids = {}
        bus.add_message_filter(self.record)

    def record(self, connection, message):
        """Sees every message the connection receives, before any object does."""
        if not isinstance(message, dbus.lowlevel.MethodCallMessage):
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        sender = message.get_sender()
        interface = message.get_interface()
        member = message.get_member()
        if sender not in self.pids:
            try:
                self.pids[sender] = int(self.bus.call_blocking(
                    "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", "s", (sender,)))
            except dbus.exceptions.DBusException:
                self.pids[sender] = None
        log(event="method", sender=sender, pid=self.pids[sender], interface=interface,
            member=member, path=message.get_path())
        if (interface, member) != (REGISTRY, "Register"):
            self.called.add(sender)
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    def respond(self, sender, token, code, results):
        path = f"{PATH}/request/{sender_element(sender)}/{token}"
        request = Request(self.bus, path)

        def answer():
            request.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            request.remove_from_connection()
            return False
        # After the method's reply, as the real portal does.
        if not no_response:
            GLib.timeout_add(20, answer)
        return dbus.ObjectPath(path)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        log(call="Get", interface=str(interface), name=str(name))
        if interface == SHORTCUTS and name == "version" and not no_shortcuts:
            return dbus.UInt32(2)
        raise dbus.exceptions.DBusException(
            f"No such interface {interface}", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(REGISTRY, in_signature="sa{sv}", out_signature="",
                         sender_keyword="sender")
    def Register(self, app_id, options, sender=None):
        log(call="Register", app_id=str(app_id), sender=str(sender))
        if no_registry:
            raise dbus.exceptions.DBusException(
                "No such interface", name="org.freedesktop.DBus.Error.UnknownMethod")
        if refuse_register:
            raise dbus.exceptions.DBusException("not registering anyone",
                                                name="org.freedesktop.portal.Error.Failed")
        if sender in self.registered:
            raise dbus.exceptions.DBusException("Connection already associated with an "
                                                "application ID",
                                                name="org.freedesktop.portal.Error.Failed")
        if sender in self.called:
            raise dbus.exceptions.DBusException("Connection already used a portal",
                                                name="org.freedesktop.portal.Error.Failed")
        self.registered[sender] = str(app_id)

    def _require_shortcuts(self):
        if no_shortcuts:
            raise dbus.exceptions.DBusException(
                "No such interface", name="org.freedesktop.DBus.Error.UnknownMethod")

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o",
                         sender_keyword="sender")
    def CreateSession(self, options, sender=None):
        self._require_shortcuts()
        log(call="CreateSession", options=plain(options), app_id=self.registered.get(sender))
        token = str(options["handle_token"])
        if refuse_sessions:
            return self.respond(sender, token, 2, {})
        path = f"{PATH}/session/{sender_element(sender)}/{options['session_handle_token']}"
        self.sessions[path] = Session(self, path, sender)
        handle = dbus.ObjectPath(path) if session_object_path else dbus.String(path)
        return self.respond(sender, token, 0, {"session_handle": handle})

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                         sender_keyword="sender")
    def BindShortcuts(self, session_handle, shortcuts, parent_window, options, sender=None):
        self._require_shortcuts()
        log(call="BindShortcuts", session=str(session_handle), shortcuts=plain(shortcuts),
            parent_window=str(parent_window), options=plain(options))
        token = str(options["handle_token"])
        session = self.sessions.get(str(session_handle))
        if session is None or session.owner != sender:
            return self.respond(sender, token, 2, {})
        session.shortcuts = []
        bound = []
        for shortcut_id, properties in shortcuts:
            trigger = str(properties.get("preferred_trigger", ""))
            if trigger in refused_triggers:
                trigger = ""
            session.shortcuts.append((str(shortcut_id), trigger))
            bound.append(dbus.Struct((shortcut_id, dbus.Dictionary({
                "description": properties.get("description", dbus.String("")),
                "trigger_description": dbus.String(trigger),
            }, signature="sv")), signature="sa{sv}"))
        return self.respond(sender, token, 0,
                            {"shortcuts": dbus.Array(bound, signature="(sa{sv})")})

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    def activate(self, shortcut_id, token):
        for path, session in self.sessions.items():
            if any(bound_id == shortcut_id and trigger for bound_id, trigger in session.shortcuts):
                stamp = dbus.UInt64(int(time.monotonic() * 1000))
                options = {"activation_token": dbus.String(token)} if token else {}
                self.Activated(dbus.ObjectPath(path), shortcut_id, stamp,
                               dbus.Dictionary(options, signature="sv"))
                self.Deactivated(dbus.ObjectPath(path), shortcut_id, stamp,
                                 dbus.Dictionary({}, signature="sv"))
                log(event="activated", id=shortcut_id, session=path)
                return
        log(event="not-bound", id=shortcut_id)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    portal = Portal(bus)
    name = dbus.service.BusName(PORTAL, bus, do_not_queue=True)

    def on_command(channel, condition):
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            loop.quit()
            return False
        words = line.split()
        if words[0] == "activate":
            portal.activate(words[1], words[2] if len(words) > 2 else "")
        elif words[0] == "refuse":
            refused_triggers.add(words[1])
            log(event="refusing", trigger=words[1])
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP,
                      on_command)
    log(event="ready")
    loop.run()
    del name
    bus.close()


if __name__ == "__main__":
    main()
