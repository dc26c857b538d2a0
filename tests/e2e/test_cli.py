"""The front end: arguments, sources that cannot be read or are no mailbox, and
the first line that makes a file a mailbox."""

import os
import unittest

from harness import FROM, SEP, TITLE, USAGE, QuormigTest, does_not_exist, not_valid, snapshot

VALID = SEP + b"\nSubject: x\n"


class ArgumentTests(QuormigTest):
    def test_wrong_argument_count_prints_usage(self):
        self.write("inbox.i", VALID)
        before = snapshot(self.dir)
        for args in ([], ["inbox.i", "inbox.i"], ["inbox.i", "b.i", "c.i"]):
            with self.subTest(args=args):
                result = self.run_quormig(*args)
                self.assertEqual((result.status, result.stdout), (1, TITLE + USAGE))
                self.assertEqual(snapshot(self.dir), before)


class UnusableSourceTests(QuormigTest):
    def test_missing_source(self):
        for name in ("inbox.i", "nodir/inbox.i", "D:\\MAIL\\INBOX.I"):
            with self.subTest(name=name):
                self.assert_refused(name, TITLE + does_not_exist(name))

    def test_unreadable_source(self):
        self.require_unprivileged_runs()
        self.write("locked.i", VALID, mode=0o000)
        self.assert_refused("locked.i", TITLE + does_not_exist("locked.i"), unprivileged=True)

    def test_sources_without_a_first_chunk(self):
        os.mkdir(self.path("folder.i"))
        self.write("empty.i", b"")
        for name in ("folder.i", "empty.i", "/dev/null"):
            with self.subTest(name=name):
                self.assert_refused(name, TITLE + not_valid(name))
        self.assertFalse(os.path.exists("/dev/null.mbx"))

    def test_invalid_first_line(self):
        cases = [
            ("two of the three bytes", b"-\xfe\n" + VALID),
            ("two bytes at the end of the file", b"-\xfe"),
            ("one byte", b"-"),
            ("third byte wrong", b"-\xfe\xff\n"),
            ("bytes in the wrong order", b"\xfe\xfe-\n" + VALID),
            ("ordinary text line before a separator", b"Subject: hello\n" + VALID),
            ("empty line before a separator", b"\n" + VALID),
            ("CR LF line before a separator", b"\r\n" + VALID),
            ("indented separator", b" " + VALID),
            ("NUL before the separator bytes", b"\x00" + VALID),
            ("separator bytes at offset 509 of the first line", b"x" * 509 + VALID),
        ]
        for label, data in cases:
            with self.subTest(label):
                self.write("inbox.i", data)
                self.assert_refused("inbox.i", TITLE + not_valid("inbox.i"))


class FirstLineTests(QuormigTest):
    """Only the first three bytes of a separator line matter."""

    def test_bytes_after_the_separator_are_ignored(self):
        cases = [
            ("bare", SEP + b"\n", 1),
            ("binary tail", SEP + b"\x00\xff\r\x80 \x1b[0m\r\n", 1),
            ("another separator in the tail", SEP + SEP + b"\n", 1),
            ("tail longer than a chunk", SEP + b"\xfe" * 1500 + b"\n", 1),
            ("CR LF", SEP + b"\r\n", 1),
        ]
        for label, first_line, dots in cases:
            with self.subTest(label):
                self.write("inbox.i", first_line + b"Subject: x\r\n\r\nbody\r\n")
                self.assert_converted("inbox.i", "inbox.mbx", FROM + b"Subject: x\n\nbody\n\n", dots)
                os.unlink(self.path("inbox.mbx"))

    def test_separator_alone_without_line_feed(self):
        self.write("inbox.i", SEP)
        self.assert_converted("inbox.i", "inbox.mbx", b"", 1)


if __name__ == "__main__":
    unittest.main()
