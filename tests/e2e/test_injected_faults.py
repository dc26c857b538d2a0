"""Faults injected into the program's file calls, and faults staged at a chosen
moment: a read error part way through the source, a close that reports a lost
write, a name that changes under the run, a source that changes between its two
opens, a slow source. The fault injector (QUORMIG_FAULT_INJECT, preloaded into
the binary) makes the N-th call of a function fail, renames a file just before
it, or holds the run just before or just after it until the test lets it go
on."""

import collections
import concurrent.futures
import fcntl
import itertools
import os
import random
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import (BINARY, ENDING_SIGNALS, FROM, MIB, PROMPT, RUN_DEADLINE, SEP, SHOWN, SMALL_PIPE, STAGING,
                     STAGING_NOT_CREATED, TIMEOUT, TITLE, QuormigTest, asleep, converted, could_not_be_opened,
                     could_not_be_read, could_not_be_written, does_not_exist, end_of_run, file_entry, files,
                     is_the_source, is_the_standard_output, named, not_valid, pending_bytes, read_for, read_to_end,
                     small_pipe, snapshot, wait_for, waits_for_lock, NOBODY, run_state)

INJECTOR = os.environ.get("QUORMIG_FAULT_INJECT", "")

SMALL = SEP + b"\nSubject: hi\r\n\r\nbody\r\n" + SEP + b"\nsecond\n"
SMALL_RECORDS = FROM + b"Subject: hi\n\nbody\n\n" + FROM + b"second\n\n"

# A message larger than all of the program's buffers together, between two
# small ones.
_LARGE_LINE = b"z" * 98
_LARGE_LINES = MIB // 99
LARGE = (SEP + b"\nfirst\r\n" + SEP + b"\n" + (_LARGE_LINE + b"\r\n") * _LARGE_LINES
         + SEP + b"\nlast\r\n")
LARGE_RECORDS = (FROM + b"first\n\n" + FROM + (_LARGE_LINE + b"\n") * _LARGE_LINES + b"\n"
                 + FROM + b"last\n\n")

FUNCTIONS = ("read", "write", "close", "open", "fstat", "stat", "lstat", "ftruncate", "lseek",
             "flock", "unlink", "fallocate", "fchmod", "fcntl", "readlink", "poll", "fstatfs", "fstatat",
             "unlinkat", "readlinkat", "statx")
# An interrupted call must be retried, or, for close, taken as done.
INTERRUPTIBLE = ("read", "write", "close", "flock")

# What a run comes to when one call fails with EIO, by what the call was for,
# as purposes() tells it from what the call asked and what the run had done
# before and after it: the function, the file it was called on, and, where
# the calls of one function on one file differ, what that call did for it.
# CONVERTED: the run converts as if nothing had failed, since the call only
# decides whether a check or a faster way applies, or closes a file that was
# only read; STAGING_KEPT: it converts, and the empty staging file stays,
# since its name could not be checked or removed; FAILED: status 1 after an
# error line, or a standard output cut short, and nothing left but the source.
CONVERTED, STAGING_KEPT, FAILED = "converted", "converted, staging file kept", "failed"
SOURCE, OUTPUT, STAGING_FILE, STDOUT = "the source", "the output", "the staging file", "standard output"
OUTPUT_COPY = "the copy of the output's descriptor"
OUTCOMES = {
    "read": FAILED,
    "write": FAILED,
    ("close", SOURCE): CONVERTED,
    ("close", STAGING_FILE): CONVERTED,
    # A write error may show only at the output's close.
    ("close", OUTPUT): FAILED,
    # The copy that kept the output's lock, let go after Done.
    ("close", OUTPUT_COPY): CONVERTED,
    "open": FAILED,
    # Standard output that cannot be looked at is taken for neither the source
    # nor the output; the output is looked at again once it is open.
    ("fstat", STDOUT): CONVERTED,
    ("stat", SOURCE): CONVERTED,
    # The last look at the output's name, once the output is closed and just
    # before "Done.", must find the file written.
    ("stat", OUTPUT, "after its close"): FAILED,
    # Each open of the source is looked at, and the one converted again; a
    # source that cannot be looked at is not standard output's file; the
    # source feed's look at its size before its first read only decides
    # whether the source is checked for being cut short, which its look at
    # the end does.
    ("fstat", SOURCE, "compared with standard output's"): CONVERTED,
    ("fstat", SOURCE, "before its first read"): CONVERTED,
    ("fstat", SOURCE): FAILED,
    ("fstat", OUTPUT): FAILED,
    ("fstat", STAGING_FILE): FAILED,
    # The staging file's name is checked against the source and the output: a
    # name that cannot be looked at is not taken for the staging file.
    ("lstat", STAGING_FILE): CONVERTED,
    # Once a file is locked, its name in its directory must still lead to it,
    # else the name is walked again: the file just created goes, and is made
    # anew. The last look checks that the name still leads to the file before
    # it is removed.
    ("fstatat", STAGING_FILE, "before its removal"): STAGING_KEPT,
    ("fstatat", STAGING_FILE): CONVERTED,
    ("fstatat", OUTPUT): CONVERTED,
    ("unlinkat", STAGING_FILE): STAGING_KEPT,
    # The output's name is walked, component by component, from the working
    # directory's descriptor ("."), and its links are read through their own
    # descriptors: a name that cannot be walked is refused, as one through
    # another user's link would be. The descriptors of the walk are only
    # looked through: their closes cannot fail the run.
    ("open", "."): FAILED,
    ("fstat", "."): FAILED,
    ("close", "."): CONVERTED,
    ("close", OUTPUT, "of a look"): CONVERTED,
    ("close", STAGING_FILE, "of a look"): CONVERTED,
    ("readlinkat", OUTPUT): FAILED,
    # The staging file holds nothing, so its emptying at the end cannot fail
    # the run; the output's truncation gives back its reserved room.
    ("ftruncate", STAGING_FILE): CONVERTED,
    ("ftruncate", OUTPUT): FAILED,
    ("lseek", SOURCE): CONVERTED,
    "flock": FAILED,
    "fallocate": CONVERTED,
    "fchmod": FAILED,
    "fcntl": FAILED,
    "fstatfs": CONVERTED,
}


def outcome_of(function, role, what):
    """The outcome that OUTCOMES gives for a call of function on the file of
    that role, which did what for it; None where it says nothing."""
    for key in ((function, role, what), (function, role), function):
        if key in OUTCOMES:
            return OUTCOMES[key]
    return None


class Call(collections.namedtuple("Call", "function name k open result error detail")):
    """One call, as the injector's trace shows it (tests/fault_inject): the
    function, the name of its path or descriptor, which call of the function
    on that name it was, which open of that name made its descriptor, its
    result and errno, and what it asked for, as {key: value}."""

    def asked(self):
        """What the call was and asked, without what it returned or the
        directory it ran in: the same in two runs that made the same call."""
        return (self.function, os.path.basename(self.name), self.open,
                tuple(sorted((key, value) for key, value in self.detail.items() if key != "injected")))


def role(trace, i):
    """Which of the run's files the call trace[i] is on: SOURCE, OUTPUT (also
    where a link at the output's name led), STAGING_FILE, STDOUT or
    OUTPUT_COPY, or the name itself for any other. A call on a descriptor's
    /proc entry (an open of it again) is on that descriptor's file; the
    injector names most of them so already."""
    call = trace[i]
    name = call.name
    if name.startswith("/proc/self/fd/"):
        fd = int(name.rsplit("/", 1)[1])
        opened = [c for c in trace[:i] if c.function == "open" and c.result == fd]
        if opened:
            name = opened[-1].name
    if call.detail.get("copy_of") is not None:
        return OUTPUT_COPY if role_of_name(call.detail["copy_of"]) == OUTPUT else "a copy"
    return role_of_name(name)


def role_of_name(name):
    return {"inbox.i": SOURCE, "inbox.mbx": OUTPUT, "target.mbx": OUTPUT, STAGING: STAGING_FILE,
            "<stdout>": STDOUT}.get(os.path.basename(name), name)


def purposes(trace):
    """What each call of the trace was for, as the key that OUTCOMES gives it:
    (function, the file it is on, what it did for that file), where the last
    is found from what the run did with the file before and after the call,
    never from where the call came in the run:
    - a look at a name: "before its removal" when the next call on the file
      is the unlink or unlinkat of that name, else "before its open", "while
      it is open" or "after its close", by whether a descriptor of the file is
      open;
    - a look at a descriptor: "once opened" for its first call, "at its end"
      after a read on it that met the end of the file, "compared with
      standard output's" when the next call looks at standard output, and
      "before its first read" for the last look at it before its first read;
    - a close of a descriptor opened with O_PATH, only to be looked at or
      looked through: "of a look"."""
    roles = [role(trace, i) for i in range(len(trace))]
    return [purpose(trace, roles, i) for i in range(len(trace))]


def purpose(trace, roles, i):
    call = trace[i]
    file = roles[i]
    later = [trace[j] for j in range(i + 1, len(trace)) if roles[j] == file]
    earlier = [trace[j] for j in range(i) if roles[j] == file]
    what = ""
    if call.function in ("stat", "lstat", "fstatat"):
        opens = sum(1 for c in earlier if c.function == "open" and c.result >= 0)
        closes = sum(1 for c in earlier if c.function == "close")
        if later and later[0].function in ("unlink", "unlinkat"):
            what = "before its removal"
        elif opens == 0:
            what = "before its open"
        else:
            what = "while it is open" if opens > closes else "after its close"
    elif call.function == "fstat" and call.open > 0:
        same = [c for c in earlier if c.open == call.open]
        after = [c for c in later if c.open == call.open]
        first_read = next((k for k, c in enumerate(after) if c.function == "read"), None)
        if not same:
            what = "once opened"
        elif any(c.function == "read" and c.result == 0 for c in same):
            what = "at its end"
        elif i + 1 < len(trace) and trace[i + 1].function == "fstat" and roles[i + 1] == STDOUT:
            what = "compared with standard output's"
        elif (first_read is not None and not any(c.function == "read" for c in same)
              and not any(c.function == "fstat" for c in after[:first_read])):
            what = "before its first read"
    elif call.function == "close" and call.open > 0 and any(
            c.function == "open" and c.name == call.name and c.k == call.open and "O_PATH" in c.detail.get("flags", "")
            for c in trace[:i]):
        what = "of a look"
    return call.function, file, what


class InjectedRun:
    def __init__(self, status, stdout, calls, named_calls, fired, writes, trace):
        self.status = status
        self.stdout = stdout
        self.calls = calls   # {function: number of calls}
        self.named_calls = named_calls   # {(function, name): number of calls}
        # [(function, n, name, k)] for each rule that fired: at the n-th call of
        # function, which was its k-th call on the file name.
        self.fired = fired
        # [(name, offset, length)] for each write to a file other than the
        # standard ones, in order: where it started and how much it asked for.
        self.writes = writes
        # [Call] for each call, in order.
        self.trace = trace

    def __repr__(self):
        return f"InjectedRun(status={self.status}, stdout={self.stdout!r}, fired={self.fired})"

    def index_of(self, function, n):
        """Where the n-th call of function stands in the trace."""
        return [i for i, call in enumerate(self.trace) if call.function == function][n - 1]


def read_report(path):
    calls, named_calls, fired, writes, trace = {}, {}, [], [], []
    if not os.path.exists(path):
        return calls, named_calls, fired, writes, trace  # the run was killed before it could exit
    with open(path, encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if words[0] == "calls":
                calls[words[1]] = int(words[2])
            elif words[0] == "named":
                named_calls[(words[1], words[3])] = int(words[2])
            elif words[0] == "wrote":
                writes.append((words[1], int(words[2]), int(words[3])))
            elif words[0] == "trace":
                detail = dict(word.split("=", 1) for word in words[7:])
                trace.append(Call(words[1], words[2], int(words[3]), int(words[4]), int(words[5]),
                                  int(words[6]), detail))
            else:
                fired.append((words[1], int(words[2]), words[3], int(words[4])))
    return calls, named_calls, fired, writes, trace


def injected_env(report, fault, held=None):
    env = dict(os.environ, LD_PRELOAD=INJECTOR, QUORMIG_FAULT=fault, QUORMIG_FAULT_REPORT=report)
    if held is not None:
        env["QUORMIG_FAULT_HELD"] = held
    # AddressSanitizer wants its runtime loaded first, before anything preloaded.
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return env


def run_injected(args, cwd, report, fault=""):
    """Runs the binary with the fault injector; returns an InjectedRun, or
    raises AssertionError if anything reached stderr, or if the run did not
    end within RUN_DEADLINE seconds, with where it was."""
    with subprocess.Popen([BINARY, *args], cwd=cwd, env=injected_env(report, fault),
                          stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        try:
            out, err = end_of_run(proc, RUN_DEADLINE)
        except AssertionError as stuck:
            raise AssertionError(f"with QUORMIG_FAULT={fault!r}: {stuck}") from None
    if err:
        raise AssertionError(f"stderr must stay empty, got {err!r}")
    return InjectedRun(proc.returncode, out, *read_report(report))


def held_lines(path):
    """The lines of the injector's held file at path, one for each time it has
    held the run so far: "FUNCTION N NAME"."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def signal_pending(pid, signo):
    """True when the signal waits, blocked, to be delivered to the process pid."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("SigPnd", "ShdPnd") and int(value, 16) & (1 << (signo - 1)):
                return True
    return False


def calls_to_fail(function, count):
    """Which calls of function the sweep makes fail, of the count that a clean run
    makes: all of them, but for a long run of reads, where the first and last six
    stand for the rest. A large message takes many reads, each of which fills the
    next block of the source as the one before did."""
    if function != "read" or count <= 12:
        return range(1, count + 1)
    return list(range(1, 7)) + list(range(count - 5, count + 1))


class InjectedTest(QuormigTest):
    def setUp(self):
        super().setUp()
        self.preloaded_library("QUORMIG_FAULT_INJECT", "the fault injector")
        # Reports and other files of the test's own go outside the directory
        # that the run may change.
        self.scratch = tempfile.mkdtemp(prefix="quormig-fault-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.runs = 0

    def report_path(self):
        self.runs += 1
        return os.path.join(self.scratch, f"report{self.runs}")

    def run_injected(self, *args, fault="", cwd=None):
        return run_injected(args, cwd or self.dir, self.report_path(), fault)

    def start_injected(self, *args, fault, stdout, held=None):
        """Starts the binary with the fault injector, without waiting; finish it
        with self.finish_injected(). held names the file where the injector
        tells each time it holds the run (see start_held)."""
        report = self.report_path()
        proc = subprocess.Popen([BINARY, *args], cwd=self.dir, env=injected_env(report, fault, held),
                                stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE)
        self.addCleanup(self._reap, proc)
        return proc, report

    def finish_injected(self, started, ended_by=None):
        """Finishes a started run; ended_by is a signal that was sent to end
        it at once, which the run must not hold back (finish_ended_by)."""
        proc, report = started
        result = self.finish(proc) if ended_by is None else self.finish_ended_by(proc, ended_by)
        return InjectedRun(result.status, result.stdout, *read_report(report))

    def new_gate(self):
        """A FIFO for wait rules, as (path, descriptor). It is held open for
        reading and writing, so that the injector's open of it does not wait
        for a writer; each byte written to it lets one held call go ahead."""
        path = tempfile.mktemp(prefix="gate-", dir=self.scratch)
        os.mkfifo(path)
        gate = os.open(path, os.O_RDWR)
        self.addCleanup(os.close, gate)
        return path, gate

    def start_held(self, function, name, n, kind="wait", source="inbox.i"):
        """Starts a run on source that the injector holds at the n-th call of
        function on name, before it ("wait") or after it ("after"), and waits
        until the run is held there, as the injector's held file tells.
        Returns (started, gate): a byte written to gate lets the run go on."""
        gate_path, gate = self.new_gate()
        held = tempfile.mktemp(prefix="held-", dir=self.scratch)
        started = self.start_injected(source, fault=f"{function}@{name}:{n}:{kind}:{gate_path}",
                                      stdout=subprocess.PIPE, held=held)
        wait_for(lambda: held_lines(held), "the injector to hold the run", timeout=PROMPT, proc=started[0])
        self.assertEqual(held_lines(held), [f"{function} {n} {name}"])
        return started, gate

    def start_with_lock_taken(self, name, fault, gate):
        """Starts a run on inbox.i with fault, whose first rule holds the run on
        gate just before its first lock on name, a file the run has just
        created. Once the run is held there, another holder opens name and
        locks it, and a byte on gate lets the run go on to wait for that lock.
        Returns (started, held, holder): the injector's held file and the other
        holder's descriptor, open and locked."""
        held = tempfile.mktemp(prefix="held-", dir=self.scratch)
        started = self.start_injected("inbox.i", fault=fault, stdout=subprocess.PIPE, held=held)
        wait_for(lambda: held_lines(held), "the injector to hold the run", proc=started[0])
        holder = os.open(self.path(name), os.O_RDWR)
        fcntl.flock(holder, fcntl.LOCK_EX)
        os.write(gate, b"+")
        return started, held, holder

    def assert_fired(self, run, *rules):
        """The rules, as (function, n, name, k), fired and nothing else did: a
        fault that never happened would make the test pass for nothing."""
        self.assertEqual(sorted(run.fired), sorted(rules))


class EachCallFailsTests(InjectedTest):
    """Each call of each function fails in turn, as in SQLite's I/O error
    tests. Each row expects the outcome that OUTCOMES gives for the call that
    failed: the run converts exactly, or says why, ends with status 1 and
    leaves nothing behind but the source; it never changes the source. An
    interrupted call, or a write that finds its descriptor full, never stops
    the run."""

    def sweep(self, label, source, records, dots, link=False):
        """link: the output name is a symbolic link to target.mbx, which does
        not exist, so the run creates that file through it."""
        def prepare(directory):
            with open(os.path.join(directory, "inbox.i"), "wb") as f:
                f.write(source)
            if link:
                os.symlink("target.mbx", os.path.join(directory, "inbox.mbx"))

        prepare(self.dir)
        clean = self.run_injected("inbox.i")
        self.assertEqual((clean.status, clean.stdout), (0, converted("inbox.mbx", dots)))
        self.assertEqual(self.read("inbox.mbx"), records)
        self.assertGreater(clean.calls.get("read", 0), 0, "the fault injector saw no calls")
        self.assertEqual(len(clean.trace), sum(clean.calls.values()), "the trace misses calls")
        clean_purposes = purposes(clean.trace)

        # Each failure is tried alone, and with the output's unlink failing
        # too, since a failed run then has to leave its output some other
        # way. A write that finds its descriptor full (EAGAIN) is waited for
        # and made again; the wait may fail, or be interrupted.
        rows = []
        for function in FUNCTIONS:
            for n in calls_to_fail(function, clean.calls.get(function, 0)):
                rows.append([(function, n, "EIO")])
                rows.append([(function, n, "EIO"), ("unlinkat@{output}", 1, "EIO")])
                if function in INTERRUPTIBLE:
                    rows.append([(function, n, "EINTR")])
                if function == "write":
                    rows.append([(function, n, "EAGAIN")])
                    rows.append([(function, n, "EAGAIN"), ("poll", 1, "EIO")])
                    rows.append([(function, n, "EAGAIN"), ("poll", 1, "EINTR")])
        jobs = []
        for row in rows:
            directory = self.new_dir()
            prepare(directory)
            # A file made through the link is removed by its own name, in the
            # directory that holds it.
            output = "target.mbx" if link else "inbox.mbx"
            fault = ",".join(f"{function.format(output=output)}:{n}:{error}" for function, n, error in row)
            jobs.append((fault, directory, self.report_path()))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            runs = list(pool.map(lambda job: run_injected(("inbox.i",), job[1], job[2], job[0]),
                                 jobs))
        for row, (fault, directory, _), run in zip(rows, jobs, runs):
            with self.subTest(f"{label}: {fault}"):
                function, n, error = row[0]
                self.assertEqual([rule[:2] for rule in run.fired[:1]], [(function, n)], run)
                if error in ("EINTR", "EAGAIN") and row[1:] != [("poll", 1, "EIO")]:
                    outcome = CONVERTED
                elif error == "EAGAIN":
                    outcome = FAILED
                else:
                    # Up to the failed call, the run made the clean run's calls.
                    at = run.index_of(function, n)
                    self.assertEqual([c.asked() for c in run.trace[:at + 1]],
                                     [c.asked() for c in clean.trace[:at + 1]], "the run went another way")
                    outcome = outcome_of(*clean_purposes[clean.index_of(function, n)])
                    self.assertIsNotNone(outcome, f"OUTCOMES says nothing of "
                                                  f"{clean_purposes[clean.index_of(function, n)]}")
                self.check_row(outcome, row, directory, run, source, records, dots, link)

    def check_row(self, outcome, row, directory, run, source, records, dots, link):
        with open(os.path.join(directory, "inbox.i"), "rb") as f:
            self.assertTrue(f.read() == source, "the source changed")
        output = "target.mbx" if link else "inbox.mbx"
        left = files(directory)
        complete = converted("inbox.mbx", dots)
        if outcome in (CONVERTED, STAGING_KEPT):
            self.assertEqual((run.status, run.stdout), (0, complete))
            with open(os.path.join(directory, output), "rb") as f:
                self.assert_same_bytes(f.read(), records)
            expected = sorted({"inbox.i", "inbox.mbx", output} | ({STAGING} if outcome == STAGING_KEPT else set()))
            self.assertEqual(left, expected)
            if outcome == STAGING_KEPT:
                # The next run empties and reuses it; it holds nothing of the mailbox.
                self.assertEqual(os.path.getsize(os.path.join(directory, STAGING)), 0)
            return
        self.assertEqual(run.status, 1, run)
        self.assertTrue(self.explained(run, complete), run)
        # Where the output's removal failed, the output stays, emptied.
        unlink_failed = any(fired[0] == "unlinkat" and fired[2].endswith(output) for fired in run.fired[1:])
        if len(row) > 1 and row[1][0].startswith("unlinkat"):
            self.assertEqual(len(run.fired), 2 if unlink_failed else 1, run)
        expected = {"inbox.i"} | ({"inbox.mbx"} if link else set()) | ({output} if unlink_failed else set())
        self.assertEqual(left, sorted(expected))
        if unlink_failed:
            self.assertEqual(os.path.getsize(os.path.join(directory, output)), 0, "a partial output was left")

    @staticmethod
    def explained(run, complete):
        """True when a failed run's standard output is the start of a successful
        run's, followed by one of the error lines, or, when it was standard
        output that failed, cut short with nothing after it."""
        errors = [does_not_exist("inbox.i"), not_valid("inbox.i"), could_not_be_opened("inbox.mbx"),
                  could_not_be_read("inbox.i"), could_not_be_written("inbox.mbx"), STAGING_NOT_CREATED]
        out = run.stdout
        for line in errors:
            if out.endswith(line):
                out = out[:-len(line)]
                # An error line after dots starts a line of its own.
                if out.endswith(b".\n"):
                    out = out[:-1]
                return complete.startswith(out)
        return run.fired[0][2] == "<stdout>" and complete.startswith(out) and out != complete

    def test_small_mailbox(self):
        self.sweep("small", SMALL, SMALL_RECORDS, 2)

    def test_message_larger_than_any_buffer(self):
        self.sweep("large", LARGE, LARGE_RECORDS, 3)

    def test_output_through_a_link_that_led_nowhere(self):
        self.sweep("link", SMALL, SMALL_RECORDS, 2, link=True)


class LateFailureTests(InjectedTest):
    def test_failures_after_the_conversion_has_started(self):
        # (label, source, fault, the rule as it fires, standard output)
        long_message = SEP + b"\n" + (b"a" * 99 + b"\n") * 4000 + SEP + b"\nlast\n"
        cases = [
            # The first read is the validity test's. The conversion's first read
            # fails before there is a separator line to see; its first read
            # ends well inside the first message, so its second one fails part
            # way through the source.
            ("read error at the conversion's first read", long_message, "read@inbox.i:2:EIO",
             [("read", 2, "inbox.i", 2)],
             named("inbox.mbx") + could_not_be_read("inbox.i")),
            ("read error part way through the source", long_message, "read@inbox.i:3:EIO",
             [("read", 3, "inbox.i", 3)],
             named("inbox.mbx") + b".\n" + could_not_be_read("inbox.i")),
            # A quota or NFS server may report a lost write only at the close.
            ("error at the output's close", SMALL, "close@inbox.mbx:1:EIO",
             [("close", 1, "inbox.mbx", 1)],
             named("inbox.mbx") + b"..\n" + could_not_be_written("inbox.mbx")),
        ]
        for label, source, fault, fired, expected in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", source)
                before = snapshot(self.dir)
                run = self.run_injected("inbox.i", fault=fault)
                self.assert_fired(run, *fired)
                self.assertEqual((run.status, run.stdout), (1, expected))
                self.assertEqual(snapshot(self.dir), before)


class SignalAfterDoneTests(InjectedTest):
    def test_a_signal_after_the_done_line_leaves_the_output(self):
        # The run is held right after its last write to standard output, the
        # Done line, and then signalled: the signal must wait, and the run end
        # with status 0 and its output in place.
        self.write("inbox.i", SMALL)
        clean = self.run_injected("inbox.i")
        self.assertEqual((clean.status, clean.stdout), (0, converted("inbox.mbx", 2)))
        last = clean.named_calls[("write", "<stdout>")]
        for signo in ENDING_SIGNALS:
            with self.subTest(signal=signo.name):
                self.new_dir()
                self.write("inbox.i", SMALL)
                started, gate = self.start_held("write", "<stdout>", last, "after")
                proc = started[0]
                self.assertEqual(read_for(proc.stdout.fileno(), len(clean.stdout)), clean.stdout)
                proc.send_signal(signo)
                wait_for(lambda: signal_pending(proc.pid, signo), "the signal to be held back", proc=proc)
                os.write(gate, b"+")
                run = self.finish_injected(started)
                self.assertEqual((run.status, run.stdout), (0, b""))
                self.assert_fired(run, ("write", last, "<stdout>", last))
                self.assertEqual(self.read("inbox.mbx"), SMALL_RECORDS)
                self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])


class SignalDuringCleanupTests(InjectedTest):
    def test_a_second_signal_waits_until_the_first_has_ended_the_run(self):
        # The run is held at its output's first write, and a first signal
        # comes; its handler is then held at its first step, the emptying of
        # the output, and a second signal comes. The second must wait while
        # the first is handled, so that the cleanup runs once, to its end,
        # and the run ends by the first.
        # (the first signal, the second)
        cases = [(signal.SIGINT, signal.SIGTERM), (signal.SIGTERM, signal.SIGHUP),
                 (signal.SIGQUIT, signal.SIGUSR1)]
        for first, second in cases:
            with self.subTest(first=first.name, second=second.name):
                self.new_dir()
                self.write("inbox.i", SMALL)
                gate_path, gate = self.new_gate()
                held = os.path.join(self.scratch, f"held-{first.name}")
                started = self.start_injected(
                    "inbox.i", fault=f"write@inbox.mbx:1:wait:{gate_path},ftruncate@inbox.mbx:1:wait:{gate_path}",
                    stdout=subprocess.PIPE, held=held)
                proc = started[0]
                wait_for(lambda: held_lines(held) == ["write 1 inbox.mbx"], "the run to be held at its write",
                         proc=proc)
                proc.send_signal(first)
                wait_for(lambda: len(held_lines(held)) == 2, "the handler to be held", proc=proc)
                self.assertEqual(held_lines(held), ["write 1 inbox.mbx", "ftruncate 1 inbox.mbx"])
                proc.send_signal(second)
                wait_for(lambda: signal_pending(proc.pid, second), "the second signal to wait", proc=proc)
                os.write(gate, b"+")
                run = self.finish_injected(started)
                self.assertEqual((run.status, run.stdout), (-first, named("inbox.mbx") + b".."))
                self.assertEqual(files(self.dir), ["inbox.i"])


class KilledRunReservationTests(InjectedTest):
    def test_a_killed_run_leaves_at_most_one_step_of_reserved_room(self):
        # Disk room is reserved ahead of the writes a step at a time, not for
        # the whole source at once: a run killed early leaves its partial
        # output with no more than one step allocated beyond what it wrote.
        # Only a file system that reserves shows it (ext4 does; on tmpfs none
        # is asked for). The steps themselves are the writer's unit test's;
        # this is the program's own, which reserves up to the source's size.
        # The run is killed after two buffers' worth of writes: only the
        # source's first MiBs are read, and the rest, which makes it larger
        # than a step and some, is a hole that holds no disk room.
        step = 64 * MIB
        line = b"k" * 98 + b"\r\n"
        self.write("inbox.i", SEP + b"\n" + line * (2 * MIB // len(line)))
        os.truncate(self.path("inbox.i"), step + 4 * MIB)
        started, _ = self.start_held("write", "inbox.mbx", 3)
        st = os.stat(self.path("inbox.mbx"))
        started[0].kill()
        self.assertEqual(self.finish_injected(started).status, -signal.SIGKILL)
        if st.st_blocks * 512 <= st.st_size + MIB:
            self.skip_or_fail("the test directory's file system reserves no room ahead of the writes")
        self.assertLessEqual(st.st_blocks * 512, st.st_size + step + MIB,
                             "more than one step of room was reserved ahead of the writes")


class OneOutputTwoRunsTests(InjectedTest):
    """x.i and x.o both convert to x.mbx. The run on x.i has opened the output
    and is held just before it takes the output's lock, while a run on x.o
    converts to the same output and ends, or is ended by a signal after its
    write, which removes the output. The first run then takes the lock at once:
    its "Done." must still stand over exactly its own conversion, on ext4 and
    on tmpfs, which reserves no room that could hide a stale size."""

    OTHER = (SEP + b"\nother\r\n") * 200
    OTHER_RECORDS = (FROM + b"other\n\n") * 200

    def test_the_run_that_locks_last_writes_its_output_whole(self):
        mounts = (("ext4", lambda: self.mount_small_ext4("disk", 8)),
                  ("tmpfs", lambda: self.mount_small_disk("disk", "4m")))
        for fs, mount in mounts:
            for ending in ("ends", "is ended by SIGTERM"):
                with self.subTest(f"on {fs}, the second run {ending}"):
                    self.new_dir()
                    mount()
                    self.write("disk/x.i", SMALL)
                    self.write("disk/x.o", self.OTHER)
                    first, gate = self.start_held("flock", "x.mbx", 1, source="disk/x.i")
                    if ending == "ends":
                        second = self.run_injected("disk/x.o")
                        self.assertEqual((second.status, second.stdout), (0, converted("disk/x.mbx", 200)))
                        self.assertEqual(self.read("disk/x.mbx"), self.OTHER_RECORDS)
                    else:
                        started, _ = self.start_held("write", "x.mbx", 1, "after", source="disk/x.o")
                        started[0].send_signal(signal.SIGTERM)
                        second = self.finish_injected(started)
                        self.assertEqual((second.status, second.stdout),
                                         (-signal.SIGTERM, named("disk/x.mbx") + b"." * 200))
                        self.assertFalse(os.path.exists(self.path("disk/x.mbx")))
                    os.write(gate, b"+")
                    run = self.finish_injected(first)
                    self.assert_fired(run, ("flock", 1, "x.mbx", 1))
                    self.assertEqual((run.status, run.stdout), (0, converted("disk/x.mbx", 2)))
                    self.assertEqual(self.read("disk/x.mbx"), SMALL_RECORDS)
                    self.assertEqual(files(self.path("disk")), ["x.i", "x.mbx", "x.o"])
                    self.assertNotIn(STAGING, files(self.dir))


class AlignedWriteTests(InjectedTest):
    # The output buffer's size, kOutputBufferSize (src/convert/mbox_writer.h).
    OUTPUT_BUFFER = 512 * 1024

    def mixed_mailbox(self):
        """Messages of many sizes, short lines and long, which bring the buffer
        to every fill, and one message larger than the buffer, which goes out
        in part straight from the scan."""
        rng = random.Random(7)
        source, records = b"", b""
        while len(records) < 5 * self.OUTPUT_BUFFER:
            lines = [b"w" * rng.choice((0, 1, 30, 77, 500, 3000)) for _ in range(rng.randint(0, 40))]
            source += SEP + b"\n" + b"".join(line + b"\r\n" for line in lines)
            records += FROM + b"".join(line + b"\n" for line in lines) + b"\n"
        source += SEP + b"\n" + (b"L" * 99 + b"\r\n") * (3 * self.OUTPUT_BUFFER // 100)
        records += FROM + (b"L" * 99 + b"\n") * (3 * self.OUTPUT_BUFFER // 100) + b"\n"
        return source, records

    def small_messages(self):
        """Records of 46 to 67 bytes, most of them a From line: the buffer's
        end falls inside a From line, or leaves less room than the scan
        writes in place, where it writes into a small buffer of its own."""
        source, records = [], []
        size = 0
        i = 0
        while size < 3 * self.OUTPUT_BUFFER:
            body = b"s" * (i % 21)
            source.append(SEP + b"\n" + body + b"\r\n")
            records.append(FROM + body + b"\n\n")
            size += len(records[-1])
            i += 1
        return b"".join(source), b"".join(records)

    def test_output_writes_start_at_multiples_of_the_buffer_size(self):
        # The buffer is written out only when it is full, or in whole
        # multiples of its size straight from the scan, and at the end: every
        # write to the output starts at a multiple of its size.
        for label, mailbox in (("messages of many sizes", self.mixed_mailbox),
                               ("many small messages", self.small_messages)):
            with self.subTest(label):
                self.new_dir()
                source, records = mailbox()
                self.write("inbox.i", source)
                run = self.run_injected("inbox.i")
                self.assertEqual(run.status, 0)
                self.assert_same_bytes(self.read("inbox.mbx"), records)
                writes = [(offset, length) for name, offset, length in run.writes if name == "inbox.mbx"]
                self.assertGreater(len(writes), 2, writes)
                self.assertEqual([offset for offset, _ in writes],
                                 [sum(length for _, length in writes[:i]) for i in range(len(writes))],
                                 "the writes follow each other")
                self.assertEqual(sum(length for _, length in writes), len(records))
                self.assertEqual([offset for offset, _ in writes if offset % self.OUTPUT_BUFFER != 0], [],
                                 "writes that start part way into the buffer's size")


class ReservedRoomTests(InjectedTest):
    # Room is reserved at the source's size; long separator lines and short
    # messages make an output a fortieth of that, so most of it is given back.
    SOURCE = (SEP + b"t" * 2000 + b"\r\nx\r\n") * 20
    RECORDS = (FROM + b"x\n\n") * 20

    def test_a_failed_give_back_of_reserved_room_fails_the_run(self):
        # The room beyond the output's end is given back by truncating it to
        # its size, the output's first ftruncate: if that fails, the file
        # keeps the room, and the run must not say "Done.".
        self.write("inbox.i", self.SOURCE)
        clean = self.run_injected("inbox.i")
        self.assertEqual((clean.status, clean.stdout), (0, converted("inbox.mbx", 20)))
        if clean.named_calls.get(("ftruncate", "inbox.mbx"), 0) == 0:
            self.skip_or_fail("the test directory's file system reserves no room ahead of the writes")
        os.unlink(self.path("inbox.mbx"))
        run = self.run_injected("inbox.i", fault="ftruncate@inbox.mbx:1:EIO")
        self.assert_fired(run, ("ftruncate", 1, "inbox.mbx", 1))
        self.assertEqual((run.status, run.stdout),
                         (1, named("inbox.mbx") + b"." * 20 + b"\nERROR: file inbox.mbx could not be written\n"))
        self.assertEqual(files(self.dir), ["inbox.i"])

    def test_no_room_is_reserved_on_tmpfs(self):
        # On tmpfs reserved room is memory, and buys nothing: a run killed
        # part way through an output there holds no more than it wrote.
        disk = self.mount_small_disk("disk", "8m")
        line = b"k" * 98 + b"\r\n"
        self.write("inbox.i", SEP + b"\n" + line * (2 * MIB // len(line)))
        os.symlink(os.path.join(disk, "inbox.mbx"), self.path("inbox.mbx"))
        started, _ = self.start_held("write", "inbox.mbx", 3)
        st = os.stat(os.path.join(disk, "inbox.mbx"))
        started[0].kill()
        self.assertEqual(self.finish_injected(started).status, -signal.SIGKILL)
        self.assertGreater(st.st_size, 0, "the run is held with part of its output written")
        self.assertLessEqual(st.st_blocks * 512, st.st_size + 64 * 1024, "room was reserved on tmpfs")


class ChangedNameTests(InjectedTest):
    def test_output_name_becomes_a_link_to_the_source_before_the_open(self):
        # The name is checked, then opened: in between, a link to the source
        # takes its place. The descriptor that the open returns must be checked
        # again before anything is truncated.
        for label, make_link in (("symlink", lambda: os.symlink("inbox.i", self.path("alias"))),
                                 ("hard link", lambda: os.link(self.path("inbox.i"),
                                                               self.path("alias")))):
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", SMALL)
                make_link()
                run = self.run_injected("inbox.i", fault="open@inbox.mbx:1:rename:alias:inbox.mbx")
                self.assert_fired(run, ("open", 1, "inbox.mbx", 1))
                self.assertEqual((run.status, run.stdout), (1, named("inbox.mbx") + is_the_source("inbox.mbx")))
                self.assertEqual(self.read("inbox.i"), SMALL)
                self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])

    def test_output_name_that_no_longer_leads_to_the_file_written_fails_the_run(self):
        # The run is held after its last write to the output, and the name
        # then loses the file written: removed, another file put there, or the
        # file that the name's link leads to removed. "Done." would name a
        # file that does not hold the conversion, so the run must fail, and
        # leave what now stands at the name as it is.
        other = b"not this run's\n"

        def link_to_a_file():
            self.write("real.mbx", b"")
            os.symlink("real.mbx", self.path("inbox.mbx"))

        # (label, before the run, while it is held, what is left, the name
        # the file written was found by)
        cases = [
            ("removed", None, lambda: os.remove(self.path("inbox.mbx")), {}, "inbox.mbx"),
            ("another file put at the name", None,
             lambda: (self.write("other", other), os.replace(self.path("other"), self.path("inbox.mbx"))),
             {"inbox.mbx": file_entry(other)}, "inbox.mbx"),
            ("the file that its link leads to removed", link_to_a_file,
             lambda: os.remove(self.path("real.mbx")), {"inbox.mbx": ("link", "real.mbx")}, "real.mbx"),
        ]
        for label, prepare, change, left, written in cases:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", SMALL)
                if prepare is not None:
                    prepare()
                started, gate = self.start_held("write", written, 1, "after")
                change()
                os.write(gate, b"+")
                run = self.finish_injected(started)
                self.assert_fired(run, ("write", 1, written, 1))
                self.assertEqual((run.status, run.stdout),
                                 (1, named("inbox.mbx") + b"..\nERROR: file inbox.mbx could not be written\n"))
                self.assertEqual(snapshot(self.dir), {"inbox.i": file_entry(SMALL), **left})

    def test_a_staging_file_gone_between_its_two_opens_is_made_anew(self):
        # The exclusive create finds a stale staging file, which goes just
        # before the open of what is there, as when the run that held it
        # removes it: the run must try the name again, and create its own.
        self.write("inbox.i", SMALL)
        self.write(STAGING, b"stale\n", mode=0o600)
        run = self.run_injected("inbox.i", fault=f"open@{STAGING}:2:rename:{STAGING}:moved")
        self.assert_fired(run, ("open", 2, STAGING, 2))
        self.assertEqual((run.status, run.stdout), (0, converted("inbox.mbx", 2)))
        self.assertEqual(self.read("inbox.mbx"), SMALL_RECORDS)
        self.assertEqual(self.read("moved"), b"stale\n")
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx", "moved"])

    def test_file_put_at_the_staging_name_during_the_run_is_kept(self):
        # Another run, or a user, puts a file at the staging name while this
        # run holds the one it created: at the end the run removes its own file
        # only, and here its own has no name left.
        self.write("inbox.i", SMALL)
        self.write("planted", b"not this run's\n")
        # The output is written once, at the end, after the last use of the
        # staging file and before it is removed.
        run = self.run_injected("inbox.i", fault=f"write@inbox.mbx:1:rename:planted:{STAGING}")
        self.assert_fired(run, ("write", 1, "inbox.mbx", 1))
        self.assertEqual((run.status, run.stdout), (0, converted("inbox.mbx", 2)))
        self.assertEqual(self.read("inbox.mbx"), SMALL_RECORDS)
        self.assertEqual(self.read(STAGING), b"not this run's\n")
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx", STAGING])


class FullStandardOutputTests(InjectedTest):
    def test_standard_output_fills_right_after_the_title(self):
        # Standard output is a file that may grow to the title line and no
        # further, so the next line fails: the run must stop there, status 1,
        # before anything is created.
        self.write("inbox.i", SMALL)
        before = snapshot(self.dir)
        limit = len(TITLE)
        console = os.path.join(self.scratch, "console")
        # No fault injector: the limit would cut its report short too.
        with open(console, "wb") as out:
            proc = subprocess.run(
                [BINARY, "inbox.i"], cwd=self.dir, stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.PIPE, timeout=TIMEOUT, check=False,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit)))
        self.assertEqual((proc.returncode, proc.stderr), (1, b""))
        with open(console, "rb") as f:
            self.assertEqual(f.read(), TITLE)
        self.assertEqual(snapshot(self.dir), before)


class OtherFileSystemTests(QuormigTest):
    def test_same_inode_number_on_another_file_system_is_another_file(self):
        # Each fresh tmpfs numbers its files from the same start, so the source
        # on one and a stale staging file on the other share an inode number.
        self.mount_small_disk("a")
        work = self.mount_small_disk("b")
        self.write("a/inbox.i", SMALL)
        self.write(f"b/{STAGING}", b"stale\n")
        source, staging = os.stat(self.path("a/inbox.i")), os.stat(self.path("b", STAGING))
        self.assertEqual(source.st_ino, staging.st_ino, "the fixture needs one inode number")
        self.assertNotEqual(source.st_dev, staging.st_dev)
        self.assert_converted("../a/inbox.i", "../a/inbox.mbx", SMALL_RECORDS, 2, cwd=work)


class SourceChangedTests(InjectedTest):
    """The source is read twice: once to test its first chunk, then again from
    its start to convert it. Another file takes its name just before the second
    open, so the conversion reads what the validity test never saw."""

    # Valid, and unlike the replacements in every line.
    ORIGINAL = SEP + b"t" * 505 + b"\n" + b"old\n"

    def run_on_replaced_source(self, replacement):
        self.write("inbox.i", self.ORIGINAL)
        self.write("replacement", replacement)
        run = self.run_injected("inbox.i", fault="open@inbox.i:2:rename:replacement:inbox.i")
        self.assert_fired(run, ("open", 2, "inbox.i", 2))
        self.assertEqual(self.read("inbox.i"), replacement)
        return run

    def test_second_read_no_longer_starts_with_a_separator(self):
        for label, replacement in (("text", b"Subject: changed\n" + SMALL), ("nothing", b"")):
            with self.subTest(label):
                self.new_dir()
                run = self.run_on_replaced_source(replacement)
                self.assertEqual((run.status, run.stdout), (1, named("inbox.mbx") + not_valid("inbox.i")))
                self.assertEqual(files(self.dir), ["inbox.i"])

    def test_second_read_is_converted_from_its_start(self):
        run = self.run_on_replaced_source(SEP + b"\nnew\n")
        self.assertEqual((run.status, run.stdout), (0, converted("inbox.mbx", 1)))
        self.assertEqual(self.read("inbox.mbx"), FROM + b"new\n\n")
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])


class StandardOutputSwappedInTests(InjectedTest):
    def test_a_source_name_that_leads_to_standard_output_by_its_open_is_refused(self):
        # Standard output appends to console.i. The run is held just before its
        # first open of inbox.i, and console.i then takes that name: the file
        # that the run opens is standard output's, whatever the name led to a
        # moment before, so nothing may be printed on standard output.
        self.write("inbox.i", SMALL)
        self.write("console.i", SMALL)
        gate_path, gate = self.new_gate()
        held = os.path.join(self.scratch, "held")
        out = os.open(self.path("console.i"), os.O_WRONLY | os.O_APPEND)
        try:
            proc = subprocess.Popen([BINARY, "inbox.i"], cwd=self.dir,
                                    env=injected_env(self.report_path(), f"open@inbox.i:1:wait:{gate_path}", held),
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
        finally:
            os.close(out)
        self.addCleanup(self._reap, proc)
        wait_for(lambda: os.path.exists(held), "the injector to hold the run", proc=proc)
        os.rename(self.path("console.i"), self.path("inbox.i"))
        os.write(gate, b"+")
        _, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual((proc.returncode, err), (1, is_the_standard_output("inbox.i", output=False)))
        self.assertEqual(snapshot(self.dir), {"inbox.i": file_entry(SMALL)})


class SharedDirectoryRaceTests(InjectedTest):
    def test_another_users_link_put_at_the_output_name_just_before_its_open_is_refused(self):
        # The name is walked before the output is created, and nothing is
        # there yet. Just before the exclusive create, user A puts a link
        # there to a file of A's, in a directory of A's: the create fails, the
        # name is walked again, and A's link is refused, A's file left as it
        # was.
        if os.geteuid() != 0:
            self.skip_or_fail("files of other users need root")
        a = 12345
        os.makedirs(self.path("shared"))
        os.chmod(self.path("shared"), 0o1777)
        self.write("shared/x.i", SMALL, mode=0o600)
        self.write("home_a/loot", b"", mode=0o666)
        for rel in ("home_a", "home_a/loot"):
            os.chown(self.path(rel), a, a)
        started, gate = self.start_held("open", "x.mbx", 2, source="shared/x.i")
        os.symlink("../home_a/loot", self.path("shared/x.mbx"))
        os.lchown(self.path("shared/x.mbx"), a, a)
        before = snapshot(self.dir)
        os.write(gate, b"+")
        run = self.finish_injected(started)
        self.assertEqual((run.status, run.stdout), (1, named("shared/x.mbx") + could_not_be_opened("shared/x.mbx")))
        self.assertEqual(snapshot(self.dir), before)


# The other user of the tests on shared directories, who puts links, files and
# FIFOs at the names the run uses.
ANOTHER_USER = 12345


class SteppedNameTests(InjectedTest):
    """Another user changes what stands at the output's name just before each
    open of that name, whichever the run makes and however many: the run is
    held before every open of x.mbx, and each time the test puts the next
    state of its script at the name, then lets the run go on. Whatever the
    name led to at any step, a file that is not the run's own is never
    written, emptied, made private or removed."""

    def shared_directory(self, owner=0):
        """A world-writable sticky directory, shared, holding the runner's
        source x.i and, in home (0700, the runner's), a private file."""
        os.makedirs(self.path("shared"))
        os.chmod(self.path("shared"), 0o1777)
        self.write("shared/x.i", SMALL, mode=0o600)
        os.makedirs(self.path("home"))
        os.chmod(self.path("home"), 0o700)
        self.write("home/private", b"secret\n", mode=0o600)
        for rel in ("shared/x.i", "home", "home/private"):
            os.chown(self.path(rel), owner, owner)

    def put(self, rel, what):
        """Puts at rel, as ANOTHER_USER: nothing (None), a link ("link", its
        text), a FIFO ("fifo",) or a file ("file", its bytes, its mode); or
        leaves what is there ("keep")."""
        full = self.path(rel)
        if what == "keep":
            return
        if os.path.lexists(full):
            os.unlink(full)
        if what is None:
            return
        if what[0] == "link":
            os.symlink(what[1], full)
        elif what[0] == "fifo":
            os.mkfifo(full, 0o666)
            os.chmod(full, 0o666)
        else:
            with open(full, "wb") as f:
                f.write(what[1])
            os.chmod(full, what[2])
        os.lchown(full, ANOTHER_USER, ANOTHER_USER)

    def stepped_run(self, states, runner=0, after_put=None):
        """Runs the converter on shared/x.i in shared, as runner (0 for root,
        else NOBODY), held before every open of x.mbx; at the k-th hold,
        states[k] (the last one for every hold after it) is put at
        shared/x.mbx, and after_put, if given, is called with k. Returns
        (status, stdout, holds)."""
        scratch = tempfile.mkdtemp(prefix="stepped-", dir=self.scratch)
        os.chmod(scratch, 0o777)
        os.chmod(self.scratch, 0o755)
        gate_path = os.path.join(scratch, "gate")
        os.mkfifo(gate_path, 0o666)
        os.chmod(gate_path, 0o666)
        gate = os.open(gate_path, os.O_RDWR)
        self.addCleanup(os.close, gate)
        held = os.path.join(scratch, "held")
        env = injected_env(os.path.join(scratch, "report"), f"open@x.mbx:1+:wait:{gate_path}", held)
        command = [BINARY, "x.i"]
        if runner != 0:
            injector = os.path.join(scratch, "fault_inject.so")
            shutil.copyfile(INJECTOR, injector)
            os.chmod(injector, 0o755)
            env["LD_PRELOAD"] = injector
            command = ["setpriv", f"--reuid={runner}", f"--regid={runner}", "--clear-groups",
                       self.unprivileged_binary(), "x.i"]
        proc = subprocess.Popen(command, cwd=self.path("shared"), env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self._reap, proc)
        holds = 0
        deadline = time.monotonic() + RUN_DEADLINE
        while proc.poll() is None:
            if len(held_lines(held)) > holds:
                self.put("shared/x.mbx", states[min(holds, len(states) - 1)])
                if after_put is not None:
                    after_put(holds)
                holds += 1
                os.write(gate, b"+")
                continue
            if time.monotonic() > deadline:
                self.fail(f"the run did not end within {RUN_DEADLINE} s, after {holds} holds: it is"
                          f" {run_state(proc.pid)}")
            time.sleep(0.001)
        result = self.finish(proc, PROMPT)
        return result.status, result.stdout, holds

    def test_a_name_changed_before_every_open_leaves_the_victims_files_alone(self):
        # The three states of the name: nothing; another user's link that
        # leads nowhere, into the victim's directory; another user's link to
        # the victim's private file, or to the source. Every script of three
        # (the last state stays for any open after the third), for a root run
        # and an ordinary user's. A run whose every open found the name empty
        # converts into a file it created; any other ends with status 1. The
        # victim's files keep their bytes, mode and owner, and nothing at the
        # name is then the victim's file or the run's output.
        if os.geteuid() != 0:
            self.skip_or_fail("files of other users need root")
        for runner in (0, NOBODY):
            if runner != 0:
                self.require_unprivileged_runs()
            for target in ("../home/private", "x.i"):
                named_states = {"absent": None, "dangling": ("link", "../home/nothing"), "target": ("link", target)}
                for script in itertools.product(named_states, repeat=3):
                    with self.subTest(runner=runner, target=target, script=script):
                        self.new_dir()
                        if runner != 0:
                            self.require_unprivileged_runs()
                        self.shared_directory(runner)
                        before = snapshot(self.path("home"))
                        status, out, holds = self.stepped_run([named_states[state] for state in script], runner)
                        self.assertGreater(holds, 0, "the run never opened the output's name")
                        self.assertEqual(snapshot(self.path("home")), before)
                        self.assertEqual(self.read("shared/x.i"), SMALL)
                        self.assertEqual(os.stat(self.path("shared/x.i")).st_mode & 0o7777, 0o600)
                        output = self.path("shared/x.mbx")
                        if status == 0:
                            self.assertEqual(out, converted("x.mbx", 2))
                            st = os.lstat(output)
                            self.assertTrue(os.path.isfile(output) and not os.path.islink(output))
                            self.assertEqual(st.st_uid, runner)
                            self.assertEqual(self.read("shared/x.mbx"), SMALL_RECORDS)
                        else:
                            self.assertEqual(status, 1)
                            self.assertIn(out, (named("x.mbx") + could_not_be_opened("x.mbx"),
                                                named("x.mbx") + is_the_source("x.mbx")))
                            self.assertTrue(not os.path.lexists(output) or os.path.islink(output),
                                            "a file stands at the name after a failed run")
                        self.assertNotIn(STAGING, os.listdir(self.path("shared")))

    def test_what_another_user_puts_at_the_name_while_the_run_works_is_refused(self):
        # Another user's FIFO (with a reader, and without one) or 0666 file is
        # put at the name before one of the run's first three opens of it,
        # after the name was found empty, or in the place of the runner's own
        # output found there.
        # The run must not wait on the FIFO, write into it, or send the private
        # mail to the other user's file: it ends at once with status 1, and
        # what the other user put there is as it was.
        if os.geteuid() != 0:
            self.skip_or_fail("files of other users need root")
        planted = {"a FIFO": ("fifo",), "a FIFO with a reader": ("fifo",),
                   "a 0666 file": ("file", b"the other user's\n", 0o666)}
        for (label, what), own_output, at in itertools.product(planted.items(), (False, True), (0, 1, 2)):
            with self.subTest(label, own_output=own_output, at_open=at + 1):
                self.new_dir()
                self.shared_directory()
                if own_output:
                    self.write("shared/x.mbx", b"old\n", mode=0o600)
                # Until the open at, the name keeps what it had; from then on, it
                # is the other user's.
                states = ["keep"] * at + [what]
                reader = []

                def open_reader(k):
                    if k == at and label.endswith("reader"):
                        reader.append(os.open(self.path("shared/x.mbx"), os.O_RDONLY | os.O_NONBLOCK))
                        self.addCleanup(os.close, reader[0])

                status, out, holds = self.stepped_run(states, after_put=open_reader)
                if holds <= at:
                    # The run made fewer opens of the name: nothing was put there.
                    self.assertEqual((status, out), (0, converted("x.mbx", 2)))
                    self.assertEqual(self.read("shared/x.mbx"), SMALL_RECORDS)
                    continue
                if reader:
                    self.assertEqual(os.read(reader[0], 65536), b"", "mail was written into the FIFO")
                self.assertEqual((status, out), (1, named("x.mbx") + could_not_be_opened("x.mbx")))
                st = os.lstat(self.path("shared/x.mbx"))
                self.assertEqual(st.st_uid, ANOTHER_USER)
                if what[0] == "file":
                    self.assertEqual(self.read("shared/x.mbx"), what[1])
                    self.assertEqual(st.st_mode & 0o7777, what[2])


class SlowSourceTests(InjectedTest):
    # The source is read in blocks of INPUT_BLOCK bytes; the validity test
    # makes the first read of the file. The first message runs past the
    # conversion's first block, and this size only needs to be at least as
    # large as the program's.
    INPUT_BLOCK = 128 * 1024

    def test_dots_show_while_the_source_is_slow(self):
        # The run is held in two reads until the test writes a byte to a FIFO
        # of its own: the dots printed before must show while it waits. The
        # first read held comes after the first dot and before the second
        # separator; the second finds the end of the file, after the second
        # dot and thousands of lines.
        first = (b"a" * 99 + b"\n") * (self.INPUT_BLOCK // 100 + 10)
        lines = b"x\n" * 20000
        self.write("inbox.i", SEP + b"\n" + first + SEP + b"\n" + lines)
        gate_path, gate = self.new_gate()
        console, write_end = os.pipe()
        self.addCleanup(os.close, console)
        held = (3, 4)
        fault = ",".join(f"read@inbox.i:{n}:wait:{gate_path}" for n in held)
        held_file = os.path.join(self.scratch, "held")
        started = self.start_injected("inbox.i", fault=fault, stdout=write_end, held=held_file)
        os.close(write_end)

        def held_at(*reads):
            return held_lines(held_file) == [f"read {n} inbox.i" for n in reads]

        # The first dot shows at once.
        expected = named("inbox.mbx") + b"."
        self.assertEqual(read_for(console, len(expected), SHOWN), expected)
        # Then the source is slow: held in its read, the run shows nothing more...
        wait_for(lambda: held_at(3), "the run to be held at its third read", proc=started[0], stdout_fd=console)
        self.assertEqual(pending_bytes(console), b"")
        os.write(gate, b"+")
        # ... and the next dot, after a few thousand lines at most, must be
        # shown by the time the run waits again: it is written before the read.
        wait_for(lambda: held_at(3, 4), "the run to be held at its fourth read", proc=started[0],
                 stdout_fd=console)
        self.assertEqual(pending_bytes(console), b".", "a dot was held back")
        os.write(gate, b"+")

        rest = b"\nDone. File inbox.mbx written.\n"
        self.assertEqual(read_for(console, len(rest) + 1, TIMEOUT), rest)
        run = self.finish_injected(started)
        self.assert_fired(run, *[("read", n, "inbox.i", n) for n in held])
        self.assertEqual(run.status, 0)
        self.assert_same_bytes(self.read("inbox.mbx"), FROM + first + b"\n" + FROM + lines + b"\n")
        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])


class SourceCutShortTests(InjectedTest):
    def test_a_source_cut_short_during_the_run_is_not_read_whole(self):
        # The run is held before its second read of the source for the
        # conversion, with the block that its first read filled converted, all
        # inside the first message. Something then cuts the source short:
        # inside that block, far before it, or far after it. The messages that
        # were in the file are not all there any more, so the run must say that
        # the source could not be read, and leave only the source.
        source = SEP + b"\n" + (b"m" * 98 + b"\r\n") * (MIB // 100) + (SEP + b"\nnext\r\n") * 100
        for label, cut_at in (("inside the block read last", 100 * 1024), ("far before it", 10),
                              ("far after it", 900 * 1024)):
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", source)
                started, gate = self.start_held("read", "inbox.i", 3)
                os.truncate(self.path("inbox.i"), cut_at)
                os.write(gate, b"+")
                run = self.finish_injected(started)
                self.assert_fired(run, ("read", 3, "inbox.i", 3))
                self.assertEqual((run.status, run.stdout),
                                 (1, named("inbox.mbx") + b".\n" + could_not_be_read("inbox.i")))
                self.assertEqual(files(self.dir), ["inbox.i"])


    def test_a_source_changed_during_the_run_is_refused(self):
        # Held in the same place, the source is rewritten in place to the same
        # size, other mail at the same offsets, or only grows. Either way the
        # run would convert a file that it did not begin on, so it must say
        # that the source could not be read, after all its dots, and leave only
        # the source. The source's time starts long past, so that a rewrite
        # changes it whatever the file system's clock.
        source = SEP + b"\n" + (b"m" * 98 + b"\r\n") * (MIB // 100) + (SEP + b"\nnext\r\n") * 100

        def rewrite(path):
            with open(path, "r+b") as f:
                f.truncate(0)
                f.write(source.replace(b"m", b"w"))

        def grow(path):
            with open(path, "ab") as f:
                f.write(b"more\r\n" * 1000)

        for label, change in (("rewritten to the same size", rewrite), ("grown", grow)):
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", source)
                os.utime(self.path("inbox.i"), (1000000000, 1000000000))
                started, gate = self.start_held("read", "inbox.i", 3)
                change(self.path("inbox.i"))
                os.write(gate, b"+")
                run = self.finish_injected(started)
                self.assert_fired(run, ("read", 3, "inbox.i", 3))
                self.assertEqual((run.status, run.stdout),
                                 (1, named("inbox.mbx") + b"." * 101
                                  + b"\nERROR: file inbox.i could not be read\n"))
                self.assertEqual(files(self.dir), ["inbox.i"])


class SourceChangedInPlaceTests(InjectedTest):
    def test_a_change_in_place_with_its_time_put_back_is_refused(self):
        # Held after its first read for the conversion, the source gets one byte
        # changed in its middle, and its modification time put back as "touch
        # -r" does: size and modification time are as they were. Its change
        # time, which no one can set back, has moved, so the run must say that
        # the source could not be read, and leave only the source. The change
        # must come in the same second as the source's last change before the
        # run, where only the nanoseconds tell the two apart: a change that
        # crossed into the next second is made again in a fresh directory.
        source = SEP + b"\n" + (b"m" * 98 + b"\r\n") * 3000 + (SEP + b"\nnext\r\n") * 10
        for _ in range(5):
            self.new_dir()
            self.write("inbox.i", source)
            before = os.stat(self.path("inbox.i"))
            # Where file times come from a coarse clock tick, a change in the
            # tick of the one before it would show the same time: the clock
            # must have moved on from the source's time first.
            probe = os.path.join(self.scratch, "probe")

            def clock_moved():
                with open(probe, "wb"):
                    pass
                return os.stat(probe).st_ctime_ns != before.st_ctime_ns
            wait_for(clock_moved, "the file system's clock to move past the source's time", timeout=PROMPT)
            started, gate = self.start_held("read", "inbox.i", 2, kind="after")
            with open(self.path("inbox.i"), "r+b") as f:
                f.seek(len(source) // 2)
                f.write(b"w")
            os.utime(self.path("inbox.i"), ns=(before.st_atime_ns, before.st_mtime_ns))
            after = os.stat(self.path("inbox.i"))
            os.write(gate, b"+")
            run = self.finish_injected(started)
            self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
            self.assert_fired(run, ("read", 2, "inbox.i", 2))
            self.assertEqual((run.status, run.stdout),
                             (1, named("inbox.mbx") + b"." * 11 + b"\n" + could_not_be_read("inbox.i")))
            self.assertEqual(files(self.dir), ["inbox.i"])
            if after.st_ctime_ns // 10**9 == before.st_ctime_ns // 10**9:
                return
        self.fail("every change crossed into the next second")


class StagingFileTakenTests(InjectedTest):
    """The staging file and the output are created, then looked at, then
    made the run's own. Whatever ends the run in between, a file that this
    run created must not outlive it."""

    def test_a_signal_while_the_staging_file_is_taken(self):
        # The run is held just after it has created the staging file, before it
        # looks at it; the signal comes then, and acts once the file is owned.
        # The output goes too, and where the run created it through a symbolic
        # link that led nowhere, the file it created, while the link stays.
        for link in (False, True):
            for signo in ENDING_SIGNALS:
                with self.subTest(signal=signo.name, output_link=link):
                    self.new_dir()
                    self.write("inbox.i", SMALL)
                    if link:
                        os.symlink("target.mbx", self.path("inbox.mbx"))
                    after = snapshot(self.dir)
                    started, gate = self.start_held("fstat", STAGING, 1)
                    proc = started[0]
                    self.assertTrue(os.path.exists(self.path(STAGING)), "the staging file was not created yet")
                    proc.send_signal(signo)
                    os.write(gate, b"+")
                    # Ended by the signal, the run writes no report of the calls.
                    run = self.finish_injected(started)
                    self.assertEqual((run.status, run.stdout), (-signo, named("inbox.mbx") + b"."))
                    self.assertEqual(snapshot(self.dir), after)

    def test_a_signal_right_after_the_output_is_created(self):
        # The signals are held from the start of the output's creation: one
        # that comes just after the open has created the file (the name's
        # second open, after the look of the walk) acts once the file is
        # owned, and so removes it.
        for signo in ENDING_SIGNALS:
            with self.subTest(signal=signo.name):
                self.new_dir()
                self.write("inbox.i", SMALL)
                before = snapshot(self.dir)
                started, gate = self.start_held("open", "inbox.mbx", 2, "after")
                self.assertTrue(os.path.exists(self.path("inbox.mbx")), "the output was not created yet")
                started[0].send_signal(signo)
                os.write(gate, b"+")
                run = self.finish_injected(started)
                self.assertEqual((run.status, run.stdout), (-signo, named("inbox.mbx")))
                self.assertEqual(snapshot(self.dir), before)

    def test_an_output_that_cannot_be_looked_at_once_created(self):
        # The run's first look at the output it has just created fails: the
        # file goes again, at the name or where a link that led nowhere led.
        for link in (False, True):
            with self.subTest(output_link=link):
                self.new_dir()
                self.write("inbox.i", SMALL)
                if link:
                    os.symlink("target.mbx", self.path("inbox.mbx"))
                before = snapshot(self.dir)
                run = self.run_injected("inbox.i", fault="fstat@inbox.mbx:1:EIO")
                self.assert_fired(run, ("fstat", 1, "inbox.mbx", 1))
                self.assertEqual((run.status, run.stdout),
                                 (1, named("inbox.mbx") + could_not_be_opened("inbox.mbx")))
                self.assertEqual(snapshot(self.dir), before)

    def test_a_staging_file_that_cannot_be_taken(self):
        # The file this run created is its own from the moment it exists, so
        # a failure to look at it or to lock it removes it with the output.
        # (the call that fails, and its errno)
        for function, error in (("fstat", "EIO"), ("flock", "ENOLCK")):
            with self.subTest(function):
                self.new_dir()
                self.write("inbox.i", SMALL)
                run = self.run_injected("inbox.i", fault=f"{function}@{STAGING}:1:{error}")
                self.assert_fired(run, (function, 1, STAGING, 1))
                self.assertEqual((run.status, run.stdout),
                                 (1, named("inbox.mbx") + b".\n" + STAGING_NOT_CREATED))
                self.assertEqual(files(self.dir), ["inbox.i"])


class LockedByAnotherHolderTests(InjectedTest):
    """The run has created the staging file or the output, and another holder
    locks it before the run does: until the run holds the lock, the file is the
    other holder's, so neither a signal during the wait nor a lock that fails
    after it may remove it."""

    def test_a_file_that_another_holder_locks_first_is_left_to_it(self):
        # (label, the file, what the run has printed when it waits for it, its
        # error line when the lock fails)
        cases = [
            ("staging file", STAGING, named("inbox.mbx") + b".", b"\n" + STAGING_NOT_CREATED),
            ("output", "inbox.mbx", named("inbox.mbx"), could_not_be_opened("inbox.mbx")),
        ]
        for label, name, printed, error in cases:
            for ending in ("signal", "failed lock"):
                with self.subTest(label, ending=ending):
                    self.new_dir()
                    self.write("inbox.i", SMALL)
                    gate_path, gate = self.new_gate()
                    # The second lock on the file, the wait, fails for the other.
                    fault = f"flock@{name}:1:wait:{gate_path}"
                    if ending == "failed lock":
                        fault += f",flock@{name}:2:ENOLCK"
                    started, _, holder = self.start_with_lock_taken(name, fault, gate)
                    self.addCleanup(os.close, holder)
                    proc = started[0]
                    if ending == "signal":
                        wait_for(lambda: waits_for_lock(proc.pid, self.path(name)), "the run to wait for the lock",
                                 proc=proc)
                        proc.send_signal(signal.SIGTERM)
                        expected = (-signal.SIGTERM, printed)
                    else:
                        expected = (1, printed + error)
                    run = self.finish_injected(started, ended_by=signal.SIGTERM if ending == "signal" else None)
                    self.assertEqual((run.status, run.stdout), expected)
                    # The other holder's file is still at its name, whole and locked.
                    self.assertEqual(os.fstat(holder).st_nlink, 1)
                    self.assertEqual(os.stat(self.path(name)).st_ino, os.fstat(holder).st_ino)
                    other = os.open(self.path(name), os.O_RDONLY)
                    self.addCleanup(os.close, other)
                    with self.assertRaises(BlockingIOError):
                        fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    self.assertEqual(files(self.dir), sorted(["inbox.i", name]))


class LetGoByAnotherHolderTests(InjectedTest):
    """As above, but the other holder lets the lock go and leaves the file at
    its name: the run takes it then, and it is the run's own again, so it goes
    at the end of a run that converts, and when a signal ends the run."""

    def test_a_file_that_another_holder_lets_go_is_the_runs_own_again(self):
        # (label, the file, a call after the file is taken at which a signal
        # comes, what the run has printed by then)
        cases = [
            ("staging file", STAGING, "write@inbox.mbx:1", named("inbox.mbx") + b".."),
            ("output", "inbox.mbx", f"flock@{STAGING}:1", named("inbox.mbx") + b"."),
        ]
        for label, name, later, printed in cases:
            for ending in ("converts", "SIGTERM"):
                with self.subTest(label, ending=ending):
                    self.new_dir()
                    self.write("inbox.i", SMALL)
                    gate_path, gate = self.new_gate()
                    fault = f"flock@{name}:1:wait:{gate_path}"
                    if ending == "SIGTERM":
                        fault += f",{later}:wait:{gate_path}"
                    started, held, holder = self.start_with_lock_taken(name, fault, gate)
                    proc = started[0]
                    wait_for(lambda: waits_for_lock(proc.pid, self.path(name)), "the run to wait for the lock",
                             proc=proc)
                    os.close(holder)
                    if ending == "SIGTERM":
                        wait_for(lambda: len(held_lines(held)) == 2, "the run to go on past its claim", proc=proc)
                        proc.send_signal(signal.SIGTERM)
                        os.write(gate, b"+")
                        run = self.finish_injected(started, ended_by=signal.SIGTERM)
                        self.assertEqual((run.status, run.stdout), (-signal.SIGTERM, printed))
                        self.assertEqual(files(self.dir), ["inbox.i"])
                    else:
                        run = self.finish_injected(started)
                        self.assertEqual((run.status, run.stdout), (0, converted("inbox.mbx", 2)))
                        self.assertEqual(self.read("inbox.mbx"), SMALL_RECORDS)
                        self.assertEqual(files(self.dir), ["inbox.i", "inbox.mbx"])


class BlockedErrorLineTests(InjectedTest):
    def test_a_failed_run_removes_its_files_before_its_error_line(self):
        # The output's close fails once the output is written whole. Standard
        # output is a small pipe that the test does not read, filled so that the
        # dots fit and the error line does not: the run stops in the middle of
        # its error line, and by then its files must be gone.
        self.write("inbox.i", SMALL)
        read_end, write_end = small_pipe()
        self.addCleanup(os.close, read_end)
        printed = named("inbox.mbx") + b".."
        filler = b"f" * (SMALL_PIPE - len(printed))
        os.write(write_end, filler)
        started = self.start_injected("inbox.i", fault="close@inbox.mbx:1:EIO", stdout=write_end)
        os.close(write_end)
        proc = started[0]
        wait_for(lambda: asleep(proc.pid), "the run to stop at its error line", proc=proc, stdout_fd=read_end)
        self.assertEqual(files(self.dir), ["inbox.i"])
        out = read_to_end(read_end)
        run = self.finish_injected(started)
        self.assert_fired(run, ("close", 1, "inbox.mbx", 1))
        self.assertEqual((run.status, out), (1, filler + printed + b"\n" + could_not_be_written("inbox.mbx")))


class BoundedRetryTests(InjectedTest):
    """A name that changes under the run sends it round to open it again, but
    only kOpenTries times, and never deaf to a signal: a look at the output's
    name that keeps failing once the output is locked, or a name that
    something keeps moving away just before the run's lock."""

    # (label, the fault, its rule that holds the run on its third try (each
    # try locks the file once), what the run prints before it fails, its
    # error line, what a failed run leaves besides the source: the file moved
    # away, which the run created and emptied, or the output it created and
    # emptied, whose name it could not check to remove it)
    CASES = [
        ("the output's name cannot be looked at", "fstatat@inbox.mbx:1+:EIO", "flock@inbox.mbx:3",
         named("inbox.mbx"), could_not_be_opened("inbox.mbx"), {"inbox.mbx": b""}),
        ("the output keeps being moved away", "flock@inbox.mbx:1+:rename:inbox.mbx:moved", "flock@inbox.mbx:3",
         named("inbox.mbx"), could_not_be_opened("inbox.mbx"), {"moved": b""}),
        ("the staging file keeps being moved away", f"flock@{STAGING}:1+:rename:{STAGING}:moved",
         f"flock@{STAGING}:3", named("inbox.mbx") + b".", b"\n" + STAGING_NOT_CREATED, {"moved": b""}),
    ]

    def left(self, moved):
        return {"inbox.i": file_entry(SMALL, 0o600), **{name: file_entry(data, 0o600) for name, data in moved.items()}}

    def test_a_name_that_keeps_changing_fails_the_run_soon(self):
        for label, fault, _, printed, error, moved in self.CASES:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", SMALL, mode=0o600)
                proc, report = self.start_injected("inbox.i", fault=fault, stdout=subprocess.PIPE)
                # A run that spins never ends: the deadline is for that one.
                result = self.finish(proc, PROMPT)
                self.assertEqual((result.status, result.stdout), (1, printed + error))
                self.assertEqual(snapshot(self.dir), self.left(moved))

    def test_a_signal_between_the_tries_ends_the_run(self):
        for label, fault, hold, printed, _, moved in self.CASES:
            with self.subTest(label):
                self.new_dir()
                self.write("inbox.i", SMALL, mode=0o600)
                gate_path, gate = self.new_gate()
                held = tempfile.mktemp(prefix="held-", dir=self.scratch)
                # Held at the third try's lock, and at every one after it: a run
                # that went on to a fourth try would be held there with the
                # signal waiting, blocked.
                proc, _ = self.start_injected("inbox.i", fault=f"{fault},{hold}+:wait:{gate_path}",
                                              stdout=subprocess.PIPE, held=held)
                wait_for(lambda: os.path.exists(held), "the injector to hold the run", proc=proc)
                proc.send_signal(signal.SIGTERM)
                os.write(gate, b"+")
                result = self.finish_ended_by(proc, signal.SIGTERM, PROMPT)
                self.assertEqual(len(held_lines(held)), 1, "the run went on to another try")
                self.assertEqual((result.status, result.stdout), (-signal.SIGTERM, printed))
                self.assertEqual(snapshot(self.dir), self.left(moved))


if __name__ == "__main__":
    unittest.main()
