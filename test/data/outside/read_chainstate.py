#!/usr/bin/python3
"""Reads a stopped node's coins database and first block file without the
node's code, and prints what it found, one fact a line:

  head <present: 0 or 1>          a 0x48 (replay) record
  best <block hash, display order>
  coin <txid> <n> <height> <coinbase> <pegout> <value> <script hex>
  mwcoin <output id hex> <height> <leaf number> <commitment hex> <features>
  leaf <leaf number> <output id hex>
  tree <index or "latest"> <file index> <prune-list file index>
  bad <key hex>                   a record of these kinds that does not decode
  blkfile <first four bytes hex> <size field>

The extension-block records are keyed by texts (a compact-size length, then
the text): 'U' and the output id's 64 hex digits for a coin (height, 4
bytes; leaf number, 8; the output: commitment, sender and receiver keys,
the message, range proof, signature), 'O' and a decimal leaf number for a
leaf of the output tree (the output id), 'M' and a decimal file index for
a record of the tree's files ("4294967295" for the latest). Every value is
a byte vector, masked as the coin records are. A coin's id is checked
against the one its fields hash to.

Usage: read_chainstate.py <chainstate dir> <blk00000.dat>
"""
import os
import struct
import sys

import plyvel

# The test framework's reader of the node's variable-length integers, and
# its reader of extension-block outputs.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "functional"))
from test_framework.block_filters import read_varint as varint  # noqa: E402
from test_framework.mweb import FORMAT_FULL, _read_output, _Reader, output_id  # noqa: E402
from test_framework.p2p import P2PError, read_compact_size  # noqa: E402

OBFUSCATE_KEY = b"\x0e\x00obfuscate_key"
PEGOUT_BIT = 0x80000000
LATEST_TREE_INDEX = "4294967295"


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


def byte_vector(value):
    """The bytes of a value stored as a byte vector; nothing may follow."""
    size, pos = read_compact_size(value, 0)
    if pos + size != len(value):
        raise ValueError("byte vector length")
    return value[pos:]


def decimal(text):
    if not text.isdigit() or (len(text) > 1 and text[0] == "0"):
        raise ValueError("not a decimal number")
    return int(text)


def decode_extension_record(kind, name, value):
    """The line for a 'U', 'O' or 'M' record (key text after its prefix,
    unmasked value)."""
    data = byte_vector(value)
    if kind == "U":
        reader = _Reader(data)
        height, leaf = struct.unpack("<iQ", reader.take(12))
        fields = _read_output(reader, FORMAT_FULL)
        if reader.pos != len(data):
            raise ValueError("trailing bytes")
        identifier = output_id(fields).hex()
        if name != identifier:
            raise ValueError(f"a coin of id {identifier} under {name}")
        return "mwcoin %s %d %d %s %d" % (name, height, leaf, fields["commitment"].hex(),
                                          fields["message"][0])
    if kind == "O":
        leaf_data = byte_vector(data)
        if len(leaf_data) != 32:
            raise ValueError("not an output id")
        return "leaf %d %s" % (decimal(name), leaf_data.hex())
    # Version, file index, pruned hash, prune-list index, compacted hash.
    if len(data) < 42:
        raise ValueError("short tree record")
    index, = struct.unpack_from("<I", data, 1)
    compact_index, = struct.unpack_from("<I", data, 37)
    which = "latest" if name == LATEST_TREE_INDEX else str(decimal(name))
    return "tree %s %d %d" % (which, index, compact_index)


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
    for key, value in db.iterator():
        # A text key: its length, then the prefix character and the rest.
        if len(key) < 2 or key[0] != len(key) - 1 or key[1:2] not in (b"U", b"O", b"M"):
            continue
        try:
            print(decode_extension_record(key[1:2].decode(), key[2:].decode("ascii"),
                                          unmask(value)))
        except (ValueError, IndexError, UnicodeDecodeError, P2PError, struct.error):
            print("bad %s" % key.hex())
    db.close()
    with open(blkfile, "rb") as f:
        head = f.read(8)
    print("blkfile %s %d" % (head[:4].hex(), int.from_bytes(head[4:8], "little")))


if __name__ == "__main__":
    main()
