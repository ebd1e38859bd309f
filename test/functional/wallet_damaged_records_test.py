#!/usr/bin/env python3
"""Wallet files a real regtest node made (a legacy wallet with a payment, a
watched address and a redeem script, the same encrypted, a descriptor
wallet and the same encrypted), copied with one record of each type
damaged: its value cut short by a byte, its first length field at the
largest a stream takes, its value replaced by another record's. Each copy is
written in both formats (SQLite through its table "main", Berkeley DB
through db5.3_load) and offered to the running node: loadwallet refuses it
with the file named where a key, a key manager or its records are damaged
(or the flags, as a newer wallet's) and loads the others; the node serves
on and a loaded wallet beside them keeps its balance and details. The same
copies through tarnvale-wallet info: exit status 3 with the file named
exactly when the node refused, else 0; and salvage of the Berkeley DB ones
ends with 0 or 3, never by a signal.

Then records that each read alone but together describe what the key
managers cannot hold: a pool entry that claims two pools, one key in two
entries, an entry whose key is of another kind than its pool, an HD chain
counting fewer keys than its seed's keys, a descriptor range empty at its
last position. Each file is refused by the node, its log naming the record,
and by tarnvale-wallet info (exit status 3, the record named)."""

import os
import shutil
import struct

from test_framework.node import Test, check, create_wallet_file, wallet_tool
from test_framework.p2p import compact_size
from test_framework.rpc import RpcError
from test_framework.wallet_files import (read_records, record_type, write_records,
                                         write_records_bdb)

PASSPHRASE = "damaged records"

# Where the first length field of a record's value is (None: its layout
# starts with fixed-width fields).
VALUE_LENGTH_AT = {
    b"name": 0, b"purpose": 0, b"tx": 4, b"watchmeta": 12, b"key": 0, b"ckey": 0, b"mkey": 0,
    b"keymeta": 12, b"pool": 12, b"cscript": 0, b"destdata": 0, b"defaultkey": 0,
    b"bestblock": 4, b"bestblock_nomerkle": 4, b"walletdescriptor": 0,
    b"walletdescriptorcache": 0, b"walletdescriptorkey": 0, b"walletdescriptorckey": 0,
}
# A damage the reader notices in one of these leaves keys or key managers
# behind: the file is refused.
CRITICAL = {b"key", b"ckey", b"mkey", b"defaultkey", b"hdchain", b"activeexternalspk",
            b"activeinternalspk"}
# Read on their own, as absent when they do not decode.
READ_ALONE = {b"bestblock", b"bestblock_nomerkle", b"minversion", b"version"}


def with_length(value, at, n):
    """`value` with the CompactSize at `at` replaced by `n`."""
    first = value[at]
    width = 1 if first < 253 else {253: 3, 254: 5, 255: 9}[first]
    return value[:at] + compact_size(n) + value[at + width:]


def damages(records, key, value):
    """(name, damaged value, other changed records) of each damage the
    record's layout allows."""
    kind = record_type(key)
    out = []
    if value:
        out.append(("cut short by a byte", value[:-1], {}))
    if VALUE_LENGTH_AT.get(kind) is not None and VALUE_LENGTH_AT[kind] < len(value):
        out.append(("first length at its maximum",
                    with_length(value, VALUE_LENGTH_AT[kind], 0x02000000), {}))
    donor = b"\x0corderposnext" if kind == b"flags" else b"\x05flags"
    other = dict(records).get(donor)
    if other is not None and other != value:
        out.append(("the value of a record of another type", other, {}))
    if kind == b"walletdescriptorcache":
        # The cached key's header byte (after the length byte and 41 bytes)
        # of an uncompressed key, which 74 bytes cannot hold; and the same
        # with the descriptor's range empty, so that the load expands
        # nothing from the cache before it checks it.
        header = value[:42] + b"\x04" + value[43:]
        out.append(("an uncompressed key's header", header, {}))
        descriptor_key = b"\x10walletdescriptor" + key[22:54]
        descriptor = dict(records)[descriptor_key]
        out.append(("an uncompressed key's header, its descriptor's range empty", header,
                    {descriptor_key: descriptor[:-12] + struct.pack("<iii", 0, 0, 0)}))
    return out


def pool_index(key):
    return struct.unpack("<q", key[5:13])[0]


def decode_pool(value):
    """(head, pubkey, [internal, pre_split, mweb]) of a "pool" value."""
    length = value[12]
    return value[:12], value[13:13 + length], list(value[13 + length:16 + length])


def encode_pool(head, pubkey, flags):
    return head + bytes([len(pubkey)]) + pubkey + bytes(flags)


def key_of_path(records, path):
    """The public key whose "keymeta" holds the path text `path`."""
    for key, value in records:
        if record_type(key) != b"keymeta":
            continue
        length = value[12]
        if value[13:13 + length] == path.encode():
            return key[9:9 + key[8]]
    raise AssertionError(f"no key of path {path}")


def with_pool_entry(pick, change):
    """The records with the first pool entry `pick` takes (by its flags)
    changed by `change(records, pubkey, flags)`, which gives the new key
    and flags."""
    def apply(records):
        out, done = [], False
        for key, value in records:
            if not done and record_type(key) == b"pool":
                head, pubkey, flags = decode_pool(value)
                if pick(flags):
                    pubkey, flags = change(records, pubkey, flags)
                    value, done = encode_pool(head, pubkey, flags), True
            out.append((key, value))
        assert done, "no such pool entry"
        return out
    return apply


def receiving(flags):
    return flags == [0, 0, 0]


def change_entry(flags):
    return flags == [1, 0, 0]


def mweb_entry(flags):
    return flags == [0, 0, 1]


def set_flags(new_flags):
    return lambda records, pubkey, flags: (pubkey, new_flags)


def holding(path):
    return lambda records, pubkey, flags: (key_of_path(records, path), flags)


def duplicate_entry(records):
    pools = [(pool_index(k), v) for k, v in records if record_type(k) == b"pool"]
    last = max(i for i, _ in pools)
    return records + [(b"\x04pool" + struct.pack("<q", last + 1), pools[0][1])]


def with_hdchain(offset, counter):
    """The hdchain record's counter at `offset` (4: receiving, 28: change,
    32: MWEB) set to `counter`."""
    def apply(records):
        return [(k, v[:offset] + struct.pack("<I", counter) + v[offset + 4:]
                 if record_type(k) == b"hdchain" else v) for k, v in records]
    return apply


def empty_range_at_the_end(records):
    """The first descriptor's next position and range at 2^31 - 1."""
    out, done = [], False
    for key, value in records:
        if not done and record_type(key) == b"walletdescriptor":
            value, done = value[:-12] + struct.pack("<iii", *([0x7fffffff] * 3)), True
        out.append((key, value))
    return out


# Each row: the source wallet, the change, what the refusal says, the
# record it names.
TOGETHER = [
    ("plain", with_pool_entry(mweb_entry, set_flags([1, 0, 1])),
     "claims two pools (internal and MWEB)", "pool"),
    ("enc", with_pool_entry(mweb_entry, set_flags([0x5d, 0, 1])),
     "claims two pools (internal and MWEB)", "pool"),
    ("plain", with_pool_entry(receiving, set_flags([1, 1, 0])),
     "claims two pools (pre-split and internal)", "pool"),
    ("plain", with_pool_entry(mweb_entry, set_flags([0, 1, 1])),
     "claims two pools (pre-split and MWEB)", "pool"),
    ("plain", duplicate_entry, "holds the key of keypool entry", "pool"),
    ("plain", with_pool_entry(mweb_entry, holding("m/0'/0'/0'")),
     "of the MWEB pool holds a receiving key (m/0'/0'/0')", "pool"),
    ("enc", with_pool_entry(change_entry, holding("x/0")),
     "of the change pool holds an MWEB key (x/0)", "pool"),
    ("plain", with_pool_entry(receiving, holding("s")), "of the receiving pool holds the HD seed",
     "pool"),
    ("plain", with_hdchain(4, 1), "counts 1 keys of its receiving chain", "hdchain"),
    ("plain", with_hdchain(28, 0), "counts 0 keys of its change chain", "hdchain"),
    ("enc", with_hdchain(32, 2), "counts 2 keys of its MWEB chain", "hdchain"),
    ("desc", empty_range_at_the_end, "has a range the wallet never writes", "walletdescriptor"),
]


def write_copy(walletdir, name, fmt, records):
    """A new wallet `name` below `walletdir` holding `records`, in `fmt`
    ("sqlite" or "bdb"); its data file's path."""
    os.makedirs(os.path.join(walletdir, name))
    path = os.path.join(walletdir, name, "wallet.dat")
    (write_records if fmt == "sqlite" else write_records_bdb)(path, records)
    return path


def expected(kind, damage, descriptors, fmt, damaged_value):
    """"corrupt", "newer" or "loads"."""
    if fmt == "bdb" and not damaged_value:
        # The library's cursor gives no record of an empty value.
        return "corrupt"
    if kind in READ_ALONE:
        return "loads"
    if kind in CRITICAL or kind.startswith(b"walletdescriptor"):
        return "corrupt"
    if kind == b"flags":
        if descriptors:
            # Without the descriptor bit the flags disagree with the managers.
            return "corrupt"
        return "loads" if damage == "the value of a record of another type" else "newer"
    # Any bytes after a length are a text or a script, or the record is
    # passed over with a warning: the keys are all there.
    return "loads"


class WalletDamagedRecordsTest(Test):
    time_limit = 280

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=3", "-listen=0"))
        self.walletdir = walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        for name in ("desc", "desc_enc"):
            create_wallet_file(self.binary, os.path.join(walletdir, name), "-descriptors",
                               "-keypool=3")
        rpc = self.track(node.start_with_rpc())
        rpc.createwallet("ref")
        rpc.createwallet("plain")
        rpc.createwallet(wallet_name="enc", passphrase=PASSPHRASE)
        rpc.loadwallet("desc")
        rpc.loadwallet("desc_enc")
        rpc.wallet("desc_enc").encryptwallet(PASSPHRASE)
        ref = rpc.wallet("ref")
        rpc.generatetoaddress(101, ref.getnewaddress())
        for name in ("plain", "enc", "desc", "desc_enc"):
            ref.sendtoaddress(rpc.wallet(name).getnewaddress("paid"), 1)
        watched = ref.getnewaddress()
        rpc.wallet("plain").importaddress(watched, "watched", False)
        redeem = "51" + "75" + "51"  # OP_1 OP_DROP OP_1
        rpc.wallet("plain").importaddress(redeem, "", False, True)
        rpc.generatetoaddress(1, ref.getnewaddress())
        for name in ("plain", "enc", "desc", "desc_enc"):
            rpc.unloadwallet(name)
        before = (ref.getwalletinfo(), ref.getbalances())

        # The first record of each type, of one wallet of each kind; of the
        # caches, of each wallet (an encrypted wallet's is checked by its
        # digest while it is locked).
        cases, seen = [], set()
        for source, descriptors in (("plain", False), ("enc", False), ("desc", True),
                                    ("desc_enc", True)):
            records = read_records(os.path.join(walletdir, source, "wallet.dat"))
            for key, value in records:
                kind = record_type(key)
                which = (source if kind == b"walletdescriptorcache" else descriptors, kind)
                if which in seen:
                    continue
                seen.add(which)
                for damage, damaged, others in damages(records, key, value):
                    changed = [(k, damaged if k == key else others.get(k, v))
                               for k, v in records]
                    cases.append((source, descriptors, kind, damage, damaged, changed))
        types = {kind for _, _, kind, _, _, _ in cases}
        check({b"key", b"ckey", b"mkey", b"hdchain", b"pool", b"keymeta", b"tx", b"name",
               b"watchs", b"cscript", b"walletdescriptor", b"walletdescriptorcache",
               b"walletdescriptorkey", b"walletdescriptorckey", b"walletdescriptorcachedigest",
               b"activeexternalspk", b"flags"} <= types, f"record types: {sorted(types)}")

        for n, (source, descriptors, kind, damage, damaged, records) in enumerate(cases):
            for fmt in ("sqlite", "bdb"):
                name = f"case{n}_{fmt}"
                what = f"{source} {kind.decode()} {damage} ({fmt})"
                path = write_copy(walletdir, name, fmt, records)
                if fmt == "bdb":
                    shutil.copytree(os.path.join(walletdir, name),
                                    os.path.join(walletdir, name + "_salvage"))
                want = expected(kind, damage, descriptors, fmt, damaged)
                info = wallet_tool(self.binary, "-regtest", f"-datadir={node.datadir}",
                                   f"-wallet={name}", "info")
                check(info.returncode >= 0, f"{what}: info ended by a signal: {info!r}")
                try:
                    rpc.loadwallet(name)
                    got = "loads"
                    rpc.unloadwallet(name)
                except RpcError as e:
                    check(e.code == -4 and f"Error loading {path}: " in e.message,
                          f"{what}: {e.message}")
                    got = "newer" if "requires newer version" in e.message else "corrupt"
                    check(got == "newer" or e.message.endswith("Wallet corrupted"),
                          f"{what}: {e.message}")
                check(got == want, f"{what}: {got}, {want} expected")
                if got == "loads":
                    check(info.returncode == 0, f"{what}: info {info!r}")
                else:
                    check(info.returncode == 3 and info.stderr.startswith("Error: ") and
                          os.path.dirname(path) in info.stderr, f"{what}: info {info!r}")
                if fmt == "bdb":
                    salvage = wallet_tool(self.binary, "-regtest", f"-datadir={node.datadir}",
                                          f"-wallet={name}_salvage", "salvage")
                    check(salvage.returncode in (0, 3), f"{what}: salvage {salvage!r}")
                    check(salvage.returncode == 0 or salvage.stderr.startswith("Error: "),
                          f"{what}: salvage {salvage!r}")
            # The node serves on; the wallet beside the copies is as it was.
            check((ref.getwalletinfo(), ref.getbalances()) == before,
                  f"after {source} {kind.decode()} {damage}: {ref.getwalletinfo()}")
        # Records refused together.
        for n, (source, change, reason, record) in enumerate(TOGETHER):
            records = change(read_records(os.path.join(walletdir, source, "wallet.dat")))
            for fmt in ("sqlite", "bdb"):
                name = f"together{n}_{fmt}"
                what = f"{source}: {reason} ({fmt})"
                write_copy(walletdir, name, fmt, records)
                info = wallet_tool(self.binary, "-regtest", f"-datadir={node.datadir}",
                                   f"-wallet={name}", "info")
                check(info.returncode == 3 and reason in info.stderr and
                      f"the record of type '{record}' does not load" in info.stderr,
                      f"{what}: info {info!r}")
                logged = len(node.read_log(whole=True))
                try:
                    rpc.loadwallet(name)
                    check(False, f"{what}: loaded")
                except RpcError as e:
                    check(e.code == -4 and e.message.endswith("Wallet corrupted"),
                          f"{what}: {e.message}")
                log = node.read_log(whole=True)[logged:]
                check(reason in log and f'a record of type "{record}" does not load' in log,
                      f"{what}: {log}")
        check(rpc.getblockcount() == 102, "the node still serves")
        check(rpc.listwallets() == ["ref"], f"{rpc.listwallets()}")
        log = node.read_log(whole=True)
        check('a record of type "walletdescriptorcache" does not load' in log and
              "without a compressed public key" in log, "the cache's reason")
        rpc.close()
        check(node.stop().returncode == 0, "the node did not stop cleanly")


if __name__ == "__main__":
    WalletDamagedRecordsTest().main()
