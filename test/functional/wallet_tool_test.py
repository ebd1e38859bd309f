#!/usr/bin/env python3
"""tarnvale-wallet over wallets a real node made and used: a legacy wallet
(Berkeley DB) and a descriptor wallet (SQLite, made by the tool), each plain
and encrypted, with canonical coins, MWEB coins (the legacy wallets: a
descriptor wallet hands out no MWEB address), labels and history.

While the node has them loaded, info, dump and salvage are refused as in
use and the node's wallets go on unharmed. Once the node has stopped: info
says what getwalletinfo said; info and dump leave every file of the wallet as it was;
the dump is private to its owner, holds the encrypted keys encrypted and
never replaces a file; createfromdump into the same format gives a file
whose dump is the same text, and into the other format a wallet the node
loads with the same balances, transactions, labels, address details and
unspent coins as the original."""

import os
import stat

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, create_wallet_file, wallet_tool, wallet_tool_info
from test_framework.wallet_files import tree_hashes

PASSPHRASE = "tool test passphrase"
# Name, made by, encrypted.
WALLETS = [("legacy", "node", False), ("legacy_enc", "node", True), ("desc", "tool", False),
           ("desc_enc", "tool", True)]
OTHER_FORMAT = {"bdb": "sqlite", "sqlite": "bdb"}


def record_types(dump_path):
    """The record types of a dump's record lines."""
    types = set()
    with open(dump_path) as f:
        lines = f.read().splitlines()
    for line in lines[2:-1]:
        key = bytes.fromhex(line.split(",")[0])
        types.add(key[1:1 + key[0]].decode())
    return types


class WalletToolTest(Test):
    time_limit = 300

    def tool(self, *args):
        return wallet_tool(self.binary, "-regtest", f"-datadir={self.node_.datadir}", *args)

    def state(self, name):
        """What two copies of a wallet must agree on."""
        w = self.rpc.wallet(name)
        addresses = set()
        for purpose in ("receive", "send"):
            for label in w.listlabels(purpose):
                addresses |= set(w.getaddressesbylabel(label))
        for entry in w.listreceivedbyaddress(0, True, True):
            addresses.add(entry["address"])
        return {
            "balances": w.getbalances(),
            "transactions": w.listtransactions("*", 100000, 0, True),
            "labels": w.listlabels(),
            "addresses": {a: w.getaddressinfo(a) for a in sorted(addresses)},
            "unspent": sorted(w.listunspent(0), key=repr),
        }

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=5", "-listen=0"))
        self.node_ = node
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        for name, maker, _ in WALLETS:
            if maker == "tool":
                create_wallet_file(self.binary, os.path.join(walletdir, name), "-descriptors",
                                   "-keypool=5")
        rpc = self.track(node.start_with_rpc())
        self.rpc = rpc
        rpc.createwallet("legacy")
        rpc.createwallet(wallet_name="legacy_enc", passphrase=PASSPHRASE)
        rpc.loadwallet("desc")
        rpc.loadwallet("desc_enc")
        rpc.wallet("desc_enc").encryptwallet(PASSPHRASE)
        for name in ("legacy_enc", "desc_enc"):
            rpc.wallet(name).walletpassphrase(PASSPHRASE, 600)
        legacy, legacy_enc = rpc.wallet("legacy"), rpc.wallet("legacy_enc")
        desc, desc_enc = rpc.wallet("desc"), rpc.wallet("desc_enc")

        # History: coinbases, then past the extension block's activation
        # (432) peg-ins, payments between the wallets and a payment inside
        # the extension block.
        rpc.generatetoaddress(110, legacy.getnewaddress("mined"))
        rpc.generatetodescriptor(326, OP_TRUE_DESCRIPTOR)
        legacy.sendtoaddress(legacy.getnewaddress("hidden", "mweb"), 3)
        legacy.sendtoaddress(legacy_enc.getnewaddress("enc hidden", "mweb"), 5)
        legacy.sendtoaddress(desc.getnewaddress("from legacy"), 2)
        legacy.sendtoaddress(desc.getnewaddress("p2sh", "p2sh-segwit"), 1.5)
        legacy.sendtoaddress(desc_enc.getnewaddress("old style", "legacy"), 1)
        legacy.sendtoaddress(legacy_enc.getnewaddress("plain"), 4)
        legacy.setlabel(legacy.getnewaddress(), "relabelled")
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        desc.sendtoaddress(legacy.getnewaddress("back"), 0.5)
        legacy_enc.sendtoaddress(legacy.getnewaddress("hidden 2", "mweb"), 1)
        desc_enc.sendtoaddress(desc.getnewaddress("between"), 0.25)
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        for name in ("legacy_enc", "desc_enc"):
            rpc.wallet(name).walletlock()
        check(legacy_enc.getbalances()["mine"]["trusted"] > 0, f"{legacy_enc.getbalances()}")
        check(any(u.get("address", "").startswith("tmweb1") for u in legacy_enc.listunspent()),
              f"no MWEB coin: {legacy_enc.listunspent()}")

        infos = {name: rpc.wallet(name).getwalletinfo() for name, _, _ in WALLETS}
        states = {name: self.state(name) for name, _, _ in WALLETS}
        paths = {name: os.path.join(walletdir, name) for name, _, _ in WALLETS}

        # Loaded: refused as in use, by the lock of its format, and the
        # node's wallet goes on.
        for name, _, _ in WALLETS:
            dumpfile = os.path.join(self.tmpdir, f"{name}-in-use.dump")
            for command in (["info"], [f"-dumpfile={dumpfile}", "dump"], ["salvage"]):
                result = self.tool(f"-wallet={name}", *command)
                if command == ["salvage"] and infos[name]["format"] == "sqlite":
                    check(result.returncode == 1 and "SQLite" in result.stderr, f"{result!r}")
                    continue
                lock = ".walletlock" if infos[name]["format"] == "bdb" else "SQLite file"
                check(result.returncode == 2 and "is in use" in result.stderr and
                      lock in result.stderr, f"{name} {command}: {result!r}")
            check(not os.path.exists(dumpfile), f"{name}: a dump was written")
            check(self.state(name) == states[name], f"{name} changed under the refused tool")
        legacy.getnewaddress()
        states["legacy"] = self.state("legacy")
        infos["legacy"] = legacy.getwalletinfo()

        # The node's stop flushes every wallet with its best block.
        tip = rpc.getbestblockhash()
        rpc.close()
        check(node.stop().returncode == 0, "the first stop")

        # info against getwalletinfo; info and dump change no file.
        for name, _, encrypted in WALLETS:
            before = tree_hashes(paths[name])
            info = wallet_tool_info(self.binary, paths[name])
            node_info = infos[name]
            expected = {
                "Format": node_info["format"],
                "Kind": "descriptors" if node_info["descriptors"] else "legacy",
                "Version": str(node_info["walletversion"]),
                "Encrypted": "yes" if "unlocked_until" in node_info else "no",
                "HD": "yes" if node_info["descriptors"] or "hdseedid" in node_info else "no",
                "Private keys": "enabled" if node_info["private_keys_enabled"] else "disabled",
                "Keypool": str(node_info["keypoolsize"]),
                "Keypool internal": str(node_info["keypoolsize_hd_internal"]),
                "Transactions": str(node_info["txcount"]),
                "Address book": str(len(states[name]["addresses"])),
                "Best block": tip,
            }
            got = {k: info.get(k) for k in expected}
            check(got == expected, f"{name}: info {info}, expected {expected}")
            check(info["Encrypted"] == ("yes" if encrypted else "no"), f"{name}: {info}")

            dumpfile = os.path.join(self.tmpdir, f"{name}.dump")
            result = self.tool(f"-wallet={name}", f"-dumpfile={dumpfile}", "dump")
            check(result.returncode == 0, f"{name}: dump {result!r}")
            check(stat.S_IMODE(os.stat(dumpfile).st_mode) == 0o600,
                  f"{name}: dump mode {oct(os.stat(dumpfile).st_mode)}")
            with open(dumpfile, "rb") as f:
                dumped = f.read()
            again = self.tool(f"-wallet={name}", f"-dumpfile={dumpfile}", "dump")
            check(again.returncode == 1 and "exists already" in again.stderr, f"{again!r}")
            with open(dumpfile, "rb") as f:
                check(f.read() == dumped, f"{name}: the existing dump was changed")
            check(tree_hashes(paths[name]) == before, f"{name}: info or dump changed its files")

            types = record_types(dumpfile)
            plain_keys = {"key", "walletdescriptorkey"} & types
            if encrypted:
                check(not plain_keys and "mkey" in types, f"{name}: record types {types}")
            else:
                check(plain_keys and "mkey" not in types, f"{name}: record types {types}")

            # Into the same format: the same records; into the other: the
            # same wallet.
            fmt = node_info["format"]
            for copy, copy_format in ((f"{name}_same", fmt), (f"{name}_other", OTHER_FORMAT[fmt])):
                result = self.tool(f"-wallet={copy}", f"-dumpfile={dumpfile}",
                                   f"-format={copy_format}", "createfromdump")
                check(result.returncode == 0 and f"Format: {copy_format}" in result.stdout,
                      f"{copy}: {result!r}")
            redump = os.path.join(self.tmpdir, f"{name}_same.dump")
            result = self.tool(f"-wallet={name}_same", f"-dumpfile={redump}", "dump")
            with open(redump, "rb") as f:
                check(result.returncode == 0 and f.read() == dumped,
                      f"{name}: the same format's dump differs")
            refused = self.tool(f"-wallet={name}_same", f"-dumpfile={dumpfile}", "createfromdump")
            check(refused.returncode == 1 and "exists already" in refused.stderr, f"{refused!r}")

        rpc = self.track(node.start_with_rpc())
        self.rpc = rpc
        for name, _, encrypted in WALLETS:
            rpc.loadwallet(name)
            check(self.state(name) == states[name], f"{name} changed")
            for copy in (f"{name}_same", f"{name}_other"):
                rpc.loadwallet(copy)
                info = rpc.wallet(copy).getwalletinfo()
                check(info["descriptors"] == infos[name]["descriptors"], f"{copy}: {info}")
                check(self.state(copy) == states[name], f"{copy} differs from {name}")
                if encrypted:
                    w = rpc.wallet(copy)
                    w.walletpassphrase(PASSPHRASE, 60)
                    address = w.getnewaddress("after", "legacy")
                    signature = w.signmessage(address, "the copy signs")
                    check(rpc.verifymessage(address, signature, "the copy signs"), f"{copy}")
                    w.walletlock()

        for client in self.closing:
            client.close()
        check(node.stop().returncode == 0, "stopped")


if __name__ == "__main__":
    WalletToolTest().main()
