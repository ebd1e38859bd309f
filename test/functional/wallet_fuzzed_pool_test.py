#!/usr/bin/env python3
"""The wallet file the file fuzzer found, test/data/
wallet_pool_entry_in_two_pools.sqlite: an encrypted legacy wallet (the
fuzz seeds' passphrase "fuzz") whose pool entry 3 claims the change pool by
its internal flag (0x5d) and the MWEB pool by its MWEB flag. A running
regtest node refuses it at loadwallet, naming the pool record, and so does
tarnvale-wallet info; the node serves on. The same file with that one byte
cleared loads and is used as a user would: the passphrase, a receiving
address of every type (bech32m, which a legacy wallet does not give, is
refused with its reason), change addresses, then a payment from another
wallet to those addresses and to every key still in its pools, mined. Each
call answers, and the node runs on and stops cleanly."""

import os
import shutil
import sqlite3
import struct

from test_framework.address import REGTEST
from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, wallet_tool
from test_framework.ripemd160 import hash160
from test_framework.rpc import RpcError

FINDING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data",
                       "wallet_pool_entry_in_two_pools.sqlite")
POOL_KEY = b"\x04pool" + struct.pack("<q", 3)


def pool_keys(path):
    """The public key of every pool entry of the SQLite wallet at `path`."""
    db = sqlite3.connect(path)
    try:
        rows = db.execute("SELECT key, value FROM main").fetchall()
    finally:
        db.close()
    keys = []
    for key, value in rows:
        if key[:5] != b"\x04pool":
            continue
        # Stream version, time, then the key with its length byte.
        keys.append(bytes(value[13:13 + value[12]]))
    return keys


class WalletFuzzedPoolTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=3", "-listen=0"))
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        for name in ("fuzzed", "mended"):
            os.makedirs(os.path.join(walletdir, name))
            shutil.copyfile(FINDING, os.path.join(walletdir, name, "wallet.dat"))
        mended = os.path.join(walletdir, "mended", "wallet.dat")
        db = sqlite3.connect(mended)
        value = db.execute("SELECT value FROM main WHERE key = ?", (POOL_KEY,)).fetchone()[0]
        check(value[-3:] == b"\x5d\x00\x01", f"entry 3 ends {value[-3:].hex()}")
        db.execute("UPDATE main SET value = ? WHERE key = ?", (value[:-3] + b"\x00\x00\x01",
                                                             POOL_KEY))
        db.commit()
        db.close()
        # Read before the node opens the file, which it then holds.
        pooled = pool_keys(mended)
        check(len(pooled) == 5, f"{len(pooled)} pool entries")

        rpc = self.track(node.start_with_rpc())
        rpc.createwallet("payer")
        payer = rpc.wallet("payer")
        rpc.generatetoaddress(101, payer.getnewaddress())
        # The extension block is active from height 432.
        rpc.generatetodescriptor(335, OP_TRUE_DESCRIPTOR)

        # Refused, with the record named; the node serves on.
        try:
            rpc.loadwallet("fuzzed")
            check(False, "the fuzzed wallet loaded")
        except RpcError as e:
            check(e.code == -4 and e.message.endswith("Wallet corrupted"), e.message)
        log = node.read_log()
        check("keypool entry 3 claims two pools (internal and MWEB)" in log and
              'a record of type "pool" does not load' in log, "the refusal names the record")
        info = wallet_tool(self.binary, "-regtest", f"-datadir={node.datadir}", "-wallet=fuzzed",
                           "info")
        check(info.returncode == 3 and "the record of type 'pool' does not load" in info.stderr and
              "keypool entry 3 claims two pools" in info.stderr, f"info: {info!r}")
        check(rpc.getblockchaininfo()["blocks"] == 436, "the node serves on")

        # The mended file: the calls of a user after the load.
        rpc.loadwallet("mended")
        wallet = rpc.wallet("mended")
        wallet.walletpassphrase("fuzz", 600)
        addresses = {}
        for kind in ("legacy", "p2sh-segwit", "bech32", "mweb"):
            addresses[kind] = wallet.getnewaddress("", kind)
        try:
            wallet.getnewaddress("", "bech32m")
            check(False, "a legacy wallet gave a bech32m address")
        except RpcError as e:
            check(e.code == -5 and "bech32m" in e.message, f"bech32m: {e.message}")
        change = [wallet.getrawchangeaddress()]
        for kind in ("legacy", "p2sh-segwit", "bech32"):
            change.append(wallet.getrawchangeaddress(kind))
        check(addresses["mweb"].startswith("tmweb1"), f"{addresses}")

        # A payment to each address and to every key left in the pools, in
        # one block; the MWEB address gets a peg-in of its own.
        payments = {a: 0.5 for a in list(addresses.values())[:3] + change}
        for pubkey in pooled:
            payments[REGTEST.witness_address(0, hash160(pubkey))] = 0.25
            payments[REGTEST.key_hash_address(hash160(pubkey))] = 0.25
        payer.sendmany("", payments)
        payer.sendtoaddress(addresses["mweb"], 1)
        rpc.generatetoaddress(1, payer.getnewaddress())

        check(rpc.getblockchaininfo()["blocks"] == 437, "the node serves on")
        # The MWEB entry 4 was still pooled: its payment retired it.
        check("keypool index 4 removed" in node.read_log(), "the paid pool key retired")
        balances = wallet.getbalances()["mine"]
        paid = sum(payments.values()) + 1
        check(abs(balances["trusted"] - paid) < 1e-8, f"{balances}, {paid} paid")
        check(wallet.getreceivedbyaddress(addresses["mweb"]) == 1, "the peg-in arrived")
        check(wallet.getwalletinfo()["keypoolsize"] > 0, "the pool is refilled")
        wallet.walletlock()
        check(rpc.listwallets() == ["payer", "mended"], f"{rpc.listwallets()}")
        rpc.close()
        stopped = node.stop()
        check(stopped.returncode == 0, f"the node stopped with {stopped.returncode}")


if __name__ == "__main__":
    WalletFuzzedPoolTest().main()
