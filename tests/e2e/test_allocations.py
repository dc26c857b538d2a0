"""No run allocates: from its start to its exit, the program makes no call to
malloc, calloc, realloc or their kin, nor to operator new, whether it converts
a mailbox of several messages or ends on an error or a signal. The allocation
counter (QUORMIG_ALLOC_COUNT, preloaded into the binary) reports every such
call, and a report that says it was loaded and nothing more is the proof."""

import os
import signal
import subprocess
import sys
import unittest

from harness import (BINARY, FROM, MIB, SEP, STAGING, TIMEOUT, TITLE, USAGE, QuormigTest, asleep, converted,
                     could_not_be_written, does_not_exist, named, not_valid, small_pipe, wait_for)

COUNTER = os.environ.get("QUORMIG_ALLOC_COUNT", "")

# Several messages, one of them larger than the program's buffers together,
# so that the run reads, scans and writes many times over.
_LINE = b"y" * 78
MESSAGES = [b"Subject: one\r\n\r\nbody\r\n", b"From here on\r\n", b"",
            (_LINE + b"\r\n") * (3 * MIB // 80), b"last, no line end"]
MAILBOX = b"".join(SEP + b" separator\r\n" + m for m in MESSAGES)
MBOX = b"".join(FROM + m.replace(b"\r\n", b"\n") + b"\n" for m in MESSAGES)


class AllocationTests(QuormigTest):
    def setUp(self):
        super().setUp()
        self.preloaded_library("QUORMIG_ALLOC_COUNT", "the allocation counter")
        self.report = self.path("allocations")

    def env(self):
        return dict(os.environ, LD_PRELOAD=COUNTER, QUORMIG_ALLOC_REPORT=self.report)

    def reported(self):
        with open(self.report, "rb") as f:
            return f.read()

    def run_counted(self, *args, cwd):
        proc = subprocess.run([BINARY, *args], cwd=cwd, env=self.env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT, check=False)
        self.assertEqual(proc.stderr, b"", "nothing may be written to stderr")
        return proc.returncode, proc.stdout

    def test_the_counter_reports_a_program_that_allocates(self):
        # Python allocates as it starts: the counter must see it, or an empty
        # report from the program would prove nothing.
        subprocess.run([sys.executable, "-c", "pass"], env=self.env(), check=True, timeout=TIMEOUT)
        lines = self.reported().splitlines()
        self.assertIn(b"loaded", lines)
        self.assertTrue(any(line.startswith(b"malloc ") for line in lines), lines[:5])

    def test_no_run_allocates(self):
        def several_messages(cwd):
            self.write("w/inbox.i", MAILBOX)
            return ("inbox.i",), (0, converted("inbox.mbx", len(MESSAGES)))

        def files_there_already(cwd):
            # The claim's other path: an output and a stale staging file that
            # are judged, opened again, locked and emptied.
            self.write("w/inbox.i", MAILBOX)
            self.write("w/inbox.mbx", b"old\n")
            self.write(f"w/{STAGING}", b"stale\n", mode=0o644)
            return ("inbox.i",), (0, converted("inbox.mbx", len(MESSAGES)))

        def no_argument(cwd):
            return (), (1, TITLE + USAGE)

        def missing_source(cwd):
            return ("inbox.i",), (1, TITLE + does_not_exist("inbox.i"))

        def invalid_source(cwd):
            self.write("w/inbox.i", b"no separator line\r\n")
            return ("inbox.i",), (1, TITLE + not_valid("inbox.i"))

        def failed_write(cwd):
            self.write("w/inbox.i", MAILBOX)
            os.symlink("/dev/full", os.path.join(cwd, "inbox.mbx"))
            # The first write, of a full output buffer, fails inside the large
            # message, after the dots of the separator lines before it.
            return ("inbox.i",), (1, named("inbox.mbx") + b"....\n" + could_not_be_written("inbox.mbx"))

        for label, case in (("several messages", several_messages), ("files there already", files_there_already),
                            ("no argument", no_argument),
                            ("a missing source", missing_source), ("an invalid source", invalid_source),
                            ("a failed write", failed_write)):
            with self.subTest(label):
                self.new_dir()
                self.report = self.path("allocations")
                cwd = self.path("w")
                os.mkdir(cwd)
                args, expected = case(cwd)
                self.assertEqual(self.run_counted(*args, cwd=cwd), expected)
                self.assertEqual(self.reported(), b"loaded\n", "the run's allocations")
                if label in ("several messages", "files there already"):
                    self.assertEqual(self.read("w/inbox.mbx"), MBOX)

    def test_a_run_ended_by_a_signal_allocates_nothing(self):
        # Its standard output a small pipe that nobody reads, the run stops at
        # its first dots, mid-conversion, and is ended there.
        self.write("inbox.i", (SEP + b"\r\nsmall\r\n") * 20000)
        read_end, write_end = small_pipe()
        self.addCleanup(os.close, read_end)
        proc = subprocess.Popen([BINARY, "inbox.i"], cwd=self.dir, env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=write_end, stderr=subprocess.PIPE)
        os.close(write_end)
        self.addCleanup(proc.wait)
        wait_for(lambda: asleep(proc.pid) and os.path.exists(self.path("inbox.mbx")),
                 "the run to stop at its full standard output", proc=proc, stdout_fd=read_end)
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual((proc.returncode, err), (-signal.SIGTERM, b""))
        self.assertEqual(sorted(os.listdir(self.dir)), ["allocations", "inbox.i"])
        self.assertEqual(self.reported(), b"loaded\n", "the run's allocations")


if __name__ == "__main__":
    unittest.main()
