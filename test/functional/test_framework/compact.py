"""Compact blocks and transaction messages for the functional tests, built
and read here apart from the node.

Short ids: SHA-256 of the 80-byte header and the 8-byte nonce gives the
SipHash-2-4 keys (k0 = digest bytes 0-7, k1 = bytes 8-15, little-endian); a
transaction's short id is the low 48 bits of SipHash over its 32-byte
witness id (or transaction id for version 1).

"cmpctblock": header, nonce, CompactSize count and 6-byte short ids,
CompactSize count and prefilled transactions (each a CompactSize distance
from the previous one, then the transaction), then for peers of version 3
a presence byte and the extension block. A block is built as the node
builds it: the coinbase prefilled, and past the extension block's
activation the integrating transaction prefilled last with the extension
block attached. "getblocktxn": block hash, count, positions as differences;
"blocktxn": block hash, count, transactions. "sendcmpct": announce byte,
64-bit version.
"""

import hashlib
import os
import struct

try:
    from test_framework.block_filters import siphash24
    from test_framework.blocktools import decode_tx
    from test_framework.p2p import P2PConnection, compact_size, read_compact_size, version_payload
except ImportError:  # run from the framework's own directory
    from block_filters import siphash24
    from blocktools import decode_tx
    from p2p import P2PConnection, compact_size, read_compact_size, version_payload

SHORT_ID_MASK = (1 << 48) - 1

# Inventory types of transactions and blocks.
MSG_TX = 1
MSG_BLOCK = 2
MSG_CMPCT_BLOCK = 4
MSG_WTX = 5
MSG_WITNESS_FLAG = 1 << 30
MSG_MWEB_FLAG = 1 << 29


def short_id_keys(header, nonce):
    digest = hashlib.sha256(bytes(header) + struct.pack("<Q", nonce)).digest()
    return struct.unpack("<QQ", digest[:16])


def short_id(keys, tx_hash):
    """tx_hash: 32 bytes in stored order."""
    return siphash24(keys[0], keys[1], bytes(tx_hash)) & SHORT_ID_MASK


def sendcmpct_payload(announce, version):
    return struct.pack("<BQ", 1 if announce else 0, version)


def relay_peer(port, wtxid=False, compact_version=None, host="127.0.0.1"):
    """A peer through the handshake (with "wtxidrelay" when asked), known to
    the node as handshaken, that asked for compact blocks of
    `compact_version` when given. The caller closes it."""
    peer = P2PConnection.connect(host, port)
    peer.send("version", version_payload())
    peer.wait_for("version")
    if wtxid:
        peer.send("wtxidrelay")
    peer.wait_for("verack")
    peer.send("verack")
    if compact_version is not None:
        peer.send("sendcmpct", sendcmpct_payload(False, compact_version))
    peer.send("ping", b"\x07" * 8)
    peer.wait_for("pong")
    return peer


class CompactBlock:
    """header: 80 bytes; prefilled: (position, Tx) pairs in block order;
    short_ids: in block order; mweb: raw extension block or None."""

    def __init__(self, header, nonce, short_ids, prefilled, mweb=None):
        self.header = bytes(header)
        self.nonce = nonce
        self.short_ids = list(short_ids)
        self.prefilled = list(prefilled)
        self.mweb = mweb

    def keys(self):
        return short_id_keys(self.header, self.nonce)

    def serialize(self, with_extension=True):
        out = bytearray(self.header + struct.pack("<Q", self.nonce))
        out += compact_size(len(self.short_ids))
        for sid in self.short_ids:
            out += (sid & SHORT_ID_MASK).to_bytes(6, "little")
        out += compact_size(len(self.prefilled))
        last = -1
        for position, tx in self.prefilled:
            out += compact_size(position - last - 1) + tx.serialize()
            last = position
        if with_extension:
            out += b"\x01" + self.mweb if self.mweb is not None else b"\x00"
        return bytes(out)


def compact_block(block, nonce=None, use_wtxid=True, prefill=()):
    """The compact form of a blocktools Block; `prefill` adds positions sent
    in full beside the coinbase (and the integrating transaction)."""
    nonce = int.from_bytes(os.urandom(8), "little") if nonce is None else nonce
    keys = short_id_keys(block.header(), nonce)
    full = {0} | set(prefill)
    if block.has_extension_part():
        full.add(len(block.vtx) - 1)
    prefilled, ids = [], []
    for position, tx in enumerate(block.vtx):
        if position in full:
            prefilled.append((position, tx))
        else:
            ids.append(short_id(keys, tx.wtxid() if use_wtxid else tx.txid()))
    mweb = block.mweb if block.has_extension_part() else None
    return CompactBlock(block.header(), nonce, ids, prefilled, mweb)


def parse_cmpctblock(payload, with_extension=True):
    data = bytes(payload)
    header, nonce = data[:80], struct.unpack_from("<Q", data, 80)[0]
    count, pos = read_compact_size(data, 88)
    ids = [int.from_bytes(data[pos + 6 * i:pos + 6 * i + 6], "little") for i in range(count)]
    pos += 6 * count
    count, pos = read_compact_size(data, pos)
    prefilled, last = [], -1
    for _ in range(count):
        distance, pos = read_compact_size(data, pos)
        tx, pos = decode_tx(data, pos)
        last += distance + 1
        prefilled.append((last, tx))
    mweb = None
    if with_extension:
        if data[pos] == 1:
            mweb = data[pos + 1:]
    return CompactBlock(header, nonce, ids, prefilled, mweb)


def getblocktxn_payload(block_hash, positions):
    out = bytearray(bytes(block_hash)) + compact_size(len(positions))
    last = -1
    for p in positions:
        out += compact_size(p - last - 1)
        last = p
    return bytes(out)


def parse_getblocktxn(payload):
    data = bytes(payload)
    count, pos = read_compact_size(data, 32)
    positions, last = [], -1
    for _ in range(count):
        distance, pos = read_compact_size(data, pos)
        last += distance + 1
        positions.append(last)
    return data[:32], positions


def blocktxn_payload(block_hash, txs, witness=True, extension=True):
    return bytes(block_hash) + compact_size(len(txs)) + \
        b"".join(t.serialize(witness=witness, extension=extension) for t in txs)


def parse_blocktxn(payload):
    data = bytes(payload)
    count, pos = read_compact_size(data, 32)
    txs = []
    for _ in range(count):
        tx, pos = decode_tx(data, pos)
        txs.append(tx)
    return data[:32], txs


def send_short_blocktxn(peer, block, missing):
    """Sends `block` as a compact block to a node that lacks the
    transactions `missing` (two or more), waits for its "getblocktxn" and
    answers with all of them but the last: a count the node must refuse."""
    peer.send("cmpctblock", compact_block(block).serialize())
    peer.wait_for("getblocktxn")
    peer.send("blocktxn", blocktxn_payload(block.hash(), missing[:-1]))


def tx_payload(tx):
    return tx.serialize()


def self_test():
    """The short id of 32 bytes 0x5a under a fixed header and nonce, as the
    unit tests compute it, and the getblocktxn differences."""
    header = struct.pack("<i", 0x20000000) + b"\x11" * 32 + b"\x22" * 32 + \
        struct.pack("<III", 1700000000, 0x207fffff, 7)
    keys = short_id_keys(header, 0x0102030405060708)
    if short_id(keys, b"\x5a" * 32) != 255675771371661:
        raise AssertionError("short id known answer")
    if getblocktxn_payload(bytes(32), [1, 2, 5])[32:] != bytes([3, 1, 0, 2]):
        raise AssertionError("getblocktxn differences")
    if parse_getblocktxn(getblocktxn_payload(bytes(32), [1, 2, 5]))[1] != [1, 2, 5]:
        raise AssertionError("getblocktxn round trip")
    print("compact.py self-test: passed")


if __name__ == "__main__":
    self_test()
