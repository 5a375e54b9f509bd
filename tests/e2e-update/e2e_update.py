#!/usr/bin/env python3
"""End-to-end tests of background updates on the real murlo, run by run-under-xvfb inside Xvfb
and a D-Bus session, against the local HTTPS stand-in, which also serves the release manifest
and the download.

Each case copies the old version's executable into a folder of its own and runs it from there;
the update thread looks for a release 30 s after start. This process becomes the subreaper of
what it starts, so the new program that an update starts is its child too and can be waited for.
"""

import base64
import ctypes
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

import e2e
from e2e import Failure, check, wait_for
from standin import StandIn

NEW_BIN = os.environ["MURLO_UPDATE_NEW_BIN"]
KEY = os.environ["MURLO_UPDATE_KEY"]
OLD_VERSION = os.environ["MURLO_UPDATE_OLD_VERSION"]
NEW_VERSION = os.environ["MURLO_UPDATE_NEW_VERSION"]
OLD_BIN = e2e.BIN
WORK = e2e.WORK
PORT = e2e.PORT
ARCH = os.uname().machine
MANIFEST = f"/update/linux-{ARCH}.json"
DOWNLOAD = f"/download/murlo-{NEW_VERSION}"
OFFER_TIMEOUT = 75  # the first look comes 30 s after start
UPDATE_LABEL = "Restart to update"

results = []
started_pids = set()


class UpdateStandIn(StandIn):
    """The stand-in web application, which also answers the update endpoints and the download
    as the test publishes them, and counts every request to them."""

    def __init__(self, *args):
        super().__init__(*args)
        self.files = {}  # path -> (status, bytes)
        self.update_requests = []

    def publish(self, manifest, download):
        with self.lock:
            self.files = {MANIFEST: (200, json.dumps(manifest).encode()),
                          DOWNLOAD: (200, download)}

    def _handler(self, generation):
        base = super()._handler(generation)
        standin = self

        class Handler(base):
            def do_GET(self):
                path = self.path.split("?")[0]
                if not (path.startswith("/update") or path.startswith("/download")):
                    return super().do_GET()
                with standin.lock:
                    standin.update_requests.append(path)
                    status, body = standin.files.get(path, (204, b""))
                self._send(status, body, "application/octet-stream")

        return Handler


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def signed_release(payload):
    """The manifest for a release whose download is `payload`, signed with the test key."""
    with tempfile.TemporaryDirectory(dir=WORK) as folder:
        path = os.path.join(folder, "murlo")
        with open(path, "wb") as f:
            f.write(payload)
        comment = f"timestamp:{int(time.time())}\tfile:murlo\tversion:{NEW_VERSION}"
        e2e.run("minisign", "-S", "-s", KEY, "-m", path, "-t", comment, timeout=30)
        with open(path + ".minisig", "rb") as f:
            signature = base64.b64encode(f.read()).decode()
    # Optional fields given as null read as absent.
    return {"version": NEW_VERSION, "notes": None, "pub_date": None,
            "platforms": {f"linux-{ARCH}": {
                "url": f"https://localhost:{PORT}{DOWNLOAD}", "signature": signature}}}


def program_folder(name):
    folder = os.path.join(WORK, name)
    os.makedirs(folder)
    shutil.copy2(OLD_BIN, os.path.join(folder, "murlo"))
    return folder


def processes_of(executable):
    """Live processes running this executable file."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            target = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if target.removesuffix(" (deleted)") == executable:
            found.append(int(entry))
    return found


def reap(pid, timeout):
    """Waits for a process this one started (directly or as its subreaper); its exit code."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return None
        if done == pid:
            started_pids.discard(pid)
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    return None


def stop(pid):
    if pid in started_pids:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        reap(pid, 10)


class Running:
    """A murlo process started by the test, with its standard error in the work folder."""

    count = 0

    def __init__(self, argv):
        Running.count += 1
        self.stderr_path = os.path.join(WORK, f"murlo-update-{Running.count}.stderr")
        with open(self.stderr_path, "w") as stderr:
            self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=stderr,
                                         cwd=WORK)
        self.pid = self.proc.pid
        started_pids.add(self.pid)


def start(ctx, argv):
    mark = ctx.standin.mark()
    running = Running(argv)
    ready = ctx.standin.wait_event(lambda e, p: e == "ready", 60, mark)
    check(ready is not None, "the stand-in page never called web_ready")
    return running


def tray_of(pid):
    name, item = wait_for(lambda: e2e.tray_bus_name(pid), 20, "the tray on the bus", 0.2)
    menu = re.search(r"objectpath '([^']+)'", e2e.tray_property(name, item, "Menu")).group(1)
    return name, menu


def labels(tray):
    return [i["label"] for i in e2e.tray_menu(*tray)]


def click(tray, label):
    item = next(i["id"] for i in e2e.tray_menu(*tray) if i["label"] == label)
    e2e.tray_click(*tray, item)


def wait_for_offer(ctx, running):
    tray = tray_of(running.pid)
    wait_for(lambda: UPDATE_LABEL in labels(tray), OFFER_TIMEOUT, "the update offered in the tray",
             0.5)
    check(labels(tray)[-2:] == [UPDATE_LABEL, "Quit Murlo"], f"menu: {labels(tray)}")
    ok, info = ctx.standin.invoke("desktop_info")
    check(ok and info["updateReady"] == NEW_VERSION and info["version"] == OLD_VERSION,
          f"desktop_info with the update pending: {info}")
    return tray


def check_updated(ctx, folder, old, mark, picture):
    """The old process ended with 0 and the new program runs alone, from the same file."""
    code = reap(old.pid, 20)
    check(code == 0, f"the old program ended with {code}")
    executable = os.path.join(folder, "murlo")
    check(sha256(executable) == sha256(NEW_BIN), "the executable is not the new release")
    check(os.access(executable, os.X_OK), "the new executable cannot be run")
    check(os.listdir(folder) == ["murlo"], f"left in the program folder: {os.listdir(folder)}")
    ready = ctx.standin.wait_event(lambda e, p: e == "ready", 60, mark)
    check(ready is not None, "the new program's page never called web_ready")
    ok, info = ctx.standin.invoke("desktop_info")
    check(ok and info["version"] == NEW_VERSION and info["updateReady"] is None,
          f"desktop_info of the new program: {info}")
    pids = processes_of(executable)
    check(len(pids) == 1, f"{len(pids)} instances run after the update")
    new_pid = pids[0]
    started_pids.add(new_pid)
    # The new program holds the single-instance guard: a launch is handed over to it.
    second = subprocess.run([executable], capture_output=True, timeout=20, cwd=WORK)
    check(second.returncode == 0, f"a second launch ended with {second.returncode}")
    check(processes_of(executable) == [new_pid], "the second launch kept running")
    e2e.screenshot(picture, wait_for(lambda: e2e.murlo_windows(True), 10,
                                                "the new program's main window")[0])
    tray = tray_of(new_pid)
    check(UPDATE_LABEL not in labels(tray), f"the new program offers an update: {labels(tray)}")
    click(tray, "Quit Murlo")
    check(reap(new_pid, 20) == 0, "the new program did not quit with 0")


def data_files():
    """Every file of the program's data folder with its content's digest."""
    found = {}
    for top, _, names in os.walk(e2e.DATA):
        for name in names:
            path = os.path.join(top, name)
            found[os.path.relpath(path, e2e.DATA)] = sha256(path)
    return found


# ---- the cases --------------------------------------------------------------------------------

def test_update_from_tray(ctx):
    with open(NEW_BIN, "rb") as f:
        payload = f.read()
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("tray")
    old = start(ctx, [os.path.join(folder, "murlo")])
    tray = wait_for_offer(ctx, old)
    check(ctx.standin.update_requests == [MANIFEST, DOWNLOAD],
          f"requests: {ctx.standin.update_requests}")
    mark = ctx.standin.mark()
    click(tray, UPDATE_LABEL)
    check_updated(ctx, folder, old, mark, "updated-from-tray.png")


def test_update_at_quit(ctx):
    with open(NEW_BIN, "rb") as f:
        payload = f.read()
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("quit")
    old = start(ctx, [os.path.join(folder, "murlo")])
    tray = wait_for_offer(ctx, old)
    mark = ctx.standin.mark()
    click(tray, "Quit Murlo")
    check_updated(ctx, folder, old, mark, "updated-at-quit.png")


def test_read_only_folder(ctx):
    with open(NEW_BIN, "rb") as f:
        payload = f.read()
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("read-only")
    executable = os.path.join(folder, "murlo")
    # The folder read-only in a mount namespace of this case's own, where even root cannot
    # write it; the program is started there through exec, so the process is murlo itself.
    running = start(ctx, ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
                          'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2"',
                          "sh", folder, executable])
    tray = tray_of(running.pid)
    time.sleep(40)  # past the first look, 30 s after start
    check(running.proc.poll() is None, "the program ended")
    check(ctx.standin.update_requests == [], f"requests: {ctx.standin.update_requests}")
    check(UPDATE_LABEL not in labels(tray), f"menu: {labels(tray)}")
    ok, info = ctx.standin.invoke("desktop_info")
    check(ok and info["updateReady"] is None, f"desktop_info: {info}")
    click(tray, "Quit Murlo")
    check(reap(running.pid, 20) == 0, "quit did not end with 0")
    check(sha256(executable) == sha256(OLD_BIN), "the executable changed")


def test_release_that_cannot_start(ctx):
    # The new program built for no machine this one runs: its ELF header names machine 0xbeef.
    with open(NEW_BIN, "rb") as f:
        payload = bytearray(f.read())
    payload[18:20] = (0xbeef).to_bytes(2, "little")
    payload = bytes(payload)
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("cannot-start")
    executable = os.path.join(folder, "murlo")
    old = start(ctx, [executable])
    tray = wait_for_offer(ctx, old)
    # Something in the data folder to keep: a murl the page holds.
    text = "Murl queued before a failed update"
    ctx.standin.plan(text, ["hold"])
    e2e.key("alt+shift+space")
    wait_for(lambda: len(e2e.murlo_windows(True)) >= 2, 10, "the bar")
    e2e.type_text(text)
    e2e.key("Return")
    wait_for(lambda: e2e.outbox_has(text), 10, "the murl in outbox.json")
    before = data_files()
    windows = sorted(e2e.murlo_windows())

    click(tray, UPDATE_LABEL)
    time.sleep(2)
    check(old.proc.poll() is None, f"the old program ended with {old.proc.poll()}")
    check(processes_of(executable) == [old.pid], "another instance runs")
    check(sha256(executable) == sha256(OLD_BIN), "the old executable is not in place")
    check(os.listdir(folder) == ["murlo"], f"left in the program folder: {os.listdir(folder)}")
    check(data_files() == before, "the data folder changed")
    check(sorted(e2e.murlo_windows()) == windows, "the windows changed")
    tray = tray_of(old.pid)
    check(labels(tray)[-2:] == [UPDATE_LABEL, "Quit Murlo"], f"menu: {labels(tray)}")
    ok, info = ctx.standin.invoke("desktop_info")
    check(ok and info["version"] == OLD_VERSION and info["updateReady"] is None,
          f"desktop_info after the failure: {info}")
    # The item does nothing more.
    click(tray, UPDATE_LABEL)
    time.sleep(1)
    check(old.proc.poll() is None, "choosing the item again ended the program")
    # The single-instance guard is still held: a second launch shows the main window.
    main = e2e.murlo_windows(True)[0]
    e2e.run(e2e.X11_HELPER, "close", str(main))
    wait_for(lambda: main not in e2e.murlo_windows(True), 5, "main to hide")
    second = subprocess.run([executable], capture_output=True, timeout=20, cwd=WORK)
    check(second.returncode == 0, f"a second launch ended with {second.returncode}")
    wait_for(lambda: main in e2e.murlo_windows(True), 5, "main shown by the second launch")
    e2e.screenshot("after-failed-update.png", main)
    ctx.standin.release(text)
    wait_for(e2e.outbox_empty, 10, "the murl delivered")
    click(tray, "Quit Murlo")
    check(reap(old.pid, 20) == 0, "quit did not end with 0")
    check(sha256(executable) == sha256(OLD_BIN), "quitting installed something")


TESTS = [
    ("choosing the tray item replaces the executable and the new version runs alone",
     test_update_from_tray),
    ("quitting from the tray with an update pending installs it", test_update_at_quit),
    ("a program folder the user cannot write is offered nothing and asks nothing",
     test_read_only_folder),
    ("a release that cannot start leaves the old program running", test_release_that_cannot_start),
]


class Context:
    standin = None


def main():
    os.makedirs(e2e.OUT, exist_ok=True)
    # PR_SET_CHILD_SUBREAPER: a program an update starts becomes this process's child.
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)
    ctx = Context()
    ctx.standin = UpdateStandIn(PORT, os.environ["MURLO_E2E_CERT"], os.environ["MURLO_E2E_KEY"])
    ctx.standin.start()
    only = sys.argv[1:]
    started = time.monotonic()
    try:
        for name, body in TESTS:
            if only and not any(word in name for word in only):
                continue
            ctx.standin.update_requests = []
            ctx.standin.files = {}
            began = time.monotonic()
            try:
                body(ctx)
                results.append((name, True))
                print(f"PASS {name} ({time.monotonic() - began:.1f} s)", flush=True)
            except Exception as error:  # a failed case must not stop the others
                detail = str(error) if isinstance(error, Failure) else traceback.format_exc()
                results.append((name, False))
                print(f"FAIL {name}: {detail}", flush=True)
                try:
                    e2e.screenshot("failure-" + "-".join(name.split()[:4]) + ".png")
                except Exception:
                    pass
                ctx.standin.reset()
            for pid in list(started_pids):
                stop(pid)
    finally:
        for pid in list(started_pids):
            stop(pid)
        ctx.standin.stop()
    print()
    for line in e2e.figures:
        print(line)
    passed = sum(1 for _, ok in results if ok)
    print(f"tests/e2e-update took {time.monotonic() - started:.0f} s")
    print(f"{passed} passed, {len(results) - passed} failed")
    return 0 if passed == len(results) and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
