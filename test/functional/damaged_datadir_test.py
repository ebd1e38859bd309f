#!/usr/bin/env python3
"""A node on damaged files of its own (test_framework/damaged_datadir.py):
each row damages one file class of a copy of one reference data directory,
starts tarnvaled on it, asserts what it says, and then runs the advised
recovery to the reference state.

Rows:
- intact: the copy starts at the reference state.
"""

from test_framework.damaged_datadir import Recovers, Row, build_reference, run_rows
from test_framework.node import Test


def rows():
    return [
        Row("intact", lambda regtest, reference: None, [Recovers()]),
    ]


class DamagedDatadirTest(Test):
    time_limit = 300

    def run_test(self):
        reference = build_reference(self)
        run_rows(self, reference, rows())


if __name__ == "__main__":
    DamagedDatadirTest().main()
