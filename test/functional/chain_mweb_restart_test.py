#!/usr/bin/env python3
"""A node restarted over a regtest chain mined past the extension block's
activation (build_mweb_chain: a peg-in, a transfer and a peg-out, then a
thousand blocks, each with its extension block). Each start-up reads the
block index on several reader threads, each decoding a range of records
and hashing their extension-block headers: the first BLAKE3 work of the
process. The node comes back at the same tip with the same extension
blocks, and under ThreadSanitizer reports nothing: the BLAKE3 code's
processor detection ran before those threads started.

The chain is long enough for the readers' first ranges to be decoded at
the same time (with a few hundred blocks they rarely are), and the node
restarts a few times since that overlap is a matter of timing. The block
index check after every block is off while mining (it makes mining
quadratic) and on at each restart."""

from test_framework.mweb import build_mweb_chain, extension
from test_framework.node import Test, check

AFTER = 1000
RESTARTS = 3


class ChainMwebRestartTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node()
        rpc = node.start_with_rpc(["-checkblockindex=0"])
        chain = build_mweb_chain(rpc, self.binary, AFTER)
        tip = rpc.getbestblockhash()
        # The blocks of the three transactions, and the tip.
        heights = [chain.first_extension + k for k in range(3)] + [chain.tip]
        expected = {height: extension(rpc, height) for height in heights}
        check(all(expected.values()), "extension blocks up to the tip")
        for restart in range(RESTARTS):
            rpc.stop()
            rpc.close()
            check(node.finish().returncode == 0, f"restart {restart}: a clean stop")
            rpc = node.start_with_rpc()
            check(rpc.getbestblockhash() == tip, f"restart {restart}: back at the tip")
            for height in heights:
                check(extension(rpc, height) == expected[height],
                      f"restart {restart}: the extension block at {height}")
        rpc.stop()
        rpc.close()
        check(node.finish().returncode == 0, "a clean stop")


if __name__ == "__main__":
    ChainMwebRestartTest().main()
