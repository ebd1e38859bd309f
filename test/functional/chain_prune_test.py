#!/usr/bin/env python3
"""pruneblockchain on a real regtest node that prunes on request
("-prune=1"): about 140 MB of large blocks mined in Python fill more than
one block file, small blocks lift the chain past the height below which
pruning is refused; then heights within 288 of the tip are lowered with the
"rpc" log line, 1000000000 is a height and 1000000001 a time, the answer is
the lowest height that still has its data and getblock below it answers
"Block not available (pruned data)"."""

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, OP_TRUE_P2WSH, block_from_hex,
                                       block_from_template, get_template, solve, spend)
from test_framework.node import Test, check
from test_framework.rpc import RpcError

LARGE_BLOCKS = 165
OUTPUTS_PER_BLOCK = 20000  # 43 bytes each: about 0.9 MB a block
PRUNE_START = 1000
KEPT = 288
CLOSE_TO_TIP = "Attempt to prune blocks close to the tip.  Retaining the minimum number of blocks."


def failure(call, *args):
    try:
        call(*args)
    except RpcError as e:
        return (e.code, e.message)
    return None


class ChainPruneTest(Test):
    time_limit = 900

    def run_test(self):
        node = self.node()
        rpc = node.start_with_rpc(["-prune=1", "-blockfilterindex=0", "-peerblockfilters=0",
                                   "-debug=rpc"])
        check(failure(rpc.pruneblockchain, 10) == (-1, "Blockchain is too short for pruning."),
              "a short chain")
        rpc.generatetodescriptor(100 + LARGE_BLOCKS, OP_TRUE_DESCRIPTOR)
        for height in range(1, LARGE_BLOCKS + 1):
            coinbase = block_from_hex(rpc.getblock(rpc.getblockhash(height), 0)).vtx[0]
            value = coinbase.vout[0].value
            outputs = [(1000, None)] * OUTPUTS_PER_BLOCK
            outputs.append((value - 1000 * OUTPUTS_PER_BLOCK - 100000, OP_TRUE_P2WSH))
            tx = spend([(coinbase.txid(), 0)], outputs)
            tmpl = get_template(rpc)
            block = solve(block_from_template(tmpl, txs=[tx]), int(tmpl["target"], 16))
            check(rpc.submitblock(block.hex()) is None, f"large block {height}")
        info = rpc.getblockchaininfo()
        check(info["size_on_disk"] > 140_000_000, f"size on disk {info['size_on_disk']}")
        rpc.generatetodescriptor(PRUNE_START + 100 - rpc.getblockcount(), OP_TRUE_DESCRIPTOR)
        tip = rpc.getblockcount()

        check(failure(rpc.pruneblockchain, -1) == (-8, "Negative block height."), "negative")
        check(failure(rpc.pruneblockchain, 1000000000) ==
              (-8, "Blockchain is shorter than the attempted prune height."), "a height")
        check(failure(rpc.pruneblockchain, 2000000000) ==
              (-8, "Could not find block with at least the specified timestamp."), "late time")
        check(rpc.pruneblockchain(1) == 0, "nothing prunable at height 1")

        # Within 288 of the tip: lowered, with the log line.
        lowest = rpc.pruneblockchain(tip)
        check(CLOSE_TO_TIP in node.read_log(), "the close-to-tip line")
        check(0 < lowest <= tip - KEPT, f"lowest height with data {lowest}")
        info = rpc.getblockchaininfo()
        check(info["pruneheight"] == lowest and info["automatic_pruning"] is False,
              f"after pruning: {info}")
        check(failure(rpc.getblock, rpc.getblockhash(lowest - 1)) ==
              (-1, "Block not available (pruned data)"), "below the lowest height")
        check(rpc.getblock(rpc.getblockhash(lowest))["height"] == lowest, "the lowest height")
        check(rpc.getblockheader(rpc.getblockhash(1))["height"] == 1, "headers stay")
        # A time: the first block within two hours before it; nothing more to prune.
        first_time = rpc.getblockheader(rpc.getblockhash(0))["time"]
        check(1000000001 < first_time, "the chain's times lie past 1000000001")
        check(rpc.pruneblockchain(1000000001) == lowest, "a time before the chain")
        rpc.stop()
        check(node.finish().returncode == 0, "node did not stop cleanly")


if __name__ == "__main__":
    ChainPruneTest().main()
