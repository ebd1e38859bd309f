"""Compact block filters and the index records, decoded independently of the
node, for the functional tests that check what the indexes stored.

Filters: SipHash-2-4 (written here), the range mapping (the upper 64 bits of
hash * N * M), ascending deltas Golomb-Rice coded with P remainder bits,
bits filling each byte from its top, N in front as a compact size. The
basic filter keys SipHash with the first two little-endian 64-bit words of
the block hash (stored order) and uses P = 19, M = 784931; its elements
are every non-empty output script not starting with 0x6a and every
non-empty spent script. Filter hash: double SHA-256 of the encoding;
header: double SHA-256 of the filter hash and the previous header.

Records: variable-length integers (base 128, most significant digit first,
one subtracted per continuation); the transaction index's "t" values
(file, block position, offset after the header); the filter index's
height keys ("t" + 4 bytes big-endian) and their values (block hash,
filter hash, header, file, position), "s" values and "P"; the locator "B".

Blocks and transactions are read by blocktools' decoder and handed on as
far as the filters and the index checks need (outpoints spent, outputs,
witness flag, the extension-block flag of the integrating transaction);
blk files are split into blocks by their position.

Run as a script with the path of the BIP 158 vector file: checks every
vector and the known answers, exits non-zero on a mismatch. With
--filter-file FILE EXPECTED it checks a node's filter file instead
(check_filter_file).
"""

import glob
import hashlib
import os
import json
import struct
import sys

try:
    from test_framework.blocktools import decode_tx
    from test_framework.p2p import compact_size, read_compact_size
except ImportError:  # run as a script from its own directory
    from blocktools import decode_tx
    from p2p import compact_size, read_compact_size

BASIC_P = 19
BASIC_M = 784931
MASK64 = (1 << 64) - 1


def hash256(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK64


def siphash24(k0, k1, data):
    v0 = k0 ^ 0x736F6D6570736575
    v1 = k1 ^ 0x646F72616E646F6D
    v2 = k0 ^ 0x6C7967656E657261
    v3 = k1 ^ 0x7465646279746573

    def rounds(n):
        nonlocal v0, v1, v2, v3
        for _ in range(n):
            v0 = (v0 + v1) & MASK64
            v1 = _rotl(v1, 13) ^ v0
            v0 = _rotl(v0, 32)
            v2 = (v2 + v3) & MASK64
            v3 = _rotl(v3, 16) ^ v2
            v0 = (v0 + v3) & MASK64
            v3 = _rotl(v3, 21) ^ v0
            v2 = (v2 + v1) & MASK64
            v1 = _rotl(v1, 17) ^ v2
            v2 = _rotl(v2, 32)

    tail_len = len(data) % 8
    for i in range(0, len(data) - tail_len, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m
        rounds(2)
        v0 ^= m
    last = (len(data) & 0xFF) << 56
    last |= int.from_bytes(data[len(data) - tail_len:], "little")
    v3 ^= last
    rounds(2)
    v0 ^= last
    v2 ^= 0xFF
    rounds(4)
    return v0 ^ v1 ^ v2 ^ v3


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.bits = 0

    def write(self, value, nbits):
        for i in range(nbits - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.bits += 1
            if self.bits == 8:
                self.out.append(self.acc)
                self.acc = 0
                self.bits = 0

    def flush(self):
        if self.bits:
            self.out.append(self.acc << (8 - self.bits))
            self.acc = 0
            self.bits = 0
        return bytes(self.out)


class BitReader:
    def __init__(self, data, pos):
        self.data = data
        self.pos = pos
        self.bit = 8
        self.byte = 0

    def read(self, nbits):
        value = 0
        for _ in range(nbits):
            if self.bit == 8:
                if self.pos >= len(self.data):
                    raise ValueError("end of data")
                self.byte = self.data[self.pos]
                self.pos += 1
                self.bit = 0
            value = (value << 1) | ((self.byte >> (7 - self.bit)) & 1)
            self.bit += 1
        return value


def hashed_values(elements, k0, k1, m):
    f = len(elements) * m
    return sorted((siphash24(k0, k1, e) * f) >> 64 for e in elements)


def encode_set(elements, k0, k1, p=BASIC_P, m=BASIC_M):
    elements = set(bytes(e) for e in elements)
    writer = BitWriter()
    last = 0
    for value in hashed_values(elements, k0, k1, m):
        delta = value - last
        writer.write((1 << (delta >> p)) - 1, delta >> p)  # the quotient in one-bits
        writer.write(0, 1)
        writer.write(delta & ((1 << p) - 1), p)
        last = value
    return compact_size(len(elements)) + writer.flush()


def decode_set(encoded, p=BASIC_P):
    """The ascending range values; ValueError for bytes the node refuses."""
    n, pos = read_compact_size(encoded, 0)
    reader = BitReader(encoded, pos)
    values = []
    last = 0
    for _ in range(n):
        q = 0
        while reader.read(1):
            q += 1
        last += (q << p) + reader.read(p)
        values.append(last)
    if reader.pos != len(encoded):
        raise ValueError("encoded_filter contains excess data")
    return values


def basic_keys(block_hash):
    """block_hash in stored order."""
    return struct.unpack("<QQ", block_hash[:16])


def filter_contains(encoded, block_hash, element):
    k0, k1 = basic_keys(block_hash)
    values = decode_set(encoded)
    target = (siphash24(k0, k1, bytes(element)) * len(values) * BASIC_M) >> 64
    return target in values


def basic_elements(output_scripts, spent_scripts):
    elements = {s for s in output_scripts if s and s[0] != 0x6A}
    elements |= {s for s in spent_scripts if s}
    return elements


def basic_filter(block_hash, output_scripts, spent_scripts):
    k0, k1 = basic_keys(block_hash)
    return encode_set(basic_elements(output_scripts, spent_scripts), k0, k1)


def filter_header(encoded, prev_header):
    return hash256(hash256(encoded) + prev_header)


# --- Blocks and transactions -------------------------------------------------

def read_tx(data, pos):
    """Returns (output scripts, txid in stored order, new position)."""
    tx = parse_tx(data, pos)
    return tx["scripts"], tx["txid"], tx["end"]


def parse_tx(data, pos):
    """A transaction at pos (blocktools.decode_tx) as the filters use it:
    {"prevouts": [(txid, index)], "scripts", "txid" (stored order), "flags",
    "end"}."""
    tx, end = decode_tx(data, pos)
    return {"prevouts": [(i.txid, i.n) for i in tx.vin], "scripts": [o.script for o in tx.vout],
            "txid": tx.txid(), "flags": tx.flags, "end": end}


def read_block(data):
    """Returns (block hash in stored order, [(txid, output scripts)])."""
    block_hash = hash256(data[:80])
    count, pos = read_compact_size(data, 80)
    txs = []
    for _ in range(count):
        scripts, txid, pos = read_tx(data, pos)
        txs.append((txid, scripts))
    return block_hash, txs


def read_blk_files(blocks_dir):
    """{(file, position of the block): block bytes} of every blk file."""
    blocks = {}
    for path in sorted(glob.glob(os.path.join(blocks_dir, "blk*.dat"))):
        n_file = int(os.path.basename(path)[3:8])
        with open(path, "rb") as f:
            data = f.read()
        pos = 0
        while pos + 8 <= len(data):
            magic, size = struct.unpack_from("<4sI", data, pos)
            if magic == b"\0\0\0\0":
                break  # preallocated tail
            blocks[(n_file, pos + 8)] = data[pos + 8:pos + 8 + size]
            pos += 8 + size
    return blocks


def block_transactions(block):
    """The parsed transactions of a block (parse_tx), each with its "start"."""
    count, pos = read_compact_size(block, 80)
    txs = []
    for _ in range(count):
        tx = parse_tx(block, pos)
        tx["start"] = pos
        txs.append(tx)
        pos = tx["end"]
    return txs


# --- Index records -------------------------------------------------------------

def read_varint(data, pos):
    n = 0
    while True:
        byte = data[pos]
        pos += 1
        n = (n << 7) | (byte & 0x7F)
        if byte & 0x80:
            n += 1
        else:
            return n, pos


def write_varint(n):
    out = bytearray([n & 0x7F])
    while n > 0x7F:
        n = (n >> 7) - 1
        out.insert(0, 0x80 | (n & 0x7F))
    return bytes(out)


def tx_position(value):
    """A transaction index value: (file, block position, offset after header)."""
    n_file, pos = read_varint(value, 0)
    n_pos, pos = read_varint(value, pos)
    offset, pos = read_varint(value, pos)
    if pos != len(value):
        raise ValueError("trailing bytes in a transaction position")
    return n_file, n_pos, offset


def filter_height_key(height):
    return b"t" + struct.pack(">I", height)


def filter_entry(value, pos=0):
    """(filter hash, header, file, position) from a hash-keyed value."""
    filter_hash = value[pos:pos + 32]
    header = value[pos + 32:pos + 64]
    n_file, pos = read_varint(value, pos + 64)
    n_pos, pos = read_varint(value, pos)
    return filter_hash, header, n_file, n_pos, pos


def filter_height_value(value):
    """(block hash, filter hash, header, file, position)."""
    fields = filter_entry(value, 32)
    if fields[4] != len(value):
        raise ValueError("trailing bytes in a filter record")
    return (value[:32],) + fields[:4]


def read_filter_record(file_bytes, pos):
    """(block hash, encoded filter) of the record at pos of a filter file."""
    length, start = read_compact_size(file_bytes, pos + 32)
    return file_bytes[pos:pos + 32], file_bytes[start:start + length]


def locator(value):
    """The block hashes of a stored locator, best first."""
    count, pos = read_compact_size(value, 4)
    return [value[pos + 32 * i:pos + 32 * (i + 1)] for i in range(count)]


# --- Self-test -------------------------------------------------------------------

def _check(condition, what):
    if not condition:
        raise AssertionError(what)


def self_test(vector_path):
    with open(vector_path, encoding="utf-8") as f:
        rows = json.load(f)[1:]
    for row in rows:
        height, hash_hex, block_hex, prev_scripts, prev_header, filter_hex, header_hex, notes = row
        block_hash, txs = read_block(bytes.fromhex(block_hex))
        _check(block_hash[::-1].hex() == hash_hex, f"block hash at {height}")
        outputs = [s for _, scripts in txs for s in scripts]
        encoded = basic_filter(block_hash, outputs, [bytes.fromhex(s) for s in prev_scripts])
        _check(encoded.hex() == filter_hex, f"filter at {height}: {notes}")
        values = decode_set(encoded)
        _check(values == sorted(values), f"decoded order at {height}")
        header = filter_header(encoded, bytes.fromhex(prev_header)[::-1])
        _check(header[::-1].hex() == header_hex, f"header at {height}")
        for element in basic_elements(outputs, [bytes.fromhex(s) for s in prev_scripts]):
            _check(filter_contains(encoded, block_hash, element), f"element at {height}")

    empty = encode_set([], 0, 0)
    _check(empty == b"\x00", "empty set")
    _check(hash256(empty).hex().startswith("1406e058"), "empty filter hash")
    _check(filter_header(empty, bytes(32)).hex() ==
           "a80ba8d54948ed417954508791bcf9321bcda26c160b77ab695258281c0d3e75", "empty header")
    _check(encode_set([b"\x51"], 0, 0).hex() == "0108e2c0", "{51} under the zero key")
    for value, expected in ((0, "000000"), (1, "000010"), ((1 << 19) + 3, "800018"),
                            ((70 << 19) + 5, "ff" * 8 + "fc000140")):
        writer = BitWriter()
        writer.write((1 << (value >> 19)) - 1, value >> 19)
        writer.write(0, 1)
        writer.write(value & ((1 << 19) - 1), 19)
        _check(writer.flush().hex() == expected, f"code of {value}")
    for bad, what in ((b"\x00\x00", "excess"), (bytes.fromhex("0108e2"), "end")):
        try:
            decode_set(bad)
        except Exception:
            continue
        raise AssertionError(f"decoded {what}")
    for n in (0, 127, 128, 255, 16383, 16384, 2 ** 32 - 1):
        _check(read_varint(write_varint(n), 0) == (n, len(write_varint(n))), f"varint {n}")
    _check(write_varint(128) == b"\x80\x00", "varint 128")
    _check(tx_position(write_varint(0) + write_varint(8) + write_varint(253)) == (0, 8, 253),
           "transaction position")
    _check(filter_height_key(1000) == b"t\x00\x00\x03\xe8", "height key")
    print(f"block filters: {len(rows)} vectors and the known answers agree")


def check_filter_file(path, expect_path):
    """Checks the records a node wrote to a filter file against a list of
    {"pos", "block", "prev_header", "filter_hash", "header", "elements"}
    (hex in stored order): each record decodes, holds its elements, hashes
    and chains as given, and encodes again to the same bytes."""
    with open(path, "rb") as f:
        file_bytes = f.read()
    with open(expect_path, encoding="utf-8") as f:
        expected = json.load(f)
    for e in expected:
        block_hash, encoded = read_filter_record(file_bytes, e["pos"])
        _check(block_hash.hex() == e["block"], f"block hash at {e['pos']}")
        elements = [bytes.fromhex(x) for x in e["elements"]]
        decode_set(encoded)
        _check(hash256(encoded).hex() == e["filter_hash"], f"filter hash at {e['pos']}")
        header = filter_header(encoded, bytes.fromhex(e["prev_header"]))
        _check(header.hex() == e["header"], f"header at {e['pos']}")
        for element in elements:
            _check(filter_contains(encoded, block_hash, element), f"element at {e['pos']}")
        k0, k1 = basic_keys(block_hash)
        _check(encode_set(elements, k0, k1) == encoded, f"encoding at {e['pos']}")
    print(f"ok {len(expected)} filters")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--filter-file":
        check_filter_file(sys.argv[2], sys.argv[3])
    else:
        self_test(sys.argv[1])
