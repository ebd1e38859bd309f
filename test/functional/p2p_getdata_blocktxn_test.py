#!/usr/bin/env python3
"""One peer asks, round after round, for the tip with "getdata" and for a
block 25 deep with "getblocktxn": the node answers the first with the
block, and the second, too deep for "blocktxn", with the whole block
queued behind the peer's other requests, never with "notfound". A new
block each round moves both. The first request is served with the peer's
getdata queue at hand and the second queued while the main lock is held:
under ThreadSanitizer this shows that the queue's lock and the main lock
are never taken in both orders."""

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.compact import MSG_BLOCK, getblocktxn_payload, relay_peer
from test_framework.node import Test, check
from test_framework import node as framework
from test_framework.p2p import block_hash, hex_to_hash, inv_payload

DEPTH = 25
ROUNDS = 6


class P2PGetdataBlocktxnTest(Test):
    def run_test(self):
        node = self.node()
        rpc = node.start_with_rpc()
        rpc.generatetodescriptor(DEPTH + 1, OP_TRUE_DESCRIPTOR)
        peer = self.track(relay_peer(node.p2p_port))
        timeout = 10 * framework.time_scale
        for round_number in range(ROUNDS):
            height = rpc.getblockcount()
            tip = rpc.getbestblockhash()
            deep = rpc.getblockhash(height - DEPTH)
            peer.send("getdata", inv_payload([(MSG_BLOCK, tip)]))
            peer.send("getblocktxn", getblocktxn_payload(hex_to_hash(deep), [0]))
            seen = []
            for name, expected in (("tip", tip), (f"block {DEPTH} deep", deep)):
                payload, before = peer.wait_for("block", timeout=timeout)
                seen += before
                check(block_hash(payload[:80]) == expected,
                      f"round {round_number}: the {name} ({expected}), "
                      f"got {block_hash(payload[:80])}")
            peer.send("ping", round_number.to_bytes(8, "little"))
            _, before = peer.wait_for("pong", timeout=timeout)
            seen += before
            check("notfound" not in seen and "blocktxn" not in seen,
                  f"round {round_number}: answers beside the blocks: {seen}")
            rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        rpc.stop()
        rpc.close()
        check(node.finish().returncode == 0, "a clean stop")


if __name__ == "__main__":
    P2PGetdataBlocktxnTest().main()
