"""Runs that must not destroy what they read: an output that is the source
itself or the file that standard output writes to, a standard output that is
the source, and a source that is the staging file of the working directory."""

import os
import socket
import subprocess
import termios
import unittest

from harness import (BINARY, FROM, SEP, STAGING, STAGING_NOT_CREATED, TIMEOUT, TITLE, USAGE, file_entry,
                     is_the_source, is_the_staging_file, is_the_standard_output, named, pending_bytes, QuormigTest,
                     read_for, snapshot)

SOURCE = SEP + b"\nSubject: keep me\r\n\r\nbody\r\n" + SEP + b"\nsecond\n"


class OutputIsSourceTests(QuormigTest):
    def check(self, source, output, cwd=None, unprivileged=False):
        self.assert_refused(source, named(output) + is_the_source(output), cwd=cwd, unprivileged=unprivileged)

    def test_source_named_like_its_output(self):
        self.write("inbox.mbx", SOURCE)
        self.write("w/placeholder", b"")
        for source, cwd in (("inbox.mbx", None), ("./inbox.mbx", None),
                            ("../inbox.mbx", self.path("w")),
                            (self.path("inbox.mbx"), None)):
            with self.subTest(source=source):
                self.check(source, source, cwd=cwd)

    def test_read_only_source_named_like_its_output(self):
        # The output cannot be opened for writing, but that is not what is
        # wrong with it: the name is found to be the source before the open.
        self.require_unprivileged_runs()
        self.write("x.mbx", SOURCE, mode=0o444)
        self.write("inbox.i", SOURCE, mode=0o444)
        os.symlink("inbox.i", self.path("inbox.mbx"))
        self.write("mail.i", SOURCE, mode=0o444)
        os.link(self.path("mail.i"), self.path("mail.mbx"))
        for source, output in (("x.mbx", "x.mbx"), ("inbox.i", "inbox.mbx"),
                               ("mail.i", "mail.mbx")):
            with self.subTest(source=source):
                self.check(source, output, unprivileged=True)

    def test_output_name_reaches_the_source(self):
        # (label, steps that build the case beside its "inbox.i" as (name, kind,
        # target), the source argument, the derived name)
        cases = [
            ("hard link", [("inbox.mbx", "hard", "inbox.i")], "inbox.i", "inbox.mbx"),
            ("symlink", [("inbox.mbx", "soft", "inbox.i")], "inbox.i", "inbox.mbx"),
            ("absolute symlink", [("inbox.mbx", "absolute", "inbox.i")],
             "inbox.i", "inbox.mbx"),
            ("chain of symlinks", [("alias", "soft", "inbox.i"), ("inbox.mbx", "soft", "alias")],
             "inbox.i", "inbox.mbx"),
            ("symlink through another directory",
             [("sub", "dir", None), ("inbox.mbx", "soft", "sub/../inbox.i")],
             "inbox.i", "inbox.mbx"),
            ("source in a subdirectory, hard link beside it",
             [("mail.d", "dir", None), ("mail.d/inbox", "move", "inbox.i"),
              ("mail.mbx", "hard", "mail.d/inbox")], "mail.d/inbox", "mail.mbx"),
            ("source named through a symlink, output a second symlink",
             [("link.i", "soft", "inbox.i"), ("link.mbx", "soft", "inbox.i")],
             "link.i", "link.mbx"),
        ]
        for label, steps, source, output in cases:
            with self.subTest(label):
                case_dir = self.new_dir()
                with open(os.path.join(case_dir, "inbox.i"), "wb") as f:
                    f.write(SOURCE)
                for name, kind, target in steps:
                    where = os.path.join(case_dir, name)
                    if kind == "hard":
                        os.link(os.path.join(case_dir, target), where)
                    elif kind == "soft":
                        os.symlink(target, where)
                    elif kind == "absolute":
                        os.symlink(os.path.join(case_dir, target), where)
                    elif kind == "move":
                        os.rename(os.path.join(case_dir, target), where)
                    else:
                        os.mkdir(where)
                self.check(source, output, cwd=case_dir)


class OutputIsStandardOutputTests(QuormigTest):
    def test_standard_output_that_is_the_output_file_is_refused(self):
        # As after "quormig inbox.i > inbox.mbx", after ">> inbox.mbx", and with
        # the output name a link to /dev/stdout: the file that standard output
        # writes to is left as the shell made it, holding the console's lines.
        # (label, file standard output opens, its flags, what it held before,
        # what stands at inbox.mbx besides)
        old = b"the user's own mbox\n"
        cases = [
            (">", "inbox.mbx", os.O_TRUNC, b"", None),
            (">>", "inbox.mbx", os.O_APPEND, old, None),
            ("link to /dev/stdout", "console", os.O_TRUNC, b"", ("link", "/dev/stdout")),
        ]
        console = named("inbox.mbx") + is_the_standard_output("inbox.mbx")
        for label, target, flags, before, link in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", SOURCE)
                self.write(target, before, mode=0o644)
                if link is not None:
                    os.symlink(link[1], self.path("inbox.mbx"))
                out = os.open(self.path(target), os.O_WRONLY | flags)
                try:
                    result = self.run_quormig("inbox.i", stdout=out)
                finally:
                    os.close(out)
                self.assertEqual((result.status, result.stdout), (1, None))
                expected = {"inbox.i": file_entry(SOURCE), target: file_entry(before + console)}
                if link is not None:
                    expected["inbox.mbx"] = link
                self.assertEqual(snapshot(self.dir), expected)


    def test_an_output_that_leads_to_standard_output_of_any_kind_is_refused(self):
        # A link to /dev/stdout leads to whatever standard output is: a pipe, a
        # socket or a terminal would carry the console's lines and the mbox in
        # one stream, with the first From line in the middle of a line.
        def pipe():
            read_end, write_end = os.pipe()
            return write_end, read_end

        def socket_pair():
            ours, theirs = socket.socketpair()
            return theirs.detach(), ours.detach()

        def terminal():
            master, slave = os.openpty()
            attrs = termios.tcgetattr(slave)
            attrs[1] &= ~termios.OPOST  # the bytes as written, no CR added
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
            return slave, master

        expected = named("inbox.mbx") + is_the_standard_output("inbox.mbx")
        for label, make in (("pipe", pipe), ("socket", socket_pair), ("terminal", terminal)):
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", SOURCE)
                os.symlink("/dev/stdout", self.path("inbox.mbx"))
                before = snapshot(self.dir)
                theirs, ours = make()
                self.addCleanup(os.close, ours)
                # Held open to the end: a terminal whose other side has closed
                # has nothing more to read.
                self.addCleanup(os.close, theirs)
                result = self.run_quormig("inbox.i", stdout=theirs)
                self.assertEqual(result.status, 1)
                self.assertEqual(read_for(ours, len(expected)), expected)
                self.assertEqual(pending_bytes(ours), b"")
                self.assertEqual(snapshot(self.dir), before)


class StandardOutputIsTheSourceTests(QuormigTest):
    def test_standard_output_that_is_the_file_of_an_argument_is_refused_on_standard_error(self):
        # As after "quormig inbox.i >> inbox.i" or "1<> inbox.i": nothing may
        # be written to standard output, not even the title line, since it
        # would go into the mailbox. Standard error is the one place that can
        # say why, so this test reads it itself, where every other test
        # requires it to stay empty. Files are compared by device and inode,
        # so every name that leads to the source counts. With two or more
        # arguments, as after "quormig inbox.i extra >> inbox.i", the usage
        # text would go there, and the next conversion of inbox.i would take it
        # into its last message; the line names the argument whose file it is.
        # (label, the arguments, the one named, the name standard output
        # opens, its flags)
        append, both = os.O_WRONLY | os.O_APPEND, os.O_RDWR
        cases = [
            (">>", ["inbox.i"], "inbox.i", "inbox.i", append),
            ("1<>", ["inbox.i"], "inbox.i", "inbox.i", both),
            ("standard output through a symbolic link", ["inbox.i"], "inbox.i", "alias", append),
            ("source through a symbolic link", ["alias"], "alias", "inbox.i", append),
            ("standard output through a hard link", ["inbox.i"], "inbox.i", "copy", both),
            ("the source first, then another", ["inbox.i", "extra"], "inbox.i", "inbox.i", append),
            ("another first, then the source", ["extra", "inbox.i"], "inbox.i", "inbox.i", append),
            ("through a symbolic link, the third of three", ["a", "b", "alias"], "alias", "inbox.i", append),
        ]
        for label, args, argument, console, flags in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", SOURCE)
                os.symlink("inbox.i", self.path("alias"))
                os.link(self.path("inbox.i"), self.path("copy"))
                before = snapshot(self.dir)
                out = os.open(self.path(console), flags)
                try:
                    proc = subprocess.run([BINARY, *args], cwd=self.dir, stdin=subprocess.DEVNULL,
                                          stdout=out, stderr=subprocess.PIPE, timeout=TIMEOUT,
                                          check=False)
                finally:
                    os.close(out)
                self.assertEqual((proc.returncode, proc.stderr),
                                 (1, is_the_standard_output(argument, output=False)))
                self.assertEqual(snapshot(self.dir), before)

    def test_usage_text_goes_to_a_standard_output_that_is_no_arguments_file(self):
        self.write("inbox.i", SOURCE)
        self.write("console", b"before\n")
        out = os.open(self.path("console"), os.O_WRONLY | os.O_APPEND)
        try:
            result = self.run_quormig("inbox.i", "extra", stdout=out)
        finally:
            os.close(out)
        self.assertEqual(result.status, 1)
        self.assertEqual(snapshot(self.dir), {"inbox.i": file_entry(SOURCE),
                                              "console": file_entry(b"before\n" + TITLE + USAGE)})


class StandardOutputIsTheStagingFileTests(QuormigTest):
    def test_a_staging_name_that_leads_to_standard_output_is_refused(self):
        # As after "quormig inbox.i > mboxtmp.~~~" and ">> mboxtmp.~~~": taken
        # for the staging file, standard output's file would be emptied and
        # removed, and the console's lines with it. It is left as the shell
        # made it, holding what it held and what the console wrote into it,
        # and the output made for the run goes. (label, its flags, what it held)
        console = named("inbox.mbx") + b".\n" + STAGING_NOT_CREATED
        for label, flags, before in ((">", os.O_TRUNC, b""), (">>", os.O_APPEND, b"an earlier run's lines\n")):
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", SOURCE)
                self.write(STAGING, before, mode=0o644)
                out = os.open(self.path(STAGING), os.O_WRONLY | flags)
                try:
                    result = self.run_quormig("inbox.i", stdout=out)
                finally:
                    os.close(out)
                self.assertEqual(result.status, 1)
                self.assertEqual(snapshot(self.dir), {"inbox.i": file_entry(SOURCE),
                                                      STAGING: file_entry(before + console, 0o644)})


class SourceIsStagingFileTests(QuormigTest):
    def test_staging_file_of_the_working_directory_is_refused(self):
        self.write(STAGING, SOURCE)
        os.symlink(STAGING, self.path("alias.i"))
        os.link(self.path(STAGING), self.path("copy.i"))
        base = os.path.basename(self.dir)
        for source in (STAGING, "./" + STAGING, "alias.i", "copy.i",
                       f"../{base}/{STAGING}", self.path(STAGING)):
            with self.subTest(source=source):
                self.assert_refused(source, TITLE + is_the_staging_file(source, output=False))

    def test_staging_name_in_another_directory_is_an_ordinary_source(self):
        self.write(f"other/{STAGING}", SOURCE)
        os.mkdir(self.path("w"))
        self.assert_converted(f"../other/{STAGING}", "../other/mboxtmp.mbx",
                              FROM + b"Subject: keep me\n\nbody\n\n" + FROM + b"second\n\n", 2,
                              cwd=self.path("w"))
        self.assertEqual(self.read(f"other/{STAGING}"), SOURCE)


if __name__ == "__main__":
    unittest.main()
