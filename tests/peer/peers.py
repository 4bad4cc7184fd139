#!/usr/bin/env python3
"""What the system tests need of the machine beyond the build: peer programs
(a real icecast2, tmux) and the program itself.

A test asks with require(test, what, remedy, present). When it is missing:
- under CI (VT_REQUIRE_PEERS=1, which .ci/run sets) the test fails, saying
  what to install, so that a machine whose set-up lost it cannot pass;
- elsewhere it is skipped with a line saying what is missing and how to get it.

main() runs a test script like unittest.main, but exits with SKIPPED (which
ctest reads as a skip, not a pass) when a test was skipped and none failed.

Python 3 standard library only."""

import os
import sys
import unittest

SKIPPED = 77  # ctest's SKIP_RETURN_CODE for the Python system tests


def required():
    """True when a missing peer is a failure rather than a skip."""
    return os.environ.get("VT_REQUIRE_PEERS", "") not in ("", "0")


def package(name):
    """The remedy for a program that one of Debian's packages brings."""
    return "install Debian's package %s (scripts/install-deps does)" % name


def require(test, what, remedy, present):
    """Goes on when present is true; otherwise fails test (CI) or skips it,
    naming what is missing and how to get it."""
    if present:
        return
    if required():
        test.fail("%s is missing: %s; VT_REQUIRE_PEERS is set, so this fails" % (what, remedy))
    test.skipTest("%s is missing: %s" % (what, remedy))


def require_binary(test, path):
    """The program under test, built."""
    require(test, "vt_coder (%s)" % path, "build it (scripts/test)", os.access(path, os.X_OK))


def main():
    program = unittest.main(verbosity=2, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        sys.exit(SKIPPED)
    sys.exit(0)
