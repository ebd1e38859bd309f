#!/usr/bin/env python3
"""importmulti on a real regtest node: the request edge cases as a table,
each answered with its own "success", "error" and "warnings"; timestamps
all checked before anything is imported; and a wallet without private keys
watching another wallet's scripts through importmulti, with the balance the
owner sees."""

import hashlib

from test_framework.ripemd160 import ripemd160
from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.descriptors import descsum_create
from test_framework.node import Test, check
from test_framework.rpc import expect_error
from test_framework.wallet_funding import COIN, pay_from_coinbase

MISSING = ("Some private keys are missing, outputs will be considered watchonly. If this is "
           "intentional, specify the watchonly flag.")
ALL_GIVEN = ("All private keys are provided, outputs will be considered spendable. If this is "
             "intentional, do not specify the watchonly flag.")


def hash160(data):
    return ripemd160(hashlib.sha256(data).digest())


def non_solvable(reason):
    return (f"Importing as non-solvable: {reason}. If this is intentional, don't provide any "
            "keys, pubkeys, witnessscript, or redeemscript.")


def ok(*warnings):
    return {"success": True, **({"warnings": list(warnings)} if warnings else {})}


def failed(code, message, *warnings):
    result = {"success": False, "error": {"code": code, "message": message}}
    if warnings:
        result["warnings"] = list(warnings)
    return result


class WalletImportMultiRpcTest(Test):
    time_limit = 180

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=5", "-listen=0"))
        rpc = self.track(node.start_with_rpc())
        self.rpc = rpc
        rpc.createwallet("owner")
        rpc.createwallet("w", True)
        owner, w = rpc.wallet("owner"), rpc.wallet("w")
        rpc.createwallet("keys")
        keys = rpc.wallet("keys")
        rpc.generatetodescriptor(110, OP_TRUE_DESCRIPTOR)

        pkh = owner.getnewaddress("", "legacy")
        pkh_info = owner.getaddressinfo(pkh)
        wpkh = owner.getnewaddress("", "bech32")
        wpkh_info = owner.getaddressinfo(wpkh)
        other = owner.getaddressinfo(owner.getnewaddress("", "legacy"))
        multi = owner.addmultisigaddress(1, [pkh_info["pubkey"]], "", "legacy")
        wsh = owner.addmultisigaddress(1, [pkh_info["pubkey"]], "", "bech32")
        nested_p2sh = "a914" + "11" * 20 + "87"
        outer_p2sh = "a914" + hash160(bytes.fromhex(nested_p2sh)).hex() + "87"
        wsh_of_wpkh = "0020" + hashlib.sha256(bytes.fromhex(wpkh_info["scriptPubKey"])).hexdigest()
        now = {"timestamp": "now"}

        def spk(address):
            return {"scriptPubKey": {"address": address}, **now}

        cases = [
            # (wallet, request, wanted result)
            (w, {**spk(pkh), "pubkeys": [pkh_info["pubkey"]], "watchonly": True}, ok()),
            (w, {**spk(pkh), "pubkeys": [pkh_info["pubkey"]]}, ok(MISSING)),
            (w, {**spk(wpkh), "watchonly": True}, ok()),
            (w, {**spk(multi["address"]), "pubkeys": [pkh_info["pubkey"]]},
             ok(non_solvable("missing redeemscript"))),
            (w, {**spk(multi["address"]), "redeemscript": nested_p2sh},
             ok(non_solvable("redeemScript does not match the scriptPubKey"))),
            (w, {"scriptPubKey": outer_p2sh, "redeemscript": nested_p2sh, **now},
             failed(-5, "Trying to nest P2SH inside another P2SH")),
            (w, {"scriptPubKey": wsh_of_wpkh, "witnessscript": wpkh_info["scriptPubKey"], **now},
             failed(-5, "Trying to nest P2WPKH inside P2WSH")),
            (w, {**spk(wsh["address"]), "witnessscript": wpkh_info["scriptPubKey"]},
             ok(non_solvable("witnessScript does not match the scriptPubKey or redeemScript"))),
            (w, {**spk(multi["address"]), "redeemscript": multi["redeemScript"], "watchonly": True},
             ok()),
            (w, {**spk(wpkh), "redeemscript": "51", "pubkeys": [wpkh_info["pubkey"]],
                 "watchonly": True}, ok("Ignoring redeemscript as this is not a P2SH script.")),
            (w, {**spk(wpkh), "redeemscript": "51", "watchonly": True},
             ok(non_solvable("some required keys are missing"))),
            (w, {"scriptPubKey": "6a0401020304", "internal": True, "pubkeys": [other["pubkey"]],
                 **now}, ok(non_solvable("unspendable script"))),
            (w, {"scriptPubKey": "51", **now},
             failed(-8, "Internal must be set to true for nonstandard scriptPubKey imports.")),
            (w, {**spk(pkh), "internal": True, "label": ""},
             failed(-8, "Internal addresses should not have a label")),
            (w, {**spk(pkh), "keypool": "yes"}, failed(-1, "Missing required fields")),
            (w, {"scriptPubKey": 5, **now},
             failed(-8, "scriptPubKey must be string with script or JSON with address string")),
            (w, {**spk("nonsense")}, failed(-5, 'Invalid address "nonsense"')),
            (w, {"scriptPubKey": "zz", **now}, failed(-5, 'Invalid scriptPubKey "zz"')),
            (w, {**spk(pkh), "range": 2},
             failed(-8, "Range should not be specified for a non-descriptor import")),
            (w, {**spk(pkh), "pubkeys": ["zz"]}, failed(-5, 'Pubkey "zz" must be a hex string')),
            (w, {**spk(pkh), "pubkeys": ["05" + "11" * 32]},
             failed(-5, f'Pubkey "{"05" + "11" * 32}" is not a valid public key')),
            (w, {**spk(pkh), "keys": ["bad"]}, failed(-5, "Invalid private key encoding")),
            (w, {**spk(pkh), "desc": "x"},
             failed(-8, "Both a descriptor and a scriptPubKey should not be provided.")),
            (w, {**now}, failed(-8, "Either a descriptor or scriptPubKey must be provided.")),
            (w, {"desc": descsum_create(f"addr({wpkh})"), "watchonly": True, **now}, ok(ALL_GIVEN)),
            (w, {"desc": f"pkh({pkh_info['pubkey']})", **now}, {"success": False}),
            (w, {"desc": descsum_create(f"pkh({pkh_info['pubkey']})"), "range": 1, **now},
             failed(-8, "Range should not be specified for an un-ranged descriptor")),
            (keys, {**spk(pkh), "keypool": True},
             failed(-8, "Keys can only be imported to the keypool when private keys are "
                        "disabled")),
            (w, {**spk(pkh), "keys": [owner.dumpprivkey(pkh)]},
             failed(-4, "Cannot import private keys to a wallet with private keys disabled")),
            (keys, {**spk(pkh), "keys": [owner.dumpprivkey(pkh)]}, ok()),
            (keys, {**spk(pkh), "keys": [owner.dumpprivkey(pkh)]},
             failed(-4, "The wallet already contains the private key for this address or script "
                        f"(\"{pkh_info['scriptPubKey']}\")")),
            (keys, {**spk(wpkh), "keys": [owner.dumpprivkey(wpkh), owner.dumpprivkey(pkh)]},
             ok("Ignoring irrelevant private key.")),
        ]
        for wallet, request, wanted in cases:
            got = wallet.importmulti([request], {"rescan": False})[0]
            if wanted == {"success": False}:
                check(not got["success"] and got["error"]["code"] == -5, f"{request}: {got}")
                continue
            check(got == wanted and list(got) == list(wanted), f"{request}:\n {got}\n {wanted}")

        # A public key imported with its origin, then its private key: the
        # key is spendable, keeps its origin, and is so after a reload.
        later = owner.getaddressinfo(owner.getnewaddress("", "legacy"))
        origin_desc = descsum_create(f"pkh([deadbeef/44h/1/2]{later['pubkey']})")
        check(keys.importmulti([{"desc": origin_desc, "watchonly": True, **now}],
                               {"rescan": False}) == [ok()], "the public key with its origin")
        keys.importprivkey(owner.dumpprivkey(later["address"]), "", False)
        for step in ("imported", "reloaded"):
            info = keys.getaddressinfo(later["address"])
            check(info["ismine"] and not info["iswatchonly"], f"{step}: {info}")
            check(info.get("hdkeypath") == "m/44'/1/2" and
                  info.get("hdmasterfingerprint") == "deadbeef", f"{step}: {info}")
            if step == "imported":
                rpc.unloadwallet("keys")
                rpc.loadwallet("keys")

        # Every timestamp before anything: a bad one in the last request
        # leaves the first unimported.
        fresh = owner.getnewaddress("", "bech32")
        expect_error(lambda: w.importmulti([spk(fresh), {"scriptPubKey": {"address": fresh},
                                                         "timestamp": "soon"}]), -3)
        expect_error(lambda: w.importmulti([spk(fresh), 5]), -3,
                     "Missing required timestamp field for key")
        check(not w.getaddressinfo(fresh)["iswatchonly"], "the first request was imported")
        expect_error(lambda: w.importmulti([], None), -3)
        check(w.importmulti([]) == [], "an empty list")
        expect_error(lambda: w.importmulti([spk(fresh)], {"rescan": 1}), -1)

        # Watch-only with a rescan: the wallet sees what the owner has.
        before = w.getbalance()
        self.pay(1, fresh, 3 * COIN)
        check(w.importmulti([{"scriptPubKey": {"address": fresh}, "timestamp": 0,
                              "watchonly": True}]) == [ok()], "the import with a rescan")
        check(w.getbalance() - before == 3, f"{w.getbalance()} after {before}")
        rpc.close()
        node.stop()

    def pay(self, height, address, value):
        pay_from_coinbase(self.rpc, height, address, value)


if __name__ == "__main__":
    WalletImportMultiRpcTest().main()
