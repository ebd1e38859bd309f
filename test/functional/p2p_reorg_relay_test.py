#!/usr/bin/env python3
"""A reorganisation while transactions are relayed, across two real nodes.
A and B share a chain; a client keeps sending A transactions, which A
relays to B. B goes apart (setnetworkactive false) and mines a longer
branch; A meanwhile mines some of the relayed transactions into blocks of
its own. Back together, A reorganises onto B's branch while the client
still sends: A's block transactions return to its pool, every transaction
sent is in the chain or in A's pool, both nodes hold the same tip, and
what A is sent after the reorganisation reaches B's pool. Under
ThreadSanitizer the nodes end with no report."""

import threading
import time

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, spend
from test_framework.node import Test, check, wait_until
from test_framework.parallel import Worker, split_coins, stop_all

SPLITS = 4
OUTPUTS_PER_SPLIT = 100
# The sender's pace, so that it still sends after the reorganisation.
SEND_INTERVAL = 0.05
# Coins kept for after the reorganisation: on a loaded machine the steps
# before it may take longer than the other coins last.
AFTER_REUNION = 40
FEE = 1000


class P2PReorgRelayTest(Test):
    time_limit = 240

    def run_test(self):
        a, b = self.node(), self.node()
        rpc_a = a.start_with_rpc()
        outpoints = split_coins(rpc_a, SPLITS, OUTPUTS_PER_SPLIT)
        rpc_b = b.start_with_rpc([f"-addnode=127.0.0.1:{a.p2p_port}"])
        wait_until(lambda: rpc_b.getbestblockhash() == rpc_a.getbestblockhash(), "a shared chain")

        sent = []
        reunited = threading.Event()

        def send_one(client):
            if len(outpoints) <= (0 if reunited.is_set() else AFTER_REUNION):
                time.sleep(0.05)
                return True
            outpoint, value = outpoints.pop()
            tx = spend([outpoint], [(value - FEE, None)])
            client.sendrawtransaction(tx.hex())
            sent.append(tx.txid_hex())
            time.sleep(SEND_INTERVAL)
            return True

        port_a = rpc_a.port
        sender = Worker("sendrawtransaction", lambda: a.rpc(port_a), send_one).start()
        try:
            wait_until(lambda: len(sent) >= 20, "transactions sent")
            wait_until(lambda: rpc_b.getmempoolinfo()["size"] >= 10, "relayed to B", timeout=90)

            rpc_b.setnetworkactive(False)
            wait_until(lambda: rpc_a.getconnectioncount() == 0, "apart")
            # A confirms some of what it was sent; B's branch is longer.
            wait_until(lambda: rpc_a.getmempoolinfo()["size"] > 0, "A is sent more")
            a_branch_txs = [txid for h in rpc_a.generatetodescriptor(2, OP_TRUE_DESCRIPTOR)
                            for txid in rpc_a.getblock(h)["tx"][1:]]
            check(a_branch_txs, "A's branch holds transactions")
            rpc_b.generatetodescriptor(4, OP_TRUE_DESCRIPTOR)
            b_tip = rpc_b.getbestblockhash()
            rpc_b.setnetworkactive(True)
            # At once, not at the added node's next retry.
            rpc_b.addnode(f"127.0.0.1:{a.p2p_port}", "onetry")
            wait_until(lambda: rpc_a.getbestblockhash() == b_tip, "A on B's branch", timeout=60)
            sent_at_reunion = len(sent)
            reunited.set()
            wait_until(lambda: len(sent) >= sent_at_reunion + 20, "sending after the reorganisation")
        finally:
            stop_all([sender], timeout=60)

        wait_until(lambda: rpc_a.getbestblockhash() == rpc_b.getbestblockhash(), "one tip")
        confirmed = set()
        for height in range(rpc_a.getblockcount() - 4, rpc_a.getblockcount() + 1):
            confirmed.update(rpc_a.getblock(rpc_a.getblockhash(height))["tx"])
        # Nothing sent is lost: what A's own branch held is back in its pool.
        pool_a = set(rpc_a.getrawmempool())
        missing = [txid for txid in sent if txid not in pool_a and txid not in confirmed]
        check(not missing, f"{len(missing)} sent transactions are nowhere on A")
        check(any(txid in pool_a for txid in a_branch_txs), "A's branch back in its pool")
        # What A was sent after the reorganisation reached B.
        late = [txid for txid in sent[sent_at_reunion:] if txid not in confirmed]
        check(late, "transactions sent after the reorganisation")
        wait_until(lambda: set(late) <= set(rpc_b.getrawmempool()), "relayed to B after it",
                   timeout=90)

        for rpc, node in ((rpc_b, b), (rpc_a, a)):
            rpc.close()
            check(node.stop().returncode == 0, "stopped")


if __name__ == "__main__":
    P2PReorgRelayTest().main()
