"""Failures during a run: the staging name taken by something else, full disks,
and standard output that fails. Every failed run must leave the directory as it
found it."""

import ctypes
import fcntl
import os
import stat
import subprocess
import sys
import unittest

from harness import (CLOSED, FROM, LARGE, MIB, PROMPT, RUN_DEADLINE, SEP, SHOWN, STAGING, STAGING_NOT_CREATED,
                     QuormigTest, converted, could_not_be_written, files, flock_waits, named, read_for, snapshot,
                     wait_for)

SMALL = SEP + b"\nSubject: hi\r\n\r\nbody\r\n" + SEP + b"\nsecond\n"
SMALL_RECORDS = FROM + b"Subject: hi\n\nbody\n\n" + FROM + b"second\n\n"

FALLOC_FL_KEEP_SIZE = 1


def reserve_beyond_end(fd, length):
    """Reserves length bytes of disk room for the file fd from its start, its
    size unchanged, as fallocate(2) with FALLOC_FL_KEEP_SIZE does."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = (ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64)
    if libc.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


class StagingObstacleTests(QuormigTest):
    def test_staging_name_taken(self):
        # Nothing is ever written through, or into, what lies at the name.
        obstacles = [
            ("symlink to a file", lambda p: (self.write("precious", b"keep\n"),
                                             os.symlink("precious", p))),
            ("dangling symlink", lambda p: os.symlink("missing", p)),
            ("directory", lambda p: self.write(STAGING + "/inside", b"keep\n")),
            ("FIFO", os.mkfifo),
        ]
        for label, make in obstacles:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", SMALL)
                make(self.path(STAGING))
                before = snapshot(self.dir)
                result = self.run_quormig("inbox.i")
                self.assertEqual((result.status, result.stdout),
                                 (1, named("inbox.mbx") + b".\n" + STAGING_NOT_CREATED))
                self.assertEqual(snapshot(self.dir), before)

    def test_a_file_mounted_at_the_staging_name_is_refused(self):
        # A file bind-mounted at the staging name is another file of the same
        # file system, with one link: only its mount tells it apart. It must
        # be refused, and keep its bytes and mode.
        if os.geteuid() != 0:
            self.skip_or_fail("a bind mount needs root")
        self.write("inbox.i", SMALL)
        self.write("keep.txt", b"keep this\n", mode=0o644)
        self.write(STAGING, b"")
        mounted = subprocess.run(["mount", "--bind", self.path("keep.txt"), self.path(STAGING)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        if mounted.returncode != 0:
            self.skip_or_fail("mount is not permitted here")
        self.addCleanup(subprocess.run, ["umount", self.path(STAGING)], check=False)
        result = self.run_quormig("inbox.i")
        self.assertEqual((result.status, result.stdout), (1, named("inbox.mbx") + b".\n" + STAGING_NOT_CREATED))
        self.assertEqual(files(self.dir), ["inbox.i", "keep.txt", STAGING])
        self.assertEqual(self.read("keep.txt"), b"keep this\n")
        self.assertEqual(os.stat(self.path("keep.txt")).st_mode & 0o7777, 0o644)

    def test_a_link_at_the_staging_name_is_never_followed(self):
        # The link leads to a file that another holder has locked. A run that
        # followed it would take that file for its staging file, and wait for
        # its lock, or find that the name does not lead to it and try again,
        # in the end refusing it all the same. It must refuse the name at once,
        # and never so much as wait on the file behind it.
        self.write("inbox.i", SMALL)
        self.write("precious", b"keep\n")
        os.symlink("precious", self.path(STAGING))
        holder = os.open(self.path("precious"), os.O_RDONLY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        before = snapshot(self.dir)
        proc = self.start_quormig("inbox.i")
        wait_for(lambda: proc.poll() is not None or flock_waits(proc.pid), "the run to end", timeout=RUN_DEADLINE,
                 proc=proc)
        self.assertEqual(flock_waits(proc.pid), set(), "the run waits for the lock of what the link leads to")
        result = self.finish(proc)
        self.assertEqual((result.status, result.stdout), (1, named("inbox.mbx") + b".\n" + STAGING_NOT_CREATED))
        self.assertEqual(snapshot(self.dir), before)

    def test_a_staging_file_under_another_process_lease_is_refused_at_once(self):
        # A stale staging file that another process holds a lease on is in that
        # process's use: the run refuses it at once, as it refuses any file at
        # the name that is not its to take, and leaves it whole. Waiting for the
        # lease to be given up would wait (fs.lease-break-time, 45 s by
        # default) with the ending signals held. The holder ignores the SIGIO
        # that tells it of the run's open, and keeps its lease.
        self.write("inbox.i", SMALL)
        self.write(STAGING, b"the holder's\n", mode=0o600)
        holder = subprocess.Popen(
            [sys.executable, "-c", LEASE_HOLDER, self.path(STAGING)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE)
        self.addCleanup(holder.communicate)
        self.assertEqual(holder.stdout.readline(), b"leased\n")
        before = snapshot(self.dir)
        result = self.run_quormig("inbox.i", timeout=PROMPT)
        self.assertEqual((result.status, result.stdout), (1, named("inbox.mbx") + b".\n" + STAGING_NOT_CREATED))
        self.assertEqual(snapshot(self.dir), before)


# Takes a read lease on the file argv[1] and holds it until its standard input
# ends. F_SETLEASE and F_RDLCK, as Linux numbers them.
LEASE_HOLDER = """
import fcntl, os, signal, sys
signal.signal(signal.SIGIO, signal.SIG_IGN)
fd = os.open(sys.argv[1], os.O_RDONLY)
fcntl.fcntl(fd, 1024, 0)
print("leased", flush=True)
sys.stdin.read()
"""


class SmallDiskTests(QuormigTest):
    def test_a_reservation_that_does_not_fit_is_given_back(self):
        # The source is larger than the disk's free room, but its output, a
        # third smaller, fits: the reservation fails part way, the conversion
        # goes on, and the output must hold no more blocks than its bytes need.
        disk = self.mount_small_ext4("disk", 8)
        free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
        lines = (free + free // 8) // 3
        self.write("inbox.i", SEP + b"\n" + b"a\r\n" * lines)
        self.assertGreater(os.path.getsize(self.path("inbox.i")), free)
        output = os.path.join(disk, "inbox.mbx")
        os.symlink(output, self.path("inbox.mbx"))
        result = self.run_quormig("inbox.i")
        self.assertEqual((result.status, result.stdout), (0, named("inbox.mbx") + b".\nDone. File inbox.mbx written.\n"))
        st = os.stat(output)
        self.assertEqual(st.st_size, len(FROM) + 2 * lines + 1)
        self.assertLess(st.st_blocks * 512, st.st_size + 64 * 1024, "the room reserved before the disk was full was kept")

    def test_room_reserved_beyond_an_empty_output_is_given_back(self):
        # An empty output with room reserved beyond its end, as a run killed
        # before its first write leaves it. The run that then converts a small
        # mailbox to it must give that room back: the file's blocks fit its size.
        disk = self.mount_small_ext4("disk", 16)
        self.write("disk/x.i", SMALL)
        output = os.path.join(disk, "x.mbx")
        with open(output, "wb") as f:
            reserve_beyond_end(f.fileno(), 4 * MIB)
        self.assertGreaterEqual(os.stat(output).st_blocks * 512, 4 * MIB, "the fixture needs room reserved")
        result = self.run_quormig("disk/x.i")
        self.assertEqual((result.status, result.stdout), (0, converted("disk/x.mbx", 2)))
        self.assertEqual(self.read("disk/x.mbx"), SMALL_RECORDS)
        st = os.stat(output)
        whole_blocks = -(-st.st_size // st.st_blksize) * st.st_blksize
        self.assertLessEqual(st.st_blocks * 512, whole_blocks, "the room reserved beyond the end was kept")

    def test_output_does_not_fit(self):
        # The source fills most of a small disk, and the output beside it needs
        # more than is left. Run from another directory, so that the disk holds
        # only the source and the output: the output is the file that cannot be
        # written, whether its messages are small or larger than any buffer.
        cases = [
            ("small messages", "256k", (SEP + b"\n" + (b"y" * 99 + b"\n") * 15) * 100, 100),
            ("one large message", "4m", SEP + b"\n" + (b"z" * 99 + b"\n") * 30000, 1),
        ]
        for label, size, source, dots in cases:
            with self.subTest(label):
                self.new_dir()
                self.mount_small_disk("disk", size)
                self.write("disk/inbox.i", source)
                os.mkdir(self.path("work"))
                before = snapshot(self.dir)
                result = self.run_quormig("../disk/inbox.i", cwd=self.path("work"))
                self.assertEqual((result.status, result.stdout),
                                 (1, named("../disk/inbox.mbx") + b"." * dots + b"\n"
                                  + could_not_be_written("../disk/inbox.mbx")))
                self.assertEqual(snapshot(self.dir), before)

    def test_a_large_message_from_a_small_working_directory(self):
        # No message passes through the staging file, so a working directory
        # on a disk far smaller than the message does, with the source and the
        # output elsewhere, and it is left as it was.
        work = self.mount_small_disk("work", "256k")
        line = b"q" * 200
        count = LARGE // 200
        self.write("src/inbox.i", SEP + b"\n" + (line + b"\r\n") * count + SEP + b"\nend\n")
        self.assert_converted("../src/inbox.i", "../src/inbox.mbx",
                              FROM + (line + b"\n") * count + b"\n" + FROM + b"end\n\n", 2, cwd=work)
        self.assertEqual(files(work), [])

    def test_output_on_another_file_system(self):
        # The source and the output on a tmpfs, the working directory and its
        # staging file elsewhere; the message is larger than all of the
        # program's buffers together, so it is written out in several pieces.
        self.mount_small_disk("disk", "8m")
        line = b"q" * 200
        count = 2 * MIB // 200
        self.write("disk/inbox.i", SEP + b"\n" + (line + b"\r\n") * count + SEP + b"\nend\n")
        os.mkdir(self.path("work"))
        self.assert_converted("../disk/inbox.i", "../disk/inbox.mbx",
                              FROM + (line + b"\n") * count + b"\n" + FROM + b"end\n\n", 2,
                              cwd=self.path("work"))

    def test_output_is_a_full_device(self):
        # A link to /dev/full, or a device node of its own like it at the
        # output name: a device is written to, never owned, so the failed run
        # leaves the node where it is.
        def node(path):
            if os.geteuid() != 0:
                self.skip_or_fail("making a device node needs root")
            full = os.stat("/dev/full").st_rdev
            os.mknod(path, 0o666 | stat.S_IFCHR, full)

        cases = [
            ("small messages", SMALL, 2, lambda path: os.symlink("/dev/full", path)),
            ("a message larger than any buffer", SEP + b"\n" + b"z" * LARGE, 1,
             lambda path: os.symlink("/dev/full", path)),
            ("small messages, a device node", SMALL, 2, node),
        ]
        for label, source, dots, make in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", source)
                make(self.path("inbox.mbx"))
                before = snapshot(self.dir)
                result = self.run_quormig("inbox.i")
                self.assertEqual((result.status, result.stdout),
                                 (1, named("inbox.mbx") + b"." * dots + b"\n"
                                  + could_not_be_written("inbox.mbx")))
                self.assertEqual(snapshot(self.dir), before)


class StdoutFailureTests(QuormigTest):
    def test_stdout_unusable_from_the_start(self):
        def closed_pipe():
            read_end, write_end = os.pipe()
            os.close(read_end)
            return write_end

        for label, make_stdout in (("closed", lambda: CLOSED),
                                   ("/dev/full", lambda: os.open("/dev/full", os.O_WRONLY)),
                                   ("pipe without reader", closed_pipe)):
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", SMALL)
                stdout = make_stdout()
                try:
                    result = self.run_quormig("inbox.i", stdout=stdout)
                finally:
                    if stdout is not CLOSED:
                        os.close(stdout)
                self.assertEqual(result.status, 1)
                self.assertEqual(files(self.dir), ["inbox.i"])

    def test_reader_goes_away_during_the_run(self):
        # The run is held at the staging file's lock, after its first dot, while
        # the reader of its standard output goes away, so the closing line is
        # sure to fail. The finished output must then go, with the staging file.
        self.write("inbox.i", SMALL)
        lock = os.open(self.path(STAGING), os.O_RDWR | os.O_CREAT, 0o600)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        read_end, write_end = os.pipe()
        proc = self.start_quormig("inbox.i", stdout=write_end)
        os.close(write_end)
        expected = named("inbox.mbx") + b"."
        try:
            self.assertEqual(read_for(read_end, len(expected), SHOWN), expected)
        finally:
            os.close(read_end)
        fcntl.flock(lock, fcntl.LOCK_UN)
        result = self.finish(proc)
        self.assertEqual(result.status, 1)
        self.assertEqual(files(self.dir), ["inbox.i"])


if __name__ == "__main__":
    unittest.main()
