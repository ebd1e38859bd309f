#!/usr/bin/env python3
"""Compact block filters served to Python peers from a real node's filter
index, on a chain of 2,600 blocks through the extension block's activation
whose transactions pay to and spend scripts of the framework's builder.

The node offers bit 0x40 by default. "getcfilters" from 10 to the block at
1009 gives 1,000 "cfilter" in height order; every filter equals
getblockfilter's, the filter Python computes from the block's created and
spent scripts, and holds each script the builder made or spent.
"getcfheaders" from 0 carries 32 zero bytes and the double SHA-256 of each
filter, from 600 the header of 599; "getcfcheckpt" at 999 is empty and at
2500 holds the headers of 1000 and 2000, all as Python chains them. A
stop at 1010 (1,001 filters), 2,001 headers, a stop below the start, type
1 and a stop hash not on the chain each disconnect with the node's reason.
With "-blockfilterindex=0 -peerblockfilters=0" bit 0x40 is absent and
"getcfilters" disconnects."""

import hashlib
import struct

from test_framework.block_filters import basic_filter, filter_contains, filter_header, hash256
from test_framework.blocktools import (OP_0, OP_TRUE, OP_TRUE_DESCRIPTOR, push_data, spend,
                                       spend_with_fee)
from test_framework.light_client import (NODE_COMPACT_FILTERS, block_at, expect_closed,
                                         light_peer, peer_id)
from test_framework.node import Test, check, wait_until
from test_framework.p2p import hex_to_hash, read_compact_size

TIP = 2600
CHUNK = 200
FEE = 10000
OP_DROP = 0x75
BASIC = 0


def builder_script(n):
    """A witness script of our own and its P2WSH output script."""
    witness_script = push_data(b"builder %d" % n) + bytes([OP_DROP, OP_TRUE])
    return witness_script, bytes([OP_0, 32]) + hashlib.sha256(witness_script).digest()


def range_request(filter_type, start, stop_hash):
    return struct.pack("<BI", filter_type, start) + stop_hash


def read_hashes(payload, pos):
    count, pos = read_compact_size(payload, pos)
    hashes = [payload[pos + 32 * i:pos + 32 * i + 32] for i in range(count)]
    check(pos + 32 * count == len(payload), "trailing bytes")
    return hashes


class P2PLightCFiltersTest(Test):
    time_limit = 300

    def run_test(self):
        self.filters_node = self.node(extra_args=("-regtest", "-debug=net"))
        self.rpc = self.filters_node.start_with_rpc()
        self.port = self.filters_node.p2p_port
        self.build_chain()
        self.python_filters()

        self.cfilters()
        self.cfheaders()
        self.cfcheckpt()
        self.refused()
        self.rpc.stop()
        check(self.filters_node.finish().returncode == 0, "stop")
        self.without_filters()

    def build_chain(self):
        """Blocks in chunks; before each chunk a spend of a mature coinbase
        to a builder script and a spend of the previous builder output."""
        self.made = {}  # output script -> (witness script, txid, value)
        self.builder_scripts = []
        hashes = []
        pending = None
        n = 0
        while len(hashes) < TIP:
            if len(hashes) > 110:
                coinbase = self.rpc.getblock(hashes[len(hashes) - 105], 1)["tx"][0]
                value = int(round(self.rpc.gettxout(coinbase, 0)["value"] * 100_000_000))
                witness_script, script = builder_script(n)
                n += 1
                tx = spend([(coinbase, 0)], [(value - FEE, script)])
                self.rpc.sendrawtransaction(tx.hex())
                self.builder_scripts.append(script)
                if pending is not None:
                    prev_tx, prev_witness = pending
                    child = spend_with_fee([(prev_tx.txid(), 0)], prev_tx.vout[0].value, FEE)
                    child.vin[0].witness = [prev_witness]
                    self.rpc.sendrawtransaction(child.hex())
                pending = (tx, witness_script)
            hashes += self.rpc.generatetodescriptor(min(CHUNK, TIP - len(hashes)),
                                                    OP_TRUE_DESCRIPTOR)
        check(self.rpc.getrawmempool() == [], "built transactions left in the pool")
        self.hashes = [self.rpc.getblockhash(0)] + hashes
        wait_until(lambda: all(i["synced"] and i["best_block_height"] == TIP
                               for i in self.rpc.getindexinfo().values()),
                   "the filter index reached the tip", timeout=120)

    def python_filters(self):
        """Each block's filter and header as Python computes them, and the
        builder's scripts each filter must hold."""
        outputs = {}
        self.filters, self.headers, self.expected_scripts = [], [], []
        header = bytes(32)
        for block_hash in self.hashes:
            block = block_at(self.rpc, block_hash)
            created, spent = [], []
            for tx in block.vtx:
                for i, out in enumerate(tx.vout):
                    outputs[(tx.txid(), i)] = out.script
                    created.append(out.script)
                spent += [outputs[(i.txid, i.n)] for i in tx.vin if (i.txid, i.n) in outputs]
            encoded = basic_filter(block.hash(), created, spent)
            header = filter_header(encoded, header)
            self.filters.append(encoded)
            self.headers.append(header)
            self.expected_scripts.append([s for s in created + spent if s in self.builder_scripts])
        check(sum(len(s) for s in self.expected_scripts) >= 2 * len(self.builder_scripts) - 1,
              "every builder script was made and all but the last spent")

    def peer(self):
        peer, version = light_peer(self.port)
        check(version["services"] & NODE_COMPACT_FILTERS,
              f"bit 0x40 offered: {version['services']:#x}")
        return self.track(peer)

    def stop(self, height):
        return hex_to_hash(self.hashes[height])

    def cfilters(self):
        peer = self.peer()
        got = {}
        for start, stop in ((0, 999), (1000, 1999), (2000, TIP)):
            peer.send("getcfilters", range_request(BASIC, start, self.stop(stop)))
            for height in range(start, stop + 1):
                payload, _ = peer.wait_for("cfilter", timeout=60)
                check(payload[:33] == bytes([BASIC]) + self.stop(height),
                      f"cfilter {height}: type and block, in height order")
                size, pos = read_compact_size(payload, 33)
                check(pos + size == len(payload), "cfilter length")
                got[height] = payload[pos:]
        # The case the limit allows exactly: 10 to 1009.
        peer.send("getcfilters", range_request(BASIC, 10, self.stop(1009)))
        for height in range(10, 1010):
            payload, _ = peer.wait_for("cfilter", timeout=60)
            check(payload[1:33] == self.stop(height), f"10 to 1009: block {height}")
        for height, encoded in got.items():
            check(encoded == self.filters[height], f"cfilter {height} is Python's filter")
            check(encoded.hex() == self.rpc.getblockfilter(self.hashes[height])["filter"],
                  f"cfilter {height} is getblockfilter's")
            block_hash = self.stop(height)
            for script in self.expected_scripts[height]:
                check(filter_contains(encoded, block_hash, script),
                      f"cfilter {height} lacks the builder's {script.hex()}")
        rpc_header = self.rpc.getblockfilter(self.hashes[TIP])["header"]
        check(hex_to_hash(rpc_header) == self.headers[TIP], "getblockfilter's header at the tip")

    def cfheaders(self):
        peer = self.peer()
        for start, stop, prev in ((0, 1999, bytes(32)), (600, 2599, self.headers[599])):
            peer.send("getcfheaders", range_request(BASIC, start, self.stop(stop)))
            payload, _ = peer.wait_for("cfheaders", timeout=60)
            check(payload[:33] == bytes([BASIC]) + self.stop(stop), "type and stop hash")
            check(payload[33:65] == prev, f"from {start}: the previous header")
            hashes = read_hashes(payload, 65)
            check(hashes == [hash256(f) for f in self.filters[start:stop + 1]],
                  f"from {start}: the filter hashes")
            chained = prev
            for h in hashes:
                chained = hash256(h + chained)
            check(chained == self.headers[stop], f"from {start}: the headers chain to the stop")

    def cfcheckpt(self):
        peer = self.peer()
        for stop, heights in ((999, []), (2500, [1000, 2000])):
            peer.send("getcfcheckpt", bytes([BASIC]) + self.stop(stop))
            payload, _ = peer.wait_for("cfcheckpt", timeout=60)
            check(payload[:33] == bytes([BASIC]) + self.stop(stop), "type and stop hash")
            check(read_hashes(payload, 33) == [self.headers[h] for h in heights],
                  f"checkpoints at {stop}")

    def refused(self):
        unknown = hashlib.sha256(b"not a block").digest()
        cases = [
            ("getcfilters", range_request(BASIC, 10, self.stop(1010)),
             "requested too many cfilters/cfheaders: 1001 / 1000"),
            ("getcfilters", range_request(BASIC, 10, self.stop(9)),
             "sent invalid getcfilters/getcfheaders with start height 10 and stop height 9"),
            ("getcfheaders", range_request(BASIC, 0, self.stop(2000)),
             "requested too many cfilters/cfheaders: 2001 / 2000"),
            ("getcfilters", range_request(1, 0, self.stop(10)),
             "requested unsupported block filter type: 1"),
            ("getcfcheckpt", bytes([1]) + self.stop(10),
             "requested unsupported block filter type: 1"),
            ("getcfilters", range_request(BASIC, 0, unknown),
             f"requested invalid block hash: {unknown[::-1].hex()}"),
            ("getcfheaders", range_request(BASIC, 0, unknown),
             f"requested invalid block hash: {unknown[::-1].hex()}"),
        ]
        for command, body, reason in cases:
            peer = self.peer()
            ident = peer_id(self.rpc, peer)
            peer.send(command, body)
            expect_closed(peer, f"{command}: {reason}")
            check(f"peer {ident} {reason}" in self.filters_node.read_log(),
                  f"{command}: the line '{reason}'")

    def without_filters(self):
        self.rpc = self.filters_node.start_with_rpc(["-blockfilterindex=0",
                                                     "-peerblockfilters=0"])
        peer, version = light_peer(self.port)
        self.track(peer)
        check(not version["services"] & NODE_COMPACT_FILTERS,
              f"bit 0x40 offered without the index: {version['services']:#x}")
        peer.send("getcfilters", range_request(BASIC, 0, self.stop(10)))
        expect_closed(peer, "getcfilters without bit 0x40")
        self.rpc.stop()
        check(self.filters_node.finish().returncode == 0, "stop")


if __name__ == "__main__":
    P2PLightCFiltersTest().main()
