"""The output served by a real IMAP server: a private Dovecot, started from a
configuration of the test's own, takes the converted file for its INBOX in
mbox format, and every message must come back from it, in order, with the
bytes it had in the source (CR LF as LF)."""

import base64
import imaplib
import os
import shutil
import signal
import socket
import subprocess
import unittest

from harness import NOBODY, PROMPT, SEP, TIMEOUT, QuormigTest, converted, files, wait_for

# Not on a user's PATH on Debian, where it lives in /usr/sbin.
DOVECOT = shutil.which("dovecot") or shutil.which("dovecot", path="/usr/sbin:/usr/local/sbin")
USER, PASSWORD = "reader", "secret"


def crlf(*lines):
    return b"".join(line + b"\r\n" for line in lines)


ATTACHMENT = bytes(range(256)) * 3
ATTACHMENT_B64 = base64.encodebytes(ATTACHMENT).rstrip(b"\n").split(b"\n")

# The source's messages, as they stand between its separator lines.
MESSAGES = [
    crlf(b"From: one@example.org", b"To: reader@example.net", b"Subject: plain", b"",
         b"A plain message.", b"", b"Its second paragraph."),
    crlf(b"From: two@example.org", b"Subject: with an attachment", b"MIME-Version: 1.0",
         b'Content-Type: multipart/mixed; boundary="=-=b=-="', b"",
         b"--=-=b=-=", b"Content-Type: text/plain; charset=us-ascii", b"", b"See the attachment.",
         b"--=-=b=-=", b"Content-Type: application/octet-stream",
         b'Content-Disposition: attachment; filename="bytes.bin"',
         b"Content-Transfer-Encoding: base64", b"", *ATTACHMENT_B64, b"--=-=b=-=--"),
    crlf(b"From: three@example.org", b"Subject: 8-bit text",
         b"Content-Type: text/plain; charset=ISO-8859-1", b"Content-Transfer-Encoding: 8bit", b"",
         b"Gr\xfc\xdfe aus K\xf6ln, caf\xe9 \xe0 la cr\xe8me, \xa9 \xff."),
    crlf(b"From: four@example.org", b"Subject: a lone CR", b"", b"before the CR\rafter it"),
    crlf(b"From: five@example.org", b"Subject: no body"),
    crlf(b"From: six@example.org", b"Subject: a From line without a date", b"",
         b"The next line is body text.", b"From here on it is quoted as it was."),
    crlf(b"From: seven@example.org", b"Subject: after the last separator line", b"",
         b"No separator line follows this message."),
]
# Every message starts after a separator line; none follows the last one.
SOURCE = b"".join(SEP + b" separator\r\n" + message for message in MESSAGES)

CONFIG = """\
base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
default_internal_user = nobody
default_internal_group = nogroup
default_login_user = nobody
mail_uid = {uid}
mail_gid = {gid}
first_valid_uid = {uid}
last_valid_uid = {uid}
mail_location = mbox:{dir}/mail:INBOX={dir}/mail/inbox.mbx
passdb {{
  driver = static
  args = password={password}
}}
userdb {{
  driver = static
  args = uid={uid} gid={gid} home={dir}/mail
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def gone(pid):
    """True once the process has ended; a zombie that nobody reaps has too."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            data = f.read()
    except FileNotFoundError:
        return True
    return data[data.rindex(")") + 2] == "Z"


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=PROMPT):
            return True
    except OSError:
        return False


class Dovecot:
    """A Dovecot of its own under root, whose INBOX is root/mail/inbox.mbx, read
    and written by user nobody. Started by start(), ended by stop()."""

    def __init__(self, root):
        self.root = root
        self.port = free_port()
        self.conf = os.path.join(root, "dovecot.conf")
        self.pid = None
        for sub in ("run", "state"):
            os.mkdir(os.path.join(root, sub), 0o755)
        mail = os.path.join(root, "mail")
        os.mkdir(mail, 0o700)
        os.chown(mail, NOBODY, NOBODY)
        with open(self.conf, "w", encoding="ascii") as f:
            f.write(CONFIG.format(dir=root, port=self.port, uid=NOBODY, gid=NOBODY,
                                  password=PASSWORD))

    def log(self):
        text = ""
        for name in ("dovecot.out", "dovecot.log"):
            try:
                with open(os.path.join(self.root, name), encoding="utf-8", errors="replace") as f:
                    text += f"---- {name}\n{f.read()}"
            except FileNotFoundError:
                pass
        return text

    def start(self, mbox_data):
        inbox = os.path.join(self.root, "mail", "inbox.mbx")
        with open(inbox, "wb") as f:
            f.write(mbox_data)
        os.chown(inbox, NOBODY, NOBODY)
        os.chmod(inbox, 0o600)
        # The master forks into the background and keeps what it inherited open,
        # so its output goes to a file: a pipe would never see its end.
        with open(os.path.join(self.root, "dovecot.out"), "wb") as out:
            status = subprocess.run([DOVECOT, "-c", self.conf], stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT, timeout=TIMEOUT,
                                    check=False).returncode
        if status != 0:
            raise AssertionError(f"dovecot did not start, status {status}\n{self.log()}")
        pid_file = os.path.join(self.root, "run", "master.pid")
        wait_for(lambda: os.path.exists(pid_file) and os.path.getsize(pid_file) > 0,
                 "dovecot's master.pid")
        with open(pid_file, encoding="ascii") as f:
            self.pid = int(f.read())
        wait_for(lambda: accepts(self.port) or gone(self.pid), "dovecot to listen")
        if gone(self.pid):
            raise AssertionError(f"dovecot ended at start\n{self.log()}")

    def stop(self):
        """Ends the master by its PID and waits until it, and the login process
        that holds the listening socket, have gone."""
        if self.pid is None:
            return
        pid, self.pid = self.pid, None
        if not gone(pid):
            os.kill(pid, signal.SIGTERM)
        wait_for(lambda: gone(pid), "dovecot's master process to end")
        wait_for(lambda: not accepts(self.port), "dovecot to stop listening")

    def fetch_all(self):
        """Every message of the INBOX, in order, as IMAP serves it."""
        with imaplib.IMAP4("127.0.0.1", self.port, timeout=TIMEOUT) as imap:
            imap.login(USER, PASSWORD)
            status, data = imap.select("INBOX", readonly=True)
            if status != "OK":
                raise AssertionError(f"SELECT INBOX: {status} {data}\n{self.log()}")
            count = int(data[0])
            messages = []
            for number in range(1, count + 1):
                status, data = imap.fetch(str(number), "(BODY.PEEK[])")
                if status != "OK":
                    raise AssertionError(f"FETCH {number}: {status} {data}\n{self.log()}")
                messages.append(data[0][1])
            imap.logout()
        return messages


class ImapServerTests(QuormigTest):
    def start_dovecot(self, mbox_data):
        if DOVECOT is None:
            self.skip_or_fail("Dovecot is not installed (Debian: dovecot-imapd)")
        if os.geteuid() != 0:
            self.skip_or_fail("Dovecot serves the mail as user nobody, which needs root")
        # User nobody must reach the mail directory in the test's directory.
        self.require_unprivileged_runs()
        server = Dovecot(self.dir)
        self.addCleanup(server.stop)
        server.start(mbox_data)
        return server

    def test_dovecot_serves_every_message_as_it_was(self):
        self.write("inbox.i", SOURCE)
        result = self.run_quormig("inbox.i")
        self.assertEqual((result.status, result.stdout), (0, converted("inbox.mbx", len(MESSAGES))))
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])

        server = self.start_dovecot(self.read("inbox.mbx"))
        served = server.fetch_all()
        server.stop()
        # IMAP serves every line with CR LF; the lone CR inside a line stays.
        self.assertEqual([m.replace(b"\r\n", b"\n") for m in served],
                         [m.replace(b"\r\n", b"\n") for m in MESSAGES], server.log())


if __name__ == "__main__":
    unittest.main()
