#!/usr/bin/env python3
"""The framework's sorting of ThreadSanitizer reports (tsan_reports): a
lock-order cycle whose every lock Berkeley DB took itself is dropped; a
cycle with a lock of ours, a data race, a stack or report that cannot be
read in full and text that is no report count, except that the last report
of a killed process is judged by the stacks it printed: dropped only when
every mutex of its cycle has one and all are the library's. The report texts
are the runtime's own (test/data/tsan_reports/); the other cases are edits
of them. A kill of a process that writes reports lands between two of
them. No node runs."""

import contextlib
import io
import os
import signal
import subprocess
import sys
import tempfile
import time

from test_framework.node import Test, check
from test_framework.tsan_reports import (LOCK_ORDER, SEPARATOR, between_reports,
                                         directory_reports, kill_between_reports, kind,
                                         options_writing_to, run, sort_reports)

REPORTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "tsan_reports")
RUNTIME_FRAME = ("    #0 pthread_rwlock_wrlock libsanitizer/tsan/tsan_interceptors_posix.cpp:1436 "
                 "(libtsan.so.2+0x47281)\n")


def report_text(name):
    with open(os.path.join(REPORTS, name), encoding="utf-8") as f:
        return f.read()


def without_held_stacks(text):
    """The reports as the runtime prints them without second_deadlock_stack:
    no stack of the mutex held before."""
    kept, skipping = [], False
    for line in text.splitlines(keepends=True):
        if line.startswith("  Mutex ") and "previously acquired" in line:
            skipping = True
        elif skipping and not line.startswith("    "):
            skipping = line.strip() == ""
            if skipping:
                continue
        if not skipping:
            kept.append(line)
    return "".join(kept)


def without_frames(text, start):
    """`text` with the frames of the first stack after `start` as the
    runtime prints a stack whose history it lost."""
    head = text.index("\n    #0 ", start) + 1
    end = text.index("\n\n", head) + 1
    return text[:head] + "    [failed to restore the stack]\n" + text[end:]


# A stand-in for a unit binary: writes argv[1] as its report and ends with
# status argv[2] (a negative one: killed by that signal).
STAND_IN = """
import os, re, signal, sys
options = os.environ["TSAN_OPTIONS"]
assert "exitcode=0" in options.split()
path = re.findall(r"log_path=(\\S+)", options)[-1]  # the last one, as the runtime reads
with open(f"{path}.{os.getpid()}", "w") as f:
    f.write(sys.argv[1])
status = int(sys.argv[2])
if status < 0:
    os.kill(os.getpid(), -status)
sys.exit(status)
"""

# A process that writes argv[1], one report, then again and again where
# TSAN_OPTIONS says: most of the time with the report open (its first
# lines written), for a short while between two.
WRITER = """
import os, re, sys, time
path = re.findall(r"log_path=(\\S+)", os.environ["TSAN_OPTIONS"])[-1]
lines = sys.argv[1].splitlines(keepends=True)
with open(f"{path}.{os.getpid()}", "w") as f:
    f.write(sys.argv[1])
    f.flush()
    print("writing", flush=True)
    while True:
        f.write("".join(lines[:len(lines) // 2]))
        f.flush()
        time.sleep(0.2)
        f.write("".join(lines[len(lines) // 2:]))
        f.flush()
        time.sleep(0.02)
"""


class FrameworkTsanReportsTest(Test):
    def run_test(self):
        library = report_text("bdb_cycles.txt")
        mixed = report_text("mixed_cycle.txt")
        race = report_text("data_race.txt")
        check(RUNTIME_FRAME in library, "the runtime's frame")
        second = library.index("WARNING", library.index("WARNING") + 1)
        # Inside the last stack, past its first frames.
        cut = library.index("    #5 ", library.index("  Mutex M999 previously acquired"))

        # (case, text, reports counted, reports dropped)
        cases = [
            ("library cycles, of one thread and of two", library, 0, 2),
            ("a cycle of a latch and a mutex of ours", mixed, 1, 0),
            ("a data race", race, 1, 0),
            ("library cycles beside a cycle with a lock of ours", library + mixed, 1, 2),
            ("a frame without its module",
             library.replace(RUNTIME_FRAME, RUNTIME_FRAME.split(" (")[0] + "\n", 1), 1, 1),
            ("a stack the runtime could not restore", without_frames(library, second), 1, 1),
            ("another library whose name starts alike",
             library.replace("(libdb_cxx-5.3.so+", "(libdbus-1.so.3+"), 2, 0),
            ("the same cycles printed with one stack each", without_held_stacks(library), 2, 0),
            ("cut off inside a report", library[:cut], 1, 1),
            ("text that is no report",
             "FATAL: ThreadSanitizer: unexpected memory mapping 0x7f0000000000-0x7f0000001000\n",
             1, 0),
            ("the closing count alone", "ThreadSanitizer: reported 3 warnings\n", 0, 0),
            ("nothing", "", 0, 0),
        ]
        for case, text, counted, dropped in cases:
            reports, library_cycles = sort_reports(text)
            check((len(reports), library_cycles) == (counted, dropped),
                  f"{case}: {len(reports)} counted, {library_cycles} dropped; "
                  f"expected {counted} and {dropped}")
        # The first library cycle, with its closing separator.
        first_report = library[:library.index("\n" + SEPARATOR + "\n") + len(SEPARATOR) + 2]
        # Written by a process the test killed: a last report cut off is
        # judged by the stacks it printed.
        second_stack = mixed.index("  Mutex M257 previously acquired")
        # The last stack's heading and its runtime frame.
        held_heading = library.index("    #1 ", library.index("  Mutex M999 previously acquired"))
        killed_cases = [
            ("cut off inside its last stack", library[:cut], 0, 2),
            ("cut off inside a line", library[:cut + 20], 0, 2),
            ("cut off before its last stack's caller", library[:held_heading], 0, 2),
            ("cut off, then another report", library[:cut] + mixed, 2, 1),
            ("cut off before a stack of ours", mixed[:second_stack], 1, 0),
            ("cut off after a stack of ours", mixed[:mixed.index("\n\n", second_stack)], 1, 0),
            ("cut off before its first stack", mixed[:mixed.index("  Mutex M255 acquired")], 1, 0),
            ("a data race cut off", race[:len(race) // 2], 1, 0),
            ("whole reports", library + mixed, 1, 2),
            ("a library cycle cut before one of its mutexes has a stack",
             library[:library.index("  Mutex M450 acquired")], 1, 0),
            ("begun and cut before its first line", SEPARATOR + "\n", 1, 0),
            ("begun after a whole report", first_report + SEPARATOR + "\n", 1, 1),
            ("a whole report and its closing separator", first_report, 0, 1),
        ]
        for case, text, counted, dropped in killed_cases:
            reports, library_cycles = sort_reports(text, killed=True)
            check((len(reports), library_cycles) == (counted, dropped),
                  f"killed, {case}: {len(reports)} counted, {library_cycles} dropped; "
                  f"expected {counted} and {dropped}")
        # The mixed cycle's library stack comes first: a kill after any of
        # its lines leaves a report that counts, never one that looks like
        # the library's own.
        lines = mixed.splitlines(keepends=True)
        first = next(i for i, line in enumerate(lines) if line.startswith("WARNING"))
        for end in range(first + 1, len(lines) + 1):
            cut_text = "".join(lines[:end])
            for text in (cut_text, library + cut_text):
                reports, library_cycles = sort_reports(text, killed=True)
                check(len(reports) == 1 and kind(reports[0]) == LOCK_ORDER and
                      library_cycles == (2 if text != cut_text else 0),
                      f"killed after line {end} of the mixed cycle: {len(reports)} counted, "
                      f"{library_cycles} dropped")
        # Cut after any line once every mutex of a library-only cycle has a
        # stack, it is still the library's own; before that it counts.
        lines = first_report.splitlines(keepends=True)
        # The first stack of the last of its three mutexes: a heading, the
        # runtime's frame, then the library's.
        last_heading = min(i for i, line in enumerate(lines) if line.startswith("  Mutex M450 "))
        for end in range(2, len(lines) + 1):
            reports, library_cycles = sort_reports("".join(lines[:end]), killed=True)
            dropped = end > last_heading + 2
            check((len(reports), library_cycles) == (0, 1) if dropped else (1, 0),
                  f"killed after line {end} of a library cycle: {len(reports)} counted, "
                  f"{library_cycles} dropped")
        check(sort_reports(first_report) == ([], 1), "the whole library cycle is dropped")

        check([kind(r) for r in sort_reports(library + race + mixed)[0]] ==
              ["data race", "lock-order-inversion"], "the kinds of what counts")

        # A test's report directory, one file per process ("report.<pid>"):
        # the texts that count keep their file; process 3 was killed.
        with tempfile.TemporaryDirectory() as directory:
            for name, text in (("report.1", library), ("report.2", library + mixed),
                               ("report.3", library[:cut]), ("report.4", library[:cut])):
                with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
                    f.write(text)
            found, dropped = directory_reports(directory, killed={3})
            check([(name, kind(report)) for name, report in found] ==
                  [("report.2", "lock-order-inversion"), ("report.4", "lock-order-inversion")]
                  and dropped == 7, f"{[name for name, _ in found]}, {dropped} dropped")

        # A unit binary run under the rule: its own status, or the runtime's
        # after a report that counts; a stand-in writes the reports where
        # TSAN_OPTIONS says.
        for text, status, expected in ((library, 0, 0), (library, 3, 3), (library + mixed, 0, 66),
                                       ("", -9, 137)):
            printed = io.StringIO()
            with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(printed):
                got = run([sys.executable, "-c", STAND_IN, text, str(status)])
            check(got == expected, f"exit status {status}: {got}, not {expected}")
            check(("FAILED: ThreadSanitizer reports: 1 lock-order-inversion" in printed.getvalue())
                  == (expected == 66), f"printed: {printed.getvalue()[-300:]}")

        # Where a report file ends: between two reports only right after a
        # closing separator (or the closing count), never inside a report
        # nor after the separator that opens the next.
        two = first_report + first_report
        lines = two.splitlines(keepends=True)
        closing = {i + 1 for i, line in enumerate(lines)
                   if line.rstrip("\n") == SEPARATOR and i > 0 and lines[i - 1].startswith("SUMMARY")}
        check(len(closing) == 2, f"closing separators at {sorted(closing)}")
        for end in range(len(lines) + 1):
            text = "".join(lines[:end])
            check(between_reports(text) == (end in closing or end == 0),
                  f"after line {end} of two reports: between_reports {between_reports(text)}")
        check(not between_reports(first_report[:-1]), "a separator being written")
        check(between_reports(first_report + "ThreadSanitizer: reported 1 warnings\n"),
              "the closing count")

        # A kill waits for the moment between two reports; the process is
        # killed, its file holds whole reports.
        given = os.environ.get("TSAN_OPTIONS")
        with tempfile.TemporaryDirectory() as directory:
            os.environ["TSAN_OPTIONS"] = options_writing_to(directory)
            try:
                for round_number in range(3):
                    writer = subprocess.Popen([sys.executable, "-c", WRITER, first_report],
                                              stdout=subprocess.PIPE)
                    try:
                        check(writer.stdout.readline() == b"writing\n", "the writer started")
                        # Into its first open report.
                        time.sleep(0.1)
                        kill_between_reports(writer)
                        writer.wait(timeout=30)
                    finally:
                        if writer.poll() is None:
                            writer.kill()
                            writer.wait()
                        writer.stdout.close()
                    check(writer.returncode == -signal.SIGKILL,
                          f"round {round_number}: the writer ended with {writer.returncode}")
                    with open(os.path.join(directory, f"report.{writer.pid}"), encoding="utf-8") as f:
                        written = f.read()
                    check(written.startswith(first_report) and between_reports(written) and
                          sort_reports(written, killed=True) == ([], written.count("SUMMARY")),
                          f"round {round_number}: killed inside a report: {written[-200:]!r}")
                # Without a report file the kill comes at once.
                os.environ["TSAN_OPTIONS"] = "exitcode=0"
                sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
                kill_between_reports(sleeper)
                check(sleeper.wait(timeout=30) == -signal.SIGKILL, "the sleeper was killed")
            finally:
                if given is None:
                    os.environ.pop("TSAN_OPTIONS", None)
                else:
                    os.environ["TSAN_OPTIONS"] = given


if __name__ == "__main__":
    FrameworkTsanReportsTest().main()
