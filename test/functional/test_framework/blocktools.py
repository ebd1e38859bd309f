"""Blocks and transactions built, solved and decoded in Python, so tests can
mine outside the node and compare every field the node reports.

Miner: block_from_template() turns a getblocktemplate answer (rules "segwit"
and "mweb") into a block: a coinbase with the height push, the template's
coin value, the witness commitment and the 32-byte witness nonce; the
template's transactions in order (past the extension block's activation the
integrating transaction stays last and the template's "mweb" extension
block follows the transactions, after its presence byte); the Merkle root
and the 80-byte header. solve() grinds the nonce with
hashlib.scrypt(header, salt=header, n=1024, r=1, p=1, dklen=32) against the
target; mine_block() does all of it and gives the solved Block (its hex()
is what submitblock takes).

Builder: outputs paid to P2WSH of OP_TRUE (OP_TRUE_P2WSH, mined to with
generatetodescriptor OP_TRUE_DESCRIPTOR) are spent with the witness [51]
and no signature: spend() with any inputs and outputs, chain() for parents
and children, pad_to_weight() for transactions of a chosen size. txid,
wtxid, size, weight and vsize are computed here.

Decoder: decode_tx() and decode_block() read the wire bytes of
transactions (plain, witness, and the extension-block flag 0x08 with its
presence byte: the extension part is located, not parsed) and of blocks
(header, transactions, the extension block after the integrating
transaction). Hashes are held in stored order; *_hex() gives the text
order. tx_json_mismatches() and block_json_mismatches() list where the
node's JSON of a transaction or block differs from the decoded bytes;
stored_blocks() reads every block of a node's block files.
"""

import hashlib
import struct

try:
    from test_framework.descriptors import descsum_create
    from test_framework.p2p import compact_size, hash256, read_compact_size
except ImportError:  # run from the framework's own directory
    from descriptors import descsum_create
    from p2p import compact_size, hash256, read_compact_size

OP_0 = 0x00
OP_1 = 0x51
OP_TRUE = OP_1
OP_RETURN = 0x6A
OP_PUSHDATA1 = 0x4C

WITNESS_FLAG = 0x01
EXTENSION_FLAG = 0x08
WITNESS_SCALE_FACTOR = 4
COIN = 100_000_000
SEQUENCE_FINAL = 0xFFFFFFFF
NULL_INDEX = 0xFFFFFFFF

OP_TRUE_SCRIPT = bytes([OP_TRUE])
OP_TRUE_P2WSH = bytes([OP_0, 32]) + hashlib.sha256(OP_TRUE_SCRIPT).digest()
OP_TRUE_DESCRIPTOR = descsum_create(f"raw({OP_TRUE_P2WSH.hex()})")
WITNESS_COMMITMENT_HEADER = bytes.fromhex("6a24aa21a9ed")
WITNESS_NONCE = bytes(32)
TEMPLATE_RULES = {"rules": ["segwit", "mweb"]}


class DecodeError(ValueError):
    pass


def _need(data, pos, n):
    if pos + n > len(data):
        raise DecodeError("truncated data")


def _compact(data, pos):
    try:
        return read_compact_size(data, pos)
    except Exception as e:  # the P2P module's own error type
        raise DecodeError(str(e)) from None


def ser_bytes(b):
    """A byte string with its compact-size length (scripts, witness items)."""
    return compact_size(len(b)) + bytes(b)


def script_number(n):
    """Minimal little-endian script number with the sign in the top bit."""
    if n == 0:
        return b""
    negative = n < 0
    n = abs(n)
    out = bytearray()
    while n:
        out.append(n & 0xFF)
        n >>= 8
    if out[-1] & 0x80:
        out.append(0x80 if negative else 0)
    elif negative:
        out[-1] |= 0x80
    return bytes(out)


def push_int(n):
    """The script that pushes n as the node's scripts do: OP_0, OP_1NEGATE
    and OP_1..OP_16 as opcodes, otherwise the script number's bytes."""
    if n == 0:
        return bytes([OP_0])
    if n == -1 or 1 <= n <= 16:
        return bytes([OP_1 - 1 + n])
    return push_data(script_number(n))


def push_data(data):
    if len(data) < OP_PUSHDATA1:
        return bytes([len(data)]) + data
    if len(data) <= 0xFF:
        return bytes([OP_PUSHDATA1, len(data)]) + data
    if len(data) <= 0xFFFF:
        return bytes([0x4D]) + struct.pack("<H", len(data)) + data
    return bytes([0x4E]) + struct.pack("<I", len(data)) + data


def op_return_script(data):
    return bytes([OP_RETURN]) + (push_data(data) if data else b"")


# --- Transactions --------------------------------------------------------------


class TxIn:
    def __init__(self, txid=bytes(32), n=NULL_INDEX, script_sig=b"", sequence=SEQUENCE_FINAL,
                 witness=None):
        self.txid = bytes(txid)  # stored order
        self.n = n
        self.script_sig = bytes(script_sig)
        self.sequence = sequence
        self.witness = list(witness or [])

    def serialize(self):
        return self.txid + struct.pack("<I", self.n) + ser_bytes(self.script_sig) + \
            struct.pack("<I", self.sequence)


class TxOut:
    def __init__(self, value, script):
        self.value = value
        self.script = bytes(script)

    def serialize(self):
        return struct.pack("<q", self.value) + ser_bytes(self.script)


class Tx:
    """A transaction. `hogex` marks the integrating transaction (flag 0x08
    with presence byte 0); `extension` holds the raw bytes of an attached
    extension-block transaction (flag 0x08, presence byte 1)."""

    def __init__(self, vin=None, vout=None, version=2, lock_time=0, hogex=False, extension=None):
        self.version = version
        self.vin = list(vin or [])
        self.vout = list(vout or [])
        self.lock_time = lock_time
        self.hogex = hogex
        self.extension = extension

    def has_witness(self):
        return any(i.witness for i in self.vin)

    def serialize(self, witness=True, extension=True):
        flags = 0
        if witness and self.has_witness():
            flags |= WITNESS_FLAG
        if extension and (self.extension is not None or self.hogex):
            flags |= EXTENSION_FLAG
        out = bytearray(struct.pack("<i", self.version))
        if flags:
            out += bytes([0, flags])
        out += compact_size(len(self.vin)) + b"".join(i.serialize() for i in self.vin)
        out += compact_size(len(self.vout)) + b"".join(o.serialize() for o in self.vout)
        if flags & WITNESS_FLAG:
            for i in self.vin:
                out += compact_size(len(i.witness)) + b"".join(ser_bytes(w) for w in i.witness)
        if flags & EXTENSION_FLAG:
            out += b"\x01" + self.extension if self.extension is not None else b"\x00"
        out += struct.pack("<I", self.lock_time)
        return bytes(out)

    def hex(self):
        return self.serialize().hex()

    def txid(self):
        return hash256(self.serialize(witness=False, extension=False))

    def wtxid(self):
        return hash256(self.serialize(witness=True, extension=False))

    def txid_hex(self):
        return self.txid()[::-1].hex()

    def wtxid_hex(self):
        return self.wtxid()[::-1].hex()

    def size(self):
        return len(self.serialize())

    def stripped_size(self):
        return len(self.serialize(witness=False, extension=False))

    def weight(self):
        return 3 * self.stripped_size() + len(self.serialize(witness=True, extension=False))

    def vsize(self):
        return (self.weight() + WITNESS_SCALE_FACTOR - 1) // WITNESS_SCALE_FACTOR

    def is_coinbase(self):
        return len(self.vin) == 1 and self.vin[0].txid == bytes(32) and \
            self.vin[0].n == NULL_INDEX

    def outpoint(self, n):
        return (self.txid(), n)


def decode_tx(data, pos=0, extension_end=None):
    """Reads one transaction at pos as the node reads the wire format;
    returns (Tx, end position). An attached extension-block transaction is
    not parsed: its bytes run to extension_end, the position of the lock
    time (known for a transaction standing alone, see tx_from_hex); without
    it such a transaction raises DecodeError."""
    data = bytes(data)
    _need(data, pos, 4)
    version = struct.unpack_from("<i", data, pos)[0]
    pos += 4

    def read_inputs(pos):
        count, pos = _compact(data, pos)
        vin = []
        for _ in range(count):
            _need(data, pos, 36)
            txid, n = data[pos:pos + 32], struct.unpack_from("<I", data, pos + 32)[0]
            length, pos = _compact(data, pos + 36)
            _need(data, pos, length + 4)
            script = data[pos:pos + length]
            sequence = struct.unpack_from("<I", data, pos + length)[0]
            vin.append(TxIn(txid, n, script, sequence))
            pos += length + 4
        return vin, pos

    def read_outputs(pos):
        count, pos = _compact(data, pos)
        vout = []
        for _ in range(count):
            _need(data, pos, 8)
            value = struct.unpack_from("<q", data, pos)[0]
            length, pos = _compact(data, pos + 8)
            _need(data, pos, length)
            vout.append(TxOut(value, data[pos:pos + length]))
            pos += length
        return vout, pos

    flags = 0
    vin, pos = read_inputs(pos)
    vout = []
    if not vin:
        _need(data, pos, 1)
        flags = data[pos]
        pos += 1
        if flags:
            vin, pos = read_inputs(pos)
            vout, pos = read_outputs(pos)
    else:
        vout, pos = read_outputs(pos)
    tx = Tx(vin, vout, version)
    tx.flags = flags
    if flags & WITNESS_FLAG:
        flags &= ~WITNESS_FLAG
        for i in vin:
            items, pos = _compact(data, pos)
            for _ in range(items):
                length, pos = _compact(data, pos)
                _need(data, pos, length)
                i.witness.append(data[pos:pos + length])
                pos += length
        if not tx.has_witness():
            raise DecodeError("Superfluous witness record")
    if flags & EXTENSION_FLAG:
        flags &= ~EXTENSION_FLAG
        _need(data, pos, 1)
        presence = data[pos]
        pos += 1
        if presence == 1:
            if extension_end is None or extension_end < pos:
                raise DecodeError("an attached extension-block transaction is not parsed here")
            tx.extension = data[pos:extension_end]
            pos = extension_end
        elif not vout:
            raise DecodeError("Missing HogEx output")
        else:
            tx.hogex = True
    if flags:
        raise DecodeError("Unknown transaction optional data")
    _need(data, pos, 4)
    tx.lock_time = struct.unpack_from("<I", data, pos)[0]
    return tx, pos + 4


def tx_from_hex(text):
    """A whole transaction from its hex; trailing bytes are an error."""
    data = bytes.fromhex(text)
    tx, end = decode_tx(data, 0, extension_end=len(data) - 4)
    if end != len(data):
        raise DecodeError("trailing bytes after the transaction")
    return tx


# --- Blocks --------------------------------------------------------------------


def merkle_root(hashes):
    """The Merkle root of hashes in stored order (the last of an odd level
    is paired with itself); 32 zero bytes for none."""
    level = list(hashes)
    if not level:
        return bytes(32)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [hash256(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def pow_hash(header):
    return hashlib.scrypt(header, salt=header, n=1024, r=1, p=1, dklen=32)


def bits_to_target(bits):
    exponent, mantissa = bits >> 24, bits & 0x007FFFFF
    if exponent <= 3:
        return mantissa >> (8 * (3 - exponent))
    return mantissa << (8 * (exponent - 3))


class Block:
    """A block: header fields (hashes in stored order), transactions and the
    raw bytes of its extension block (None when the block carries none)."""

    def __init__(self, version=0, prev=bytes(32), merkle=bytes(32), time=0, bits=0, nonce=0,
                 vtx=None, mweb=None):
        self.version = version
        self.prev = bytes(prev)
        self.merkle = bytes(merkle)
        self.time = time
        self.bits = bits
        self.nonce = nonce
        self.vtx = list(vtx or [])
        self.mweb = mweb

    def header(self):
        return struct.pack("<i", self.version) + self.prev + self.merkle + \
            struct.pack("<III", self.time, self.bits, self.nonce)

    def hash(self):
        return hash256(self.header())

    def hash_hex(self):
        return self.hash()[::-1].hex()

    def has_extension_part(self):
        return len(self.vtx) >= 2 and self.vtx[-1].hogex

    def serialize(self, witness=True):
        out = self.header() + compact_size(len(self.vtx)) + \
            b"".join(t.serialize(witness=witness) for t in self.vtx)
        if self.has_extension_part():
            out += b"\x01" + self.mweb if self.mweb is not None else b"\x00"
        return out

    def hex(self):
        return self.serialize().hex()

    def weight(self):
        stripped = self.header() + compact_size(len(self.vtx)) + \
            b"".join(t.serialize(witness=False, extension=False) for t in self.vtx)
        full = self.header() + compact_size(len(self.vtx)) + \
            b"".join(t.serialize(extension=False) for t in self.vtx)
        return 3 * len(stripped) + len(full)

    def compute_merkle_root(self):
        return merkle_root([t.txid() for t in self.vtx])

    def witness_root(self):
        return merkle_root([bytes(32)] + [t.wtxid() for t in self.vtx[1:]])

    def check_pow(self):
        return int.from_bytes(pow_hash(self.header()), "little") <= bits_to_target(self.bits)


def decode_block(data):
    """A block from its wire bytes; the extension block, if announced, is
    every byte after its presence byte."""
    data = bytes(data)
    _need(data, 0, 80)
    version, = struct.unpack_from("<i", data, 0)
    time, bits, nonce = struct.unpack_from("<III", data, 68)
    block = Block(version, data[4:36], data[36:68], time, bits, nonce)
    count, pos = _compact(data, 80)
    for _ in range(count):
        tx, pos = decode_tx(data, pos)
        block.vtx.append(tx)
    if block.has_extension_part():
        _need(data, pos, 1)
        if data[pos] == 1:
            block.mweb = data[pos + 1:]
        elif pos + 1 != len(data):
            raise DecodeError("trailing bytes after the block")
    elif pos != len(data):
        raise DecodeError("trailing bytes after the block")
    return block


def block_from_hex(text):
    return decode_block(bytes.fromhex(text))


# --- Miner ---------------------------------------------------------------------


def witness_commitment_script(block):
    return WITNESS_COMMITMENT_HEADER + hash256(block.witness_root() + WITNESS_NONCE)


def create_coinbase(height, value, script=OP_TRUE_P2WSH, commitment=None, extra=b""):
    """The coinbase of a block at height: scriptSig = height push, OP_0 and
    `extra`; one output of `value`; the commitment output and witness
    nonce when a commitment script is given."""
    cb_in = TxIn(script_sig=push_int(height) + bytes([OP_0]) + bytes(extra))
    tx = Tx([cb_in], [TxOut(value, script)], version=2)
    if commitment is not None:
        tx.vout.append(TxOut(0, commitment))
        cb_in.witness = [WITNESS_NONCE]
    return tx


def block_from_template(tmpl, script=OP_TRUE_P2WSH, txs=None, extra=b"", time=None,
                        coinbase_value=None):
    """An unsolved block from a getblocktemplate answer. With txs (a list of
    Tx) those replace the template's transactions and the commitment is
    computed here; the template's integrating transaction and extension block
    are kept unless txs ends in an integrating transaction itself. The
    coinbase pays the template's "coinbasevalue" unless coinbase_value is
    given (with other transactions the fees differ)."""
    template_txs = [tx_from_hex(t["data"]) for t in tmpl["transactions"]]
    if txs is None:
        body = template_txs
    else:
        body = list(txs)
        if template_txs and template_txs[-1].hogex and not (body and body[-1].hogex):
            body.append(template_txs[-1])
    block = Block(tmpl["version"], bytes.fromhex(tmpl["previousblockhash"])[::-1], bytes(32),
                  tmpl["curtime"] if time is None else time, int(tmpl["bits"], 16), 0,
                  [None] + body)
    if block.has_extension_part() and "mweb" in tmpl:
        block.mweb = bytes.fromhex(tmpl["mweb"])
    commitment = None
    if "default_witness_commitment" in tmpl:
        if txs is None:
            commitment = bytes.fromhex(tmpl["default_witness_commitment"])
        else:
            block.vtx[0] = Tx()  # the coinbase's witness hash counts as zero
            commitment = witness_commitment_script(block)
    value = tmpl["coinbasevalue"] if coinbase_value is None else coinbase_value
    block.vtx[0] = create_coinbase(tmpl["height"], value, script, commitment, extra)
    block.merkle = block.compute_merkle_root()
    return block


def solve(block, target=None):
    """Grinds the nonce until the proof-of-work hash is at most the target
    (the bits' target when none is given); returns the block."""
    target = bits_to_target(block.bits) if target is None else target
    header = bytearray(block.header())
    for nonce in range(block.nonce, 1 << 32):
        struct.pack_into("<I", header, 76, nonce)
        if int.from_bytes(pow_hash(bytes(header)), "little") <= target:
            block.nonce = nonce
            return block
    raise RuntimeError("nonce range exhausted")


def get_template(rpc, **request):
    return rpc.getblocktemplate({**TEMPLATE_RULES, **request})


def mine_block(rpc_or_template, script=OP_TRUE_P2WSH, txs=None, extra=b"", time=None,
               coinbase_value=None):
    """A solved block on the node's template (a client is asked for one, an
    answer is used as it is); the arguments as for block_from_template."""
    tmpl = rpc_or_template if isinstance(rpc_or_template, dict) else get_template(rpc_or_template)
    block = block_from_template(tmpl, script, txs, extra, time, coinbase_value)
    return solve(block, int(tmpl["target"], 16))


REGTEST_BITS = 0x207FFFFF
REGTEST_HALVING_INTERVAL = 150


def regtest_subsidy(height):
    """The block subsidy at a regtest height, in the smallest unit."""
    halvings = height // REGTEST_HALVING_INTERVAL
    return 0 if halvings >= 64 else (50 * COIN) >> halvings


def make_block(prev_hash, height, time, txs=(), fees=0, script=OP_TRUE_P2WSH, version=0x20000000,
               bits=REGTEST_BITS, extra=b""):
    """A solved regtest block without a template, for chains and forks a
    test builds on its own (before the extension block's activation: no
    integrating transaction). prev_hash: the parent's hash as text or in
    stored order. The coinbase pays the subsidy plus `fees` and commits to
    the witnesses of `txs`."""
    prev = bytes.fromhex(prev_hash)[::-1] if isinstance(prev_hash, str) else bytes(prev_hash)
    block = Block(version, prev, bytes(32), time, bits, 0, [Tx(), *txs])
    block.vtx[0] = create_coinbase(height, regtest_subsidy(height) + fees, script,
                                   witness_commitment_script(block), extra)
    block.merkle = block.compute_merkle_root()
    return solve(block)


# --- Transaction builder ---------------------------------------------------------


def spend(inputs, outputs, version=2, lock_time=0, sequence=SEQUENCE_FINAL - 1):
    """A transaction spending outputs paid to OP_TRUE_P2WSH. inputs: (txid,
    n) pairs (txid in stored order, or as hex text); outputs: (value, script)
    pairs, the script defaulting to OP_TRUE_P2WSH when given as None."""
    vin = []
    for txid, n in inputs:
        txid = bytes.fromhex(txid)[::-1] if isinstance(txid, str) else txid
        vin.append(TxIn(txid, n, b"", sequence, [OP_TRUE_SCRIPT]))
    vout = [TxOut(value, OP_TRUE_P2WSH if script is None else script) for value, script in outputs]
    return Tx(vin, vout, version, lock_time)


SIGHASH_ALL = 1


def legacy_signature_hash(tx, n, script_code, hash_type=SIGHASH_ALL):
    """The signature hash of input n for a script without witness: the
    transaction without witnesses, input n's unlocking script replaced by
    script_code and the others' emptied, then the 4-byte hash type."""
    copy = Tx([TxIn(i.txid, i.n, script_code if k == n else b"", i.sequence)
               for k, i in enumerate(tx.vin)], tx.vout, tx.version, tx.lock_time)
    return hash256(copy.serialize(witness=False, extension=False) +
                   struct.pack("<I", hash_type))


def spend_with_fee(inputs, value_in, fee, n_outputs=1):
    """Spends inputs worth value_in into n_outputs equal OP_TRUE_P2WSH
    outputs, leaving `fee` (the remainder of the division goes to the
    first output)."""
    total = value_in - fee
    if total < 0:
        raise ValueError("the fee exceeds the inputs")
    each = total // n_outputs
    values = [each + total - each * n_outputs] + [each] * (n_outputs - 1)
    return spend(inputs, [(v, None) for v in values])


def chain(outpoint, value, count, fee):
    """count transactions, each spending the single output of the one
    before (the first spends outpoint, worth value), each paying fee."""
    txs = []
    for _ in range(count):
        value -= fee
        tx = spend([outpoint], [(value, None)])
        txs.append(tx)
        outpoint = (tx.txid(), 0)
    return txs


PAD_OUTPUT_WEIGHT = 4 * (8 + 1 + len(OP_TRUE_P2WSH))
# OP_RETURN scripts of every length the filler can take, shortest first.
FILLER_SCRIPTS = [bytes([OP_RETURN])] + [op_return_script(bytes(n)) if n else b"\x6a\x00"
                                         for n in range(81)]


def pad_to_weight(tx, target, pad_value=1000):
    """Grows tx towards a weight of target without passing it: outputs of
    pad_value to OP_TRUE_P2WSH (their value taken from the last output, so
    the fee is unchanged), then one OP_RETURN filler of at most 80 data
    bytes. The result is within 8 of target (the witness fixes the weight
    modulo 4) unless target lies less than 40 above the weight tx started
    with, which leaves tx as it was. Returns tx."""
    if tx.weight() > target:
        raise ValueError(f"weight {tx.weight()} already above {target}")
    filler = TxOut(0, FILLER_SCRIPTS[-1])
    largest = 4 * len(filler.serialize())
    if target - tx.weight() < 4 * len(TxOut(0, FILLER_SCRIPTS[0]).serialize()):
        return tx
    while target - tx.weight() > largest + 8:
        tx.vout[-1].value -= pad_value
        tx.vout.insert(len(tx.vout) - 1, TxOut(pad_value, OP_TRUE_P2WSH))
    if tx.vout[-1].value < 0:
        raise ValueError("the last output cannot pay for the padding")
    tx.vout.insert(len(tx.vout) - 1, filler)
    for script in reversed(FILLER_SCRIPTS):
        filler.script = script
        if tx.weight() <= target:
            break
    return tx


def coinbase_outpoint(block):
    """The (txid, 0) outpoint of a decoded block's coinbase output."""
    return (block.vtx[0].txid(), 0)


def stored_blocks(datadir, network="regtest"):
    """{block hash text: Block} of every block in a node's block files (they
    are complete after each block is stored, also while the node runs)."""
    import os
    try:
        from test_framework.block_filters import read_blk_files
    except ImportError:
        from block_filters import read_blk_files
    blocks = {}
    for raw in read_blk_files(os.path.join(datadir, network, "blocks")).values():
        block = decode_block(raw)
        blocks[block.hash_hex()] = block
    return blocks


# --- Comparing with the node's JSON -------------------------------------------------


def _amount(value):
    """A JSON amount (read as a float with eight decimals) in the smallest unit."""
    return round(value * COIN)


def tx_json_mismatches(tx, reported):
    """[(field, reported, decoded)] where a transaction's JSON as the node
    reports it (decoderawtransaction, getrawtransaction verbose, getblock
    verbosity 2) differs from the decoded transaction, in every field the
    bytes fix: ids, version, sizes, weight, lock time, inputs (coinbase or
    outpoint, unlocking script hex, witness, sequence) and outputs (amount,
    position, script hex). Script texts and addresses are not compared."""
    expected = {
        "txid": tx.txid_hex(), "hash": tx.wtxid_hex(), "version": tx.version & 0xFFFFFFFF,
        "size": tx.size(), "vsize": tx.vsize(), "weight": tx.weight(),
        "locktime": tx.lock_time,
    }
    got = {key: reported.get(key) for key in expected}
    inputs = [i for i in reported.get("vin", []) if not i.get("ismweb")]
    outputs = [o for o in reported.get("vout", []) if not o.get("ismweb")]
    expected["inputs"], got["inputs"] = len(tx.vin), len(inputs)
    expected["outputs"], got["outputs"] = len(tx.vout), len(outputs)
    for i, txin in enumerate(tx.vin):
        entry = inputs[i] if i < len(inputs) else {}
        if tx.is_coinbase():
            expected[f"vin[{i}].coinbase"] = txin.script_sig.hex()
            got[f"vin[{i}].coinbase"] = entry.get("coinbase")
        else:
            expected[f"vin[{i}].txid"] = txin.txid[::-1].hex()
            expected[f"vin[{i}].vout"] = txin.n
            expected[f"vin[{i}].scriptSig"] = txin.script_sig.hex()
            got[f"vin[{i}].txid"] = entry.get("txid")
            got[f"vin[{i}].vout"] = entry.get("vout")
            got[f"vin[{i}].scriptSig"] = entry.get("scriptSig", {}).get("hex")
        expected[f"vin[{i}].txinwitness"] = [w.hex() for w in txin.witness] or None
        expected[f"vin[{i}].sequence"] = txin.sequence
        got[f"vin[{i}].txinwitness"] = entry.get("txinwitness")
        got[f"vin[{i}].sequence"] = entry.get("sequence")
    for n, txout in enumerate(tx.vout):
        entry = outputs[n] if n < len(outputs) else {}
        expected[f"vout[{n}].value"] = txout.value
        expected[f"vout[{n}].n"] = n
        expected[f"vout[{n}].scriptPubKey"] = txout.script.hex()
        got[f"vout[{n}].value"] = _amount(entry["value"]) if "value" in entry else None
        got[f"vout[{n}].n"] = entry.get("n")
        got[f"vout[{n}].scriptPubKey"] = entry.get("scriptPubKey", {}).get("hex")
    return [(key, got[key], value) for key, value in expected.items() if got[key] != value]


def block_json_mismatches(block, reported):
    """[(field, reported, decoded)] where getblock's verbosity-1 answer (or
    getblockheader's, for the header fields) differs from the decoded block
    in the fields its bytes fix. The transaction list, sizes and weight are
    compared only when the answer has them."""
    expected = {
        "hash": block.hash_hex(), "version": block.version,
        "versionHex": f"{block.version & 0xFFFFFFFF:08x}",
        "merkleroot": block.merkle[::-1].hex(), "time": block.time, "nonce": block.nonce,
        "bits": f"{block.bits:08x}",
    }
    if block.prev != bytes(32):
        expected["previousblockhash"] = block.prev[::-1].hex()
    got = {key: reported.get(key) for key in expected}
    if "tx" in reported:
        expected["tx"] = [t.txid_hex() for t in block.vtx]
        # Verbosity 1 lists ids, verbosity 2 transaction objects.
        got["tx"] = [e if isinstance(e, str) else e.get("txid") for e in reported["tx"]]
        for key, value in (("nTx", len(block.vtx)), ("size", len(block.serialize())),
                           ("weight", block.weight())):
            expected[key] = value
            got[key] = reported.get(key)
    return [(key, got[key], value) for key, value in expected.items() if got[key] != value]


# --- Self-test -------------------------------------------------------------------


def _check(condition, what):
    if not condition:
        raise AssertionError(what)


def self_test(block_vector_path):
    """Known answers without a node: the published filter vectors' blocks
    (witness and plain transactions) decode and serialise back to the same
    bytes, with their hashes and Merkle roots; the builder's and miner's
    helpers give the values worked out by hand."""
    import json
    with open(block_vector_path, encoding="utf-8") as f:
        rows = json.load(f)[1:]
    witness_blocks = 0
    for height, hash_hex, block_hex, *_ in rows:
        raw = bytes.fromhex(block_hex)
        block = decode_block(raw)
        _check(block.serialize() == raw, f"round trip at {height}")
        _check(block.hash_hex() == hash_hex, f"hash at {height}")
        _check(block.compute_merkle_root() == block.merkle, f"merkle root at {height}")
        _check(block.weight() <= 4 * len(raw), f"weight at {height}")
        for tx in block.vtx:
            _check(tx_from_hex(tx.hex()).serialize() == tx.serialize(), f"tx at {height}")
        witness_blocks += any(tx.has_witness() for tx in block.vtx)
    _check(witness_blocks > 0, "no witness transaction among the vectors")

    # Pushes of the coinbase height, as the node writes them.
    for n, expected in ((0, "00"), (1, "51"), (16, "60"), (17, "0111"), (127, "017f"),
                        (128, "028000"), (432, "02b001"), (-1, "4f"), (-2, "0182"),
                        (65536, "03000001")):
        _check(push_int(n).hex() == expected, f"push of {n}")
    _check(OP_TRUE_P2WSH.hex() ==
           "00204ae81572f06e1b88fd5ced7a1a000945432e83e1551e6f721ee9c00b8cc33260", "P2WSH")
    _check(OP_TRUE_DESCRIPTOR.startswith(f"raw({OP_TRUE_P2WSH.hex()})#"), "descriptor")
    _check(bits_to_target(0x207FFFFF) == 0x7FFFFF << 232, "regtest target")
    _check(bits_to_target(0x1E0FFFF0) == 0x0FFFF0 << 216, "bits 1e0ffff0")

    # One input, one output: 10 + 41 + 43 stripped bytes, 2 + 3 of witness.
    tx = spend([(bytes(range(32)), 3)], [(5000, None)])
    _check(tx.stripped_size() == 94 and tx.size() == 99, f"sizes {tx.stripped_size()} {tx.size()}")
    _check(tx.weight() == 4 * 94 + 5 and tx.vsize() == 96, f"weight {tx.weight()}")
    _check(tx.txid() == hash256(tx.serialize(witness=False)), "txid")
    _check(tx.wtxid() == hash256(tx.serialize()) and tx.wtxid() != tx.txid(), "wtxid")
    again = tx_from_hex(tx.hex())
    _check(again.vin[0].witness == [OP_TRUE_SCRIPT] and again.vin[0].n == 3, "decoded input")

    # The extension flag: integrating mark and an attached part, located.
    hogex = Tx([TxIn(bytes(32), 0)], [TxOut(7, b"\x58\x20" + bytes(32))], hogex=True)
    _check(hogex.serialize()[4:6] == b"\x00\x08" and hogex.txid() == hash256(
        hogex.serialize(extension=False)), "integrating layout")
    _check(tx_from_hex(hogex.hex()).hogex, "integrating mark read back")
    attached = Tx([], [], extension=bytes(70))
    decoded = tx_from_hex(attached.hex())
    _check(decoded.extension == bytes(70) and not decoded.hogex, "attached part located")
    for bad, message in (("0200000000010000000000", "Superfluous witness record"),
                         ("02000000000800000000000000", "Missing HogEx output"),
                         ("020000000002000000000000", "Unknown transaction optional data")):
        try:
            tx_from_hex(bad)
        except DecodeError as e:
            _check(str(e) == message, f"{bad}: {e}")
            continue
        raise AssertionError(f"decoded {bad}")
    empty = Tx()
    _check(empty.hex() == "02000000" "00" "00" "00000000" and tx_from_hex(empty.hex()).vin == [],
           "transaction without inputs or outputs")

    # A block with the integrating transaction carries its extension block.
    coinbase = create_coinbase(432, 50 * COIN, commitment=WITNESS_COMMITMENT_HEADER + bytes(32))
    block = Block(0x20000000, bytes(32), bytes(32), 1, 0x207FFFFF, 0, [coinbase, tx, hogex],
                  mweb=bytes(range(40)))
    block.merkle = block.compute_merkle_root()
    raw = block.serialize()
    _check(raw.endswith(b"\x01" + bytes(range(40))), "extension block after its presence byte")
    back = decode_block(raw)
    _check(back.mweb == bytes(range(40)) and back.vtx[-1].hogex, "extension block located")
    _check(back.vtx[0].vin[0].script_sig.startswith(bytes.fromhex("02b001")), "height push")
    solve(back)
    _check(back.check_pow() and back.nonce < 100, f"solved with nonce {back.nonce}")
    plain = Block(vtx=[coinbase, tx])
    _check(decode_block(plain.serialize()).mweb is None, "no extension part without the mark")

    # The node's JSON of a transaction and of a block, as the node words it.
    as_reported = {
        "txid": tx.txid_hex(), "hash": tx.wtxid_hex(), "version": 2, "size": 99, "vsize": 96,
        "weight": 381, "locktime": 0,
        "vin": [{"ismweb": False, "txid": bytes(range(32))[::-1].hex(), "vout": 3,
                 "scriptSig": {"asm": "", "hex": ""}, "txinwitness": ["51"],
                 "sequence": 0xFFFFFFFE}],
        "vout": [{"ismweb": False, "value": 0.00005, "n": 0,
                  "scriptPubKey": {"hex": OP_TRUE_P2WSH.hex()}}],
    }
    _check(tx_json_mismatches(tx, as_reported) == [], f"{tx_json_mismatches(tx, as_reported)}")
    as_reported["vout"][0]["value"] = 0.00005001
    as_reported["vin"][0]["txinwitness"] = []
    _check([m[0] for m in tx_json_mismatches(tx, as_reported)] ==
           ["vin[0].txinwitness", "vout[0].value"], "changed fields found")
    as_reported["vout"].append({"ismweb": True, "output_id": "00" * 32})
    _check(len(tx_json_mismatches(tx, as_reported)) == 2, "extension outputs are not counted")
    block_reported = {"hash": back.hash_hex(), "version": 0x20000000, "versionHex": "20000000",
                      "merkleroot": back.merkle[::-1].hex(), "time": 1, "nonce": back.nonce,
                      "bits": "207fffff", "tx": [t.txid_hex() for t in back.vtx], "nTx": 3,
                      "size": len(raw), "weight": back.weight()}
    _check(block_json_mismatches(back, block_reported) == [], "block fields")
    block_reported["tx"] = [{"txid": t.txid_hex()} for t in back.vtx[:2]]
    _check([m[0] for m in block_json_mismatches(back, block_reported)] == ["tx"], "short tx list")

    _check([regtest_subsidy(h) for h in (0, 149, 150, 300, 150 * 64)] ==
           [50 * COIN, 50 * COIN, 25 * COIN, 1250000000, 0], "regtest subsidies")
    made = make_block("11" * 32, 151, 1000, [tx], fees=7)
    _check(made.prev == bytes([0x11] * 32) and made.check_pow(), "a block without a template")
    _check(made.vtx[0].vout[0].value == 25 * COIN + 7 and
           made.vtx[0].vout[1].script == witness_commitment_script(made), "its coinbase")
    _check(decode_block(made.serialize()).hash() == made.hash(), "its bytes")

    padded = pad_to_weight(spend([(bytes(32), 0)], [(100_000, None)]), 4000)
    _check(3992 <= padded.weight() <= 4000, f"padded to {padded.weight()}")
    _check(sum(o.value for o in padded.vout) == 100_000, "padding keeps the fee")
    big = pad_to_weight(spend([(bytes(32), 0)], [(10 * COIN, None)]), 400_000)
    _check(399_992 <= big.weight() <= 400_000, f"padded to {big.weight()}")
    print(f"blocktools: {len(rows)} blocks and the known answers agree")


if __name__ == "__main__":
    import sys
    self_test(sys.argv[1])
