#!/usr/bin/env python3
"""Compact blocks between two real nodes, and the compact blocks the node
itself sends. B ("-addnode" of A) rebuilds A's blocks from its pool with
"0 txn requested", the second one announced by A at once as B's
high-bandwidth announcer; a block made by generateblock on A with a
transaction B never saw (beside one B holds) is completed through
"getblocktxn" and "blocktxn" between the nodes. Python peers that asked A for high-bandwidth
compact blocks of version 1, 2 and 3 receive A's "cmpctblock" before and
after the extension block's activation at 432: each payload is byte for
byte the compact block built here from the block A stores, with A's nonce
(so the short ids computed here are A's: over transaction ids for version
1, witness ids above), the integrating transaction prefilled past
activation, and the extension block inside for version 3 only."""

import struct

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, block_from_hex, coinbase_outpoint,
                                       mine_block, spend_with_fee)
from test_framework.compact import (parse_cmpctblock, relay_peer, sendcmpct_payload, short_id,
                                    short_id_keys, tx_payload)
from test_framework.node import Test, check, wait_until
from test_framework.p2p import compact_size, headers_payload

EXTENSION_HEIGHT = 432
FEE = 10000


def expected_cmpctblock(block, nonce, version):
    """The payload A must send to a peer of `version` (1, 2 or 3) for
    `block` with `nonce`: short ids over transaction ids for 1 and witness
    ids above; the coinbase and (past activation) the integrating
    transaction prefilled, without witness data for 1 and without the
    extension flag below 3; the extension block for 3 only."""
    witness, extension = version >= 2, version >= 3
    keys = short_id_keys(block.header(), nonce)
    full = [0] + ([len(block.vtx) - 1] if block.has_extension_part() else [])
    ids = [short_id(keys, tx.wtxid() if witness else tx.txid())
           for i, tx in enumerate(block.vtx) if i not in full]
    out = bytearray(block.header() + struct.pack("<Q", nonce) + compact_size(len(ids)))
    out += b"".join(i.to_bytes(6, "little") for i in ids)
    out += compact_size(len(full))
    last = -1
    for position in full:
        tx = block.vtx[position].serialize(witness=witness, extension=extension)
        out += compact_size(position - last - 1) + tx
        last = position
    if extension:
        out += b"\x01" + block.mweb if block.has_extension_part() else b"\x00"
    return bytes(out)


class P2PCompactNodesTest(Test):
    time_limit = 240

    def run_test(self):
        args = ("-regtest", "-debug=cmpctblock", "-debug=net")
        self.a, self.b = self.node(extra_args=args), self.node(extra_args=args)
        self.rpc_a = self.a.start_with_rpc()
        self.coins = []
        for _ in range(20):
            block = mine_block(self.rpc_a)
            check(self.rpc_a.submitblock(block.hex()) is None, "a Python block")
            self.coins.append((coinbase_outpoint(block), block.vtx[0].vout[0].value))
        self.rpc_a.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        self.rpc_b = self.b.start_with_rpc([f"-addnode=127.0.0.1:{self.a.p2p_port}"])
        self.wait_same_tip()
        self.sender = self.track(relay_peer(self.a.p2p_port, wtxid=True))

        self.rebuilt_from_the_pool()
        self.completed_by_getblocktxn()
        self.node_sends_compact_blocks()

        for rpc, node in ((self.rpc_a, self.a), (self.rpc_b, self.b)):
            rpc.close()
            check(node.stop().returncode == 0, "stopped")

    def wait_same_tip(self):
        tip = self.rpc_a.getbestblockhash()
        wait_until(lambda: self.rpc_b.getbestblockhash() == tip, "B on A's tip", timeout=60)
        return tip

    def spend(self):
        outpoint, value = self.coins.pop(0)
        return spend_with_fee([outpoint], value, FEE)

    def pooled_on_both(self, txs):
        """Sends txs to A from a Python peer and waits until B holds them."""
        for tx in txs:
            self.sender.send("tx", tx_payload(tx))
        wanted = {tx.txid_hex() for tx in txs}
        wait_until(lambda: wanted <= set(self.rpc_b.getrawmempool()), "B holds the transactions",
                   timeout=90)

    def rebuilt_from_the_pool(self):
        txs = [self.spend() for _ in range(3)]
        self.pooled_on_both(txs)
        # Two blocks: the first makes A the high-bandwidth announcer of B.
        for _ in range(2):
            tip = self.rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)[0]
            check(self.wait_same_tip() == tip, "B on the new block")
        blocks = [block_from_hex(self.rpc_a.getblock(h, 0)) for h in
                  (self.rpc_a.getblockhash(self.rpc_a.getblockcount() - 1), tip)]
        check(len(blocks[0].vtx) == 4, "the first block took the pooled transactions")
        # The second went out at once, before A connected it.
        check(f"PeerManager::NewPoWValidBlock sending header-and-ids {tip} to peer="
              in self.a.read_log(), "A announced its block to B by high bandwidth")
        log = self.b.read_log()
        for block, pooled in ((blocks[0], 3), (blocks[1], 0)):
            check(f"Successfully reconstructed block {block.hash_hex()} with 1 txn prefilled, "
                  f"{pooled} txn from mempool (incl at least 0 from extra pool) and 0 txn "
                  f"requested" in log, f"B rebuilt {block.hash_hex()} from its pool")

    def completed_by_getblocktxn(self):
        known, unseen = self.spend(), self.spend()
        self.pooled_on_both([known])
        mark_a, mark_b = len(self.a.read_log()), len(self.b.read_log())
        tip = self.rpc_a.generateblock(OP_TRUE_DESCRIPTOR, [known.txid_hex(), unseen.hex()])["hash"]
        check(self.wait_same_tip() == tip, "B on the generated block")
        check(unseen.txid_hex() not in self.rpc_b.getrawmempool(), "B never pooled it")
        log_a, log_b = self.a.read_log()[mark_a:], self.b.read_log()[mark_b:]
        check(f"Successfully reconstructed block {tip} with 1 txn prefilled, 1 txn from mempool "
              f"(incl at least 0 from extra pool) and 1 txn requested" in log_b, "B's line")
        check(f"Reconstructed block {tip} required tx {unseen.txid_hex()}" in log_b,
              "the transaction B lacked")
        check("received: getblocktxn" in log_a and "received: blocktxn" in log_b,
              "getblocktxn and blocktxn between the nodes")

    def announced_peer(self, version):
        """A Python peer of A asking for high-bandwidth compact blocks of
        `version`, which has told A that it knows A's tip."""
        peer = self.track(relay_peer(self.a.p2p_port, wtxid=True, compact_version=version))
        peer.send("sendcmpct", sendcmpct_payload(True, version))
        tip_header = bytes.fromhex(self.rpc_a.getblock(self.rpc_a.getbestblockhash(), 0)[:160])
        peer.send("headers", headers_payload([tip_header]))
        peer.send("ping", b"\x05" * 8)
        peer.wait_for("pong")
        return peer

    def node_sends_compact_blocks(self):
        for past_activation in (False, True):
            if past_activation:
                # Past the first extension block, whose integrating
                # transaction without inputs could not be told from the
                # extended layout when written for a version-2 peer.
                self.rpc_a.generatetodescriptor(EXTENSION_HEIGHT + 1 - self.rpc_a.getblockcount(),
                                                OP_TRUE_DESCRIPTOR)
                self.wait_same_tip()
            peers = {version: self.announced_peer(version) for version in (1, 2, 3)}
            self.pooled_on_both([self.spend(), self.spend()])
            tip = self.rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)[0]
            block = block_from_hex(self.rpc_a.getblock(tip, 0))
            check(len(block.vtx) == (4 if past_activation else 3), "the pooled transactions")
            check(block.has_extension_part() == past_activation, "an extension block past 432")
            for version, peer in peers.items():
                what = f"version {version}, past activation {past_activation}"
                payload, _ = peer.wait_for("cmpctblock", timeout=30)
                got = parse_cmpctblock(payload, with_extension=version >= 3)
                check(got.header == block.header(), f"{what}: the block's header")
                check(payload == expected_cmpctblock(block, got.nonce, version),
                      f"{what}: the payload differs from the one built here")
                ids = [short_id(got.keys(), tx.wtxid() if version >= 2 else tx.txid())
                       for tx in block.vtx[1:3]]
                check(got.short_ids == ids, f"{what}: short ids")
                check([p for p, _ in got.prefilled] ==
                      ([0, len(block.vtx) - 1] if past_activation else [0]), f"{what}: prefilled")
                check((got.mweb == block.mweb) if version >= 3 else got.mweb is None,
                      f"{what}: the extension block")
                if past_activation:
                    check(block.mweb, "a non-empty extension block")
                peer.close()
            self.wait_same_tip()


if __name__ == "__main__":
    P2PCompactNodesTest().main()
