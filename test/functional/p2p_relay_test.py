#!/usr/bin/env python3
"""Transaction relay and orphans between Python peers and a real node: a
transaction sent by one peer reaches another that negotiated wtxid relay as
an inv by wtxid; a child sent before its parent is stored ("stored orphan
tx ..."), its parent is requested by txid, and both are accepted once the
parent arrives; the 101st orphan gives "mapOrphan overflow, removed 1 tx";
an orphan of weight 400,000 is kept and one of 400,001 is not; a departing
peer's orphans go. A negative "-blockreconstructionextratxn" stops
start-up."""

import os
import struct

from test_framework.blocktools import (COIN, OP_TRUE_SCRIPT, coinbase_outpoint, get_template,
                                       mine_block, pad_to_weight, spend, spend_with_fee)
from test_framework.compact import MSG_TX, MSG_WTX, relay_peer, tx_payload
from test_framework.node import RELAY_TIMEOUT, Test, check, free_port, wait_until
from test_framework.p2p import read_compact_size

FEE = 10000
# An output value well above the dust threshold.
DUST_FREE = 100000


def inv_entries(payload):
    count, pos = read_compact_size(payload, 0)
    return [(struct.unpack_from("<I", payload, pos + 36 * i)[0],
             payload[pos + 36 * i + 4:pos + 36 * i + 36]) for i in range(count)]


def orphan_of_weight(weight):
    """A transaction of exactly `weight` spending an output nobody has."""
    tx = spend([(os.urandom(32), 0)], [(10 * COIN, None)])
    pad_to_weight(tx, weight - 100, pad_value=DUST_FREE)
    for filler in range(300):
        tx.vin[0].witness = [b"\x00" * filler, OP_TRUE_SCRIPT]
        if tx.weight() == weight:
            return tx
    raise AssertionError(f"no transaction of weight {weight}")


class P2PRelayTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-debug=mempool", "-debug=mempoolrej", "-debug=net"))
        self.node_under_test = node
        result = node.run(["-blockreconstructionextratxn=-1"])
        check(result.returncode != 0 and "-blockreconstructionextratxn" in result.stderr,
              f"a negative ring size started: {result}")

        rpc_port = free_port()
        node.start(["-server", f"-rpcport={rpc_port}"])
        self.rpc = node.rpc(rpc_port)
        node.wait_for_rpc(self.rpc)
        self.port = node.p2p_port
        self.coins = []
        for _ in range(105):
            block = mine_block(self.rpc)
            check(self.rpc.submitblock(block.hex()) is None, "a Python block")
            self.coins.append((coinbase_outpoint(block), block.vtx[0].vout[0].value))

        self.relay_by_wtxid()
        self.orphans()
        self.orphan_limits()
        self.rpc.stop()
        check(node.finish().returncode == 0, "stop")

    def peer(self, wtxid=False):
        return self.track(relay_peer(self.port, wtxid=wtxid))

    def pooled(self):
        return [t["txid"] for t in get_template(self.rpc)["transactions"]]

    def log(self):
        return self.node_under_test.read_log()

    def spend(self):
        outpoint, value = self.coins.pop(0)
        return spend_with_fee([outpoint], value, FEE)

    def relay_by_wtxid(self):
        sender, by_txid, by_wtxid = self.peer(), self.peer(), self.peer(wtxid=True)
        tx = self.spend()
        sender.send("tx", tx_payload(tx))
        for receiver, expected in ((by_wtxid, (MSG_WTX, tx.wtxid())), (by_txid, (MSG_TX, tx.txid()))):
            payload, _ = receiver.wait_for("inv", timeout=RELAY_TIMEOUT)
            check(inv_entries(payload) == [expected], f"announced as {inv_entries(payload)}")
        check(tx.wtxid() != tx.txid(), "the ids differ")
        check(tx.txid_hex() in self.pooled(), "pooled")

    def orphans(self):
        peer = self.peer()
        parent = self.spend()
        child = spend_with_fee([(parent.txid(), 0)], parent.vout[0].value, FEE)
        peer.send("tx", tx_payload(child))
        wait_until(lambda: f"stored orphan tx {child.txid_hex()}" in self.log(), "stored orphan")
        payload, _ = peer.wait_for("getdata", timeout=30)
        entries = inv_entries(payload)
        check(len(entries) == 1 and entries[0][1] == parent.txid() and entries[0][0] & 0xff == MSG_TX,
              f"asked for {entries}")
        peer.send("tx", tx_payload(parent))
        wait_until(lambda: child.txid_hex() in self.pooled(), "the orphan was accepted")
        check(f"accepted orphan tx {child.txid_hex()}" in self.log(), "the acceptance line")
        check(parent.txid_hex() in self.pooled(), "the parent too")

    def orphan_limits(self):
        peer = self.peer()
        orphans = [spend([(os.urandom(32), 0)], [(DUST_FREE, None)]) for _ in range(101)]
        for tx in orphans:
            peer.send("tx", tx_payload(tx))
        wait_until(lambda: "mapOrphan overflow, removed 1 tx" in self.log(), "the overflow line")
        # The full map's next orphan would evict one at random, perhaps the
        # one below: these go first, with their peer.
        peer.close()
        wait_until(lambda: "Erased 100 orphan tx from peer=" in self.log(), "the first peer's orphans")

        # The weight bound, with a peer of its own, whose departure takes
        # its orphans.
        heavy = self.peer()
        kept, refused = orphan_of_weight(400000), orphan_of_weight(400001)
        heavy.send("tx", tx_payload(kept))
        wait_until(lambda: f"stored orphan tx {kept.txid_hex()}" in self.log(), "weight 400,000")
        heavy.send("tx", tx_payload(refused))
        heavy.send("ping", b"\x03" * 8)
        heavy.wait_for("pong")
        check(f"stored orphan tx {refused.txid_hex()}" not in self.log(), "weight 400,001 kept")
        heavy.close()
        wait_until(lambda: "Erased 1 orphan tx from peer=" in self.log(), "departing orphans",
                   timeout=60)


if __name__ == "__main__":
    P2PRelayTest().main()
