"""The extension block as the functional tests see it from outside the node.

build_mweb_chain() mines a regtest chain through the extension block's
activation and mines, one block each, a peg-in, an extension-only transfer
and a peg-out made by the mweb_txs tool, then `after` more blocks.
mine_pegins() adds a block of
further peg-ins. output_leaves() lists a block's output tree from getblock: the output ids
in leaf order (the order the blocks add them) and the ids spent so far.

The "mwebutxos" answer is read by parse_mwebutxos(), in each of its three
output encodings (0: the whole output; 1: the output id alone; 2: the whole
output with the range proof's BLAKE3 hash in place of the proof); an
output's id is recomputed from its fields by output_id(). output_root()
recomputes the output tree's root from a run of leaves and the answer's
proof hashes, from the tree's layout alone: leaf n at position
2n - popcount(n), nodes numbered in post-order, the peaks bagged from the
right with the tree's size as position. Malformed bytes raise P2PError.
"""

import json
import os
import struct
import subprocess

try:
    from test_framework.blake3 import blake3
    from test_framework.blocktools import OP_TRUE_DESCRIPTOR, get_template
    from test_framework.node import check
    from test_framework.p2p import P2PError, compact_size, hex_to_hash, read_compact_size
except ImportError:  # run from the framework's own directory
    from blake3 import blake3
    from blocktools import OP_TRUE_DESCRIPTOR, get_template
    from node import check
    from p2p import P2PError, compact_size, hex_to_hash, read_compact_size

ACTIVATION_HEIGHT = 432
FORMAT_FULL, FORMAT_HASH_ONLY, FORMAT_COMPACT = 0, 1, 2
MAX_REQUESTED_UTXOS = 4096

COMMITMENT_SIZE = PUBKEY_SIZE = 33
RANGE_PROOF_SIZE = 675
SIGNATURE_SIZE = 64
HASH_SIZE = 32
FEATURE_STANDARD_FIELDS = 0x01
FEATURE_EXTRA_DATA = 0x02


class MwebChain:
    """Heights of the chain build_mweb_chain() made, and the transactions
    the tool made (peg-in, transfer, peg-out, as JSON objects)."""

    def __init__(self, first_extension, tip, tip_time, made):
        self.first_extension = first_extension
        self.tip = tip
        self.tip_time = tip_time
        self.made = made


def build_mweb_chain(rpc, binary, after):
    def mine(n=1):
        return rpc.generatetodescriptor(n, OP_TRUE_DESCRIPTOR)

    mine(ACTIVATION_HEIGHT - 1)
    while "mweb" not in get_template(rpc):
        mine()
    # The first block with an extension block comes next.
    coinbase = rpc.getblock(rpc.getblockhash(1), 1)["tx"][0]
    value = int(round(rpc.gettxout(coinbase, 0)["value"] * 100_000_000))
    tool = os.path.join(os.path.dirname(binary), "mweb_txs")
    out = subprocess.run([tool, "regtest", coinbase, "0", str(value)], capture_output=True,
                         text=True, timeout=60)
    check(out.returncode == 0, f"mweb_txs: {out.stderr}")
    pegin, ext_only, pegout, _ = [json.loads(line) for line in out.stdout.split()]
    first_extension = rpc.getblockcount() + 1
    # The transfer pays exactly the extension part's largest fee rate, which
    # only a zero "maxfeerate" lets through.
    for made, max_rate in ((pegin, []), (ext_only, [0]), (pegout, [])):
        rpc.sendrawtransaction(made["hex"], *max_rate)
        mine()
        check(rpc.getrawmempool() == [], "mined")
    mine(after)
    tip = rpc.getblockcount()
    tip_time = rpc.getblockheader(rpc.getbestblockhash())["time"]
    return MwebChain(first_extension, tip, tip_time, (pegin, ext_only, pegout))


def mine_pegins(rpc, binary, coin_heights):
    """Mines one block holding a peg-in of each coinbase at coin_heights;
    each pegs in a different amount (the rest goes to the fee), so that the
    tool's fixed keys still make distinct outputs."""
    tool = os.path.join(os.path.dirname(binary), "mweb_txs")
    for height in coin_heights:
        coinbase = rpc.getblock(rpc.getblockhash(height), 1)["tx"][0]
        value = int(round(rpc.gettxout(coinbase, 0)["value"] * 100_000_000))
        out = subprocess.run([tool, "regtest", coinbase, "0", str(value - 10 * height)],
                             capture_output=True, text=True, timeout=60)
        check(out.returncode == 0, f"mweb_txs: {out.stderr}")
        rpc.sendrawtransaction(json.loads(out.stdout.split()[0])["hex"])
    rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
    check(rpc.getrawmempool() == [], "peg-ins mined")


def extension(rpc, height):
    return rpc.getblock(rpc.getblockhash(height), 1)["mweb"]


def output_leaves(rpc, first_extension, height):
    """(output ids as text in leaf order, the set of ids spent) at a height,
    from getblock's lists; each block's leaf count is checked on the way."""
    leaves, spent = [], set()
    for h in range(first_extension, height + 1):
        listed = extension(rpc, h)
        spent |= set(listed["inputs"])
        leaves.extend(listed["outputs"])
        check(listed["num_txos"] == len(leaves), f"{h}: leaf count")
    return leaves, spent


def getmwebutxos_payload(block_hash, start, count, output_format):
    return (hex_to_hash(block_hash) + compact_size(start) + struct.pack("<HB", count,
                                                                        output_format))


class _Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise P2PError(f"truncated mwebutxos at {self.pos}")
        part = self.data[self.pos:self.pos + n]
        self.pos += n
        return part

    def compact(self):
        value, self.pos = read_compact_size(self.data, self.pos)
        return value


def _read_output(reader, output_format):
    """The fields of one output in format 0 or 2; the range proof is
    present in format 0 only."""
    fields = {"commitment": reader.take(COMMITMENT_SIZE),
              "sender_pubkey": reader.take(PUBKEY_SIZE),
              "receiver_pubkey": reader.take(PUBKEY_SIZE)}
    start = reader.pos
    features = reader.take(1)[0]
    if features & FEATURE_STANDARD_FIELDS:
        reader.take(PUBKEY_SIZE + 1 + 8 + 16)  # key exchange key, view tag, value, nonce
    if features & FEATURE_EXTRA_DATA:
        reader.take(reader.compact())
    fields["message"] = reader.data[start:reader.pos]
    if output_format == FORMAT_FULL:
        fields["range_proof"] = reader.take(RANGE_PROOF_SIZE)
        fields["range_proof_hash"] = blake3(fields["range_proof"])
    else:
        fields["range_proof_hash"] = reader.take(HASH_SIZE)
    fields["signature"] = reader.take(SIGNATURE_SIZE)
    return fields


def output_id(fields):
    """The id of an output from its fields: the message and range proof
    count only through their hashes."""
    return blake3(fields["commitment"] + fields["sender_pubkey"] + fields["receiver_pubkey"] +
                  blake3(fields["message"]) + fields["range_proof_hash"] + fields["signature"])


def parse_mwebutxos(payload):
    """{"block_hash" (text), "start", "format", "outputs": [(leaf number,
    output id bytes, fields or None)], "proof": [32-byte hashes]}."""
    reader = _Reader(payload)
    answer = {"block_hash": reader.take(32)[::-1].hex(), "start": reader.compact(),
              "format": reader.take(1)[0], "outputs": [], "proof": []}
    if answer["format"] not in (FORMAT_FULL, FORMAT_HASH_ONLY, FORMAT_COMPACT):
        raise P2PError(f"unsupported output format {answer['format']}")
    for _ in range(reader.compact()):
        leaf = reader.compact()
        if answer["format"] == FORMAT_HASH_ONLY:
            answer["outputs"].append((leaf, reader.take(HASH_SIZE), None))
        else:
            fields = _read_output(reader, answer["format"])
            answer["outputs"].append((leaf, output_id(fields), fields))
    answer["proof"] = [reader.take(HASH_SIZE) for _ in range(reader.compact())]
    if reader.pos != len(payload):
        raise P2PError("trailing bytes after mwebutxos")
    return answer


def leaf_position(n):
    return 2 * n - bin(n).count("1")


def _leaf_hash(position, leaf_id):
    # The leaf's data is the id, with its length first.
    return blake3(struct.pack("<Q", position) + compact_size(len(leaf_id)) + leaf_id)


def _parent_hash(position, left, right):
    return blake3(struct.pack("<Q", position) + left + right)


def output_root(num_leaves, leaves, proof):
    """The root of a tree of num_leaves leaves from a run of its leaves
    ((leaf number, id bytes), increasing) and the proof hashes; None when
    the proof holds more or fewer hashes than the layout needs."""
    if not leaves or any(n >= num_leaves for n, _ in leaves):
        return None
    given = dict(leaves)
    hashes = iter(proof)
    used = [0]

    def take():
        used[0] += 1
        return next(hashes, None)

    def node(first, height):
        end = first + (1 << height)
        if not any(first <= n < end for n in given):
            return take()
        if height == 0:
            return _leaf_hash(leaf_position(first), given[first])
        half = 1 << (height - 1)
        left, right = node(first, height - 1), node(first + half, height - 1)
        if left is None or right is None:
            return None
        # Post-order: a subtree's root follows its 2^(h+1) - 2 descendants.
        return _parent_hash(leaf_position(first) + (1 << (height + 1)) - 2, left, right)

    mountains, begin = [], 0
    for height in range(63, -1, -1):
        if num_leaves & (1 << height):
            mountains.append((begin, height))
            begin += 1 << height
    last = max(given)
    peaks = []
    for index, (first, height) in enumerate(mountains):
        peaks.append(node(first, height))
        if last < first + (1 << height):
            break
    # The peaks right of the last leaf's mountain come bagged.
    bag = take() if index + 1 < len(mountains) else None
    if any(p is None for p in peaks) or used[0] != len(proof) or (
            index + 1 < len(mountains) and bag is None):
        return None
    size = leaf_position(num_leaves)
    for peak in reversed(peaks):
        bag = peak if bag is None else _parent_hash(size, peak, bag)
    return bag
