#!/usr/bin/env python3
"""run-limited on small programs that behave as a hung test may: they ignore SIGTERM and leave
a process behind in a session of its own. Each case must end in time, say which test was
running, and leave nothing running."""
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUN_LIMITED = pathlib.Path(__file__).with_name("run-limited")

# A test program: prints its lines, starts a process in a new session that would run for ever
# (its pid goes to LEFT), ignores SIGTERM if told, then runs for ever or exits with STATUS.
PROGRAM = textwrap.dedent("""
    import os, signal, subprocess, sys, time
    lines, left, ignore_term, status = sys.argv[1], sys.argv[2], sys.argv[3] == "1", sys.argv[4]
    if ignore_term:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    stray = subprocess.Popen(["sleep", "1000"], start_new_session=True)
    with open(left, "w") as f:
        f.write(str(stray.pid))
    for line in lines.split("|"):
        print(line, flush=True)
    if status == "hang":
        while True:
            time.sleep(1000)
    sys.exit(int(status))
""")


class RunLimitedTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.work = pathlib.Path(self.folder.name)
        self.left = self.work / "left"
        self.output = self.work / "out"

    def tearDown(self):
        self.folder.cleanup()

    def command(self, lines, status, ignore_term=True, limit=1):
        return [str(RUN_LIMITED), "--limit", str(limit), "--grace", "1", "--output",
                str(self.output), "--", sys.executable, "-c", PROGRAM, "|".join(lines),
                str(self.left), "1" if ignore_term else "0", status]

    def assert_nothing_left(self):
        pid = int(self.left.read_text() or 0)
        self.assertFalse(os.path.exists(f"/proc/{pid}"), "the process it left is still there")

    def test_a_hung_test_is_named_and_ended_with_what_it_started(self):
        cases = [
            # GoogleTest's lines: the last test started and not finished.
            (["[ RUN      ] Suite.Passes", "[       OK ] Suite.Passes (1 ms)",
              "[ RUN      ] Suite.Hangs"], "Suite.Hangs"),
            # The end-to-end harness's, names with spaces and colons.
            (["RUN portal: a first case", "PASS portal: a first case (1.0 s)",
              "RUN a case: that hangs"], "a case: that hangs"),
            (["RUN failing", "FAIL failing: no window"], "(between tests)"),
        ]
        for lines, named in cases:
            with self.subTest(named=named):
                # Ended once its last line is out (as a run's own limit ends it), it ignores
                # the SIGTERM and is killed after the grace.
                limited = subprocess.Popen(self.command(lines, "hang", limit=600),
                                           stdout=subprocess.PIPE)
                for line in lines:
                    self.assertEqual(limited.stdout.readline().decode(), line + "\n")
                limited.send_signal(signal.SIGTERM)
                rest = limited.communicate(timeout=60)[0].decode()
                self.assertEqual(limited.returncode, 128 + signal.SIGTERM)
                self.assertEqual(rest, f"ENDED {named}: SIGTERM came; the test program is "
                                       "ended\n")
                self.assertEqual(self.output.read_text(), "\n".join(lines) + "\n" + rest)
                self.assert_nothing_left()

    def test_a_limit_that_runs_out_ends_everything(self):
        done = subprocess.run(self.command(["[ RUN      ] Suite.Hangs"], "hang"),
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 124, done.stderr)
        # Which test it names depends on how far the program got in its second.
        last = done.stdout.decode().splitlines()[-1]
        self.assertTrue(last.startswith("TIMEOUT "), last)
        self.assertTrue(last.endswith(": the limit of 1 s ran out; the test program is ended"),
                        last)
        if self.left.exists():  # the program got as far as starting it
            self.assert_nothing_left()

    def test_a_program_that_ends_in_time_keeps_its_status_and_leaves_nothing(self):
        for status in ("0", "3"):
            with self.subTest(status=status):
                done = subprocess.run(
                    self.command(["[ RUN      ] A.B", "[       OK ] A.B (0 ms)"], status,
                                 limit=60),
                    capture_output=True, timeout=60)
                self.assertEqual(done.returncode, int(status), done.stderr)
                self.assertEqual(done.stdout, b"[ RUN      ] A.B\n[       OK ] A.B (0 ms)\n")
                self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
