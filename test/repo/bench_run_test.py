#!/usr/bin/python3
"""The benchmark suite runs as the README says, each benchmark briefly.

Whole (the default): every benchmark in one process of BIN; each alone
(--each, with --jobs N processes side by side): one process per benchmark,
selected by its whole name. Every run must end with status 0, report no
benchmark error (a benchmark of processor instructions this machine lacks
reports "not supported by this processor" and counts as skipped) and leave
nothing in the temporary directory (TMPDIR is a fresh one per run); fixtures
kept between runs belong under the build tree.

Usage: bench_run_test.py BIN [--each] [--jobs N] [--min-time SECONDS]
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

UNSUPPORTED = "ERROR OCCURRED: 'not supported by this processor'"


def ere_escape(text):
    """`text` as a POSIX extended regular expression matching it alone, as
    the library's filter reads it (a backslash before another character
    may mean something else there)."""
    return re.sub(r"([.\[\](){}*+?|^$\\])", r"\\\1", text)


def reported(name, output):
    """Whether `output` holds the result line of the benchmark `name`."""
    return any(line.startswith(name + " ") for line in output.splitlines())


def run(binary, min_time, name=None):
    """(problem or None, output) of one run of `binary`: all benchmarks, or
    the one called `name`."""
    tmpdir = tempfile.mkdtemp(prefix="tarnvale_bench_run_")
    try:
        command = [binary, f"--benchmark_min_time={min_time}"]
        if name is not None:
            command.append(f"--benchmark_filter=^{ere_escape(name)}$")
        # Into a file, not a pipe: a child the run left behind (a node of a
        # benchmark that aborted) must not hold the result back.
        with tempfile.TemporaryFile("w+") as log:
            result = subprocess.run(command, env=dict(os.environ, TMPDIR=tmpdir), stdout=log,
                                    stderr=subprocess.STDOUT, text=True)
            log.seek(0)
            output = log.read()
        left = sorted(os.listdir(tmpdir))
        if result.returncode != 0:
            return f"status {result.returncode}", output
        errors = [line for line in output.splitlines()
                  if "ERROR OCCURRED" in line and UNSUPPORTED not in line]
        if errors:
            return f"benchmarks reported errors: {errors}", output
        if name is not None and not reported(name, output):
            return "the benchmark did not run", output
        if left:
            return f"left in the temporary directory: {left}", output
        return None, output
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--each", action="store_true")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--min-time", default="0.01")
    options = parser.parse_args()

    listed = subprocess.run([options.binary, "--benchmark_list_tests"], capture_output=True,
                            text=True, check=True)
    # One a line; a name may hold spaces (a template's arguments).
    names = [line.strip() for line in listed.stdout.splitlines() if line.strip()]
    if not names:
        print("FAILED: no benchmarks listed")
        return 1
    if not options.each:
        problem, output = run(options.binary, options.min_time)
        missing = [n for n in names if not reported(n, output)]
        if problem is None and missing:
            problem = f"benchmarks that did not run: {missing}"
        if problem is not None:
            print(output[-20000:])
            print(f"FAILED: the whole suite in one process: {problem}")
            return 1
        print(f"{len(names)} benchmarks ran in one process")
        return 0

    failed = []
    with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
        runs = {name: pool.submit(run, options.binary, options.min_time, name) for name in names}
        for name, future in runs.items():
            problem, output = future.result()
            if problem is None:
                print(f"ran alone: {name}", flush=True)
            else:
                failed.append(name)
                print(output[-5000:])
                print(f"FAILED alone: {name}: {problem}", flush=True)
    if failed:
        print(f"FAILED: {len(failed)} of {len(names)} benchmarks alone: {failed}")
        return 1
    print(f"{len(names)} benchmarks ran alone")
    return 0


if __name__ == "__main__":
    sys.exit(main())
