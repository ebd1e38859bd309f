#!/usr/bin/python3
"""scripts/fuzz-targets against stand-in fuzz targets.

The stand-ins are small shell scripts named like fuzz targets. Three of them
wait at a barrier until all three have started, so they pass only when the
runner starts them side by side; one prints a long log and fails. The runner
must report the failure with the end of its log, give each target its own
work directory, pass the seeds of a target that has some, and exit non-zero.
Named targets run alone, and a name without a target is an error. With
TARNVALE_FUZZ_WORK_DIR a target's work corpus is that directory's <name>/,
kept after the run.

Usage: fuzz_targets_test.py ROOT   (ROOT is the repository)
"""

import os
import sys

from fuzz_stand_ins import make_dirs, run_script, run_test, write_file, write_script

WAITER = """#!/bin/sh
# A target that passes once all {count} waiters have started.
name=$(basename "$0")
echo "$@" > "{record}/$name.args"
touch "{barrier}/$name"
for i in $(seq 1 400); do
  [ "$(ls "{barrier}" | wc -l)" -ge {count} ] && exit 0
  sleep 0.05
done
echo "barrier never filled: runs were not side by side"
exit 3
"""

BROKEN = """#!/bin/sh
for i in $(seq 1 100); do echo "log line $i"; done
echo "==1==ERROR: stand-in crash"
exit 1
"""


def run_runner(root, bindir, jobs, names=(), work_dir=None):
    env = {"TARNVALE_FUZZ_JOBS": jobs}
    if work_dir:
        env["TARNVALE_FUZZ_WORK_DIR"] = work_dir
    return run_script(root, "fuzz-targets", bindir, "1", *names, env=env,
                      drop=("TARNVALE_FUZZ_WORK_DIR",))


def body(root, tmp, checks):
    check = checks.check
    bindir, record, barrier = make_dirs(tmp, "bin", "record", "barrier")
    # psbt_parse has seeds in test/fuzz/corpus; the other names have none.
    waiters = ["fuzz_psbt_parse", "fuzz_stand_in_a", "fuzz_stand_in_b"]
    for name in waiters:
        write_script(os.path.join(bindir, name),
                     WAITER.format(count=len(waiters), record=record, barrier=barrier))
    write_script(os.path.join(bindir, "fuzz_broken"), BROKEN)
    write_file(os.path.join(bindir, "fuzz_notes.txt"), "not executable: skipped\n")

    result = run_runner(root, bindir, jobs=3)
    out = result.stdout + result.stderr
    check(result.returncode != 0, "a failed target gives a non-zero exit status")
    check("fuzz: broken FAILED" in out, "the failed target is named:\n" + out)
    check("==1==ERROR: stand-in crash" in out and "log line 42" in out
          and "log line 41\n" not in out, "the last 60 lines of its log are shown:\n" + out)
    for name in waiters:
        check("fuzz: %s passed" % name[len("fuzz_"):] in out,
              "%s ran beside the others and passed:\n%s" % (name, out))
    check("notes.txt" not in out, "files that are not executable are skipped")
    check("4 targets for 1s each, 1 failed" in out, "the summary counts targets:\n" + out)

    args = {}
    for name in waiters:
        with open(os.path.join(record, name + ".args")) as f:
            args[name] = f.read().split()
    work_dirs = [next(a for a in args[n] if not a.startswith("-")) for n in waiters]
    check(len(set(work_dirs)) == len(waiters), "each target has its own work directory")
    check(all(not os.path.exists(d) for d in work_dirs), "work directories are removed")
    check("-max_total_time=1" in args["fuzz_stand_in_a"], "the time limit is passed on")
    seeds = os.path.join(root, "test", "fuzz", "corpus", "psbt_parse")
    check(args["fuzz_psbt_parse"][-1] == seeds, "seeds are passed: %s" % args)
    check(len([a for a in args["fuzz_stand_in_a"] if not a.startswith("-")]) == 1,
          "a target without seeds gets its work directory only: %s" % args)

    # Without the broken target every run passes and so does the runner.
    os.remove(os.path.join(bindir, "fuzz_broken"))
    for name in os.listdir(barrier):
        os.remove(os.path.join(barrier, name))
    result = run_runner(root, bindir, jobs=3)
    check(result.returncode == 0, "all passed gives status 0:\n" + result.stdout)

    # Named targets: only those run; a name without a target is an error.
    for name in os.listdir(barrier):
        os.remove(os.path.join(barrier, name))
    for name in os.listdir(record):
        os.remove(os.path.join(record, name))
    write_script(os.path.join(bindir, "fuzz_alone"), "#!/bin/sh\necho \"$@\" > %s/alone.args\n"
                 % record)
    result = run_runner(root, bindir, jobs=3, names=["alone"])
    check(result.returncode == 0 and "1 targets for 1s each, 0 failed" in result.stdout
          and os.listdir(record) == ["alone.args"],
          "a named target runs alone:\n" + result.stdout + result.stderr)
    result = run_runner(root, bindir, jobs=3, names=["alone", "missing"])
    check(result.returncode != 0 and "no target fuzz_missing" in result.stderr,
          "a name without a target is an error:\n" + result.stdout + result.stderr)

    # A kept work corpus: WORK/<name>, there after the run, used again.
    work = os.path.join(tmp, "work")
    write_script(os.path.join(bindir, "fuzz_alone"),
                 "#!/bin/sh\necho \"$@\" > %s/alone.args\ntouch \"$5/found\"\n" % record)
    for _ in range(2):
        result = run_runner(root, bindir, jobs=1, names=["alone"], work_dir=work)
        with open(os.path.join(record, "alone.args")) as f:
            kept = [a for a in f.read().split() if not a.startswith("-")]
        check(result.returncode == 0 and kept == [os.path.join(work, "alone")]
              and os.path.exists(os.path.join(work, "alone", "found")),
              "the work corpus is kept under TARNVALE_FUZZ_WORK_DIR: %s\n%s"
              % (kept, result.stdout + result.stderr))

    # An empty directory is an error, not a silent success.
    (empty,) = make_dirs(tmp, "empty")
    result = run_runner(root, empty, jobs=3)
    check(result.returncode != 0 and "no fuzz_* targets" in result.stderr,
          "no targets is an error")


if __name__ == "__main__":
    sys.exit(run_test(body))
