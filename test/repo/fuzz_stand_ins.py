"""What the tests of the fuzz scripts share: stand-in fuzz targets (small
scripts in a scratch bin directory, named like targets), a run of one of
scripts/ with its environment, and the collected failures a test reports
at its end.

A test's main is `run_test(body)`: body(root, tmp, checks) gets the
repository (the first argument), a scratch directory removed afterwards and
a Checks to record failures in; the exit status is 1 when any was recorded.
"""

import os
import stat
import subprocess
import sys
import tempfile


def write_file(path, data):
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def write_script(path, text):
    """An executable file of `text` (a stand-in target)."""
    write_file(path, text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def make_dirs(tmp, *names):
    """The directories `names` under `tmp`, made."""
    paths = [os.path.join(tmp, n) for n in names]
    for p in paths:
        os.mkdir(p)
    return paths


def run_script(root, script, *args, env=None, drop=(), timeout=120):
    """scripts/`script` with `args`, the environment with `env` added (values
    as text) and the names in `drop` removed; its completed process."""
    full = dict(os.environ)
    for name in drop:
        full.pop(name, None)
    full.update({k: str(v) for k, v in (env or {}).items()})
    return subprocess.run([os.path.join(root, "scripts", script), *args], capture_output=True,
                          text=True, env=full, timeout=timeout)


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, ok, what):
        if not ok:
            self.failures.append(what)


def run_test(body):
    root = os.path.realpath(sys.argv[1])
    checks = Checks()
    with tempfile.TemporaryDirectory() as tmp:
        body(root, tmp, checks)
    for f in checks.failures:
        print("FAIL: " + f, file=sys.stderr)
    return 1 if checks.failures else 0
