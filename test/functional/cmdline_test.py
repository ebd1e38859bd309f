#!/usr/bin/env python3
"""Command-line errors stop tarnvaled at once with "Error: ..." on stderr, a
failure status and nothing written to the data directory."""

import os

from test_framework.node import Test, check


class CommandLineTest(Test):
    def run_test(self):
        cases = [
            (["-foo"],
             "Error: Error parsing command line arguments: Invalid parameter -foo.\n"),
            (["-regtest", "-test.port=1"],
             "Error: Error parsing command line arguments: Invalid parameter -test.port=1.\n"),
            (["-nosignetchallenge"],
             "Error: Error parsing command line arguments: Negating of -signetchallenge is "
             "meaningless and therefore forbidden.\n"),
            (["-includeconf=other.conf"],
             "Error: Error parsing command line arguments: -includeconf cannot be used from "
             "commandline; -includeconf=other.conf\n.\n"),
            (["-regtest", "-testnet"],
             "Error: Invalid combination of -regtest, -signet, -testnet and -chain. Can use at "
             "most one.\n"),
            (["-signet", "-chain=regtest"],
             "Error: Invalid combination of -regtest, -signet, -testnet and -chain. Can use at "
             "most one.\n"),
            (["-chain=bogus"], "Error: CreateBaseChainParams: Unknown chain bogus.\n"),
        ]
        for args, expected in cases:
            node = self.node(extra_args=())
            result = node.run(args)
            check(result.returncode != 0, f"{args}: exit status 0")
            check(result.stderr == expected, f"{args}: {result!r}")
            check(os.listdir(node.datadir) == [], f"{args}: files written")

        # Option parsing stops at the first non-option; what follows is ignored.
        node = self.node()
        node.start(["stop-here", "-foo"])
        node.wait_for_start()
        check(node.stop().returncode == 0, "did not stop cleanly")


if __name__ == "__main__":
    CommandLineTest().main()
