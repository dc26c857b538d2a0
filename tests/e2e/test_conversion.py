"""The output bytes, end to end: each source is converted by the real binary and
its output compared whole with the bytes written out below."""

import os
import random
import resource
import unittest

from harness import FROM, LARGE, MIB, SEP, STAGING, QuormigTest, file_system_type

F = FROM


def x(n):
    return b"x" * n


# (label, source, expected output, dots)
CASES = [
    ("two messages",
     SEP + b"\nSubject: a\n\nhello\n" + SEP + b"\nSubject: b\n\nbye\n",
     F + b"Subject: a\n\nhello\n\n" + F + b"Subject: b\n\nbye\n\n", 2),
    ("adjacent separators give an empty record",
     SEP + b"\n" + SEP + b"\na\n",
     F + b"\n" + F + b"a\n\n", 2),
    ("separator after the last message",
     SEP + b"\na\n" + SEP + b"\n",
     F + b"a\n\n", 2),
    ("adjacent separators at the end",
     SEP + b"\na\n" + SEP + b"\n" + SEP + b"\n",
     F + b"a\n\n" + F + b"\n", 3),
    ("one separator only", SEP + b"\n", b"", 1),
    ("trailing message with its LF", SEP + b"\nabc\n", F + b"abc\n\n", 1),
    ("trailing message without its LF", SEP + b"\nabc", F + b"abc\n", 1),
    ("final separator without its LF", SEP + b"\nabc\n" + SEP, F + b"abc\n\n", 2),
    ("trailing lone CR", SEP + b"\nabc\r", F + b"abc\r\n", 1),
    ("trailing CR CR", SEP + b"\nabc\r\r", F + b"abc\r\r\n", 1),
    ("trailing empty line", SEP + b"\n\n", F + b"\n\n", 1),
    ("line ends",
     SEP + b"\nlf\ncrlf\r\ncrcrlf\r\r\nlone\rcr\nlf cr\n\rend\n",
     F + b"lf\ncrlf\ncrcrlf\r\nlone\rcr\nlf cr\n\rend\n\n", 1),
    ("CR LF everywhere, separator lines too",
     SEP + b"\r\nx\r\n\r\n" + SEP + b"\r\ny\r\n",
     F + b"x\n\n\n" + F + b"y\n\n", 2),
    # Lines about as long as the validity test's chunk of 509 bytes. The
    # conversion reads whole blocks, and such lines, with a CR LF or separator
    # bytes wherever a chunk would end, convert like short ones.
    ("a 508-byte line", SEP + b"\n" + x(508) + b"\n", F + x(508) + b"\n\n", 1),
    ("a 509-byte line", SEP + b"\n" + x(509) + b"\n", F + x(509) + b"\n\n", 1),
    ("a 510-byte line", SEP + b"\n" + x(510) + b"\n", F + x(510) + b"\n\n", 1),
    ("a 511-byte line", SEP + b"\n" + x(511) + b"\n", F + x(511) + b"\n\n", 1),
    ("CR LF ending a 509-byte line", SEP + b"\n" + x(507) + b"\r\n", F + x(507) + b"\n\n", 1),
    ("CR LF ending a 510-byte line", SEP + b"\n" + x(508) + b"\r\n", F + x(508) + b"\n\n", 1),
    ("CR LF ending a 511-byte line", SEP + b"\n" + x(509) + b"\r\n", F + x(509) + b"\n\n", 1),
    ("CR LF ending a 512-byte line", SEP + b"\n" + x(510) + b"\r\n", F + x(510) + b"\n\n", 1),
    ("CR LF ending a 1019-byte line",
     SEP + b"\n" + x(1017) + b"\r\n", F + x(1017) + b"\n\n", 1),
    ("CR LF after 3000 bytes", SEP + b"\n" + x(3000) + b"\r\n", F + x(3000) + b"\n\n", 1),
    ("a lone CR inside a long line",
     SEP + b"\n" + x(508) + b"\ry\n", F + x(508) + b"\ry\n\n", 1),
    ("CR CR LF ending a 511-byte line",
     SEP + b"\n" + x(508) + b"\r\r\n", F + x(508) + b"\r\n\n", 1),
    ("CR CR LF ending a 510-byte line",
     SEP + b"\n" + x(507) + b"\r\r\n", F + x(507) + b"\r\n\n", 1),
    ("a long last line that ends in a lone CR",
     SEP + b"\n" + x(508) + b"\r", F + x(508) + b"\r\n", 1),
    ("CR LF ending a 510-byte line, then an empty line",
     SEP + b"\n" + x(508) + b"\r\n\n", F + x(508) + b"\n\n\n", 1),
    ("508-byte line then a separator",
     SEP + b"\n" + x(508) + b"\n" + SEP + b"\nb\n", F + x(508) + b"\n\n" + F + b"b\n\n", 2),
    ("509-byte line then a separator",
     SEP + b"\n" + x(509) + b"\n" + SEP + b"\nb\n", F + x(509) + b"\n\n" + F + b"b\n\n", 2),
    ("separator bytes after 509 bytes of a line",
     SEP + b"\n" + x(509) + SEP + b"tail\n",
     F + x(509) + SEP + b"tail\n\n", 1),
    ("separator bytes after 1018 bytes of a line",
     SEP + b"\n" + x(1018) + SEP + b"\n",
     F + x(1018) + SEP + b"\n\n", 1),
    ("a first separator line longer than the validity test's chunk",
     SEP + b"y" * 600 + b"\nbody\n", F + b"body\n\n", 1),
    ("a first separator line that fills the validity test's chunk, then its LF",
     SEP + b"y" * 506 + b"\nbody\n", F + b"body\n\n", 1),
    ("a first separator line of 510 bytes that ends in CR LF",
     SEP + b"y" * 505 + b"\r\nbody\n", F + b"body\n\n", 1),
    ("separator bytes inside a long separator line",
     SEP + b"\na\n" + SEP + b"y" * 506 + SEP + b"z" * 100 + b"\nb\n",
     F + b"a\n\n" + F + b"b\n\n", 2),
    ("NUL inside a line",
     SEP + b"\na\x00b\n\x00\r\n\x00\n", F + b"a\x00b\n\x00\n\x00\n\n", 1),
    ("NUL bytes before the CR LF of a long line",
     SEP + b"\n" + x(500) + b"\x00" * 20 + b"\r\n", F + x(500) + b"\x00" * 20 + b"\n\n", 1),
    ("From lines stay as they are",
     SEP + b"\nFrom someone Mon Jan  1 00:00:00 2001\n>From quoted\nFrom \n",
     F + b"From someone Mon Jan  1 00:00:00 2001\n>From quoted\nFrom \n\n", 1),
    ("bytes 0x80 to 0xFF",
     SEP + b"\n" + bytes(range(0x80, 0x100)) + b"\r\n\xfe\xfe\n",
     F + bytes(range(0x80, 0x100)) + b"\n\xfe\xfe\n\n", 1),
    ("control bytes", SEP + b"\n" + bytes(range(0x20)) + b"\n",
     F + bytes(range(0x20)) + b"\n\n", 1),
    ("lines that nearly are separators",
     SEP + b"\n-\xfe\n-\xfe\xff\n\xfe\xfe-\n -\xfe\xfe\n\x00-\xfe\xfe\n-\n",
     F + b"-\xfe\n-\xfe\xff\n\xfe\xfe-\n -\xfe\xfe\n\x00-\xfe\xfe\n-\n\n", 1),
    # Two bytes of a separator end the file. Nearly every other byte is 0xFE,
    # so that wherever the read buffer holds earlier bytes past the end, a test
    # that looked past the two would find a third 0xFE there.
    ("two separator bytes end the file",
     SEP + b"\xfe" * 600 + b"\n" + b"\xfe" * 600 + b"\n-\xfe",
     F + b"\xfe" * 600 + b"\n-\xfe\n", 1),
    ("two separator bytes alone after the first line",
     SEP + b"\xfe" * 600 + b"\n-\xfe", F + b"-\xfe\n", 1),
]


class ConversionTableTests(QuormigTest):
    def test_table(self):
        for label, source, expected, dots in CASES:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", source)
                self.assert_converted("inbox.i", "inbox.mbx", expected, dots)


def generated_message(rnd, size):
    """A message of at least size bytes of random lines, CR LF ended, and the
    record it must become. A line holds any byte but LF, may end in CR (CR CR
    LF stays CR LF) and never starts with '-', so that it is no separator."""
    source = [SEP + b"\n"]
    record = [FROM]
    total = 0
    while total < size:
        line = rnd.randbytes(rnd.choice((0, 1, 70, 508, 509, 510, 4000))).replace(b"\n", b"N")
        if line.startswith(b"-"):
            line = b"+" + line[1:]
        source.append(line + b"\r\n")
        record.append(line + b"\n")
        total += len(line) + 1
    record.append(b"\n")
    return b"".join(source), b"".join(record)


def fixed_message(body_lines):
    """A message of the given lines (without line ends), CR LF ended."""
    return (SEP + b"\n" + b"".join(line + b"\r\n" for line in body_lines),
            FROM + b"".join(line + b"\n" for line in body_lines) + b"\n")



class DiskRoomTests(QuormigTest):
    def test_output_keeps_no_room_beyond_its_end(self):
        # Room is reserved for the output at the source's size, and this output
        # is a fortieth of that: long separator lines, short messages. What the
        # output did not use must be given back, where the file system reserved it.
        # None is reserved on tmpfs, where the test could not fail.
        if file_system_type(self.dir) == "tmpfs":
            self.skip_or_fail("the test directory is on tmpfs, where no room is reserved")
        source = (SEP + b"t" * 2000 + b"\r\nx\r\n") * 2000
        self.write("inbox.i", source)
        self.assert_converted("inbox.i", "inbox.mbx", (FROM + b"x\n\n") * 2000, 2000)
        st = os.stat(self.path("inbox.mbx"))
        self.assertEqual(st.st_size, len(FROM + b"x\n\n") * 2000)
        self.assertLess(st.st_blocks * 512, st.st_size + 256 * 1024, "reserved room was kept")


class ExistingOutputTests(QuormigTest):
    def test_an_existing_output_holds_only_the_new_records(self):
        # The output is there already: an older conversion longer than the new
        # one, or a file that has only a size, as "truncate -s 1M" makes it:
        # sparse, it holds no blocks at all. Either way the run must leave
        # exactly its own records, and nothing of the old size, no NULs after
        # the mail.
        def sparse(path):
            with open(path, "wb") as f:
                f.truncate(MIB)
            self.assertEqual(os.stat(path).st_blocks, 0, "the fixture needs a file with no blocks")

        def older(path):
            with open(path, "wb") as f:
                f.write(b"old mail\n" * 10000)

        source, record = fixed_message([b"new"])
        for label, make in (("sparse, 1 MiB with no blocks", sparse), ("an older, longer conversion", older)):
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", source)
                make(self.path("inbox.mbx"))
                self.assert_converted("inbox.i", "inbox.mbx", record, 1)


class LargeMessageTests(QuormigTest):
    def convert_messages(self, messages, dots, preexec=None):
        source = b"".join(m[0] for m in messages)
        expected = b"".join(m[1] for m in messages)
        self.write("inbox.i", source)
        self.assert_converted("inbox.i", "inbox.mbx", expected, dots, preexec=preexec)

    def test_messages_larger_than_any_buffer(self):
        rnd = random.Random(1)
        # Large messages, with a small one and an empty one between them.
        self.convert_messages([generated_message(rnd, LARGE + 3 * MIB // 4), fixed_message([b"small"]),
                               generated_message(rnd, LARGE + MIB // 8), fixed_message([]),
                               generated_message(rnd, LARGE + MIB // 2)], 5)

    def test_runs_in_a_stack_of_64_kib(self):
        # The read block and the output buffer are static: a small stack is
        # enough, also for a large message.
        def small_stack():
            resource.setrlimit(resource.RLIMIT_STACK, (64 * 1024, 64 * 1024))

        rnd = random.Random(3)
        self.convert_messages([fixed_message([b"first"]), generated_message(rnd, LARGE + MIB // 4),
                               fixed_message([b"last"])], 3, preexec=small_stack)

    def test_a_large_last_message_that_lacks_its_line_feed(self):
        body = b"z" * 100 + b"\r\n"
        count = (LARGE + MIB // 4) // 100
        source = SEP + b"\n" + body * count + b"end"
        expected = FROM + (b"z" * 100 + b"\n") * count + b"end\n"
        self.write("inbox.i", source)
        self.assert_converted("inbox.i", "inbox.mbx", expected, 1)


class StaleStagingFileTests(QuormigTest):
    def test_stale_staging_file_is_reused_and_removed(self):
        # What a killed run may have left at the staging name, bytes and all:
        # none of them reaches the output, and the file goes at the end.
        self.write(STAGING, b"STALE BYTES\n" * 100, mode=0o644)
        rnd = random.Random(2)
        messages = [fixed_message([b"one"]), generated_message(rnd, 4096), fixed_message([b"three"])]
        self.write("inbox.i", b"".join(m[0] for m in messages))
        self.assert_converted("inbox.i", "inbox.mbx", b"".join(m[1] for m in messages), 3)


if __name__ == "__main__":
    unittest.main()
