#!/usr/bin/env python3
"""A stop under load. RPC clients keep calling (chain and peer reads,
transactions sent, blocks mined), a Python peer keeps sending transactions
and a REST client keeps reading, when the node is told to stop: once by the
"stop" call, once by SIGTERM, on the same data directory. Each time the
node ends with status 0 in time, every client's call is answered or its
connection refused or closed (none hangs), and the restarted node holds
the chain it had. Under ThreadSanitizer the runs end with no report."""

import http.client
import signal
import time

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, spend
from test_framework.compact import relay_peer, tx_payload
from test_framework.node import Test, check, wait_until
from test_framework.parallel import DrainedPeer, Worker, split_coins, stop_all
from test_framework.rpc import HttpError, RpcError

SPLITS = 4
OUTPUTS_PER_SPLIT = 60
FEE = 1000
# What a client may meet once the node is stopping: the server refusing
# new work, the connection closed or refused.
STOPPING_ERRORS = (OSError, HttpError, RpcError, http.client.HTTPException)


class ShutdownLoadTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-rest", "-whitelist=noban@127.0.0.1"))
        rpc = node.start_with_rpc()
        outpoints = split_coins(rpc, SPLITS, OUTPUTS_PER_SPLIT)
        rpc.close()
        node.stop()

        for how in ("the stop call", "SIGTERM"):
            self.stop_under_load(node, how, outpoints)

    def stop_under_load(self, node, how, outpoints):
        rpc = node.start_with_rpc()
        port = rpc.port
        height = rpc.getblockcount()
        stopping = [False]

        def guarded(step):
            # Before the stop every call must succeed; after it, a refusal or
            # a closed connection is the expected end.
            def run(client):
                try:
                    step(client)
                except STOPPING_ERRORS:
                    if not stopping[0]:
                        raise
                    return False
                return True
            return run

        def send_one(client):
            if outpoints:
                outpoint, value = outpoints.pop()
                client.sendrawtransaction(spend([outpoint], [(value - FEE, None)]).hex())
            else:
                client.getrawmempool()

        def rest(client):
            status, _, _ = client.raw("GET", "/rest/chaininfo.json", auth=False)
            if status != 200:
                raise HttpError(status, b"", {})

        peer = self.track(DrainedPeer(relay_peer(node.p2p_port, wtxid=True)))

        def peer_sends(_client):
            if outpoints:
                outpoint, value = outpoints.pop()
                peer.send("tx", tx_payload(spend([outpoint], [(value - FEE, None)])))
            time.sleep(0.01)

        workers = [
            Worker("chain reads", lambda: node.rpc(port),
                   guarded(lambda c: (c.getblockchaininfo(), c.getchaintips()))),
            Worker("peer reads", lambda: node.rpc(port), guarded(lambda c: c.getpeerinfo())),
            Worker("sends", lambda: node.rpc(port), guarded(send_one)),
            Worker("mining", lambda: node.rpc(port),
                   guarded(lambda c: c.generatetodescriptor(1, OP_TRUE_DESCRIPTOR))),
            Worker("rest", lambda: node.rpc(port), guarded(rest)),
            Worker("peer", lambda: None, guarded(peer_sends)),
        ]
        for worker in workers:
            worker.start()
        wait_until(lambda: all(w.calls >= 3 for w in workers) or
                   any(w.error for w in workers), "every client under way")
        stopping[0] = True
        if how == "the stop call":
            check(rpc.stop() == "Tarnvale Core stopping", "the stop call's answer")
            result = node.finish()
        else:
            result = node.stop(signal.SIGTERM)
        rpc.close()
        check(result.returncode == 0, f"stopped by {how}: {result!r}")
        stop_all(workers, timeout=30)
        peer.close()

        again = node.start_with_rpc()
        check(again.getblockcount() >= height, f"the chain kept after {how}")
        again.close()
        check(node.stop().returncode == 0, "stopped again")


if __name__ == "__main__":
    ShutdownLoadTest().main()
