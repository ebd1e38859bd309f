#!/usr/bin/env python3
"""A wallet's HD and MWEB keys, computed from their formulas with the Python
standard library (hashlib, hmac) and the functional tests' pure-Python
secp256k1, BLAKE3, RIPEMD-160 and Base58 (test/functional/test_framework), as
an independent check on the C++ key derivation and MWEB keychain.

Formulas:
- BIP 32: the master key is HMAC-SHA512("Bitcoin seed", seed) split into key
  and chain code; child i is HMAC-SHA512(chain code, 0x00 || key || i) for a
  hardened i (i >= 2^31), HMAC-SHA512(chain code, public key || i)
  otherwise, i as 4 bytes big-endian; the child key is the left half plus
  the parent key modulo n, the chain code the right half.
- The wallet's chains: receiving keys m/0'/0'/i', change keys m/0'/1'/i';
  the MWEB scan secret a at m/0'/100'/0', the spend secret b at
  m/0'/100'/1'.
- MWEB address index i: m_i = BLAKE3(0x41 || i as 4 bytes little-endian ||
  a); spend key b_i = b + m_i mod n; stealth address (A_i, B_i) with
  B_i = b_i*G and A_i = a*B_i, both 33-byte compressed keys.

Entry points, for other tests (put this directory on sys.path and
`import hd_keys_model`; it finds the framework itself):
    master_key(seed) -> ExtKey
    derive_child(ext, index) -> ExtKey, or None for an unusable child
    derive_path(seed, path) -> ExtKey; path "m/0'/0'/5'" (' or H marks
        hardened) or a list of indexes (HARDENED added for hardened ones)
    chain_key(seed, chain, i) -> ExtKey at m/0'/chain'/i' (chain 0
        receiving, 1 change)
    mweb_secrets(seed) -> (scan secret, spend secret), 32 bytes each
    mweb_spend_key(scan, spend, i) -> 32 bytes
    mweb_stealth_address(scan, spend, i) -> (A_i, B_i), 33 bytes each
    pubkey(secret_bytes) -> 33 bytes; key_id(pubkey) -> HASH160, 20 bytes
    fingerprint(ext) -> 4 bytes (of the master key: the origin fingerprint)
    payload74(ext) -> the 74-byte extended-key payload (no version)
    check_table(path, lines) -> 0 when the file holds exactly the lines
ExtKey fields: depth, parent_fingerprint, child, chain_code, secret (bytes).

Table lines (hex; the unit tests read the same table):
  seed <seed>
  master_fingerprint <4 bytes>
  hd <path> <secret> <public key> <chain code>
  mweb <index> <spend key> <scan public key A_i> <spend public key B_i>

--write TABLE writes the table of the fixed seed; --check TABLE first checks
the BLAKE3 against the known answers of the C sources and BIP 32 against
the published vectors 1 to 4 (test/data/vectors), then recomputes the table
and fails when it differs.

Usage: hd_keys_model.py --write TABLE | --check TABLE
"""

import collections
import hashlib
import hmac
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
VECTORS = os.path.join(TEST_DIR, "data", "vectors")
sys.path.insert(0, os.path.join(TEST_DIR, "functional"))

from test_framework import base58  # noqa: E402
from test_framework.blake3 import blake3  # noqa: E402
from test_framework.known_answers import known_answer_rows  # noqa: E402
from test_framework.ripemd160 import hash160  # noqa: E402
from test_framework.secp256k1 import G, HARDENED, N, point_mul, serialize_point  # noqa: E402

ExtKey = collections.namedtuple("ExtKey", "depth parent_fingerprint child chain_code secret")

SEED = bytes.fromhex("5eed" * 16)
RECEIVE_INDEXES = [0, 1, 2, 5, 6, 7, 999, 1000, HARDENED - 1]
CHANGE_INDEXES = [0, 1, 2, 1000]
MWEB_INDEXES = [0, 1, 2, 3, 1000, 2000, 0x7FFFFFFF, 0xFFFFFFFD, 0xFFFFFFFE, 0xFFFFFFFF]
MWEB_SCAN_PATH, MWEB_SPEND_PATH = "m/0'/100'/0'", "m/0'/100'/1'"


# --- BIP 32 ------------------------------------------------------------------

def pubkey(secret):
    value = int.from_bytes(secret, "big")
    assert 0 < value < N
    return serialize_point(point_mul(G, value))


def key_id(public_key):
    return hash160(public_key)


def fingerprint(ext):
    return key_id(pubkey(ext.secret))[:4]


def master_key(seed):
    digest = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
    assert 0 < int.from_bytes(digest[:32], "big") < N
    return ExtKey(0, bytes(4), 0, digest[32:], digest[:32])


def derive_child(ext, index):
    if index >= HARDENED:
        data = b"\0" + ext.secret + index.to_bytes(4, "big")
    else:
        data = pubkey(ext.secret) + index.to_bytes(4, "big")
    digest = hmac.new(ext.chain_code, data, hashlib.sha512).digest()
    tweak = int.from_bytes(digest[:32], "big")
    child = (tweak + int.from_bytes(ext.secret, "big")) % N
    if tweak >= N or child == 0:
        return None
    return ExtKey(ext.depth + 1, fingerprint(ext), index, digest[32:], child.to_bytes(32, "big"))


def parse_path(path):
    if not isinstance(path, str):
        return list(path)
    steps = path.split("/")
    assert steps[0] == "m", path
    indexes = []
    for step in steps[1:]:
        hardened = step[-1:] in ("'", "H")
        indexes.append(int(step.rstrip("'H")) + (HARDENED if hardened else 0))
    return indexes


def derive_path(seed, path):
    ext = master_key(seed)
    for index in parse_path(path):
        ext = derive_child(ext, index)
        assert ext is not None, f"unusable child {index} on {path}"
    return ext


def chain_key(seed, chain, i):
    return derive_path(seed, f"m/0'/{chain}'/{i}'")


def payload74(ext):
    return (bytes([ext.depth]) + ext.parent_fingerprint + ext.child.to_bytes(4, "big") +
            ext.chain_code + b"\0" + ext.secret)


# --- MWEB keychain -----------------------------------------------------------

def mweb_secrets(seed):
    return derive_path(seed, MWEB_SCAN_PATH).secret, derive_path(seed, MWEB_SPEND_PATH).secret


def mweb_spend_key(scan, spend, i):
    tweak = int.from_bytes(blake3(b"A" + i.to_bytes(4, "little") + scan), "big")
    key = (int.from_bytes(spend, "big") + tweak) % N
    assert 0 < tweak < N and key != 0
    return key.to_bytes(32, "big")


def mweb_stealth_address(scan, spend, i):
    spend_point = point_mul(G, int.from_bytes(mweb_spend_key(scan, spend, i), "big"))
    scan_point = point_mul(spend_point, int.from_bytes(scan, "big"))
    return serialize_point(scan_point), serialize_point(spend_point)


# --- the table ---------------------------------------------------------------

def table_paths():
    paths = ["m", "m/0'", "m/0'/0'", "m/0'/1'", "m/0'/100'", MWEB_SCAN_PATH, MWEB_SPEND_PATH]
    paths += [f"m/0'/0'/{i}'" for i in RECEIVE_INDEXES]
    paths += [f"m/0'/1'/{i}'" for i in CHANGE_INDEXES]
    return paths


def table_lines(seed):
    lines = ["# HD and MWEB keys of a fixed seed, written by hd_keys_model.py --write.",
             f"seed {seed.hex()}",
             f"master_fingerprint {fingerprint(master_key(seed)).hex()}"]
    for path in table_paths():
        ext = derive_path(seed, path)
        lines.append(f"hd {path} {ext.secret.hex()} {pubkey(ext.secret).hex()} "
                     f"{ext.chain_code.hex()}")
    scan, spend = mweb_secrets(seed)
    for i in MWEB_INDEXES:
        scan_pubkey, spend_pubkey = mweb_stealth_address(scan, spend, i)
        lines.append(f"mweb {i} {mweb_spend_key(scan, spend, i).hex()} {scan_pubkey.hex()} "
                     f"{spend_pubkey.hex()}")
    return lines


# --- self-checks -------------------------------------------------------------

def check_blake3():
    """The digests of the C sources the node builds, for the bytes i mod 251."""
    rows = known_answer_rows(os.path.join(VECTORS, "blake3_known_answers.txt"))
    for length, digest in rows:
        data = bytes(i % 251 for i in range(int(length)))
        assert blake3(data).hex() == digest, f"BLAKE3 of {length} bytes"
    return len(rows)


def bip32_vectors():
    """(seed, path, 74-byte payload) of every private key of vectors 1 to 4."""
    with open(os.path.join(VECTORS, "bip32-test-vectors.txt"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    seed = path = None
    for line in lines:
        if line.startswith("===Test vector 5"):
            break
        if line.startswith("Seed (hex): "):
            seed = bytes.fromhex(line[len("Seed (hex): "):])
        elif line.startswith("* Chain "):
            path = line[len("* Chain "):].replace("<sub>H</sub>", "H")
        elif line.startswith("** ext prv: "):
            decoded = base58.decode_check(line[len("** ext prv: "):])
            assert decoded is not None and len(decoded) == 78, line
            yield seed, path, decoded[4:]


def check_bip32():
    count = 0
    for seed, path, payload in bip32_vectors():
        assert payload74(derive_path(seed, path)) == payload, f"BIP 32 {seed.hex()} {path}"
        count += 1
    # Six chains in vector 1, six in 2, two in 3 and three in 4.
    assert count == 17, f"{count} BIP 32 vector keys, not 17"
    return count


def main(argv):
    if len(argv) != 3 or argv[1] not in ("--write", "--check"):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    if argv[1] == "--write":
        with open(argv[2], "w", encoding="ascii") as f:
            f.write("\n".join(table_lines(SEED)) + "\n")
        return 0
    print(f"BLAKE3: {check_blake3()} known answers; BIP 32: {check_bip32()} vector keys")
    return check_table(argv[2], table_lines(SEED))


def check_table(path, computed):
    """0 when the table file holds exactly the computed lines; otherwise 1,
    after printing the first line that differs."""
    with open(path, encoding="ascii") as f:
        stored = f.read().splitlines()
    if stored != computed:
        for want, got in zip(computed, stored):
            if want != got:
                print(f"table: {got}\nmodel: {want}", file=sys.stderr)
                break
        else:
            print(f"table has {len(stored)} lines, the model {len(computed)}", file=sys.stderr)
        return 1
    print(f"{len(computed)} table lines match")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
