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
import fcntl
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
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
        self.capture_delay = 0.0  # seconds before each capture is answered

    def _answer_for(self, payload):
        if self.capture_delay:
            time.sleep(self.capture_delay)
        return super()._answer_for(payload)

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
        if e2e.ended(entry):
            continue
        try:
            target = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if target.removesuffix(" (deleted)") == executable:
            found.append(int(entry))
    return found


def webkit_processes():
    """Every WebKit process on the machine, as (pid, name, parent), for a failure's message."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        name = e2e.process_name(int(entry))
        known = e2e.state_and_parent(entry) if name.startswith("WebKit") else None
        if known is not None:
            found.append((int(entry), name, known[1]))
    return found


def left_running():
    """Processes still running a file of the work folder: a case that failed halfway may leave
    a program behind, and one holding the single-instance guard takes every later start."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            target = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if target.startswith(WORK + os.sep):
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

    def stderr(self):
        """What it has written to standard error so far."""
        with open(self.stderr_path) as f:
            return f.read()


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


def check_updated(ctx, folder, old, mark, picture, before_quit=None):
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
    if before_quit:
        before_quit()
        check(processes_of(executable) == [new_pid], "more than the new program runs")
    click(tray, "Quit Murlo")
    check(reap(new_pid, 20) == 0, "the new program did not quit with 0")


def data_files():
    """Every file of the program's data folder with its content's digest, but for WebKit's
    website data under webview/, which WebKit's own processes keep (and touch as the windows
    close when the program quits)."""
    found = {}
    for top, folders, names in os.walk(e2e.DATA):
        if top == e2e.DATA and "webview" in folders:
            folders.remove("webview")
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


def test_update_in_long_cache_path(ctx):
    """Without XDG_RUNTIME_DIR the guard lives in the cache folder, here one whose path leaves
    the guard's socket path too long for a socket address: the old program still asks the new
    one over that socket, and the new one takes the guard over."""
    base = os.path.join(WORK, "long-cache")
    cache = os.path.join(base, "c" * (100 - len(base) - 1))
    os.makedirs(cache)
    saved = dict(os.environ)
    os.environ.pop("XDG_RUNTIME_DIR", None)
    os.environ["XDG_CACHE_HOME"] = cache
    try:
        with open(NEW_BIN, "rb") as f:
            payload = f.read()
        ctx.standin.publish(signed_release(payload), payload)
        folder = program_folder("long-cache-path")
        old = start(ctx, [os.path.join(folder, "murlo")])
        tray = wait_for_offer(ctx, old)
        socket = os.path.join(cache, "murlo-runtime", e2e.IDENTIFIER + ".instance.sock")
        check(os.path.exists(socket), f"no guard's socket at {socket}")
        mark = ctx.standin.mark()
        click(tray, UPDATE_LABEL)
        check_updated(ctx, folder, old, mark, "updated-in-long-cache-path.png")
        stderr = old.stderr()
        check("[murlo] the update was not installed" not in stderr, f"standard error: {stderr}")
    finally:
        os.environ.clear()
        os.environ.update(saved)
        shutil.rmtree(base, ignore_errors=True)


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


# ---- releases that do not come up ------------------------------------------------------------

def refused_release():
    """The new program built for no machine this one runs: its ELF header names machine 0xbeef,
    so the system refuses to start it at all."""
    with open(NEW_BIN, "rb") as f:
        payload = bytearray(f.read())
    payload[18:20] = (0xbeef).to_bytes(2, "little")
    return bytes(payload)


def compiled(folder, name, source, *flags):
    """A small program built here from C source, in `folder`; its path."""
    with open(os.path.join(folder, name + ".c"), "w") as f:
        f.write(source)
    path = os.path.join(folder, name)
    e2e.run("cc", "-O2", "-o", path, os.path.join(folder, name + ".c"), *flags, timeout=60)
    return path


def missing_library_release():
    """A program the system starts but whose loader gives up at once (exit status 127): it needs
    a shared library this machine lacks, as a release built on a newer system does on an older
    one. Built against a library that is then removed."""
    folder = tempfile.mkdtemp(dir=WORK)
    library = compiled(folder, "libmurlogone.so", "int murlo_gone(void) { return 1; }\n",
                       "-shared", "-fPIC")
    program = compiled(folder, "needs-gone",
                       "int murlo_gone(void);\nint main(void) { return murlo_gone(); }\n",
                       "-L" + folder, "-lmurlogone", "-Wl,-rpath," + folder)
    os.remove(library)
    with open(program, "rb") as f:
        return f.read()


def sleeping_release():
    """A program that starts, starts one more process in its session, and never takes the
    single-instance guard."""
    program = compiled(tempfile.mkdtemp(dir=WORK), "sleeps", "#include <unistd.h>\n"
                       "int main(void) { if (fork() == 0) for (;;) pause(); for (;;) pause(); }\n")
    with open(program, "rb") as f:
        return f.read()


def update_that_does_not_come_up(ctx, name, payload, cause, at_quit=False, lingers=False):
    """After "Restart to update" (or quitting with the update pending) the old program runs on
    (or ends as asked) with its own executable back in place, its windows, tray and data as
    they were, and one line on standard error naming the cause."""
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder(name)
    executable = os.path.join(folder, "murlo")
    old = start(ctx, [executable])
    tray = wait_for_offer(ctx, old)
    # Something in the data folder to keep: a murl the page holds.
    text = f"Murl queued before a failed update ({name})"
    ctx.standin.plan(text, ["hold"])
    e2e.key("alt+shift+space")
    wait_for(lambda: len(e2e.murlo_windows(True)) >= 2, 10, "the bar")
    e2e.type_text(text)
    e2e.key("Return")
    wait_for(lambda: e2e.outbox_has(text), 10, "the murl in outbox.json")
    before = data_files()
    windows = sorted(e2e.murlo_windows())
    line = f"[murlo] the update was not installed: {cause}\n"

    click(tray, "Quit Murlo" if at_quit else UPDATE_LABEL)
    # The release's own processes, while it runs from the program's file.
    release = set()
    deadline = time.monotonic() + 45
    while line not in old.stderr() and time.monotonic() < deadline:
        release |= {pid for pid in processes_of(executable) if pid != old.pid}
        time.sleep(0.1)
    check(line in old.stderr(), f"standard error: {old.stderr()}")
    check(old.stderr().count("[murlo] the update was not installed") == 1, old.stderr())
    # A release that runs on until it is ended: it and the process it started are seen, then gone.
    check(len(release) >= 2 if lingers else True, f"the release's processes seen: {release}")
    check(all(e2e.ended(pid) for pid in release), f"the release's processes {release} live on")
    if at_quit:
        code = reap(old.pid, 20)
        check(code == 0, f"quitting ended with {code}")
    else:
        time.sleep(1)
        check(old.proc.poll() is None, f"the old program ended with {old.proc.poll()}")
        check(processes_of(executable) == [old.pid], "another instance runs")
    check(sha256(executable) == sha256(OLD_BIN), "the old executable is not in place")
    check(os.listdir(folder) == ["murlo"], f"left in the program folder: {os.listdir(folder)}")
    after = data_files()
    check(after == before, "the data folder changed: " +
          ", ".join(sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))))
    if at_quit:
        # The next launch starts the old program, which still has the murl.
        old = start(ctx, [executable])
        tray = tray_of(old.pid)
        ok, info = ctx.standin.invoke("desktop_info")
        check(ok and info["version"] == OLD_VERSION, f"desktop_info after the next launch: {info}")
        check(UPDATE_LABEL not in labels(tray), f"menu: {labels(tray)}")
    else:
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
        check(old.stderr().count("[murlo] the update was not installed") == 1, old.stderr())
        # The single-instance guard is still held: a second launch shows the main window.
        main = e2e.murlo_windows(True)[0]
        e2e.run(e2e.X11_HELPER, "close", str(main))
        wait_for(lambda: main not in e2e.murlo_windows(True), 5, "main to hide")
        second = subprocess.run([executable], capture_output=True, timeout=20, cwd=WORK)
        check(second.returncode == 0, f"a second launch ended with {second.returncode}")
        wait_for(lambda: main in e2e.murlo_windows(True), 5, "main shown by the second launch")
        e2e.screenshot(f"after-failed-update-{name}.png", main)
    ctx.standin.release(text)
    wait_for(e2e.outbox_empty, 15, "the murl delivered")
    click(tray, "Quit Murlo")
    check(reap(old.pid, 20) == 0, "quit did not end with 0")
    check(sha256(executable) == sha256(OLD_BIN), "quitting installed something")


# Releases that do not come up: (test name, folder, the release, the cause on standard error,
# chosen at quit, whether the release runs on until the old program ends it).
NOT_UP = [
    ("a release that cannot start leaves the old program running", "cannot-start",
     refused_release, "cannot start the new program: Exec format error", False, False),
    ("a release that ends at once leaves the old program running", "ends-at-once",
     missing_library_release, "the new program ended with exit status 127", False, False),
    ("a release that ends at once, chosen at quit, leaves the old program to start next",
     "ends-at-once-quit", missing_library_release, "the new program ended with exit status 127",
     True, False),
    ("a release that never comes up leaves the old program running", "never-up",
     sleeping_release, "the new program did not come up in 30 s", False, True),
    ("a release that never comes up, chosen at quit, leaves the old program to start next",
     "never-up-quit", sleeping_release, "the new program did not come up in 30 s", True, True),
]


# ---- one writer of the data folder during the switch ------------------------------------------

MURLS = 100


def test_update_while_delivering(ctx):
    """The web application takes murls one by one, slowly, when the update switches programs:
    every murl reaches it, and only the one in flight at the switch may reach it twice."""
    with open(NEW_BIN, "rb") as f:
        payload = f.read()
    ctx.standin.publish(signed_release(payload), payload)
    ids = [f"d1700000000{n:03d}-{n}" for n in range(1, MURLS + 1)]
    # More than the bar lets anyone queue: a loaded outbox may hold them.
    os.makedirs(e2e.DATA, exist_ok=True)
    with open(e2e.OUTBOX, "w") as f:
        json.dump([{"id": i, "kind": "text", "text": f"slow murl {n + 1}", "file": None,
                    "mime": None, "created_ms": 1700000000000 + n, "refusals": 0, "tries": 0,
                    "held": False} for n, i in enumerate(ids)], f)
    ctx.standin.plan(ids[0], ["hold"])
    ctx.standin.capture_delay = 0.02
    folder = program_folder("delivering")
    first = ctx.standin.mark()
    old = start(ctx, [os.path.join(folder, "murlo")])
    tray = wait_for_offer(ctx, old)

    def reached():
        with ctx.standin.lock:
            events = ctx.standin.events[first:]
        found = {}
        for event, p in events:
            if event == "capture_text":
                found[p["id"]] = found.get(p["id"], 0) + 1
        return found

    def answered():
        with ctx.standin.lock:
            return sum(1 for event, _ in ctx.standin.events[first:] if event == "answered")

    ctx.standin.release(ids[0])
    wait_for(lambda: answered() >= 10, 30, "ten murls answered")
    mark = ctx.standin.mark()
    waiting = MURLS - answered()
    click(tray, UPDATE_LABEL)
    check_updated(ctx, folder, old, mark, "updated-while-delivering.png",
                  before_quit=lambda: wait_for(lambda: len(reached()) == MURLS and
                                               e2e.outbox_empty(), 60,
                                               "every murl delivered by the new program"))
    counts = reached()
    twice = sorted(i for i, n in counts.items() if n > 1)
    e2e.figures.append(f"update while delivering: {waiting} of {MURLS} murls waited at the "
                       f"switch; {len(counts)} reached the web application, {len(twice)} of "
                       f"them twice {twice}")
    check(set(counts) == set(ids), f"murls never delivered: {sorted(set(ids) - set(counts))}")
    check(len(twice) <= 1 and all(counts[i] == 2 for i in twice),
          f"delivered more than once: {[(i, counts[i]) for i in twice]}")
    ctx.standin.capture_delay = 0.0


# ---- the web application's cookies across an update ---------------------------------------------

def test_cookies_across_update(ctx):
    """The new program's page is still signed in: the kept cookies reach its first request and
    its script, local storage is there, and the session cookie is gone."""
    with open(NEW_BIN, "rb") as f:
        payload = f.read()
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("cookies")
    started = ctx.standin.mark()
    old = start(ctx, [os.path.join(folder, "murlo")])
    try:
        value = e2e.sign_in(ctx)
    except Failure as failure:
        # Seen once on a busy machine: the page that answered had none of the session's cookies
        # nor the stored value, as a page loaded again in a new network process would.
        raise Failure(f"{failure}; pages ready since the start: "
                      f"{sum(1 for e, _ in ctx.standin.events[started:] if e == 'ready')}; "
                      f"WebKit processes: {webkit_processes()}; standard error: {old.stderr()!r}"
                      ) from None
    tray = wait_for_offer(ctx, old)
    mark = ctx.standin.mark()
    first = e2e.page_requests(ctx)
    click(tray, UPDATE_LABEL)

    def still_signed_in():
        e2e.check_still_signed_in(ctx, value, first)
        time.sleep(0.3)  # the page paints what it saw
        e2e.screenshot("updated-signed-in.png", e2e.murlo_windows(True)[0])

    check_updated(ctx, folder, old, mark, "updated-with-cookies.png", before_quit=still_signed_in)


# ---- the switch keeps the shortcuts, the single-instance guard and every capture --------------

SHORTCUT_KEYS = {"text": "alt+shift+space", "voice": "alt+shift+v", "screenshot": "alt+shift+s"}


class Launcher:
    """Launches the program from its file again and again, one after the other, every `pause`
    seconds, as start at login, a click on the desktop entry or a script would while the switch
    runs; keeps each launch's exit code."""

    def __init__(self, executable, pause=0.05):
        self.executable = executable
        self.pause = pause
        self.codes = []
        self.running = True
        self.thread = threading.Thread(target=self._launch, daemon=True)
        self.thread.start()

    def _launch(self):
        while self.running:
            try:
                done = subprocess.run([self.executable], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, timeout=30, cwd=WORK)
                self.codes.append(done.returncode)
            except (OSError, subprocess.TimeoutExpired) as error:
                self.codes.append(repr(error))
            time.sleep(self.pause)

    def stop(self):
        self.running = False
        self.thread.join(60)
        check(not self.thread.is_alive(), "a launch never ended")
        check(self.codes and all(code == 0 for code in self.codes),
              f"launches during the switch ended with {sorted(set(map(str, self.codes)))}")
        return len(self.codes)


class MockMicrophone:
    """The program's web views get WebKit's fake capture devices while this is active."""

    def __enter__(self):
        os.environ["MURLO_TEST_MOCK_CAPTURE"] = "1"

    def __exit__(self, *_):
        os.environ.pop("MURLO_TEST_MOCK_CAPTURE", None)


def bar_with_words(tray, text, pasted=False):
    """The bar brought up from the tray with `text` typed into it (or pasted, and then shown);
    its window."""
    click(tray, "New murl")
    bar = wait_for(lambda: next((w for w in e2e.murlo_windows(True)
                                 if e2e.focused_window() == w and e2e.geometry(w)[2] < 1000),
                                None), 10, "the bar shown and focused")
    if pasted:
        e2e.paste_text(text, bar)
    else:
        e2e.type_text(text)
    return bar


def started_release(old):
    """The release the old program started from its program file, once it runs there: a child
    not yet past its exec (release_running leaves it out), held stopped, would hold the old
    program's thread that starts the release."""
    executable = os.readlink(f"/proc/{old.pid}/exe").removesuffix(" (deleted)")
    found = []
    for pid in release_running(executable, old.pid):
        known = e2e.state_and_parent(pid)
        if known is not None and known[1] == old.pid:
            found.append(pid)
    return found


def start_switch_with_captures(ctx, tray, text, launched, old):
    """Starts the switch with captures under way, as a user may: words typed in the bar and a
    recording running when "Restart to update" is chosen. Right after the choice the recording
    is ended (Return) and the words are sent from the bar brought back from the tray, with the
    release held stopped meanwhile, so that the switch waits for them however slow the keys
    are. Answers the time of the choice and the launcher that keeps launching `launched`."""
    # The recording makes the field read-only: typed keys the page has not had by then are lost.
    bar = bar_with_words(tray, text, pasted=True)
    microphones = e2e.capture_threads(old.pid)
    click(tray, "Murl by voice")  # the bar is up: it starts recording, the words stay
    e2e.microphone_started(old.pid, microphones)
    time.sleep(2.0)  # a recording long enough to keep
    chosen = time.monotonic()
    click(tray, UPDATE_LABEL)
    launcher = Launcher(launched)
    release = wait_for(lambda: started_release(old), 20, "the release started", 0.005)
    for pid in release:
        os.kill(pid, signal.SIGSTOP)
    try:
        e2e.key("Return")  # ends the recording: it is sent
        e2e.key("Return")  # leaves the recording's mode; the bar hides with the words in it
        wait_for(lambda: bar not in e2e.murlo_windows(True), 5, "the bar to hide")
        click(tray, "New murl")
        wait_for(lambda: e2e.focused_window() == bar, 5, "the bar back with the focus")
        e2e.key("Return")  # sends the words: they wait through the switch
        # Escape closes a bar whose words wait (and clears the words of one that sent nothing):
        # once it hides, its page has sent them, as it asked to hide after that. (Its height
        # tells nothing here: the bar may be back with the recording's waiting line already.)
        e2e.key("Escape")
        wait_for(lambda: bar not in e2e.murlo_windows(True), 10, "the bar hidden, its words sent")
    finally:
        for pid in release:
            os.kill(pid, signal.SIGCONT)
    return chosen, launcher


def test_switch_keeps_shortcuts_guard_and_captures(ctx):
    """A release that comes up: launches during the switch reach the one program left; the
    captures made during the switch reach the new program's outbox; all three shortcuts act in
    the new program, with no line about a shortcut it could not register."""
    with open(NEW_BIN, "rb") as f:
        payload = f.read()
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("switch-up")
    executable = os.path.join(folder, "murlo")
    waiting = "Murl waiting through the switch"
    typed = "Murl typed during the switch"
    # In the web application's hands at the switch: the new program offers it again.
    ctx.standin.plan(waiting, ["hold"])
    ctx.standin.plan(typed, ["hold"])
    with MockMicrophone():
        old = start(ctx, [executable])
    tray = wait_for_offer(ctx, old)
    click(tray, "New murl")
    wait_for(lambda: len(e2e.murlo_windows(True)) >= 2, 10, "the bar")
    e2e.type_text(waiting)
    e2e.key("Return")
    wait_for(lambda: e2e.outbox_has(waiting), 10, "the waiting murl in outbox.json")
    check(ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == waiting,
                                 10) is not None, "the waiting murl was never offered")
    mark = ctx.standin.mark()
    chosen, launcher = start_switch_with_captures(ctx, tray, typed, executable, old)
    # The new program's text shortcut, pressed until it acts.
    acted = None
    deadline = time.monotonic() + 40
    while acted is None and time.monotonic() < deadline:
        e2e.key(SHORTCUT_KEYS["text"])
        acted = ctx.standin.wait_event(lambda e, p: e == "hotkey_used" and p == {"action": "text"},
                                       0.1, mark)
    check(acted is not None, "the text shortcut never acted after the switch")
    elapsed = time.monotonic() - chosen
    time.sleep(2)
    launches = launcher.stop()
    code = reap(old.pid, 20)
    check(code == 0, f"the old program ended with {code}")
    pids = processes_of(executable)
    check(len(pids) == 1, f"{len(pids)} programs run after the switch")
    new_pid = pids[0]
    started_pids.add(new_pid)
    ok, info = ctx.standin.invoke("desktop_info")
    check(ok and info["version"] == NEW_VERSION, f"desktop_info: {info}")
    e2e.figures.append(f"switch with a release that comes up: {elapsed:.1f} s from the choice to "
                       f"the new program's text shortcut acting; {launches} launches meanwhile")
    # Every murl reaches the web application from the new program's outbox: the one that was
    # waiting, and the recording and the words made during the switch. The page sends the
    # recording once it is encoded, which on a busy machine can be after the words: the held
    # words are let go once seen in the outbox, as murls are offered one at a time.
    wait_for(lambda: e2e.outbox_has(typed), 10, "the typed murl in the new program's outbox")
    ctx.standin.release(typed)
    for event, text in (("capture_text", waiting), ("capture_voice", None),
                        ("capture_text", typed)):
        found = ctx.standin.wait_event(
            lambda e, p: e == event and (text is None or p.get("text") == text), 20, mark)
        check(found is not None, f"the new program never offered {text or 'the recording'}; "
              f"its outbox: {e2e.outbox()}")
    # The other two shortcuts act too.
    e2e.key("Escape")
    # All three act in the new program, the only one left.
    e2e.key("Escape")
    for action in ("text", "screenshot", "voice"):
        before = ctx.standin.mark()
        e2e.key(SHORTCUT_KEYS[action])
        found = ctx.standin.wait_event(
            lambda e, p: e == "hotkey_used" and p == {"action": action}, 10, before)
        check(found is not None, f"the {action} shortcut did not act in the new program")
        time.sleep(0.5)
    e2e.key("Escape")  # the recording the voice shortcut started is dropped
    stderr = old.stderr()
    check("could not register" not in stderr, f"standard error: {stderr}")
    # It holds the guard: a launch hands over to it.
    second = subprocess.run([executable], capture_output=True, timeout=20, cwd=WORK)
    check(second.returncode == 0 and processes_of(executable) == [new_pid],
          f"a launch after the switch ended with {second.returncode}")
    e2e.screenshot("switch-up-new-program.png")
    try:
        wait_for(e2e.outbox_empty, 30, "the murls delivered by the new program")
    except Failure:
        raise Failure(f"left in the new program's outbox: {e2e.outbox()}")
    click(tray_of(new_pid), "Quit Murlo")
    check(reap(new_pid, 20) == 0, "the new program did not quit with 0")


def test_switch_rolls_back_with_guard_and_captures(ctx):
    """A release that never comes up: launches during the wait reach the old program, which
    runs alone again holding the guard, its shortcuts and every murl, the captures made during
    the wait among them."""
    payload = sleeping_release()
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("switch-never-up")
    executable = os.path.join(folder, "murlo")
    typed = "Murl typed during a switch that rolls back"
    ctx.standin.plan(typed, ["hold"])
    with MockMicrophone():
        old = start(ctx, [executable])
    tray = wait_for_offer(ctx, old)
    line = "[murlo] the update was not installed: the new program did not come up in 30 s\n"

    before_switch = ctx.standin.mark()
    # The program file is the release that never comes up during the wait: the launches run
    # the same program from another file, as a second copy of it would.
    _, launcher = start_switch_with_captures(ctx, tray, typed, OLD_BIN, old)
    wait_for(lambda: line in old.stderr(), 45, "the roll-back", 0.2)
    time.sleep(2)
    launches = launcher.stop()
    check(old.proc.poll() is None, f"the old program ended with {old.proc.poll()}")
    check(processes_of(executable) == [old.pid], "another program runs")
    check(sha256(executable) == sha256(OLD_BIN), "the old executable is not in place")
    check(os.listdir(folder) == ["murlo"], f"left in the program folder: {os.listdir(folder)}")
    wait_for(lambda: e2e.outbox_has(typed), 10, "the typed murl in outbox.json")
    # The recording made during the wait was saved on the roll-back: it reaches the web app now.
    # The page sends it once it is encoded, which on a busy machine can be after the words: the
    # held words are let go, as murls are offered one at a time.
    ctx.standin.release(typed)
    voice = ctx.standin.wait_event(lambda e, p: e == "capture_voice", 20, before_switch)
    check(voice is not None, "the recording made during the wait never reached the web app; "
          f"outbox: {e2e.outbox()}; standard error: {old.stderr()}")
    mark = ctx.standin.mark()
    e2e.figures.append(f"switch rolled back: {launches} launches during the wait, all handed over")
    # The shortcuts are back: the text shortcut acts in the old program.
    e2e.key("Escape")
    e2e.key(SHORTCUT_KEYS["text"])
    found = ctx.standin.wait_event(lambda e, p: e == "hotkey_used" and p == {"action": "text"},
                                   10, mark)
    check(found is not None, "the text shortcut does not act after the roll-back")
    check("could not register" not in old.stderr(), old.stderr())
    second = subprocess.run([executable], capture_output=True, timeout=20, cwd=WORK)
    check(second.returncode == 0 and processes_of(executable) == [old.pid],
          "a launch after the roll-back did not hand over")
    e2e.screenshot("switch-rolled-back.png")
    wait_for(e2e.outbox_empty, 20, "the murls delivered")
    click(tray, "Quit Murlo")
    check(reap(old.pid, 20) == 0, "quit did not end with 0")


def test_signal_during_the_wait(ctx):
    """SIGTERM while the old program waits for a release that never comes up: it rolls back
    (the old executable back, nothing left beside it, the release's processes gone, the murl
    typed meanwhile saved) and then ends."""
    payload = sleeping_release()
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("signal")
    executable = os.path.join(folder, "murlo")
    typed = "Murl typed before the log-out"
    ctx.standin.plan(typed, ["hold"])
    old = start(ctx, [executable])
    tray = wait_for_offer(ctx, old)
    click(tray, "New murl")
    wait_for(lambda: len(e2e.murlo_windows(True)) >= 2, 10, "the bar")
    e2e.type_text(typed)
    click(tray, UPDATE_LABEL)
    e2e.key("Return")
    release = set()
    deadline = time.monotonic() + 10
    while len(release) < 2 and time.monotonic() < deadline:
        release |= {pid for pid in processes_of(executable) if pid != old.pid}
        time.sleep(0.05)
    check(len(release) >= 2, f"the release's processes seen: {release}")
    time.sleep(1)
    os.kill(old.pid, 15)
    code = reap(old.pid, 20)
    check(code == 128 + 15, f"the old program ended with {code}")
    check(sha256(executable) == sha256(OLD_BIN), "the old executable is not in place")
    check(os.listdir(folder) == ["murlo"], f"left in the program folder: {os.listdir(folder)}")
    check(all(e2e.ended(pid) for pid in release), f"the release's processes {release} live on")
    check(e2e.outbox_has(typed), "the murl typed during the wait is not in outbox.json")
    stderr = old.stderr()
    check("[murlo] the update was not installed: the program was asked to end (SIGTERM) while "
          "the new program started\n" in stderr, stderr)
    ctx.standin.release(typed)
    # The next launch runs the old program, which delivers the murl.
    again = start(ctx, [executable])
    wait_for(e2e.outbox_empty, 20, "the murl delivered after the next launch")
    click(tray_of(again.pid), "Quit Murlo")
    check(reap(again.pid, 20) == 0, "quit did not end with 0")


GUARD_SOCKET = os.path.join(os.environ["XDG_RUNTIME_DIR"], e2e.IDENTIFIER + ".instance.sock")


def answerless_release(log, go, ends_on_pass=False):
    """A new program that comes up and then hangs: it takes the guard's lock (descriptor 3, kept
    open) and socket, answers the old program's question whether it is up once the file `go`
    exists, and then answers nothing passed on to it. Every message is written to `log`. With
    `ends_on_pass`, the first command passed on stops the old program (SIGSTOP) and ends this
    one, as a crash would: the old program is held at that moment for the test to look at."""
    return f"""#!/usr/bin/python3
import json, os, signal, socket, time
def log(entry):
    with open({log!r}, "a") as f:
        f.write(json.dumps(entry) + "\\n")
assert os.environ.get("MURLO_INSTANCE_LOCK_FD") == "3"
try:
    os.unlink({GUARD_SOCKET!r})
except FileNotFoundError:
    pass
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind({GUARD_SOCKET!r})
server.listen(16)
log({{"event": "listening", "pid": os.getpid()}})
unanswered = []
while True:
    peer, _ = server.accept()
    data = b""
    while True:
        chunk = peer.recv(65536)
        if not chunk:
            break
        data += chunk
    message = json.loads(data or b"null")
    if isinstance(message, dict) and "command" in message:
        log({{"event": "passed", "pass": message.get("pass"), "name": message["command"]["name"]}})
        if {ends_on_pass!r}:
            os.kill(os.getppid(), signal.SIGSTOP)
            os._exit(1)
        unanswered.append(peer)
        continue
    if isinstance(message, dict) and message.get("up"):
        while not os.path.exists({go!r}):
            time.sleep(0.05)
    peer.sendall(b"ok\\n")
    peer.close()
""".encode()


def logged(path, event):
    try:
        with open(path) as f:
            return [e for e in map(json.loads, f) if e["event"] == event]
    except OSError:
        return []


def switch_with_words_kept(ctx, executable, typed, log):
    """Starts the old program, switches to a stand-in release that logs to `log`, and sends
    `typed` from the bar once the release runs: the words are kept unanswered. Answers the old
    program and the release's process id."""
    old = start(ctx, [executable])
    tray = wait_for_offer(ctx, old)
    bar = bar_with_words(tray, typed)
    height = e2e.geometry(bar)[3]
    click(tray, UPDATE_LABEL)
    wait_for(lambda: logged(log, "listening"), 20, "the release started")
    release_pid = logged(log, "listening")[0]["pid"]
    started_pids.add(release_pid)  # ended by the case should it fail
    e2e.key("Return")
    # The bar grows by its waiting line as the page sends the words: they are kept unanswered.
    wait_for(lambda: e2e.geometry(bar)[3] > height, 10, "the bar's waiting line")
    return old, release_pid


def test_new_program_that_answers_nothing(ctx):
    """A new program that came up and then answers nothing: the capture kept during the switch
    is asked for again under one token, the folder stays the new program's while it runs, and
    after a minute it is ended and the old program saves the capture over what is on disk. An
    ending signal meanwhile waits until the capture is saved."""
    log = os.path.join(WORK, "answerless.log")
    go = os.path.join(WORK, "answerless.go")
    payload = answerless_release(log, go)
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("switch-answerless")
    executable = os.path.join(folder, "murlo")
    typed = "Murl passed on to a program that answers nothing"
    old, release_pid = switch_with_words_kept(ctx, executable, typed, log)
    before = data_files()
    open(go, "w").close()
    wait_for(lambda: logged(log, "passed"), 20, "the capture passed on")
    check(data_files() == before, "the old program wrote the folder while the new one ran")
    os.kill(old.pid, 15)
    code = reap(old.pid, 100)
    check(code == 128 + 15, f"the old program ended with {code}")
    check(e2e.ended(release_pid), "the new program that answered nothing still runs")
    passed = logged(log, "passed")
    check(len(passed) >= 2 and len({e["pass"] for e in passed}) == 1,
          f"the capture was not asked for again under one token: {passed}")
    saved = [m for m in e2e.outbox() or [] if m["text"] == typed]
    check(len(saved) == 1, f"the capture in outbox.json {len(saved)} times: {e2e.outbox()}")
    changed = {k for k in set(before) | set(data_files()) if before.get(k) != data_files().get(k)}
    check(changed == {"outbox.json"}, f"changed in the data folder: {changed}")
    stderr = old.stderr()
    check("[murlo] a capture was not passed on to the new program (the new program did not "
          "answer in 60 s and was ended); it is saved here\n" in stderr, stderr)
    e2e.figures.append(f"a new program that answers nothing: asked {len(passed)} times under "
                       f"one token, then ended; the capture saved once")


GUARD_LOCK = os.path.join(os.environ["XDG_RUNTIME_DIR"], e2e.IDENTIFIER + ".instance.lock")


def guard_lock_free():
    """Whether nobody holds the single-instance guard's lock (taken and let go at once)."""
    fd = os.open(GUARD_LOCK, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(fd, fcntl.LOCK_UN)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def stopped(pid):
    known = e2e.state_and_parent(pid)
    return known is not None and known[0] == "T"


def test_launch_while_the_old_program_saves_what_the_new_one_left(ctx):
    """A new program that ends as a capture is passed on to it: the old program keeps the guard's
    lock while it saves the capture from disk, so a launch meanwhile does not run beside it as a
    second writer of the data folder: it waits for the guard and runs once the old program has
    ended, and finds the capture in the outbox."""
    log = os.path.join(WORK, "ends-on-pass.log")
    go = os.path.join(WORK, "ends-on-pass.go")
    payload = answerless_release(log, go, ends_on_pass=True)
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("switch-ends-on-pass")
    executable = os.path.join(folder, "murlo")
    launched = os.path.join(program_folder("switch-ends-on-pass-launch"), "murlo")
    typed = "Murl saved by the old program while a launch waits for the guard"
    ctx.standin.plan(typed, ["hold"])  # it stays in the outbox, to be counted there
    old, release_pid = switch_with_words_kept(ctx, executable, typed, log)
    open(go, "w").close()
    wait_for(lambda: logged(log, "passed"), 30, "the capture passed on")
    wait_for(lambda: e2e.ended(release_pid) and stopped(old.pid), 10,
             "the new program ended and the old one held")
    check(not guard_lock_free(),
          "the guard's lock came free while the old program still runs to save the capture")
    ctx.standin.files = {}  # the launched program is offered no update
    mark = ctx.standin.mark()
    launch = Running([launched])
    os.kill(old.pid, signal.SIGCONT)
    code = reap(old.pid, 30)
    check(code == 0, f"the old program ended with {code}; standard error: {old.stderr()}")
    check("[murlo] a capture was not passed on to the new program (the new program ended with "
          "exit status 1); it is saved here\n" in old.stderr(), old.stderr())
    ready = ctx.standin.wait_event(lambda e, p: e == "ready", 60, mark)
    check(ready is not None, f"the launch never ran as the program: {launch.stderr()}")
    check(launch.proc.poll() is None, f"the launch ended: {launch.stderr()}")
    saved = [m for m in e2e.outbox() or [] if m["text"] == typed]
    check(len(saved) == 1, f"the capture in outbox.json {len(saved)} times: {e2e.outbox()}")
    offered = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == typed,
                                     30, mark)
    check(offered is not None, "the launched program never offered the capture the old one saved")
    ctx.standin.release(typed)
    wait_for(e2e.outbox_empty, 20, "the capture delivered")
    click(tray_of(launch.pid), "Quit Murlo")
    check(reap(launch.pid, 20) == 0, "quit did not end with 0")


def test_passed_command_taken_once(ctx):
    """A capture passed on again under the same token (its first answer did not arrive in time)
    is taken once, and each asking gets the one answer; anything but a capture is declined."""
    folder = program_folder("passed-once")
    running = start(ctx, [os.path.join(folder, "murlo")])

    def pass_on(name, args, token):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as peer:
            peer.connect(GUARD_SOCKET)
            peer.sendall(json.dumps({"command": {"name": name, "args": args},
                                     "pass": token}).encode())
            peer.shutdown(socket.SHUT_WR)
            peer.settimeout(20)
            reply = b""
            while chunk := peer.recv(4096):
                reply += chunk
        return json.loads(reply)

    once, other = "Murl passed on twice under one token", "Murl passed on under another"
    for text in (once, other):
        ctx.standin.plan(text, ["hold"])  # they stay in the outbox, to be counted there
    answers = [pass_on("bar_submit", {"text": once}, "e2e-1"),
               pass_on("bar_submit", {"text": once}, "e2e-1"),
               pass_on("bar_submit", {"text": other}, "e2e-2"),
               pass_on("set_ui", {"ui": {}}, "e2e-3")]
    check(answers == [{"answer": True}] * 3 + [{"declined": True}], f"answers: {answers}")
    texts = [m["text"] for m in e2e.outbox() or []]
    check(texts.count(once) == 1 and texts.count(other) == 1, f"outbox.json: {texts}")
    for text in (once, other):
        ctx.standin.release(text)
    wait_for(e2e.outbox_empty, 20, "the captures delivered")
    click(tray_of(running.pid), "Quit Murlo")
    check(reap(running.pid, 20) == 0, "quit did not end with 0")


def new_release():
    with open(NEW_BIN, "rb") as f:
        return f.read()


def release_running(executable, old_pid):
    """Processes running the release from the program's file, but for the old program. A process
    the old program forked that has not started the release yet still runs the replaced file,
    which is no longer at this path."""
    found = []
    for pid in processes_of(executable):
        if pid == old_pid:
            continue
        try:
            if os.readlink(f"/proc/{pid}/exe") == executable:
                found.append(pid)
        except OSError:
            pass
    return found


def return_pressed_again_during_the_switch(ctx, name, payload, comes_up):
    """Return pressed again and again on one typed murl while its bar_submit waits through the
    switch, also after Escape and the tray's "New murl": the bar shows it as being saved, and
    the outbox that takes it (the old program's after a roll-back, the new program's when the
    release comes up) holds it once."""
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder(name)
    executable = os.path.join(folder, "murlo")
    typed = f"Murl sent once however often Return is pressed ({name})"
    ctx.standin.plan(typed, ["hold"])  # it stays in the outbox, to be counted there
    old = start(ctx, [executable])
    tray = wait_for_offer(ctx, old)
    line = "[murlo] the update was not installed: the new program did not come up in 30 s\n"

    def copies(text):
        return sum(1 for murl in e2e.outbox() or [] if murl.get("text") == text)

    bar = bar_with_words(tray, typed)
    at_rest = e2e.geometry(bar)[3]
    click(tray, UPDATE_LABEL)
    # The switch is under way once the release runs.
    release = wait_for(lambda: release_running(executable, old.pid), 20, "the release started",
                       0.005)
    if comes_up:
        # Kept from coming up until every key below has met the wait.
        new_pid = release[0]
        started_pids.add(new_pid)
        os.kill(new_pid, signal.SIGSTOP)
    for _ in range(3):
        e2e.key("Return")
    wait_for(lambda: e2e.geometry(bar)[3] > at_rest, 5, "the bar grown by the waiting line")
    time.sleep(0.3)  # lets the page paint the line for the picture
    e2e.screenshot(f"switch-waiting-line-{name}.png", bar)
    check(bar in e2e.murlo_windows(True), "the bar went: the murl was answered at once")
    check(not e2e.outbox_has(typed), "the murl was saved before the switch")
    e2e.key("Escape")  # closes the bar; the words stay held
    wait_for(lambda: bar not in e2e.murlo_windows(True), 5, "the bar to hide")
    click(tray, "New murl")
    wait_for(lambda: e2e.focused_window() == bar, 5, "the bar back with the focus")
    e2e.key("Return")
    e2e.key("Return")
    e2e.key("Escape")  # handled after the Returns: once the bar hides, they have all been sent
    wait_for(lambda: bar not in e2e.murlo_windows(True), 5, "the bar to hide again")
    check(old.proc.poll() is None and line not in old.stderr(),
          "the switch ended before the keys were pressed")
    check(not e2e.outbox_has(typed), "the murl was saved during the switch")
    if comes_up:
        os.kill(new_pid, signal.SIGCONT)
        code = reap(old.pid, 45)
        check(code == 0, f"the old program ended with {code}; standard error: {old.stderr()}")
        check(processes_of(executable) == [new_pid], "the new program does not run alone")
        # The old program passed its captures on, each saved before it answered, before it ended.
        wait_for(lambda: e2e.outbox_has(typed), 10, "the murl in the new program's outbox")
        tray = tray_of(new_pid)
        running = new_pid
    else:
        wait_for(lambda: line in old.stderr(), 45, "the roll-back", 0.2)
        wait_for(lambda: e2e.outbox_has(typed), 10, "the murl in outbox.json after the roll-back")
        # A murl sent after the roll-back is saved after every capture the switch kept.
        after = "Murl typed after the roll-back"
        ctx.standin.plan(after, ["hold"])
        click(tray, "New murl")
        wait_for(lambda: e2e.focused_window() == bar, 5, "the bar back after the roll-back")
        e2e.type_text(after)
        e2e.key("Return")
        wait_for(lambda: e2e.outbox_has(after), 10, "the murl typed after the roll-back")
        check(copies(after) == 1, f"outbox: {e2e.outbox()}")
        ctx.standin.release(after)
        running = old.pid
    check(copies(typed) == 1, f"the murl is in the outbox {copies(typed)} times: {e2e.outbox()}")
    ctx.standin.release(typed)
    wait_for(e2e.outbox_empty, 20, "the murls delivered")
    click(tray, "Quit Murlo")
    check(reap(running, 20) == 0, "quit did not end with 0")




# ---- a recording the bar is slow to send, and a capture the new program's full outbox refuses ---

def bar_web_process(ctx, pid):
    """The web process the bar of the program `pid` runs in (with its toast): of its two, the one
    that does not run the web application (which stops answering while its process is
    stopped)."""
    def web():
        return sorted(p for p in e2e.process_tree(pid)
                      if e2e.process_name(p).startswith("WebKitWebProc"))

    wait_for(lambda: len(web()) == 2, 20, "the program's two web processes")
    check(e2e.main_answers(ctx, 10), "the web application does not answer")
    for candidate in web():
        os.kill(candidate, signal.SIGSTOP)
        try:
            runs_main = not e2e.main_answers(ctx)
        finally:
            os.kill(candidate, signal.SIGCONT)
        if runs_main:
            # What was asked of the stopped page runs once it goes on: let it finish first.
            wait_for(lambda: e2e.main_answers(ctx), 15, "the web application answering again")
            return next(p for p in web() if p != candidate)
    raise Failure("no web process runs the web application")


def test_slow_bar_recording_reaches_the_new_program(ctx):
    """A recording under way when the new program comes up, whose bar's web process is stopped
    at that moment for 3 s (as on a busy machine): the old program waits for its voice note and
    passes it on, and the new program's outbox holds it once: the web application gets it from
    there once."""
    ctx.standin.publish(signed_release(new_release()), new_release())
    folder = program_folder("slow-bar")
    executable = os.path.join(folder, "murlo")
    with MockMicrophone():
        old = start(ctx, [executable])
    tray = wait_for_offer(ctx, old)
    bar_process = bar_web_process(ctx, old.pid)
    click(tray, "Murl by voice")
    wait_for(lambda: next((w for w in e2e.murlo_windows(True)
                           if e2e.focused_window() == w and e2e.geometry(w)[2] < 1000), None),
             10, "the bar shown to record")
    time.sleep(3.0)  # what is said: a recording long enough to keep, its microphone's start too
    e2e.screenshot("slow-bar-recording.png", e2e.focused_window())
    mark = ctx.standin.mark()
    click(tray, UPDATE_LABEL)
    new_pid = wait_for(lambda: release_running(executable, old.pid), 20, "the release started",
                       0.005)[0]
    started_pids.add(new_pid)
    os.kill(bar_process, signal.SIGSTOP)
    try:
        # The new program's tray shows as its set-up ends, just before it answers that it is up.
        wait_for(lambda: e2e.tray_bus_name(new_pid), 30, "the new program's tray", 0.05)
        time.sleep(3)
    finally:
        os.kill(bar_process, signal.SIGCONT)
    code = reap(old.pid, 30)
    check(code == 0, f"the old program ended with {code}; standard error: {old.stderr()}")
    check("[murlo] the bar did not answer" not in old.stderr(), old.stderr())

    check(processes_of(executable) == [new_pid], "the new program does not run alone")

    def notes():
        with ctx.standin.lock:
            return [p for e, p in ctx.standin.events[mark:] if e == "capture_voice"]

    try:
        wait_for(notes, 30, "the voice note offered by the new program")
    except Failure:
        lines = [line for line in old.stderr().splitlines() if line.startswith("[murlo]")]
        raise Failure(f"the new program never offered the voice note; its outbox: "
                      f"{e2e.outbox()}; the old program's lines: {lines}")
    wait_for(e2e.outbox_empty, 20, "the new program's outbox delivered")
    check(len(notes()) == 1, f"the voice note reached the web application {len(notes())} times")
    click(tray_of(new_pid), "Quit Murlo")
    check(reap(new_pid, 20) == 0, "the new program did not quit with 0")


def test_full_outbox_in_the_new_program(ctx):
    """Words sent from the bar during the switch, which the new program's full outbox refuses:
    they come back into the new program's bar with the full outbox's sentence, as they would
    without an update, and the old program says so on standard error, once."""
    ctx.standin.publish(signed_release(new_release()), new_release())
    ids = [f"d1700000000{n:03d}-{n}" for n in range(1, 51)]
    os.makedirs(e2e.DATA, exist_ok=True)
    with open(e2e.OUTBOX, "w") as f:
        json.dump([{"id": i, "kind": "text", "text": f"murl {n + 1} of a full outbox",
                    "file": None, "mime": None, "created_ms": 1700000000000 + n, "refusals": 0,
                    "tries": 0, "held": False} for n, i in enumerate(ids)], f)
    # The outbox stays full: its head is held when the old program offers it, and again when
    # the new program does.
    ctx.standin.plan(ids[0], ["hold", "hold"])
    folder = program_folder("full-outbox")
    executable = os.path.join(folder, "murlo")
    old = start(ctx, [executable])
    tray = wait_for_offer(ctx, old)
    typed = "Murl refused by the new program's full outbox"
    bar = bar_with_words(tray, typed)
    at_rest = e2e.geometry(bar)[3]
    click(tray, UPDATE_LABEL)
    # Kept from coming up until the words wait through the switch.
    new_pid = wait_for(lambda: release_running(executable, old.pid), 20, "the release started",
                       0.005)[0]
    started_pids.add(new_pid)
    os.kill(new_pid, signal.SIGSTOP)
    e2e.key("Return")
    wait_for(lambda: e2e.geometry(bar)[3] > at_rest, 10, "the bar's waiting line")
    os.kill(new_pid, signal.SIGCONT)
    code = reap(old.pid, 45)
    check(code == 0, f"the old program ended with {code}; standard error: {old.stderr()}")
    line = "[murlo] the new program did not take a capture: its outbox is full\n"
    check(line in old.stderr() and old.stderr().count("did not take a capture") == 1,
          f"standard error: {old.stderr()}")

    # The new program's bar comes up by itself, grown by the sentence under the words.
    def new_bar():
        return next((w for w in e2e.murlo_windows(True)
                     if e2e.geometry(w)[2] < 1000 and e2e.geometry(w)[3] > at_rest), None)

    bar = wait_for(new_bar, 30, "the new program's bar with the words and the full sentence")
    wait_for(lambda: e2e.focused_window() == bar, 5, "the new program's bar with the focus")
    e2e.screenshot("full-outbox-words-back.png", bar)
    # The words are in its field: once the outbox has room, Return saves them.
    mark = ctx.standin.mark()

    def room():
        ctx.standin.release(ids[0])  # each holder of the head takes one release
        return len(e2e.outbox() or ids) < len(ids)

    wait_for(room, 20, "room in the outbox", 0.2)
    e2e.key("Return")
    found = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == typed,
                                   40, mark)
    check(found is not None, f"the words were not in the new program's bar; outbox: {e2e.outbox()}")
    wait_for(e2e.outbox_empty, 30, "the murls delivered by the new program")
    click(tray_of(new_pid), "Quit Murlo")
    check(reap(new_pid, 20) == 0, "the new program did not quit with 0")


class PortalShortcuts:
    """The desktop portal's stand-in (tests/e2e/portal_shortcuts_standin.py) on this session
    bus, with every line it writes."""

    def __init__(self):
        here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e")
        self.proc = subprocess.Popen(["/usr/bin/python3",
                                      os.path.join(here, "portal_shortcuts_standin.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        wait_for(lambda: self.find(lambda e: e.get("event") == "ready"), 10,
                 "the portal stand-in")

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(json.loads(line))

    def find(self, predicate):
        with self.lock:
            return [i for i, e in enumerate(self.lines) if predicate(e)]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


def test_switch_under_the_portal(ctx):
    """Shortcuts through the desktop portal: the old program closes its session before the new
    program binds the same ids, and the new program's shortcuts are bound and act."""
    with open(NEW_BIN, "rb") as f:
        payload = f.read()
    ctx.standin.publish(signed_release(payload), payload)
    folder = program_folder("switch-portal")
    executable = os.path.join(folder, "murlo")
    portal = PortalShortcuts()
    os.environ["WAYLAND_DISPLAY"] = "wayland-murlo-e2e"
    try:
        with MockMicrophone():
            old = start(ctx, [executable])
        tray = wait_for_offer(ctx, old)

        def calls(member, pid):
            return portal.find(lambda e: e.get("event") == "method" and e.get("member") == member
                               and e.get("pid") == pid)

        wait_for(lambda: calls("BindShortcuts", old.pid), 20, "the old program's shortcuts bound")
        mark = ctx.standin.mark()
        click(tray, UPDATE_LABEL)
        code = reap(old.pid, 40)
        check(code == 0, f"the old program ended with {code}")
        pids = processes_of(executable)
        check(len(pids) == 1, f"{len(pids)} programs run after the switch")
        new_pid = pids[0]
        started_pids.add(new_pid)
        wait_for(lambda: calls("BindShortcuts", new_pid), 20, "the new program's shortcuts bound")
        closed = calls("Close", old.pid)
        check(closed, "the old program never closed its portal session")
        check(closed[0] < min(calls("CreateSession", new_pid) + calls("BindShortcuts", new_pid)),
              "the new program asked the portal before the old session was closed")
        # A press reaches the web application only once its page is ready.
        check(ctx.standin.wait_event(lambda e, p: e == "ready", 60, mark) is not None,
              "the new program's page never called web_ready")
        for action in ("screenshot", "text", "voice"):
            before = ctx.standin.mark()
            portal.send(f"activate {action}")
            found = ctx.standin.wait_event(
                lambda e, p: e == "hotkey_used" and p == {"action": action}, 10, before)
            activated = portal.find(lambda e: e.get("event") in ("activated", "not-bound")
                                    and e.get("id") == action)
            check(found is not None, f"the {action} shortcut did not act in the new program "
                  f"(the portal: {[portal.lines[i] for i in activated]})")
            time.sleep(0.5)
        stderr = old.stderr()
        check("could not register" not in stderr, f"standard error: {stderr}")
        click(tray_of(new_pid), "Quit Murlo")
        check(reap(new_pid, 20) == 0, "the new program did not quit with 0")
    finally:
        os.environ.pop("WAYLAND_DISPLAY", None)
        portal.stop()


TESTS = [
    ("choosing the tray item replaces the executable and the new version runs alone",
     test_update_from_tray),
    ("quitting from the tray with an update pending installs it", test_update_at_quit),
    ("a program folder the user cannot write is offered nothing and asks nothing",
     test_read_only_folder),
] + [(name, lambda ctx, folder=folder, release=release, cause=cause, at_quit=at_quit,
          lingers=lingers: update_that_does_not_come_up(ctx, folder, release(), cause, at_quit,
                                                        lingers))
        for name, folder, release, cause, at_quit, lingers in NOT_UP] + [
    ("an update while murls are delivered loses none and repeats at most the one in flight",
     test_update_while_delivering),
]
TESTS += [("the web application stays signed in across an update", test_cookies_across_update)]
TESTS += [("an update with no XDG_RUNTIME_DIR and a cache folder path of 100 characters",
           test_update_in_long_cache_path)]

TESTS += [
    ("the switch to a release that comes up keeps the shortcuts, the guard and every capture",
     test_switch_keeps_shortcuts_guard_and_captures),
    ("a switch that rolls back keeps the shortcuts, the guard and every capture",
     test_switch_rolls_back_with_guard_and_captures),
    ("SIGTERM during the wait rolls the switch back before the program ends",
     test_signal_during_the_wait),
    ("the switch under the desktop portal closes the old session before the new one binds",
     test_switch_under_the_portal),
    ("a new program that answers nothing is ended and the capture saved once, from disk",
     test_new_program_that_answers_nothing),
    ("a new program that ends as a capture is passed on: a launch meanwhile waits for the old "
     "program to save it and end", test_launch_while_the_old_program_saves_what_the_new_one_left),
    ("a capture passed on twice under one token is taken once", test_passed_command_taken_once),
    ("Return pressed several times on one typed murl during a switch that rolls back: the "
     "outbox holds it once",
     lambda ctx: return_pressed_again_during_the_switch(ctx, "return-never-up",
                                                        sleeping_release(), False)),
    ("Return pressed several times on one typed murl during the switch to a release that comes "
     "up: the new program's outbox holds it once",
     lambda ctx: return_pressed_again_during_the_switch(ctx, "return-up", new_release(), True)),
    ("a recording whose bar is slow to send it when the new program comes up reaches its outbox "
     "once", test_slow_bar_recording_reaches_the_new_program),
    ("words a full outbox in the new program refuses come back into its bar",
     test_full_outbox_in_the_new_program),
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
            print(f"RUN {name}", flush=True)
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
            for pid in left_running():
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    continue
                reap(pid, 10)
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
