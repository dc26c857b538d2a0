"""Runs that end by a signal, and runs that write the same output. A run is held
mid-conversion by a standard output that is a small pipe nobody reads, or at a
lock that the test holds; the test waits for that state, never for a time."""

import fcntl
import os
import signal
import subprocess
import unittest

from harness import (ENDING_SIGNALS, FROM, RUN_DEADLINE, SEP, SMALL_PIPE, STAGING, asleep, converted, files,
                     flock_waits, HeldRun, is_the_staging_file, named, QuormigTest, read_to_end, snapshot,
                     wait_for, waits_for_lock)
# A run must end as soon as one of them comes; the deadline is for a run that
# does not.
ENDS_AT_ONCE = 30


def many_messages(count, tag=b"x"):
    """A mailbox of count messages of about 520 bytes, and its mbox. Its dots
    alone overflow a small pipe many times."""
    assert count > 4 * SMALL_PIPE
    body = tag * 500
    source = (SEP + b"\nSubject: n\r\n\r\n" + body + b"\r\n") * count
    return source, (FROM + b"Subject: n\n\n" + body + b"\n\n") * count


def dots_only(data):
    return data == b"." * len(data)


class SignalTests(QuormigTest):
    def test_a_signal_mid_conversion_leaves_only_the_source(self):
        source, _ = many_messages(20000)
        for signo in ENDING_SIGNALS:
            with self.subTest(signal=signo.name):
                self.new_dir()
                self.write("inbox.i", source)
                before = snapshot(self.dir)
                run = HeldRun(self, "inbox.i")
                run.wait_until_stopped(self.path("inbox.mbx"), self.path(STAGING))
                self.assertGreater(os.path.getsize(self.path("inbox.mbx")), 0,
                                   "the run is held with part of its output written")
                run.proc.send_signal(signo)
                status, out = run.finish(ENDS_AT_ONCE)
                self.assertEqual(status, -signo)
                self.assertTrue(out.startswith(named("inbox.mbx")), out[:200])
                self.assertTrue(dots_only(out[len(named("inbox.mbx")):]), out[:200])
                self.assertEqual(snapshot(self.dir), before)

    def test_a_signal_removes_what_the_run_made_below_path_max(self):
        # The working directory lies deeper than PATH_MAX, 25 levels of
        # 250-byte names, where no path to the output can be built, and the
        # output name is the user's own link to a file that does not exist
        # yet. The run creates that file through the link; a signal mid-run
        # must remove it, and leave the link.
        source, _ = many_messages(20000)
        # No path reaches below PATH_MAX, so the tree goes by a removal that
        # walks it by descriptors, before the test's directory does.
        self.addCleanup(subprocess.run, ["rm", "-rf", "--", "a" * 250], cwd=self.dir, check=False)
        fd = os.open(self.dir, os.O_DIRECTORY)
        for level in range(25):
            name = chr(ord("a") + level) * 250
            os.mkdir(name, dir_fd=fd)
            deeper = os.open(name, os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
        self.addCleanup(os.close, fd)
        self.assertGreater(25 * 251, os.pathconf("/", "PC_PATH_MAX"))
        with open(os.open("big.i", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as f:
            f.write(source)
        os.symlink("target.mbx", "big.mbx", dir_fd=fd)
        run = HeldRun(self, "big.i", preexec=lambda: os.fchdir(fd))
        wait_for(lambda: asleep(run.proc.pid), "the run to stop at its full standard output", proc=run.proc,
                 stdout_fd=run.read_end)
        self.assertIn("target.mbx", os.listdir(fd), "the run is held with its output created")
        run.proc.send_signal(signal.SIGTERM)
        status, _ = run.finish(ENDS_AT_ONCE)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertEqual(sorted(os.listdir(fd)), ["big.i", "big.mbx"])
        self.assertEqual(os.readlink("big.mbx", dir_fd=fd), "target.mbx")

    def test_a_signal_ignored_by_the_caller_stays_ignored(self):
        # As under nohup for SIGHUP: the signal comes mid-conversion, and the
        # run goes on.
        source, mbox = many_messages(20000)
        for signo in ENDING_SIGNALS:
            with self.subTest(signal=signo.name):
                self.new_dir()
                self.write("inbox.i", source)
                run = HeldRun(self, "inbox.i", preexec=lambda s=signo: signal.signal(s, signal.SIG_IGN))
                run.wait_until_stopped(self.path("inbox.mbx"), self.path(STAGING))
                run.proc.send_signal(signo)
                self.assertEqual(run.finish(), (0, converted("inbox.mbx", 20000)))
                self.assert_same_bytes(self.read("inbox.mbx"), mbox)
                self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])

    def test_a_signal_during_a_lock_wait_leaves_the_other_runs_files(self):
        # The test plays the run that holds the lock; its file must stay as it was.
        # (label, file the lock is on, what the waiting run has printed)
        cases = [
            ("staging lock", STAGING, named("inbox.mbx") + b"."),
            ("output lock", "inbox.mbx", named("inbox.mbx")),
        ]
        for label, locked, printed in cases:
            for signo in ENDING_SIGNALS:
                with self.subTest(label, signal=signo.name):
                    self.new_dir()
                    self.write("inbox.i", SEP + b"\nhello\r\n")
                    self.write(locked, b"the other run's message\n", mode=0o600)
                    holder = os.open(self.path(locked), os.O_RDWR)
                    self.addCleanup(os.close, holder)
                    fcntl.flock(holder, fcntl.LOCK_EX)
                    before = snapshot(self.dir)
                    proc = self.start_quormig("inbox.i")
                    wait_for(lambda: flock_waits(proc.pid), "the run to wait for a lock", proc=proc)
                    self.assertTrue(waits_for_lock(proc.pid, self.path(locked)))
                    proc.send_signal(signo)
                    result = self.finish_ended_by(proc, signo, timeout=ENDS_AT_ONCE)
                    self.assertEqual((result.status, result.stdout), (-signo, printed))
                    self.assertEqual(snapshot(self.dir), before)


    def test_a_signal_ends_a_run_whose_output_fifo_waits_for_a_reader(self):
        self.write("inbox.i", SEP + b"\nhello\r\n")
        os.mkfifo(self.path("inbox.mbx"))
        before = snapshot(self.dir)
        for signo in ENDING_SIGNALS:
            with self.subTest(signal=signo.name):
                proc = self.start_quormig("inbox.i")
                wait_for(lambda: asleep(proc.pid), "the run to wait for a reader", proc=proc)
                proc.send_signal(signo)
                result = self.finish_ended_by(proc, signo, timeout=ENDS_AT_ONCE)
                self.assertEqual((result.status, result.stdout), (-signo, named("inbox.mbx")))
                self.assertEqual(snapshot(self.dir), before)


class DoneLineTests(QuormigTest):
    def test_the_staging_file_is_gone_before_done_is_written(self):
        # The run's console takes all but its last line, "Done.", and then
        # blocks. By then the run's claim on the directory must be given up:
        # its staging file removed and unlocked, so that a second run in the
        # directory converts meanwhile instead of waiting on the first's
        # console.
        source = SEP + b"\nhello\r\n" + SEP + b"\n"
        self.write("inbox.i", source)
        self.write("other.i", source)
        shown = named("inbox.mbx") + b".."
        first = HeldRun(self, "inbox.i", prefill=b"x" * (SMALL_PIPE - len(shown) - 2))
        first.wait_until_stopped(self.path("inbox.mbx"))
        self.assertNotIn(STAGING, files(self.dir))
        second = self.run_quormig("other.i", timeout=RUN_DEADLINE)
        self.assertEqual((second.status, second.stdout), (0, converted("other.mbx", 2)))
        status, out = first.finish()
        self.assertEqual((status, out[SMALL_PIPE - len(shown) - 2:]), (0, converted("inbox.mbx", 2)))
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx", "other.i", "other.mbx"])


class SharedOutputTests(QuormigTest):
    """Two runs whose sources give one output name. The first is held
    mid-conversion; the second starts on the same output and must wait for it."""

    FIRST_SOURCE, FIRST_MBOX = many_messages(20000, b"1")
    SECOND_SOURCE = SEP + b"\nsecond\r\n" + SEP + b"\nrun\r\n"
    SECOND_MBOX = FROM + b"second\n\n" + FROM + b"run\n\n"

    def start_second_behind_first(self, second_source, cwd=None, first_source="x.i", first_cwd=None):
        """Sources and directories are relative to the test's directory, where
        the output x.mbx is; None is the test's directory itself."""
        self.write("x.i", self.FIRST_SOURCE)
        self.write("x.o", self.SECOND_SOURCE)
        os.mkdir(self.path("sub"))
        first = HeldRun(self, first_source, cwd=self.path(first_cwd) if first_cwd else None)
        first.wait_until_stopped(self.path("x.mbx"), self.path(first_cwd or "", STAGING))
        second = self.start_quormig(second_source, cwd=self.path(cwd) if cwd else None)
        wait_for(lambda: flock_waits(second.pid), "the second run to wait for a lock", proc=second)
        self.assertTrue(waits_for_lock(second.pid, self.path("x.mbx")),
                        "the second run waits for the output's lock")
        return first, second

    def test_the_second_run_replaces_the_first_runs_output_whole(self):
        # (label, the second run's source and directory, its output name,
        # what it converts to, its dots). From another directory, the two runs
        # do not share a staging file either.
        cases = [
            ("x.o beside x.i", "x.o", None, "x.mbx", self.SECOND_MBOX, 2),
            ("the same source through another path", "../x.i", "sub", "../x.mbx",
             self.FIRST_MBOX, 20000),
        ]
        for label, source, cwd, output, expected, dots in cases:
            with self.subTest(label):
                self.new_dir()
                first, second = self.start_second_behind_first(source, cwd)
                self.assertEqual(first.finish(), (0, converted("x.mbx", 20000)))
                result = self.finish(second)
                self.assertEqual((result.status, result.stdout), (0, converted(output, dots)))
                self.assert_same_bytes(self.read("x.mbx"), expected)
                self.assertEqual(files(self.dir), ["x.i", "x.mbx", "x.o"])

    def test_an_output_removed_during_the_wait_is_made_anew(self):
        # The first run is ended while the second waits: it removes its output,
        # and the second, once the lock is its own, must write a new file at
        # the name, not the one that has lost it.
        first, second = self.start_second_behind_first("x.o")
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.finish(ENDS_AT_ONCE)[0], -signal.SIGTERM)
        result = self.finish(second)
        self.assertEqual((result.status, result.stdout), (0, converted("x.mbx", 2)))
        self.assertEqual(files(self.dir), ["x.i", "x.mbx", "x.o"])
        self.assertEqual(self.read("x.mbx"), self.SECOND_MBOX)

    def test_a_link_to_the_staging_file_made_during_the_wait_is_refused(self):
        # The first run works from sub, so that its staging file is there; while
        # the second waits, the staging name here becomes a hard link to the
        # output. The second run must look again once the lock is its own, and
        # leave the first run's finished output alone.
        first, second = self.start_second_behind_first("x.o", first_source="../x.i", first_cwd="sub")
        os.link(self.path("x.mbx"), self.path(STAGING))
        self.assertEqual(first.finish(), (0, converted("../x.mbx", 20000)))
        result = self.finish(second)
        self.assertEqual((result.status, result.stdout),
                         (1, named("x.mbx") + is_the_staging_file("x.mbx")))
        self.assert_same_bytes(self.read("x.mbx"), self.FIRST_MBOX)
        self.assertEqual(files(self.dir), [STAGING, "x.i", "x.mbx", "x.o"])

    def test_a_waiting_run_that_is_ended_leaves_the_first_runs_output(self):
        first, second = self.start_second_behind_first("x.o")
        second.send_signal(signal.SIGTERM)
        result = self.finish_ended_by(second, signal.SIGTERM, timeout=ENDS_AT_ONCE)
        self.assertEqual((result.status, result.stdout), (-signal.SIGTERM, named("x.mbx")))
        self.assertEqual(first.finish(), (0, converted("x.mbx", 20000)))
        self.assert_same_bytes(self.read("x.mbx"), self.FIRST_MBOX)
        self.assertEqual(files(self.dir), ["x.i", "x.mbx", "x.o"])


if __name__ == "__main__":
    unittest.main()
