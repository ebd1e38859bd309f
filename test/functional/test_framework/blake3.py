"""BLAKE3 (32-byte digests, unkeyed), written here for the functional tests
that check extension-block hashes outside the node.

The input is cut into 1024-byte chunks of 64-byte blocks, each block
compressed (seven rounds of the G function over a 16-word state, message
words permuted between rounds) with the chunk's counter and the flags
CHUNK_START, CHUNK_END, PARENT and ROOT; chunk outputs are merged pairwise
into parents as chunks complete, and the last node is compressed once more
with ROOT.

Run as a script with the path of the known-answer file (lines of "<input
length> <digest hex>", the input being the bytes i mod 251): checks each
digest and exits non-zero on a mismatch.
"""

import struct

try:
    from test_framework.known_answers import known_answer_rows
except ImportError:  # run from the framework's own directory
    from known_answers import known_answer_rows

IV = (0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19)
PERMUTATION = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)
CHUNK_START, CHUNK_END, PARENT, ROOT = 1, 2, 4, 8
BLOCK_LEN, CHUNK_LEN = 64, 1024
MASK = 0xFFFFFFFF


def _rotr(x, n):
    return ((x >> n) | (x << (32 - n))) & MASK


def _g(v, a, b, c, d, x, y):
    v[a] = (v[a] + v[b] + x) & MASK
    v[d] = _rotr(v[d] ^ v[a], 16)
    v[c] = (v[c] + v[d]) & MASK
    v[b] = _rotr(v[b] ^ v[c], 12)
    v[a] = (v[a] + v[b] + y) & MASK
    v[d] = _rotr(v[d] ^ v[a], 8)
    v[c] = (v[c] + v[d]) & MASK
    v[b] = _rotr(v[b] ^ v[c], 7)


def _compress(cv, block, counter, block_len, flags):
    """The 16 output words of one compression."""
    m = list(struct.unpack("<16I", block.ljust(BLOCK_LEN, b"\0")))
    v = list(cv) + list(IV[:4]) + [counter & MASK, counter >> 32, block_len, flags]
    for round_ in range(7):
        _g(v, 0, 4, 8, 12, m[0], m[1])
        _g(v, 1, 5, 9, 13, m[2], m[3])
        _g(v, 2, 6, 10, 14, m[4], m[5])
        _g(v, 3, 7, 11, 15, m[6], m[7])
        _g(v, 0, 5, 10, 15, m[8], m[9])
        _g(v, 1, 6, 11, 12, m[10], m[11])
        _g(v, 2, 7, 8, 13, m[12], m[13])
        _g(v, 3, 4, 9, 14, m[14], m[15])
        if round_ < 6:
            m = [m[i] for i in PERMUTATION]
    return [v[i] ^ v[i + 8] for i in range(8)] + [v[i + 8] ^ cv[i] for i in range(8)]


def _chunk_node(chunk, counter):
    """(chaining value, last block, its length, its flags) of a chunk; the
    last block is compressed by the caller, as a root or not."""
    cv = list(IV)
    blocks = [chunk[i:i + BLOCK_LEN] for i in range(0, len(chunk), BLOCK_LEN)] or [b""]
    for i, block in enumerate(blocks[:-1]):
        cv = _compress(cv, block, counter, BLOCK_LEN, CHUNK_START if i == 0 else 0)[:8]
    flags = (CHUNK_START if len(blocks) == 1 else 0) | CHUNK_END
    return cv, blocks[-1], counter, len(blocks[-1]), flags


def _parent_node(left, right):
    return list(IV), struct.pack("<8I", *left) + struct.pack("<8I", *right), 0, BLOCK_LEN, PARENT


def _chaining_value(node):
    cv, block, counter, length, flags = node
    return _compress(cv, block, counter, length, flags)[:8]


def blake3(data):
    data = bytes(data)
    chunks = [data[i:i + CHUNK_LEN] for i in range(0, len(data), CHUNK_LEN)] or [b""]
    stack = []
    for counter, chunk in enumerate(chunks[:-1]):
        cv = _chaining_value(_chunk_node(chunk, counter))
        # Merge as many subtrees as this chunk's count completes.
        total = counter + 1
        while total & 1 == 0:
            cv = _chaining_value(_parent_node(stack.pop(), cv))
            total >>= 1
        stack.append(cv)
    node = _chunk_node(chunks[-1], len(chunks) - 1)
    while stack:
        node = _parent_node(stack.pop(), _chaining_value(node))
    cv, block, counter, length, flags = node
    return struct.pack("<8I", *_compress(cv, block, counter, length, flags | ROOT)[:8])


def self_test(vector_path):
    rows = known_answer_rows(vector_path)
    for length, digest in rows:
        data = bytes(i % 251 for i in range(int(length)))
        if blake3(data).hex() != digest:
            raise AssertionError(f"BLAKE3 of {length} bytes: {blake3(data).hex()}")
    return len(rows)


if __name__ == "__main__":
    import sys
    print(f"blake3.py self-test: {self_test(sys.argv[1])} digests match")
