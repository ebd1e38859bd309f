#!/usr/bin/env python3
"""Extension-block requests of light clients, answered by a real node over
a chain through the extension block's activation at 432 with a peg-in, an
extension-only transfer and a peg-out (made by the mweb_txs tool), eight
blocks after them.

"mwebheader" (getdata 0x20000008) of every block since the activation
proves the integrating transaction as the block's last (the Python reader
walks the tree to the header's root) and carries that transaction and the
extension header, whose fields and BLAKE3 hash equal getblock's; a block
before the activation gets no answer. "mwebleafset" (0x20000009) of the
blocks 0 to 10 below the tip holds one bit per output leaf, set exactly
for the outputs getblock's inputs and outputs leave unspent at that block,
and 0 past the last leaf; 11 below the tip disconnects a plain peer and is
only logged for a noban one; while the node is in initial block download
(a tip older than "-maxtipage") the request is only logged."""

from test_framework.blake3 import blake3
from test_framework.block_filters import read_varint
from test_framework.blocktools import decode_tx
from test_framework.bloom import parse_merkleblock
from test_framework.light_client import (block_at, expect_closed, expect_open, light_peer,
                                         peer_id, round_trip)
from test_framework.mweb import build_mweb_chain, extension, output_leaves
from test_framework.node import Test, check, wait_until
from test_framework.p2p import hex_to_hash, inv_payload, read_compact_size

MAX_DEPTH = 10
AFTER = 8
INV_MWEB_HEADER = 0x20000008
INV_MWEB_LEAFSET = 0x20000009
NOBAN_SOURCE = "127.0.0.2"
HEADER_HASHES = ("output_root", "kernel_root", "leaf_root", "kernel_offset", "stealth_offset")


def parse_mwebheader(payload):
    """(80-byte header, PartialTree, integrating Tx, extension header bytes,
    its fields)."""
    header, tree, pos = parse_merkleblock(payload)
    hogex, pos = decode_tx(payload, pos)
    start = pos
    fields = {}
    fields["height"], pos = read_varint(payload, pos)
    for name in HEADER_HASHES:
        fields[name] = payload[pos:pos + 32].hex()
        pos += 32
    fields["num_txos"], pos = read_varint(payload, pos)
    fields["num_kernels"], pos = read_varint(payload, pos)
    check(pos == len(payload), "trailing bytes after the extension header")
    return header, tree, hogex, payload[start:pos], fields


class P2PLightMwebTest(Test):
    time_limit = 240

    def run_test(self):
        self.mweb_node = self.node(extra_args=("-regtest", "-debug=net",
                                               f"-whitelist=noban@{NOBAN_SOURCE}"))
        self.rpc = self.mweb_node.start_with_rpc()
        self.port = self.mweb_node.p2p_port
        self.build_chain()
        self.headers()
        self.leaf_sets()
        self.rpc.stop()
        check(self.mweb_node.finish().returncode == 0, "stop")
        self.during_initial_download()

    def build_chain(self):
        chain = build_mweb_chain(self.rpc, self.binary, AFTER)
        self.first_extension, self.tip = chain.first_extension, chain.tip
        self.tip_time, self.made = chain.tip_time, chain.made

    def extension(self, height):
        return extension(self.rpc, height)

    def peer(self, source=None):
        peer, _ = light_peer(self.port, source=source)
        return self.track(peer)

    def headers(self):
        peer = self.peer()
        for height in range(self.first_extension, self.tip + 1):
            block_hash = self.rpc.getblockhash(height)
            peer.send("getdata", inv_payload([(INV_MWEB_HEADER, block_hash)]))
            payload, _ = peer.wait_for("mwebheader", timeout=30)
            header, tree, hogex, raw, fields = parse_mwebheader(payload)
            block = block_at(self.rpc, block_hash)
            check(header == block.header(), f"{height}: the block's header")
            proof = tree.extract()
            count = len(block.vtx)
            check(proof is not None and proof[0] == block.merkle and
                  proof[1] == [(count - 1, block.vtx[-1].txid())],
                  f"{height}: the tree proves the last transaction alone")
            check(hogex.hogex and hogex.txid() == block.vtx[-1].txid(),
                  f"{height}: the integrating transaction")
            listed = self.extension(height)
            for name, value in fields.items():
                check(listed[name] == value, f"{height}: {name} {value} listed as {listed[name]}")
            check(blake3(raw).hex() == listed["hash"], f"{height}: the extension header's hash")
        check(any(self.extension(h)["outputs"] for h in range(self.first_extension, self.tip + 1)),
              "the chain holds extension outputs")
        # Before the activation there is nothing to prove.
        peer.send("getdata", inv_payload([(INV_MWEB_HEADER, self.rpc.getblockhash(100))]))
        check(all(c != "mwebheader" for c, _ in round_trip(peer)), "a header before activation")

    def unspent_bits(self, height):
        """The leaf-set bytes at a height from getblock's lists: leaves in
        the order the blocks add their outputs."""
        ids, spent = output_leaves(self.rpc, self.first_extension, height)
        leaves = {output_id: leaf for leaf, output_id in enumerate(ids)}
        bits = bytearray((len(leaves) + 7) // 8)
        for output_id, leaf in leaves.items():
            if output_id not in spent:
                bits[leaf // 8] |= 0x80 >> (leaf % 8)
        return bytes(bits), len(leaves)

    def leaf_set(self, peer, block_hash):
        peer.send("getdata", inv_payload([(INV_MWEB_LEAFSET, block_hash)]))
        payload, _ = peer.wait_for("mwebleafset", timeout=30)
        check(payload[:32] == hex_to_hash(block_hash), "the requested block")
        size, pos = read_compact_size(payload, 32)
        check(pos + size == len(payload), "leaf-set length")
        return payload[pos:]

    def leaf_sets(self):
        peer = self.peer()
        answers = set()
        for depth in range(MAX_DEPTH + 1):
            height = self.tip - depth
            bits, leaves = self.unspent_bits(height)
            got = self.leaf_set(peer, self.rpc.getblockhash(height))
            check(got == bits, f"{depth} deep: leaf set {got.hex()}, expected {bits.hex()}")
            if leaves % 8:
                check(got[-1] & (0xFF >> (leaves % 8)) == 0, f"{depth} deep: bits past the last")
            answers.add(got)
        check(len(answers) > 1, "the window spans different leaf sets")
        check(self.tip - MAX_DEPTH <= self.first_extension, "the window reaches the peg-in")

        too_deep = self.rpc.getblockhash(self.tip - MAX_DEPTH - 1)
        line = "Ignore mweb leafset request below MAX_MWEB_LEAFSET_DEPTH threshold from peer="
        for source, disconnected in ((None, True), (NOBAN_SOURCE, False)):
            peer = self.peer(source)
            ident = peer_id(self.rpc, peer)
            peer.send("getdata", inv_payload([(INV_MWEB_LEAFSET, too_deep)]))
            wait_until(lambda: f"{line}{ident}\n" in self.mweb_node.read_log(), "the depth line")
            if disconnected:
                expect_closed(peer, "11 deep")
            else:
                expect_open(peer, "11 deep from a noban peer")

    def during_initial_download(self):
        # Blocks mined this fast run ahead of the clock: an hour past the
        # tip's time, a tip older than a minute is stale.
        self.rpc = self.mweb_node.start_with_rpc([f"-mocktime={self.tip_time + 3600}",
                                                  "-maxtipage=60"])
        check(self.rpc.getblockchaininfo()["initialblockdownload"], "in initial download")
        peer, _ = light_peer(self.port)
        self.track(peer)
        ident = peer_id(self.rpc, peer)
        peer.send("getdata", inv_payload([(INV_MWEB_LEAFSET, self.rpc.getbestblockhash())]))
        line = (f"Ignoring mweb leafset request from peer={ident} because node is in initial "
                "block download")
        wait_until(lambda: line in self.mweb_node.read_log(), "the download line")
        check(all(c != "mwebleafset" for c, _ in round_trip(peer)), "answered in download")
        self.rpc.stop()
        check(self.mweb_node.finish().returncode == 0, "stop")


if __name__ == "__main__":
    P2PLightMwebTest().main()
