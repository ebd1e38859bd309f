#!/usr/bin/env python3
"""Configuration-file and data-directory errors (a line of the file shown with
its control characters escaped, and the file named, by the node and the
client), and values read from the file."""

import os
import subprocess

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

        # A line with control characters: the node and the client show it
        # escaped, and name the file.
        node = self.node()
        conf = os.path.join(node.datadir, "tarnvale.conf")
        with open(conf, "w") as f:
            f.write("regtest=1\n\x1b[2Jbad\n")
        shown = f"{conf}: parse error on line 2: \\x1b[2Jbad"
        result = node.run()
        check(result.returncode != 0 and "\x1b" not in result.stderr and
              f"Error: Cannot parse configuration file: {shown}.\n" in result.stderr,
              f"{result!r}")
        cli = subprocess.run([os.path.join(os.path.dirname(self.binary), "tarnvale-cli"),
                              f"-datadir={node.datadir}", "getblockcount"],
                             capture_output=True, text=True, timeout=60)
        check(cli.returncode != 0 and "\x1b" not in cli.stderr and
              f"Error reading configuration file: {shown}\n" in cli.stderr, f"{cli!r}")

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
