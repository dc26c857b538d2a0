"""The output name, run for real: where the output lands, names too long for
it, and outputs that cannot be created."""

import os
import stat
import subprocess
import unittest

from harness import FROM, NOBODY, SEP, TITLE, QuormigTest, b, converted, could_not_be_opened, files, named

SOURCE = SEP + b"\nbody\n"
RECORD = FROM + b"body\n\n"


class OutputNameTests(QuormigTest):
    # (source, output), both relative to the working directory "work". Only a
    # backslash separates directories; on Linux it is part of the file name.
    TABLE = [
        ("inbox.i", "inbox.mbx"),
        ("OUTBOX.O", "OUTBOX.mbx"),
        ("D:\\MAIL\\INBOX.I", "D:\\MAIL\\INBOX.mbx"),
        ("mail.d\\inbox", "mail.d\\inbox.mbx"),
        ("mail.i\\inbox", "mail.i\\inbox.mbx"),
        ("inbox", "inbox.mbx"),
        ("a.b.i", "a.b.mbx"),
        ("inbox.", "inbox.mbx"),
        (".i", ".i.mbx"),
        ("x", "x.mbx"),
        ("mail.d/inbox", "mail.mbx"),
        ("../mail/inbox.i", "../mail/inbox.mbx"),
        ("../inbox", "..mbx"),
    ]

    def test_output_lands_where_the_name_says(self):
        for source, output in self.TABLE:
            with self.subTest(source=source):
                root = self.new_dir()
                work = os.path.join(root, "work")
                os.makedirs(work)
                source_path = os.path.normpath(os.path.join(work, source))
                os.makedirs(os.path.dirname(source_path), exist_ok=True)
                with open(source_path, "wb") as f:
                    f.write(SOURCE)

                result = self.run_quormig(source, cwd=work)

                self.assertEqual((result.status, result.stdout), (0, converted(output, 1)))
                output_path = os.path.normpath(os.path.join(work, output))
                with open(output_path, "rb") as f:
                    self.assertEqual(f.read(), RECORD)
                self.assertEqual(files(root), sorted(os.path.relpath(p, root)
                                                     for p in (source_path, output_path)))


class NameTooLongTests(QuormigTest):
    # A file name component may have 255 bytes, so the long names are paths of
    # directories with 120-byte names and a file name of 11 to 120 bytes.
    @staticmethod
    def source_name(length, extension):
        name = ""
        while length - len(name) > 131:
            name += "d" * 120 + "/"
        name += "f" * (length - len(name) - len(extension)) + extension
        assert len(name) == length
        return name

    def test_longest_names_that_fit(self):
        for length, extension, output_length in ((251, "", 255), (253, ".i", 255)):
            with self.subTest(length=length, extension=extension):
                source = self.source_name(length, extension)
                self.write(source, SOURCE)
                output = source[:length - len(extension)] + ".mbx"
                self.assertEqual(len(output), output_length)
                result = self.run_quormig(source)
                self.assertEqual((result.status, result.stdout), (0, converted(output, 1)))
                self.assertEqual(self.read(output), RECORD)
                os.unlink(self.path(source))
                os.unlink(self.path(output))

    def test_names_that_do_not_fit(self):
        for length, extension in ((252, ""), (254, ".i"), (300, ".i"), (1000, "")):
            with self.subTest(length=length, extension=extension):
                source = self.source_name(length, extension)
                self.write(source, SOURCE)
                self.assert_refused(source, TITLE + b"ERROR: output file name for " + b(source)
                                    + b" is too long\n")
                os.unlink(self.path(source))


class ExistingOutputTests(QuormigTest):
    def test_longer_older_output_is_replaced_whole(self):
        self.write("inbox.i", SOURCE)
        self.write("inbox.mbx", b"an older, longer conversion\n" * 1000)
        self.assert_converted("inbox.i", "inbox.mbx", RECORD, 1)


class OutputModeTests(QuormigTest):
    def test_a_new_output_gets_the_sources_permissions_less_the_umask(self):
        # (source mode, umask, output mode)
        cases = [
            (0o600, 0o022, 0o600), (0o640, 0o022, 0o640), (0o644, 0o022, 0o644),
            (0o600, 0o077, 0o600), (0o640, 0o077, 0o600), (0o644, 0o077, 0o600),
        ]
        for source_mode, umask, output_mode in cases:
            with self.subTest(source=oct(source_mode), umask=oct(umask)):
                self.new_dir()
                self.write("inbox.i", SOURCE, mode=source_mode)
                self.assert_converted("inbox.i", "inbox.mbx", RECORD, 1, preexec=lambda u=umask: os.umask(u))
                self.assertEqual(oct(stat.S_IMODE(os.stat(self.path("inbox.mbx")).st_mode)), oct(output_mode))

    def test_an_existing_output_keeps_its_mode_and_owner(self):
        self.write("inbox.i", SOURCE, mode=0o600)
        self.write("inbox.mbx", b"an older conversion\n", mode=0o664)
        owner = NOBODY if os.geteuid() == 0 else os.geteuid()
        if os.geteuid() == 0:
            os.chown(self.path("inbox.mbx"), NOBODY, NOBODY)
        self.assert_converted("inbox.i", "inbox.mbx", RECORD, 1, preexec=lambda: os.umask(0o077))
        st = os.stat(self.path("inbox.mbx"))
        self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_uid), (oct(0o664), owner))


class SharedDirectoryTests(QuormigTest):
    def test_another_users_output_in_a_shared_directory_is_refused(self):
        # In a world-writable sticky directory, as /tmp is, another user may
        # have made the output's name a file of mode 0666 that they can read:
        # it is refused for every user, root included, when it belongs neither
        # to the user who runs the conversion nor to the directory's owner,
        # and left as it was. Elsewhere it keeps its mode and owner, as any
        # output that exists does. The directory is the one that holds the
        # file, wherever a link at the output's name leads.
        # (label, the directory's mode, the file's owner, run as nobody, the
        # output name a link into the directory, refused)
        stranger = 12345
        cases = [
            ("nobody's file, root's run", 0o1777, NOBODY, False, False, True),
            ("nobody's file through a link, root's run", 0o1777, NOBODY, False, True, True),
            ("a third user's file, nobody's run", 0o1777, stranger, True, False, True),
            ("the directory owner's file, nobody's run", 0o1777, 0, True, False, False),
            ("nobody's own file, nobody's run", 0o1777, NOBODY, True, False, False),
            ("nobody's file, root's run, not sticky", 0o777, NOBODY, False, False, False),
            ("nobody's file, root's run, sticky but not world-writable", 0o1775, NOBODY, False, False,
             False),
        ]
        for label, dir_mode, owner, unprivileged, through_link, refused in cases:
            with self.subTest(label):
                self.new_dir()
                self.require_unprivileged_runs()
                if os.geteuid() != 0:
                    self.skip_or_fail("files of other users need root")
                self.write("shared/x.mbx", b"an older conversion\n", mode=0o666)
                os.chown(self.path("shared/x.mbx"), owner, owner)
                os.chmod(self.path("shared"), dir_mode)
                if through_link:
                    source, output, cwd = "x.i", "x.mbx", self.dir
                    os.symlink("shared/x.mbx", self.path("x.mbx"))
                else:
                    source, output, cwd = "x.i", "x.mbx", self.path("shared")
                self.write(os.path.relpath(os.path.join(cwd, source), self.dir),
                           SOURCE.replace(b"body", b"my password is 1234"), mode=0o600)
                if unprivileged:
                    os.chown(os.path.join(cwd, source), NOBODY, NOBODY)
                if refused:
                    self.assert_refused(source, named(output) + could_not_be_opened(output), cwd=cwd,
                                        unprivileged=unprivileged)
                    continue
                result = self.run_quormig(source, cwd=cwd, unprivileged=unprivileged)
                self.assertEqual((result.status, result.stdout), (0, converted(output, 1)))
                self.assertEqual(self.read("shared/x.mbx"), RECORD.replace(b"body", b"my password is 1234"))
                st = os.stat(self.path("shared/x.mbx"))
                self.assertEqual((oct(stat.S_IMODE(st.st_mode)), st.st_uid), (oct(0o666), owner))


class PlantedInSharedDirectoryTests(QuormigTest):
    """Users A and B share a world-writable sticky directory, as /tmp is, and B
    converts a private mailbox there. What A put at B's output name, a
    symbolic link or a FIFO, must not take B's mail anywhere, whoever runs the
    conversion: B, or root. Each run as another user goes through setpriv."""

    A = 12345
    MAIL = SOURCE.replace(b"body", b"my password is 1234")

    def as_user(self, uid, *argv):
        subprocess.run(["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *argv],
                       cwd=self.dir, check=True)

    def prepare(self, runner):
        """The shared directory with runner's mailbox in it, A's directory,
        open to every user, holding a file of A's, and runner's own directory
        holding a file of runner's."""
        self.new_dir()
        self.require_unprivileged_runs()
        if os.geteuid() != 0:
            self.skip_or_fail("files of other users need root")
        os.makedirs(self.path("shared"))
        os.chmod(self.path("shared"), 0o1777)
        for rel, owner, mode in (("home_a", self.A, 0o777), ("home_b", runner, 0o700)):
            os.makedirs(self.path(rel))
            os.chown(self.path(rel), owner, owner)
            os.chmod(self.path(rel), mode)
        for rel, data, owner, mode in (("shared/x.i", self.MAIL, runner, 0o600),
                                       ("home_a/loot", b"", self.A, 0o666),
                                       ("home_b/notes", b"B's own notes\n", runner, 0o600)):
            self.write(rel, data, mode=mode)
            os.chown(self.path(rel), owner, owner)

    def test_what_another_user_put_at_the_output_name_is_refused(self):
        # (label, what A puts at shared/x.mbx: the command A runs)
        plants = [
            ("A's link to a file of A's in A's directory", ["ln", "-s", "../home_a/loot", "shared/x.mbx"]),
            ("A's link to B's own file", ["ln", "-s", "../home_b/notes", "shared/x.mbx"]),
            ("A's link that leads nowhere", ["ln", "-s", "../home_a/new", "shared/x.mbx"]),
            ("A's FIFO, with a reader", ["mkfifo", "-m", "622", "shared/x.mbx"]),
            # Made here by root, as A could where fs.protected_hardlinks is 0.
            ("a hard link to B's own file", ["ln", "home_b/notes", "shared/x.mbx"]),
        ]
        for runner, label_runner in ((NOBODY, "B"), (0, "root")):
            for label, plant in plants:
                with self.subTest(f"{label}, {label_runner}'s run"):
                    self.prepare(runner)
                    self.as_user(0 if plant[0] == "ln" and plant[1] != "-s" else self.A, *plant)
                    reader = None
                    if plant[0] == "mkfifo":
                        reader = os.open(self.path("shared/x.mbx"), os.O_RDONLY | os.O_NONBLOCK)
                        self.addCleanup(os.close, reader)
                    self.assert_refused("x.i", named("x.mbx") + could_not_be_opened("x.mbx"),
                                        cwd=self.path("shared"), unprivileged=runner != 0)
                    if reader is not None:
                        self.assertEqual(os.read(reader, 65536), b"", "the FIFO's reader got the mail")

    def test_the_users_own_link_is_followed_to_its_end(self):
        # B's own link in the shared directory is used, as any link is, and so
        # is the file it leads to; but every link on the way counts: one of
        # A's behind B's own is refused as if it stood at the name.
        self.prepare(NOBODY)
        self.as_user(NOBODY, "ln", "-s", "../home_b/out.mbx", "shared/x.mbx")
        result = self.run_quormig("x.i", cwd=self.path("shared"), unprivileged=True)
        self.assertEqual((result.status, result.stdout), (0, converted("x.mbx", 1)))
        self.assertEqual(self.read("home_b/out.mbx"), RECORD.replace(b"body", b"my password is 1234"))

        self.prepare(NOBODY)
        self.as_user(self.A, "ln", "-s", "../home_a/loot", "shared/y.mbx")
        self.as_user(NOBODY, "ln", "-s", "y.mbx", "shared/x.mbx")
        self.assert_refused("x.i", named("x.mbx") + could_not_be_opened("x.mbx"), cwd=self.path("shared"),
                            unprivileged=True)


class UncreatableOutputTests(QuormigTest):
    def check_cannot_open(self, source, output, cwd=None, unprivileged=False):
        self.assert_refused(source, named(output) + could_not_be_opened(output), cwd=cwd, unprivileged=unprivileged)

    def test_output_name_is_a_directory(self):
        self.write("inbox.i", SOURCE)
        self.write("inbox.mbx/keep", b"kept\n")
        self.check_cannot_open("inbox.i", "inbox.mbx")

    def test_output_name_is_a_link_into_a_missing_directory(self):
        self.write("inbox.i", SOURCE)
        os.symlink("nowhere/inbox.mbx", self.path("inbox.mbx"))
        self.check_cannot_open("inbox.i", "inbox.mbx")

    def test_read_only_directory(self):
        self.require_unprivileged_runs()
        self.write("ro/inbox.i", SOURCE)
        os.chmod(self.path("ro"), 0o555)
        self.check_cannot_open("inbox.i", "inbox.mbx", cwd=self.path("ro"), unprivileged=True)

    def test_read_only_output_file(self):
        self.require_unprivileged_runs()
        self.write("inbox.i", SOURCE, mode=0o644)
        self.write("inbox.mbx", b"an older conversion\n", mode=0o444)
        self.check_cannot_open("inbox.i", "inbox.mbx", unprivileged=True)


if __name__ == "__main__":
    unittest.main()
