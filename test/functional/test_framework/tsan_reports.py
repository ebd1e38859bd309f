"""ThreadSanitizer's report files, sorted into the reports that fail a test
and the lock-order cycles of Berkeley DB's own latches.

    os.environ["TSAN_OPTIONS"] = options_writing_to(directory)
    ...                                     # run the programs
    failed = judge(directory, "SomeTest", killed_pids)  # prints what counts

    counted, dropped = sort_reports(text)   # one file: the texts that
                                            # count, how many were dropped

Run as a program, it runs a unit test binary under the same rule (the ctest
label tsan): tsan_reports.py BINARY [ARGUMENTS...] exits with the binary's
status, or 66 (the runtime's own status after a report) when a report of
the binary or of a child it started counts.

The Berkeley DB library keeps its latches in a region of its own and hands
one slot to other pages and handles over time, so the runtime, which knows
a lock by its address, joins orders the library took on different latches
into one graph and reports cycles that never were. Such a cycle is dropped
only when every stack of it (each mutex acquired, and each one held
before, second_deadlock_stack=1) takes its lock inside the library: the
first frame outside the runtime is in the library's module. A cycle with
one lock taken from our code, a data race, any other kind, a stack that
cannot be read, a cut-off report and text that is no report all count.

The framework kills a process between two reports where it can
(kill_between_reports): it stops the process, reads the end of its report
file and lets it go on while a report is open there, so that a kill does
not cut one. One exception to the last rule covers a kill that still lands
in a report (its patience ran out): a process ended by SIGKILL may have
been killed while it wrote a report (the runtime writes a report piece by
piece). Its last report, cut off, is judged by the stacks it printed: it
is dropped only when it is a lock-order cycle, every mutex named in its
cycle line has a printed stack, and every printed stack takes its lock
inside the library. A cycle cut before the stack of a mutex of ours would
otherwise look like the library's own. A report begun (its separator
written) and cut before its first line counts.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import Counter

SEPARATOR = "=================="
SUMMARY = "SUMMARY: ThreadSanitizer: "
# The runtime's closing count of what it printed.
CLOSING_COUNT_RE = re.compile(r"^ThreadSanitizer: reported \d+ warnings?$")
LOCK_ORDER = "lock-order-inversion"

KIND_RE = re.compile(r"^WARNING: ThreadSanitizer: (.+?)(?: \(|$)")
CYCLE_RE = re.compile(r"^  Cycle in lock order graph: (M\d+) \(0x[0-9a-f]+\)((?: => M\d+ "
                      r"\(0x[0-9a-f]+\))+) => (M\d+)$")
CYCLE_STEP_RE = re.compile(r"M\d+")
ACQUIRED_RE = re.compile(r"^  Mutex (M\d+) acquired here while holding mutex M\d+ in "
                         r"(?:main thread|thread T\d+):$")
HELD_RE = re.compile(r"^  Mutex (M\d+) previously acquired by the same thread here:$")
# "    #3 function file:line (module+0xoffset)", a build id after it or not.
FRAME_RE = re.compile(r"^    #\d+ (?P<where>.*) \((?P<module>[^()\s]+)\+0x[0-9a-f]+\)"
                      r"(?: \(BuildId: [0-9a-f]+\))?$")
RUNTIME_MODULE_RE = re.compile(r"^(?:libtsan\.so|libclang_rt\.tsan)")
RUNTIME_FUNCTION_RE = re.compile(r"^_{2,3}(?:interceptor_|tsan_|sanitizer)")
LIBRARY_MODULE_RE = re.compile(r"^libdb(?:_cxx)?(?:-\d+(?:\.\d+)*)?\.so(?:\.\d+)*$")
# The runtime's exit status after a report, kept for a binary whose report
# counts.
REPORTED_STATUS = 66


def blocks(text):
    """The texts between the runtime's separator lines, without the empty
    ones and its closing count."""
    found = []
    for block in text.split("\n" + SEPARATOR + "\n"):
        lines = [line for line in block.strip("\n").splitlines()
                 if line != SEPARATOR and not CLOSING_COUNT_RE.match(line)]
        if any(line.strip() for line in lines):
            found.append("\n".join(lines))
    return found


def kind(report):
    """The report's kind ("data race", "lock-order-inversion", ...), or
    "unknown" for text that is no report."""
    match = KIND_RE.match(report)
    return match.group(1) if match else "unknown"


def acquisition_stacks(lines):
    """Each stack of a lock-order report that says where a mutex was
    acquired or held, in order, as (mutex, frames); None when a line there
    does not read as a frame."""
    stacks = []
    current = None
    for line in lines:
        heading = ACQUIRED_RE.match(line) or HELD_RE.match(line)
        if heading:
            current = []
            stacks.append((heading.group(1), current))
        elif current is not None and line.startswith("    #"):
            match = FRAME_RE.match(line)
            if match is None:
                return None
            current.append((match.group("where"), match.group("module")))
        else:
            current = None
    return stacks


def caller_module(stack):
    """The module of the first frame outside the sanitizer's runtime."""
    for where, module in stack:
        if RUNTIME_MODULE_RE.match(module) or RUNTIME_FUNCTION_RE.match(where):
            continue
        return module
    return None


def library_latch_cycle(report, cut_off=False):
    """Whether `report` is a lock-order cycle whose every lock the Berkeley
    DB library took itself; `cut_off`: the report's end is missing (its
    process was killed while writing it), so only the stacks it printed are
    judged, and each mutex of the cycle must have one of them."""
    lines = report.splitlines()
    if kind(report) != LOCK_ORDER:
        return False
    complete = lines[-1].startswith(SUMMARY)
    cycle = next((CYCLE_RE.match(line) for line in lines if CYCLE_RE.match(line)), None)
    stacks = acquisition_stacks(lines)
    if cycle is None or cycle.group(1) != cycle.group(3) or stacks is None:
        return False
    mutexes = set([cycle.group(1)] + CYCLE_STEP_RE.findall(cycle.group(2)))
    if complete:
        if len(stacks) != 2 * len(mutexes):
            return False
    else:
        if not cut_off or len(stacks) > 2 * len(mutexes):
            return False
        # The last stack may end before its lock's caller.
        if stacks and caller_module(stacks[-1][1]) is None:
            stacks.pop()
    if {mutex for mutex, _ in stacks} != mutexes:
        return False
    return all(LIBRARY_MODULE_RE.match(caller_module(frames) or "") for _, frames in stacks)


def begun_and_cut(text):
    """Whether `text` ends with a report's opening separator and nothing of
    the report: a separator that does not close one (it follows no
    summary, or the one that does)."""
    lines = text.splitlines()
    trailing = 0
    while lines and lines[-1] == SEPARATOR:
        lines.pop()
        trailing += 1
    if trailing == 0:
        return False
    while lines and not lines[-1].strip():
        lines.pop()
    closed = bool(lines) and (lines[-1].startswith(SUMMARY) or CLOSING_COUNT_RE.match(lines[-1]))
    return trailing > (1 if closed else 0)


def sort_reports(text, killed=False):
    """The reports of one report file's `text` that count, and the number
    dropped as the library's own latch cycles; `killed`: its process ended
    by SIGKILL, which may have cut its last report off."""
    if killed:
        # A line being written when the kill came is no line.
        text = text[:text.rfind("\n") + 1]
    counted = []
    dropped = 0
    found = blocks(text)
    begun = killed and begun_and_cut(text)
    for number, report in enumerate(found, 1):
        cut_off = killed and number == len(found) and not begun
        if library_latch_cycle(report, cut_off):
            dropped += 1
        else:
            counted.append(report)
    if begun:
        counted.append("ThreadSanitizer report cut off before its first line")
    return counted, dropped


def between_reports(text):
    """Whether a report file's `text` (its end) stops between two reports:
    empty, or the last report closed by its summary and separator with no
    next one begun, or the runtime's closing count."""
    if not text:
        return True
    if not text.endswith("\n"):
        return False
    lines = [line for line in text.splitlines() if line.strip()]
    if not lines:
        return True
    if CLOSING_COUNT_RE.match(lines[-1]):
        return True
    return len(lines) >= 2 and lines[-1] == SEPARATOR and lines[-2].startswith(SUMMARY)


def report_file(pid):
    """The file the runtime writes the reports of process `pid` to, under
    the log_path of this process's TSAN_OPTIONS; None without one."""
    found = re.findall(r"(?:^|[\s,:])log_path=([^\s,:]+)", os.environ.get("TSAN_OPTIONS", ""))
    return f"{found[-1]}.{pid}" if found else None


def file_end(path, size=1 << 16):
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - size))
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


def all_threads_stopped(pid):
    """Whether every thread of `pid` has stopped (or ended): a stop signal
    takes effect thread by thread, after the kill() that sends it."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return True
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if stat[stat.rfind(")") + 2] not in "TtZX":
            return False
    return True


def kill_between_reports(process, patience=10.0):
    """Ends `process` (a subprocess.Popen) by SIGKILL at a moment when its
    report file ends between two reports. The process is stopped to read
    the file and let go on while a report is open there; after `patience`
    seconds it is killed wherever it is (its report then judged as cut
    off). Without a report file under TSAN_OPTIONS it is killed at once."""
    path = report_file(process.pid)
    deadline = time.monotonic() + patience
    try:
        while path is not None and process.poll() is None and time.monotonic() < deadline:
            os.kill(process.pid, signal.SIGSTOP)
            stopped_by = time.monotonic() + 1.0
            while not all_threads_stopped(process.pid) and time.monotonic() < stopped_by:
                time.sleep(0.001)
            if all_threads_stopped(process.pid) and between_reports(file_end(path)):
                break
            os.kill(process.pid, signal.SIGCONT)
            time.sleep(0.005)
        process.kill()
    except ProcessLookupError:
        pass  # it ended on its own


def options_writing_to(directory):
    """TSAN_OPTIONS (those of the environment first) under which every
    process writes its reports to files of its own in `directory`. The
    reports decide, so a process's exit status stays its own (exitcode=0):
    a node that stops cleanly exits 0, a tool that met only the library's
    latch cycles succeeds."""
    given = os.environ.get("TSAN_OPTIONS", "")
    return (given + " " if given else "") + \
        f"log_path={os.path.join(directory, 'report')} exitcode=0"


def directory_reports(directory, killed=()):
    """The reports that count of every file under `directory`, as (file
    name, text) pairs, and the number of the library's latch cycles
    dropped; `killed`: the ids of the processes ended by SIGKILL (a file is
    named after its process, "report.<pid>")."""
    counted = []
    dropped = 0
    for name in sorted(os.listdir(directory)):
        pid = name.rsplit(".", 1)[-1]
        with open(os.path.join(directory, name), "r", errors="replace") as f:
            reports, library_cycles = sort_reports(f.read(),
                                                   pid.isdigit() and int(pid) in killed)
        counted += [(name, report) for report in reports]
        dropped += library_cycles
    return counted, dropped


def judge(directory, who, killed=()):
    """Prints the number of latch cycles dropped, and every report that
    counts with their kinds on standard error; whether one counts."""
    found, dropped = directory_reports(directory, killed)
    if dropped:
        print(f"ThreadSanitizer: {dropped} lock-order cycles of Berkeley DB's own latches "
              "not counted")
    if not found:
        return False
    for name, report in found:
        print(f"--- {name}\n{report}\n", file=sys.stderr)
    kinds = Counter(kind(report) for _, report in found)
    print(f"{who}: FAILED: ThreadSanitizer reports: " +
          ", ".join(f"{count} {name}" for name, count in sorted(kinds.items())), file=sys.stderr)
    return True


def run(command):
    """Runs `command` with its reports judged; its exit status, or
    REPORTED_STATUS when a report counts."""
    directory = tempfile.mkdtemp(prefix="tarnvale_tsan_")
    try:
        env = dict(os.environ, TSAN_OPTIONS=options_writing_to(directory))
        status = subprocess.run(command, env=env).returncode
        if judge(directory, os.path.basename(command[0])):
            return REPORTED_STATUS
        # A binary ended by a signal exits as a shell reports it.
        return status if status >= 0 else 128 - status
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(f"usage: {sys.argv[0]} BINARY [ARGUMENTS...]")
    sys.exit(run(sys.argv[1:]))
