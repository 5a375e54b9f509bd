#!/usr/bin/env python3
"""What the real murlo costs at rest and after many captures, against a bare one-window WebKitGTK
program on the same page, both run here, one after the other, several times (run by
measure-idle-cost through run-under-xvfb, so against the same stand-in and X server).

Per run: the bare window on the stand-in page, then murlo with main on the stand-in page and bar
and toast hidden. Each is left to settle, then its process tree's proportional set size (PSS) is
read and its CPU time counted over a quiet minute. Murlo then takes captures through the bar
(text and voice in turn, the toast shown each time) and its tree's PSS is read again 10 s after
the last one; on the way, every MURLO_MEASURE_STEP captures, it is read again, so that growth that
stops can be told from growth that goes on. Printed: the per-process figures of every run, and the
medians as ratios:
  - memory at rest: murlo over the bare window (goal <= 1.2x)
  - memory after the captures: murlo over its own figure at rest (goal <= 1.1x)
  - CPU at rest: murlo over the bare window (goal <= 1.5x)

  MURLO_MEASURE_RUNS          runs (default 5)
  MURLO_MEASURE_CPU_SECONDS   the quiet time in which CPU is counted (default 60)
  MURLO_MEASURE_CAPTURES      captures per run (default 200; 0 skips them)
  MURLO_MEASURE_KINDS         text, voice or both (default: text and voice in turn)
  MURLO_MEASURE_STEP          the tree read every this many captures, 5 s after one (default 50;
                              0: only at the end)
  MURLO_MEASURE_SETTLE        seconds a program is left alone after its page loaded (default 40:
                              murlo's update thread makes its first check 30 s after start)
  MURLO_MEASURE_EARLIER_BIN   an earlier build of murlo (a copy of its binary) measured in the
                              same runs, before this one, with its own medians printed first
  MURLO_MEASURE_SMAPS         1: the biggest mappings of every process after the captures
  MURLO_E2E_WM                xfwm4 (default): both programs run under a compositing window
                              manager, as on users' desktops (bar and toast are see-through
                              there); none: on the bare X server (bar and toast opaque)
"""

import os
import statistics
import subprocess
import sys
import time

import e2e
from e2e import (Context, Desktop, Failure, Windows, cpu_ticks, key, outbox_empty, type_text,
                 wait_for)
from process_memory import comm, own_kib, process_tree, rollup, started_at
from standin import StandIn

BARE = os.environ["MURLO_BARE_BIN"]
RUNS = int(os.environ.get("MURLO_MEASURE_RUNS", "5"))
CPU_SECONDS = float(os.environ.get("MURLO_MEASURE_CPU_SECONDS", "60"))
CAPTURES = int(os.environ.get("MURLO_MEASURE_CAPTURES", "200"))
KINDS = os.environ.get("MURLO_MEASURE_KINDS", "both")  # text, voice or both
SMAPS = os.environ.get("MURLO_MEASURE_SMAPS") == "1"
STEP = int(os.environ.get("MURLO_MEASURE_STEP", "50"))
SETTLE = float(os.environ.get("MURLO_MEASURE_SETTLE", "40"))
AFTER_CAPTURES = 10.0


def tree_memory(root):
    """The tree's PSS and its anonymous and shared-memory part in KiB (the part that is the
    program's own: the PSS of library files also depends on what else on the machine maps them),
    and one line per process (oldest first)."""
    pids = sorted(process_tree(root), key=started_at)
    total = own = 0
    lines = []
    for pid in pids:
        r = rollup(pid)
        pss = r.get("Pss", 0)
        total += pss
        own += own_kib(r)
        lines.append(f"    {comm(pid):<18} pid {pid:<7} PSS {pss / 1024:7.1f} MiB "
                     f"(anon {r.get('Pss_Anon', 0) / 1024:6.1f}, "
                     f"file {r.get('Pss_File', 0) / 1024:6.1f}, "
                     f"shmem {r.get('Pss_Shmem', 0) / 1024:6.1f}) "
                     f"RSS {r.get('Rss', 0) / 1024:7.1f} MiB")
    return (total, own), lines


def own_by_process(root):
    """Each process's anonymous and shared memory in MiB, oldest first, on one line."""
    parts = []
    for pid in sorted(process_tree(root), key=started_at):
        parts.append(f"{comm(pid)} {own_kib(rollup(pid)) / 1024:.1f}")
    return ", ".join(parts)


def biggest_mappings(root, count=8):
    """The mappings with the most PSS in each process of the tree, for finding where it goes."""
    lines = []
    for pid in sorted(process_tree(root), key=started_at):
        maps = []
        try:
            with open(f"/proc/{pid}/smaps") as f:
                name = ""
                for line in f:
                    parts = line.split()
                    if "-" in parts[0] and not parts[0].endswith(":"):
                        name = parts[5] if len(parts) > 5 else "[anon]"
                    elif parts[0] == "Pss:":
                        maps.append((int(parts[1]), name))
        except OSError:
            continue
        totals = {}
        for kib, name in maps:
            totals[name] = totals.get(name, 0) + kib
        top = sorted(totals.items(), key=lambda item: -item[1])[:count]
        lines.append(f"    {comm(pid)} pid {pid}: " +
                     ", ".join(f"{name} {kib / 1024:.1f}" for name, kib in top))
    return lines


def context_switches(pids):
    """Per thread: (pid, tid) -> context switches so far."""
    counts = {}
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    counts[(pid, task)] = sum(
                        int(line.split()[1]) for line in f
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            except OSError:
                continue
    return counts


def quiet_cpu(root):
    """CPU seconds and context switches of the tree over CPU_SECONDS of rest, and one line per
    process. Threads that started in that time count from zero."""
    tree = process_tree(root)
    ticks = {pid: cpu_ticks([pid]) for pid in tree}
    switches = context_switches(tree)
    time.sleep(CPU_SECONDS)
    tree |= process_tree(root)
    hz = os.sysconf("SC_CLK_TCK")
    now = context_switches(tree)
    lines = []
    for pid in sorted(tree, key=started_at):
        used = (cpu_ticks([pid]) - ticks.get(pid, 0)) / hz
        switched = sum(n - switches.get(k, 0) for k, n in now.items() if k[0] == pid)
        lines.append(f"    {comm(pid):<18} pid {pid:<7} CPU {used:5.2f} s, {switched} switches")
    total_cpu = (cpu_ticks(tree) - sum(ticks.values())) / hz
    return total_cpu, sum(n - switches.get(k, 0) for k, n in now.items()), lines


def measure_bare(ctx):
    url = f"https://localhost:{e2e.PORT}/"
    log = open(os.path.join(e2e.WORK, "bare.out"), "w+")
    proc = subprocess.Popen([BARE, url], stdout=log, stderr=subprocess.DEVNULL, cwd=e2e.WORK)
    try:
        def ready():
            log.seek(0)
            return "ready" in log.read()
        wait_for(ready, 60, "the bare window's page", 0.1)
        time.sleep(SETTLE)
        pss, lines = tree_memory(proc.pid)
        cpu, switches, cpu_lines = quiet_cpu(proc.pid)
        return pss, lines + cpu_lines, cpu, switches
    finally:
        for pid in sorted(process_tree(proc.pid), reverse=True):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        proc.wait(10)
        log.close()


def see_toast(ctx):
    """Waits for the toast a capture shows. It stays up for a few seconds only; on a loaded
    machine the glimpse can be missed, which is counted and reported rather than ending the
    measurement (the capture itself is checked at the web application)."""
    global missed_toasts
    try:
        ctx.windows.learn_toast()
    except Failure:
        if ctx.windows.toast is None:
            raise
        missed_toasts += 1
        print(f"    (the toast was not seen after a capture; {missed_toasts} so far)", flush=True)


missed_toasts = 0


def capture_text(ctx, n):
    text = f"Murl number {n}"
    mark = ctx.standin.mark()
    ctx.submit_text(text)
    see_toast(ctx)
    found = ctx.standin.wait_event(lambda e, p: e == "capture_text" and p.get("text") == text,
                                   20, mark)
    if found is None:
        raise Failure(f"capture {n} never reached the web application")


def capture_voice(ctx, n):
    # The microphone opens after the bar shows; on a busy machine a recording can come out
    # shorter than the shortest kept one, and the bar then drops it: that one is done again.
    for _ in range(3):
        mark = ctx.standin.mark()
        key("alt+shift+v")
        wait_for(lambda: ctx.windows.visible(ctx.windows.bar), 10, "the bar recording")
        time.sleep(1.8)
        key("alt+shift+v")
        found = ctx.standin.wait_event(lambda e, p: e == "capture_voice", 15, mark)
        if found is not None:
            see_toast(ctx)
            return
        key("Escape")
        wait_for(lambda: not ctx.windows.visible(ctx.windows.bar), 10, "the bar to hide")
    raise Failure(f"voice capture {n} never reached the web application")


def measure_murlo(ctx):
    ctx.start_program()
    try:
        time.sleep(SETTLE)
        pid = ctx.program.pid
        rest, rest_lines = tree_memory(pid)
        cpu, switches, cpu_lines = quiet_cpu(pid)
        print(f"murlo at rest {rest[0] / 1024:.1f} MiB (own {rest[1] / 1024:.1f}), CPU {cpu:.2f} s, {switches} context switches",
              flush=True)
        print("\n".join(rest_lines + cpu_lines), flush=True)
        after, after_lines, steps = None, [], []
        if CAPTURES > 0:
            # The bar is learnt from the first text capture; voice captures follow it.
            for n in range(CAPTURES):
                if STEP > 0 and n > 0 and n % STEP == 0:
                    time.sleep(5)
                    step, _ = tree_memory(pid)
                    steps.append((n, step))
                    print(f"  after {n} captures: {step[0] / 1024:.1f} MiB (own {step[1] / 1024:.1f}:"
                          f" {own_by_process(pid)})", flush=True)
                if KINDS == "text" or (KINDS != "voice" and n % 2 == 0) or ctx.windows.bar is None:
                    capture_text(ctx, n)
                else:
                    capture_voice(ctx, n)
            wait_for(outbox_empty, 60, "every capture delivered", 0.2)
            time.sleep(AFTER_CAPTURES)
            after, after_lines = tree_memory(pid)
            if SMAPS:
                after_lines += biggest_mappings(pid)
        return rest, rest_lines, cpu, switches, after, after_lines, steps
    finally:
        ctx.program.stop()
        ctx.program = None
        wait_for(lambda: not e2e.murlo_windows(), 10, "murlo's windows to go")


def summary(rows, name):
    """The medians of the runs' ratios for one build of murlo; rows as measure() gives them."""
    def med(index, other, part=None):
        def value(row, i):
            return row[i][part] if part is not None else row[i]
        return statistics.median(value(row, index) / max(value(row, other), 1e-9) for row in rows)

    def mib(index, part):
        return statistics.median(row[index][part] for row in rows) / 1024

    print(f"{name}, medians of {len(rows)} runs, each ratio taken within its run:")
    print(f"memory at rest (PSS, process trees): murlo {mib(1, 0):.1f} MiB, bare WebKitGTK window "
          f"{mib(0, 0):.1f} MiB, ratio {med(1, 0, 0):.2f}x (goal <= 1.2x); anonymous and shared "
          f"memory only: {mib(1, 1):.1f} against {mib(0, 1):.1f} MiB, ratio {med(1, 0, 1):.2f}x")
    if all(r[2] is not None for r in rows):
        print(f"memory {AFTER_CAPTURES:.0f} s after {CAPTURES} captures: {mib(2, 0):.1f} MiB, ratio "
              f"to murlo at rest {med(2, 1, 0):.2f}x (goal <= 1.1x); anonymous and shared memory "
              f"only: {mib(2, 1):.1f} MiB, ratio {med(2, 1, 1):.2f}x")
    counts = [n for n, _ in rows[0][7]]
    if counts and all([n for n, _ in row[7]] == counts for row in rows):
        print("on the way (5 s after a capture), ratio to murlo at rest: " + ", ".join(
            f"{n} captures {statistics.median(row[7][i][1][0] / max(row[1][0], 1) for row in rows):.2f}x"
            f" (own {statistics.median(row[7][i][1][1] / max(row[1][1], 1) for row in rows):.2f}x)"
            for i, n in enumerate(counts)))
    print(f"CPU at rest over {CPU_SECONDS:.0f} s: murlo {statistics.median(r[4] for r in rows):.2f} s,"
          f" bare window {statistics.median(r[3] for r in rows):.2f} s, ratio {med(4, 3):.2f}x "
          f"(goal <= 1.5x); context switches {statistics.median(r[6] for r in rows):.0f} against "
          f"{statistics.median(r[5] for r in rows):.0f}")


def main():
    os.makedirs(e2e.OUT, exist_ok=True)
    # An earlier build measured in the same runs, after the bare window and before this one, so
    # that a change is judged against the same machine load.
    builds = [("this build", e2e.BIN)]
    if os.environ.get("MURLO_MEASURE_EARLIER_BIN"):
        builds.insert(0, ("the earlier build", os.environ["MURLO_MEASURE_EARLIER_BIN"]))
    ctx = Context()
    ctx.standin = StandIn(e2e.PORT, os.environ["MURLO_E2E_CERT"], os.environ["MURLO_E2E_KEY"])
    ctx.standin.start()
    ctx.desktop = Desktop()
    ctx.desktop.start()
    print("under a compositing window manager" if ctx.desktop.window_manager
          else "on a bare X server, no window manager", flush=True)
    rows = {name: [] for name, _ in builds}
    try:
        for run in range(1, RUNS + 1):
            bare, bare_lines, bare_cpu, bare_switches = measure_bare(ctx)
            print(f"run {run}: bare window {bare[0] / 1024:.1f} MiB (own {bare[1] / 1024:.1f}), "
                  f"CPU {bare_cpu:.2f} s, {bare_switches} context switches", flush=True)
            print("\n".join(bare_lines), flush=True)
            for name, binary in builds:
                e2e.BIN = binary
                print(f"run {run}, {name}:", flush=True)
                ctx.windows = Windows()
                rest, rest_lines, cpu, switches, after, after_lines, steps = measure_murlo(ctx)
                rows[name].append((bare, rest, after, bare_cpu, cpu, bare_switches, switches, steps))
                if after is not None:
                    print(f"run {run}, {name}: murlo {AFTER_CAPTURES:.0f} s after {CAPTURES} "
                          f"captures {after[0] / 1024:.1f} MiB (own {after[1] / 1024:.1f})",
                          flush=True)
                    print("\n".join(after_lines), flush=True)
    finally:
        if ctx.program is not None:
            ctx.program.stop()
        ctx.desktop.stop()
        ctx.standin.stop()

    for name, _ in builds:
        print()
        summary(rows[name], name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
