#!/usr/bin/env python3
"""The descriptor caches of an encrypted wallet on a real regtest node. The
wallet holds pkh(xprv/44h/1h/0h/{0,1}/*) and sh(wpkh(xprv/{2,3}h/*h)), all
active, and is encrypted by encryptwallet; its file is copied as it is and
as an older version wrote it (without the cache digests), each whole and
with one cached key changed: the chain code of the receive descriptor's
cached parent (behind hardened steps), or two keys of the hardened change
range changed so that their sum is kept.

A damaged copy with digests is refused at loadwallet ("Wallet corrupted").
An older copy loads and hands out no address until walletpassphrase; the
unlock of a damaged one unlocks and answers RPC_WALLET_ERROR naming the
descriptor and the entry, after which that descriptor refuses
getnewaddress, getrawchangeaddress and keypoolrefill while the rest of the
wallet receives, sends and signs. A sound older copy is checked at its first
unlock and hands out while locked after that; the sound wallet does
throughout, also across a restart of the node."""

import hashlib
import os

from test_framework import base58
from test_framework.descriptors import descsum_create
from test_framework.node import Test, check, create_wallet_file
from test_framework.rpc import expect_error
from test_framework.secp256k1 import N, P, parse_point, point_add, public_point, serialize_point
from test_framework.wallet_files import read_records, record_type, write_records

PASS = "cache check"
CORRUPTED = "Wallet corrupted"
PENDING = "Error: Please enter the wallet passphrase with walletpassphrase first: the cache of descriptor "
CACHE = b"walletdescriptorcache"
DIGEST = b"walletdescriptorcachedigest"
# Key of a cache record: the type, the descriptor id, the key index and, for
# a derived key, its position. Its value: a length byte, then depth (1),
# fingerprint (4), child number (4), chain code (32), key (33).
PARENT_KEY_SIZE = 1 + len(CACHE) + 32 + 4
CHAIN_CODE_AT = 1 + 9
KEY_AT = 1 + 41
# The version bytes of a regtest extended private key.
REGTEST_XPRV = bytes.fromhex("02378192")


def master_xprv(seed):
    """A master extended private key of the chain code and secret hashed from
    `seed`: depth 0, no parent, child 0."""
    secret = int.from_bytes(hashlib.sha256(b"secret" + seed).digest(), "big") % (N - 1) + 1
    chain_code = hashlib.sha256(b"chain code" + seed).digest()
    return base58.encode_check(REGTEST_XPRV + bytes(9) + chain_code + b"\0" +
                               secret.to_bytes(32, "big"))


def descriptor_ids(records):
    """The public text of each descriptor by its id."""
    return {k[17:49]: v[1:1 + v[0]].decode() for k, v in records
            if record_type(k) == b"walletdescriptor"}


def cache_entry(key, id_, position=None):
    if record_type(key) != CACHE or key[22:54] != id_:
        return False
    if position is None:
        return len(key) == PARENT_KEY_SIZE
    return len(key) == PARENT_KEY_SIZE + 4 and int.from_bytes(key[-4:], "little") == position


class WalletCacheCheckTest(Test):
    time_limit = 240

    def wallet_file(self, name):
        return os.path.join(self.walletdir, name, "wallet.dat")

    def copy(self, name, records):
        os.makedirs(os.path.join(self.walletdir, name))
        write_records(self.wallet_file(name), records)

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=5", "-listen=0", "-addresstype=legacy"))
        self.walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(self.walletdir)
        # Descriptor wallets only (SQLite): the wallet of the cases, and a
        # source of coins.
        for name in ("w", "source"):
            create_wallet_file(self.binary, os.path.join(self.walletdir, name), "-descriptors",
                               "-blank")
        rpc = self.track(node.start_with_rpc())
        rpc.loadwallet("source")
        source_xprv = master_xprv(b"source")
        made = rpc.wallet("source").importdescriptors([
            {"desc": descsum_create(f"pkh({source_xprv}/0/*)"), "active": True, "timestamp": "now"},
            {"desc": descsum_create(f"pkh({source_xprv}/1/*)"), "active": True, "internal": True,
             "timestamp": "now"}])
        check(all(r["success"] for r in made), f"importdescriptors: {made}")

        xprv = master_xprv(b"cases")
        rpc.loadwallet("w")
        w = rpc.wallet("w")
        made = w.importdescriptors([
            {"desc": descsum_create(f"pkh({xprv}/44h/1h/0h/0/*)"), "active": True, "timestamp": "now"},
            {"desc": descsum_create(f"pkh({xprv}/44h/1h/0h/1/*)"), "active": True, "internal": True,
             "timestamp": "now"},
            {"desc": descsum_create(f"sh(wpkh({xprv}/2h/*h))"), "active": True, "timestamp": "now"},
            {"desc": descsum_create(f"sh(wpkh({xprv}/3h/*h))"), "active": True, "internal": True,
             "timestamp": "now"}])
        check(all(r["success"] for r in made), f"importdescriptors: {made}")
        w.encryptwallet(PASS)
        # Locked after encryption: every type still hands out.
        for kind in ("legacy", "p2sh-segwit"):
            w.getnewaddress("", kind)
            w.getrawchangeaddress(kind)
        rpc.unloadwallet("w")

        records = read_records(self.wallet_file("w"))
        texts = descriptor_ids(records)
        check(sum(record_type(k) == DIGEST for k, _ in records) == 4, "a digest per descriptor")
        receive = next(i for i, t in texts.items() if t.startswith("pkh(") and "/0/*" in t)
        hardened_change = next(i for i, t in texts.items() if "/3'/*'" in t)
        old = [(k, v) for k, v in records if record_type(k) != DIGEST]

        def chain_code_flipped(records):
            return [(k, v[:CHAIN_CODE_AT + 5] + bytes([v[CHAIN_CODE_AT + 5] ^ 1]) +
                     v[CHAIN_CODE_AT + 6:]) if cache_entry(k, receive) else (k, v)
                    for k, v in records]

        def sum_kept(records):
            """Someone's key at position 1, at 2 what keeps the sum of the two."""
            values = dict(records)
            one = next(k for k in values if cache_entry(k, hardened_change, 1))
            two = next(k for k in values if cache_entry(k, hardened_change, 2))
            p1 = parse_point(values[one][KEY_AT:KEY_AT + 33])
            p2 = parse_point(values[two][KEY_AT:KEY_AT + 33])
            someone = public_point(0x42 * (2**248 // 0xff))
            rest = point_add(point_add(p1, p2), (someone[0], P - someone[1]))
            changed = {one: serialize_point(someone), two: serialize_point(rest)}
            return [(k, v[:KEY_AT] + changed[k] + v[KEY_AT + 33:]) if k in changed else (k, v)
                    for k, v in records]

        # Damage a digest can see: refused at load.
        for name, damage, text in (("chain", chain_code_flipped, texts[receive]),
                                   ("sum", sum_kept, texts[hardened_change])):
            self.copy(f"new_{name}", damage(records))
            path = self.wallet_file(f"new_{name}")
            error = expect_error(lambda: rpc.loadwallet(f"new_{name}"), -4)
            check(error.message == f"Wallet loading failed. Error loading {path}: {CORRUPTED}",
                  error.message)
            check(f"descriptor {text}: the cache differs from the one last checked against its keys"
                  in node.read_log(whole=True), f"new_{name}: no log line")
        check(rpc.listwallets() == ["source"], f"{rpc.listwallets()}")

        # Damage of an older file: found at the first unlock.
        rpc.generatetoaddress(101, rpc.wallet("source").getnewaddress())
        for name, damage, damaged_kind, internal, entry, text in (
                ("chain", chain_code_flipped, "legacy", False, "the cached parent key of key 0",
                 texts[receive]),
                ("sum", sum_kept, "p2sh-segwit", True, "the cached key at position",
                 texts[hardened_change])):
            self.copy(f"old_{name}", damage(old))
            rpc.loadwallet(f"old_{name}")
            wallet = rpc.wallet(f"old_{name}")
            for kind in ("legacy", "p2sh-segwit"):
                for ask in (lambda: wallet.getnewaddress("", kind),
                            lambda: wallet.getrawchangeaddress(kind)):
                    error = expect_error(ask, -12)
                    check(error.message.startswith(PENDING), error.message)
            error = expect_error(lambda: wallet.walletpassphrase(PASS, 600), -4)
            check(error.message.startswith("Error: The wallet is unlocked, but the cache of a "
                                           f"descriptor is damaged: descriptor {text}: {entry}"),
                  error.message)
            check(error.message.endswith(" is not derived from its keys. No address of such a "
                                         "descriptor is handed out."), error.message)
            check(wallet.getwalletinfo()["unlocked_until"] > 0, "the wallet is unlocked")
            refused = wallet.getrawchangeaddress if internal else \
                (lambda kind: wallet.getnewaddress("", kind))
            error = expect_error(lambda: refused(damaged_kind), -12)
            check(error.message.startswith(f"Error: descriptor {text}: {entry}") and
                  error.message.endswith(" is not derived from its keys; it hands out no addresses"),
                  error.message)
            error = expect_error(lambda: wallet.keypoolrefill(20), -4)
            check(text in error.message, error.message)
            # The rest of the wallet receives, signs and sends.
            sound_kind = "p2sh-segwit" if damaged_kind == "legacy" else "legacy"
            address = wallet.getnewaddress("", sound_kind)
            change = wallet.getrawchangeaddress("legacy" if internal else "p2sh-segwit")
            check(change != "", "a change address of a sound descriptor")
            legacy = wallet.getnewaddress("", "legacy") if damaged_kind != "legacy" else \
                wallet.getrawchangeaddress("legacy")
            check(wallet.signmessage(legacy, "m") != "", "signmessage")
            # The copies share their keys: the earlier copy's coins are seen too.
            before = wallet.getbalance()
            txid = rpc.wallet("source").sendtoaddress(address, 5)
            rpc.generatetoaddress(1, rpc.wallet("source").getnewaddress())
            check(wallet.getbalance() == before + 5, f"{wallet.getbalance()} after {before}")
            back = wallet.sendtoaddress(rpc.wallet("source").getnewaddress(), 1)
            check(len(back) == 64 and txid != back, "a send from the unlocked wallet")
            wallet.walletlock()
            rpc.unloadwallet(f"old_{name}")
            # The damaged descriptor's digest is not written: it is checked
            # again at the next unlock.
            digests = [k[28:60] for k, _ in read_records(self.wallet_file(f"old_{name}"))
                       if record_type(k) == DIGEST]
            check(len(digests) == 3 and (receive if name == "chain" else hardened_change)
                  not in digests, f"old_{name}: digests of {len(digests)}")

        # A sound older file: checked at its first unlock, then like a new one.
        self.copy("old", old)
        rpc.loadwallet("old")
        wallet = rpc.wallet("old")
        expect_error(lambda: wallet.getnewaddress(), -12)
        check(wallet.walletpassphrase(PASS, 600) is None, "a sound unlock answers nothing")
        wallet.getnewaddress()
        wallet.walletlock()
        rpc.unloadwallet("old")
        check(sum(record_type(k) == DIGEST for k, _ in read_records(self.wallet_file("old"))) == 4,
              "the first unlock wrote the digests")

        # The sound wallets across a restart of the node: they hand out while
        # locked, unlock without a word and hand out again.
        rpc.close()
        check(node.stop().returncode == 0, "the node did not stop cleanly")
        rpc = self.track(node.start_with_rpc())
        for name in ("w", "old"):
            rpc.loadwallet(name)
            wallet = rpc.wallet(name)
            for kind in ("legacy", "p2sh-segwit"):
                wallet.getnewaddress("", kind)
                wallet.getrawchangeaddress(kind)
            check(wallet.walletpassphrase(PASS, 600) is None, f"{name}: unlock")
            for kind in ("legacy", "p2sh-segwit"):
                check(wallet.signmessage(wallet.getnewaddress("", "legacy"), "m") != "", "sign")
                wallet.getrawchangeaddress(kind)
            wallet.walletlock()
        rpc.close()
        check(node.stop().returncode == 0, "the node did not stop cleanly")


if __name__ == "__main__":
    WalletCacheCheckTest().main()
