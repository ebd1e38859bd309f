#!/usr/bin/env python3
"""The wallet lifecycle commands on a real node: creating, loading and
unloading wallets with the start-up list in settings.json (a restart loads
exactly those), listing loaded wallets and the wallet directory, the wallet
endpoint, getwalletinfo's keys in order, upgrades and flags, the help of the
definitions, and each error code and text."""

import json
import os

from test_framework.node import Test, check
from test_framework.rpc import expect_error

NOT_LOADED = "Requested wallet does not exist or is not loaded"
NOT_SPECIFIED = ("Wallet file not specified (must request wallet RPC through "
                 "/wallet/<filename> uri-path).")
NONE_LOADED = ("No wallet is loaded. Load a wallet using loadwallet or create a new one with "
               "createwallet. (Note: A default wallet is no longer automatically created)")
INFO_KEYS = ["walletname", "walletversion", "format", "balance", "unconfirmed_balance",
             "immature_balance", "txcount", "keypoololdest", "keypoolsize", "hdseedid",
             "keypoolsize_hd_internal", "paytxfee", "private_keys_enabled", "avoid_reuse",
             "scanning", "descriptors"]
REUSE_CAVEAT = ("You need to rescan the blockchain in order to correctly mark used destinations "
                "in the past. Until this is done, some destinations may be considered unused, "
                "even if the opposite is the case.")


class WalletLifecycleRpcTest(Test):
    time_limit = 240

    def start(self, node, more=()):
        rpc = node.start_with_rpc(more)
        self.track(rpc)
        return rpc

    def stop(self, node, rpc):
        rpc.close()
        check(node.stop().returncode == 0, "node did not stop cleanly")

    def settings_wallets(self, node):
        with open(os.path.join(node.datadir, "regtest", "settings.json")) as f:
            return json.load(f).get("wallet")

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=20"))
        rpc = self.start(node)
        walletdir = os.path.join(node.datadir, "regtest", "wallets")

        # No wallet yet: the frame's answers on every endpoint.
        check(rpc.listwallets() == [], "wallets loaded at start")
        check(rpc.listwalletdir() == {"wallets": []}, f"{rpc.listwalletdir()}")
        expect_error(rpc.getwalletinfo, -18, NONE_LOADED)
        expect_error(rpc.wallet("").getwalletinfo, -18, NOT_LOADED)

        # Creation, its warnings and refusals, and the start-up list.
        created = rpc.createwallet(wallet_name="w1", load_on_startup=True)
        check(created == {"name": "w1", "warning": ""} and list(created) == ["name", "warning"],
              f"createwallet w1: {created}")
        check(rpc.createwallet(wallet_name="w2", passphrase="", load_on_startup=False) ==
              {"name": "w2", "warning":
               "Empty string given as passphrase, wallet will not be encrypted."}, "w2")
        rpc.createwallet("w3")
        rpc.createwallet("")
        for args, named, code, message in [
            (["w1"], {}, -4, "Wallet file verification failed. Failed to create database path "
             f"'{os.path.join(walletdir, 'w1')}'. Database already exists."),
            (["d"], {"descriptors": True}, -4, "Descriptor wallets not supported. "),
            (["p"], {"disable_private_keys": True, "passphrase": "x"}, -4,
             "Passphrase provided but private keys are disabled. A passphrase is only used to "
             "encrypt private keys, so cannot be used for wallets with private keys disabled."),
        ]:
            call = (lambda: rpc.call("createwallet", *args)) if not named else \
                (lambda: rpc.call("createwallet", wallet_name=args[0], **named))
            expect_error(call, code, message)
        check(self.settings_wallets(node) == ["w1"], f"{self.settings_wallets(node)}")
        check(rpc.listwallets() == ["w1", "w2", "w3", ""], f"{rpc.listwallets()}")
        names = sorted(w["name"] for w in rpc.listwalletdir()["wallets"])
        check(names == ["", "w1", "w2", "w3"], f"listwalletdir: {names}")

        # Several loaded: only the endpoint chooses.
        expect_error(rpc.getwalletinfo, -19, NOT_SPECIFIED)
        expect_error(rpc.wallet("nowhere").getwalletinfo, -18, NOT_LOADED)
        check(rpc.wallet("").getwalletinfo()["walletname"] == "", "default wallet")
        check(rpc.wallet("w3").getwalletinfo()["walletname"] == "w3", "w3")

        # getwalletinfo: keys in order on an unencrypted legacy wallet.
        info = rpc.wallet("w1").getwalletinfo()
        check(list(info) == INFO_KEYS, f"getwalletinfo keys: {list(info)}")
        check(info["format"] == "bdb" and info["keypoolsize"] == 20 and
              info["keypoolsize_hd_internal"] == 20 and info["scanning"] is False and
              info["walletversion"] == 210000 and info["txcount"] == 0, f"{info}")
        check(len(info["hdseedid"]) == 40, f"{info}")
        expect_error(lambda: rpc.wallet("w1").getwalletinfo(1), -1)

        # Unloading: by name or endpoint, not both.
        expect_error(lambda: rpc.wallet("w3").unloadwallet("w3"), -8,
                     "Both the RPC endpoint wallet and wallet_name parameter were provided (only "
                     "one allowed)")
        expect_error(rpc.unloadwallet, -1, "JSON value is not a string as expected")
        expect_error(lambda: rpc.unloadwallet("nowhere"), -18, NOT_LOADED)
        check(rpc.wallet("w3").unloadwallet() == {"warning": ""}, "unload w3")
        check(rpc.unloadwallet(wallet_name="w1", load_on_startup=False) == {"warning": ""}, "unload w1")
        check(self.settings_wallets(node) == [], f"{self.settings_wallets(node)}")
        check(rpc.loadwallet("w3", True) == {"name": "w3", "warning": ""}, "load w3")
        check(self.settings_wallets(node) == ["w3"], f"{self.settings_wallets(node)}")
        missing = os.path.join(walletdir, "nowhere")
        expect_error(lambda: rpc.loadwallet("nowhere"), -18,
                     "Wallet file verification failed. Failed to load database path "
                     f"'{missing}'. Path does not exist.")
        for call, start in [
            (lambda: rpc.loadwallet("w2"), "Wallet file verification failed. Refusing to load "
             "database. Data file"),
            (lambda: rpc.loadwallet("/etc"), "Wallet file verification failed. Invalid -wallet "
             "path '/etc'."),
            (lambda: rpc.createwallet("../x"), "Wallet file verification failed. Invalid -wallet "
             "path '../x'."),
        ]:
            error = expect_error(call, -4)
            check(error.message.startswith(start), error.message)
        # A NUL would cut the name short for the file system ("w3\0x" is "w3"
        # there): refused before anything is made, the NUL shown as "\0".
        for call, shown in [(lambda: rpc.createwallet("a\u0000b"), "a\\0b"),
                            (lambda: rpc.loadwallet("w3\u0000x"), "w3\\0x")]:
            expect_error(call, -4, f"Wallet file verification failed. Invalid wallet name "
                         f"'{shown}': a wallet name cannot hold a NUL character")
        expect_error(lambda: rpc.unloadwallet("w3\u0000x"), -18, NOT_LOADED)
        check(not os.path.exists(os.path.join(walletdir, "a")), "a directory was made")
        os.makedirs(os.path.join(walletdir, "empty"))
        expect_error(lambda: rpc.loadwallet("empty"), -18)
        check(rpc.listwallets() == ["w2", "", "w3"], f"{rpc.listwallets()}")

        # A restart loads exactly the start-up list.
        self.stop(node, rpc)
        rpc = self.start(node, ["-keypool=1000"])
        check(rpc.listwallets() == ["w3"], f"after restart: {rpc.listwallets()}")
        w3 = rpc.wallet("w3")
        # The default pool size, external and internal.
        rpc.createwallet("big")
        info = rpc.wallet("big").getwalletinfo()
        check((info["keypoolsize"], info["keypoolsize_hd_internal"]) == (1000, 1000), f"{info}")

        # Upgrades and flags.
        check(w3.upgradewallet() == {"wallet_name": "w3", "previous_version": 210000,
                                     "current_version": 210000, "result":
                                     "Already at latest version. Wallet version unchanged."},
              f"{w3.upgradewallet()}")
        check(list(w3.upgradewallet()) ==
              ["wallet_name", "previous_version", "current_version", "result"], "upgrade keys")
        check(w3.upgradewallet(169900) == {"wallet_name": "w3", "previous_version": 210000,
                                           "current_version": 210000,
                                           "error": "Cannot downgrade wallet"}, "downgrade")
        expect_error(lambda: w3.upgradewallet("x"), -3, "Expected type number, got string")
        flagged = w3.setwalletflag("avoid_reuse")
        check(flagged == {"flag_name": "avoid_reuse", "flag_state": True,
                          "warnings": REUSE_CAVEAT}, "avoid_reuse")
        check(list(flagged) == ["flag_name", "flag_state", "warnings"], f"{list(flagged)}")
        check(w3.getwalletinfo()["avoid_reuse"] is True, "flag not shown")
        for args, message in [
            (["avoid_reuse"], "Wallet flag is already set to true: avoid_reuse"),
            (["blank"], "Wallet flag is immutable: blank"),
            (["Avoid_reuse"], "Unknown wallet flag: Avoid_reuse"),
            (["avoid_reuse", True], "Wallet flag is already set to true: avoid_reuse"),
        ]:
            expect_error(lambda: w3.setwalletflag(*args), -8, message)
        check(w3.setwalletflag("avoid_reuse", False) ==
              {"flag_name": "avoid_reuse", "flag_state": False}, "clear avoid_reuse")
        expect_error(lambda: w3.setwalletflag("avoid_reuse", False), -8,
                     "Wallet flag is already set to false: avoid_reuse")

        # Help: arguments in the table's order; a surplus argument is the help.
        help_text = rpc.help("createwallet")
        positions = [help_text.index(f"{i}. {name} ") for i, name in enumerate(
            ["wallet_name", "disable_private_keys", "blank", "passphrase", "avoid_reuse",
             "descriptors", "load_on_startup"], 1)]
        check(positions == sorted(positions), "createwallet help out of order")
        check("4. passphrase              (string) Encrypt" in help_text, help_text)
        check("Current available flags: avoid_reuse" in rpc.help("setwalletflag"), "flag list")
        check("(numeric, optional, default=210000)" in rpc.help("upgradewallet"), "version")
        for method in ("listwallets", "listwalletdir"):
            error = expect_error(lambda: rpc.call(method, 1), -1)
            check(error.message == rpc.help(method), f"{method}: {error.message!r}")
        check("== Wallet ==" in rpc.help(), "no wallet category")
        self.stop(node, rpc)


if __name__ == "__main__":
    WalletLifecycleRpcTest().main()
