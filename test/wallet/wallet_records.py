#!/usr/bin/python3
"""Lays out every wallet record type byte by byte, independently of the node.

The records are built from fixed inputs (the same the C++ record tests use)
following the stored layouts: little-endian integers, CompactSize-prefixed
texts and byte strings, raw 32- and 20-byte ids, every key led by its record
type. Standard library only, and the functional tests' framework for its
CompactSize writer.

  wallet_records.py --write FILE     the records as "type key-hex value-hex" lines
  wallet_records.py --check FILE     FILE holds exactly those lines
  wallet_records.py --sqlite DB NET  an SQLite wallet file holding them (NET:
                                     main, test or regtest)
  wallet_records.py --bdb-dump FILE  the records in db_load's input format, for
                                     db5.3_load -f FILE wallet.dat (the header
                                     names the B-tree "main")
  wallet_records.py --write-tx-forms FILE / --check-tx-forms FILE
                                     stored wallet transactions ("tx" values) of
                                     the edge cases, as "case value-hex" lines
  wallet_records.py --load-fixture NAME --sqlite DB / --bdb-dump FILE
                                     a whole wallet of the loading cases (NAME
                                     from load_fixtures()), as either file
"""
import hashlib
import os
import sqlite3
import struct
import sys

# The functional tests' framework holds the one CompactSize writer.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "functional"))
from test_framework.p2p import compact_size  # noqa: E402

MESSAGE_START = {"main": "fec9b2da", "test": "fbd1c5f5", "regtest": "fcbab6d3"}
STREAM_VERSION = 210300


def sized(b):
    return compact_size(len(b)) + b


def text(s):
    return sized(s.encode())


def i32(v):
    return struct.pack("<i", v)


def u32(v):
    return struct.pack("<I", v)


def i64(v):
    return struct.pack("<q", v)


def u64(v):
    return struct.pack("<Q", v)


def var_int(n):
    # 7 bits per byte, most significant first, one added per continuation.
    out = bytearray()
    while True:
        out.insert(0, (n & 0x7F) | (0x80 if out else 0))
        if n <= 0x7F:
            break
        n = (n >> 7) - 1
    return bytes(out)


def sha256d(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def key(record_type, *parts):
    return text(record_type) + b"".join(parts)


# Descriptor checksum: the 8-character code over the descriptor text.
INPUT_CHARSET = "0123456789()[],'/*abcdefgh@:$%{}IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~ijklmnopqrstuvwxyzABCDEFGH`#\"\\ "
CHECKSUM_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"


def descriptor_checksum(desc):
    def polymod(c, val):
        c0 = c >> 35
        c = ((c & 0x7FFFFFFFF) << 5) ^ val
        for bit, gen in enumerate([0xF5DEE51989, 0xA9FDCA3312, 0x1BAB10E32D, 0x3706B1677A, 0x644D626FFD]):
            if c0 & (1 << bit):
                c ^= gen
        return c

    c, cls, clscount = 1, 0, 0
    for ch in desc:
        pos = INPUT_CHARSET.find(ch)
        c = polymod(c, pos & 31)
        cls = cls * 3 + (pos >> 5)
        clscount += 1
        if clscount == 3:
            c = polymod(c, cls)
            cls, clscount = 0, 0
    if clscount:
        c = polymod(c, cls)
    for _ in range(8):
        c = polymod(c, 0)
    c ^= 1
    return "".join(CHECKSUM_CHARSET[(c >> (5 * (7 - i))) & 31] for i in range(8))


# The fixed inputs, shared with test/wallet/walletdb_tests.cpp.
PUBKEY = bytes([0x02]) + bytes(range(1, 33))
PUBKEY2 = bytes([0x03]) + bytes(range(101, 133))
PRIVKEY = bytes((i * 7) & 0xFF for i in range(214))
SECRET = bytes(range(200, 248))  # 48 bytes of ciphertext
SCRIPT = bytes.fromhex("76a914") + bytes(range(20)) + bytes.fromhex("88ac")
SCRIPT_ID = bytes(range(40, 60))
SEED_ID = bytes(range(60, 80))
ID = bytes(range(0x20, 0x40))
TX_HASH = bytes(range(0x80, 0xA0))
TX_VALUE = b"stored wallet transaction"
OUTPUT_ID = bytes(range(0xC0, 0xE0))
CHAIN_CODE = bytes(range(0xE0, 0x100))
BLOCK_HASHES = [bytes([i]) * 32 for i in (1, 2, 3)]
DESCRIPTOR = "pkh(0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)"
# The extension-block coin of the "mweb_coin" record, without spend key.
MWEB_COIN = bytes([2]) + var_int(12345) + b"\x00" + b"\x00" + var_int(500000000) + OUTPUT_ID + b"\x00" * 3
# The same coin as an older version stored it, with its spend key.
MWEB_COIN_WITH_KEY = (bytes([2]) + var_int(12345) + b"\x01" + bytes(range(0x40, 0x60)) + b"\x00" +
                      var_int(500000000) + OUTPUT_ID + b"\x00" * 3)


def key_metadata(version, time, path="", seed=bytes(20), fingerprint=b"\x00" * 4, steps=(), known=False,
                 mweb_index=None):
    out = i32(version) + i64(time)
    if version >= 10:
        out += text(path) + seed
    if version >= 12:
        out += fingerprint + compact_size(len(steps)) + b"".join(u32(s) for s in steps) + bytes([known])
    if version >= 14:
        out += b"\x01" + u32(mweb_index) if mweb_index is not None else b"\x00"
    return out


META = key_metadata(14, 1600000000, "m/0'/0'/5'", SEED_ID, b"\xaa\xbb\xcc\xdd", (0x80000000, 0x80000000, 0x80000005),
                    True, None)
WATCH_META = key_metadata(14, 1600000001, "x/7", SEED_ID, b"\x01\x02\x03\x04", (), False, 7)


# The digest of a descriptor's cache: 32 raw bytes.
CACHE_DIGEST = bytes(range(0x90, 0xB0))


def ext_pubkey_74():
    return bytes([3]) + b"\x11\x22\x33\x44" + struct.pack(">I", 0x80000002) + CHAIN_CODE + PUBKEY


def locator(hashes):
    return i32(STREAM_VERSION) + compact_size(len(hashes)) + b"".join(hashes)


def records():
    """(name, key, value) for every record type the record batch writes."""
    scan_key = bytes(range(0x50, 0x70))
    desc = DESCRIPTOR + "#" + descriptor_checksum(DESCRIPTOR)
    return [
        ("name", key("name", text("taddr1")), text("Savings")),
        ("purpose", key("purpose", text("taddr1")), text("receive")),
        ("tx", key("tx", TX_HASH), TX_VALUE),
        ("keymeta", key("keymeta", sized(PUBKEY)), META),
        ("keymeta", key("keymeta", sized(PUBKEY2)), META),
        ("key", key("key", sized(PUBKEY2)), sized(PRIVKEY) + sha256d(PUBKEY2 + PRIVKEY)),
        ("ckey", key("ckey", sized(PUBKEY)), sized(SECRET) + sha256d(SECRET)),
        ("mkey", key("mkey", u32(1)), sized(SECRET) + sized(bytes(range(8))) + u32(0) + u32(25000) + sized(b"")),
        ("cscript", key("cscript", SCRIPT_ID), sized(SCRIPT)),
        ("watchmeta", key("watchmeta", sized(SCRIPT)), WATCH_META),
        ("watchs", key("watchs", sized(SCRIPT)), b"1"),
        ("bestblock", key("bestblock"), locator([])),
        ("bestblock_nomerkle", key("bestblock_nomerkle"), locator(BLOCK_HASHES)),
        ("orderposnext", key("orderposnext"), i64(42)),
        ("pool", key("pool", i64(7)), i32(STREAM_VERSION) + i64(1600000002) + sized(PUBKEY) + b"\x01\x00\x01"),
        ("minversion", key("minversion"), i32(210000)),
        ("flags", key("flags"), u64(0x400000002)),
        ("hdchain", key("hdchain"), i32(4) + u32(10) + SEED_ID + u32(11) + u32(12) + b"\x01" + scan_key),
        ("activeinternalspk", key("activeinternalspk", bytes([2])), ID),
        ("activeexternalspk", key("activeexternalspk", bytes([3])), ID),
        ("walletdescriptor", key("walletdescriptor", ID), text(desc) + u64(1600000003) + i32(5) + i32(0) + i32(10)),
        ("walletdescriptorcache", key("walletdescriptorcache", ID, u32(0)), sized(ext_pubkey_74())),
        ("walletdescriptorcache", key("walletdescriptorcache", ID, u32(0), u32(9)), sized(ext_pubkey_74())),
        ("walletdescriptorcachedigest", key("walletdescriptorcachedigest", ID), CACHE_DIGEST),
        ("walletdescriptorkey", key("walletdescriptorkey", ID, sized(PUBKEY2)),
         sized(PRIVKEY) + sha256d(PUBKEY2 + PRIVKEY)),
        ("walletdescriptorckey", key("walletdescriptorckey", ID, sized(PUBKEY)), sized(SECRET)),
        ("destdata", key("destdata", text("taddr1"), text("used")), text("p")),
        ("mweb_coin", key("mweb_coin", OUTPUT_ID), MWEB_COIN),
    ]


# Stored wallet transactions ("tx" values). The transaction: version 2, one
# input, one output of 5000 to OP_TRUE, no witness, so the plain layout.
TX_PREVOUT = bytes(range(0x10, 0x30))
TX_WIRE = (i32(2) + compact_size(1) + TX_PREVOUT + u32(1) + sized(b"") + u32(0xFFFFFFFF) + compact_size(1) +
           i64(5000) + sized(b"\x51") + u32(0))
# No inputs, no outputs: the holder of an extension-block-only record.
EMPTY_TX_WIRE = i32(2) + compact_size(0) + compact_size(0) + u32(0)
BLOCK = bytes([0x42]) * 32
ZERO = bytes(32)
ABANDON_MARKER = bytes([1]) + bytes(31)
KERNEL_A = bytes([0xA1]) * 32
KERNEL_B = bytes([0xB2]) * 32
SPENT_OUTPUT = bytes([0x5C]) * 32


def value_map(values):
    out = compact_size(len(values))
    for k in sorted(values, key=lambda k: k.encode()):
        out += text(k) + text(values[k])
    return out


def tx_value(tx=TX_WIRE, block=ZERO, index=0, values=None, order_form=(), tx_time=0, received=0, from_me=0,
             previous=compact_size(0)):
    values = {"fromaccount": ""} if values is None else values
    form = compact_size(len(order_form)) + b"".join(text(k) + text(v) for k, v in order_form)
    return (tx + block + compact_size(0) + i32(index) + previous + value_map(values) + form + u32(tx_time) +
            u32(received) + bytes([from_me]) + b"\x00")


def tx_forms():
    """(case, stored value) of the stored-form edge cases the C++ record tests
    write and read (test/wallet/cwallet_stored_form_tests.cpp)."""
    pegouts = var_int(2) + KERNEL_A + var_int(0) + KERNEL_B + var_int(3)
    legacy_previous = compact_size(1) + TX_WIRE + BLOCK + compact_size(1) + bytes([0x77]) * 32 + i32(3)
    return [
        ("plain", tx_value()),
        ("confirmed_full", tx_value(block=BLOCK, index=5, values={
            "fromaccount": "", "n": "7", "timesmart": "1600000100", "comment": "rent"},
            order_form=[("Message", "hello")], tx_time=1, received=1600000000, from_me=1)),
        ("abandoned", tx_value(block=ABANDON_MARKER, index=-1, values={"fromaccount": "", "n": "0"})),
        ("conflicted", tx_value(block=BLOCK, index=-1, values={"fromaccount": "", "n": "1"})),
        ("zero_hash_index_5", tx_value(index=5)),
        ("n_12abc", tx_value(values={"fromaccount": "", "n": "12abc"})),
        ("n_empty", tx_value(values={"fromaccount": "", "n": ""})),
        ("old_spent_key", tx_value(values={"fromaccount": "", "spent": "1", "comment": "kept"})),
        ("pegout_indices", tx_value(values={"fromaccount": "", "pegout_indices": pegouts.hex()})),
        ("mweb_spent_input", tx_value(tx=EMPTY_TX_WIRE, values={
            "fromaccount": "", "mweb_info": (b"\x00" + SPENT_OUTPUT).hex()})),
        ("mweb_received_coin", tx_value(tx=EMPTY_TX_WIRE, block=BLOCK, index=0, values={
            "fromaccount": "", "mweb_info": (b"\x01" + MWEB_COIN).hex()})),
        ("legacy_previous_list", tx_value(previous=legacy_previous)),
    ]


def tx_form_lines():
    return ["%s %s" % (n, v.hex()) for n, v in tx_forms()]


def lines():
    return ["%s %s %s" % (n, k.hex(), v.hex()) for n, k, v in records()]


def write_sqlite(path, network):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)")
    app_id = struct.unpack(">i", bytes.fromhex(MESSAGE_START[network]))[0]
    db.execute("PRAGMA application_id = %d" % app_id)
    db.execute("PRAGMA user_version = 0")
    db.executemany("INSERT INTO main VALUES(?, ?)", [(k, v) for _, k, v in records()])
    db.commit()
    db.close()


def write_bdb_dump(path):
    with open(path, "w") as out:
        out.write("VERSION=3\nformat=bytevalue\ndatabase=main\ntype=btree\nHEADER=END\n")
        for _, k, v in records():
            out.write(" %s\n %s\n" % (k.hex(), v.hex()))
        out.write("DATA=END\n")


# Whole wallets for the loading cases: real secp256k1 keys with their DER
# private keys and check hashes, so that the loader accepts them.
P = 2**256 - 2**32 - 977
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
G = (0x79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798,
     0x483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8)


def point_add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P == 0:
        return None
    if a == b:
        lam = 3 * a[0] * a[0] * pow(2 * a[1], P - 2, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], P - 2, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return x, (lam * (a[0] - x) - a[1]) % P


def compressed_pubkey(secret):
    point, addend, k = None, G, secret
    while k:
        if k & 1:
            point = point_add(point, addend)
        addend = point_add(addend, addend)
        k >>= 1
    return bytes([2 + (point[1] & 1)]) + point[0].to_bytes(32, "big")


def der_private_key(secret, pubkey):
    # The compressed SEC 1 form: version 1, the secret, the curve, the key.
    curve = (bytes.fromhex("a08185308182020101302c06072a8648ce3d0101022100") + P.to_bytes(32, "big") +
             bytes.fromhex("3006040100040107042102") + G[0].to_bytes(32, "big") + bytes.fromhex("022100") +
             N.to_bytes(32, "big") + bytes.fromhex("020101"))
    body = bytes.fromhex("020101") + b"\x04\x20" + secret.to_bytes(32, "big") + curve + \
        bytes.fromhex("a124032200") + pubkey
    return b"\x30\x81" + bytes([len(body)]) + body


LOAD_SECRETS = [0x1111 * (i + 1) + (i << 200) for i in range(3)]


def key_records(count=3, bad_hash_at=None):
    out = []
    for i, secret in enumerate(LOAD_SECRETS[:count]):
        pub = compressed_pubkey(secret)
        der = der_private_key(secret, pub)
        check = sha256d(pub + der) if i != bad_hash_at else bytes([0x55]) * 32
        out.append((key("key", sized(pub)), sized(der) + check))
        out.append((key("keymeta", sized(pub)), key_metadata(1, 1600000000 + i)))
    return out


def tx_id(wire):
    return sha256d(wire)


def load_fixtures():
    """name -> [(key, value)]: the wallets of the loading table."""
    base = key_records() + [(key("flags"), u64(0))]
    pub = compressed_pubkey(LOAD_SECRETS[0])
    mkey = (key("mkey", u32(1)), sized(SECRET) + sized(bytes(range(8))) + u32(0) + u32(25000) + sized(b""))
    ckey = (key("ckey", sized(pub)), sized(SECRET) + sha256d(SECRET))
    repaired = tx_value(tx_time=31500)
    upgraded = tx_value(tx_time=31500) + b"\x05\x00" + text("unused")
    mweb_only = tx_value(tx=EMPTY_TX_WIRE, block=BLOCK, index=0,
                         values={"fromaccount": "", "mweb_info": (b"\x01" + MWEB_COIN).hex()})
    # The same transaction under a stale id and under its own (a crash
    # between the rewrite and the erase), the stale key sorting first or last.
    def with_comment(comment):
        return tx_value(block=BLOCK, index=0, values={
            "fromaccount": "", "comment": comment, "mweb_info": (b"\x01" + MWEB_COIN).hex()})
    stored_twice = [(key("tx", tx_id(TX_WIRE)), with_comment("own"))]
    # A record of a spend alone, under the spent output's id as older files
    # keyed it.
    spent_only = tx_value(tx=EMPTY_TX_WIRE, block=BLOCK, index=0,
                          values={"fromaccount": "", "mweb_info": (b"\x00" + SPENT_OUTPUT).hex()})
    plain = key_records()
    # The first key encrypted, the second plain: in this order an SQLite file
    # gives them to the loader before the master key.
    mixed = [ckey] + plain[2:4] + [mkey, (key("flags"), u64(0))]

    def pool(index, pubkey):
        return (key("pool", i64(index)), i32(STREAM_VERSION) + i64(1600000002) + sized(pubkey) + b"\x00\x00\x00")

    legacy_id = bytes([1]) + bytes(31)
    descriptor_value = text(DESCRIPTOR + "#" + descriptor_checksum(DESCRIPTOR)) + u64(1600000003) + i32(0) * 2 + i32(1)
    return {
        "keys_disabled_old_version": plain + [(key("flags"), u64(1 << 32))],
        "legacy_keys_descriptor_flag": plain + [(key("flags"), u64(1 << 34))],
        # Under the legacy manager's own id, after its keys.
        "descriptor_record_legacy_id": base + [(key("walletdescriptor", legacy_id), descriptor_value)],
        "mixed_ckey_key_mkey": mixed,
        "mixed_key_mkey": base + [mkey],
        "ckey_without_mkey": [ckey, (key("keymeta", sized(pub)), key_metadata(1, 1600000000))],
        "pool_empty_pubkey": base + [pool(1, b"")],
        "pool_negative_index": base + [pool(-1, pub)],
        "legacy": base,
        "bad_tx": base + [(key("tx", TX_HASH), b"\x02\x00")],
        "bad_key": key_records(bad_hash_at=1) + [(key("flags"), u64(0))],
        "flags_bit_35": base[:-1] + [(key("flags"), u64(1 << 35))],
        "minversion_210001": base + [(key("minversion"), i32(210001))],
        "minversion_210000": base + [(key("minversion"), i32(210000))],
        "encrypted_50000": [mkey, ckey, (key("keymeta", sized(pub)), key_metadata(1, 1600000000)),
                            (key("version"), i32(50000))],
        "encrypted_coin_with_key": [mkey, ckey, (key("keymeta", sized(pub)), key_metadata(1, 1600000000)),
                                    (key("mweb_coin", OUTPUT_ID), MWEB_COIN_WITH_KEY)],
        "tx_repair": base + [(key("tx", tx_id(TX_WIRE)), repaired)],
        "tx_upgrade": base + [(key("tx", tx_id(TX_WIRE)), upgraded)],
        "tx_other_id": base + [(key("tx", TX_HASH), mweb_only)],
        "tx_other_id_plain": base + [(key("tx", TX_HASH), tx_value())],
        "tx_spent_input_old_id": base + [(key("tx", SPENT_OUTPUT), spent_only)],
        "tx_twice_stale_first": base + stored_twice + [(key("tx", bytes(32)), with_comment("stale"))],
        "tx_twice_stale_last": base + stored_twice + [(key("tx", b"\xff" * 32), with_comment("stale"))],
        "bad_hdchain": base + [(key("hdchain"), i32(2) + u32(1))],
        "bad_descriptor": base + [(key("walletdescriptor", ID), text("pkh(nonsense)") + u64(0) + i32(0) * 3)],
        "active_without_manager": base + [(key("activeexternalspk", bytes([2])), ID)],
        "cache_without_manager": base + [(key("walletdescriptorcache", ID, u32(0)), sized(ext_pubkey_74()))],
        "unknown_record": base + [(key("zzfuture", b"\x01"), b"\x02")],
    }


def write_pairs_sqlite(path, network, pairs):
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)")
    app_id = struct.unpack(">i", bytes.fromhex(MESSAGE_START[network]))[0]
    db.execute("PRAGMA application_id = %d" % app_id)
    db.execute("PRAGMA user_version = 0")
    db.executemany("INSERT INTO main VALUES(?, ?)", pairs)
    db.commit()
    db.close()


def write_pairs_bdb_dump(path, pairs):
    with open(path, "w") as out:
        out.write("VERSION=3\nformat=bytevalue\ndatabase=main\ntype=btree\nHEADER=END\n")
        for k, v in sorted(pairs):
            out.write(" %s\n %s\n" % (k.hex(), v.hex()))
        out.write("DATA=END\n")


def main(argv):
    if len(argv) == 3 and argv[1] == "--write":
        with open(argv[2], "w") as f:
            f.write("\n".join(lines()) + "\n")
        return 0
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2]) as f:
            stored = f.read().splitlines()
        if stored != lines():
            for a, b in zip(stored, lines()):
                if a != b:
                    print("differs:\n  file:   %s\n  script: %s" % (a, b))
            print("FAILED: %s does not match the layouts" % argv[2])
            return 1
        print("%d records match" % len(stored))
        return 0
    if len(argv) == 3 and argv[1] == "--write-tx-forms":
        with open(argv[2], "w") as f:
            f.write("\n".join(tx_form_lines()) + "\n")
        return 0
    if len(argv) == 3 and argv[1] == "--check-tx-forms":
        with open(argv[2]) as f:
            stored = f.read().splitlines()
        if stored != tx_form_lines():
            print("FAILED: %s does not match the stored forms" % argv[2])
            return 1
        print("%d stored forms match" % len(stored))
        return 0
    if len(argv) == 4 and argv[1] == "--sqlite":
        write_sqlite(argv[2], argv[3])
        return 0
    if len(argv) == 3 and argv[1] == "--bdb-dump":
        write_bdb_dump(argv[2])
        return 0
    if len(argv) == 5 and argv[1] == "--load-fixture" and argv[3] in ("--sqlite", "--bdb-dump"):
        pairs = load_fixtures()[argv[2]]
        if argv[3] == "--sqlite":
            write_pairs_sqlite(argv[4], "main", pairs)
        else:
            write_pairs_bdb_dump(argv[4], pairs)
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
