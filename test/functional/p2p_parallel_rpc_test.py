#!/usr/bin/env python3
"""RPC calls in parallel with the peers' work, on one node: every call is
answered, the node stops cleanly, and (under ThreadSanitizer) no lock is
ever taken against the order of another thread.

Four Python peers that asked for high-bandwidth compact blocks (version 3)
send the node two sibling blocks per round: the first, as "cmpctblock",
becomes the tip; the second, whole, is stored beside it. Meanwhile one thread calls
getpeerinfo, one sends transactions with sendrawtransaction (relayed to a
fifth Python peer, which is announced them by witness id), and the round's
own thread makes the sibling the tip with preciousblock, and every third
round takes the tip away and back with invalidateblock and
reconsiderblock. The node thus connects blocks that peers sent, from the
message handler and from RPC workers, while it announces transactions to a
peer and reports its peers: the paths that hold the pool's lock and reach
the peer list, that hold the peer list and take a peer's relay locks, and
that hold a peer's relay locks while they announce pool transactions."""

import time

from test_framework.blocktools import make_block, spend
from test_framework.compact import compact_block, relay_peer
from test_framework.node import Test, check, wait_until
from test_framework.parallel import DrainedPeer, Worker, split_coins, stop_all

ROUNDS = 24
BLOCK_PEERS = 4
SPLITS = 4
OUTPUTS_PER_SPLIT = 60
FEE = 1000


class P2PParallelRpcTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-whitelist=noban@127.0.0.1"))
        rpc = node.start_with_rpc()
        rpc_port = rpc.port
        outpoints = split_coins(rpc, SPLITS, OUTPUTS_PER_SPLIT)

        block_peers = [self.track(DrainedPeer(relay_peer(node.p2p_port, wtxid=True,
                                                         compact_version=3)))
                       for _ in range(BLOCK_PEERS)]
        listener = self.track(DrainedPeer(relay_peer(node.p2p_port, wtxid=True)))
        wait_until(lambda: len(rpc.getpeerinfo()) == BLOCK_PEERS + 1, "every peer connected")

        sent = []

        def send_one(client):
            if not outpoints:
                time.sleep(0.05)
                return True
            outpoint, value = outpoints.pop()
            tx = spend([outpoint], [(value - FEE, None)])
            client.sendrawtransaction(tx.hex())
            sent.append(tx)
            return True

        def peer_info(client):
            peers = client.getpeerinfo()
            check(len(peers) == BLOCK_PEERS + 1, f"peers: {len(peers)}")
            return True

        workers = [Worker("getpeerinfo", lambda: node.rpc(rpc_port), peer_info),
                   Worker("sendrawtransaction", lambda: node.rpc(rpc_port), send_one)]
        for worker in workers:
            worker.start()
        try:
            self.rounds(rpc, block_peers)
        finally:
            stop_all(workers, timeout=60)
        for peer in block_peers + [listener]:
            check(peer.error is None, f"a peer's connection failed: {peer.error!r}")
        calls = {worker.name: worker.calls for worker in workers}
        check(all(count > 0 for count in calls.values()), f"calls made: {calls}")

        # The transactions reached the pool and the listening peer.
        pooled = set(rpc.getrawmempool())
        check(all(tx.txid_hex() in pooled for tx in sent), "every sent transaction is pooled")
        wait_until(lambda: all(tx.wtxid() in listener.announced for tx in sent),
                   "every transaction announced to the listener", timeout=60)

        rpc.close()
        rpc = node.rpc(rpc_port)
        rpc.stop()
        rpc.close()
        check(node.finish().returncode == 0, "a clean stop")

    def rounds(self, rpc, block_peers):
        for round_number in range(ROUNDS):
            tip = rpc.getblockheader(rpc.getbestblockhash())
            height, when = tip["height"] + 1, max(tip["mediantime"] + 1, int(time.time()))
            first, second = (make_block(tip["hash"], height, when + k,
                                        extra=bytes([round_number, k]))
                             for k in range(2))
            sender = block_peers[round_number % BLOCK_PEERS]
            sibling_sender = block_peers[(round_number + 1) % BLOCK_PEERS]
            sender.send("cmpctblock", compact_block(first).serialize())
            wait_until(lambda: rpc.getbestblockhash() == first.hash_hex(), "the first sibling")
            # A compact block of no more work than the tip would be taken as
            # a header alone: the sibling comes whole, is stored, and is
            # connected by the RPC worker, which then hears it was a peer's
            # valid block (and promotes the peer to announce compact blocks).
            sibling_sender.send("block", second.serialize())
            wait_until(lambda: any(t["hash"] == second.hash_hex() and t["status"] == "valid-headers"
                                   for t in rpc.getchaintips()),
                       "the second sibling stored")
            wait_until(lambda: self.precious(rpc, second.hash_hex()), "the sibling made the tip")
            if round_number % 3 == 2:
                rpc.invalidateblock(second.hash_hex())
                check(rpc.getbestblockhash() == first.hash_hex(), "back to the first sibling")
                rpc.reconsiderblock(second.hash_hex())
                wait_until(lambda: self.precious(rpc, second.hash_hex()), "the sibling again")

    @staticmethod
    def precious(rpc, block_hash):
        rpc.preciousblock(block_hash)
        return rpc.getbestblockhash() == block_hash


if __name__ == "__main__":
    P2PParallelRpcTest().main()
