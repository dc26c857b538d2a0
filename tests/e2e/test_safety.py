"""Runs that must not destroy what they read: an output that is the source
itself, and a source that is the staging file of the working directory."""

import os
import unittest

from harness import FROM, SEP, STAGING, TITLE, QuormigTest, b, named

SOURCE = SEP + b"\nSubject: keep me\r\n\r\nbody\r\n" + SEP + b"\nsecond\n"


class OutputIsSourceTests(QuormigTest):
    def check(self, source, output, cwd=None, unprivileged=False):
        self.assert_refused(source, named(output) + b"ERROR: output file " + b(output)
                            + b" is the source file itself\n", cwd=cwd, unprivileged=unprivileged)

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


class SourceIsStagingFileTests(QuormigTest):
    def test_staging_file_of_the_working_directory_is_refused(self):
        self.write(STAGING, SOURCE)
        os.symlink(STAGING, self.path("alias.i"))
        os.link(self.path(STAGING), self.path("copy.i"))
        base = os.path.basename(self.dir)
        for source in (STAGING, "./" + STAGING, "alias.i", "copy.i",
                       f"../{base}/{STAGING}", self.path(STAGING)):
            with self.subTest(source=source):
                self.assert_refused(source, TITLE + b"ERROR: file " + b(source)
                                    + b" is the staging file mboxtmp.~~~ of this directory\n")

    def test_staging_name_in_another_directory_is_an_ordinary_source(self):
        self.write(f"other/{STAGING}", SOURCE)
        os.mkdir(self.path("w"))
        self.assert_converted(f"../other/{STAGING}", "../other/mboxtmp.mbx",
                              FROM + b"Subject: keep me\n\nbody\n\n" + FROM + b"second\n\n", 2,
                              cwd=self.path("w"))
        self.assertEqual(self.read(f"other/{STAGING}"), SOURCE)


if __name__ == "__main__":
    unittest.main()
