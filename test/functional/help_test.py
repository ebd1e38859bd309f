#!/usr/bin/env python3
"""-?, -h, -help, -help-debug and -version print to stdout and exit at once."""

import os
import pwd

from test_framework.node import Test, check

HEADINGS = ["Options:", "Debugging/Testing options:", "Chain selection options:"]


class HelpTest(Test):
    def run_test(self):
        node = self.node(extra_args=())
        texts = {}
        for flag in ["-?", "-h", "-help", "/?", "--help", "-nohelp"]:
            result = node.run([flag])
            check(result.returncode == 0 and result.stderr == "", f"{flag}: {result!r}")
            texts[flag] = result.stdout
        check(len(set(texts.values())) == 1, "the help spellings print different texts")
        text = texts["-?"]
        lines = text.splitlines()
        check(lines[0] == "Tarnvale Core version v0.21.3.0-f906299", lines[0])
        check(lines[2].startswith("Usage:  tarnvaled [options]"), lines[2])

        # Headings in category order, each followed by an empty line.
        positions = [lines.index(h) for h in HEADINGS]
        check(positions == sorted(positions), f"headings out of order: {positions}")
        for p in positions:
            check(lines[p + 1] == "", f"no empty line after {lines[p]}")
        for option in ["-?", "-version", "-datadir=<dir>", "-conf=<file>", "-settings=<file>",
                       "-debuglogfile=<file>", "-printtoconsole", "-logtimestamps",
                       "-shrinkdebugfile", "-debug=<category>", "-debugexclude=<category>",
                       "-logips", "-chain=<chain>", "-testnet", "-signet"]:
            check(f"  {option}" in lines, f"{option} missing from the help")
        for hidden in ["-h", "-help", "-logthreadnames", "-daemon", "-logtimemicros",
                       "-regtest"]:
            check(f"  {hidden}" not in lines, f"{hidden} listed in the help")

        # The data directory's default and the per-network subdirectories.
        flat = " ".join(line.strip() for line in lines)
        home = pwd.getpwuid(os.getuid()).pw_dir
        check(f"(default: {os.path.join(home, '.tarnvale')})" in flat, "datadir default")
        check("(test: testnet4, signet: signet, regtest: regtest)" in flat,
              "per-network subdirectories")
        check("(default: tarnvale.conf)" in flat and "(default: settings.json)" in flat,
              "file defaults")

        debug = node.run(["-help-debug"])
        check(debug.returncode == 0, f"{debug!r}")
        debug_lines = debug.stdout.splitlines()
        for option in ["-logtimemicros", "-regtest", "-segwitheight=<n>"]:
            check(f"  {option}" in debug_lines, f"{option} missing with -help-debug")

        version = node.run(["-version"])
        check(version.returncode == 0, f"{version!r}")
        check(version.stdout.startswith("Tarnvale Core version v0.21.3.0-f906299\nCopyright (C) "),
              f"{version!r}")
        check("Usage:" not in version.stdout, "version prints the help")

        check(os.listdir(node.datadir) == [], "help or version wrote files")


if __name__ == "__main__":
    HelpTest().main()
