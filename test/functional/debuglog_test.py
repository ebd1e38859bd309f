#!/usr/bin/env python3
"""debug.log: its place, its time stamps, console output and categories."""

import os
import re

from test_framework.node import TIMESTAMP_RE, Test, check

SECONDS_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ ")
MICROS_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ")


def run_lines(node, args=(), name="debug.log"):
    node.start(args, name=name)
    node.wait_for_start(name=name)
    result = node.stop()
    check(result.returncode == 0, f"did not stop cleanly: {result!r}")
    return node.read_log(name=name).splitlines(), result


class DebugLogTest(Test):
    def run_test(self):
        node = self.node()
        lines, result = run_lines(node)
        with open(node.log_path(), "rb") as f:
            check(f.read().startswith(b"\n\n\n\n\n"), "a run does not start with five newlines")
        lines = [line for line in lines if line]
        check(all(SECONDS_RE.match(line) for line in lines), f"untimed lines: {lines}")
        texts = [SECONDS_RE.sub("", line) for line in lines]
        check(texts[0] == "Tarnvale Core version v0.21.3.0-f906299 (release build)", texts[0])
        # The start-up checks log before the self-tests.
        check(texts[1:3] == ["Validating signatures for all blocks.",
                             "Setting nMinimumChainWork=" + "0" * 64], texts[:4])
        check(re.fullmatch(r"Using the '.+' SHA256 implementation", texts[3]), texts[3])
        # The shutdown's lines come last, "done" the very last.
        check("Shutdown: In progress..." in texts, texts[-20:])
        check(texts[-1] == "Shutdown: done", texts[-20:])
        # The console gets the same lines.
        check(result.stdout.splitlines() == lines, "console output differs from the log")

        # Microseconds; and the console switched off.
        node = self.node()
        lines, result = run_lines(node, ["-logtimemicros", "-printtoconsole=0"])
        lines = [line for line in lines if line]
        check(all(MICROS_RE.match(line) for line in lines), f"lines without micros: {lines}")
        check(result.stdout == "", f"console output with -printtoconsole=0: {result!r}")

        # No time stamps: the start-up time is logged instead.
        node = self.node()
        lines, _ = run_lines(node, ["-logtimestamps=0"])
        lines = [line for line in lines if line]
        check(not any(TIMESTAMP_RE.match(line) for line in lines), f"timed lines: {lines}")
        check(any(re.fullmatch(r"Startup time: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", line)
                  for line in lines), f"no start-up time: {lines}")

        # Another file name, relative to the network directory; no file at all.
        node = self.node()
        run_lines(node, ["-debuglogfile=custom.log"], name="custom.log")
        check(not os.path.exists(node.log_path()), "debug.log written anyway")
        node = self.node()
        node.start(["-nodebuglogfile"])
        # Without a file, the console is the only place to see it start.
        node.wait_for_start(console=True)
        result = node.stop()
        check(result.returncode == 0 and "Shutdown: done" in result.stdout, f"{result!r}")
        check(not os.path.exists(node.log_path()), "debug.log written with -nodebuglogfile")

        # Unknown categories are warned about; start-up goes on.
        node = self.node()
        lines, result = run_lines(node, ["-debug=net", "-debug=bogus", "-debugexclude=nope"])
        check("Warning: Unsupported logging category -debug=bogus.\n" in result.stderr,
              f"{result!r}")
        check("Warning: Unsupported logging category -debugexclude=nope.\n" in result.stderr,
              f"{result!r}")


if __name__ == "__main__":
    DebugLogTest().main()
