"""Runs that overlap: a run killed part way and the run after it, and several
runs sharing one directory and so one staging file."""

import fcntl
import hashlib
import os
import signal
import unittest

from harness import (FROM, LARGE, MIB, SEP, SHOWN, STAGING, HeldRun, QuormigTest, converted, files, flock_waits, named,
                     read_for, sha256_file, wait_for)


def big_message(letter, size):
    """A message of size bytes of CR LF lines of one letter, and its record."""
    line = bytes([letter]) * 98
    count = size // (len(line) + 2)
    return SEP + b"\n" + (line + b"\r\n") * count, FROM + (line + b"\n") * count + b"\n"


class RunAfterKilledRunTests(QuormigTest):
    def test_run_after_a_killed_run_completes(self):
        # Messages larger than the program's buffers, with a long row of empty
        # messages in the middle, whose dots fill the small pipe that is the
        # first run's standard output: it stops there, part way, with most of
        # the messages before that row written, until it is killed. The next
        # run finds that output and the staging file the killed run left.
        empty_messages = 20_000
        digest = hashlib.sha256()
        expected_size = 0
        dots = 0
        with open(self.path("inbox.i"), "wb") as source:
            for i in range(20):
                if i == 10:
                    source.write((SEP + b"\n") * empty_messages)
                    digest.update((FROM + b"\n") * empty_messages)
                    expected_size += len(FROM + b"\n") * empty_messages
                    dots += empty_messages
                message, record = big_message(ord("a") + i, MIB // 2)
                source.write(message)
                digest.update(record)
                expected_size += len(record)
                dots += 1

        first = HeldRun(self, "inbox.i")
        first.wait_until_stopped(self.path("inbox.mbx"), self.path(STAGING))
        self.assertGreater(os.path.getsize(self.path("inbox.mbx")), 0, "the first run is held with output written")
        first.proc.send_signal(signal.SIGKILL)
        self.assertEqual(first.finish()[0], -signal.SIGKILL)
        self.assertLess(os.path.getsize(self.path("inbox.mbx")), expected_size)
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx", STAGING])

        result = self.run_quormig("inbox.i")
        self.assertEqual((result.status, result.stdout), (0, converted("inbox.mbx", dots)))
        self.assertEqual(os.path.getsize(self.path("inbox.mbx")), expected_size)
        self.assertEqual(sha256_file(self.path("inbox.mbx")), digest.hexdigest())
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])


class ConcurrentRunTests(QuormigTest):
    def test_runs_in_one_directory_share_the_staging_file_safely(self):
        # Each source has its own letters, so a message that strays into another
        # run's output shows.
        runs = 6
        expected = {}
        for i in range(runs):
            parts = [big_message(ord("A") + i, LARGE + MIB // 8),
                     (SEP + b"\nrun " + str(i).encode() + b"\n", FROM + b"run " + str(i).encode()
                      + b"\n\n"),
                     big_message(ord("a") + i, LARGE + MIB // 4)]
            self.write(f"src{i}.i", b"".join(p[0] for p in parts))
            expected[i] = b"".join(p[1] for p in parts)

        procs = [self.start_quormig(f"src{i}.i") for i in range(runs)]
        for i, proc in enumerate(procs):
            with self.subTest(run=i):
                result = self.finish(proc)
                self.assertEqual((result.status, result.stdout), (0, converted(f"src{i}.mbx", 3)))
                self.assert_same_bytes(self.read(f"src{i}.mbx"), expected[i])
        self.assertEqual(files(self.dir),
                         sorted([f"src{i}.i" for i in range(runs)] + [f"src{i}.mbx" for i in range(runs)]))

    def test_many_runs_started_together_each_wait_their_turn(self):
        # Each run that waits for the staging file finds it removed by the run
        # before it when that one ends: waiting its turn must not use up the
        # tries that a name changing under the run is given. 20 and 50 runs of
        # a few MiB each, each on its own source (links to one file), started
        # together in one directory, three times in a row; then 20 runs on one
        # source, which take turns at its output too. The test holds the
        # staging file until every run waits for it, as a run before them
        # would, then removes it and lets it go: they all queue at once.
        message, record = big_message(ord("q"), 2 * MIB)
        cases = [(runs, f"{runs} runs, each on its own source, round {round_}") for runs in (20, 50)
                 for round_ in range(3)] + [(20, "20 runs on one source")]
        for runs, label in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("m.i", message)
                one_source = label.endswith("one source")
                names = ["m"] * runs if one_source else [f"m{i}" for i in range(runs)]
                for name in set(names) - {"m"}:
                    os.link(self.path("m.i"), self.path(f"{name}.i"))
                first = os.open(self.path(STAGING), os.O_RDWR | os.O_CREAT, 0o600)
                fcntl.flock(first, fcntl.LOCK_EX)
                procs = [self.start_quormig(f"{name}.i") for name in names]
                held = os.fstat(first).st_ino
                if one_source:
                    # Whichever run locks the output first goes on to the staging
                    # file; the others wait for the output, behind it.
                    wait_for(lambda: any(held in flock_waits(proc.pid) for proc in procs),
                             "a run to wait for the staging file")
                else:
                    for proc in procs:
                        wait_for(lambda: held in flock_waits(proc.pid), "every run to wait for the staging file",
                                 proc=proc)
                os.unlink(self.path(STAGING))
                os.close(first)
                results = [self.finish(proc) for proc in procs]
                self.assertEqual([(r.status, r.stdout) for r in results],
                                 [(0, converted(f"{name}.mbx", 1)) for name in names])
                for name in set(names):
                    self.assert_same_bytes(self.read(f"{name}.mbx"), record)
                self.assertNotIn(STAGING, files(self.dir))

    def test_a_run_waiting_for_a_removed_staging_file_takes_the_new_one(self):
        # The test plays two other runs: the first holds the staging file and
        # removes it when done; a third has created a new one by then. The run
        # that waited on the removed file must queue behind the new one, not
        # carry on with a file that no longer has a name.
        self.write("inbox.i", SEP + b"\nhello\r\n" + SEP + b"\n")
        first = os.open(self.path(STAGING), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, first)
        fcntl.flock(first, fcntl.LOCK_EX)
        proc = self.start_quormig("inbox.i")
        # The first dot is shown before the run waits for the lock.
        expected = named("inbox.mbx") + b"."
        self.assertEqual(read_for(proc.stdout.fileno(), len(expected), SHOWN), expected)

        os.unlink(self.path(STAGING))
        third = os.open(self.path(STAGING), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, third)
        fcntl.flock(third, fcntl.LOCK_EX)
        fcntl.flock(first, fcntl.LOCK_UN)
        # The run must now be seen waiting for the new file's lock.
        new_file = os.fstat(third).st_ino
        wait_for(lambda: new_file in flock_waits(proc.pid),
                 "the run to wait for the new staging file's lock", proc=proc)

        fcntl.flock(third, fcntl.LOCK_UN)
        result = self.finish(proc)
        self.assertEqual((result.status, expected + result.stdout),
                         (0, converted("inbox.mbx", 2)))
        self.assertEqual(self.read("inbox.mbx"), FROM + b"hello\n\n")
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])


if __name__ == "__main__":
    unittest.main()
