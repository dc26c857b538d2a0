"""The edges where the run's three files meet limits, links, other users and odd
descriptors: file-size and descriptor limits, an output that is, or is linked
like, the staging file, cleanup through links, another user's staging file, a
non-blocking standard output, sources that cannot be read twice, and one that
reports no size."""

import fcntl
import os
import resource
import signal
import socket
import stat
import subprocess
import termios
import unittest

from harness import (BINARY, FROM, NOBODY, PROMPT, SEP, SHOWN, SMALL_PIPE, STAGING, STAGING_NOT_CREATED, TITLE,
                     asleep, converted, could_not_be_opened, could_not_be_written, file_entry, files, HeldRun,
                     is_the_staging_file, limited, named, not_valid, QuormigTest, read_to_end, small_pipe, snapshot,
                     wait_for, waits_for_lock)

# One message of 200 KiB.
HELD_MESSAGE = SEP + b"\n" + (b"h" * 99 + b"\r\n") * 2000

MAILBOX = SEP + b"\nhello\r\n" + SEP + b"\nworld\r\n"
MAILBOX_MBOX = FROM + b"hello\n\n" + FROM + b"world\n\n"



def fsize_limit(size):
    return limited([(resource.RLIMIT_FSIZE, size)])


def write_failed(output, dots=1):
    return named(output) + b"." * dots + b"\n" + could_not_be_written(output)


class CleanupThroughLinksTests(QuormigTest):
    def test_a_failed_output_is_left_empty_whatever_its_links(self):
        # The output crosses a file-size limit. Where the name is a symbolic
        # link, the link stays and the file it leads to is emptied, or removed
        # where the run created it; where the file has a second hard link,
        # that name stays, empty; where the directory does not let the name
        # go, the file stays there, empty.
        # (label, build the case, source, output, what is left)
        def symlink():
            self.write("target.mbx", b"old\n")
            os.symlink("target.mbx", self.path("inbox.mbx"))

        def symlink_to_no_file():
            os.symlink("target.mbx", self.path("inbox.mbx"))

        def hard_link():
            self.write("other.mbx", b"old\n")
            os.link(self.path("other.mbx"), self.path("inbox.mbx"))

        def locked_directory():
            self.require_unprivileged_runs()
            self.write("out/inbox.i", HELD_MESSAGE)
            self.write("out/inbox.mbx", b"old\n")
            self.give_to_unprivileged_runs(self.path("out/inbox.mbx"))
            os.chmod(self.path("out"), 0o555)

        cases = [
            ("plain file", lambda: None, "inbox.i", "inbox.mbx", False, {}),
            ("symbolic link", symlink, "inbox.i", "inbox.mbx", False,
             {"inbox.mbx": ("link", "target.mbx"), "target.mbx": file_entry(b"")}),
            ("symbolic link that led nowhere", symlink_to_no_file, "inbox.i", "inbox.mbx", False,
             {"inbox.mbx": ("link", "target.mbx")}),
            ("second hard link", hard_link, "inbox.i", "inbox.mbx", False,
             {"other.mbx": file_entry(b"")}),
            ("directory that keeps its names", locked_directory, "out/inbox.i", "out/inbox.mbx",
             True, {"out": ("dir", 0o555), "out/inbox.i": file_entry(HELD_MESSAGE),
                    "out/inbox.mbx": file_entry(b"")}),
        ]
        for label, build, source, output, unprivileged, left in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", HELD_MESSAGE)
                build()
                result = self.run_quormig(source, preexec=fsize_limit(64 * 1024),
                                          unprivileged=unprivileged)
                self.assertEqual((result.status, result.stdout), (1, write_failed(output)))
                expected = {"inbox.i": file_entry(HELD_MESSAGE), **left}
                self.assertEqual(snapshot(self.dir), expected)


class DeviceOutputTests(QuormigTest):
    def test_an_output_link_to_dev_null_converts(self):
        # No room is reserved on a device, so none is given back at the end.
        self.write("inbox.i", MAILBOX)
        os.symlink("/dev/null", self.path("inbox.mbx"))
        result = self.run_quormig("inbox.i")
        self.assertEqual((result.status, result.stdout), (0, converted("inbox.mbx", 2)))
        self.assertEqual(snapshot(self.dir), {"inbox.i": file_entry(MAILBOX), "inbox.mbx": ("link", "/dev/null")})

    def test_an_output_link_to_an_open_descriptor_is_written_in_place(self):
        # The link leads through /proc to a file that the caller holds open,
        # as "5<>out.mbx" in a shell would: the kernel names that file, and
        # /proc's directory holds only the link. The run writes the file; one
        # that fails leaves it empty, and removes neither it nor the link.
        # (label, source, preexec, status, stdout, what the file then holds)
        cases = [("converts", MAILBOX, None, 0, converted("inbox.mbx", 2), MAILBOX_MBOX),
                 ("fails", HELD_MESSAGE, fsize_limit(64 * 1024), 1, write_failed("inbox.mbx"), b"")]
        for label, source, preexec, status, stdout, held in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", source)
                self.write("out.mbx", b"old\n")
                fd = os.open(self.path("out.mbx"), os.O_RDWR)
                self.addCleanup(os.close, fd)
                os.symlink(f"/proc/self/fd/{fd}", self.path("inbox.mbx"))
                done = subprocess.run([BINARY, "inbox.i"], cwd=self.dir, pass_fds=(fd,), preexec_fn=preexec,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=PROMPT, check=False)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, stdout, b""))
                self.assertEqual(snapshot(self.dir), {"inbox.i": file_entry(source), "out.mbx": file_entry(held),
                                                      "inbox.mbx": ("link", f"/proc/self/fd/{fd}")})

    def test_a_fifo_at_the_output_name_is_written_to_its_reader(self):
        # The test is the FIFO's reader, there before the run opens it; the
        # whole mbox fits in the FIFO, so the run ends before it is read.
        self.write("inbox.i", MAILBOX)
        os.mkfifo(self.path("inbox.mbx"))
        reader = os.open(self.path("inbox.mbx"), os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        before = snapshot(self.dir)
        result = self.run_quormig("inbox.i")
        self.assertEqual((result.status, result.stdout), (0, converted("inbox.mbx", 2)))
        # The run has gone, so what it wrote is all there, then the end.
        self.assertEqual(os.read(reader, 2 * len(MAILBOX_MBOX)), MAILBOX_MBOX)
        self.assertEqual(os.read(reader, 1), b"")
        self.assertEqual(snapshot(self.dir), before)

    def test_a_device_locked_by_another_process_is_written_without_waiting(self):
        # A device is never locked: another process that holds a flock on it,
        # as any may on /dev/null, must not make the run wait. The device is
        # a null device node of the test's own, so that the lock is on no
        # file that other programs use, and the output name a link to it.
        if os.geteuid() != 0:
            self.skip_or_fail("making a device node needs root")
        os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.stat("/dev/null").st_rdev)
        holder = os.open(self.path("null"), os.O_WRONLY)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        self.write("inbox.i", MAILBOX)
        os.symlink("null", self.path("inbox.mbx"))
        before = snapshot(self.dir)
        result = self.finish(self.start_quormig("inbox.i"), timeout=PROMPT)
        self.assertEqual((result.status, result.stdout), (0, converted("inbox.mbx", 2)))
        self.assertEqual(snapshot(self.dir), before)


class WithoutProcTests(QuormigTest):
    """Where /proc shows no descriptors, a file that the run finds at a name is
    opened again by that name in its directory, never through a link, and
    used only if it is the file found."""

    def run_without_proc(self, *args):
        """Runs the binary in a mount namespace of its own, where an empty file
        system hides its /proc/self/fd: (status, stdout). The rest of /proc
        stays, since a sanitizer's runtime reads its options and the program's
        maps there, and its leak check fails the run without it."""
        if os.geteuid() != 0:
            self.skip_or_fail("a mount namespace without /proc needs root")
        # The shell's own pid is the program's once it execs.
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs none "/proc/$$/fd" && exec "$0" "$@"', BINARY, *args]
        done = subprocess.run(command, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=PROMPT, check=False)
        if done.returncode != 0 and done.stdout == b"":
            self.skip_or_fail(f"no mount namespace without /proc here: {done.stderr!r}")
        self.assertEqual(done.stderr, b"")
        return done.returncode, done.stdout

    def test_an_existing_output_and_staging_file_are_opened_again_by_name(self):
        self.write("inbox.i", MAILBOX)
        self.write("inbox.mbx", b"old\n")
        self.write(STAGING, b"stale\n", mode=0o600)
        self.assertEqual(self.run_without_proc("inbox.i"), (0, converted("inbox.mbx", 2)))
        self.assertEqual(snapshot(self.dir), {"inbox.i": file_entry(MAILBOX), "inbox.mbx": file_entry(MAILBOX_MBOX)})

    def test_a_fifo_with_no_reader_is_not_waited_for(self):
        self.write("inbox.i", MAILBOX)
        os.mkfifo(self.path("inbox.mbx"))
        before = snapshot(self.dir)
        self.assertEqual(self.run_without_proc("inbox.i"), (1, named("inbox.mbx") + could_not_be_opened("inbox.mbx")))
        self.assertEqual(snapshot(self.dir), before)


class OutputIsStagingFileTests(QuormigTest):
    def test_an_output_that_is_the_staging_file_is_refused(self):
        # A symbolic link to a staging file that is not there yet is refused
        # too, and the file that the output's open created goes again.
        # (label, is there a staging file, make the link)
        cases = [
            ("symbolic link", True, lambda: os.symlink(STAGING, self.path("inbox.mbx"))),
            ("hard link", True, lambda: os.link(self.path(STAGING), self.path("inbox.mbx"))),
            ("symbolic link to no file yet", False, lambda: os.symlink(STAGING, self.path("inbox.mbx"))),
        ]
        for label, staging, link in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", MAILBOX)
                if staging:
                    self.write(STAGING, b"another run's claim\n", mode=0o600)
                link()
                self.assert_refused("inbox.i", named("inbox.mbx") + is_the_staging_file("inbox.mbx"))

    def test_a_link_planted_after_the_checks_is_found_at_the_staging_file(self):
        # The run is stopped after its output is created and emptied, before
        # its first dot and so before it opens the staging file: its standard
        # output is a small pipe that the test has filled but for the room
        # its first two lines take. The test then makes the staging name a
        # hard link to the output, or to the source.
        source = MAILBOX + HELD_MESSAGE
        # (label, what the staging name is made a link to, the error, what is left)
        cases = [
            ("link to the output", "inbox.mbx", is_the_staging_file("inbox.mbx"), {STAGING: file_entry(b"")}),
            ("link to the source", "inbox.i", is_the_staging_file("inbox.i", output=False),
             {STAGING: file_entry(source)}),
        ]
        for label, target, error, left in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", source)
                self.write("inbox.mbx", b"an older output\n")
                filler = b"#" * (SMALL_PIPE - len(named("inbox.mbx")))
                run = HeldRun(self, "inbox.i", prefill=filler)
                run.wait_until_stopped(self.path("inbox.mbx"))
                self.assertEqual(self.read("inbox.mbx"), b"", "the run stopped with its output emptied")
                self.assertFalse(os.path.exists(self.path(STAGING)), "the run stopped before the staging file")
                os.link(self.path(target), self.path(STAGING))
                self.assertEqual(run.finish(), (1, filler + named("inbox.mbx") + b".\n" + error))
                self.assertEqual(snapshot(self.dir), {"inbox.i": file_entry(source), **left})


class PrivateStagingFileTests(QuormigTest):
    def test_another_users_staging_file_is_refused_and_left_alone(self):
        # Planted with mode 0666, so that any run can open it: a file of the
        # test's user for a run as another user, and a file of another user
        # for a run as the test's user, which as root could even make it its own.
        for label, owner, unprivileged in (("the test's file, a run as nobody", None, True),
                                           ("nobody's file, a run as the test's user", NOBODY, False)):
            with self.subTest(label):
                self.new_dir()
                self.require_unprivileged_runs(another_user=True)
                self.write("inbox.i", MAILBOX)
                self.write(STAGING, b"planted\n", mode=0o666)
                if owner is not None:
                    os.chown(self.path(STAGING), owner, owner)
                self.assert_refused("inbox.i", named("inbox.mbx") + b".\n" + STAGING_NOT_CREATED,
                                    unprivileged=unprivileged)

    def test_a_stale_staging_file_is_emptied_and_made_private(self):
        # A stale staging file, of mode 0666 and with content, is emptied and
        # made private as soon as the run has taken it: the run is held then,
        # at its full standard output, and the file looked at by its name.
        # However the run ends, it is gone, or where the directory does not let
        # the name go, stays empty.
        def plant(where=""):
            self.write(where + STAGING, b"stale message\n", mode=0o666)

        def assert_emptied_and_private(where=""):
            st = os.lstat(self.path(where + STAGING))
            self.assertEqual((st.st_size, oct(stat.S_IMODE(st.st_mode))), (0, oct(0o600)),
                             "the staging file's size and mode")

        def held_by_signal():
            plant()
            self.write("inbox.i", (SEP + b"\nsmall\r\n") * 20000)
            run = HeldRun(self, "inbox.i")
            run.wait_until_stopped(self.path(STAGING))
            assert_emptied_and_private()
            run.proc.send_signal(signal.SIGTERM)
            return run.finish()[0], None

        def converted_run():
            plant()
            self.write("inbox.i", MAILBOX)
            result = self.run_quormig("inbox.i")
            self.assertEqual(self.read("inbox.mbx"), MAILBOX_MBOX)
            return result.status, result.stdout

        def failed_run():
            plant()
            self.write("inbox.i", MAILBOX)
            os.symlink("/dev/full", self.path("inbox.mbx"))
            result = self.run_quormig("inbox.i")
            return result.status, result.stdout

        def directory_that_keeps_its_names():
            self.require_unprivileged_runs()
            os.mkdir(self.path("w"))
            plant("w/")
            self.give_to_unprivileged_runs(self.path("w/" + STAGING))
            os.chmod(self.path("w"), 0o555)
            self.write("inbox.i", MAILBOX)
            result = self.run_quormig("../inbox.i", cwd=self.path("w"), unprivileged=True)
            self.assertEqual(self.read("inbox.mbx"), MAILBOX_MBOX)
            assert_emptied_and_private("w/")
            return result.status, result.stdout

        # (label, the run, its status and stdout, the files left)
        cases = [
            ("converted", converted_run, (0, converted("inbox.mbx", 2)), ["inbox.i", "inbox.mbx"]),
            ("failed", failed_run, (1, write_failed("inbox.mbx", 2)), ["inbox.i", "inbox.mbx"]),
            ("ended by SIGTERM", held_by_signal, (-signal.SIGTERM, None), ["inbox.i"]),
            ("directory that keeps its names", directory_that_keeps_its_names,
             (0, converted("../inbox.mbx", 2)), ["inbox.i", "inbox.mbx", "w/" + STAGING]),
        ]
        for label, run, outcome, left in cases:
            with self.subTest(label):
                self.new_dir()
                self.assertEqual(run(), outcome)
                self.assertEqual(files(self.dir), sorted(left))

    def test_a_staging_file_with_a_second_link_is_refused_and_left_alone(self):
        # Emptying it would empty the other name's file too.
        self.write("inbox.i", MAILBOX)
        self.write("notes.txt", b"my notes\n", mode=0o600)
        os.link(self.path("notes.txt"), self.path(STAGING))
        self.assert_refused("inbox.i", named("inbox.mbx") + b".\n" + STAGING_NOT_CREATED)
        self.assertEqual(self.read("notes.txt"), b"my notes\n")


    def test_a_second_link_made_during_the_lock_wait_is_refused(self):
        # The run waits for the staging file's lock, which the test holds, as
        # another run would. Meanwhile the file gets a second name: once the
        # lock is the run's, the file must be looked at again and refused,
        # not emptied and made private under the other name too.
        self.write("inbox.i", MAILBOX)
        self.write(STAGING, b"my notes\n", mode=0o644)
        holder = os.open(self.path(STAGING), os.O_RDWR)
        self.addCleanup(os.close, holder)
        fcntl.flock(holder, fcntl.LOCK_EX)
        proc = self.start_quormig("inbox.i")
        wait_for(lambda: waits_for_lock(proc.pid, self.path(STAGING)),
                 "the run to wait for the staging file's lock", proc=proc)
        os.link(self.path(STAGING), self.path("notes.txt"))
        before = snapshot(self.dir)
        fcntl.flock(holder, fcntl.LOCK_UN)
        result = self.finish(proc)
        self.assertEqual((result.status, result.stdout), (1, named("inbox.mbx")
                         + b".\nERROR: staging file mboxtmp.~~~ could not be created\n"))
        del before["inbox.mbx"]
        self.assertEqual(snapshot(self.dir), before)


class SmallHangTests(QuormigTest):
    def test_a_non_blocking_standard_output_is_waited_for(self):
        # Far more dots than the pipe holds, so the run meets a full pipe; the
        # test reads only once the run sleeps, or has ended.
        dots = 20000
        self.write("inbox.i", (SEP + b"\nm\r\n") * dots)
        read_end, write_end = small_pipe()
        self.addCleanup(os.close, read_end)
        os.set_blocking(write_end, False)
        proc = self.start_quormig("inbox.i", stdout=write_end)
        os.close(write_end)
        wait_for(lambda: asleep(proc.pid), "the run to meet a full pipe", proc=proc, stdout_fd=read_end)
        out = read_to_end(read_end)
        self.assertEqual((self.finish(proc).status, out), (0, converted("inbox.mbx", dots)))
        self.assertEqual(self.read("inbox.mbx"), (FROM + b"m\n\n") * dots)
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])

    def test_a_source_that_cannot_be_read_twice_is_refused_at_once(self):
        def unix_socket(path):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(sock.close)
            sock.bind(path)
            sock.listen()

        def fifo_with_a_mailbox(path):
            # Held open by the test, with a whole mailbox waiting in it, which
            # the run must leave there.
            os.mkfifo(path)
            fifo = os.open(path, os.O_RDWR | os.O_NONBLOCK)
            self.addCleanup(os.close, fifo)
            os.write(fifo, MAILBOX)
            return lambda: self.assertEqual(os.read(fifo, 2 * len(MAILBOX)), MAILBOX)

        # (label, make the source at a path and return a check of it afterwards)
        cases = [
            ("FIFO", lambda path: os.mkfifo(path)),
            ("FIFO with a mailbox in it", fifo_with_a_mailbox),
            ("socket", unix_socket),
        ]
        for label, make in cases:
            with self.subTest(label):
                self.new_dir()
                check = make(self.path("inbox.i"))
                before = snapshot(self.dir)
                result = self.run_quormig("inbox.i", timeout=SHOWN)
                self.assertEqual((result.status, result.stdout), (1, TITLE + not_valid("inbox.i")))
                self.assertEqual(snapshot(self.dir), before)
                if check is not None:
                    check()

    def test_a_terminal_source_is_read_with_waits(self):
        # The source is opened without waiting, so that a FIFO cannot hold the
        # open; a terminal must still be read with blocking reads, which wait
        # for each line. The test types the mailbox into a pseudo-terminal,
        # raw but for lines, its second line only once the run has come to
        # read it, and then the end-of-file character.
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        attrs = termios.tcgetattr(slave)
        attrs[0] &= ~(termios.ICRNL | termios.INLCR | termios.IGNCR | termios.ISTRIP
                      | termios.IXON | termios.IXOFF)
        attrs[3] &= ~(termios.ECHO | termios.ECHONL | termios.ISIG | termios.IEXTEN)
        attrs[3] |= termios.ICANON
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        os.symlink(os.ttyname(slave), self.path("inbox.i"))
        # The first read, the validity test, takes this line; the conversion
        # opens the terminal again and reads the rest.
        os.write(master, SEP + b"\n")
        proc = self.start_quormig("inbox.i")
        wait_for(lambda: os.path.exists(self.path("inbox.mbx")) and asleep(proc.pid),
                 "the run to wait for the terminal", proc=proc)
        os.write(master, SEP + b"\nhello\r\n" + attrs[6][termios.VEOF])
        result = self.finish(proc)
        self.assertEqual((result.status, result.stdout), (0, converted("inbox.mbx", 1)))
        self.assertEqual(self.read("inbox.mbx"), FROM + b"hello\n\n")

    def test_a_file_that_reports_no_size_is_converted(self):
        # Files in /proc report a size of 0, whatever they hold: that is an
        # unknown size, not a file cut short. A process of the test's own,
        # cat waiting on its standard input, has a mailbox for its argv[0], so
        # its /proc/PID/cmdline holds that mailbox and the NUL that ends it.
        argv0 = SEP + b"\nSubject: from /proc\r\n\r\nbody\r\n" + SEP + b"\nsecond"
        holder = subprocess.Popen([argv0], executable="/bin/cat", stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdin.close)
        cmdline = f"/proc/{holder.pid}/cmdline"
        self.assertEqual(os.stat(cmdline).st_size, 0, "the fixture needs a file that reports no size")
        os.symlink(cmdline, self.path("inbox.i"))
        result = self.run_quormig("inbox.i")
        self.assertEqual((result.status, result.stdout), (0, converted("inbox.mbx", 2)))
        self.assertEqual(self.read("inbox.mbx"),
                         FROM + b"Subject: from /proc\n\nbody\n\n" + FROM + b"second\0\n")
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])

    def test_descriptor_limits(self):
        # Besides standard input, output and error, a run needs one descriptor
        # for the source, and two each for the output and the staging file:
        # the file's own and its directory's, by which it is removed.
        source = SEP + b"\nhello\r\n"
        # (label, limit, stdout, files left)
        cases = [
            ("5: no room for the output", 5, named("inbox.mbx") + could_not_be_opened("inbox.mbx"), ["inbox.i"]),
            ("7: no room for the staging file", 7, named("inbox.mbx") + b".\n" + STAGING_NOT_CREATED, ["inbox.i"]),
            ("8: enough", 8, converted("inbox.mbx", 1), ["inbox.i", "inbox.mbx"]),
        ]
        for label, limit, stdout, left in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", source)
                result = self.run_quormig("inbox.i", preexec=limited([(resource.RLIMIT_NOFILE, limit)]))
                self.assertEqual((result.status, result.stdout), (0 if limit == 8 else 1, stdout))
                self.assertEqual(files(self.dir), left)
                self.assertEqual(self.read("inbox.i"), source)


if __name__ == "__main__":
    unittest.main()
