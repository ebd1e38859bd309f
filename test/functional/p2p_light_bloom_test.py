#!/usr/bin/env python3
"""Bloom filters between Python light clients and real nodes. With
"-peerbloomfilters" the node offers bit 0x4; a "filterload" of 36,000 bytes
and 50 functions is taken, one of 36,001 bytes or 51 functions scores 100
("too-large bloom filter"), as does a "filteradd" of 521 bytes or one
before any filter ("bad filteradd message"); "filterclear" without a
filter costs nothing. A peer whose filter holds one P2WSH program is
announced only the transactions paying to it, and those paying to a
program "filteradd" adds; "getdata" of type 3 gives "merkleblock", whose
tree the Python reader checks against the header's root, then the matched
transactions as "tx" without witness; without a filter nothing comes.
What each update mode adds to the filter shows in the next block, as the
Python filter predicts: the spend of a matched P2WSH output matches only
in mode 1, that of a matched bare key's output in modes 1 and 2. Without
"-peerbloomfilters" the bit is absent and each of the three messages
disconnects without a score."""

import hashlib

from test_framework.blocktools import (OP_0, OP_TRUE, OP_TRUE_DESCRIPTOR, SIGHASH_ALL,
                                       decode_tx, legacy_signature_hash, push_data, spend)
from test_framework.bloom import (UPDATE_ALL, UPDATE_NONE, UPDATE_P2PUBKEY_ONLY, BloomFilter,
                                  filteradd_payload, proven_matches)
from test_framework.compact import relay_peer, tx_payload
from test_framework.light_client import (NODE_BLOOM, block_at, collect_inv_until, expect_closed,
                                         expect_open, expect_punished, light_peer, mine_coins,
                                         peer_id, round_trip, scored)
from test_framework.node import Test, check, wait_until
from test_framework.p2p import INV_FILTERED_BLOCK, INV_TX, hash_to_hex, inv_payload
from test_framework.secp256k1 import public_point, serialize_point, sign_der

FEE = 10000
OP_DROP = 0x75
# A witness script of our own, so that its program is in no other output.
WATCHED_SCRIPT = push_data(b"watched by a light client") + bytes([OP_DROP, OP_TRUE])
WATCHED_PROGRAM = hashlib.sha256(WATCHED_SCRIPT).digest()
WATCHED_P2WSH = bytes([OP_0, 32]) + WATCHED_PROGRAM
ADDED_PROGRAM = hashlib.sha256(b"added by filteradd").digest()
ADDED_P2WSH = bytes([OP_0, 32]) + ADDED_PROGRAM
OP_CHECKSIG = 0xAC
KEY_SECRET = 0x5EC12E7
KEY = serialize_point(public_point(KEY_SECRET))
BARE_KEY_SCRIPT = bytes([len(KEY)]) + KEY + bytes([OP_CHECKSIG])


class P2PLightBloomTest(Test):
    time_limit = 240

    def run_test(self):
        self.bloom = self.node(extra_args=("-regtest", "-debug=net", "-peerbloomfilters=1"))
        self.rpc = self.bloom.start_with_rpc()
        self.port = self.bloom.p2p_port
        self.coins = mine_coins(self.rpc, 7)

        self.limits()
        self.matching()
        self.rpc.stop()
        check(self.bloom.finish().returncode == 0, "stop")
        self.without_bloom_service()

    def peer(self, **fields):
        peer, version = light_peer(self.port, **fields)
        self.track(peer)
        check(version["services"] & NODE_BLOOM, f"bit 0x4 offered: {version['services']:#x}")
        return peer

    def limits(self):
        small = BloomFilter.sized(10, 0.001).serialize()
        # (what, messages sent first, the message, the reason of the score or None)
        cases = [
            ("36,000 bytes and 50 functions", [], ("filterload", BloomFilter(bytes(36000), 50)),
             None),
            ("36,001 bytes", [], ("filterload", BloomFilter(bytes(36001), 50)),
             "too-large bloom filter"),
            ("51 functions", [], ("filterload", BloomFilter(bytes(36000), 51)),
             "too-large bloom filter"),
            ("filteradd of 520 bytes", [("filterload", small)], ("filteradd", bytes(520)), None),
            ("filteradd of 521 bytes", [("filterload", small)], ("filteradd", bytes(521)),
             "bad filteradd message"),
            ("filteradd before any filter", [], ("filteradd", bytes(1)), "bad filteradd message"),
            ("filterclear without a filter", [], ("filterclear", b""), None),
        ]
        for what, before, (command, body), reason in cases:
            peer = self.peer()
            ident = peer_id(self.rpc, peer)
            for c, p in before:
                peer.send(c, p)
            if command == "filteradd":
                body = filteradd_payload(body)
            elif command == "filterload":
                body = body.serialize()
            peer.send(command, body)
            if reason is None:
                expect_open(peer, what)
                check(not scored(self.bloom, ident), f"{what} scored")
            else:
                expect_punished(self.bloom, ident, reason, peer, what)

    def pooled(self):
        return set(self.rpc.getrawmempool())

    def send_all(self, txs):
        for tx in txs:
            self.sender.send("tx", tx_payload(tx))
        wait_until(lambda: set(t.txid_hex() for t in txs) <= self.pooled(), "pooled")

    def pay(self, script):
        outpoint, value = self.coins.pop(0)
        return spend([outpoint], [(value - FEE, script)])

    def filtered_block(self, peer, block_hash):
        """The matched txids of the node's "merkleblock" answer, checked
        against the block and followed by those transactions."""
        peer.send("getdata", inv_payload([(INV_FILTERED_BLOCK, block_hash)]))
        payload, _ = peer.wait_for("merkleblock", timeout=30)
        matches = proven_matches(payload)
        check(matches is not None, "the partial tree proves the header's root")
        block = block_at(self.rpc, block_hash)
        check(payload[:80] == block.header(), "the block's header")
        check(all(block.vtx[pos].txid() == txid for pos, txid in matches), "matched positions")
        for pos, _ in matches:
            tx_bytes, _ = peer.wait_for("tx", timeout=30)
            check(tx_bytes == block.vtx[pos].serialize(witness=False),
                  "the matched transaction without witness")
            check(decode_tx(tx_bytes)[0].txid() == block.vtx[pos].txid(), "decoded")
        return [hash_to_hex(txid) for _, txid in matches], block

    def matching(self):
        self.sender = self.track(relay_peer(self.port))
        # A light client that asked for no announcements until its filter.
        watcher = self.peer(relay=0)
        watch = BloomFilter.sized(10, 0.0001, tweak=7, flags=UPDATE_NONE)
        watch.insert(WATCHED_PROGRAM)
        watcher.send("filterload", watch.serialize())
        plain = self.peer()

        other = self.pay(None)
        watched = self.pay(WATCHED_P2WSH)
        bare = self.pay(BARE_KEY_SCRIPT)
        self.send_all([other, watched, bare])
        seen = collect_inv_until(watcher, [watched.txid_hex()])
        # A second match after both were pooled: every trickle up to it
        # would have carried the first transaction.
        marker = self.pay(WATCHED_P2WSH)
        self.send_all([marker])
        seen += collect_inv_until(watcher, [marker.txid_hex()])
        check(set(seen) == {(INV_TX, watched.txid_hex()), (INV_TX, marker.txid_hex())},
              f"announced to the filter: {seen}")
        # "filteradd" extends the loaded filter in place.
        watcher.send("filteradd", filteradd_payload(ADDED_PROGRAM))
        added = self.pay(ADDED_P2WSH)
        self.send_all([added])
        check(collect_inv_until(watcher, [added.txid_hex()]) == [(INV_TX, added.txid_hex())],
              "announced through the added element")

        first = self.mine()
        matched, block = self.filtered_block(watcher, first)
        wanted = {watched.txid_hex(), marker.txid_hex(), added.txid_hex()}
        check(matched == [t.txid_hex() for t in block.vtx if t.txid_hex() in wanted],
              f"matched {matched}, in block order")
        # No filter: no answer at all.
        plain.send("getdata", inv_payload([(INV_FILTERED_BLOCK, first)]))
        check(all(c != "merkleblock" and c != "tx" for c, _ in round_trip(plain)),
              "answered without a filter")

        # The spend of a matched output, in the next block.
        child = spend([(watched.txid(), 0)], [(watched.vout[0].value - FEE, None)])
        child.vin[0].witness = [WATCHED_SCRIPT]
        bare_child = spend([(bare.txid(), 0)], [(bare.vout[0].value - FEE, None)])
        bare_child.vin[0].witness = []
        signature = sign_der(KEY_SECRET, legacy_signature_hash(bare_child, 0, BARE_KEY_SCRIPT))
        bare_child.vin[0].script_sig = push_data(signature + bytes([SIGHASH_ALL]))
        self.send_all([child, bare_child])
        second = self.mine()
        blocks = [block_at(self.rpc, h) for h in (first, second)]
        for flags in (UPDATE_NONE, UPDATE_ALL, UPDATE_P2PUBKEY_ONLY):
            peer = self.peer()
            filt = BloomFilter.sized(10, 0.0001, tweak=flags, flags=flags)
            filt.insert(WATCHED_PROGRAM)
            filt.insert(KEY)
            peer.send("filterload", filt.serialize())
            for block_hash, block in zip((first, second), blocks):
                expected = [t.txid_hex() for t in block.vtx if filt.match_and_update(t)]
                matched, _ = self.filtered_block(peer, block_hash)
                check(matched == expected, f"mode {flags}: {matched}, Python says {expected}")
            check((child.txid_hex() in matched) == (flags == UPDATE_ALL),
                  f"mode {flags}: the spend of the P2WSH output matched: {matched}")
            check((bare_child.txid_hex() in matched) == (flags != UPDATE_NONE),
                  f"mode {flags}: the spend of the bare key's output matched: {matched}")

        # filterclear: the same request now gets nothing.
        watcher.send("filterclear")
        watcher.send("getdata", inv_payload([(INV_FILTERED_BLOCK, first)]))
        check(all(c != "merkleblock" for c, _ in round_trip(watcher)), "answered after filterclear")

    def mine(self):
        return self.rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)[0]

    def without_bloom_service(self):
        node = self.node(extra_args=("-regtest", "-debug=net"))
        rpc = node.start_with_rpc()
        small = BloomFilter.sized(10, 0.001).serialize()
        for command, body in (("filterload", small), ("filteradd", filteradd_payload(b"\1")),
                              ("filterclear", b"")):
            peer, version = light_peer(node.p2p_port)
            self.track(peer)
            check(not version["services"] & NODE_BLOOM,
                  f"bit 0x4 offered: {version['services']:#x}")
            ident = peer_id(rpc, peer)
            peer.send(command, body)
            expect_closed(peer, f"{command} without bit 0x4")
            check(not scored(node, ident), f"{command} without bit 0x4 scored")
        rpc.stop()
        check(node.finish().returncode == 0, "stop")


if __name__ == "__main__":
    P2PLightBloomTest().main()
