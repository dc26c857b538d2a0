"""Runs the end-to-end tests against any quormig binary:

    python3 tests/e2e/run.py [MODULE...]

with no MODULE, every module (test_*.py beside this file); else those named.
QUORMIG names the binary; without it, the quormig found on PATH. The fault
injector and the allocation counter that some tests preload are taken from
QUORMIG_FAULT_INJECT and QUORMIG_ALLOC_COUNT where these name them, as ctest
does; otherwise they are built here from their C sources (tests/fault_inject,
tests/alloc_count) with the C compiler (CC, else cc) into a temporary
directory. Where there is no compiler, the tests that need them skip with that
reason.

It prints every test with its result, then, where tests were skipped, one line
that ctest takes for a skipped test (SKIP_REGULAR_EXPRESSION in
tests/CMakeLists.txt) and each skipped test with its reason. That line is
printed only when nothing failed, so that a failure is never shown as a skip.
With CI set in the environment a skip is a failure: the machine has all that
the tests need there, so a skipped test is one that did not run."""

import glob
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

SKIP_MARKER = "e2e tests skipped:"
HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

# The preloaded helpers: the variable that names each, and its source.
HELPERS = (("QUORMIG_FAULT_INJECT", "fault_inject/fault_inject.c"),
           ("QUORMIG_ALLOC_COUNT", "alloc_count/alloc_count.c"))


def all_modules():
    return sorted(os.path.basename(path)[:-3] for path in glob.glob(os.path.join(HERE, "test_*.py")))


def find_binary():
    """QUORMIG, else quormig on PATH, as an absolute path: the tests run the
    binary from directories of their own."""
    named = os.environ.get("QUORMIG")
    if named:
        return os.path.abspath(named)
    found = shutil.which("quormig")
    return os.path.abspath(found) if found else None


def build_helpers(scratch):
    """Builds each helper that its variable does not name, and puts the
    variable in the environment, where the tests read it. Returns the reason
    why none could be built, or None; a compiler that fails on one is an
    error, not a reason to skip."""
    wanted = [(variable, source) for variable, source in HELPERS if not os.environ.get(variable)]
    if not wanted:
        return None
    compiler = shlex.split(os.environ.get("CC", "")) or ["cc"]
    if not shutil.which(compiler[0]):
        return (f"no C compiler found ({compiler[0]}) to build"
                f" {', '.join('tests/' + source for _, source in wanted)}, which these tests preload")
    for variable, source in wanted:
        library = os.path.join(scratch, os.path.basename(source)[:-2] + ".so")
        # As the build does: a shared module, warnings on, the C library's dl
        # functions linked.
        command = [*compiler, "-O2", "-Wall", "-Wextra", "-Wpedantic", "-fPIC", "-shared",
                   "-o", library, os.path.join(TESTS, source), "-ldl"]
        built = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
        # Compiler warnings are shown on standard output, with the tests' own.
        sys.stdout.write(built.stdout.decode(errors="replace"))
        if built.returncode != 0:
            raise SystemExit(f"run.py: building {source} failed (status {built.returncode}): {shlex.join(command)}")
        os.environ[variable] = library
    return None


def main():
    modules = sys.argv[1:] or all_modules()
    binary = find_binary()
    if not binary:
        print("run.py: QUORMIG is not set, and there is no quormig on PATH", file=sys.stderr)
        return 2
    os.environ["QUORMIG"] = binary
    with tempfile.TemporaryDirectory(prefix="quormig-helpers-") as scratch:
        unbuilt = build_helpers(scratch)
        # Imported only now: the modules read the environment when they load.
        import harness  # pylint: disable=import-outside-toplevel
        if unbuilt:
            harness.HELPERS_UNAVAILABLE = unbuilt
        print(f"quormig: {binary}; modules: {' '.join(modules)}", flush=True)
        suite = unittest.defaultTestLoader.loadTestsFromNames(modules)
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    if result.testsRun == 0:
        print(f"no test ran in {' '.join(modules)}")
        return 1
    if not result.wasSuccessful():
        return 1
    if not result.skipped:
        return 0
    if os.environ.get("CI"):
        print(f"FAILED: {len(result.skipped)} skipped, and CI is set:")
    else:
        print(f"{SKIP_MARKER} {len(result.skipped)}")
    for test, reason in result.skipped:
        print(f"  {test.id()}: {reason}")
    return 1 if os.environ.get("CI") else 0


if __name__ == "__main__":
    sys.exit(main())
