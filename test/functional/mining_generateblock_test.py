#!/usr/bin/env python3
"""generateblock with transactions built by the framework: raw transactions
in the listed order are mined and their fees left unclaimed; ids not in the
pool, undecodable texts and invalid orders are refused without touching
the chain; once the extension block is active the command refuses to
build."""

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, chain, get_template, pad_to_weight,
                                       spend, spend_with_fee, stored_blocks)
from test_framework.node import Test, check
from test_framework.rpc import expect_error

EXTENSION_HEIGHT = 432


class MiningGenerateBlockTest(Test):
    def run_test(self):
        node = self.node()
        rpc = node.start_with_rpc()
        hashes = rpc.generatetodescriptor(101, OP_TRUE_DESCRIPTOR)
        blocks = stored_blocks(node.datadir)
        coinbases = [blocks[h].vtx[0] for h in hashes[:3]]

        def generate(txs):
            return rpc.generateblock(OP_TRUE_DESCRIPTOR, [t if isinstance(t, str) else t.hex()
                                                          for t in txs])

        first = coinbases[0]
        parent = spend_with_fee([(first.txid(), 0)], first.vout[0].value, 10_000, n_outputs=2)
        child = spend([(parent.txid(), 1)], [(parent.vout[1].value - 5_000, None)])
        tip = rpc.getbestblockhash()
        refusals = [
            ([child, parent], -25, None),
            (["ab" * 32], -5, f"Transaction {'ab' * 32} not in mempool."),
            (["00ff"], -22, "Transaction decode failed for 00ff. Make sure the tx has at least "
                            "one input."),
            ([parent, spend([(parent.txid(), 1)], [(1000, None)]), child], -25, None),
        ]
        for txs, code, message in refusals:
            error = expect_error(lambda: generate(txs), code, message)
            if code == -25:
                check(error.message.startswith("TestBlockValidity failed: "), error.message)
        check(rpc.getbestblockhash() == tip, "a refused call changed the chain")

        subsidy = get_template(rpc)["coinbasevalue"]  # the pool is empty
        grandchildren = chain((child.txid(), 0), child.vout[0].value, 3, 1_000)
        big = pad_to_weight(spend([(coinbases[1].txid(), 0)],
                                  [(coinbases[1].vout[0].value - 50_000, None)]), 100_000)
        listed = [parent, child, *grandchildren, big]
        mined = generate(listed)["hash"]
        check(rpc.getbestblockhash() == mined and rpc.getblockcount() == 102, "the new tip")
        block = stored_blocks(node.datadir)[mined]
        check([t.wtxid_hex() for t in block.vtx[1:]] == [t.wtxid_hex() for t in listed],
              "the listed transactions, in order, with their witnesses")
        check(block.vtx[0].vout[0].value == subsidy, "the fees stay unclaimed")
        check(block.weight() > 100_000 - 8, f"block weight {block.weight()}")
        expect_error(lambda: generate([parent]), -25)  # its input is spent now

        # A pooled transaction named by its txid is mined and leaves the pool.
        pooled = spend_with_fee([(coinbases[2].txid(), 0)], coinbases[2].vout[0].value, 20_000)
        check(rpc.sendrawtransaction(pooled.hex()) == pooled.txid_hex(), "sent to the pool")
        subsidy = get_template(rpc)["coinbasevalue"] - 20_000
        mined = generate([pooled.txid_hex()])["hash"]
        block = stored_blocks(node.datadir)[mined]
        check([t.txid_hex() for t in block.vtx[1:]] == [pooled.txid_hex()], "the pooled one")
        check(block.vtx[0].vout[0].value == subsidy, "its fee stays unclaimed")
        check(rpc.getrawmempool() == [], f"still pooled: {rpc.getrawmempool()}")

        rpc.generatetodescriptor(EXTENSION_HEIGHT - 2 - rpc.getblockcount(), OP_TRUE_DESCRIPTOR)
        check(generate([])["hash"] == rpc.getbestblockhash(), "the last block before activation")
        error = expect_error(lambda: generate([]), -1)
        check("block.vtx.size() == 1" in error.message, error.message)
        check(rpc.getblockcount() == EXTENSION_HEIGHT - 1, "nothing mined once active")
        rpc.close()
        check(node.stop().returncode == 0, "stop")


if __name__ == "__main__":
    MiningGenerateBlockTest().main()
