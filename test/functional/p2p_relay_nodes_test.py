#!/usr/bin/env python3
"""Transaction relay across three real nodes: B has "-addnode" of A and C
of B. A transaction sent by a Python peer to A crosses B and reaches a
Python peer of C as an inv by witness id; asked for by getdata, C serves
it with the bytes A holds. A peer of C without witness-id relay is
announced the transaction id and is served the same bytes when it asks
with the witness flag, the bytes without the witness when it asks
without."""

import struct

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, coinbase_outpoint, mine_block,
                                       spend_with_fee)
from test_framework.compact import MSG_TX, MSG_WITNESS_FLAG, MSG_WTX, relay_peer, tx_payload
from test_framework.node import RELAY_TIMEOUT, Test, check, wait_until
from test_framework.p2p import read_compact_size

FEE = 10000


def inv_entries(payload):
    count, pos = read_compact_size(payload, 0)
    return [(struct.unpack_from("<I", payload, pos + 36 * i)[0],
             payload[pos + 36 * i + 4:pos + 36 * i + 36]) for i in range(count)]


def getdata_payload(kind, hash32):
    return b"\x01" + struct.pack("<I", kind) + hash32


class P2PRelayNodesTest(Test):
    time_limit = 240

    def run_test(self):
        a, b, c = self.node(), self.node(), self.node()
        rpc_a = a.start_with_rpc()
        coin = mine_block(rpc_a)
        check(rpc_a.submitblock(coin.hex()) is None, "a Python block")
        rpc_a.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        tip = rpc_a.getbestblockhash()
        rpc_b = b.start_with_rpc([f"-addnode=127.0.0.1:{a.p2p_port}"])
        rpc_c = c.start_with_rpc([f"-addnode=127.0.0.1:{b.p2p_port}"])
        for name, rpc in (("B", rpc_b), ("C", rpc_c)):
            wait_until(lambda: rpc.getbestblockhash() == tip, f"{name} on A's tip", timeout=60)
        check(rpc_c.getpeerinfo()[0]["addr"] == f"127.0.0.1:{b.p2p_port}", "C's one peer is B")

        by_wtxid = self.track(relay_peer(c.p2p_port, wtxid=True))
        by_txid = self.track(relay_peer(c.p2p_port))
        sender = self.track(relay_peer(a.p2p_port, wtxid=True))
        tx = spend_with_fee([coinbase_outpoint(coin)], coin.vtx[0].vout[0].value, FEE)
        check(tx.txid() != tx.wtxid(), "the ids differ")
        sender.send("tx", tx_payload(tx))
        wait_until(lambda: tx.txid_hex() in rpc_a.getrawmempool(), "A pooled it")
        held_by_a = bytes.fromhex(rpc_a.getrawtransaction(tx.txid_hex()))
        check(held_by_a == tx.serialize(), "A holds the bytes sent")

        # Three trickled hops (A to B, B to C, C to the peers).
        for peer, kind, announced in ((by_wtxid, MSG_WTX, tx.wtxid()),
                                      (by_txid, MSG_TX, tx.txid())):
            payload, _ = peer.wait_for("inv", timeout=RELAY_TIMEOUT)
            entries = inv_entries(payload)
            check(entries == [(kind, announced)], f"C announced {entries}")
        # Served as A holds it, without the witness only when asked so.
        stripped = tx.serialize(witness=False)
        for peer, kind, announced, expected in (
                (by_wtxid, MSG_WTX, tx.wtxid(), held_by_a),
                (by_txid, MSG_TX | MSG_WITNESS_FLAG, tx.txid(), held_by_a),
                (by_txid, MSG_TX, tx.txid(), stripped)):
            peer.send("getdata", getdata_payload(kind, announced))
            payload, _ = peer.wait_for("tx", timeout=30)
            check(payload == expected, f"C served {payload.hex()} for type {kind:#x}")
        check(tx.txid_hex() in rpc_b.getrawmempool(), "B pooled it on the way")

        for rpc, node in ((rpc_a, a), (rpc_b, b), (rpc_c, c)):
            rpc.close()
            check(node.stop().returncode == 0, "stopped")


if __name__ == "__main__":
    P2PRelayNodesTest().main()
