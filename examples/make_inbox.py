#!/usr/bin/env python3
"""Writes inbox.i, a small Quorvel inbox for trying quormig.

Each message is preceded by a separator line: '-', 0xFE, 0xFE, a few bytes of
the mail program's own bookkeeping (ignored by quormig), then CR LF. A final
separator line closes the file. All lines end in CR LF, as the mail program
writes them.
"""

import os

MESSAGES = [
    [
        "From: Anna Berg <anna@example.org>",
        "To: Tom Weller <tom@example.net>",
        "Subject: Meeting on Thursday",
        "Date: Mon, 11 Jul 2005 09:14:02 +0200",
        "",
        "Hi Tom,",
        "",
        "can we move Thursday's meeting to 10:30?",
        "",
        "Anna",
    ],
    [
        "From: Tom Weller <tom@example.net>",
        "To: Anna Berg <anna@example.org>",
        "Subject: Re: Meeting on Thursday",
        "Date: Mon, 11 Jul 2005 11:02:45 +0200",
        "",
        "10:30 is fine. I'll book the small room.",
        "",
        "Tom",
    ],
    [
        "From: Office <office@example.org>",
        "To: staff@example.org",
        "Subject: Printer on the 2nd floor",
        "Date: Tue, 12 Jul 2005 08:30:00 +0200",
        "",
        "The printer on the 2nd floor is being repaired today.",
        "Please use the one next to the kitchen.",
    ],
    [
        "From: Carla Diaz <carla@example.com>",
        "To: Anna Berg <anna@example.org>",
        "Subject: Photos from the trip",
        "Date: Wed, 13 Jul 2005 19:47:31 +0200",
        "",
        "Anna,",
        "",
        "the photos are on the shared drive, folder \"Lakes 2005\".",
        "from the first day only a few came out well.",
        "",
        "Carla",
    ],
]


def separator(number: int) -> bytes:
    # The bytes after the mark stand for the mail program's per-message flags.
    return b"-\xfe\xfe" + bytes([0x01, 0x00, number]) + b"\r\n"


def main() -> None:
    data = bytearray()
    for number, lines in enumerate(MESSAGES, start=1):
        assert not any(line.startswith("From ") for line in lines), "mbox readers would split there"
        data += separator(number)
        for line in lines:
            data += line.encode("ascii") + b"\r\n"
    data += separator(0)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "inbox.i")
    with open(path, "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
