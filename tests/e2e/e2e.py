#!/usr/bin/env python3
"""End-to-end tests of the real murlo binary, run by run-under-xvfb inside Xvfb and a D-Bus
session, in a temporary HOME, against the local HTTPS stand-in of standin.py.

Everything waits by polling with a deadline; the only plain pauses are the length of a voice
recording and the measurement window of the CPU figure.
"""

import json
import os
import re
import select
import shutil
import signal
import sqlite3
import stat
import subprocess
import sys
import time
import traceback

from standin import SLOW_ANSWER, StandIn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
from process_memory import process_tree, stat_fields, state_and_parent, threads  # noqa: E402

BIN = os.environ["MURLO_BIN"]
X11_HELPER = os.environ["MURLO_X11_HELPER"]
PORT = int(os.environ["MURLO_E2E_PORT"])
IDENTIFIER = os.environ["MURLO_E2E_IDENTIFIER"]
OUT = os.environ["MURLO_E2E_OUT"]
WORK = os.environ["MURLO_E2E_WORK"]
CPU_SECONDS = float(os.environ.get("MURLO_E2E_CPU_SECONDS", "20"))
DATA = os.path.join(os.environ["XDG_DATA_HOME"], IDENTIFIER)
OUTBOX = os.path.join(DATA, "outbox.json")
WINDOW_STATE = os.path.join(DATA, ".window-state.json")
AUTOSTART = os.path.join(os.environ["XDG_CONFIG_HOME"], "autostart", IDENTIFIER + ".desktop")

results = []  # (name, passed, detail)
figures = []  # lines for the report


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(predicate, timeout, what, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def run(*args, timeout=10, check_rc=True):
    done = subprocess.run(args, capture_output=True, text=True, timeout=timeout)
    if check_rc and done.returncode != 0:
        raise Failure(f"{' '.join(args)} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


# ---- the program ------------------------------------------------------------------------------

class Program:
    count = 0

    def __init__(self):
        Program.count += 1
        self.stderr_path = os.path.join(WORK, f"murlo-{Program.count}.stderr")
        self.stderr_file = open(self.stderr_path, "w")
        env = dict(os.environ)
        env["MURLO_TEST_MOCK_CAPTURE"] = "1"
        self.proc = subprocess.Popen([BIN], stdout=subprocess.DEVNULL, stderr=self.stderr_file,
                                     env=env, cwd=WORK)

    @property
    def pid(self):
        return self.proc.pid

    def stderr(self):
        with open(self.stderr_path) as f:
            return f.read()

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)
        self.stderr_file.close()


# ---- X11 through xdotool ----------------------------------------------------------------------

def murlo_windows(visible=False):
    args = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", "^Murlo$"]
    out = run(*args, check_rc=False)
    return [int(line) for line in out.split() if line.strip()]


def focused_window():
    out = run("xdotool", "getwindowfocus", check_rc=False).strip()
    return int(out) if out.isdigit() else None


def geometry(window):
    out = run("xdotool", "getwindowgeometry", str(window))
    position = re.search(r"Position: (-?\d+),(-?\d+)", out)
    size = re.search(r"Geometry: (\d+)x(\d+)", out)
    return (int(position.group(1)), int(position.group(2)), int(size.group(1)), int(size.group(2)))


def outer_corner(window):
    """Where the window's frame starts on the screen (the window itself without a frame). Read
    from the X server: xdotool's position counts a reparenting window manager's frame twice."""
    out = run("xwininfo", "-id", str(window))
    x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", out).group(1))
    y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", out).group(1))
    left, _, top, _ = frame_extents(window)
    return x - left, y - top


def frame_extents(window):
    """The window manager's frame around the window: left, right, top, bottom (0 without one)."""
    out = run("xprop", "-id", str(window), "_NET_FRAME_EXTENTS", check_rc=False)
    found = re.search(r"=\s*(\d+), (\d+), (\d+), (\d+)", out)
    return tuple(int(v) for v in found.groups()) if found else (0, 0, 0, 0)


def key(*keys):
    run("xdotool", "key", "--clearmodifiers", *keys)


def type_text(text):
    run("xdotool", "type", "--delay", "15", text, timeout=30)


def paste_text(text, window):
    """Puts `text` into the focused field of `window` in one go, as a paste does, and returns
    once the window shows it. Typed keys reach a web page one by one, and a busy page takes them
    long after they were pressed: what comes meanwhile from elsewhere (a read-only field for a
    recording) may overtake some. A paste is one key, and the window's look changes once it is
    in."""
    shots = [shoot(geometry(window))]

    def at_rest():
        shots.append(shoot(geometry(window)))
        return changed_pixels(shots[-2], shots[-1]) <= 300
    wait_for(at_rest, 10, "the window at rest before the paste")
    before = shots[-1]
    owner = subprocess.Popen([X11_HELPER, "clipboard", text], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        def said(word, timeout):
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                ready, _, _ = select.select([owner.stdout], [], [], deadline - time.monotonic())
                if ready and owner.stdout.readline().strip() == word:
                    return True
                if owner.poll() is not None:
                    return False
            return False
        check(said("owned", 10), "the clipboard helper did not take the clipboard")
        key("ctrl+v")
        check(said("given", 20), "the focused window did not take the pasted text in 20 s")
    finally:
        owner.stdin.close()
        owner.wait(timeout=10)
    # The caret may blink meanwhile; the words change far more of the window.
    wait_for(lambda: changed_pixels(before, shoot(geometry(window))) > 300, 10,
             "the pasted text shown")


def region(window):
    if window is None:
        return (0, 0, 1920, 1080)
    return geometry(window)


def grab(area, path):
    x, y, width, height = area
    run(X11_HELPER, "shot", str(x), str(y), str(width), str(height), path)


def screenshot(name, window=None):
    """The screen, or the part a window covers (read from the screen, so a window that is
    about to go is still caught)."""
    raw = os.path.join(WORK, "shot.ppm")
    grab(region(window), raw)
    path = os.path.join(OUT, name)
    run("convert", raw, path, timeout=30)
    figures.append(f"screenshot: {os.path.relpath(path)}")


def colours(ppm):
    with open(ppm, "rb") as f:
        data = f.read()
    pixels = data[data.index(b"255\n") + 4:]
    return len({pixels[i:i + 3] for i in range(0, len(pixels), 3)})


def film(window, seconds):
    """Frames of a window every 50 ms for a while, as PPM files in the work folder."""
    area = region(window)
    frames = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        frames.append(os.path.join(WORK, f"frame-{len(frames)}.ppm"))
        grab(area, frames[-1])
        time.sleep(0.05)
    return frames


class Windows:
    """The three windows of the running program: main is the one shown at start, the bar the
    one the text shortcut shows, the toast the remaining one."""

    def __init__(self):
        self.main = None
        self.bar = None
        self.toast = None

    def find_main(self):
        shown = wait_for(lambda: murlo_windows(visible=True), 30, "the main window")
        self.main = shown[0]
        wait_for(lambda: len(murlo_windows()) >= 3, 30, "the three windows")

    def visible(self, window):
        return window in murlo_windows(visible=True)

    def learn_bar(self):
        def shown_bar():
            others = [w for w in murlo_windows(visible=True) if w != self.main]
            return others[0] if len(others) == 1 else None
        self.bar = wait_for(shown_bar, 10, "the bar to show")

    def learn_toast(self):
        def shown_toast():
            others = [w for w in murlo_windows(visible=True) if w not in (self.main, self.bar)]
            return others[0] if len(others) == 1 else None
        if self.toast is None:
            self.toast = wait_for(shown_toast, 5, "the toast to show")
        else:
            wait_for(lambda: self.visible(self.toast), 5, "the toast to show")


def bar_shown_and_focused(windows):
    return windows.visible(windows.bar) and focused_window() == windows.bar


# ---- files ------------------------------------------------------------------------------------

def outbox():
    try:
        with open(OUTBOX) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def outbox_has(text, **fields):
    items = outbox() or []
    for murl in items:
        if murl.get("text") == text and all(murl.get(k) == v for k, v in fields.items()):
            return murl
    return None


def outbox_empty():
    items = outbox()
    return items is not None and len(items) == 0


# ---- the tray over D-Bus ----------------------------------------------------------------------

def gdbus(dest, path, method, *args):
    return run("gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method",
               method, *args)


def tray_bus_name(pid):
    names = re.findall(r"'(:[0-9.]+)'", gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.ListNames"))
    for name in names:
        try:
            out = gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus",
                        "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        except Failure:
            continue
        if re.search(r"\b%d\b" % pid, out):
            try:
                items = run("gdbus", "introspect", "--session", "--dest", name, "--object-path",
                            "/org/ayatana/NotificationItem")
            except Failure:
                continue
            node = re.search(r"^\s+node ([^/\s]+) \{", items, re.MULTILINE)
            if node:
                return name, "/org/ayatana/NotificationItem/" + node.group(1)
    return None


def tray_property(name, item_path, prop):
    return gdbus(name, item_path, "org.freedesktop.DBus.Properties.Get",
                 "org.kde.StatusNotifierItem", prop)


def tray_menu(name, menu_path):
    out = gdbus(name, menu_path, "com.canonical.dbusmenu.GetLayout", "0", "@i -1", "@as []")
    items = []
    for match in re.finditer(r"<\((\d+), \{(.*?)\}, @av \[\]\)>", out):
        props = match.group(2)
        label = re.search(r"'label': <'((?:[^'\\]|\\.)*)'>", props)
        items.append({
            "id": int(match.group(1)),
            "label": label.group(1) if label else "",
            "enabled": "'enabled': <false>" not in props,
            "visible": "'visible': <false>" not in props,
        })
    return [item for item in items if item["visible"]]


def tray_click(name, menu_path, item_id):
    gdbus(name, menu_path, "com.canonical.dbusmenu.Event", str(item_id), "clicked", "<int32 0>",
          "0")


# ---- CPU --------------------------------------------------------------------------------------

def cpu_ticks(pids):
    total = 0
    for pid in pids:
        fields = stat_fields(pid)
        if len(fields) > 12:
            total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


# ---- the tests --------------------------------------------------------------------------------

def test(name):
    def wrap(body):
        def run_test(ctx):
            # Named as it starts, so that a run whose time runs out can tell which test it was.
            print(f"RUN {name}", flush=True)
            started = time.monotonic()
            try:
                body(ctx)
                results.append((name, True, ""))
                print(f"PASS {name} ({time.monotonic() - started:.1f} s)", flush=True)
            except Exception as error:  # a failed step must not stop the others
                detail = str(error) if isinstance(error, Failure) else traceback.format_exc()
                results.append((name, False, detail))
                print(f"FAIL {name}: {detail}", flush=True)
                try:
                    screenshot("failure-" + re.sub(r"[^a-z0-9]+", "-", name.lower()) + ".png")
                except Exception:
                    pass
                # What this test left queued must not hold up the next one.
                ctx.standin.reset()
                key("Escape")
                try:
                    wait_for(outbox_empty, 90, "the outbox to drain after a failure", 0.2)
                except Failure:
                    pass
        run_test.test_name = name
        return run_test
    return wrap


class Context:
    def __init__(self):
        self.standin = None
        self.program = None
        self.windows = None
        self.grabber = None
        self.tray = None  # (bus name, item path, menu path)
        self.desktop = None

    def start_program(self, wrapper=None):
        """The program, started through `wrapper` (see WrappedProgram) when one is given."""
        mark = self.standin.mark()
        self.program = WrappedProgram(wrapper) if wrapper else Program()
        self.windows = Windows()
        self.windows.find_main()
        found = self.standin.wait_event(lambda e, p: e == "ready", 60, mark)
        check(found is not None, "the stand-in page never called web_ready")

    def ensure_running(self):
        if self.program is None or self.program.proc.poll() is not None:
            self.start_program()

    def find_tray(self):
        found = wait_for(lambda: tray_bus_name(self.program.pid), 20, "the tray on the bus",
                         interval=0.2)
        name, item = found
        menu = re.search(r"objectpath '([^']+)'", tray_property(name, item, "Menu")).group(1)
        self.tray = (name, item, menu)
        return self.tray

    def open_bar_with_shortcut(self):
        key("alt+shift+space")
        if self.windows.bar is None:
            self.windows.learn_bar()
        wait_for(lambda: bar_shown_and_focused(self.windows), 10, "the bar shown and focused")

    def submit_text(self, text):
        self.open_bar_with_shortcut()
        type_text(text)
        key("Return")


@test("a shortcut another X client holds is reported as not registered")
def held_shortcut(ctx):
    ctx.grabber = subprocess.Popen([X11_HELPER, "grab", "alt+shift", "s"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, text=True)
    check(ctx.grabber.stdout.readline().strip() == "grabbed", "the helper could not grab the key")
    ctx.start_program()
    ok, shortcuts = ctx.standin.invoke("get_shortcuts")
    check(ok, f"get_shortcuts failed: {shortcuts}")
    registered = {entry["action"]: entry["registered"] for entry in shortcuts}
    check(registered == {"text": True, "voice": True, "screenshot": False},
          f"registered flags: {registered}")
    wait_for(lambda: "[murlo] could not register Alt+Shift+KeyS for screenshot\n"
             in ctx.program.stderr(), 5, "the standard-error line")
    ctx.grabber.stdin.close()
    ctx.grabber.wait(5)


@test("the text shortcut shows the bar with the focus")
def text_shortcut_shows_bar(ctx):
    ctx.ensure_running()
    started = time.monotonic()
    key("alt+shift+space")
    ctx.windows.learn_bar()
    wait_for(lambda: bar_shown_and_focused(ctx.windows), 10, "the bar shown and focused", 0.005)
    elapsed = (time.monotonic() - started) * 1000
    figures.append(f"shortcut press to bar visible and focused: {elapsed:.0f} ms "
                   "(xdotool key to X focus on the bar, polled every 5 ms)")
    # The second press closes the bar the first one opened.
    key("alt+shift+space")
    wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to hide")


@test("a typed murl is queued, toasted, delivered and acknowledged")
def typed_murl(ctx):
    ctx.ensure_running()
    text = "First murl from the end-to-end test"
    ctx.standin.plan(text, ["hold"])
    mark = ctx.standin.mark()
    ctx.open_bar_with_shortcut()
    type_text(text)
    time.sleep(0.3)  # lets the page paint the last letters for the picture
    screenshot("bar.png", ctx.windows.bar)
    key("Return")
    wait_for(lambda: outbox_has(text), 5, "the murl in outbox.json")
    ctx.windows.learn_toast()
    # The toast morphs from the bar into a pill with its phrase and fades: film it and keep the
    # frame with the most colours (the phrase's letters).
    frames = film(ctx.windows.toast, 2.5)
    run("convert", max(frames, key=colours), os.path.join(OUT, "toast.png"))
    figures.append(f"screenshot: {os.path.relpath(os.path.join(OUT, 'toast.png'))}")
    screenshot("desktop-with-toast.png")
    hotkey = ctx.standin.wait_event(lambda e, p: e == "hotkey_used", 5, mark)
    check(hotkey and hotkey[2] == {"action": "text"}, f"hotkey_used: {hotkey}")
    found = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                   10, mark)
    check(found is not None, "the stand-in never received capture_text")
    murl_id = found[2]["id"]
    check(outbox_has(text, id=murl_id), "outbox.json does not hold the murl in flight")
    ctx.standin.release(text)
    answered = ctx.standin.wait_event(lambda e, p: e == "answered" and p.get("id") == murl_id,
                                      10, mark)
    check(answered is not None, "the page never answered")
    wait_for(outbox_empty, 5, "outbox.json to empty")
    wait_for(lambda: not ctx.windows.visible(ctx.windows.toast), 10, "the toast to go")


@test("an offline answer is retried")
def offline_then_retry(ctx):
    ctx.ensure_running()
    text = "Murl that meets an offline web application"
    ctx.standin.plan(text, [{"ok": False, "reason": "offline"}, {"ok": True}])
    mark = ctx.standin.mark()
    ctx.submit_text(text)
    first = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                   10, mark)
    check(first is not None, "no first offer")
    first_at = time.monotonic()
    wait_for(lambda: outbox_has(text, tries=1), 5, "the try counted in outbox.json")
    second = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                    15, first[0] + 1)
    check(second is not None, "no retry")
    waited = time.monotonic() - first_at
    check(second[2]["id"] == first[2]["id"], "the retry is another murl")
    check(waited >= 4, f"retried after {waited:.1f} s, before the 5 s back-off")
    wait_for(outbox_empty, 5, "outbox.json to empty")


@test("the main window")
def main_window(ctx):
    ctx.ensure_running()
    x, y, width, height = geometry(ctx.windows.main)
    check(width >= 420 and height >= 600, f"main is {width}x{height}")
    screenshot("main.png", ctx.windows.main)


@test("the tray menu over D-Bus: labels, waiting line, new murl")
def tray_menu_test(ctx):
    ctx.ensure_running()
    name, item, menu = ctx.find_tray()
    title = tray_property(name, item, "Title")
    check("'Murlo'" in title, f"tray title: {title}")
    theme_path = re.search(r"<'([^']*)'>", tray_property(name, item, "IconThemePath")).group(1)
    icon_name = re.search(r"<'([^']*)'>", tray_property(name, item, "IconName")).group(1)
    check(os.path.isfile(os.path.join(theme_path, icon_name + ".png")),
          f"no icon file for {icon_name} in {theme_path}")
    base = ["New murl", "Murl by voice", "Murl a screenshot", "Open Murlo", "Quit Murlo"]
    labels = [i["label"] for i in tray_menu(name, menu)]
    check(labels == base, f"menu at rest: {labels}")

    first, second = "Tray count one", "Tray count two"
    ctx.standin.plan(first, ["hold"])
    mark = ctx.standin.mark()
    ctx.submit_text(first)
    ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == first, 10, mark)
    ctx.submit_text(second)
    wait_for(lambda: outbox_has(second), 5, "the second murl queued")
    items = wait_for(lambda: (lambda m: m if m and m[0]["label"].startswith("2 ") else None)(
        tray_menu(name, menu)), 5, "the waiting line for 2")
    check(items[0]["label"] == "2 saved murls waiting to sync" and not items[0]["enabled"],
          f"waiting line: {items[0]}")
    check([i["label"] for i in items[1:]] == base, f"menu with the line: {items}")
    ctx.standin.release(first)
    wait_for(outbox_empty, 10, "both delivered")
    wait_for(lambda: [i["label"] for i in tray_menu(name, menu)] == base, 5,
             "the waiting line to go")

    # Choosing new_murl shows the bar.
    new_murl = next(i["id"] for i in tray_menu(name, menu) if i["label"] == "New murl")
    tray_click(name, menu, new_murl)
    wait_for(lambda: ctx.windows.visible(ctx.windows.bar), 10, "the bar from the tray")
    key("Escape")
    wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to hide on Escape")


@test("five refusals give the words back to the bar")
def five_refusals(ctx):
    ctx.ensure_running()
    text = "Murl the web application refuses"
    refuse = {"ok": False, "reason": "invalid"}
    ctx.standin.plan(text, [refuse] * 5)
    mark = ctx.standin.mark()
    ctx.submit_text(text)
    wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to hide after submit")
    # Back-off 5 + 10 + 20 + 40 s between the five offers.
    for n in range(5):
        offer = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                       60, mark)
        check(offer is not None, f"offer {n + 1} never came")
        mark = offer[0] + 1
    wait_for(lambda: bar_shown_and_focused(ctx.windows), 10, "the bar back with the words")
    wait_for(lambda: outbox_has(text) is None, 5, "the murl out of the outbox")
    screenshot("bar-returned.png", ctx.windows.bar)
    # The words are in the bar: Return sends them again, as a new murl.
    mark = ctx.standin.mark()
    key("Return")
    again = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                   10, mark)
    check(again is not None, "the returned words did not come back as a murl")
    wait_for(outbox_empty, 5, "outbox.json to empty")


def capture_threads(program_pid):
    """WebKit's microphone threads in the program's web processes, as (process, thread)."""
    found = set()
    for pid in process_tree(program_pid):
        if process_name(pid).startswith("WebKitWebProc"):
            found |= {(pid, task) for task, name in threads(pid).items()
                      if name.startswith("capture-audio")}
    return found


def microphone_started(program_pid, before):
    """Waits until the recording a press asked for has its microphone: on a busy machine that
    takes seconds, and a recording timed from the press alone may come out too short to keep."""
    wait_for(lambda: capture_threads(program_pid) - before, 20,
             "the microphone to start (a new capture-audiosrc thread in a web process)", 0.05)


@test("a voice note with the mock microphone arrives as audio/mp4")
def voice_note(ctx):
    ctx.ensure_running()
    if ctx.windows.bar is None:
        # Run on its own, no earlier case has met the bar: meet it now, and wait until its page
        # answers Escape (its script runs and listens) so the recording shortcut is not lost.
        ctx.open_bar_with_shortcut()
        key("Escape")
        wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 10, "Escape to hide the bar")
    mark = ctx.standin.mark()
    microphones = capture_threads(ctx.program.pid)
    key("alt+shift+v")
    wait_for(lambda: ctx.windows.visible(ctx.windows.bar), 10, "the bar recording")
    hotkey = ctx.standin.wait_event(lambda e, p: e == "hotkey_used", 5, mark)
    check(hotkey and hotkey[2] == {"action": "voice"}, f"hotkey_used: {hotkey}")
    microphone_started(ctx.program.pid, microphones)
    time.sleep(2.5)  # the length of the recording
    screenshot("bar-recording.png", ctx.windows.bar)
    key("alt+shift+v")
    voice = ctx.standin.wait_event(lambda e, p: e == "capture_voice", 20, mark)
    check(voice is not None, "no capture_voice")
    payload = voice[2]
    check(payload["dataUrlHead"].startswith("data:audio/mp4;base64,"),
          f"data URL starts {payload['dataUrlHead']!r}")
    check(payload["dataUrlLength"] > 1000, f"data URL of {payload['dataUrlLength']} characters")
    figures.append(f"voice note: {payload['dataUrlLength']} characters of data URL for 2.5 s")
    wait_for(outbox_empty, 10, "outbox.json to empty")


@test("a murl queued while the stand-in is down arrives after it comes back")
def standin_down(ctx):
    ctx.ensure_running()
    text = "Murl written while the web application is down"
    ctx.standin.stop()
    try:
        ctx.submit_text(text)
        wait_for(lambda: outbox_has(text) and outbox_has(text)["tries"] >= 1, 15,
                 "the offline answer counted in outbox.json")
    finally:
        mark = ctx.standin.mark()
        ctx.standin.start()
    ready = ctx.standin.wait_event(lambda e, p: e == "ready", 20, mark)
    check(ready is not None, "the page did not reload")
    offer = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                   30, mark)
    check(offer is not None, "the murl never arrived")
    wait_for(outbox_empty, 5, "outbox.json to empty")


@test("a second launch exits 0 and shows the main window")
def second_launch(ctx):
    ctx.ensure_running()
    run(X11_HELPER, "close", str(ctx.windows.main))
    wait_for(lambda: not ctx.windows.visible(ctx.windows.main), 5, "closing main to hide it")
    check(ctx.program.proc.poll() is None, "closing main ended the program")
    before = sorted(murlo_windows())
    second = subprocess.run([BIN], capture_output=True, text=True, timeout=20, cwd=WORK)
    check(second.returncode == 0, f"the second launch ended with {second.returncode}")
    wait_for(lambda: ctx.windows.visible(ctx.windows.main), 5, "main shown again")
    wait_for(lambda: focused_window() == ctx.windows.main, 5, "main focused")
    check(sorted(murlo_windows()) == before, "the second launch left windows behind")


@test("a crashed instance leaves nothing that blocks the next start")
def crash_then_start(ctx):
    ctx.ensure_running()
    ctx.program.proc.kill()
    check(ctx.program.wait(10) is not None, "the program did not end")
    ctx.program.stop()
    wait_for(lambda: not murlo_windows(), 10, "the windows of the killed program to go")
    ctx.start_program()
    check(ctx.program.proc.poll() is None, "the next start did not keep running")


@test("start at login writes and removes the autostart entry")
def start_at_login(ctx):
    ctx.ensure_running()
    ok, value = ctx.standin.invoke("get_autostart")
    check(ok and value is False, f"get_autostart at first: {value}")
    ok, value = ctx.standin.invoke("set_autostart", {"enabled": True})
    check(ok and value is True, f"set_autostart true: {value}")
    with open(AUTOSTART) as f:
        entry = f.read()
    exe = os.path.realpath(BIN)
    check(f"\nExec={exe}\n" in entry, f"the entry's Exec line: {entry}")
    ok, value = ctx.standin.invoke("get_autostart")
    check(ok and value is True, "get_autostart after turning it on")
    ok, value = ctx.standin.invoke("set_autostart", {"enabled": False})
    check(ok and value is True, f"set_autostart false: {value}")
    check(not os.path.exists(AUTOSTART), "the entry is still there")
    # An entry the desktop's own settings switched off is not enabled.
    for extra, enabled in [("Hidden=true\n", False), ("X-GNOME-Autostart-enabled=false\n", False),
                           ("Hidden=false\nX-GNOME-Autostart-enabled=true\n", True)]:
        with open(AUTOSTART, "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName=Murlo\nExec={exe}\n{extra}")
        ok, value = ctx.standin.invoke("get_autostart")
        check(ok and value is enabled, f"get_autostart with {extra.strip()!r}: {value}")
    ok, value = ctx.standin.invoke("set_autostart", {"enabled": False})
    check(ok and value is True and not os.path.exists(AUTOSTART), "turning it off again")


@test("CPU at rest")
def cpu_at_rest(ctx):
    ctx.ensure_running()
    wait_for(outbox_empty, 5, "nothing to deliver")
    check(not ctx.windows.visible(ctx.windows.bar), "the bar is open")
    tree = process_tree(ctx.program.pid)
    before = cpu_ticks(tree)
    time.sleep(CPU_SECONDS)
    tree |= process_tree(ctx.program.pid)
    used = (cpu_ticks(tree) - before) / os.sysconf("SC_CLK_TCK")
    figures.append(f"CPU at rest over {CPU_SECONDS:.0f} s: {used:.2f} s of CPU = "
                   f"{100 * used / CPU_SECONDS:.2f} % of one core (murlo and its {len(tree) - 1} "
                   "child processes, main on the stand-in page, bar and toast hidden)")


@test("quitting from the tray ends with 0 and keeps the queued murl for the next start")
def restart_with_outbox(ctx):
    ctx.ensure_running()
    text = "Murl still waiting at quit"
    ctx.standin.plan(text, [None])  # the page never answers it
    mark = ctx.standin.mark()
    ctx.submit_text(text)
    ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text, 10, mark)
    name, _, menu = ctx.find_tray()
    items = tray_menu(name, menu)
    check(items[0]["label"] == "1 saved murls waiting to sync", f"menu: {items}")
    quit_id = next(i["id"] for i in items if i["label"] == "Quit Murlo")
    tray_click(name, menu, quit_id)
    code = ctx.program.wait(20)
    check(code == 0, f"quit ended with {code}")
    check(outbox_has(text), "the murl is gone from outbox.json")
    check(os.path.exists(WINDOW_STATE), "no window state saved")

    # The next start restores the main window's geometry and delivers the murl.
    with open(WINDOW_STATE) as f:
        state = json.load(f)
    check(set(state) == {"main"}, f"window state for {sorted(state)}")
    state["main"].update({"x": 60, "y": 40, "width": 1000, "height": 700, "maximized": False})
    with open(WINDOW_STATE, "w") as f:
        json.dump(state, f)
    ctx.standin.plan(text, [{"ok": True}])
    mark = ctx.standin.mark()
    ctx.start_program()
    offer = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                   15, mark)
    check(offer is not None, "the queued murl was not delivered after the restart")
    wait_for(outbox_empty, 5, "outbox.json to empty")
    _, _, width, height = geometry(ctx.windows.main)
    check((width, height) == (1000, 700), f"main restored at {width}x{height}")
    # The saved position is the window's outer corner: a window manager's frame starts there.
    x, y = outer_corner(ctx.windows.main)
    check((x, y) == (60, 40), f"main restored at {x},{y}")


@test("quit ends the program with 0")
def quit_test(ctx):
    ctx.ensure_running()
    name, _, menu = ctx.find_tray()
    quit_id = next(i["id"] for i in tray_menu(name, menu) if i["label"] == "Quit Murlo")
    tray_click(name, menu, quit_id)
    code = ctx.program.wait(20)
    check(code == 0, f"quit ended with {code}")
    with open(WINDOW_STATE) as f:
        saved = json.load(f)["main"]
    check((saved["width"], saved["height"]) == (1000, 700), f"saved at exit: {saved}")


# ---- the desktop: a compositing window manager, the portal, pixels ---------------------------

HERE = os.path.dirname(os.path.abspath(__file__))
# The portal stand-in needs Debian's python3 with its D-Bus bindings, whatever runs this file.
SYSTEM_PYTHON = "/usr/bin/python3"
# The colour the web application's page shows behind the bar and the toast while their pixels
# are measured: far from both cards, light or dark.
BACKDROP = (40, 90, 160)


class Desktop:
    """What a user's desktop adds to the bare X server: a window manager with its compositor
    (xfwm4, unless MURLO_E2E_WM=none) and the XDG desktop portal's Settings interface (a
    stand-in, portal_standin.py)."""

    def __init__(self):
        self.window_manager = os.environ.get("MURLO_E2E_WM", "xfwm4") != "none"
        self.wm = None
        self.portal = None

    def start(self):
        if self.window_manager:
            self.wm = subprocess.Popen(["xfwm4", "--compositor=on", "--vblank=off"],
                                       stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(WORK, "xfwm4.stderr"), "w"))
            wait_for(self.composited, 20, "the compositing window manager", 0.1)
        self.start_portal()

    def composited(self):
        return subprocess.run([X11_HELPER, "composited"]).returncode == 0

    def start_portal(self):
        self.portal = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "portal_standin.py"),
                                        "settings"], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)
        line = self.portal.stdout.readline().strip()
        if line != "ready":
            raise Failure(f"the portal stand-in did not start: {line!r}")

    def stop_portal(self):
        if self.portal is not None and self.portal.poll() is None:
            self.portal.stdin.close()
            try:
                self.portal.wait(5)
            except subprocess.TimeoutExpired:
                self.portal.kill()
                self.portal.wait(5)
        self.portal = None

    def color_scheme(self, value):
        """The desktop's light/dark preference: 0 none, 1 dark, 2 light (announced)."""
        self.portal.stdin.write(f"settings set org.freedesktop.appearance color-scheme {value}\n")
        self.portal.stdin.flush()
        answer = self.portal.stdout.readline().strip()
        check(answer == "ok", f"the portal stand-in answered {answer!r}")

    def stop(self):
        self.stop_portal()
        if self.wm is not None and self.wm.poll() is None:
            self.wm.terminate()
            try:
                self.wm.wait(5)
            except subprocess.TimeoutExpired:
                self.wm.kill()
                self.wm.wait(5)


def read_ppm(path):
    """(width, height, pixels) of a PPM file from the X11 helper; pixels is a flat bytes."""
    with open(path, "rb") as f:
        data = f.read()
    header = data.split(b"\n", 3)
    width, height = (int(v) for v in header[1].split())
    return width, height, header[3]


def pixel(image, x, y):
    width, _, pixels = image
    i = 3 * (y * width + x)
    return tuple(pixels[i:i + 3])


def distance(a, b):
    return max(abs(p - q) for p, q in zip(a, b))


def changed_pixels(before, after):
    """How many pixels differ clearly between two images of one area."""
    width, height, first = before
    if (width, height) != after[:2]:
        return width * height
    second = after[2]
    return sum(1 for i in range(0, len(first), 3)
               if max(abs(first[i + c] - second[i + c]) for c in range(3)) > 48)


def shoot(area, name=None):
    """The screen's pixels in the area, kept as a PNG in test-output/e2e when named."""
    raw = os.path.join(WORK, "measure.ppm")
    grab(area, raw)
    if name:
        run("convert", raw, os.path.join(OUT, name), timeout=30)
        figures.append(f"screenshot: {os.path.relpath(os.path.join(OUT, name))}")
    return read_ppm(raw)


def page_color_scheme(ctx):
    ok, value = ctx.standin.invoke("page.colorScheme")
    check(ok, f"the page could not tell its colour scheme: {value}")
    return value


def set_theme(ctx, theme):
    ui = {"signedIn": True}
    if theme:
        ui["theme"] = theme
    ok, value = ctx.standin.invoke("set_ui", {"ui": ui})
    check(ok, f"set_ui failed: {value}")


def stays(predicate, seconds, what):
    """Fails as soon as predicate stops holding within the time."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        check(predicate(), what)
        time.sleep(0.1)


def hide_bar(ctx):
    """A bar that an earlier failure left open goes: the shortcut toggles it."""
    if ctx.windows.bar is not None and ctx.windows.visible(ctx.windows.bar):
        key("alt+shift+space")
        wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to hide")


def bar_card(ctx, name=None):
    """The bar's window area, the card's corner in it and its pixels, once the page has drawn it."""
    bx, by, bw, bh = geometry(ctx.windows.bar)
    margin = (bw - 720) // 2 if bw > 720 else 0
    area = (bx - 16, by - 16, bw + 32, bh + 32)
    card = (16 + margin, 16 + margin)
    # The first show of the bar can take the web process a moment to paint.
    image = wait_for(lambda: (lambda i: i if distance(pixel(i, card[0] + 720 - 40, card[1] + 36),
                                                      BACKDROP) > 60 else None)(shoot(area)),
                     5, "the bar's card to be drawn", 0.1)
    if name:
        image = shoot(area, name)
    return area, card, image


class Backdrop:
    """Main moved under where the bar and the toast show, its page one plain colour."""

    def __init__(self, ctx):
        self.ctx = ctx
        self.was = None

    def __enter__(self):
        self.was = geometry(self.ctx.windows.main)
        run("xdotool", "windowmove", str(self.ctx.windows.main), "300", "120")
        wait_for(lambda: geometry(self.ctx.windows.main)[:2] != self.was[:2] or
                 self.was[:2] == (300, 120), 5, "main to move")
        colour = "rgb(%d,%d,%d)" % BACKDROP
        ok, value = self.ctx.standin.invoke("page.backdrop", {"color": colour})
        check(ok, f"no backdrop: {value}")
        # The page has drawn it: the compositor shows it on the screen a frame or more later.
        x, y, width, height = geometry(self.ctx.windows.main)
        middle = (x + width // 2 - 20, y + height // 2 - 20, 40, 40)
        wait_for(lambda: plain(shoot(middle)), 5, "the backdrop on the screen", 0.05)
        return self

    def __exit__(self, *exc):
        self.ctx.standin.invoke("page.backdrop", {})
        run("xdotool", "windowmove", str(self.ctx.windows.main), str(self.was[0]),
            str(self.was[1]), check_rc=False)


def plain(image, area=None, tolerance=12):
    """True when every pixel of the image (or of the area x, y, w, h in it) is the backdrop."""
    width, height, _ = image
    x0, y0, w, h = area or (0, 0, width, height)
    return all(distance(pixel(image, x, y), BACKDROP) <= tolerance
               for y in range(y0, y0 + h, 2) for x in range(x0, x0 + w, 2))


@test("under the compositor: the bar's rounded card and shadow, the toast's pill without one")
def composited_windows(ctx):
    ctx.ensure_running()
    hide_bar(ctx)
    check(ctx.desktop.composited(), "no compositing manager runs")
    with Backdrop(ctx):
        main_area = geometry(ctx.windows.main)
        ctx.open_bar_with_shortcut()
        type_text("Pixels")
        time.sleep(0.3)
        bx, by, bw, bh = geometry(ctx.windows.bar)
        # The window is the card and a band around it for the shadow.
        check(bw > 720 and bh - 72 == bw - 720, f"the bar window is {bw}x{bh}")
        area, card, image = bar_card(ctx, "bar-composited.png")
        inside = pixel(image, card[0] + 720 - 40, card[1] + 36)
        check(distance(inside, BACKDROP) > 60, f"the card is not drawn: {inside}")
        for corner in [(card[0] + 1, card[1] + 1), (card[0] + 718, card[1] + 1)]:
            seen = pixel(image, *corner)
            check(distance(seen, BACKDROP) <= 24, f"a card corner is not transparent: {seen}")
        below = pixel(image, card[0] + 360, card[1] + 72 + 6)
        check(sum(BACKDROP) - sum(below) >= 20 and distance(below, BACKDROP) <= 80,
              f"no shadow under the bar: {below}")
        check(plain(image, (0, 0, bw + 32, 14)) and plain(image, (0, bh + 18, bw + 32, 14)),
              "the shadow reaches past the window")

        key("Escape")  # clears the words
        key("Escape")  # closes
        wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to hide")
        # The compositor repaints the place a frame or more after the window went.
        wait_for(lambda: plain(shoot(area)), 5, "the bar's pixels to go from main")
        shoot(area, "bar-hidden.png")

        text = "Toast without a shadow"
        ctx.submit_text(text)
        ctx.windows.learn_toast()
        tx, ty, tw, th = geometry(ctx.windows.toast)
        check((tw, th) == (720, 72), f"the toast window is {tw}x{th}")
        toast_area = (tx - 16, ty - 16, tw + 32, th + 32)
        # Whatever shape the page shows, the window adds nothing around it: no shadow of the
        # shell's or the window manager's, and its corners stay transparent.
        image = wait_for(lambda: (lambda i: None if plain(i, (16, 16, tw, th), 24) else i)(
            shoot(toast_area)), 3, "the toast to be drawn", 0.05)
        run("convert", os.path.join(WORK, "measure.ppm"), os.path.join(OUT, "toast-composited.png"))
        figures.append("screenshot: " + os.path.relpath(os.path.join(OUT, "toast-composited.png")))
        for corner in [(17, 17), (16 + 718, 17)]:
            seen = pixel(image, *corner)
            check(distance(seen, BACKDROP) <= 40, f"a toast corner is not transparent: {seen}")
        check(plain(image, (0, 0, tw + 32, 14)) and plain(image, (0, th + 18, tw + 32, 14)),
              "something is drawn around the toast window")
        wait_for(lambda: not ctx.windows.visible(ctx.windows.toast), 10, "the toast to go")
        wait_for(lambda: plain(shoot(toast_area)), 5, "the toast's pixels to go from main")
        shoot(toast_area, "toast-hidden.png")
        check(geometry(ctx.windows.main) == main_area, "main moved")
        wait_for(outbox_empty, 10, "outbox.json to empty")


def toast_state(image, width):
    """What a frame of the bar's place shows: nothing, a card as wide as the bar (the bar, or the
    toast before its morph), a narrower shape, or the pill with its phrase in it."""
    _, height, _ = image
    if plain(image, None, 24):
        return "nothing"
    sides = plain(image, (0, 0, 150, height), 24) and plain(image, (width - 150, 0, 150, height), 24)
    if not sides:
        return "card"
    letters = sum(1 for x in range(250, width - 250)
                  if sum(pixel(image, x, height // 2)) < 200)
    return "pill with phrase" if letters >= 8 else "pill"


def widest_bird(image):
    """The most pixels of the bird's teal in any one row. The bird is 40 px wide at most, so a
    frame with more shows earlier frames left on screen (a see-through page painted without
    compositing leaves every step of the toast's morph behind)."""
    width, height, _ = image
    def teal(p):
        return p[1] > 120 and p[2] > 110 and p[0] < 110 and p[1] - p[0] > 50
    # The bird sits in the middle band whatever shape the card has.
    rows = range(max(0, height // 2 - 20), min(height, height // 2 + 20), 2)
    return max(sum(1 for x in range(width) if teal(pixel(image, x, y))) for y in rows)


@test("the toast turns from the bar into the pill with its phrase in the page's own time")
def toast_timing(ctx):
    ctx.ensure_running()
    hide_bar(ctx)
    with Backdrop(ctx):
        text = "Timing of the toast"
        ctx.open_bar_with_shortcut()
        bx, by, bw, bh = geometry(ctx.windows.bar)
        margin = (bw - 720) // 2
        card = (bx + margin, by + margin, 720, 72)
        type_text(text)
        time.sleep(0.2)
        frames = []
        # Timed from when xdotool has sent the key: starting it can take longer than the page's
        # whole animation on a busy machine.
        key("Return")
        pressed = time.monotonic()
        while time.monotonic() - pressed < 1.5:
            path = os.path.join(WORK, f"timing-{len(frames)}.ppm")
            grab(card, path)
            frames.append((time.monotonic() - pressed, path))
        reached = None
        missed = 0.0  # the last frame without the pill: it came later than that
        timeline = []
        for at, path in frames:
            image = read_ppm(path)
            check(widest_bird(image) <= 44, f"{at * 1000:.0f} ms after Return the frame shows "
                  "more than one bird: earlier frames stayed on screen")
            state = toast_state(image, 720)
            if not timeline or timeline[-1][1] != state:
                timeline.append((at, state))
            if state == "pill with phrase" and reached is None:
                reached = at
                run("convert", path, os.path.join(OUT, "toast-pill.png"))
            if reached is None:
                missed = at
        figures.append("toast after Return: " + ", ".join(f"{at * 1000:.0f} ms {state}"
                                                          for at, state in timeline))
        figures.append(f"toast: Return to the pill with its phrase in {reached * 1000:.0f} ms "
                       f"({len(frames)} frames in 1.5 s)" if reached is not None else
                       "toast: the pill with its phrase never showed")
        check(reached is not None, "the pill with its phrase never showed")
        # Two frames, the 240 ms morph and the phrase's 110 ms delay and 160 ms fade-in, with
        # room for the command's road from the key to the page and for the X server's frames.
        # It came between the last frame without it and the first with it: one grab apart, which
        # is slow on a busy machine, so only a frame without it past the limit is late for sure.
        check(missed <= 0.65, f"the pill with its phrase was not there yet {missed * 1000:.0f} ms "
              f"after Return (first seen at {reached * 1000:.0f} ms)")
        wait_for(lambda: not ctx.windows.visible(ctx.windows.toast), 10, "the toast to go")
        wait_for(outbox_empty, 10, "outbox.json to empty")


@test("the bar's theme reaches the bar alone")
def bar_theme_alone(ctx):
    ctx.ensure_running()
    hide_bar(ctx)
    ctx.desktop.color_scheme(2)
    wait_for(lambda: page_color_scheme(ctx) == "light", 5, "the page to be light")
    try:
        set_theme(ctx, "dark")
        stays(lambda: page_color_scheme(ctx) == "light", 1.5,
              "the bar's dark theme reached the web application's page")
        with Backdrop(ctx):
            ctx.open_bar_with_shortcut()
            _, card, image = bar_card(ctx, "bar-dark.png")
            inside = pixel(image, card[0] + 720 - 40, card[1] + 36)
            # The dark card is translucent: over the backdrop it is darker still.
            check(sum(inside) < 3 * 90, f"the bar is not dark: {inside}")
        key("Escape")
        wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to hide")
        # And the other way round: a light bar on a dark desktop.
        ctx.desktop.color_scheme(1)
        wait_for(lambda: page_color_scheme(ctx) == "dark", 5, "the page to follow the desktop")
        set_theme(ctx, "light")
        stays(lambda: page_color_scheme(ctx) == "dark", 1.5,
              "the bar's light theme reached the web application's page")
    finally:
        set_theme(ctx, None)
        ctx.desktop.color_scheme(0)


@test("with no theme every page follows the desktop's light/dark preference as it changes")
def desktop_preference(ctx):
    ctx.ensure_running()
    hide_bar(ctx)
    set_theme(ctx, None)
    try:
        for value, scheme in [(1, "dark"), (2, "light"), (1, "dark")]:
            ctx.desktop.color_scheme(value)
            wait_for(lambda: page_color_scheme(ctx) == scheme, 5,
                     f"the page to turn {scheme} (color-scheme {value})")
        # The bar follows too: its card turns dark with no theme of its own.
        with Backdrop(ctx):
            ctx.open_bar_with_shortcut()
            _, card, image = bar_card(ctx, "bar-following-dark-desktop.png")
            inside = pixel(image, card[0] + 720 - 40, card[1] + 36)
            check(sum(inside) < 3 * 90, f"the bar did not follow the dark desktop: {inside}")
        key("Escape")
        wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to hide")
        # Without a portal, GTK's own setting (light here) is the desktop's preference again.
        ctx.desktop.stop_portal()
        wait_for(lambda: page_color_scheme(ctx) == "light", 5,
                 "the page to fall back to GTK's setting when the portal goes")
        ctx.desktop.start_portal()
        ctx.desktop.color_scheme(1)
        wait_for(lambda: page_color_scheme(ctx) == "dark", 5,
                 "the page to follow a portal that came back")
    finally:
        if ctx.desktop.portal is None:
            ctx.desktop.start_portal()
        ctx.desktop.color_scheme(0)


# ---- the real desktop: focus after the shortcut, the opener, one X key for two names, the
# ---- installed desktop entry --------------------------------------------------------------------

OPENED = os.path.join(WORK, "opened-by-handler.txt")


def install_test_openers():
    """The test HOME's default handlers. https goes to a program that writes down what it was
    given. mailto goes to a handler started over D-Bus (DBusActivatable) under a bus name that
    nothing provides: GIO finds it, and only the launch itself fails."""
    programs = os.path.join(WORK, "openers")
    applications = os.path.join(os.environ["XDG_DATA_HOME"], "applications")
    os.makedirs(programs, exist_ok=True)
    os.makedirs(applications, exist_ok=True)
    program = os.path.join(programs, "murlo-e2e-opener")
    with open(program, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{OPENED}"\n')
    os.chmod(program, 0o755)
    entries = {
        "murlo-e2e-opener": f"Exec={program} %u\n",
        "org.murlo.e2e.BrokenOpener": "Exec=/bin/true %u\nDBusActivatable=true\n",
    }
    for name, lines in entries.items():
        with open(os.path.join(applications, name + ".desktop"), "w") as f:
            f.write(f"[Desktop Entry]\nType=Application\nName={name}\n{lines}"
                    "NoDisplay=true\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;\n")
    os.makedirs(os.environ["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(os.environ["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n"
                "x-scheme-handler/https=murlo-e2e-opener.desktop\n"
                "x-scheme-handler/mailto=org.murlo.e2e.BrokenOpener.desktop\n")


def window_manager_running():
    out = run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check_rc=False)
    return "window id #" in out


class OtherClient:
    """A plain window of another X client, away from where the bar shows."""

    def __init__(self, x=60, y=760, width=360, height=220):
        self.proc = subprocess.Popen([X11_HELPER, "window", str(x), str(y), str(width),
                                      str(height)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.id = int(self.proc.stdout.readline().strip())
        self.centre = (x + width // 2, y + height // 2)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(5)


@test("the bar a shortcut showed hides when the focus leaves it; the shortcut still toggles it")
def bar_focus_after_shortcut(ctx):
    ctx.ensure_running()
    other = OtherClient()
    try:
        moves = ["windowfocus", "click", "main focused", "bar focused first"]
        if window_manager_running():
            moves.insert(1, "windowactivate")
        for move in moves:
            ctx.open_bar_with_shortcut()
            bar = ctx.windows.bar
            if move == "windowfocus":
                run("xdotool", "windowfocus", str(other.id))
            elif move == "windowactivate":
                run("xdotool", "windowactivate", str(other.id))
            elif move == "click":
                run("xdotool", "mousemove", str(other.centre[0]), str(other.centre[1]), "click",
                    "1")
            elif move == "main focused":
                run("xdotool", "windowfocus", str(ctx.windows.main))
            else:
                run("xdotool", "windowfocus", str(bar))
                time.sleep(0.2)
                check(ctx.windows.visible(bar), "focusing the bar itself hid it")
                run("xdotool", "windowfocus", str(other.id))
            wait_for(lambda: not ctx.windows.visible(bar), 5, f"the bar to hide ({move})")

        # A press over the focused bar closes it (it is not first hidden by the grab's focus
        # notice and then shown again by the press).
        ctx.open_bar_with_shortcut()
        key("alt+shift+space")
        wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the second press to close")
        time.sleep(0.3)
        check(not ctx.windows.visible(ctx.windows.bar), "the bar came back after the second press")

        # A held key is one press: the bar opens once and stays.
        run("xdotool", "windowfocus", str(other.id))
        run("xdotool", "keydown", "alt+shift+space")
        time.sleep(1.5)  # well past the server's auto-repeat delay (660 ms)
        run("xdotool", "keyup", "alt+shift+space")
        wait_for(lambda: bar_shown_and_focused(ctx.windows), 5, "the bar open after a held press")
        time.sleep(0.3)
        check(bar_shown_and_focused(ctx.windows), "the held key toggled the bar more than once")
        # And the focus leaving it still hides it.
        run("xdotool", "windowfocus", str(other.id))
        wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to hide at last")
    finally:
        other.close()


@test("open_external answers from the opener's outcome")
def opener_outcome(ctx):
    ctx.ensure_running()
    address = "https://example.org/e2e-opened?from=murlo"
    ok, value = ctx.standin.invoke("open_external", {"url": address})
    check(ok and value is True, f"open_external of a working handler: {ok}, {value}")
    wait_for(lambda: os.path.exists(OPENED) and address in open(OPENED).read(), 5,
             "the handler to receive the address")
    # The mailto handler cannot be started: the launch fails after the handler has been found,
    # so only the launch's outcome can tell.
    ok, value = ctx.standin.invoke("open_external", {"url": "mailto:someone@example.org"})
    check(ok and value is False, f"open_external of a handler that cannot start: {ok}, {value}")
    ok, value = ctx.standin.invoke("open_external", {"url": "http://example.org/"})
    check(ok and value is False, f"open_external of an http address: {ok}, {value}")
    with open(OPENED) as f:
        check(f.read() == address + "\n", "something else reached the handler")


@test("MediaPlay and MediaPlayPause share an X key: the second holder is refused as taken")
def shared_media_key(ctx):
    ctx.ensure_running()
    try:
        ok, value = ctx.standin.invoke("set_shortcut",
                                       {"action": "text", "accelerator": "Alt+MediaPlay"})
        check(ok and value == {"ok": True}, f"text on Alt+MediaPlay: {value}")
        ok, value = ctx.standin.invoke("set_shortcut",
                                       {"action": "voice", "accelerator": "Alt+MediaPlayPause"})
        check(ok and value == {"ok": False, "reason": "taken"},
              f"voice on Alt+MediaPlayPause: {value}")
        wait_for(lambda: "[murlo] could not register Alt+MediaPlayPause for voice\n"
                 in ctx.program.stderr(), 5, "the standard-error line")
        ok, shortcuts = ctx.standin.invoke("get_shortcuts")
        state = {e["action"]: (e["accelerator"], e["registered"]) for e in shortcuts}
        check(state["text"] == ("Alt+MediaPlay", True) and
              state["voice"] == ("Alt+Shift+KeyV", True), f"shortcuts after the refusal: {state}")
        # The first holder keeps the key.
        mark = ctx.standin.mark()
        key("alt+XF86AudioPlay")
        if ctx.windows.bar is None:
            ctx.windows.learn_bar()
        wait_for(lambda: bar_shown_and_focused(ctx.windows), 10, "the bar from Alt+Play")
        hotkey = ctx.standin.wait_event(lambda e, p: e == "hotkey_used", 5, mark)
        check(hotkey and hotkey[2] == {"action": "text"}, f"hotkey_used: {hotkey}")
        key("alt+XF86AudioPlay")
        wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "Alt+Play to close it")
    finally:
        ctx.standin.invoke("reset_shortcuts")


@test("an install into a temporary prefix: its desktop entry starts the installed program")
def installed_desktop_entry(ctx):
    # The installed program is this same test build: the running copy would take it as a second
    # launch, so it goes first.
    if ctx.program is not None:
        ctx.program.stop()
        ctx.program = None
        wait_for(lambda: not murlo_windows(), 10, "the running copy's windows to go")
    build = os.path.dirname(os.path.dirname(BIN))
    prefix = os.path.join(WORK, "install prefix")  # a space, which Exec must quote
    run("cmake", "--install", build, "--prefix", prefix, timeout=60)
    entry = os.path.join(prefix, "share", "applications", IDENTIFIER + ".desktop")
    check(os.path.isfile(entry), f"no desktop entry at {entry}")
    validated = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
    check(validated.returncode == 0 and not validated.stdout.strip(),
          f"desktop-file-validate: {validated.stdout}{validated.stderr}")
    with open(entry) as f:
        text = f.read()
    installed = os.path.join(prefix, "bin", "murlo")
    check(f'\nExec="{installed}"\n' in text, f"the entry's Exec: {text}")
    check(f"\nStartupWMClass={IDENTIFIER}\n" in text, f"the entry's StartupWMClass: {text}")
    for size in (32, 128, 256):
        icon = os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps",
                            IDENTIFIER + ".png")
        check(os.path.isfile(icon), f"no {size} px icon")

    # Started the way a menu starts it: GIO reads the entry and runs its Exec.
    # (The program keeps gio's output open: it goes to a file, not to a pipe read to its end.)
    with open(os.path.join(WORK, "installed-murlo.stderr"), "w") as errors:
        launched = subprocess.run(["gio", "launch", entry], stdout=subprocess.DEVNULL,
                                  stderr=errors, timeout=20)
    check(launched.returncode == 0, f"gio launch ended with {launched.returncode}")
    pid = None
    try:
        shown = wait_for(lambda: murlo_windows(visible=True), 30, "the installed program's window")
        props = run("xprop", "-id", str(shown[0]), "WM_CLASS", "_NET_WM_PID")
        pid = int(re.search(r"_NET_WM_PID\(CARDINAL\) = (\d+)", props).group(1))
        check(os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(installed),
              f"the window belongs to {os.path.realpath(f'/proc/{pid}/exe')}")
        check(f'WM_CLASS(STRING) = "{IDENTIFIER}", "{IDENTIFIER}"' in props,
              f"WM_CLASS does not name the entry: {props}")
        icons = run("xprop", "-len", "1000000", "-id", str(shown[0]), "_NET_WM_ICON")
        sizes = re.findall(r"Icon \((\d+) x (\d+)\)", icons)
        check(sizes == [("32", "32"), ("128", "128"), ("256", "256")], f"window icons {sizes}")
        figures.append(f"installed entry: Exec={installed!r}, WM_CLASS {IDENTIFIER}, "
                       f"window icons {', '.join(w for w, _ in sizes)} px")
    finally:
        if pid is not None:
            os.kill(pid, 9)
        wait_for(lambda: not murlo_windows(), 10, "the installed program's windows to go")


# ---- the web application's cookies --------------------------------------------------------------


WEBVIEW = os.path.join(DATA, "webview")
COOKIES = os.path.join(WEBVIEW, "cookies.sqlite")
COOKIE_STORE_LINE = "[murlo] cannot open the cookie store " + COOKIES + ": "


def cookie_jar(header):
    """A Cookie header or document.cookie as {name: value}."""
    return dict(part.strip().split("=", 1) for part in header.split(";") if "=" in part)


def signed_in_as(ctx):
    """What the web application's page sees of its sign-in: its script's cookies, the stored
    value, and the cookies its request to the server carries now."""
    ok, seen = ctx.standin.invoke("page.signedIn")
    check(ok, f"the page could not tell its sign-in: {seen}")
    return cookie_jar(seen["script"]), seen["stored"], cookie_jar(seen["server"])


def sign_in(ctx):
    """Signs the page in with a value of its own; the value. The script's cookies and stored value
    go from its web process to WebKit's network process by messages of their own: a page that
    answers next (a newer page of the main window) may see them a moment later, so what the page
    sees is read again until it holds or 15 s have passed."""
    value = f"v{time.monotonic_ns()}"
    ok, answer = ctx.standin.invoke("page.signIn", {"value": value})
    check(ok and answer is True, f"signing in: {answer}")
    server_wants = {"murlo_signin": value, "murlo_session": value, "murlo_script": value,
                    "murlo_tab": value}
    script_wants = {"murlo_script": value, "murlo_tab": value}
    seen = []

    def holds():
        seen[:] = signed_in_as(ctx)
        script, stored, server = seen
        return server == server_wants and script == script_wants and stored == value

    try:
        wait_for(holds, 15, "the page to see its sign-in", interval=0.2)
    except Failure:
        script, stored, server = seen
        check(server == server_wants, f"the cookies of the session that signed in: {server}")
        raise Failure(f"the page's own cookies and value: {script}, {stored}") from None
    return value


def stored_cookies():
    """The names in the cookie store on disk, read as WebKit's network process wrote them."""
    with sqlite3.connect(f"file:{COOKIES}?mode=ro", uri=True, timeout=5) as db:
        return {name for (name,) in db.execute("SELECT name FROM moz_cookies")}


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def page_requests(ctx):
    with ctx.standin.lock:
        return len(ctx.standin.page_cookies)


def quit_from_tray(ctx):
    name, _, menu = ctx.find_tray()
    tray_click(name, menu, next(i["id"] for i in tray_menu(name, menu)
                                if i["label"] == "Quit Murlo"))
    code = ctx.program.wait(20)
    check(code == 0, f"quit ended with {code}")
    ctx.program.stop()
    wait_for(lambda: not murlo_windows(), 10, "the windows to go")


def stop_program(ctx):
    if ctx.program is not None:
        ctx.program.stop()
        ctx.program = None
    wait_for(lambda: not murlo_windows(), 10, "the windows to go")


def check_still_signed_in(ctx, value, first_request):
    """The page of a new start: its first request carried the kept sign-in, the page reads its
    kept cookie and value, and no session cookie came back."""
    with ctx.standin.lock:
        sent = ctx.standin.page_cookies[first_request:first_request + 1]
    check(sent, "the page was never requested")
    check(cookie_jar(sent[0]) == {"murlo_signin": value, "murlo_script": value},
          f"the cookies the page's request carried: {sent[0]!r}")
    script, stored, server = signed_in_as(ctx)
    check(script == {"murlo_script": value} and stored == value,
          f"the page's own cookies and value: {script}, {stored}")
    check(server == {"murlo_signin": value, "murlo_script": value},
          f"the cookies the page sends: {server}")


@test("the web application stays signed in after quitting from the tray; session cookies end")
def cookies_kept_across_restart(ctx):
    ctx.ensure_running()
    value = sign_in(ctx)
    wait_for(lambda: stored_cookies() >= {"murlo_signin", "murlo_script"}, 5,
             "the cookies with an expiry in the store")
    check(not stored_cookies() & {"murlo_session", "murlo_tab"},
          f"session cookies on disk: {stored_cookies()}")
    quit_from_tray(ctx)
    first = page_requests(ctx)
    ctx.start_program()
    check_still_signed_in(ctx, value, first)
    check(COOKIE_STORE_LINE not in ctx.program.stderr(), ctx.program.stderr())
    time.sleep(0.3)  # the page paints what it saw
    screenshot("main-signed-in-after-restart.png", ctx.windows.main)


@test("the cookie store is private: the file 0600, its folder 0700, narrowed at start")
def cookie_store_modes(ctx):
    ctx.ensure_running()
    value = sign_in(ctx)
    wait_for(lambda: "murlo_signin" in stored_cookies(), 5, "the sign-in in the store")
    modes = (mode(WEBVIEW), mode(COOKIES))
    figures.append(f"cookie store: {os.path.relpath(COOKIES, os.environ['HOME'])} in HOME, "
                   f"file {modes[1]:04o}, folder {modes[0]:04o}")
    check(modes == (0o700, 0o600), f"folder and file modes {modes[0]:04o}, {modes[1]:04o}")
    # Left wider by someone else: the next start narrows them, and the store is still read.
    stop_program(ctx)
    os.chmod(WEBVIEW, 0o755)
    os.chmod(COOKIES, 0o644)
    first = page_requests(ctx)
    ctx.start_program()
    modes = (mode(WEBVIEW), mode(COOKIES))
    check(modes == (0o700, 0o600), f"after a start: folder {modes[0]:04o}, file {modes[1]:04o}")
    with ctx.standin.lock:
        sent = cookie_jar(ctx.standin.page_cookies[first])
    check(sent.get("murlo_signin") == value, f"the page's request carried {sent}")


class WrappedProgram(Program):
    """The program started through a wrapper that execs it, so the process is murlo itself."""

    def __init__(self, wrapper):
        Program.count += 1
        self.stderr_path = os.path.join(WORK, f"murlo-{Program.count}.stderr")
        self.stderr_file = open(self.stderr_path, "w")
        env = dict(os.environ)
        env["MURLO_TEST_MOCK_CAPTURE"] = "1"
        self.proc = subprocess.Popen(wrapper + [BIN], stdout=subprocess.DEVNULL,
                                     stderr=self.stderr_file, env=env, cwd=WORK)


def read_only(good):
    """The store, read-only in a mount namespace of the program's own, where even root cannot
    write it (for another user, a file without write permission); the wrapper."""
    with open(COOKIES, "wb") as f:
        f.write(good)
    if os.geteuid() != 0:
        os.chmod(COOKIES, 0o400)
        return []
    return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
            'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && exec "$2"', "sh",
            COOKIES]


def broken(good):
    with open(COOKIES, "wb") as f:
        f.write(b"not a database, whatever its name says\n" * 100)
    return []


def cut_short(good):
    """A real store's first page: the rest of the database is gone."""
    with open(COOKIES, "wb") as f:
        f.write(good[:4096])
    return []


@test("a cookie store that cannot be opened: the program starts with cookies in memory")
def cookie_store_unusable(ctx):
    ctx.ensure_running()
    sign_in(ctx)
    wait_for(lambda: "murlo_signin" in stored_cookies(), 5, "the sign-in in the store")
    stop_program(ctx)
    with open(COOKIES, "rb") as f:
        good = f.read()
    try:
        for case, spoil, why in [("read-only", read_only, "the file is read-only"),
                                 ("broken", broken, "file is not a database"),
                                 ("cut short", cut_short, "")]:
            wrapper = spoil(good)
            with open(COOKIES, "rb") as f:
                before = f.read()
            mark = ctx.standin.mark()
            ctx.program = WrappedProgram(wrapper)
            ctx.windows = Windows()
            ctx.windows.find_main()
            found = ctx.standin.wait_event(lambda e, p: e == "ready", 60, mark)
            check(found is not None, f"{case}: the web application never loaded")
            # The session's cookies work, in memory.
            sign_in(ctx)
            # One line of the program's, and no complaint of WebKit's at every cookie.
            errors = ctx.program.stderr()
            lines = [line for line in errors.splitlines() if "cookie store" in line]
            check(len(lines) == 1 and lines[0].startswith(COOKIE_STORE_LINE + why) and
                  "libsoup" not in errors, f"{case}: standard error says {errors!r}")
            figures.append(f"cookie store {case}: {lines[0]}")
            check(ctx.program.proc.poll() is None, f"{case}: the program ended")
            if case == "broken":
                signed_in_as(ctx)  # shown on the page
                time.sleep(0.3)
                screenshot("main-with-broken-cookie-store.png", ctx.windows.main)
            stop_program(ctx)
            os.chmod(COOKIES, 0o600)
            with open(COOKIES, "rb") as f:
                check(f.read() == before, f"{case}: the store was changed")
    finally:
        stop_program(ctx)
        with open(COOKIES, "wb") as f:
            f.write(good)
        os.chmod(COOKIES, 0o600)
# ---- pages that come back by themselves --------------------------------------------------------


from process_memory import comm as process_name  # noqa: E402

# The boot page's pause between probes.
BOOT_RETRY = 4.0


def web_processes(ctx):
    """The program's web processes (main's own, and the one the bar and the toast share)."""
    return sorted(p for p in process_tree(ctx.program.pid) if process_name(p).startswith("WebKitWebProc"))


def main_answers(ctx, timeout=3):
    try:
        ok, _ = ctx.standin.invoke("page.colorScheme", timeout=timeout)
        return ok
    except TimeoutError:
        return False


def main_web_process(ctx):
    """Main's web process: the one that, stopped, makes the web application stop answering."""
    wait_for(lambda: len(web_processes(ctx)) >= 2, 20, "two web processes")
    check(main_answers(ctx, 10), "the web application does not answer")
    for pid in web_processes(ctx):
        os.kill(pid, signal.SIGSTOP)
        try:
            stopped = not main_answers(ctx)
        finally:
            os.kill(pid, signal.SIGCONT)
        if stopped:
            # The command asked of the stopped page runs once it goes on: let it finish first.
            wait_for(lambda: main_answers(ctx), 15, "the web application answering again")
            return pid
    raise Failure("no web process runs the web application")


def kill_shared_web_process(ctx, main_pid):
    """Kills the web processes other than main's (the bar's and the toast's); answers them."""
    others = [p for p in web_processes(ctx) if p != main_pid]
    check(others, "no web process for the bar and the toast")
    for pid in others:
        os.kill(pid, signal.SIGKILL)
    return others


def new_shared_process(ctx, main_pid, gone):
    others = [p for p in web_processes(ctx) if p != main_pid and p not in gone]
    return others or None


def stderr_count(ctx, text):
    return ctx.program.stderr().count(text)


def describe_process(pid):
    """A process's id, state, parent and the names of its threads, for a failure's message."""
    known = state_and_parent(pid)
    if known is None:
        return f"{pid} (gone)"
    return f"{pid} ({known[0]}, parent {known[1]}, threads {sorted(threads(pid).values())})"


def ended(pid):
    """True once a process has ended (it may still wait for its parent to reap it)."""
    known = state_and_parent(pid)
    return known is None or known[0] in ("Z", "X")


def connected(pid):
    """True once a new web process has connected back to the program: WebKit starts its
    EventDispatcher thread then, after the process has told the program its id. WebKit ends the
    whole program when a web process dies before that (readPIDFromPeer: "Unexpected short read
    from PID socket")."""
    return "EventDispatcher" in threads(pid).values()


def bar_page_listening(ctx):
    """Shows the bar until its page hides it on Escape: the bar's page has loaded and its script
    listens, so the next show focuses its field. A bar shown while its page still loads keeps
    its field unfocused and the key goes nowhere: the shortcut hides it for another try."""
    def hidden_on_escape():
        ctx.open_bar_with_shortcut()
        key("Escape")
        end = time.monotonic() + 1
        while time.monotonic() < end:
            if not ctx.windows.visible(ctx.windows.bar):
                return True
            time.sleep(0.05)
        key("alt+shift+space")
        wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5,
                 "the shortcut to hide the bar")
        return False

    wait_for(hidden_on_escape, 30, "the bar's page to load and hide the bar on Escape", 0)


@test("the bar's web process killed: the next shortcut shows a working bar, and the toast")
def bar_process_killed(ctx):
    ctx.ensure_running()
    if ctx.windows.bar is None:
        bar_page_listening(ctx)
    main_pid = main_web_process(ctx)
    ended = "[murlo] the page of window bar ended (crashed)"
    before = stderr_count(ctx, ended)
    killed_at = time.monotonic()
    gone = kill_shared_web_process(ctx, main_pid)
    wait_for(lambda: stderr_count(ctx, ended) == before + 1, 10, "the bar's standard-error line")
    check("[murlo] the page of window toast ended (crashed)" in ctx.program.stderr(),
          "no standard-error line for the toast")
    wait_for(lambda: new_shared_process(ctx, main_pid, gone), 10, "a new web process")
    replaced = time.monotonic() - killed_at
    check(main_answers(ctx), "the web application stopped answering with the bar's process")
    bar_page_listening(ctx)
    text = "Murl typed after the bar's process was killed"
    ctx.open_bar_with_shortcut()
    type_text(text)
    time.sleep(0.3)
    screenshot("bar-after-kill.png", ctx.windows.bar)
    mark = ctx.standin.mark()
    key("Return")
    wait_for(lambda: outbox_has(text) or ctx.standin.wait_event(
        lambda e, p: e == "capture_text" and p.get("text") == text, 0, mark), 5,
        "the murl kept")
    working = time.monotonic() - killed_at
    ctx.windows.learn_toast()
    frames = film(ctx.windows.toast, 1.2)
    run("convert", max(frames, key=colours), os.path.join(OUT, "toast-after-kill.png"))
    check(colours(max(frames, key=colours)) > 20, "the toast shows nothing")
    offer = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                   10, mark)
    check(offer is not None, "the murl never reached the web application")
    wait_for(outbox_empty, 10, "outbox.json to empty")
    figures.append(f"bar/toast web process killed: new process {replaced * 1000:.0f} ms after the "
                   f"kill; a murl typed in the bar kept {working:.1f} s after it (the bar's page "
                   "met, shortcut and typing included)")


@test("main's web process killed: the web application comes back and no murl is lost")
def main_process_killed(ctx):
    ctx.ensure_running()
    in_flight = "Murl in flight when main's process was killed"
    after = "Murl captured while main's page was gone"
    ctx.standin.plan(in_flight, ["hold"])
    mark = ctx.standin.mark()
    ctx.submit_text(in_flight)
    offered = ctx.standin.wait_event(
        lambda e, p: e == "capture_text" and p.get("text") == in_flight, 10, mark)
    check(offered is not None, "the murl was never offered")
    main_pid = main_web_process(ctx)
    mark = ctx.standin.mark()
    killed_at = time.monotonic()
    os.kill(main_pid, signal.SIGKILL)
    ctx.standin.release(in_flight)  # to a page that is gone: nobody reads the answer
    wait_for(lambda: "[murlo] the page of window main ended (crashed)" in ctx.program.stderr(), 10,
             "main's standard-error line")
    ctx.submit_text(after)
    wait_for(lambda: outbox_has(after), 5, "the second murl in outbox.json")
    check(outbox_has(in_flight), "the murl in flight is gone from outbox.json")
    ready = ctx.standin.wait_event(lambda e, p: e == "ready", 30, mark)
    check(ready is not None, "the web application did not come back")
    back = time.monotonic() - killed_at
    # The new page reports its readiness and the offers it gets at the same time: the offers
    # are looked for from the kill on.
    for text in (in_flight, after):
        offer = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                       15, mark)
        check(offer is not None, f"{text!r} was not offered to the web application again")
    wait_for(outbox_empty, 10, "outbox.json to empty")
    offers = [p.get("text") for e, p in ctx.standin.events[mark:] if e == "capture_text"]
    check(offers.count(in_flight) == 1 and offers.count(after) == 1, f"offers: {offers}")
    screenshot("main-after-kill.png", ctx.windows.main)
    figures.append(f"main's web process killed: the web application ready again {back:.1f} s "
                   "after the kill; the murl in flight and the one captured meanwhile delivered")


@test("a page whose process keeps being killed comes back after growing pauses, CPU idle")
def repeated_kills(ctx):
    ctx.ensure_running()
    main_pid = main_web_process(ctx)
    gaps = []
    idle = None
    for round_ in range(4):
        # Each new one is killed once it has connected back to the program (see connected()).
        # The set is read again each time: a process that ends meanwhile (main's previous one,
        # after a navigation to another site) is no longer waited for, nor one that has ended
        # and waits to be reaped.
        def all_connected():
            others = new_shared_process(ctx, main_pid, [])
            return others if others and all(connected(pid) or ended(pid) for pid in others) \
                else None
        try:
            wait_for(all_connected, 40, "the bar's web process, connected to the program")
        except Failure as failure:
            others = new_shared_process(ctx, main_pid, []) or []
            raise Failure(f"{failure}; main's is {main_pid}, the others: "
                          f"{[describe_process(pid) for pid in others]}") from None
        gone = kill_shared_web_process(ctx, main_pid)
        killed_at = time.monotonic()
        if round_ == 3:
            # The longest pause of the run: the program and its processes wait, they do not spin.
            time.sleep(0.5)
            tree = process_tree(ctx.program.pid)
            before = cpu_ticks(tree)
            started = time.monotonic()
            time.sleep(2.5)
            used = (cpu_ticks(tree | process_tree(ctx.program.pid)) - before) / os.sysconf(
                "SC_CLK_TCK")
            idle = 100 * used / (time.monotonic() - started)
        wait_for(lambda: new_shared_process(ctx, main_pid, gone), 40, "a new web process", 0.01)
        gaps.append(time.monotonic() - killed_at)
    shown = ", ".join(f"{g:.2f}" for g in gaps)
    check(gaps[1] >= 0.9 and gaps[2] >= 1.9 and gaps[3] >= 3.9,
          f"reloads not spaced out: {shown} s")
    check(gaps[1] < gaps[2] < gaps[3], f"pauses do not grow: {shown} s")
    check(idle is not None and idle < 10, f"{idle:.1f} % of a core while waiting to reload")
    # The bar works after it all.
    text = "Murl after the bar's process was killed four times"
    bar_page_listening(ctx)
    mark = ctx.standin.mark()
    ctx.submit_text(text)
    offer = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                   10, mark)
    check(offer is not None, "the murl never reached the web application")
    wait_for(outbox_empty, 10, "outbox.json to empty")
    figures.append(f"bar/toast process killed 4 times in a row: new process after {shown} s; "
                   f"{idle:.1f} % of one core (murlo and its processes) while waiting")


def fault_then_back(ctx, what):
    """Waits until the boot page has met the fault twice (it retries), ends it and answers the
    seconds from then until the web application is ready."""
    wait_for(lambda: ctx.standin.faulted_requests() >= 2, 40, f"two requests meeting {what}")
    mark = ctx.standin.mark()
    ctx.standin.set_fault(None)
    ended = time.monotonic()
    ready = ctx.standin.wait_event(lambda e, p: e == "ready", 3 * BOOT_RETRY + 12, mark)
    check(ready is not None, f"the web application did not open after {what} ended")
    return time.monotonic() - ended


def start_with_fault(ctx, fault):
    if ctx.program is not None:
        ctx.program.stop()
        wait_for(lambda: not murlo_windows(), 10, "the windows of the stopped program to go")
    ctx.standin.set_fault(fault)
    ctx.program = Program()
    ctx.windows = Windows()
    ctx.windows.find_main()


@test("the connection dropped while the web application navigates: back within a few retries")
def dropped_connection(ctx):
    ctx.ensure_running()
    check(main_answers(ctx, 10), "the web application does not answer")
    try:
        ctx.standin.set_fault("drop")
        ok, _ = ctx.standin.invoke("page.navigate")
        check(ok, "the page did not navigate")
        wait_for(lambda: ctx.standin.faulted_requests() >= 1, 10, "the navigation")
        time.sleep(2)  # the offline boot page is shown, its first probe is still to come
        screenshot("main-connection-dropped.png", ctx.windows.main)
        took = fault_then_back(ctx, "a dropped connection")
    finally:
        ctx.standin.set_fault(None)
    figures.append(f"connection dropped while navigating: the web application ready {took:.1f} s "
                   "after the server answered again")


@test("502 at start: the web application opens within a few retries once it answers")
def gateway_error_at_start(ctx):
    try:
        start_with_fault(ctx, "502")
        wait_for(lambda: ctx.standin.faulted_requests() >= 3, 20, "the boot page to retry")
        screenshot("main-gateway-error.png", ctx.windows.main)
        took = fault_then_back(ctx, "502 answers")
    finally:
        ctx.standin.set_fault(None)
    figures.append(f"502 at start: the web application ready {took:.1f} s after the server "
                   "answered again")


@test("a probe taken and never answered at start: the web application opens after its limit")
def silent_probe_at_start(ctx):
    try:
        start_with_fault(ctx, "silent")
        wait_for(lambda: ctx.standin.faulted_requests() >= 1, 20, "the boot page's probe")
        mark = ctx.standin.mark()
        time.sleep(1)
        ctx.standin.set_fault(None)
        ended = time.monotonic()
        ready = ctx.standin.wait_event(lambda e, p: e == "ready", 10 + 2 * BOOT_RETRY + 10, mark)
        check(ready is not None, "the web application did not open after the server came back")
        took = time.monotonic() - ended
    finally:
        ctx.standin.set_fault(None)
    figures.append(f"probe never answered at start: the web application ready {took:.1f} s after "
                   "the server answered again (the hung probe taken 1 s before)")


def boot_page_shows(window):
    """What main shows, told by the teal of the bird (88 px wide) and of the boot page's button
    (wider): "offline" with the button, "opening" with the bird alone, "neither" without both (the
    web application's page)."""
    image = shoot(region(window))
    width, height, _ = image
    def teal(p):
        return p[1] > 120 and p[2] > 110 and p[0] < 110 and p[1] - p[0] > 50
    widest = max(sum(1 for x in range(width) if teal(pixel(image, x, y)))
                 for y in range(0, height, 3))
    return "offline" if widest > 110 else "opening" if widest > 60 else "neither"


@test("a server that answers every request after 25 s: the web application opens in main")
def slow_server_at_start(ctx):
    try:
        start_with_fault(ctx, "slow")
        mark = ctx.standin.mark()
        wait_for(lambda: ctx.standin.faulted_requests() >= 1, 20, "the boot page's probe")
        first = ctx.standin.faulted_arrivals()[0][0][0]
        # Past the time limit, the page says it cannot reach the web application meanwhile.
        wait_for(lambda: boot_page_shows(ctx.windows.main) == "offline",
                 max(0.0, first + SLOW_ANSWER - 2 - time.monotonic()),
                 "the offline state before the probe's answer")
        screenshot("main-slow-server-waiting.png", ctx.windows.main)

        # The answer: the boot page goes to the web application's page, which comes as late, and
        # shows its opening state until that page replaces it.
        def page_asked():
            return any(mode == "navigate" for _, mode in ctx.standin.faulted_arrivals()[0])
        wait_for(page_asked, 2 * SLOW_ANSWER + 10, "main to ask for the web application's page")
        asked = time.monotonic()
        wait_for(lambda: boot_page_shows(ctx.windows.main) == "opening", SLOW_ANSWER - 2,
                 "the opening state while the web application's page loads")
        screenshot("main-slow-server-loading.png", ctx.windows.main)
        shown = set()
        ready = None
        while ready is None and time.monotonic() < asked + SLOW_ANSWER + 30:
            shown.add(boot_page_shows(ctx.windows.main))
            ready = ctx.standin.wait_event(lambda e, p: e == "ready", 0, mark)
        check(ready is not None, "the web application did not open")
        took = time.monotonic() - first
        check("offline" not in shown, "main showed the offline state while the web application's "
              "page loaded")
        arrivals, most_held = ctx.standin.faulted_arrivals()
        navigated = [t - first for t, mode in arrivals if mode == "navigate"]
        check(navigated, "main never asked for the web application's page")
        # The first probe's answer opens it, not a later probe's (one starts every 14 s).
        check(navigated[0] < SLOW_ANSWER + 10,
              f"main asked for the page {navigated[0]:.1f} s after the first probe")
        check(main_answers(ctx, 10), "the web application does not answer")
        screenshot("main-slow-server-opened.png", ctx.windows.main)
    finally:
        ctx.standin.set_fault(None)
    figures.append(f"server answering after {SLOW_ANSWER:.0f} s at start: main asked for the web "
                   f"application {navigated[0]:.1f} s after the first probe, ready {took:.1f} s after "
                   f"it; {len(arrivals) - len(navigated)} probes, at most {most_held} requests held")


# ---- private data, failed saves, pop-ups, start at login after a replacement ------------------

CACHE_WEBVIEW = os.path.join(os.environ["XDG_CACHE_HOME"], IDENTIFIER, "webview")


def mode_of(path):
    return os.lstat(path).st_mode & 0o7777


class ProgramAt(Program):
    """The program started from another file (a copy of the build), with some variables unset
    and some set."""

    def __init__(self, path, unset=(), variables=None):
        Program.count += 1
        self.stderr_path = os.path.join(WORK, f"murlo-{Program.count}.stderr")
        self.stderr_file = open(self.stderr_path, "w")
        env = {k: v for k, v in os.environ.items() if k not in unset}
        env.update(variables or {})
        env["MURLO_TEST_MOCK_CAPTURE"] = "1"
        self.proc = subprocess.Popen([path], stdout=subprocess.DEVNULL, stderr=self.stderr_file,
                                     env=env, cwd=WORK)


def start_program_as(ctx, program):
    mark = ctx.standin.mark()
    ctx.program = program
    ctx.windows = Windows()
    ctx.windows.find_main()
    check(ctx.standin.wait_event(lambda e, p: e == "ready", 60, mark) is not None,
          "the stand-in page never called web_ready")


@test("under umask 022 the data is the user's alone; what an earlier run left open is narrowed")
def private_data(ctx):
    stop_program(ctx)
    old_mask = os.umask(0o022)
    default_answer = ctx.standin.default_answer
    try:
        # What an earlier version left: folders 0755, files 0644.
        os.makedirs(os.path.join(DATA, "outbox-files"), exist_ok=True)
        os.makedirs(CACHE_WEBVIEW, exist_ok=True)
        left = os.path.join(DATA, "outbox-files", "0-0.bin")
        with open(left, "w") as f:
            f.write("left by an earlier run")
        for path in (DATA, os.path.join(DATA, "outbox-files"), CACHE_WEBVIEW):
            os.chmod(path, 0o755)
        os.chmod(left, 0o644)
        ctx.start_program()
        for path in (DATA, os.path.join(DATA, "outbox-files"), CACHE_WEBVIEW):
            check(mode_of(path) == 0o700, f"{path} is {mode_of(path):o} after a start")
        check(mode_of(left) == 0o600, f"{left} is {mode_of(left):o} after a start")
        os.remove(left)

        # A capture, a voice note and settings, with the web application keeping its answers so
        # that the files stay to be measured.
        ctx.standin.default_answer = None
        text = "A private murl"
        ctx.submit_text(text)
        wait_for(lambda: outbox_has(text), 5, "the murl in outbox.json")
        if ctx.windows.bar is not None:
            wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 5, "the bar to go")
        microphones = capture_threads(ctx.program.pid)
        key("alt+shift+v")
        wait_for(lambda: ctx.windows.visible(ctx.windows.bar), 10, "the bar recording")
        microphone_started(ctx.program.pid, microphones)
        time.sleep(1.5)
        key("alt+shift+v")
        voice = wait_for(lambda: [m for m in outbox() or [] if m.get("kind") == "voice"], 20,
                         "the voice note in outbox.json")[0]
        ok, value = ctx.standin.invoke("set_ui", {"ui": {"signedIn": True, "theme": "dark"}})
        check(ok, f"set_ui: {value}")
        ok, value = ctx.standin.invoke("set_shortcut",
                                       {"action": "screenshot", "accelerator": "Alt+Shift+KeyP"})
        check(ok and value == {"ok": True}, f"set_shortcut: {value}")
        run("xdotool", "windowmove", str(ctx.windows.main), "80", "60")
        wait_for(lambda: os.path.exists(WINDOW_STATE), 10, "the window state")
        measured = {
            "data folder": DATA,
            "outbox.json": OUTBOX,
            "outbox-files": os.path.join(DATA, "outbox-files"),
            "attachment": os.path.join(DATA, "outbox-files", voice["file"]),
            "ui.json": os.path.join(DATA, "ui.json"),
            "shortcuts.json": os.path.join(DATA, "shortcuts.json"),
            ".window-state.json": WINDOW_STATE,
            "webview (data)": os.path.join(DATA, "webview"),
            "webview (cache)": CACHE_WEBVIEW,
        }
        modes = {name: mode_of(path) for name, path in measured.items()}
        figures.append("modes after a capture, a voice note and a settings change under umask "
                       "022: " + ", ".join(f"{name} {mode:o}" for name, mode in modes.items()))
        wrong = {name: f"{mode:o}" for name, mode in modes.items()
                 if mode != (0o700 if os.path.isdir(measured[name]) else 0o600)}
        check(not wrong, f"modes: {wrong}")
    finally:
        os.umask(old_mask)
        ctx.standin.default_answer = default_answer
        if ctx.program is not None and ctx.program.proc.poll() is None:
            for murl in outbox() or []:
                ctx.standin.invoke("capture_result", {"result": {"id": murl["id"], "ok": True}})
            ctx.standin.invoke("set_ui", {"ui": {"signedIn": True}})
            ctx.standin.invoke("reset_shortcuts")
    wait_for(outbox_empty, 10, "outbox.json to empty")


@test("a capture that cannot be saved says so and is saved once the fault is gone")
def failed_save(ctx):
    ctx.ensure_running()
    wait_for(lambda: not outbox(), 10, "nothing queued")
    # An earlier capture's toast is gone first: any window but main showing now is a toast.
    wait_for(lambda: set(murlo_windows(visible=True)) <= {ctx.windows.main}, 10,
             "an earlier toast to go")
    def outbox_text():
        return open(OUTBOX).read() if os.path.exists(OUTBOX) else None
    before = outbox_text()
    blocker = OUTBOX + ".tmp"
    os.mkdir(blocker)  # the temporary name taken by a folder
    try:
        words = "Words that could not be saved"
        ctx.submit_text(words)
        line = f"[murlo] the murl was not saved: cannot create {blocker}: File exists (os error 17)"
        wait_for(lambda: line in ctx.program.stderr(), 5, "the standard-error line")
        shown = {ctx.windows.main, ctx.windows.bar}
        stays(lambda: ctx.windows.visible(ctx.windows.bar) and
              set(murlo_windows(visible=True)) <= shown, 1.5, "the bar up and no toast")
        # The card grows by the message line.
        wait_for(lambda: geometry(ctx.windows.bar)[3] > 90, 5, "the failed sentence")
        screenshot("bar-save-failed.png", ctx.windows.bar)
        check(outbox_text() == before, "outbox.json changed")

        # A voice note meets the same fault: the "failed" sentence too, and no file is left.
        microphones = capture_threads(ctx.program.pid)
        key("alt+shift+v")
        microphone_started(ctx.program.pid, microphones)
        time.sleep(1.5)
        key("alt+shift+v")
        wait_for(lambda: "[murlo] the voice note was not saved: cannot create" in
                 ctx.program.stderr(), 20, "the voice note's standard-error line")
        wait_for(lambda: ctx.windows.visible(ctx.windows.bar), 5, "the bar back")
        wait_for(lambda: geometry(ctx.windows.bar)[3] > 90, 5, "the failed sentence")
        time.sleep(0.3)
        screenshot("bar-voice-save-failed.png", ctx.windows.bar)
        files = os.path.join(DATA, "outbox-files")
        check(not os.path.isdir(files) or not os.listdir(files), "a recording was left behind")
        check(outbox_text() == before, "outbox.json changed")
    finally:
        os.rmdir(blocker)

    # The words are still in the field: Return sends them, once.
    mark = ctx.standin.mark()
    wait_for(lambda: bar_shown_and_focused(ctx.windows), 5, "the bar focused")
    key("End")
    type_text(" after all")
    key("Return")
    sent = words + " after all"
    offer = ctx.standin.wait_event(lambda e, p: e == "capture_text", 10, mark)
    check(offer is not None and offer[2].get("text") == sent, f"offered: {offer}")
    wait_for(outbox_empty, 10, "outbox.json to empty")
    offers = [p.get("text") for e, p in ctx.standin.events[mark:] if e.startswith("capture_")]
    check(offers == [sent], f"offers after the fault: {offers}")


# ---- an outbox.json that cannot be read --------------------------------------------------------

# What a later release might write: its murls are in it, so it is kept.
DAMAGED_OUTBOX = b'[{"id":"d1-1","kind":"text","body":{"text":"a murl"},"created_ms":"later"}]'


def kept_outboxes():
    return sorted(name for name in os.listdir(DATA) if name.startswith("outbox.json.unreadable-"))


def refusing(*calls):
    """The wrapper under which the kernel refuses `calls` as some file systems do: a rename that
    may not replace (no-replace-rename: EINVAL, as NFS, CIFS, eCryptfs and many FUSE mounts
    answer), a hard link forbidden by a server's rule (hard-link-by-rule: EACCES)."""
    return [os.environ["MURLO_REFUSE_CALLS"], *calls, "--"]


def read_only_data_folder():
    """The data folder read-only in a mount namespace of the program's own (its web view's folder
    still writable): nothing there can be renamed, linked or made. The wrapper."""
    return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c",
            'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && '
            'mount --bind "$1/webview" "$1/webview" && mount -o remount,bind,rw "$1/webview" && '
            'exec "$2"', "sh", DATA]


@test("an unreadable outbox.json is kept aside where a rename cannot refuse to replace, and never "
      "written over where it cannot be kept")
def unreadable_outbox(ctx):
    ctx.ensure_running()
    wait_for(lambda: not outbox(), 10, "nothing queued")
    stop_program(ctx)
    earlier = kept_outboxes()

    # The no-replace rename refused: kept all the same (by a second name; where a server's rule
    # forbids hard links too, by a copy), and the next save writes beside it.
    for calls, second_name in ((["no-replace-rename"], True),
                               (["no-replace-rename", "hard-link-by-rule"], False)):
        with open(OUTBOX, "wb") as f:
            f.write(DAMAGED_OUTBOX)
        damaged = os.stat(OUTBOX).st_ino
        ctx.start_program(refusing(*calls))
        wait_for(lambda: "kept as" in ctx.program.stderr(), 10,
                 f"the line that names the kept file ({calls})")
        kept = [name for name in kept_outboxes() if name not in earlier]
        check(len(kept) == 1, f"kept ({calls}): {kept}")
        earlier.append(kept[0])
        check((os.stat(os.path.join(DATA, kept[0])).st_ino == damaged) == second_name,
              f"{kept[0]} is not {'a second name of' if second_name else 'a copy of'} the "
              f"damaged file ({calls})")
        with open(os.path.join(DATA, kept[0]), "rb") as f:
            check(f.read() == DAMAGED_OUTBOX, f"the kept file's bytes changed ({calls})")
        line = (f"[murlo] the outbox could not be read (this version cannot read what it "
                f"holds); it is kept as {os.path.join(DATA, kept[0])}, and the outbox starts empty")
        check(line in ctx.program.stderr().splitlines(),
              f"standard error ({calls}): {ctx.program.stderr()!r}")
        words = "Saved beside the kept file"
        mark = ctx.standin.mark()
        ctx.submit_text(words)
        offer = ctx.standin.wait_event(lambda e, p: e == "capture_text", 10, mark)
        check(offer is not None and offer[2].get("text") == words, f"offered ({calls}): {offer}")
        wait_for(outbox_empty, 10, "outbox.json to empty")
        with open(os.path.join(DATA, kept[0]), "rb") as f:
            check(f.read() == DAMAGED_OUTBOX,
                  f"the kept file's bytes changed after a save ({calls})")
        stop_program(ctx)

    # Nothing can be made in the folder: the file stays, and once the folder could be written
    # again, a capture meets a failed save rather than writing over it.
    with open(OUTBOX, "wb") as f:
        f.write(DAMAGED_OUTBOX)
    earlier = kept_outboxes()
    ctx.start_program(read_only_data_folder())
    blocked = f"nothing is saved over {OUTBOX} until the program starts again"
    wait_for(lambda: blocked in ctx.program.stderr(), 10, "the line that names the file")
    run("nsenter", "-t", str(ctx.program.pid), "-m", "--", "mount", "-o", "remount,bind,rw",
        DATA)
    words = "Not saved over the unreadable file"
    ctx.submit_text(words)
    failed = (f"[murlo] the murl was not saved: {OUTBOX} could not be read nor kept under "
              "another name, and is not written over")
    wait_for(lambda: failed in ctx.program.stderr(), 5, "the failed save's line")
    wait_for(lambda: geometry(ctx.windows.bar)[3] > 90, 5, "the failed sentence")
    check(ctx.windows.visible(ctx.windows.bar), "the bar went")
    time.sleep(0.3)
    screenshot("bar-outbox-not-written-over.png", ctx.windows.bar)
    with open(OUTBOX, "rb") as f:
        check(f.read() == DAMAGED_OUTBOX, "outbox.json was written over")
    check(kept_outboxes() == earlier, f"kept: {kept_outboxes()}")
    key("Escape")
    stop_program(ctx)

    # The next start keeps it aside, and captures are saved again.
    ctx.start_program()
    check(len(kept_outboxes()) == len(earlier) + 1, f"kept: {kept_outboxes()}")
    mark = ctx.standin.mark()
    ctx.submit_text(words)
    offer = ctx.standin.wait_event(lambda e, p: e == "capture_text", 10, mark)
    check(offer is not None and offer[2].get("text") == words, f"offered: {offer}")
    wait_for(outbox_empty, 10, "outbox.json to empty")



class FrameServer:
    """A second origin (https on another port of localhost) that serves a page which calls
    window.open from a timer, and notes each script that ran to its end."""

    def __init__(self):
        import http.server
        import ssl
        import threading
        server_self = self
        self.ran = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path.startswith("/ran?"):
                    server_self.ran.append(self.path[5:])
                    body, kind = b"", "image/gif"
                else:
                    body = ("<!doctype html><script>setTimeout(function () {"
                            "window.open('https://example.org/e2e-popup-frame');"
                            f"new Image().src = '{server_self.origin}/ran?frame';"
                            "}, 200);</script>").encode()
                    kind = "text/html"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.environ["MURLO_E2E_CERT"], os.environ["MURLO_E2E_KEY"])
        self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        self.origin = f"https://localhost:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@test("window.open without a click opens nothing; a real click still opens its address")
def popups_need_a_click(ctx):
    ctx.ensure_running()
    frames = FrameServer()
    opened_before = open(OPENED).read() if os.path.exists(OPENED) else ""
    try:
        ran = f"{frames.origin}/ran?"
        script = f"""
          setTimeout(function () {{
            window.open('https://example.org/e2e-popup-timer');
            new Image().src = '{ran}timer';
          }}, 200);
          var other = document.createElement('iframe');
          other.className = 'e2e-popup';
          other.src = '{frames.origin}/frame';
          document.body.appendChild(other);
          var sandboxed = document.createElement('iframe');
          sandboxed.className = 'e2e-popup';
          sandboxed.setAttribute('sandbox', 'allow-scripts allow-popups');
          sandboxed.srcdoc = '<script>setTimeout(function () {{' +
            'window.open("https://example.org/e2e-popup-srcdoc");' +
            'new Image().src = "{ran}srcdoc"; }}, 200);<' + '/script>';
          document.body.appendChild(sandboxed);
        """
        ok, value = ctx.standin.invoke("page.script", {"source": script})
        check(ok, f"the page script: {value}")
        wait_for(lambda: {"timer", "frame", "srcdoc"} <= set(frames.ran), 10,
                 "the three scripts to call window.open")
        time.sleep(1.5)  # what the opener would have been handed meanwhile
        opened = open(OPENED).read() if os.path.exists(OPENED) else ""
        check(opened == opened_before, f"opened without a click: {opened[len(opened_before):]!r}")

        # A button over the whole page whose click handler calls window.open.
        ok, value = ctx.standin.invoke("page.script", {"source": """
          var button = document.createElement('button');
          button.id = 'e2e-popup-button';
          button.style.cssText = 'position:fixed;inset:0;z-index:2147483647';
          button.onclick = function () {
            window.open('https://example.org/e2e-popup-click');
            button.remove();
          };
          document.body.appendChild(button);
        """})
        check(ok, f"the button: {value}")
        if window_manager_running():
            run("xdotool", "windowactivate", "--sync", str(ctx.windows.main))
        x, y, width, height = geometry(ctx.windows.main)
        run("xdotool", "mousemove", str(x + width // 2), str(y + height // 2), "click", "1")
        wait_for(lambda: "https://example.org/e2e-popup-click" in open(OPENED).read()
                 if os.path.exists(OPENED) else False, 10, "the click to open its address")
    finally:
        ctx.standin.invoke("page.script", {"source": """
          document.querySelectorAll('.e2e-popup, #e2e-popup-button').forEach(function (e) {
            e.remove();
          });
        """})
        frames.close()


@test("start at login after the program file was replaced and put back; a path with %")
def autostart_after_replacement(ctx):
    stop_program(ctx)
    folder = os.path.join(WORK, "replaced")
    os.makedirs(folder, exist_ok=True)
    copy = os.path.join(folder, "murlo")
    run("cp", BIN, copy)
    try:
        start_program_as(ctx, ProgramAt(copy))
        # The running file is replaced by another one of the same name, as an update that was
        # rolled back leaves it: /proc names the running one "… (deleted)".
        run("cp", BIN, copy + ".new")
        os.rename(copy + ".new", copy)
        check(os.readlink(f"/proc/{ctx.program.pid}/exe").endswith(" (deleted)"),
              "the running file was not replaced")
        ok, value = ctx.standin.invoke("set_autostart", {"enabled": True})
        check(ok and value is True, f"set_autostart true: {value}")
        with open(AUTOSTART) as f:
            entry = f.read()
        check(f"\nExec={copy}\n" in entry, f"the entry's Exec line: {entry}")
        ok, value = ctx.standin.invoke("set_autostart", {"enabled": False})
        check(ok and value is True, f"set_autostart false: {value}")
        stop_program(ctx)

        # A path that a desktop entry cannot hold; and without XDG_RUNTIME_DIR the guard lives
        # in a folder of the user's own.
        odd = os.path.join(WORK, "100%", "murlo")
        os.makedirs(os.path.dirname(odd), exist_ok=True)
        run("cp", BIN, odd)
        start_program_as(ctx, ProgramAt(odd, unset=("XDG_RUNTIME_DIR",)))
        ok, value = ctx.standin.invoke("set_autostart", {"enabled": True})
        check(ok and value is False, f"set_autostart with a '%' in the path: {value}")
        check(not os.path.exists(AUTOSTART), "an entry was written")
        wait_for(lambda: f"[murlo] start at login was not turned on: the path {odd} holds '%'"
                 in ctx.program.stderr(), 5, "the standard-error line")
        runtime = os.path.join(os.environ["XDG_CACHE_HOME"], "murlo-runtime")
        check(os.path.exists(os.path.join(runtime, IDENTIFIER + ".instance.sock")),
              f"no guard in {runtime}")
        check(mode_of(runtime) == 0o700, f"{runtime} is {mode_of(runtime):o}")
        env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
        second = subprocess.run([BIN], capture_output=True, text=True, timeout=20, cwd=WORK,
                                env=env)
        check(second.returncode == 0, f"a second launch ended with {second.returncode}")
    finally:
        stop_program(ctx)


@test("the guard without XDG_RUNTIME_DIR, a cache folder path of 100 characters: starts, stays single")
def guard_in_long_cache_path(ctx):
    stop_program(ctx)
    # Longer than a socket address holds, with the guard's folder and socket name added.
    base = os.path.join(WORK, "long-cache")
    cache = os.path.join(base, "c" * (100 - len(base) - 1))
    check(len(cache) == 100, f"the cache folder path is {len(cache)} characters long")
    os.makedirs(cache, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
    env["XDG_CACHE_HOME"] = cache
    try:
        start_program_as(ctx, ProgramAt(BIN, unset=("XDG_RUNTIME_DIR",),
                                        variables={"XDG_CACHE_HOME": cache}))
        runtime = os.path.join(cache, "murlo-runtime")
        socket = os.path.join(runtime, IDENTIFIER + ".instance.sock")
        check(stat.S_ISSOCK(os.lstat(socket).st_mode), f"no guard's socket at {socket}")
        check(mode_of(runtime) == 0o700, f"{runtime} is {mode_of(runtime):o}")
        # The tray's icon sits in the same folder.
        name, item, _ = ctx.find_tray()
        theme_path = re.search(r"<'([^']*)'>", tray_property(name, item, "IconThemePath")).group(1)
        icon_name = re.search(r"<'([^']*)'>", tray_property(name, item, "IconName")).group(1)
        check(theme_path.startswith(runtime + "/"), f"the tray's icons are in {theme_path}")
        check(os.path.isfile(os.path.join(theme_path, icon_name + ".png")),
              f"no icon file for {icon_name} in {theme_path}")

        # A second launch in the same setting is handed over: it ends with 0 and the first
        # program shows its main window again.
        run(X11_HELPER, "close", str(ctx.windows.main))
        wait_for(lambda: not ctx.windows.visible(ctx.windows.main), 5, "closing main to hide it")
        before = sorted(murlo_windows())
        second = subprocess.run([BIN], capture_output=True, text=True, timeout=20, cwd=WORK,
                                env=env)
        check(second.returncode == 0,
              f"a second launch ended with {second.returncode}: {second.stderr[-2000:]}")
        wait_for(lambda: ctx.windows.visible(ctx.windows.main), 5, "main shown again")
        check(sorted(murlo_windows()) == before, "the second launch left windows behind")
        check(ctx.program.proc.poll() is None, "the first program ended")
        check("single-instance" not in ctx.program.stderr(),
              f"standard error: {ctx.program.stderr()}")
        screenshot("main-after-second-launch-long-cache.png", ctx.windows.main)
    finally:
        stop_program(ctx)
        shutil.rmtree(base, ignore_errors=True)


@test("no private place for the guard: the program ends saying which path and why")
def guard_without_private_place(ctx):
    stop_program(ctx)
    base = os.path.join(WORK, "open-cache")
    runtime = os.path.join(base, "murlo-runtime")
    os.makedirs(runtime, exist_ok=True)
    os.chmod(runtime, 0o755)
    env = {k: v for k, v in os.environ.items() if k != "XDG_RUNTIME_DIR"}
    env["XDG_CACHE_HOME"] = base
    try:
        started = subprocess.run([BIN], capture_output=True, text=True, timeout=30, cwd=WORK,
                                 env=env)
        check(started.returncode != 0, "the program ran without its guard")
        line = (f"[murlo] the single-instance guard cannot start: no private folder: {runtime} "
                "is open to other users\n")
        check(line in started.stderr, f"standard error: {started.stderr}")
        check(not murlo_windows(), "a window was made")
    finally:
        shutil.rmtree(base, ignore_errors=True)


TESTS = [held_shortcut, text_shortcut_shows_bar, typed_murl, offline_then_retry, main_window,
         tray_menu_test, voice_note, standin_down, second_launch, crash_then_start, start_at_login,
         cpu_at_rest,
         composited_windows, toast_timing, bar_theme_alone, desktop_preference,
         five_refusals, restart_with_outbox, quit_test]
TESTS += [bar_focus_after_shortcut, opener_outcome, shared_media_key, installed_desktop_entry]
TESTS += [cookies_kept_across_restart, cookie_store_modes, cookie_store_unusable]
TESTS += [bar_process_killed, main_process_killed, dropped_connection, gateway_error_at_start,
          silent_probe_at_start, slow_server_at_start, repeated_kills]
TESTS += [private_data, failed_save, unreadable_outbox, popups_need_a_click,
          autostart_after_replacement,
          guard_in_long_cache_path, guard_without_private_place]

# What a bare X server (no window manager, no compositor) still shows on its own: the opaque
# fallback of the transparent windows and focus that no window manager hands over.
BARE_SERVER_TESTS = {text_shortcut_shows_bar.test_name, typed_murl.test_name,
                     voice_note.test_name, restart_with_outbox.test_name, quit_test.test_name,
                     bar_focus_after_shortcut.test_name}

# Cases that run under the compositor only when picked by name, until they are mended there.
OPEN_FAULTS = set()


def main():
    os.makedirs(OUT, exist_ok=True)
    install_test_openers()
    ctx = Context()
    desktop = Desktop()
    ctx.desktop = desktop
    try:
        desktop.start()
    except Exception as error:
        desktop.stop()
        print(f"tests/e2e: the desktop did not start: {error}", file=sys.stderr)
        print("0 passed, 1 failed")
        return 1
    ctx.standin = StandIn(PORT, os.environ["MURLO_E2E_CERT"], os.environ["MURLO_E2E_KEY"])
    ctx.standin.start()
    only = sys.argv[1:]
    started = time.monotonic()
    try:
        for t in TESTS:
            if only and not any(word in t.test_name for word in only):
                continue
            # Without a window manager only what the bare server alone can show runs.
            if not only and not desktop.window_manager and t.test_name not in BARE_SERVER_TESTS:
                continue
            if not only and desktop.window_manager and t.test_name in OPEN_FAULTS:
                continue
            t(ctx)
    finally:
        if ctx.program is not None:
            ctx.program.stop()
        if ctx.grabber is not None and ctx.grabber.poll() is None:
            ctx.grabber.kill()
        ctx.standin.stop()
        desktop.stop()
    print()
    for line in figures:
        print(line)
    passed = sum(1 for _, ok, _ in results if ok)
    failed = len(results) - passed
    print(f"tests/e2e took {time.monotonic() - started:.0f} s")
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
