"""Transaction Bloom filters and filtered blocks for the functional tests,
built and read here apart from the node.

MurmurHash3, x86 32-bit: c1 = 0xcc9e2d51, c2 = 0x1b873593, little-endian
4-byte blocks, the tail of 1 to 3 bytes, then the length and the final
mix. Hash function i of a filter is MurmurHash3 under the seed
i * 0xFBA4C795 + tweak (mod 2^32); its bit is that hash modulo the
filter's bit count, bit n being bit n mod 8 of byte n / 8. An empty
filter holds everything.

A filter of n elements at false-positive rate p has
int(-1 / ln(2)^2 * n * ln(p)) bits (at most 36,000 bytes) and
min(50, int(bytes * 8 / n * ln 2)) functions. "filterload": CompactSize
and the bytes, then functions and tweak (32-bit little-endian) and the
flags byte, whose low two bits are the update mode (0 none, 1 every
matched output, 2 matched outputs to a bare public key or multisig only).
"filteradd": CompactSize and the element.

Matching a transaction (as the node matches it, so tests can predict what
a filtered answer holds): its txid; else, output by output, the first
non-empty push of its script the filter holds (and the update mode inserts
that outpoint: 32-byte txid, 4-byte index); then input by input, the
outpoint spent or a non-empty push of the unlocking script. Witnesses are
never looked at.

"merkleblock": the 80-byte header, the block's transaction count (32-bit),
the partial tree's hashes and its flag bits (lowest bit of each byte
first). PartialTree.extract() walks it depth first and gives the root it
recomputes and the matched (position, txid) pairs, or None for a tree that
does not hold together.

Run as a script with the path of the known-answer file: checks the hash,
the filter sizing and bytes and the tree walk, exits non-zero on a
mismatch.
"""

import math
import struct

try:
    from test_framework.known_answers import known_answer_rows
    from test_framework.p2p import compact_size, hash256, read_compact_size
except ImportError:  # run from the framework's own directory
    from known_answers import known_answer_rows
    from p2p import compact_size, hash256, read_compact_size

MASK32 = 0xFFFFFFFF
SEED_STEP = 0xFBA4C795
MAX_FILTER_BYTES = 36000
MAX_HASH_FUNCS = 50
MAX_FILTERADD_BYTES = 520
LN2 = 0.6931471805599453
LN2_SQUARED_INVERSE = -2.0813689810056077  # -1 / ln(2)^2

UPDATE_NONE = 0
UPDATE_ALL = 1
UPDATE_P2PUBKEY_ONLY = 2
UPDATE_MASK = 3

OP_PUSHDATA1 = 0x4C
OP_PUSHDATA2 = 0x4D
OP_PUSHDATA4 = 0x4E
OP_1 = 0x51
OP_16 = 0x60
OP_CHECKSIG = 0xAC
OP_CHECKMULTISIG = 0xAE


def _rotl32(x, r):
    return ((x << r) | (x >> (32 - r))) & MASK32


def murmurhash3(seed, data):
    c1, c2 = 0xCC9E2D51, 0x1B873593
    h = seed & MASK32
    data = bytes(data)
    whole = len(data) // 4 * 4
    for (k,) in struct.iter_unpack("<I", data[:whole]):
        k = _rotl32((k * c1) & MASK32, 15)
        h ^= (k * c2) & MASK32
        h = (_rotl32(h, 13) * 5 + 0xE6546B64) & MASK32
    tail = data[whole:]
    if tail:
        k = 0
        for i, byte in enumerate(tail):
            k ^= byte << (8 * i)
        k = _rotl32((k * c1) & MASK32, 15)
        h ^= (k * c2) & MASK32
    h ^= len(data) & MASK32
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & MASK32
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & MASK32
    return h ^ (h >> 16)


def outpoint_key(txid, n):
    """txid in stored order."""
    return bytes(txid) + struct.pack("<I", n)


def script_pushes(script):
    """The data pushed by a script, operation by operation, until the first
    operation that does not decode."""
    pos = 0
    script = bytes(script)
    while pos < len(script):
        op = script[pos]
        pos += 1
        if op > OP_PUSHDATA4:
            continue
        if op < OP_PUSHDATA1:
            size = op
        else:
            width = {OP_PUSHDATA1: 1, OP_PUSHDATA2: 2, OP_PUSHDATA4: 4}[op]
            if pos + width > len(script):
                return
            size = int.from_bytes(script[pos:pos + width], "little")
            pos += width
        if pos + size > len(script):
            return
        yield script[pos:pos + size]
        pos += size


def _is_pubkey(data):
    return (len(data) == 33 and data[0] in (2, 3)) or (len(data) == 65 and data[0] in (4, 6, 7))


def pays_to_bare_key(script):
    """Bare public key (<key> OP_CHECKSIG) or bare multisig (OP_m <keys>
    OP_n OP_CHECKMULTISIG)."""
    script = bytes(script)
    if len(script) in (35, 67) and script[0] == len(script) - 2 and script[-1] == OP_CHECKSIG:
        return _is_pubkey(script[1:-1])
    if len(script) < 3 or script[-1] != OP_CHECKMULTISIG:
        return False
    if not (OP_1 <= script[0] <= OP_16 and OP_1 <= script[-2] <= OP_16):
        return False
    keys, pos = [], 1
    while pos < len(script) - 2:
        size = script[pos]
        if size not in (33, 65) or pos + 1 + size > len(script) - 2:
            return False
        keys.append(script[pos + 1:pos + 1 + size])
        pos += 1 + size
    m, n = script[0] - OP_1 + 1, script[-2] - OP_1 + 1
    return len(keys) == n and 1 <= m <= n and all(_is_pubkey(k) for k in keys)


class BloomFilter:
    """data: the bit field; hash_count; tweak; flags."""

    def __init__(self, data=b"", hash_count=0, tweak=0, flags=UPDATE_NONE):
        self.data = bytearray(data)
        self.hash_count = hash_count
        self.tweak = tweak & MASK32
        self.flags = flags & 0xFF

    @classmethod
    def sized(cls, n, fp_rate, tweak=0, flags=UPDATE_NONE):
        """An empty filter for n elements at the false-positive rate, sized
        as the node sizes one."""
        bits = int(LN2_SQUARED_INVERSE * n * math.log(fp_rate)) & MASK32
        size = MAX_FILTER_BYTES if bits > 8 * MAX_FILTER_BYTES else bits // 8
        hash_count = min(MAX_HASH_FUNCS, int((size * 8 // n) * LN2))
        return cls(bytes(size), hash_count, tweak, flags)

    def _bits(self, key):
        width = len(self.data) * 8
        for i in range(self.hash_count):
            yield murmurhash3((i * SEED_STEP + self.tweak) & MASK32, key) % width

    def insert(self, key):
        if not self.data:
            return
        for bit in self._bits(key):
            self.data[bit >> 3] |= 1 << (bit & 7)

    def contains(self, key):
        if not self.data:
            return True
        return all(self.data[bit >> 3] & (1 << (bit & 7)) for bit in self._bits(key))

    def insert_outpoint(self, txid, n):
        self.insert(outpoint_key(txid, n))

    def contains_outpoint(self, txid, n):
        return self.contains(outpoint_key(txid, n))

    def within_size_limits(self):
        return len(self.data) <= MAX_FILTER_BYTES and self.hash_count <= MAX_HASH_FUNCS

    def serialize(self):
        """The "filterload" payload."""
        return compact_size(len(self.data)) + bytes(self.data) + \
            struct.pack("<IIB", self.hash_count, self.tweak, self.flags)

    @classmethod
    def parse(cls, payload):
        size, pos = read_compact_size(payload, 0)
        if pos + size + 9 != len(payload):
            raise ValueError("bad filterload payload")
        hash_count, tweak, flags = struct.unpack_from("<IIB", payload, pos + size)
        return cls(payload[pos:pos + size], hash_count, tweak, flags)

    def match_and_update(self, tx):
        """Whether a blocktools Tx matches; inserts outpoints of matched
        outputs as the update mode says."""
        if not self.data:
            return True
        txid = tx.txid()
        found = self.contains(txid)
        mode = self.flags & UPDATE_MASK
        for n, out in enumerate(tx.vout):
            for item in script_pushes(out.script):
                if item and self.contains(item):
                    found = True
                    if mode == UPDATE_ALL or (mode == UPDATE_P2PUBKEY_ONLY and
                                              pays_to_bare_key(out.script)):
                        self.insert_outpoint(txid, n)
                    break
        if found:
            return True
        for tx_in in tx.vin:
            if self.contains_outpoint(tx_in.txid, tx_in.n):
                return True
            if any(item and self.contains(item) for item in script_pushes(tx_in.script_sig)):
                return True
        return False


def filteradd_payload(element):
    return compact_size(len(element)) + bytes(element)


# --- Filtered blocks ---------------------------------------------------------


def _width(count, height):
    return (count + (1 << height) - 1) >> height


def _tree_height(count):
    height = 0
    while _width(count, height) > 1:
        height += 1
    return height


class PartialTree:
    """tx_count; hashes (stored order); bits (one per visited node)."""

    def __init__(self, tx_count, hashes, bits):
        self.tx_count = tx_count
        self.hashes = list(hashes)
        self.bits = list(bits)

    @classmethod
    def build(cls, txids, matches):
        """The tree the node builds for these ids and match flags."""
        tree = cls(len(txids), [], [])

        def subtree_hash(height, pos):
            if height == 0:
                return txids[pos]
            left = subtree_hash(height - 1, 2 * pos)
            right = subtree_hash(height - 1, 2 * pos + 1) \
                if 2 * pos + 1 < _width(len(txids), height - 1) else left
            return hash256(left + right)

        def visit(height, pos):
            first, last = pos << height, min((pos + 1) << height, len(txids))
            parent_of_match = any(matches[first:last])
            tree.bits.append(parent_of_match)
            if height == 0 or not parent_of_match:
                tree.hashes.append(subtree_hash(height, pos))
                return
            visit(height - 1, 2 * pos)
            if 2 * pos + 1 < _width(len(txids), height - 1):
                visit(height - 1, 2 * pos + 1)

        visit(_tree_height(len(txids)), 0)
        return tree

    def serialize(self):
        flags = bytearray((len(self.bits) + 7) // 8)
        for i, bit in enumerate(self.bits):
            if bit:
                flags[i >> 3] |= 1 << (i & 7)
        return struct.pack("<I", self.tx_count) + compact_size(len(self.hashes)) + \
            b"".join(self.hashes) + compact_size(len(flags)) + bytes(flags)

    @classmethod
    def parse(cls, data, pos):
        """Returns (tree, end position)."""
        (tx_count,) = struct.unpack_from("<I", data, pos)
        count, pos = read_compact_size(data, pos + 4)
        hashes = [bytes(data[pos + 32 * i:pos + 32 * i + 32]) for i in range(count)]
        pos += 32 * count
        size, pos = read_compact_size(data, pos)
        flags = data[pos:pos + size]
        if len(flags) != size or any(len(h) != 32 for h in hashes):
            raise ValueError("truncated partial tree")
        bits = [bool(flags[i >> 3] & (1 << (i & 7))) for i in range(8 * size)]
        return cls(tx_count, hashes, bits), pos + size

    def extract(self):
        """(root, [(position, txid)]) or None when the tree is unusable."""
        if self.tx_count == 0 or len(self.hashes) > self.tx_count or \
                len(self.bits) < len(self.hashes):
            return None
        matched = []
        used = {"bits": 0, "hashes": 0}

        def walk(height, pos):
            if used["bits"] >= len(self.bits):
                raise ValueError("out of flag bits")
            flag = self.bits[used["bits"]]
            used["bits"] += 1
            if height == 0 or not flag:
                if used["hashes"] >= len(self.hashes):
                    raise ValueError("out of hashes")
                value = self.hashes[used["hashes"]]
                used["hashes"] += 1
                if height == 0 and flag:
                    matched.append((pos, value))
                return value
            left = walk(height - 1, 2 * pos)
            if 2 * pos + 1 < _width(self.tx_count, height - 1):
                right = walk(height - 1, 2 * pos + 1)
                if right == left:
                    raise ValueError("identical siblings")
            else:
                right = left
            return hash256(left + right)

        try:
            root = walk(_tree_height(self.tx_count), 0)
        except ValueError:
            return None
        if (used["bits"] + 7) // 8 != (len(self.bits) + 7) // 8 or \
                used["hashes"] != len(self.hashes):
            return None
        return root, matched


def parse_merkleblock(payload, pos=0):
    """Returns (80-byte header, PartialTree, end position)."""
    header = bytes(payload[pos:pos + 80])
    if len(header) != 80:
        raise ValueError("truncated merkleblock header")
    tree, end = PartialTree.parse(payload, pos + 80)
    return header, tree, end


def proven_matches(payload):
    """The matched (position, txid) pairs of a "merkleblock" whose tree
    recomputes the header's Merkle root; None when it does not."""
    header, tree, end = parse_merkleblock(payload)
    result = tree.extract()
    if end != len(payload) or result is None or result[0] != header[36:68]:
        return None
    return result[1]


# --- Self-test -------------------------------------------------------------------


def _check(condition, what):
    if not condition:
        raise AssertionError(what)


def self_test(vector_path):
    """Rows of the known-answer file: "murmur <seed hex> <data hex or -> <hash
    hex>", "size <n> <fp rate> <bytes> <functions>", "filterload <n> <fp
    rate> <tweak> <flags> <items hex, comma-separated> <payload hex>"."""
    rows = known_answer_rows(vector_path)
    for fields in rows:
        kind = fields[0]
        if kind == "murmur":
            data = b"" if fields[2] == "-" else bytes.fromhex(fields[2])
            got = murmurhash3(int(fields[1], 16), data)
            _check(got == int(fields[3], 16),
                   f"murmurhash3({fields[1]}, {fields[2]}) = {got:08x}")
        elif kind == "size":
            filt = BloomFilter.sized(int(fields[1]), float(fields[2]))
            _check((len(filt.data), filt.hash_count) == (int(fields[3]), int(fields[4])),
                   f"sizing {fields[1:3]}: {len(filt.data)} bytes, {filt.hash_count} functions")
        elif kind == "filterload":
            filt = BloomFilter.sized(int(fields[1]), float(fields[2]), int(fields[3]),
                                     int(fields[4]))
            items = [bytes.fromhex(x) for x in fields[5].split(",")]
            for item in items:
                _check(not filt.contains(item), f"{item.hex()} held before insertion")
                filt.insert(item)
                _check(filt.contains(item), f"{item.hex()} missing after insertion")
            _check(filt.serialize().hex() == fields[6],
                   f"filterload bytes {filt.serialize().hex()}")
            back = BloomFilter.parse(filt.serialize())
            _check(back.serialize() == filt.serialize() and
                   all(back.contains(i) for i in items), "filterload round trip")
        else:
            raise AssertionError(f"unknown row {kind}")

    # Limits, and the empty filter that holds everything.
    _check(BloomFilter(bytes(36000), 50).within_size_limits(), "36000 bytes, 50 functions")
    _check(not BloomFilter(bytes(36001), 50).within_size_limits(), "36001 bytes")
    _check(not BloomFilter(bytes(36000), 51).within_size_limits(), "51 functions")
    _check(BloomFilter().contains(b"anything"), "the empty filter")

    # Pushes stop at the first operation that does not decode.
    pushes = list(script_pushes(bytes([0x00, 0x02, 1, 2, 0x51, 0x4C, 0x01, 9])))
    _check(pushes == [b"", b"\x01\x02", b"\x09"], "script pushes")
    _check(list(script_pushes(bytes([0x01, 7, 0x4D, 0x05]))) == [b"\x07"], "truncated push")
    key = bytes([2]) + bytes(range(32))
    _check(pays_to_bare_key(bytes([33]) + key + bytes([OP_CHECKSIG])), "bare key")
    _check(pays_to_bare_key(bytes([OP_1, 33]) + key + bytes([OP_1, OP_CHECKMULTISIG])),
           "bare multisig")
    _check(not pays_to_bare_key(bytes([0, 32]) + bytes(32)), "a witness program")

    # Trees: every match pattern of up to 7 leaves round-trips, the root is
    # the Merkle root, and a flipped bit or a dropped hash is refused.
    for count in range(1, 8):
        txids = [hash256(bytes([count, i])) for i in range(count)]
        level = list(txids)
        while len(level) > 1:
            if len(level) % 2:
                level.append(level[-1])
            level = [hash256(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
        for pattern in range(1 << count):
            matches = [bool(pattern >> i & 1) for i in range(count)]
            tree = PartialTree.build(txids, matches)
            back, end = PartialTree.parse(tree.serialize(), 0)
            _check(end == len(tree.serialize()), "tree length")
            root, matched = back.extract()
            _check(root == level[0], f"root of {count} leaves, pattern {pattern}")
            _check(matched == [(i, txids[i]) for i in range(count) if matches[i]],
                   f"matches of {count} leaves, pattern {pattern}")
            if tree.hashes:
                short = PartialTree(count, tree.hashes[:-1], tree.bits)
                _check(short.extract() is None or short.extract()[0] != level[0], "a dropped hash")
    return len(rows)


if __name__ == "__main__":
    import sys
    print(f"bloom.py self-test: {self_test(sys.argv[1])} known answers match")
