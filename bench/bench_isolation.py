#!/usr/bin/env python3
"""The healthy endpoint's worst 5 s slot, as a share of its nominal bit rate,
while vt_coder streams to it beside four bad servers at once (a slow reader at
75 % of the bit rate, a server that never answers the login, one whose
connects hang and a frozen one) for 100 s. Prints one line.

Run: cmake --build build --target run_bench_isolation
(or VT_BINARY_DIR=build python3 bench/bench_isolation.py)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "app"))

import isolation_system  # noqa: E402

if __name__ == "__main__":
    isolation_system.bench()
