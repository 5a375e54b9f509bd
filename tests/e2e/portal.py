#!/usr/bin/env python3
"""End-to-end tests of system-wide shortcuts through the desktop portal: the real murlo binary
under Xvfb with WAYLAND_DISPLAY set (so it picks the portal), its windows still on X through
GDK_BACKEND=x11, against portal_shortcuts_standin.py on the test's own session bus. Run by
tests/e2e-portal/run-under-xvfb through the e2e harness, whose helpers it reuses.
"""

import json
import os
import queue
import subprocess
import sys
import threading
import time

import e2e
from e2e import Failure, check, wait_for, test, key, screenshot, bar_shown_and_focused

HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's python, which has python3-dbus and python3-gi (the one on PATH may be another).
SYSTEM_PYTHON = "/usr/bin/python3"

# The program reads WAYLAND_DISPLAY only to choose the portal; no Wayland server is needed.
os.environ["WAYLAND_DISPLAY"] = "wayland-murlo-e2e"

DEFAULT_SHORTCUTS = [
    ["text", {"description": "New murl", "preferred_trigger": "ALT+SHIFT+space"}],
    ["voice", {"description": "Murl by voice", "preferred_trigger": "ALT+SHIFT+v"}],
    ["screenshot", {"description": "Murl a screenshot", "preferred_trigger": "ALT+SHIFT+s"}],
]


class PortalStandIn:
    def __init__(self, *options):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "portal_shortcuts_standin.py"),
                                      *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.lines = []
        self.lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        check(self.wait(lambda e: e.get("event") == "ready", 10), "the portal stand-in never started")

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(json.loads(line))
                self.lock.notify_all()

    def mark(self):
        with self.lock:
            return len(self.lines)

    def wait(self, predicate, timeout, start=0):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for entry in self.lines[start:]:
                    if predicate(entry):
                        return entry
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self.lock.wait(min(remaining, 0.2))

    def calls(self, name, start=0):
        with self.lock:
            return [entry for entry in self.lines[start:] if entry.get("call") == name]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(5)


state = {"portal": None}


def start_portal(*options):
    if state["portal"] is not None:
        state["portal"].stop()
    state["portal"] = PortalStandIn(*options)
    return state["portal"]


def restart(ctx, *options):
    """A fresh portal stand-in and a fresh program that meets it at start."""
    if ctx.program is not None:
        ctx.program.stop()
        ctx.program = None
    portal = start_portal(*options)
    ctx.start_program()
    return portal


def shortcuts_state(ctx):
    ok, entries = ctx.standin.invoke("get_shortcuts")
    check(ok, f"get_shortcuts failed: {entries}")
    return {e["action"]: (e["accelerator"], e["registered"]) for e in entries}


def all_registered(ctx, flag):
    return all(registered is flag for _, registered in shortcuts_state(ctx).values())


REFUSED_REGISTRY = "[murlo] the desktop portal did not register"


def registered_first(portal, pid, what):
    """The method calls the program (every connection of its process) made to this portal, in
    the order the portal received them, after checking that each connection began with one
    Register and made no other."""
    with portal.lock:
        calls = [e for e in portal.lines if e.get("event") == "method" and e.get("pid") == pid]
    check(calls, f"{what}: the program made no call to the portal")
    for sender in dict.fromkeys(c["sender"] for c in calls):
        members = [f"{c['interface']}.{c['member']}" for c in calls if c["sender"] == sender]
        check(members[0] == "org.freedesktop.host.portal.Registry.Register"
              and members.count(members[0]) == 1,
              f"{what}: the calls of {sender} in order: {members}")
    return calls


@test("portal: the three shortcuts are bound with their ids, descriptions and triggers")
def bound_through_portal(ctx):
    portal = restart(ctx)
    bind = portal.wait(lambda e: e.get("call") == "BindShortcuts", 20)
    check(bind is not None, "no BindShortcuts call")
    check(bind["shortcuts"] == DEFAULT_SHORTCUTS, f"shortcuts asked for: {bind['shortcuts']}")
    check(bind["parent_window"] == "", f"parent window: {bind['parent_window']}")
    # The program names itself to the host registry before any other portal call.
    register = portal.calls("Register")
    check(len(register) == 1 and register[0]["app_id"] == e2e.IDENTIFIER,
          f"host registry calls: {register}")
    check(portal.lines.index(register[0]) < portal.lines.index(portal.calls("CreateSession")[0]),
          "the registry heard the application id after CreateSession")
    create = portal.calls("CreateSession")[0]
    check(create["app_id"] == e2e.IDENTIFIER, f"the session belongs to {create['app_id']}")
    check(create["options"]["handle_token"] and create["options"]["session_handle_token"],
          f"CreateSession options: {create['options']}")
    wait_for(lambda: all_registered(ctx, True), 10, "the three shortcuts registered")
    check("could not register" not in ctx.program.stderr(), ctx.program.stderr())
    # No X key grab under Wayland: the key reaches nobody here.
    key("alt+shift+space")
    time.sleep(0.5)
    check(len(e2e.murlo_windows(visible=True)) == 1, "an X key press showed a window")


@test("portal: Activated shows the bar with the focus and tells the web application")
def activated_shows_bar(ctx):
    if state["portal"] is None or ctx.program is None:
        restart(ctx)
        wait_for(lambda: all_registered(ctx, True), 10, "the three shortcuts registered")
    portal = state["portal"]
    mark = ctx.standin.mark()
    started = time.monotonic()
    portal.send("activate text murlo-e2e-token")
    ctx.windows.learn_bar()
    wait_for(lambda: bar_shown_and_focused(ctx.windows), 10, "the bar shown and focused", 0.005)
    elapsed = (time.monotonic() - started) * 1000
    e2e.figures.append(f"portal Activated to bar visible and focused: {elapsed:.0f} ms")
    found = ctx.standin.wait_event(
        lambda e, p: e == "hotkey_used" and p == {"action": "text"}, 10, mark)
    check(found is not None, "the web application never heard hotkey_used")
    screenshot("portal-bar-after-activated.png", ctx.windows.bar)
    # The next press closes it, as with a key grab.
    portal.send("activate text")
    wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to hide")


@test("portal: set_shortcut rebinds in a new session")
def set_shortcut_rebinds(ctx):
    if state["portal"] is None or ctx.program is None:
        restart(ctx)
    portal = state["portal"]
    wait_for(lambda: all_registered(ctx, True), 10, "the three shortcuts registered")
    mark = portal.mark()
    ok, answer = ctx.standin.invoke("set_shortcut",
                                    {"action": "voice", "accelerator": "Ctrl+Alt+KeyV"})
    check(ok and answer == {"ok": True}, f"set_shortcut answered {answer}")
    binds = portal.calls("BindShortcuts", mark)
    check(len(binds) == 1, f"BindShortcuts calls: {binds}")
    expected = [DEFAULT_SHORTCUTS[0],
                ["voice", {"description": "Murl by voice", "preferred_trigger": "CTRL+ALT+v"}],
                DEFAULT_SHORTCUTS[2]]
    check(binds[0]["shortcuts"] == expected, f"rebound with {binds[0]['shortcuts']}")
    closed = portal.calls("Close", mark)
    check(len(closed) == 1 and closed[0]["session"] != binds[0]["session"],
          f"the earlier session was not closed: {closed}")
    check(shortcuts_state(ctx)["voice"] == ("Ctrl+Alt+KeyV", True), "voice not registered")
    with open(os.path.join(e2e.DATA, "shortcuts.json")) as f:
        check(json.load(f) == {"voice": "Ctrl+Alt+KeyV"}, "shortcuts.json not saved")
    # Suspending closes the session; resuming binds again.
    mark = portal.mark()
    ok, _ = ctx.standin.invoke("suspend_shortcuts", {"suspended": True})
    check(ok, "suspend_shortcuts failed")
    wait_for(lambda: portal.calls("Close", mark), 5, "the session to close while suspended")
    ok, _ = ctx.standin.invoke("suspend_shortcuts", {"suspended": False})
    check(ok, "suspend_shortcuts failed")
    wait_for(lambda: portal.calls("BindShortcuts", mark), 5, "a bind after resuming")
    ok, entries = ctx.standin.invoke("reset_shortcuts")
    check(ok and all(e["registered"] and e["accelerator"] == e["default"] for e in entries),
          f"reset_shortcuts answered {entries}")


@test("portal: a trigger the portal does not bind is reported as taken")
def trigger_taken(ctx):
    if state["portal"] is None or ctx.program is None:
        restart(ctx)
    portal = state["portal"]
    wait_for(lambda: all_registered(ctx, True), 10, "the three shortcuts registered")
    portal.send("refuse CTRL+ALT+x")
    portal.wait(lambda e: e.get("event") == "refusing", 5)
    mark = portal.mark()
    ok, answer = ctx.standin.invoke("set_shortcut",
                                    {"action": "text", "accelerator": "ctrl+alt+keyx"})
    check(ok and answer == {"ok": False, "reason": "taken"}, f"set_shortcut answered {answer}")
    check("[murlo] could not register ctrl+alt+keyx for text\n" in ctx.program.stderr(),
          f"standard error: {ctx.program.stderr()}")
    # The previous trigger is bound again (after the answer: the rebinding is a call of its own).
    binds = wait_for(lambda: (lambda b: b if len(b) >= 2 else None)(
        portal.calls("BindShortcuts", mark)), 10, "the previous trigger bound again")
    check(len(binds) == 2 and binds[1]["shortcuts"][0] == DEFAULT_SHORTCUTS[0],
          f"binds: {binds}")
    wait_for(lambda: shortcuts_state(ctx)["text"] == ("Alt+Shift+Space", True), 5,
             "the default text shortcut registered again")


@test("portal: a portal that refuses leaves the shortcuts unregistered")
def portal_refuses(ctx):
    restart(ctx, "--refuse")
    wait_for(lambda: state["portal"].calls("CreateSession"), 20, "CreateSession")
    wait_for(lambda: "[murlo] could not register Alt+Shift+KeyS for screenshot\n"
             in ctx.program.stderr(), 10, "the standard-error lines")
    for line in ("Alt+Shift+Space for text", "Alt+Shift+KeyV for voice"):
        check(f"[murlo] could not register {line}\n" in ctx.program.stderr(), line)
    check(all_registered(ctx, False), f"registered: {shortcuts_state(ctx)}")
    check(not state["portal"].calls("BindShortcuts"), "bound without a session")
    # Everything else runs: the tray's New murl shows the bar.
    name, _, menu = ctx.find_tray()
    items = e2e.tray_menu(name, menu)
    new = [i for i in items if i["label"] == "New murl"]
    check(new, f"tray items: {items}")
    e2e.tray_click(name, menu, new[0]["id"])
    ctx.windows.learn_bar()
    key("Escape")


# What the portal's registry may answer, with the standard-error line each leaves: none where
# there is no registry (the program is known by its desktop entry, as before the registry was
# made), one where it refuses; the shortcuts are bound either way. And both forms of the session
# handle that portals give.
REGISTRY_CASES = [
    ("the session handle as a string", [], 0),
    ("the session handle as an object path", ["--session-object-path"], 0),
    ("a portal without the host registry", ["--no-registry"], 0),
    ("a registry that refuses", ["--refuse-register"], 1),
]


@test("portal: the host registry hears the identifier before any other call of the program")
def registry_first(ctx):
    for what, options, refusals in REGISTRY_CASES:
        portal = restart(ctx, *options)
        wait_for(lambda: all_registered(ctx, True), 20, f"the three shortcuts registered: {what}")
        calls = registered_first(portal, ctx.program.pid, what)
        members = [c["member"] for c in calls]
        # The colour scheme's read and the shortcuts' calls all came after it.
        for member in ("ReadOne", "Get", "CreateSession", "BindShortcuts"):
            check(member in members, f"{what}: no {member} among {members}")
        check(portal.calls("Register")[0]["app_id"] == e2e.IDENTIFIER,
              f"{what}: registered as {portal.calls('Register')}")
        stderr = ctx.program.stderr()
        check(stderr.count(REFUSED_REGISTRY) == refusals, f"{what}: standard error: {stderr}")
        check("could not register" not in stderr, f"{what}: standard error: {stderr}")
        if not options:
            e2e.figures.append("the program's first portal calls: " + ", ".join(
                f"{c['interface']}.{c['member']}" for c in calls[:5]))


@test("portal: a portal that goes away and comes back gets the shortcuts again")
def portal_returns(ctx):
    restart(ctx)
    wait_for(lambda: all_registered(ctx, True), 20, "the three shortcuts registered")
    state["portal"].stop()
    state["portal"] = None
    wait_for(lambda: all_registered(ctx, False), 10, "the shortcuts to go with the portal")
    check("[murlo] could not register Alt+Shift+Space for text\n" in ctx.program.stderr(),
          ctx.program.stderr())
    check(ctx.program.proc.poll() is None, "the program ended with the portal")
    ok, _ = ctx.standin.invoke("show_main")
    check(ok, "show_main failed after the portal left")
    # A new portal process: a new owner of the name, which has heard nothing of the program.
    portal = start_portal()
    wait_for(lambda: all_registered(ctx, True), 20, "the shortcuts bound again")
    calls = registered_first(portal, ctx.program.pid, "the portal that came back")
    members = [c["member"] for c in calls]
    check("ReadOne" in members, f"the colour scheme was not read again: {members}")
    binds = portal.calls("BindShortcuts")
    check(len(binds) == 1 and binds[0]["shortcuts"] == DEFAULT_SHORTCUTS, f"binds: {binds}")
    check(REFUSED_REGISTRY not in ctx.program.stderr(), ctx.program.stderr())
    # The new session's presses reach the program.
    portal.send("activate text murlo-e2e-token")
    ctx.windows.learn_bar()
    wait_for(lambda: bar_shown_and_focused(ctx.windows), 10, "the bar shown and focused")
    screenshot("portal-bar-after-return.png", ctx.windows.bar)
    portal.send("activate text")
    wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to hide")


@test("portal: a portal that never answers leaves the shortcuts unregistered at the deadline")
def portal_silent(ctx):
    # The test build reads this deadline (1.5 s in place of 25 s) from the environment.
    os.environ["MURLO_TEST_PORTAL_DEADLINE_MS"] = "1500"
    try:
        portal = restart(ctx, "--no-response")
    finally:
        del os.environ["MURLO_TEST_PORTAL_DEADLINE_MS"]
    wait_for(lambda: portal.calls("CreateSession"), 20, "CreateSession")
    lines = [f"[murlo] could not register {text}\n" for text in
             ("Alt+Shift+Space for text", "Alt+Shift+KeyV for voice",
              "Alt+Shift+KeyS for screenshot")]
    wait_for(lambda: all(line in ctx.program.stderr() for line in lines), 10,
             "the standard-error lines at the deadline")
    check(all_registered(ctx, False), f"registered: {shortcuts_state(ctx)}")
    check(not portal.calls("BindShortcuts"), "bound without a session")
    check(ctx.program.proc.poll() is None, "the program ended at the deadline")
    ok, _ = ctx.standin.invoke("show_main")
    check(ok, "show_main failed after the deadline")


@test("portal: without GlobalShortcuts the X key grabs serve")
def no_global_shortcuts(ctx):
    restart(ctx, "--no-shortcuts")
    wait_for(lambda: state["portal"].calls("Get"), 20, "the version asked for")
    wait_for(lambda: all_registered(ctx, True), 10, "the shortcuts registered as key grabs")
    ctx.open_bar_with_shortcut()
    key("Escape")


TESTS = [bound_through_portal, activated_shows_bar, set_shortcut_rebinds, trigger_taken,
         portal_refuses, registry_first, portal_returns, portal_silent, no_global_shortcuts]


def main():
    os.makedirs(e2e.OUT, exist_ok=True)
    ctx = e2e.Context()
    ctx.standin = e2e.StandIn(e2e.PORT, os.environ["MURLO_E2E_CERT"], os.environ["MURLO_E2E_KEY"])
    ctx.standin.start()
    only = sys.argv[1:]
    started = time.monotonic()
    try:
        for t in TESTS:
            if only and not any(word in t.test_name for word in only):
                continue
            t(ctx)
    finally:
        if ctx.program is not None:
            # Its web processes outlive a killed program for a moment: the harness removes the
            # temporary HOME they write to once this script ends.
            tree = e2e.process_tree(ctx.program.pid)
            ctx.program.stop()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p in tree):
                time.sleep(0.1)
        if state["portal"] is not None:
            state["portal"].stop()
        ctx.standin.stop()
    print()
    for line in e2e.figures:
        print(line)
    passed = sum(1 for _, ok, _ in e2e.results if ok)
    failed = len(e2e.results) - passed
    print(f"tests/e2e-portal took {time.monotonic() - started:.0f} s")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
