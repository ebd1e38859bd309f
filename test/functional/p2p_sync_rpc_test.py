#!/usr/bin/env python3
"""Two regtest nodes sync while RPC clients keep calling both. A mines a
chain with transactions in its blocks; B, started with "-addnode" of A,
downloads, checks and stores it (block readers, check workers, the coins
flushes) while one client per call reads B's chain state, peers, tips,
pool and the blocks it has just stored, and another asks A for its peers.
Every call is answered, B ends on A's tip with A's coins, and both stop
cleanly (under ThreadSanitizer with no report)."""

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, spend_with_fee
from test_framework.node import Test, check, wait_until
from test_framework.parallel import Worker, stop_all

PLAIN_BLOCKS = 210
TX_BLOCKS = 30
TXS_PER_BLOCK = 4
FEE = 1000


class P2PSyncRpcTest(Test):
    time_limit = 240

    def run_test(self):
        a, b = self.node(), self.node()
        rpc_a = a.start_with_rpc()
        hashes = rpc_a.generatetodescriptor(PLAIN_BLOCKS, OP_TRUE_DESCRIPTOR)
        # Blocks with spends in them, so that B checks scripts while it syncs.
        coinbases = [rpc_a.getblock(h, 2)["tx"][0] for h in hashes[:TX_BLOCKS * TXS_PER_BLOCK]]
        for block in range(TX_BLOCKS):
            for cb in coinbases[block * TXS_PER_BLOCK:(block + 1) * TXS_PER_BLOCK]:
                value = round(cb["vout"][0]["value"] * 100_000_000)
                tx = spend_with_fee([(cb["txid"], 0)], value, FEE, 3)
                rpc_a.sendrawtransaction(tx.hex())
            rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        tip = rpc_a.getbestblockhash()
        height = rpc_a.getblockcount()

        rpc_b = b.start_with_rpc([f"-addnode=127.0.0.1:{a.p2p_port}"])
        port_a, port_b = rpc_a.port, rpc_b.port

        def read_chain(client):
            info = client.getblockchaininfo()
            best = client.getblockheader(info["bestblockhash"])
            check(best["height"] == info["blocks"], f"{best} {info}")
            client.getblock(info["bestblockhash"], 2)
            client.getchaintips()

        def read_peers_and_pool(client):
            client.getpeerinfo()
            client.getmempoolinfo()
            client.getnetworkinfo()

        workers = [Worker("B's chain", lambda: b.rpc(port_b), read_chain),
                   Worker("B's peers and pool", lambda: b.rpc(port_b), read_peers_and_pool),
                   Worker("A's peers", lambda: a.rpc(port_a), lambda c: c.getpeerinfo())]
        for worker in workers:
            worker.start()
        try:
            wait_until(lambda: rpc_b.getbestblockhash() == tip, "B on A's tip", timeout=120)
        finally:
            stop_all(workers, timeout=60)
        calls = {worker.name: worker.calls for worker in workers}
        check(all(count > 0 for count in calls.values()), f"calls made: {calls}")
        check(rpc_b.getblockcount() == height, "B's height")
        summary = ("height", "bestblock", "txouts", "total_amount")
        set_a, set_b = rpc_a.gettxoutsetinfo(), rpc_b.gettxoutsetinfo()
        check(all(set_a[k] == set_b[k] for k in summary), f"coins: {set_a} {set_b}")

        for rpc, node in ((rpc_b, b), (rpc_a, a)):
            rpc.close()
            check(node.stop().returncode == 0, "stopped")


if __name__ == "__main__":
    P2PSyncRpcTest().main()
