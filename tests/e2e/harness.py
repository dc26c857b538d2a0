"""Shared helpers for the end-to-end tests: a fresh directory per test, runs of
the real binary (named by the QUORMIG environment variable) with exact stdout
and an empty stderr, snapshots of what a run leaves behind, and waits on what
a run shows, each under a deadline."""

import fcntl
import hashlib
import os
import resource
import select
import signal
import stat
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("QUORMIG", "")

TITLE = b"QUORVEL to MBOX file converter 1.0\n"
USAGE = (b"Usage: QUORMIG infile.i\n"
         b"\"infile.i\" may be a .i or .o Quorvel mailbox or folder file\n")
FROM = b"From dummy_quormig Thu Jul 14 23:23:36 2005\n"
SEP = b"-\xfe\xfe"
STAGING = "mboxtmp.~~~"
MIB = 1024 * 1024
# A message this long is larger than all of the program's buffers together (the
# 128 KiB read block, the 512 KiB output buffer and the 4 KiB console buffer),
# so it passes through each of them more than once before it ends.
LARGE = MIB

# The longest a test waits for one run to end or for a state it must reach:
# generous, because the suite also runs under AddressSanitizer on busy
# machines, and half of the 120 s that ctest gives a whole module, so that a
# hung run fails its test with what it was doing, not the module with nothing.
TIMEOUT = 60
# For what a run shows without waiting on anything that the test holds back,
# such as its first dot: long enough for a busy machine, short enough that a run
# which never shows it fails the test soon.
PROMPT = 10
# For what a run shows or does at once, before it waits on anything, such as
# its first dot before the staging file's lock that the test holds, or its
# refusal of a source that is no regular file: it takes milliseconds, under
# AddressSanitizer too, so that a run that has not got there by then never will,
# and its test fails within seconds.
SHOWN = 4
# The longest a run that nothing holds back may take to end: the largest
# fixture converts in well under a second, under AddressSanitizer too. A run
# still going then is stuck, spinning or waiting where it must not, and fails
# its test at once with where it is, instead of holding up the whole module.
RUN_DEADLINE = 5
# The processor time that a run may use: the largest fixture takes a small part
# of a second of it, under AddressSanitizer too. A run that has used more spins
# in a loop, and whatever waits for it fails then, however busy the machine.
SPIN = 1
NOBODY = 65534

# Every signal that the run handles as one that ends it: what it created is
# removed, and it ends by the same signal.
ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                  signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF, signal.SIGXCPU)

# A signal ignored when a run starts stays ignored in it, and an ignored signal
# is passed on through exec: a suite started under nohup, or from a shell that
# ignores one of these, would hand that on to every run, and the tests that
# send it would see the run go on. The runs start with each at its default; the
# tests of an ignored signal ignore it in the run they start.
for _ending in ENDING_SIGNALS:
    if signal.getsignal(_ending) == signal.SIG_IGN:
        signal.signal(_ending, signal.SIG_DFL)

# The default action of SIGQUIT and SIGXCPU, by which a run that gets them
# ends, dumps core: a core file in the test's directory would be a file that
# the test takes for one the run left behind. No run that the tests start,
# all of which inherit this limit, leaves one.
resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))

# Why the libraries that some tests preload (the fault injector, the
# allocation counter) could not be had, where run.py could not build them: those
# tests then skip with this reason, or fail under CI.
HELPERS_UNAVAILABLE = None

# Pass as stdout to run with standard output closed.
CLOSED = object()

# The smallest pipe there is, one page: a run whose standard output is such a
# pipe, unread, stops at its first dots.
SMALL_PIPE = 4096


def b(name):
    return os.fsencode(name)


# The error lines that more than one module expects, as the program prints them.
STAGING_NOT_CREATED = b"ERROR: staging file " + b(STAGING) + b" could not be created\n"


def does_not_exist(source):
    return b"ERROR: file " + b(source) + b" does not exist\n"


def not_valid(source):
    return b"ERROR: " + b(source) + b" is not a valid Quorvel inbox or outbox file!\n"


def could_not_be_read(source):
    return b"ERROR: file " + b(source) + b" could not be read\n"


def could_not_be_opened(output):
    return b"ERROR: file " + b(output) + b" could not be opened for writing\n"


def could_not_be_written(output):
    return b"ERROR: file " + b(output) + b" could not be written\n"


def is_the_source(output):
    return b"ERROR: output file " + b(output) + b" is the source file itself\n"


def is_the_standard_output(name, output=True):
    """The line for an output (or, with output=False, a source, a line that
    goes to standard error) that is the file standard output writes to."""
    return b"ERROR: " + (b"output file " if output else b"file ") + b(name) + b" is the standard output\n"


def is_the_staging_file(name, output=True):
    """The line for an output (or, with output=False, a source) that is this
    directory's staging file."""
    return (b"ERROR: " + (b"output file " if output else b"file ") + b(name)
            + b" is the staging file " + b(STAGING) + b" of this directory\n")


def converted(output_name, dots):
    """Standard output of a successful run."""
    return named(output_name) + b"." * dots + b"\nDone. File " + b(output_name) + b" written.\n"


def named(output_name):
    """Standard output up to and including the output name line."""
    return TITLE + b"Output file name: " + b(output_name) + b"\n"


def wait_for(condition, what, timeout=TIMEOUT, proc=None, stdout_fd=None):
    """Polls condition until it holds; fails once timeout seconds have passed.
    proc, if given, is the run that the condition is about: if it ends before
    the condition holds, the wait fails at once with its status and what it
    printed (from its stdout pipe, or from stdout_fd, the read end of a pipe
    that the test holds), and a timeout says where the run was waiting; a run
    that spins (SPIN) is killed, and the wait fails at once. A condition that
    looks at the run's /proc entry counts as false once the run has gone."""
    deadline = time.monotonic() + timeout
    while True:
        ended = proc is not None and proc.poll() is not None
        try:
            if condition():
                return
        except (FileNotFoundError, ProcessLookupError):
            if not ended:
                raise
        if ended:
            fd = stdout_fd if stdout_fd is not None else (proc.stdout.fileno() if proc.stdout else None)
            raise AssertionError(f"the run ended with status {proc.returncode} while the test waited"
                                 f" for {what}; it printed {pending_bytes(fd)!r}")
        if proc is not None and processor_time(proc.pid) > SPIN:
            # Killed at once, so that it takes no processor time from the runs after it.
            where = run_state(proc.pid)
            proc.kill()
            raise AssertionError(f"the run spins: it had used more than {SPIN} s of processor time while the"
                                 f" test waited for {what}; it was {where}")
        if time.monotonic() > deadline:
            where = f"; the run is {run_state(proc.pid)}" if proc is not None else ""
            raise AssertionError(f"timed out after {timeout} s waiting for {what}{where}")
        time.sleep(0.002)


def pending_bytes(fd):
    """What the pipe fd holds now, without waiting for more; b"" for no pipe."""
    if fd is None:
        return b""
    data = b""
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        data += chunk
    return data


def run_state(pid):
    """Where a live run is, for a failure message: "S in pipe_write" and the
    like, from its /proc entry, and the signals that wait for it, blocked:
    "S in fifo_open, with SIGTERM waiting, blocked"."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            data = f.read()
        with open(f"/proc/{pid}/wchan", encoding="ascii") as f:
            wchan = f.read().strip()
        if wchan in ("", "0"):
            wchan = "user space"
        _, waiting = signals_held_back(pid)
    except OSError as error:
        return f"not to be seen ({error})"
    held = f", with {', '.join(signo.name for signo in waiting)} waiting, blocked" if waiting else ""
    return f"{data[data.rindex(')') + 2]} in {wchan}{held}"


def signals_held_back(pid):
    """(state, signals) of the process pid, from one read of its /proc status:
    its state letter ("S" while it sleeps in a system call), and the signals
    sent to it that wait, blocked, to be delivered."""
    fields = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    pending = int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)
    held = pending & int(fields["SigBlk"], 16)
    return fields["State"][:1], [signo for signo in signal.Signals if held & (1 << (signo - 1))]


def processor_time(pid):
    """The processor time, in seconds, that the process pid has used so far;
    0 once it has gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return 0
    # utime and stime, the 14th and 15th fields, in clock ticks.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def end_of_run(proc, timeout):
    """(stdout, stderr) of the started run proc, once it has ended. A run
    still going after timeout seconds, or one that spins (SPIN), is killed,
    and the wait fails with where it was."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return proc.communicate(timeout=0.05)
        except subprocess.TimeoutExpired:
            pass
        spins = processor_time(proc.pid) > SPIN
        if spins or time.monotonic() > deadline:
            where = run_state(proc.pid)
            proc.kill()
            proc.communicate()
            if spins:
                raise AssertionError(f"the run spins: it used more than {SPIN} s of processor time without"
                                     f" ending; it was {where}") from None
            raise AssertionError(f"the run did not end within {timeout} s; it was {where}") from None


def read_for(fd, count, timeout=PROMPT):
    """Reads up to count bytes from the pipe fd, for at most timeout seconds in
    all: what arrived by then, short if the writer was slow or closed its end.
    Compare it with what was expected, so that a failure shows what came."""
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) < count:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        piece = os.read(fd, count - len(data))
        if not piece:
            break
        data += piece
    return data


def flock_waits(pid):
    """The inode numbers of the files whose flock the process pid is waiting for,
    from /proc/locks, where a waiter's line has "->" before the lock's kind:
    "1: -> FLOCK  ADVISORY  WRITE 4321 08:01:5678 0 EOF"."""
    inodes = set()
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if len(fields) >= 7 and fields[1] == "->" and fields[2] == "FLOCK" and fields[5] == str(pid):
                inodes.add(int(fields[6].rsplit(":", 1)[1]))
    return inodes


def waits_for_lock(pid, path):
    return os.stat(path).st_ino in flock_waits(pid)


def small_pipe():
    """A pipe of SMALL_PIPE bytes, as (read end, write end)."""
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, SMALL_PIPE)
    assert fcntl.fcntl(write_end, fcntl.F_GETPIPE_SZ) == SMALL_PIPE
    return read_end, write_end


def read_to_end(fd, timeout=TIMEOUT):
    """Everything a pipe yields until its writers are gone, under a deadline."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"timed out reading a pipe, after {len(data)} bytes")
        chunk = os.read(fd, 65536)
        if not chunk:
            return data
        data += chunk


def asleep(pid):
    """True while the process sleeps in a system call: for a run that reads and
    writes only local files, that means it waits on a pipe or a lock."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as f:
        data = f.read()
    return data[data.rindex(")") + 2] == "S"


class HeldRun:
    """A run whose standard output is a small pipe that the test does not read,
    so that it stops at its first dots, mid-conversion, until the test reads.
    prefill is written into the pipe first: filled to all but the room the
    title and the output name take, the run stops before its first dot."""

    def __init__(self, test, *args, cwd=None, preexec=None, prefill=b""):
        self.read_end, write_end = small_pipe()
        test.addCleanup(os.close, self.read_end)
        os.write(write_end, prefill)
        self.proc = test.start_quormig(*args, cwd=cwd, stdout=write_end, preexec=preexec)
        os.close(write_end)
        self.test = test

    def wait_until_stopped(self, *paths):
        """Until the run sleeps at its full standard output; then the files in
        paths must exist. A run that ends first fails the test at once, with
        its status and what it printed."""
        wait_for(lambda: asleep(self.proc.pid), "the run to stop at its full standard output",
                 proc=self.proc, stdout_fd=self.read_end)
        missing = [p for p in paths if not os.path.exists(p)]
        self.test.assertEqual(missing, [], "files missing where the run stopped")

    def finish(self, timeout=TIMEOUT):
        """Reads its standard output to the end; returns (status, stdout)."""
        out = read_to_end(self.read_end, timeout)
        result = self.test.finish(self.proc, timeout)
        return result.status, out


def limited(limits):
    """A preexec for runs under limits, (resource, value) pairs, soft and hard."""
    def apply():
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    return apply


def file_system_type(path):
    """The type of the file system that holds path, as stat(1) names it:
    "ext2/ext3" for ext4 too, "tmpfs", and so on."""
    return subprocess.run(["stat", "-f", "--format=%T", path], stdout=subprocess.PIPE,
                          check=True).stdout.decode().strip()


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


SNAPSHOT_WHOLE = 65536


def file_entry(data, mode=0o644):
    """What snapshot() shows for a readable file of that content and mode."""
    if len(data) <= SNAPSHOT_WHOLE:
        return ("file", mode, data)
    return ("file", mode, len(data), hashlib.sha256(data).hexdigest())


def snapshot(root):
    """What lies under root, by relative path: kind, mode and content (or the
    link target). Small files are kept whole so that a failure shows them."""
    result = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            st = os.lstat(full)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                result[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                result[rel] = ("dir", mode)
            elif stat.S_ISREG(st.st_mode):
                if not os.access(full, os.R_OK):
                    result[rel] = ("file", mode, st.st_size, "unreadable")
                elif st.st_size <= SNAPSHOT_WHOLE:
                    with open(full, "rb") as f:
                        result[rel] = ("file", mode, f.read())
                else:
                    result[rel] = ("file", mode, st.st_size, sha256_file(full))
            else:
                result[rel] = ("other", stat.S_IFMT(st.st_mode), mode)
    return result


def files(root):
    """The non-directory entries under root, by relative path, sorted."""
    return sorted(rel for rel, entry in snapshot(root).items() if entry[0] != "dir")


def _remove_tree(root):
    # Directories made read-only by a test must be writable again to be emptied.
    for dirpath, dirnames, _ in os.walk(root):
        for name in dirnames:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                os.chmod(full, 0o755)
    os.chmod(root, 0o755)
    subprocess.run(["rm", "-rf", "--one-file-system", root], check=False)


class Result:
    def __init__(self, status, stdout):
        self.status = status
        self.stdout = stdout

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r})"


class QuormigTest(unittest.TestCase):
    """Each test gets its own directory, self.dir, removed afterwards."""

    maxDiff = 4000

    def skip_or_fail(self, reason):
        """Skips the test for want of something the machine lacks (root, mount,
        setpriv). With CI set in the environment the test fails instead: CI runs
        as root with all of them, so a skip there is a test that did not run."""
        if os.environ.get("CI"):
            self.fail(f"{reason}; CI is set, so this test may not skip")
        self.skipTest(reason)

    def preloaded_library(self, variable, what):
        """The library that variable names, for the test to preload; where it
        names none, the test skips for the reason run.py gave (fails under CI),
        or fails where nothing said why."""
        path = os.environ.get(variable, "")
        if path:
            return path
        if HELPERS_UNAVAILABLE:
            self.skip_or_fail(HELPERS_UNAVAILABLE)
        self.fail(f"{variable} must name {what} (tests/e2e/run.py builds it where it is not given)")
        return None

    def setUp(self):
        if not BINARY:
            self.fail("QUORMIG must name the quormig binary")
        self.new_dir()

    def new_dir(self):
        """Gives the test a fresh, empty directory, e.g. for each row of a table."""
        self.dir = tempfile.mkdtemp(prefix="quormig-e2e-")
        self.addCleanup(_remove_tree, self.dir)
        return self.dir

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def mount_small_disk(self, rel, size="256k"):
        """A tmpfs of size, mounted at rel in the test's directory."""
        if os.geteuid() != 0:
            self.skip_or_fail("mounting a tmpfs needs root")
        where = self.path(rel)
        os.makedirs(where)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", where],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 check=False)
        if mounted.returncode != 0:
            self.skip_or_fail("mount is not permitted here")
        self.addCleanup(subprocess.run, ["umount", where], check=False)
        return where

    def mount_small_ext4(self, rel, size_mib):
        """An ext4 file system in an image file of its own, loop-mounted at rel:
        unlike tmpfs, ext4 keeps the room that a reservation took on a full
        disk until it is given back."""
        if os.geteuid() != 0:
            self.skip_or_fail("mounting an ext4 image needs root")
        image = self.path(rel + ".img")
        with open(image, "wb") as f:
            f.truncate(size_mib * MIB)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", image], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, check=False)
        if made.returncode != 0:
            self.skip_or_fail("mkfs.ext4 is not available")
        where = self.path(rel)
        os.makedirs(where)
        mounted = subprocess.run(["mount", "-o", "loop", image, where], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, check=False)
        if mounted.returncode != 0:
            self.skip_or_fail("loop mounts are not permitted here")
        self.addCleanup(subprocess.run, ["umount", where], check=False)
        return where

    def write(self, rel, data, mode=None):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        if mode is not None:
            os.chmod(full, mode)
        return full

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def command(self, args, unprivileged=False):
        if not unprivileged or os.geteuid() != 0:
            return [BINARY, *args]
        return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                self.unprivileged_binary(), *args]

    def run_quormig(self, *args, cwd=None, stdout=subprocess.PIPE, unprivileged=False,
                    timeout=RUN_DEADLINE, preexec=None):
        """Runs the binary in cwd (default: the test's directory). Standard output
        is captured unless another file, or CLOSED, is given; stderr must stay
        empty. preexec, if given, runs in the child before the binary starts,
        e.g. to set a resource limit. A run that has not ended after timeout
        seconds fails the test with where it was."""
        closed = stdout is CLOSED

        def before_exec():
            if closed:
                os.close(1)
            if preexec is not None:
                preexec()

        with subprocess.Popen(self.command(args, unprivileged), cwd=cwd or self.dir,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL if closed else stdout,
                              stderr=subprocess.PIPE,
                              preexec_fn=before_exec if closed or preexec else None) as proc:
            out, err = end_of_run(proc, timeout)
        self.assertEqual(err, b"", "nothing may be written to stderr")
        return Result(proc.returncode, out)

    def start_quormig(self, *args, cwd=None, stdout=subprocess.PIPE, unprivileged=False,
                      preexec=None):
        """Starts the binary without waiting; finish it with self.finish()."""
        proc = subprocess.Popen(self.command(args, unprivileged), cwd=cwd or self.dir,
                                stdin=subprocess.DEVNULL, stdout=stdout,
                                stderr=subprocess.PIPE, preexec_fn=preexec)
        self.addCleanup(self._reap, proc)
        return proc

    def finish(self, proc, timeout=TIMEOUT):
        """Waits for a started run to end; one that spins, or is still going
        after timeout seconds, fails the test with where it was."""
        out, err = end_of_run(proc, timeout)
        self.assertEqual(err, b"", "nothing may be written to stderr")
        return Result(proc.returncode, out)

    def finish_ended_by(self, proc, signo, timeout=TIMEOUT):
        """Finishes a run that was sent signo, which must end it at once, and
        fails as soon as the run is seen asleep with signo waiting, blocked: a
        run that holds the signal back where it waits would wait on, and the
        test learn why only at its deadline."""
        deadline = time.monotonic() + timeout
        while proc.poll() is None:
            try:
                state, waiting = signals_held_back(proc.pid)
            except FileNotFoundError:
                break
            if state == "S" and signo in waiting:
                self.fail(f"{signo.name} was held back while the run waited: it is {run_state(proc.pid)}")
            if time.monotonic() > deadline:
                self.fail(f"the run did not end within {timeout} s of {signo.name}; it is {run_state(proc.pid)}")
            time.sleep(0.002)
        return self.finish(proc, timeout)

    @staticmethod
    def _reap(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def assert_same_bytes(self, actual, expected, what="output"):
        """Equality of two byte strings that may be megabytes long: a failure
        shows where they part, not both whole."""
        if actual == expected:
            return
        at = next((i for i, (p, q) in enumerate(zip(actual, expected)) if p != q),
                  min(len(actual), len(expected)))
        start = max(0, at - 40)
        self.fail(f"{what} differs at byte {at} (lengths {len(actual)}, expected "
                  f"{len(expected)}): {actual[start:at + 40]!r} != {expected[start:at + 40]!r}")

    def assert_refused(self, source, expected_stdout, cwd=None, unprivileged=False):
        """Runs a conversion that must fail with status 1 and exactly
        expected_stdout, leaving the test's directory as it was."""
        before = snapshot(self.dir)
        result = self.run_quormig(source, cwd=cwd, unprivileged=unprivileged)
        self.assertEqual((result.status, result.stdout), (1, expected_stdout))
        self.assertEqual(snapshot(self.dir), before)

    def assert_converted(self, source, output, expected_output, dots, cwd=None, preexec=None):
        """Runs a conversion that must succeed and leave exactly the source and
        the output in the test's directory."""
        result = self.run_quormig(source, cwd=cwd, preexec=preexec)
        self.assertEqual((result.status, result.stdout), (0, converted(output, dots)))
        out_path = os.path.join(cwd or self.dir, output)
        with open(out_path, "rb") as f:
            self.assert_same_bytes(f.read(), expected_output)
        src_path = os.path.join(cwd or self.dir, source)
        expected_files = sorted({os.path.relpath(os.path.realpath(p), os.path.realpath(self.dir))
                                 for p in (src_path, out_path)})
        self.assertEqual(files(self.dir), expected_files)

    # Runs with unprivileged=True are for the cases that root's privileges would
    # hide: as root they run as user nobody, otherwise as the user running the tests.
    # A test that needs two users, the test's and the run's, or files of another
    # user's, says another_user=True: only root has both.
    def require_unprivileged_runs(self, another_user=False):
        if os.geteuid() != 0:
            if another_user:
                self.skip_or_fail("a run as another user, or a file of another user's, needs root")
            return
        if subprocess.run(["which", "setpriv"], stdout=subprocess.DEVNULL,
                          check=False).returncode != 0:
            self.skip_or_fail("setpriv is not installed")
        # The user must reach the test's directory.
        parent = os.path.dirname(self.dir)
        while True:
            if os.stat(parent).st_mode & 0o001 == 0:
                self.skip_or_fail(f"{parent} is not searchable by other users")
            if parent == os.path.dirname(parent):
                break
            parent = os.path.dirname(parent)
        os.chmod(self.dir, 0o777)

    def give_to_unprivileged_runs(self, path):
        """Makes path the file of the user that unprivileged runs run as: nobody
        under root; otherwise that user is the test's, who owns it already."""
        if os.geteuid() == 0:
            os.chown(path, NOBODY, NOBODY)

    def unprivileged_binary(self):
        # The build tree may not be reachable by other users: run a copy kept in
        # a directory of its own.
        copy_dir = tempfile.mkdtemp(prefix="quormig-bin-")
        self.addCleanup(_remove_tree, copy_dir)
        os.chmod(copy_dir, 0o755)
        copy = os.path.join(copy_dir, "quormig")
        with open(BINARY, "rb") as src, open(copy, "wb") as dst:
            dst.write(src.read())
        os.chmod(copy, 0o755)
        return copy
