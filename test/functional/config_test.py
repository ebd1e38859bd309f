#!/usr/bin/env python3
"""Configuration-file and data-directory errors, and values read from the file."""

import os

from test_framework.node import Test, check


class ConfigTest(Test):
    def run_test(self):
        # A line that is no option setting.
        node = self.node()
        with open(os.path.join(node.datadir, "tarnvale.conf"), "w") as f:
            f.write("# comment\nlogtimestamps=1\nnot an option line\n")
        result = node.run()
        check(result.returncode != 0, f"bad line accepted: {result!r}")
        check(result.stderr.startswith("Error: Cannot parse configuration file: "),
              f"{result!r}")
        check("line 3" in result.stderr, f"line number missing: {result!r}")
        check(not os.path.exists(os.path.join(node.datadir, "regtest")), "files written")

        # An unknown key in the file.
        node = self.node()
        with open(os.path.join(node.datadir, "tarnvale.conf"), "w") as f:
            f.write("nosuchoption=1\n")
        result = node.run()
        check(result.returncode != 0 and
              result.stderr.startswith("Error: Cannot parse configuration file: "),
              f"{result!r}")

        # A data directory that does not exist is not created.
        missing = os.path.join(self.tmpdir, "missing")
        node = self.node(datadir=missing)
        result = node.run()
        check(result.returncode != 0, f"{result!r}")
        check(result.stderr == "Error: Cannot parse configuration file: specified data "
              f"directory \"{missing}\" does not exist..\n", f"{result!r}")
        check(not os.path.exists(missing), "missing data directory was created")

        # The file selects the network and sets options; -conf names another file.
        node = self.node(extra_args=())
        conf = os.path.join(node.datadir, "other.conf")
        with open(conf, "w") as f:
            f.write("regtest=1\n[regtest]\ndebuglogfile=fromconf.log\n")
        node.start([f"-conf={conf}"], name="fromconf.log")
        node.wait_for_start(name="fromconf.log")
        log = node.read_log(name="fromconf.log")
        check('Config file arg: regtest="1"' in log, log)
        check('Config file arg: [regtest] debuglogfile="fromconf.log"' in log, log)
        check(node.stop().returncode == 0, "did not stop cleanly")


if __name__ == "__main__":
    ConfigTest().main()
