#!/usr/bin/python3
"""scripts/fuzz-minimize against stand-in fuzz targets.

A stand-in's -merge=1 copies, from the directories after the first, every
input holding the word "new" whose bytes the first directory does not have
yet, under its SHA-1, as libFuzzer names merged inputs. The minimizer must
leave seeds with names of their own as they are, merge the work corpus and
the inputs of an earlier merge again (an earlier one the stand-in finds
redundant goes), cap a target's seeds in files and KiB by dropping the
largest merged inputs (never a named seed), and put the seeds back as they
were when the merge fails.

Usage: fuzz_minimize_test.py ROOT   (ROOT is the repository)
"""

import hashlib
import os
import sys

from fuzz_stand_ins import make_dirs, run_script, run_test, write_file, write_script

MERGER = """#!/usr/bin/python3
import hashlib, os, sys
dirs = [a for a in sys.argv[1:] if not a.startswith("-")]
assert "-merge=1" in sys.argv, sys.argv
have = {open(os.path.join(dirs[0], n), "rb").read() for n in os.listdir(dirs[0])}
for d in dirs[1:]:
    for n in sorted(os.listdir(d)):
        data = open(os.path.join(d, n), "rb").read()
        if b"new" in data and data not in have:
            have.add(data)
            open(os.path.join(dirs[0], hashlib.sha1(data).hexdigest()), "wb").write(data)
"""

FAILING = """#!/bin/sh
for d in "$@"; do case "$d" in -*) ;; *) echo junk > "$d/0000000000000000000000000000000000000000"; break;; esac; done
echo "==1==ERROR: stand-in crash"
exit 1
"""


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def body(root, tmp, checks):
    check = checks.check
    bindir, work, seeds = make_dirs(tmp, "bin", "work", "seeds")
    for name, text in (("fuzz_merger", MERGER), ("fuzz_failing", FAILING)):
        write_script(os.path.join(bindir, name), text)

    def run(*names, **caps):
        return run_script(root, "fuzz-minimize", bindir, work, *names,
                          env=dict(caps, TARNVALE_FUZZ_SEEDS=seeds), timeout=60)

    def listing(name):
        return sorted(os.listdir(os.path.join(seeds, name)))

    # Named seeds, an earlier merge's input the stand-in keeps and one it
    # finds redundant; the work corpus brings two new inputs and an old one.
    os.makedirs(os.path.join(seeds, "merger"))
    os.makedirs(os.path.join(work, "merger"))
    named = {"real_wallet": b"a named seed, not new", "fixture": b"new but named"}
    for n, data in named.items():
        write_file(os.path.join(seeds, "merger", n), data)
    kept, redundant = b"new earlier input", b"an earlier input"
    for data in (kept, redundant):
        write_file(os.path.join(seeds, "merger", sha1(data)), data)
    found = [b"new from the long run", b"new and much longer " * 40]
    for i, data in enumerate(found + [b"nothing"]):
        write_file(os.path.join(work, "merger", f"w{i}"), data)
    result = run()
    check(result.returncode == 0, "the merge passes:\n" + result.stdout + result.stderr)
    expected = sorted(list(named) + [sha1(kept)] + [sha1(d) for d in found])
    check(listing("merger") == expected,
          "named seeds stay, new inputs come in under their SHA-1, a redundant one "
          "goes: %s\n%s" % (listing("merger"), result.stdout))
    check("merger: 4 files, 1 KiB -> 5 files" in result.stdout, result.stdout)

    # The cap: two files at most, so the two largest merged inputs go and
    # the named seeds stay.
    result = run("merger", TARNVALE_FUZZ_CORPUS_FILES=3)
    check(result.returncode == 0 and listing("merger") == sorted(list(named) + [sha1(kept)])
          and "(2 dropped for the cap)" in result.stdout,
          "the cap in files drops the largest merged inputs: %s\n%s"
          % (listing("merger"), result.stdout))
    result = run("merger", TARNVALE_FUZZ_CORPUS_KIB=0)
    check(listing("merger") == sorted(named),
          "a cap the named seeds exceed leaves them alone: %s" % listing("merger"))

    # A failed merge puts the seeds back as they were.
    os.makedirs(os.path.join(seeds, "failing"))
    os.makedirs(os.path.join(work, "failing"))
    write_file(os.path.join(seeds, "failing", "named"), b"named")
    write_file(os.path.join(seeds, "failing", sha1(b"merged")), b"merged")
    write_file(os.path.join(work, "failing", "w"), b"new")
    before = listing("failing")
    result = run("failing")
    check(result.returncode != 0 and listing("failing") == before
          and "stand-in crash" in result.stderr,
          "a failed merge changes nothing: %s\n%s" % (listing("failing"), result.stderr))

    # A name without a target, and a work directory without a target's
    # corpus, are errors.
    result = run("missing")
    check(result.returncode != 0 and "no target fuzz_missing" in result.stderr, result.stderr)
    (empty,) = make_dirs(tmp, "empty")
    result = run_script(root, "fuzz-minimize", bindir, empty, timeout=60)
    check(result.returncode != 0 and "no work corpus" in result.stderr, result.stderr)


if __name__ == "__main__":
    sys.exit(run_test(body))
