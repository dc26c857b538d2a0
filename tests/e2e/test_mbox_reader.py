"""The output read back by a real mbox reader, Python's mailbox module: every
message must come back whole, under the fixed From line."""

import mailbox
import os
import random
import unittest

from harness import SEP, QuormigTest, converted, files

FROM_LINE = "dummy_quormig Thu Jul 14 23:23:36 2005"
EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                       "inbox.i")


def generated_mail(i, rnd):
    """The lines of one mail message, without line ends; no line starts with
    "From ", which an mbox reader would take for the start of a message."""
    lines = [b"From: sender%d@example.org" % i,
             b"To: reader@example.net",
             b"Subject: message %d" % i,
             b"Date: Mon, %d Jan 2005 10:00:00 +0100" % (i + 1),
             b"Content-Type: text/plain; charset=ISO-8859-1",
             b""]
    for n in range(rnd.randrange(1, 40)):
        kind = rnd.randrange(6)
        if kind == 0:
            lines.append(b"")
        elif kind == 1:
            lines.append(b">From the quoted reply, line %d" % n)
        elif kind == 2:
            lines.append(b"long " + b"w" * rnd.choice((504, 505, 506, 1500)))
        elif kind == 3:
            lines.append(b"Gr\xfc\xdfe, caf\xe9 %d" % n)
        else:
            lines.append(b"body line %d of message %d" % (n, i))
    return lines


class MboxReaderTests(QuormigTest):
    def read_back(self, output):
        box = mailbox.mbox(self.path(output), create=False)
        self.addCleanup(box.close)
        return [(box[key].get_from(), box.get_bytes(key)) for key in box.keys()]

    def test_generated_mailbox(self):
        rnd = random.Random(7)
        mails = [generated_mail(i, rnd) for i in range(20)]
        self.write("inbox.i", b"".join(SEP + b"\n" + b"".join(line + b"\r\n" for line in mail)
                                       for mail in mails))
        result = self.run_quormig("inbox.i")
        self.assertEqual((result.status, result.stdout), (0, converted("inbox.mbx", len(mails))))
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])

        messages = self.read_back("inbox.mbx")
        self.assertEqual(len(messages), len(mails))
        for i, (mail, (from_line, data)) in enumerate(zip(mails, messages)):
            with self.subTest(message=i):
                self.assertEqual(from_line, FROM_LINE)
                self.assertEqual(data, b"".join(line + b"\n" for line in mail))
                self.assertEqual(mailbox.mboxMessage(data)["Subject"], f"message {i}")

    def test_example_mailbox(self):
        self.assertTrue(os.path.exists(EXAMPLE), f"{EXAMPLE} is shipped with the program")
        with open(EXAMPLE, "rb") as f:
            source = f.read()
        # The example's messages, split at its separator lines. The mbox reader
        # gives each back with CR LF as LF and ending in an LF.
        pieces = source.split(b"\n")
        lines = [piece + b"\n" for piece in pieces[:-1]] + ([pieces[-1]] if pieces[-1] else [])
        self.assertTrue(lines and lines[0].startswith(SEP), "the example must be a mailbox")
        mails = []
        for line in lines:
            if line.startswith(SEP):
                mails.append(b"")
            else:
                mails[-1] += line
        if mails[-1] == b"":
            mails.pop()  # nothing after the last separator line: no record
        expected = []
        for mail in mails:
            data = mail.replace(b"\r\n", b"\n")
            if data and not data.endswith(b"\n"):
                data += b"\n"
            self.assertFalse(data.startswith(b"From ") or b"\nFrom " in data,
                             "the example may not have a line starting with 'From ', which an mbox"
                             " reader would take for the start of a message")
            expected.append(data)
        self.assertTrue(expected, "the example holds no message")

        self.write("inbox.i", source)
        result = self.run_quormig("inbox.i")
        self.assertEqual(result.status, 0)
        messages = self.read_back("inbox.mbx")
        self.assertEqual([m[0] for m in messages], [FROM_LINE] * len(messages))
        self.assertEqual([m[1] for m in messages], expected)


if __name__ == "__main__":
    unittest.main()
