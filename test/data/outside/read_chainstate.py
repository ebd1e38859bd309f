#!/usr/bin/python3
"""Reads a stopped node's coins database and first block file without the
node's code, and prints what it found, one fact a line:

  head <present: 0 or 1>          a 0x48 (replay) record
  best <block hash, display order>
  coin <txid> <n> <height> <coinbase> <pegout> <value> <script hex>
  bad <key hex>                   a 0x43 record that does not decode
  blkfile <first four bytes hex> <size field>

Usage: read_chainstate.py <chainstate dir> <blk00000.dat>
"""
import os
import sys

import plyvel

# The test framework's reader of the node's variable-length integers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "functional"))
from test_framework.block_filters import read_varint as varint  # noqa: E402

OBFUSCATE_KEY = b"\x0e\x00obfuscate_key"
PEGOUT_BIT = 0x80000000


def unpack_amount(x):
    if x == 0:
        return 0
    x -= 1
    e = x % 10
    x //= 10
    if e < 9:
        d = (x % 9) + 1
        x //= 9
        n = x * 10 + d
    else:
        n = x + 1
    while e:
        n *= 10
        e -= 1
    return n


def expand_script(kind, payload):
    if kind == 0:
        return b"\x76\xa9\x14" + payload + b"\x88\xac"
    if kind == 1:
        return b"\xa9\x14" + payload + b"\x87"
    if kind in (2, 3):
        return b"\x21" + bytes([kind]) + payload + b"\xac"
    # 4 and 5: an uncompressed key; shown as its compressed form's marker,
    # since expanding it needs curve arithmetic.
    return b"\x41" + bytes([kind]) + payload


def decode_coin(value):
    code, pos = varint(value, 0)
    pegout = 1 if code & PEGOUT_BIT else 0
    coinbase = code & 1
    height = (code & ~PEGOUT_BIT) >> 1
    packed, pos = varint(value, pos)
    amount = unpack_amount(packed)
    kind, pos = varint(value, pos)
    if kind < 6:
        size = 20 if kind < 2 else 32
        script = expand_script(kind, value[pos:pos + size])
        pos += size
    else:
        size = kind - 6
        script = value[pos:pos + size]
        pos += size
    if pos != len(value) or len(script) != size and kind >= 6:
        raise ValueError("trailing or missing bytes")
    return height, coinbase, pegout, amount, script


def main():
    chainstate, blkfile = sys.argv[1], sys.argv[2]
    db = plyvel.DB(chainstate, create_if_missing=False)
    mask = b""
    raw_mask = db.get(OBFUSCATE_KEY)
    if raw_mask is not None:
        mask = raw_mask[1:1 + raw_mask[0]]

    def unmask(value):
        if not mask or not any(mask):
            return value
        return bytes(b ^ mask[i % len(mask)] for i, b in enumerate(value))

    print("head %d" % (1 if db.get(b"\x48") is not None else 0))
    best = db.get(b"\x42")
    print("best %s" % (unmask(best)[::-1].hex() if best is not None else "-"))
    for key, value in db.iterator(prefix=b"\x43"):
        try:
            txid = key[1:33][::-1].hex()
            n, end = varint(key, 33)
            if end != len(key):
                raise ValueError("key length")
            height, coinbase, pegout, amount, script = decode_coin(unmask(value))
            print("coin %s %d %d %d %d %d %s" %
                  (txid, n, height, coinbase, pegout, amount, script.hex()))
        except (ValueError, IndexError):
            print("bad %s" % key.hex())
    db.close()
    with open(blkfile, "rb") as f:
        head = f.read(8)
    print("blkfile %s %d" % (head[:4].hex(), int.from_bytes(head[4:8], "little")))


if __name__ == "__main__":
    main()
