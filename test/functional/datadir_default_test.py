#!/usr/bin/env python3
"""Without -datadir the node keeps its files under $HOME/.tarnvale, the home
every other program of the user (the GUI's settings store among them) reads;
the account's home from the password database serves only when HOME is unset
or empty."""

import os
import pwd
import subprocess
import tempfile

from test_framework.node import Test, check


def datadir_default(help_text):
    flat = " ".join(line.strip() for line in help_text.splitlines())
    start = flat.index("-datadir=<dir> Specify data directory (default: ")
    start = flat.index("(default: ", start) + len("(default: ")
    return flat[start:flat.index(")", start)]


class DataDirDefaultTest(Test):
    def run_test(self):
        home = tempfile.mkdtemp(dir=self.tmpdir, prefix="fresh home ")
        node = self.node(home=home)
        expected = os.path.join(home, ".tarnvale")
        check(node.datadir == expected, node.datadir)

        shown = node.run(["-help"])
        check(shown.returncode == 0, f"{shown!r}")
        check(datadir_default(shown.stdout) == expected, datadir_default(shown.stdout))

        # A start makes the data directory under the fresh home and logs it.
        result, log = node.run_started()
        check(result.returncode == 0, f"{result!r}")
        check(f'Default data directory {expected}\n' in log, "no default data directory line")
        check(f'Using data directory {os.path.join(expected, "regtest")}\n' in log,
              "the node used another data directory")
        for name in ("wallets", "regtest/debug.log", "regtest/settings.json"):
            check(os.path.exists(os.path.join(expected, name)), f"no {name} under {expected}")

        # Without HOME (or with an empty one), the account's home.
        account = os.path.join(pwd.getpwuid(os.getuid()).pw_dir, ".tarnvale")
        for env_home in (None, ""):
            env = {k: v for k, v in os.environ.items() if k != "HOME"}
            if env_home is not None:
                env["HOME"] = env_home
            out = subprocess.run([self.binary, "-help"], env=env, capture_output=True,
                                 text=True, timeout=30)
            check(out.returncode == 0, f"{out!r}")
            check(datadir_default(out.stdout) == account,
                  f"HOME={env_home!r}: {datadir_default(out.stdout)}")


if __name__ == "__main__":
    DataDirDefaultTest().main()
