#!/usr/bin/env python3
"""Blocks imported from a file at start-up ("-loadblock") into a new node,
with the regtest default consistency check of the block index on.

A first node mines 30 blocks; their raw bytes, each behind the network's
message start and its size, make a file. A node over a fresh data
directory imports the file: it reaches the first node's tip, with the same
best block, and stops cleanly. Another imports the file without the first
block (so no block's parent is known): it passes over them and stays at
genesis, up and stopping cleanly."""

import os
import struct

from test_framework import blocktools as bt
from test_framework.node import Test, check, wait_until
from test_framework.p2p import REGTEST_MAGIC

BLOCKS = 30


def raw_file(path, blocks):
    with open(path, "wb") as f:
        for raw in blocks:
            f.write(REGTEST_MAGIC + struct.pack("<I", len(raw)) + raw)


class ChainLoadblockTest(Test):
    time_limit = 180

    def run_test(self):
        source = self.node()
        rpc = source.start_with_rpc()
        rpc.generatetodescriptor(BLOCKS, bt.OP_TRUE_DESCRIPTOR)
        blocks = [bytes.fromhex(rpc.getblock(rpc.getblockhash(h), 0))
                  for h in range(1, BLOCKS + 1)]
        tip = rpc.getbestblockhash()
        rpc.stop()
        check(source.finish().returncode == 0, "the source stops cleanly")

        cases = [
            ("the whole chain", blocks, BLOCKS, tip),
            ("no known parent", blocks[1:], 0, None),
        ]
        for name, content, height, best in cases:
            path = os.path.join(self.tmpdir, f"blocks-{len(content)}-{name[0]}.dat")
            raw_file(path, content)
            node = self.node()
            client = node.start_with_rpc([f"-loadblock={path}"])
            wait_until(lambda: "blocks from external file" in node.read_log() or
                       node.process.poll() is not None, f"{name}: the import ends", timeout=60)
            check(node.process.poll() is None, f"{name}: the node is still up")
            wait_until(lambda: client.getblockcount() == height,
                       f"{name}: the chain reaches height {height}", timeout=60)
            check(client.getblockcount() == height, f"{name}: height")
            if best is not None:
                check(client.getbestblockhash() == best, f"{name}: the source's tip")
            client.stop()
            check(node.finish().returncode == 0, f"{name}: clean stop")


if __name__ == "__main__":
    ChainLoadblockTest().main()
