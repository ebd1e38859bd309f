#!/usr/bin/python3
"""A functional test that cannot run its checks ends as skipped, never as
passed.

- Every functional test that reruns itself in namespaces of its own
  (rerun_in_namespace, found in its source) is run with an `unshare` that
  refuses, first on PATH: it must exit 77 and say why, before starting any
  node.
- The framework's own endings: a test that passes exits 0; one that notes a
  skipped case and passes the rest, or raises TestSkipped, exits 77; one that
  fails exits 1, also when it noted a skipped case first.
- ctest knows 77 as the skip of every functional test (SKIP_RETURN_CODE),
  read from the build tree's test list.

Usage: functional_skips_test.py ROOT BUILD   (the repository, the build tree)
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

REFUSING_UNSHARE = """#!/bin/sh
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
"""

ENDINGS = """
import sys
sys.path.insert(0, {functional!r})
from test_framework.node import Test, TestSkipped, check


class Ending(Test):
    def run_test(self):
        how = {how!r}
        if how in ("case", "case then failure"):
            self.skip_case("a case that needs what this machine lacks")
        if how == "skipped":
            raise TestSkipped("nothing here can run")
        check(how != "case then failure", "a later check fails")


Ending().main()
"""


def fail(message):
    print(f"FAILED: {message}")
    sys.exit(1)


def main():
    scratch = tempfile.mkdtemp(prefix="tarnvale_skips_")
    try:
        check_skips(sys.argv[1], sys.argv[2], scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("passed")


def check_skips(root, build, scratch):
    functional = os.path.join(root, "test", "functional")
    bindir = os.path.join(build, "bin")
    refusing = os.path.join(scratch, "unshare")
    with open(refusing, "w") as f:
        f.write(REFUSING_UNSHARE)
    os.chmod(refusing, os.stat(refusing).st_mode | stat.S_IXUSR)
    env = dict(os.environ, PATH=scratch + os.pathsep + os.environ.get("PATH", ""))

    rerunning = []
    for name in sorted(os.listdir(functional)):
        if not name.endswith("_test.py"):
            continue
        with open(os.path.join(functional, name)) as f:
            if "rerun_in_namespace(" in f.read():
                rerunning.append(name)
    if not rerunning:
        fail("no functional test reruns itself in a namespace")
    for name in rerunning:
        result = subprocess.run(["/usr/bin/python3", os.path.join(functional, name),
                                 "--bindir", bindir], env=env, capture_output=True, text=True,
                                timeout=60)
        output = result.stdout + result.stderr
        if result.returncode != 77 or "Operation not permitted" not in output:
            fail(f"{name} with namespaces refused: status {result.returncode}: {output}")
        print(f"{name}: skipped when namespaces are refused")

    for how, status in (("pass", 0), ("case", 77), ("skipped", 77), ("case then failure", 1)):
        script = os.path.join(scratch, "ending_test.py")
        with open(script, "w") as f:
            f.write(ENDINGS.format(functional=functional, how=how))
        result = subprocess.run(["/usr/bin/python3", script, "--bindir", bindir],
                                capture_output=True, text=True, timeout=60)
        if result.returncode != status:
            fail(f"a test that ends by '{how}' exits {result.returncode}, not {status}: "
                 f"{result.stdout}{result.stderr}")
        print(f"ending by '{how}': status {status}")

    listed = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True,
                            text=True, timeout=60, check=True)
    tests = json.loads(listed.stdout)["tests"]
    functional_tests = [t for t in tests if t["name"].startswith("functional.")]
    if not functional_tests:
        fail("no functional tests in the build tree's list")
    for test in functional_tests:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        if str(properties.get("SKIP_RETURN_CODE")) != "77":
            fail(f"{test['name']} does not take 77 as a skip: {properties}")
    print(f"{len(functional_tests)} functional tests take 77 as a skip")


if __name__ == "__main__":
    main()
