"""Runs one end-to-end module, as `python3 -B run.py MODULE`, the way ctest
does: every test with its result, then, where tests were skipped, one line
that ctest takes for a skipped test (SKIP_REGULAR_EXPRESSION in
tests/CMakeLists.txt) and each skipped test with its reason. The line is
printed only when nothing failed, so that a failure is never shown as a skip.
With CI set in the environment a skip is a failure: the machine has all that
the tests need there, so a skipped test is one that did not run."""

import os
import sys
import unittest

SKIP_MARKER = "e2e tests skipped:"


def main():
    if len(sys.argv) != 2:
        print("usage: run.py MODULE", file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(suite)
    if result.testsRun == 0:
        print(f"no test ran in {sys.argv[1]}")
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
