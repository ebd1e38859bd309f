#!/usr/bin/env python3
"""Seeds for the wallet-file fuzz targets, from real wallets of every kind.

A regtest tarnvaled on free ports in a temporary data directory makes the
wallets a user makes: legacy ones holding canonical and MWEB coins (so their
files hold MWEB coin records and the keychain's metadata), encrypted (with
the passphrase the harness tries, "fuzz"), watch-only (private keys
disabled, addresses, public keys and a script imported), blank, and
descriptor wallets with addresses and change of every output type (so their
caches hold every kind of descriptor), also watch-only ones of imported
public descriptors; the wallet tool makes others by create and
createfromdump, in both file formats. The node is stopped by its pid, and
each file's records are read out (SQLite by python3's sqlite3, Berkeley DB
by db5.3_dump) in the order the loader's cursor walks them, then written in
each target's input format under test/fuzz/corpus/<target>/, as files named
real_<wallet>[_<part>]; the two stateful targets get each file followed by
a few sequences of operations (real_<wallet>_<sequence>). Beside them, for
the two record-list targets, real_variant_<what>: a small real wallet with
one record changed, each reaching a branch of the loader that no sound file
reaches (record types no wallet of today writes, keys and key paths that do
not check, descriptor records that disagree, values past what the wallet
writes, an older client's version record). The inputs a file target once
stopped on are kept by hand as its seeds; the stateful targets get them as
real_finding_<name>, followed by the calls that reach the fault. A run
replaces the real_* seeds of an earlier run and leaves every other seed
alone; the keys are new each run, the kinds the same.

An encrypted wallet's master key record is written again with 25,000 rounds
(the fewest the wallet itself writes), the master key and every encrypted
key unchanged: the harness tries the passphrase only on master keys of at
most 50,000 rounds, and a wallet calibrates its rounds to 100 ms of this
machine, which is more.

Usage: test/fuzz/make_wallet_seeds.py --bindir build/bin [--corpus DIR]
(needs db5.3_dump, from Debian's db5.3-util, and openssl)."""

import argparse
import hashlib
import os
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "test", "functional"))

from test_framework.blocktools import OP_TRUE_DESCRIPTOR  # noqa: E402
from test_framework.descriptors import descsum_create  # noqa: E402
from test_framework.node import Node, check, run_wallet_tool  # noqa: E402
from test_framework.wallet_files import read_records, record_type  # noqa: E402

PASSPHRASE = "fuzz"
SEED_ROUNDS = 25000
# The first height whose blocks carry the extension block on regtest.
MWEB_HEIGHT = 432
PREFIX = "real_"
# Targets whose real_* seeds this script owns.
TARGETS = ("wallet_load_records", "wallet_load_records_bdb", "wallet_sqlite_file",
           "wallet_read_key_value", "wallet_records", "wallet_file_tests",
           "wallet_record_dump", "wallet_dump_read", "wallet_salvage_text",
           "wallet_sqlite_ops", "wallet_bdb_ops")


# ---------------------------------------------------------------------------
# Serialization helpers

def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + struct.pack("<H", n)
    return b"\xfe" + struct.pack("<I", n)


def read_compact_size(data, pos):
    first = data[pos]
    if first < 253:
        return first, pos + 1
    if first == 253:
        return struct.unpack_from("<H", data, pos + 1)[0], pos + 3
    if first == 254:
        return struct.unpack_from("<I", data, pos + 1)[0], pos + 5
    return struct.unpack_from("<Q", data, pos + 1)[0], pos + 9


def read_vector(data, pos):
    size, pos = read_compact_size(data, pos)
    return data[pos:pos + size], pos + size


# The operations of the stateful targets, in the order of their numbers
# (test/lib/fuzz_wallet_ops.h), and those that take a parameter byte.
OPS = ("UNLOCK", "UNLOCK_WRONG", "LOCK", "NEW_ADDRESS", "CHANGE", "REFILL", "PAY_POOL",
       "PAY_BLOCK", "MINE", "DISCONNECT", "SPEND", "BUMP", "RESCAN", "ENCRYPT", "CHANGE_PASS",
       "BACKUP", "RELOAD")
OPS_WITH_PARAMETER = {"UNLOCK", "NEW_ADDRESS", "CHANGE", "REFILL", "PAY_POOL", "PAY_BLOCK",
                      "SPEND", "BUMP", "RESCAN", "CHANGE_PASS"}
# Parameters: address types 0 legacy, 1 p2sh-segwit, 2 bech32, 3 mweb; a
# payment to every held script 255; a spend's amount in bits 0-1, the fee
# from the amount bit 2, replaceable bit 3.
EVERY_SCRIPT = 255
REPLACEABLE = 8
FEE_FROM_AMOUNT = 4
# A few sequences of what a user does with a loaded wallet, each from a
# fresh load: addresses, payments in and out of blocks, a spend and its fee
# bump, the passphrase's life.
OP_SEQUENCES = {
    "addresses": [("UNLOCK", 0), ("NEW_ADDRESS", 0), ("NEW_ADDRESS", 1), ("NEW_ADDRESS", 2),
                  ("NEW_ADDRESS", 3), ("CHANGE", 0), ("CHANGE", 1), ("CHANGE", 2),
                  ("REFILL", 3), "LOCK", "UNLOCK_WRONG", ("NEW_ADDRESS", 3)],
    "payments": [("PAY_POOL", EVERY_SCRIPT), ("PAY_BLOCK", EVERY_SCRIPT), "MINE", "DISCONNECT",
                 ("RESCAN", 0), ("PAY_BLOCK", 0x41), "RELOAD", ("PAY_POOL", 3)],
    "spend": [("PAY_BLOCK", EVERY_SCRIPT), ("UNLOCK", 0), ("SPEND", REPLACEABLE | 2),
              ("BUMP", 0), ("BUMP", 1), "MINE", ("SPEND", FEE_FROM_AMOUNT | 1), "DISCONNECT",
              "MINE", "BACKUP"],
    "passphrase": ["ENCRYPT", ("UNLOCK", 0), ("CHANGE_PASS", 0), ("UNLOCK", 1),
                   ("NEW_ADDRESS", 3), ("CHANGE_PASS", 1), "LOCK", "RELOAD", ("UNLOCK", 0),
                   ("PAY_BLOCK", EVERY_SCRIPT)],
}
# What the record-list targets do with a loaded wallet, as operations.
ADDRESSES = [(kind, t) for t in range(4) for kind in ("NEW_ADDRESS", "CHANGE")]
FIRST_USE = ([("REFILL", 1)] + ADDRESSES + [("PAY_POOL", EVERY_SCRIPT), "UNLOCK_WRONG",
                                             ("UNLOCK", 0)] + ADDRESSES + ["LOCK"])


def ops_input(file_part, steps):
    """A stateful target's input: the file part's length in four bytes
    little-endian, the file part, then each step's number and parameter."""
    out = bytearray(struct.pack("<I", len(file_part)) + file_part)
    for step in steps:
        name, parameter = step if isinstance(step, tuple) else (step, None)
        check((parameter is not None) == (name in OPS_WITH_PARAMETER), f"step {step}")
        out.append(OPS.index(name))
        if parameter is not None:
            out.append(parameter)
    return bytes(out)


def wallet_load_input(records):
    """The wallet_load_records format: a key length byte and the key, a
    value length in two bytes little-endian and the value, repeated."""
    out = bytearray()
    for key, value in records:
        check(len(key) < 256 and len(value) < 65536, f"record too large: {key[:20].hex()}")
        out += bytes([len(key)]) + key + struct.pack("<H", len(value)) + value
    return bytes(out)


# ---------------------------------------------------------------------------
# The master key at fewer rounds

def derive(passphrase, salt, rounds):
    digest = hashlib.sha512(passphrase.encode() + salt).digest()
    for _ in range(rounds - 1):
        digest = hashlib.sha512(digest).digest()
    return digest[:32], digest[32:48]


def aes_cbc(data, key, iv, decrypt):
    args = ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def with_seed_rounds(value):
    """A "mkey" record's value with its master key encrypted again under
    SEED_ROUNDS rounds of the passphrase."""
    crypted, pos = read_vector(value, 0)
    salt, pos = read_vector(value, pos)
    method, rounds = struct.unpack_from("<II", value, pos)
    rest = value[pos + 8:]
    check(method == 0, f"derivation method {method}")
    master = aes_cbc(crypted, *derive(PASSPHRASE, salt, rounds), decrypt=True)
    again = aes_cbc(master, *derive(PASSPHRASE, salt, SEED_ROUNDS), decrypt=False)
    return (compact_size(len(again)) + again + compact_size(len(salt)) + salt +
            struct.pack("<II", method, SEED_ROUNDS) + rest)


def seed_records(records):
    return [(k, with_seed_rounds(v) if record_type(k) == b"mkey" else v) for k, v in records]


# ---------------------------------------------------------------------------
# The wallets

class Maker:
    def __init__(self, bindir, workdir):
        self.bindir = bindir
        self.binary = os.path.join(bindir, "tarnvaled")
        self.workdir = workdir
        self.datadir = os.path.join(workdir, "node")
        self.walletdir = os.path.join(self.datadir, "regtest", "wallets")
        self.files = {}  # wallet name -> path of its data file
        self.dumps = {}  # wallet name -> its dumpwallet text

    def tool(self, *args):
        return run_wallet_tool(self.binary, "-regtest", f"-datadir={self.datadir}", *args)

    def make_node_wallets(self):
        node = Node(self.binary, self.datadir, ("-regtest", "-keypool=2", "-listen=0"))
        os.makedirs(self.walletdir)
        # Descriptor wallets are made offline (createwallet makes none) and
        # loaded by the node below.
        for name, options in (("desc", []), ("desc_encrypted", []),
                              ("desc_watch", ["-disableprivatekeys", "-blank"]),
                              ("desc_blank", ["-blank"])):
            self.tool("-keypool=2", f"-wallet={name}", "-descriptors", *options, "create")
        rpc = node.start_with_rpc()
        try:
            self.with_node(rpc)
        finally:
            rpc.close()
            # By its pid; killed when it does not stop in time.
            result = node.stop()
        check(result.returncode == 0, f"node exit {result!r}")

    def with_node(self, rpc):
        made = []

        def create(name, **options):
            rpc.createwallet(wallet_name=name, **options)
            made.append(name)
            return rpc.wallet(name)

        legacy = create("legacy_mweb")
        encrypted = create("legacy_encrypted", passphrase=PASSPHRASE)
        watch = create("legacy_watch", disable_private_keys=True)
        blank = create("legacy_blank", blank=True)
        imports = create("legacy_blank_imports", blank=True)
        reuse = create("legacy_avoid_reuse", avoid_reuse=True)
        for name in ("desc", "desc_encrypted", "desc_watch", "desc_blank"):
            rpc.loadwallet(name)
            made.append(name)
        desc, desc_encrypted, desc_watch = (rpc.wallet(n) for n in
                                            ("desc", "desc_encrypted", "desc_watch"))
        desc_encrypted.encryptwallet(PASSPHRASE)

        types = ("legacy", "p2sh-segwit", "bech32", "mweb")
        # Coins: two coinbases of the legacy wallet, then past the extension
        # block's activation to OP_TRUE, which matures them.
        rpc.generatetoaddress(2, legacy.getnewaddress("mined", "bech32"))
        rpc.generatetodescriptor(MWEB_HEIGHT + 2 - rpc.getblockcount(), OP_TRUE_DESCRIPTOR)

        # Addresses and change of every type in the wallets with keys.
        receiving = {}
        for name, w in (("legacy_mweb", legacy), ("legacy_encrypted", encrypted),
                        ("desc", desc), ("desc_encrypted", desc_encrypted)):
            # A locked wallet's pool is not refilled: unlocked for these.
            if "encrypted" in name:
                w.walletpassphrase(PASSPHRASE, 60)
            # A descriptor wallet holds no MWEB keychain (its getnewaddress
            # answers that the key pool ran out).
            kinds = types if name.startswith("legacy") else types[:3]
            receiving[name] = {t: w.getnewaddress(f"{name} {t}", t) for t in kinds}
            # MWEB change is the wallet's own, never a raw address.
            for t in types[:3]:
                w.getrawchangeaddress(t)
            if "encrypted" in name:
                w.walletlock()

        # The legacy wallet pegs in to its own stealth address, pays inside
        # the extension block and pegs out; it pays every other wallet on
        # both sides, so that each holds transactions and MWEB coins.
        legacy.sendtoaddress(receiving["legacy_mweb"]["mweb"], 5)
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        legacy.sendtoaddress(legacy.getnewaddress("hidden", "mweb"), 1)
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        legacy.sendtoaddress(legacy.getnewaddress("out", "bech32"), 1)
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        for name in ("legacy_encrypted", "desc", "desc_encrypted"):
            for t in receiving[name]:
                legacy.sendtoaddress(receiving[name][t], 2)
                rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)

        # A wallet that avoids reuse marks the address it spent from as used
        # (a "destdata" record).
        reused = reuse.getnewaddress("reused", "bech32")
        legacy.sendtoaddress(reused, 2)
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        reuse.sendtoaddress(legacy.getnewaddress(), 1)
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)

        # The descriptor wallet spends its coins, with change of its own.
        desc.sendtoaddress(legacy.getnewaddress("", "p2sh-segwit"), 1.5)
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        desc.sendtoaddress(legacy.getnewaddress("", "legacy"), 0.5)
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)

        # Watch-only legacy: an address, a public key and a 1-of-2 script.
        watched = legacy.getnewaddress("watched", "bech32")
        watch.importaddress(watched, "watched address", False)
        info = legacy.getaddressinfo(legacy.getnewaddress("", "legacy"))
        watch.importpubkey(info["pubkey"], "watched key", False)
        other = legacy.getaddressinfo(legacy.getnewaddress("", "legacy"))["pubkey"]
        multisig = rpc.createmultisig(1, [info["pubkey"], other])
        watch.importaddress(multisig["redeemScript"], "watched script", True)
        legacy.sendtoaddress(watched, 1)
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        watch.rescanblockchain(rpc.getblockcount() - 1)

        # A blank legacy wallet given one private key and an address.
        imports.importprivkey(legacy.dumpprivkey(legacy.getnewaddress("", "bech32")),
                              "imported key", False)
        imports.importaddress(legacy.getnewaddress("", "legacy"), "imported address", False)

        # Watch-only descriptors: the public forms of ranged descriptors of
        # every type over the legacy wallet's master key, external and
        # internal, active (their caches hold the parent and derived keys).
        dump = os.path.join(self.workdir, "legacy_mweb.dump")
        legacy.dumpwallet(dump)
        with open(dump) as f:
            self.dumps["legacy_mweb"] = f.read()
        xprv = re.search(r"^# extended private masterkey: (\S+)", self.dumps["legacy_mweb"],
                         re.M).group(1)
        requests = []
        for internal in (False, True):
            branch = 1 if internal else 0
            for account, form in enumerate(("pkh({})", "sh(wpkh({}))", "wpkh({})")):
                # Unhardened below the master key: the public form derives.
                private = form.format(f"{xprv}/{account}/{branch}/*")
                public = rpc.getdescriptorinfo(private)["descriptor"].split("#")[0]
                requests.append({"desc": descsum_create(public), "timestamp": "now",
                                 "active": True, "internal": internal, "range": [0, 2]})
        results = desc_watch.importdescriptors(requests)
        check(all(r["success"] for r in results), f"importdescriptors {results}")
        for t in ("legacy", "p2sh-segwit", "bech32"):
            desc_watch.getnewaddress("", t)
            desc_watch.getrawchangeaddress(t)

        encrypted.walletpassphrase(PASSPHRASE, 60)
        encrypted.sendtoaddress(legacy.getnewaddress(), 0.5)
        encrypted.walletlock()
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)

        dump = os.path.join(self.workdir, "legacy_encrypted.dump")
        encrypted.walletpassphrase(PASSPHRASE, 60)
        encrypted.dumpwallet(dump)
        encrypted.walletlock()
        with open(dump) as f:
            self.dumps["legacy_encrypted"] = f.read()

        for name in made:
            rpc.unloadwallet(name)
            self.files[name] = os.path.join(self.walletdir, name, "wallet.dat")

    def make_tool_wallets(self):
        """Wallets of the wallet tool in both formats, and wallets made from
        dumps of the node's (across formats)."""
        for name, options in (("tool_legacy", []),
                              ("tool_legacy_sqlite", ["-format=sqlite"]),
                              ("tool_desc_bdb", ["-descriptors", "-format=bdb"]),
                              ("tool_desc_blank", ["-descriptors", "-blank"]),
                              ("tool_legacy_watch", ["-disableprivatekeys"])):
            self.tool("-keypool=2", f"-wallet={name}", *options, "create")
            self.files[name] = os.path.join(self.walletdir, name, "wallet.dat")
        for source, name, format_ in (("legacy_mweb", "fromdump_legacy_sqlite", "sqlite"),
                                      ("desc_encrypted", "fromdump_desc_bdb", "bdb")):
            dumpfile = os.path.join(self.workdir, f"{source}.records")
            self.tool(f"-wallet={source}", f"-dumpfile={dumpfile}", "dump")
            self.tool(f"-wallet={name}", f"-dumpfile={dumpfile}", f"-format={format_}",
                      "createfromdump")
            self.files[name] = os.path.join(self.walletdir, name, "wallet.dat")

    def record_dump(self, name):
        """tarnvale-wallet dump of the wallet `name`: its text."""
        dumpfile = os.path.join(self.workdir, f"{name}.tooldump")
        if not os.path.exists(dumpfile):
            self.tool(f"-wallet={name}", f"-dumpfile={dumpfile}", "dump")
        with open(dumpfile, "rb") as f:
            return f.read()


# ---------------------------------------------------------------------------
# The seeds of each target

def record_type_names():
    """The record type list of wallet_read_key_value, in its order: a
    record's type index there, from the target's source and walletdb.cpp."""
    with open(os.path.join(ROOT, "src", "wallet", "walletdb.cpp")) as f:
        texts = dict(re.findall(r'const std::string (\w+)\{"([^"]*)"\};', f.read()))
    with open(os.path.join(ROOT, "test", "fuzz", "wallet_read_key_value.cpp")) as f:
        source = f.read()
    table = source[source.index("RECORD_TYPES[] = {"):source.index("};", source.index(
        "RECORD_TYPES[] = {"))]
    return [texts[n].encode() for n in re.findall(r"&DBKeys::(\w+)", table)]


def read_key_value_input(records, types):
    """The wallet_read_key_value format: a type choice byte, a key length
    byte, a value length byte, the key after its type and the value (the
    records that fit)."""
    out = bytearray()
    for key, value in records:
        kind = record_type(key)
        if kind in types:
            choice, rest = types.index(kind), key[1 + len(kind):]
        else:
            choice, rest = 255, key
        if len(rest) > 255 or len(value) > 255:
            continue
        out += bytes([choice, len(rest), len(value)]) + rest + value
    return bytes(out)


# wallet_records: the reader a first byte picks, and the values it reads.
RECORD_READERS = {
    b"keymeta": [(0, lambda v: v)],
    b"watchmeta": [(0, lambda v: v)],
    b"hdchain": [(1, lambda v: v)],
    b"pool": [(2, lambda v: v)],
    b"mkey": [(3, lambda v: v)],
    b"walletdescriptor": [(4, lambda v: v)],
    b"bestblock": [(5, lambda v: v), (9, lambda v: v[4:])],
    b"bestblock_nomerkle": [(5, lambda v: v)],
    b"ckey": [(6, lambda v: v)],
    b"walletdescriptorckey": [(6, lambda v: v)],
    b"walletdescriptorcache": [(6, lambda v: v)],
    b"cscript": [(7, lambda v: v)],
    b"key": [(8, lambda v: v)],
    b"walletdescriptorkey": [(8, lambda v: v)],
}


def salvage_texts(path):
    """db5.3_dump's texts of a Berkeley DB file: the "main" database's, and
    the salvage of the whole file (the master database's entries too)."""
    main = subprocess.run(["db5.3_dump", "-s", "main", path], capture_output=True,
                          check=True).stdout
    salvage = subprocess.run(["db5.3_dump", "-r", path], capture_output=True).stdout
    return main, salvage


class Seeds:
    def __init__(self, corpus):
        self.corpus = corpus
        self.written = {t: 0 for t in TARGETS}

    def clear(self):
        for target in TARGETS:
            directory = os.path.join(self.corpus, target)
            if os.path.isdir(directory):
                for name in os.listdir(directory):
                    if name.startswith(PREFIX):
                        os.remove(os.path.join(directory, name))

    def write(self, target, name, data):
        directory = os.path.join(self.corpus, target)
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, PREFIX + name), "wb") as f:
            f.write(data)
        self.written[target] += 1


def sqlite_copy_with_seed_rounds(path, records, dest):
    shutil.copyfile(path, dest)
    db = sqlite3.connect(dest)
    try:
        for key, value in records:
            if record_type(key) == b"mkey":
                db.execute("UPDATE main SET value = ? WHERE key = ?",
                           (with_seed_rounds(value), key))
        db.commit()
        db.execute("VACUUM")
    finally:
        db.close()
    with open(dest, "rb") as f:
        return f.read()


# ---------------------------------------------------------------------------
# Variants: a real wallet's records with one record changed, each reaching a
# branch of the loader no sound file does (found by scripts/fuzz-coverage
# --uncovered src/wallet/walletdb_load.cpp over the sound seeds).

def key_of(kind, rest=b""):
    return bytes([len(kind)]) + kind + rest


def replace_first(records, kind, change):
    """The records with the first one of type `kind` replaced by what
    change(key, value) gives (a list of records: none drops it)."""
    out, done = [], False
    for key, value in records:
        if not done and record_type(key) == kind:
            out += change(key, value)
            done = True
        else:
            out.append((key, value))
    check(done, f"no {kind} record")
    return out


def flip_last(data):
    return data[:-1] + bytes([data[-1] ^ 1])


def with_range(value, start, end):
    """A "walletdescriptor" value with another stored range (its last
    three 32-bit fields are next_index, range_start and range_end)."""
    return value[:-8] + struct.pack("<ii", start, end)


def keymeta_origin(value, change):
    """A "keymeta" value (version, time, text path, seed id, key origin:
    fingerprint and path) whose origin path is change(path)."""
    text, pos = read_vector(value, 12)
    pos += 20 + 4
    count, start = read_compact_size(value, pos)
    path = list(struct.unpack_from(f"<{count}I", value, start))
    path = change(path)
    return (value[:pos] + compact_size(len(path)) + struct.pack(f"<{len(path)}I", *path) +
            value[start + 4 * count:])


def keymeta_without_origin(value, text):
    """A "keymeta" value of the same key with the text path `text` and the
    origin marked unknown, so that the text is what the loader reads."""
    _, pos = read_vector(value, 12)
    seed = value[pos:pos + 20]
    fingerprint_at = pos + 20
    count, start = read_compact_size(value, fingerprint_at + 4)
    origin_end = start + 4 * count
    return (value[:12] + compact_size(len(text)) + text + seed +
            value[fingerprint_at:origin_end] + b"\x00" + value[origin_end + 1:])


def rekeyed(records, keep_original):
    """The "tx" records stored under another id (the first byte of the id
    changed), with or without the records under their own ids."""
    out = []
    for key, value in records:
        if record_type(key) == b"tx":
            if keep_original:
                out.append((key, value))
            out.append((key[:4] + bytes([key[4] ^ 0xFF]) + key[5:], value))
        else:
            out.append((key, value))
    return out


def replace_hd_keymeta(records, change):
    """The first "keymeta" record of a key of the HD chain's three levels,
    its value changed by change(value)."""
    def three_levels(key, value):
        return record_type(key) == b"keymeta" and read_vector(value, 12)[0].count(b"/") == 3
    at = next(i for i, (k, v) in enumerate(records) if three_levels(k, v))
    out = list(records)
    out[at] = (out[at][0], change(out[at][1]))
    return out


def origin(change):
    return lambda value: keymeta_origin(value, change)


def with_creation_time(value, time):
    """A "walletdescriptor" value with another creation time (the 64-bit
    field before the three range fields)."""
    return value[:-20] + struct.pack("<Q", time) + value[-12:]


def swap_first_values(records, kind):
    """The records with the values of the first two of type `kind`
    exchanged."""
    at = [i for i, (k, v) in enumerate(records) if record_type(k) == kind][:2]
    check(len(at) == 2, f"fewer than two {kind} records")
    out = list(records)
    (a_key, a_value), (b_key, b_value) = out[at[0]], out[at[1]]
    out[at[0]], out[at[1]] = (a_key, b_value), (b_key, a_value)
    return out


def variants(wallets):
    # Small wallets of each kind as the bases.
    legacy, desc = wallets["tool_legacy"], wallets["desc"]
    encrypted = wallets["legacy_encrypted"]
    desc_of = [(k, v) for k, v in desc if record_type(k) == b"walletdescriptor"]
    pubkey = next(k for k, v in legacy if record_type(k) == b"key")[4:]
    out = {
        # Record types no wallet of today writes.
        "defaultkey": legacy + [(key_of(b"defaultkey"), pubkey)],
        "defaultkey_invalid": legacy + [(key_of(b"defaultkey"), b"\x21\x05" + b"\x11" * 32)],
        "wkey": legacy + [(key_of(b"wkey", pubkey), b"\x00")],
        "acentry_settings": legacy + [(key_of(b"acentry", b"\x00" * 12), b"\x00" * 8),
                                     (key_of(b"settings"), b"\x00")],
        "unknown_type": legacy + [(key_of(b"futurerecord"), b"\x01")],
        # An older client's version: written anew after the load; an
        # encrypted wallet of 0.4 or 0.5 is rewritten first.
        "version_old": legacy + [(key_of(b"version"), struct.pack("<i", 169900))],
        "encrypted_version_40000": encrypted + [(key_of(b"version"), struct.pack("<i", 40000))],
        # Keys that do not check.
        "key_pubkey_invalid": replace_first(
            legacy, b"key", lambda k, v: [(k[:5] + b"\x05" + k[6:], v)]),
        "key_hash_wrong": replace_first(legacy, b"key", lambda k, v: [(k, flip_last(v))]),
        "ckey_checksum_wrong": replace_first(encrypted, b"ckey", lambda k, v: [(k, flip_last(v))]),
        "ckey_pubkey_invalid": replace_first(
            encrypted, b"ckey", lambda k, v: [(k[:6] + b"\x05" + k[7:], v)]),
        # Key metadata: one missing (the first key time is then unknown),
        # and HD paths the chains never give.
        "keymeta_missing": replace_first(legacy, b"keymeta", lambda k, v: []),
        "keymeta_path_index0": replace_hd_keymeta(legacy, origin(lambda p: [0x80000005] + p[1:])),
        "keymeta_path_index1": replace_hd_keymeta(
            legacy, origin(lambda p: p[:1] + [0x80000007] + p[2:])),
        "keymeta_path_unhardened": replace_hd_keymeta(legacy, origin(lambda p: p[:2] + [5])),
        "keymeta_path_short": replace_hd_keymeta(legacy, origin(lambda p: p[:2])),
        "flags_unknown": replace_first(
            legacy, b"flags", lambda k, v: [(k, struct.pack("<Q", 1 << 40))]),
        # Descriptor records against each other.
        "descriptor_in_legacy": legacy + desc_of[:1],
        "descriptor_range_reversed": replace_first(
            desc, b"walletdescriptor", lambda k, v: [(k, with_range(v, 5, 2))]),
        "cache_entry_short": replace_first(
            desc, b"walletdescriptorcache", lambda k, v: [(k, compact_size(73) + v[1:-1])]),
        "keymeta_text_invalid": replace_hd_keymeta(
            legacy, lambda v: keymeta_without_origin(v, b"m/0'/x'/1")),
        "descriptor_ckey_pubkey_invalid": replace_first(
            wallets["desc_encrypted"], b"walletdescriptorckey",
            lambda k, v: [(k[:54] + b"\x05" + k[55:], v)]),
        "descriptor_ckey_elsewhere": replace_first(
            wallets["desc_encrypted"], b"walletdescriptorckey",
            lambda k, v: [(k[:21] + bytes([k[21] ^ 1]) + k[22:], v)]),
        # Transactions under another id than their own (what a crash between
        # a rewrite and an erase leaves), alone and beside their records.
        "tx_rekeyed": rekeyed(encrypted, False),
        "tx_stored_twice": rekeyed(encrypted, True),
        "cache_digest_wrong": replace_first(
            wallets["desc_encrypted"], b"walletdescriptorcachedigest",
            lambda k, v: [(k, flip_last(v))]),
        "active_spk_twice": replace_first(
            desc, b"activeexternalspk", lambda k, v: [(k, v), (k + b"\x00", v)]),
        "active_spk_unknown": replace_first(
            desc, b"activeexternalspk", lambda k, v: [(k, flip_last(v))]),
        # Records that read whole with a value the loader refuses: an MWEB
        # scan secret that is no key (its 32 bytes at offset 37 of a
        # version 4 chain), an output type past the last, an active
        # descriptor of another type, a creation time above the signed range.
        "hdchain_mweb_secret_zero": replace_first(
            legacy, b"hdchain", lambda k, v: [(k, v[:37] + b"\x00" * 32 + v[69:])]),
        "active_spk_type_unknown": replace_first(
            desc, b"activeexternalspk", lambda k, v: [(k[:-1] + b"\x7f", v)]),
        "active_spk_type_other": swap_first_values(desc, b"activeexternalspk"),
        "descriptor_creation_time_huge": replace_first(
            desc, b"walletdescriptor", lambda k, v: [(k, with_creation_time(v, 1 << 63))]),
        "descriptor_key_elsewhere": replace_first(
            desc, b"walletdescriptorkey",
            lambda k, v: [(k[:20] + bytes([k[20] ^ 1]) + k[21:], v)]),
    }
    return out


# The file tests read a file's first page: one wallet of each format.
FILE_TEST_WALLETS = ("desc", "legacy_mweb")
SMALL_TEXT = 16384


def write_seeds(maker, seeds):
    types = record_type_names()
    readers_seen = set()
    for name, path in sorted(maker.files.items()):
        with open(path, "rb") as f:
            head = f.read(4096)
        sqlite_file = head.startswith(b"SQLite format 3\x00")
        records = seed_records(read_records(path))
        loaded = wallet_load_input(records)
        seeds.write("wallet_load_records", name, loaded)
        seeds.write("wallet_load_records_bdb", name, loaded)
        for sequence, steps in OP_SEQUENCES.items():
            seeds.write("wallet_bdb_ops", f"{name}_{sequence}", ops_input(loaded, steps))
        seeds.write("wallet_read_key_value", name, read_key_value_input(records, types))
        if sqlite_file:
            whole = sqlite_copy_with_seed_rounds(path, read_records(path),
                                                 os.path.join(maker.workdir, name + ".sqlite"))
            seeds.write("wallet_sqlite_file", name, whole)
            for sequence, steps in OP_SEQUENCES.items():
                seeds.write("wallet_sqlite_ops", f"{name}_{sequence}", ops_input(whole, steps))
            # The header page alone: an even first byte, so no padding.
            if name in FILE_TEST_WALLETS:
                seeds.write("wallet_file_tests", f"{name}_head", head[:512])
        else:
            if name in FILE_TEST_WALLETS:
                seeds.write("wallet_file_tests", f"{name}_head", head)
            main, salvage = salvage_texts(path)
            seeds.write("wallet_salvage_text", f"{name}_main", main)
            # The whole file's salvage repeats the records: of small files.
            if salvage and len(main) < SMALL_TEXT:
                seeds.write("wallet_salvage_text", f"{name}_salvage", salvage)
        seeds.write("wallet_record_dump", name, maker.record_dump(name))
        # A few values of each record type for its reader, once per wallet
        # kind's form of the record.
        for key, value in records:
            for reader, part in RECORD_READERS.get(record_type(key), []):
                data = part(value)
                tag = (reader, record_type(key), len(data))
                if tag in readers_seen:
                    continue
                readers_seen.add(tag)
                seeds.write("wallet_records",
                            f"{name}_{record_type(key).decode()}_{reader}_{len(data)}",
                            bytes([reader]) + data)
    for name, text in maker.dumps.items():
        seeds.write("wallet_dump_read", name, text.encode())
    wallets = {n: seed_records(read_records(p)) for n, p in maker.files.items()}
    for name, records in variants(wallets).items():
        for target in ("wallet_load_records", "wallet_load_records_bdb"):
            seeds.write(target, f"variant_{name}", wallet_load_input(records))
    write_finding_seeds(seeds)


# Inputs the file targets stopped on, kept by hand as their seeds, and the
# stateful targets' seeds made from them: each file part followed by the
# calls that reached the fault (an MWEB address after the unlock, then a
# block paying the wallet's keys) or by the record-list target's first use.
FINDINGS = (
    ("wallet_sqlite_file", "pool_entry_in_two_pools", "wallet_sqlite_ops",
     [("UNLOCK", 0), ("NEW_ADDRESS", 3), ("PAY_BLOCK", EVERY_SCRIPT)]),
    ("wallet_load_records", "pool_retire_after_refused_reserve", "wallet_bdb_ops", FIRST_USE),
)


def write_finding_seeds(seeds):
    for source, name, target, steps in FINDINGS:
        with open(os.path.join(seeds.corpus, source, name), "rb") as f:
            seeds.write(target, f"finding_{name}", ops_input(f.read(), steps))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bindir", required=True, help="directory holding tarnvaled")
    parser.add_argument("--corpus", default=os.path.join(ROOT, "test", "fuzz", "corpus"))
    options = parser.parse_args()
    for tool in ("db5.3_dump", "openssl"):
        check(shutil.which(tool) is not None, f"{tool} is needed")
    workdir = tempfile.mkdtemp(prefix="tarnvale_seeds_")
    try:
        maker = Maker(os.path.abspath(options.bindir), workdir)
        maker.make_node_wallets()
        maker.make_tool_wallets()
        seeds = Seeds(options.corpus)
        seeds.clear()
        write_seeds(maker, seeds)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for target, count in seeds.written.items():
        print(f"{target}: {count} seeds")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
