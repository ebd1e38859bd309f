#!/usr/bin/env python3
"""Damaged wallet files on a real regtest node: loadwallet refuses each with
its error (or, for a key pool entry without a key, loads with a warning)
and the node keeps serving; nothing in a file ends the node. The files are
copies of wallets the node made, changed as a damaged disk would: one byte
of a cached extended key (off the curve, or of the chain code of the receive
or the change descriptor's cached key), the range end of a descriptor record, an SQLite
file whose records come as encrypted key, plain key, master key, and a key
pool entry holding an empty public key."""

import os
import struct

from test_framework.descriptors import descsum_create
from test_framework.node import Test, check, create_wallet_file
from test_framework.rpc import expect_error
from test_framework.wallet_files import read_records, record_type, write_records

CORRUPTED = "Wallet corrupted"


class WalletDamagedFilesTest(Test):
    time_limit = 240

    def wallet_file(self, name):
        return os.path.join(self.walletdir, name, "wallet.dat")

    def change_records(self, name, copy, change):
        """The wallet `copy`: the records of wallet `name` as `change` gives
        them back, in an SQLite file."""
        os.makedirs(os.path.join(self.walletdir, copy))
        write_records(self.wallet_file(copy), change(read_records(self.wallet_file(name))))

    def expect_refused(self, name, text):
        path = self.wallet_file(name)
        error = expect_error(lambda: self.rpc.loadwallet(name), -4)
        check(error.message == f"Wallet loading failed. Error loading {path}: {CORRUPTED}", f"{name}: {error.message}")
        check(name not in self.rpc.listwallets(), f"{name} is loaded")
        check(text in self.node_.read_log(whole=True), f"{name}: no '{text}' in the log")
        # The node serves on.
        check(self.rpc.getblockcount() == 0, "getblockcount after a refused wallet")

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=5", "-listen=0"))
        self.node_ = node
        self.walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(self.walletdir)
        create_wallet_file(self.binary, os.path.join(self.walletdir, "d"), "-descriptors",
                           "-blank")
        rpc = self.track(node.start_with_rpc())
        self.rpc = rpc

        # A descriptor wallet with active ranged receive and change
        # descriptors, whose parent keys are cached; a plain and an encrypted
        # legacy wallet.
        rpc.createwallet("plain")
        rpc.createwallet(wallet_name="enc", passphrase="pass")
        plain = rpc.wallet("plain")
        dump = os.path.join(self.tmpdir, "dump")
        plain.dumpwallet(dump)
        with open(dump) as f:
            xprv = next(l for l in f if l.startswith("# extended private masterkey: ")).split()[-1]
        rpc.loadwallet("d")
        result = rpc.wallet("d").importdescriptors([
            {"desc": descsum_create(f"wpkh({xprv}/0/*)"), "active": True, "timestamp": "now"},
            {"desc": descsum_create(f"wpkh({xprv}/84h/1h/0h/1/*)"), "active": True,
             "internal": True, "timestamp": "now"}])
        check(all(r["success"] for r in result), f"importdescriptors: {result}")
        for name in ("d", "plain", "enc"):
            rpc.unloadwallet(name)

        # One byte of the cached parent key: its first byte no longer that
        # of a compressed key.
        def damage_xpub(records):
            out = []
            for key, value in records:
                if record_type(key) == b"walletdescriptorcache" and len(key) == 1 + 21 + 32 + 4:
                    check(len(value) == 75, f"cache entry of {len(value)} bytes")
                    value = value[:42] + b"\x05" + value[43:]
                out.append((key, value))
            return out

        # The descriptor's range end (its record's last four bytes) 2^31 - 1.
        def damage_range(records):
            return [(k, v[:-4] + struct.pack("<i", 0x7FFFFFFF))
                    if record_type(k) == b"walletdescriptor" else (k, v) for k, v in records]

        self.change_records("d", "d_xpub", damage_xpub)
        self.expect_refused("d_xpub", "Error: Unable to expand wallet descriptor from cache")
        # One bit of the chain code of the active receive (no hardened step)
        # or change (hardened steps from the private key) descriptor's cached
        # parent key: every address would be one whose key nobody holds. The
        # load names the descriptor.
        records = read_records(self.wallet_file("d"))
        texts = {k[17:49]: v[1:1 + v[0]].decode() for k, v in records
                 if record_type(k) == b"walletdescriptor"}
        for side in ("external", "internal"):
            active = next(v for k, v in records
                          if record_type(k) == f"active{side}spk".encode() and k[-1] == 2)

            def damage_chain_code(records, active=active):
                out = []
                for key, value in records:
                    if (record_type(key) == b"walletdescriptorcache" and key[22:54] == active
                            and len(key) == 1 + 21 + 32 + 4):
                        value = value[:20] + bytes([value[20] ^ 1]) + value[21:]
                    out.append((key, value))
                return out

            self.change_records("d", f"d_chain_{side}", damage_chain_code)
            self.expect_refused(f"d_chain_{side}", f"descriptor {texts[active]}: the cached "
                                                   "parent key of key 0 is not derived")
        self.change_records("d", "d_range", damage_range)
        self.expect_refused("d_range", "has a range the wallet never writes (positions 0 to "
                                       "2147483647")

        # The encrypted wallet's keys, one plain key of the other wallet,
        # then its master key and the rest.
        plain_records = read_records(self.wallet_file("plain"))
        plain_key = next((k, v) for k, v in plain_records if record_type(k) == b"key")

        def mix_keys(records):
            ckeys = [r for r in records if record_type(r[0]) == b"ckey"]
            mkeys = [r for r in records if record_type(r[0]) == b"mkey"]
            rest = [r for r in records if r not in ckeys and r not in mkeys]
            check(ckeys and mkeys, "the encrypted wallet's records")
            return ckeys + [plain_key] + mkeys + rest

        self.change_records("enc", "mixed", mix_keys)
        self.expect_refused("mixed", "plain and encrypted keys in one wallet")

        # A pool entry holding an empty public key: loaded without it.
        def empty_pool_key(records):
            out, done = [], False
            for key, value in records:
                if record_type(key) == b"pool" and not done:
                    # version (4), time (8), then the public key
                    length = value[12]
                    value = value[:12] + b"\x00" + value[13 + length:]
                    done = True
                out.append((key, value))
            check(done, "no pool record")
            return out

        rpc.loadwallet("plain")
        before = rpc.wallet("plain").getwalletinfo()["keypoolsize"]
        rpc.unloadwallet("plain")
        self.change_records("plain", "pool", empty_pool_key)
        loaded = rpc.loadwallet("pool")
        check("All keys read correctly" in loaded["warning"], f"{loaded}")
        info = rpc.wallet("pool").getwalletinfo()
        check(info["keypoolsize"] + info.get("keypoolsize_hd_internal", 0) >= 0 and
              info["keypoololdest"] > 0, f"{info}")
        check(info["keypoolsize"] <= before, f"{info} after {before}")
        check(rpc.wallet("pool").getnewaddress() != "", "an address from the loaded wallet")

        check(rpc.getblockcount() == 0, "the node still serves")
        rpc.close()
        check(node.stop().returncode == 0, "the node did not stop cleanly")


if __name__ == "__main__":
    WalletDamagedFilesTest().main()
