#!/usr/bin/env python3
"""A reorganisation across real nodes: A and B share a chain with C, then C
goes its own way. A mines 5 blocks, one of them with a transaction built in
Python; C, apart, mines 8. Restarted with "-addnode" of A, C's heavier
chain wins on all three nodes, and A's transaction, no longer in any block
of the chain, is back in A's pool."""

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, coinbase_outpoint, get_template,
                                       mine_block, spend_with_fee)
from test_framework.node import Test, check, wait_until


class P2PReorgTest(Test):
    time_limit = 240

    def run_test(self):
        a, b, c = self.node(), self.node(), self.node()
        rpc_a = a.start_with_rpc()
        # The first block from the Python miner, so its coinbase can be spent.
        tmpl = get_template(rpc_a)
        first = mine_block(tmpl)
        check(rpc_a.submitblock(first.hex()) is None, "first block")
        rpc_a.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        base = rpc_a.getbestblockhash()

        rpc_b = b.start_with_rpc([f"-addnode=127.0.0.1:{a.p2p_port}"])
        rpc_c = c.start_with_rpc([f"-addnode=127.0.0.1:{a.p2p_port}"])
        for rpc in (rpc_b, rpc_c):
            wait_until(lambda: rpc.getbestblockhash() == base, "shared base")
        # C goes apart.
        rpc_c.close()
        check(c.stop().returncode == 0, "C stopped")
        rpc_c = c.start_with_rpc()

        tx = spend_with_fee([coinbase_outpoint(first)], tmpl["coinbasevalue"], 10000)
        rpc_a.generatetodescriptor(2, OP_TRUE_DESCRIPTOR)
        with_tx = mine_block(rpc_a, txs=[tx])
        check(rpc_a.submitblock(with_tx.hex()) is None, "block with the Python transaction")
        rpc_a.generatetodescriptor(2, OP_TRUE_DESCRIPTOR)
        check(rpc_a.getblockcount() == 106, "A at 106")
        wait_until(lambda: rpc_b.getbestblockhash() == rpc_a.getbestblockhash(), "B follows A")
        check(rpc_a.getmininginfo()["pooledtx"] == 0, "the transaction is mined")

        rpc_c.generatetodescriptor(8, OP_TRUE_DESCRIPTOR)
        c_tip = rpc_c.getbestblockhash()
        rpc_c.close()
        check(c.stop().returncode == 0, "C stopped again")
        rpc_c = c.start_with_rpc([f"-addnode=127.0.0.1:{a.p2p_port}"])
        for name, rpc in (("A", rpc_a), ("B", rpc_b), ("C", rpc_c)):
            wait_until(lambda: rpc.getbestblockhash() == c_tip, f"{name} on C's tip", timeout=60)
        wait_until(lambda: rpc_a.getmininginfo()["pooledtx"] == 1, "transaction back in A's pool")

        for rpc, node in ((rpc_a, a), (rpc_b, b), (rpc_c, c)):
            rpc.close()
            check(node.stop().returncode == 0, "stopped")


if __name__ == "__main__":
    P2PReorgTest().main()
