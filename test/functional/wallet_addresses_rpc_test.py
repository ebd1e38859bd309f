#!/usr/bin/env python3
"""The wallet's address commands on a real regtest node, through the
"/wallet/<name>" endpoint: new and change addresses of every type,
getaddressinfo's members in order, labels, addmultisigaddress,
listaddressgroupings and signmessage with verifymessage, every answer
checked against the framework's own codecs; and no secret in debug.log."""

import base64
import os
import re

from test_framework import base58, bech32
from test_framework.address import (MAIN, REGTEST, hash160, multisig_script, sha256,
                                    witness_script)
from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, create_wallet_file
from test_framework.rpc import RpcError, expect_error

PASSPHRASE = "correct horse battery"
# Why a wallet makes no MWEB address, where a refill would not help.
NO_MWEB = "Error: This wallet cannot make MWEB addresses: "
NO_MWEB_DESCRIPTORS = NO_MWEB + ("it is a descriptor wallet, and descriptor wallets have no "
                                 "MWEB keychain")
NO_MWEB_SEED = NO_MWEB + "it has no HD seed to derive them from"
# A secret only this test knows, made the HD seed of one wallet.
SEED_SECRET = 0x5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED

KEY_HASH_KEYS = ["address", "scriptPubKey", "ismine", "solvable", "desc", "iswatchonly",
                 "isscript", "iswitness", "ismweb", "pubkey", "iscompressed", "ischange",
                 "timestamp", "hdkeypath", "hdseedid", "hdmasterfingerprint", "labels"]
WITNESS_KEYS = ["address", "scriptPubKey", "ismine", "solvable", "desc", "iswatchonly",
                "isscript", "iswitness", "witness_version", "witness_program", "ismweb", "pubkey",
                "ischange", "timestamp", "hdkeypath", "hdseedid", "hdmasterfingerprint", "labels"]
WRAPPED_KEYS = ["address", "scriptPubKey", "ismine", "solvable", "desc", "iswatchonly",
                "isscript", "iswitness", "ismweb", "script", "hex", "pubkey", "embedded",
                "ischange", "timestamp", "hdkeypath", "hdseedid", "hdmasterfingerprint", "labels"]
EMBEDDED_KEYS = ["isscript", "iswitness", "witness_version", "witness_program", "ismweb",
                 "pubkey", "address", "scriptPubKey"]
STEALTH_KEYS = ["address", "ismine", "solvable", "desc", "iswatchonly", "isscript", "iswitness",
                "ismweb", "scan_pubkey", "spend_pubkey", "ischange", "timestamp", "hdkeypath",
                "hdseedid", "hdmasterfingerprint", "labels"]
FOREIGN_KEYS = ["address", "scriptPubKey", "ismine", "solvable", "iswatchonly", "isscript",
                "iswitness", "ismweb", "ischange", "labels"]
FOREIGN_WITNESS_KEYS = ["address", "scriptPubKey", "ismine", "solvable", "iswatchonly", "isscript",
                        "iswitness", "witness_version", "witness_program", "ismweb", "ischange",
                        "labels"]
MULTISIG_KEYS = ["address", "scriptPubKey", "ismine", "solvable", "desc", "iswatchonly",
                 "isscript", "iswitness", "ismweb", "script", "hex", "sigsrequired", "pubkeys",
                 "ischange", "labels"]


def stealth_keys(address):
    """The 66 key bytes of a stealth address text."""
    hrp, data, _ = bech32.decode(address, max_length=200)
    check(hrp == REGTEST.stealth_hrp and data[0] == 0, f"stealth address {address}")
    return bytes(bech32.convert_bits(data[1:], 5, 8, False))


def kind_of(address):
    """"legacy", "p2sh", "bech32" or "mweb", as the framework decodes it."""
    if address.startswith(REGTEST.stealth_hrp + "1"):
        stealth_keys(address)
        return "mweb"
    if address.startswith(REGTEST.hrp + "1"):
        check(bech32.decode_witness(REGTEST.hrp, address)[0] == 0, address)
        return "bech32"
    payload = base58.decode_check(address)
    return {REGTEST.key_hash: "legacy", REGTEST.script_hash: "p2sh"}[payload[0]]


class WalletAddressesRpcTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=10", "-debug=1"))
        self.rpc = self.track(node.start_with_rpc())
        self.port = self.rpc.port
        self.rpc.createwallet("w")
        self.rpc.createwallet("other")
        self.w = self.wallet("w")

        self.check_new_addresses()
        self.check_change_addresses()
        self.check_locked_wallet()
        self.check_no_mweb_addresses(node)
        self.check_address_info()
        self.check_labels()
        self.check_multisig()
        self.check_signmessage()
        self.check_groupings()
        self.check_log(node)

        for client in self.closing:
            client.close()
        result = node.stop()
        check(result.returncode == 0, f"{result!r}")

    def wallet(self, name):
        client = self.track(self.node_client())
        client.uri = "/wallet/" + name
        return client

    def node_client(self):
        return self.nodes[0].rpc(self.port)

    def check_new_addresses(self):
        w = self.w
        # (arguments, kind of the answer); the default type is bech32.
        for args, kind in [((), "bech32"), (("",), "bech32"), (("a", "legacy"), "legacy"),
                           (("a", "p2sh-segwit"), "p2sh"), ((None, "bech32"), "bech32"),
                           (("m", "mweb"), "mweb")]:
            address = w.getnewaddress(*args)
            check(kind_of(address) == kind, f"getnewaddress{args}: {address}")
            info = w.getaddressinfo(address)
            label = args[0] if args and args[0] is not None else ""
            check(info["ismine"] is True and info["labels"] == [label],
                  f"getnewaddress{args}: {info}")
            check(info["ischange"] is False, f"{args}: {info}")
            check(info["address"] == address, f"{args}: {info}")

        # Refusals spend no key: the next address is the one that would
        # have been given.
        pool = w.getwalletinfo()["keypoolsize"]
        for args, code, message in [
            (("*",), -11, "Invalid label name"),
            (("", "segwit"), -5, "Unknown address type 'segwit'"),
            (("", "Bech32"), -5, "Unknown address type 'Bech32'"),
            ((1,), -1, "JSON value is not a string as expected"),
        ]:
            expect_error(lambda: w.getnewaddress(*args), code, message)
        check(w.getwalletinfo()["keypoolsize"] == pool, "a refused call took a key")
        named = w.call("getnewaddress", address_type="legacy", label="named")
        check(kind_of(named) == "legacy" and w.getaddressinfo(named)["labels"] == ["named"],
              "named arguments")
        expect_error(lambda: w.getnewaddress("", "bech32", 1), -1)

        # A wallet without private keys hands out nothing.
        self.rpc.createwallet("nokeys", True)
        nokeys = self.wallet("nokeys")
        for call in (lambda: nokeys.getnewaddress(), lambda: nokeys.getnewaddress("*", "x"),
                     lambda: nokeys.getrawchangeaddress("segwit")):
            expect_error(call, -4, "Error: This wallet has no available keys")

    def check_change_addresses(self):
        w = self.w
        for args, kind in [((), "bech32"), (("legacy",), "legacy"), (("p2sh-segwit",), "p2sh"),
                           (("bech32",), "bech32")]:
            address = w.getrawchangeaddress(*args)
            check(kind_of(address) == kind, f"getrawchangeaddress{args}: {address}")
            info = w.getaddressinfo(address)
            check(info["ischange"] is True and info["labels"] == [], f"{args}: {info}")
        for arg, code, message in [
            ("mweb", -5, "MWEB address type not yet supported for raw transactions"),
            ("segwit", -5, "Unknown address type 'segwit'"),
            (7, -1, "JSON value is not a string as expected"),
        ]:
            expect_error(lambda: w.getrawchangeaddress(arg), code, message)
        # "-changetype" unset: the default address type, here "mweb".
        node = self.node(extra_args=("-regtest", "-keypool=5", "-addresstype=mweb"))
        rpc = self.track(node.start_with_rpc())
        rpc.createwallet("m")
        expect_error(lambda: rpc.getrawchangeaddress(), -5,
                     "MWEB address type not yet supported for raw transactions")
        check(kind_of(rpc.getnewaddress()) == "mweb", "mweb default")
        check(kind_of(rpc.getrawchangeaddress("legacy")) == "legacy", "legacy change")
        rpc.close()
        node.stop()

    def check_locked_wallet(self):
        self.rpc.call("createwallet", wallet_name="enc", passphrase=PASSPHRASE)
        enc = self.wallet("enc")
        # Stealth addresses need the keychain's spend secret; the other
        # types come from the pool.
        expect_error(lambda: enc.getnewaddress("", "mweb"), -13,
                     "Error: Please enter the wallet passphrase with walletpassphrase first.")
        check(kind_of(enc.getnewaddress("", "legacy")) == "legacy", "legacy while locked")
        legacy = enc.getnewaddress("", "legacy")
        for address in (legacy, "notanaddress"):
            expect_error(lambda: enc.signmessage(address, "m"), -13,
                         "Error: Please enter the wallet passphrase with walletpassphrase first.")
        # Locked, the pools cannot be refilled: they run dry.
        ran_out = "Error: Keypool ran out, please call keypoolrefill first"
        for method, args in [("getnewaddress", ("", "bech32")), ("getrawchangeaddress", ())]:
            for _ in range(30):
                try:
                    enc.call(method, *args)
                except RpcError as error:
                    check(error.code == -12 and error.message == ran_out, f"{method}: {error}")
                    break
            else:
                raise AssertionError(f"{method} never ran out")
        enc.walletpassphrase(PASSPHRASE, 60)
        stealth = enc.getnewaddress("", "mweb")
        check(kind_of(stealth) == "mweb", stealth)
        check(self.rpc.verifymessage(legacy, enc.signmessage(legacy, "m"), "m") is True, "signed")
        enc.walletlock()

    def check_no_mweb_addresses(self, node):
        """A wallet that cannot make MWEB addresses says why, also after
        keypoolrefill, and still hands out the other kinds."""
        path = os.path.join(node.datadir, "regtest", "wallets", "desc")
        create_wallet_file(self.binary, path, "-descriptors")
        self.rpc.loadwallet("desc")
        # Private keys disabled, public keys in its pool: no HD seed.
        self.rpc.createwallet("watch", True)
        watch = self.wallet("watch")
        other = self.wallet("other")
        for _ in range(2):
            address = other.getnewaddress("", "bech32")
            pubkey = other.getaddressinfo(address)["pubkey"]
            result = watch.importmulti([{"scriptPubKey": {"address": address},
                                         "pubkeys": [pubkey], "keypool": True,
                                         "watchonly": True, "timestamp": "now"}],
                                       {"rescan": False})
            check(result == [{"success": True}], f"{result}")
        # (wallet, its reason, keypoolrefill's answer, getrawchangeaddress
        # mweb's); raw MWEB change is refused for every wallet that has
        # change keys, for what it is.
        no_raw_mweb = (-5, "MWEB address type not yet supported for raw transactions")
        for name, reason, refill, change in [
            ("desc", NO_MWEB_DESCRIPTORS, None, no_raw_mweb),
            ("watch", NO_MWEB_SEED, (-4, "Error: Private keys are disabled for this wallet"),
             (-4, "Error: This wallet has no available keys")),
        ]:
            w = self.wallet(name)
            for _ in range(2):
                expect_error(lambda: w.getnewaddress("", "mweb"), -12, reason)
                if refill:
                    expect_error(w.keypoolrefill, *refill)
                else:
                    w.keypoolrefill()
            expect_error(lambda: w.getrawchangeaddress("mweb"), *change)
            check(kind_of(w.getnewaddress("", "bech32")) == "bech32", f"{name}: bech32")

    def check_address_info(self):
        w = self.w
        bech = w.getnewaddress("b", "bech32")
        info = w.getaddressinfo(bech)
        check(list(info) == WITNESS_KEYS, f"bech32 keys {list(info)}")
        program = bech32.decode_witness(REGTEST.hrp, bech)[1]
        pubkey = bytes.fromhex(info["pubkey"])
        check(bytes(program) == hash160(pubkey), "pubkey of the program")
        check(info["scriptPubKey"] == witness_script(0, program).hex(), f"{info}")
        check(info["witness_program"] == bytes(program).hex() and info["witness_version"] == 0,
              f"{info}")
        check(info["desc"].startswith("wpkh([") and info["solvable"] is True, f"{info}")
        check(re.fullmatch(r"m/0'/0'/\d+'", info["hdkeypath"]), f"{info}")
        check(re.fullmatch(r"[0-9a-f]{40}", info["hdseedid"]) and
              re.fullmatch(r"[0-9a-f]{8}", info["hdmasterfingerprint"]), f"{info}")
        check(info["desc"][6:14] == info["hdmasterfingerprint"], f"{info}")

        legacy = w.getnewaddress("l", "legacy")
        info = w.getaddressinfo(legacy)
        check(list(info) == KEY_HASH_KEYS, f"legacy keys {list(info)}")
        check(info["iscompressed"] is True and info["desc"].startswith("pkh(["), f"{info}")

        wrapped = w.getnewaddress("s", "p2sh-segwit")
        info = w.getaddressinfo(wrapped)
        check(list(info) == WRAPPED_KEYS, f"p2sh-segwit keys {list(info)}")
        check(info["isscript"] is True and info["script"] == "witness_v0_keyhash", f"{info}")
        embedded = info["embedded"]
        check(list(embedded) == EMBEDDED_KEYS, f"embedded keys {list(embedded)}")
        check(embedded["pubkey"] == info["pubkey"] and kind_of(embedded["address"]) == "bech32",
              f"{info}")
        check(embedded["scriptPubKey"] == info["hex"], f"{info}")
        check(hash160(bytes.fromhex(info["hex"])) == base58.decode_check(wrapped)[1:], f"{info}")

        stealth = w.getnewaddress("st", "mweb")
        info = w.getaddressinfo(stealth)
        check(list(info) == STEALTH_KEYS, f"stealth keys {list(info)}")
        keys = stealth_keys(stealth)
        check(info["scan_pubkey"] == keys[:33].hex() and info["spend_pubkey"] == keys[33:].hex(),
              f"{info}")
        check(info["ismweb"] is True and info["ischange"] is False, f"{info}")
        check(re.fullmatch(r"x/\d+", info["hdkeypath"]), f"{info}")
        check(info["labels"] == ["st"], f"{info}")

        # An address of another wallet: nothing but its form.
        foreign = self.wallet("other").getnewaddress("", "bech32")
        info = w.getaddressinfo(foreign)
        check(list(info) == FOREIGN_WITNESS_KEYS, f"foreign keys {list(info)}")
        check(info["ismine"] is False and info["solvable"] is False and info["labels"] == [],
              f"{info}")
        # A witness version nobody's wallet knows: its form only.
        v1 = REGTEST.witness_address(1, bytes(range(32)))
        info = w.getaddressinfo(v1)
        check(list(info) == ["address", "scriptPubKey", "ismine", "solvable", "iswatchonly",
                             "iswitness", "witness_version", "witness_program", "ismweb",
                             "ischange", "labels"], f"witness v1 keys {list(info)}")
        check(info["witness_version"] == 1 and info["witness_program"] == bytes(range(32)).hex()
              and info["scriptPubKey"] == witness_script(1, bytes(range(32))).hex(), f"{info}")
        foreign_legacy = self.wallet("other").getnewaddress("", "legacy")
        check(list(w.getaddressinfo(foreign_legacy)) == FOREIGN_KEYS, "foreign legacy keys")

        for address in ["notanaddress", "", MAIN.key_hash_address(bytes(20)),
                        bech[:-1] + ("q" if bech[-1] != "q" else "p")]:
            expect_error(lambda: w.getaddressinfo(address), -5, "Invalid address")
        expect_error(lambda: w.getaddressinfo(), -1)
        expect_error(lambda: w.getaddressinfo(5), -1, "JSON value is not a string as expected")
        # The help lists every member in order.
        help_text = self.rpc.help("getaddressinfo")
        members = re.findall(r'^  "(\w+)" :', help_text, re.M)
        check(members == ["address", "scriptPubKey", "ismine", "iswatchonly", "solvable", "desc",
                          "isscript", "ischange", "iswitness", "witness_version",
                          "witness_program", "script", "hex", "pubkeys", "sigsrequired",
                          "pubkey", "embedded", "iscompressed", "timestamp", "hdkeypath",
                          "hdseedid", "hdmasterfingerprint", "labels"], f"{members}")

    def check_labels(self):
        self.rpc.createwallet("labels")
        w = self.wallet("labels")
        check(w.listlabels() == [] and w.listlabels("send") == [], "no labels yet")
        a1 = w.getnewaddress("b")
        a2 = w.getnewaddress("a")
        a3 = w.getnewaddress("a", "legacy")
        change = w.getrawchangeaddress()
        check(w.listlabels() == ["a", "b"], f"{w.listlabels()}")
        check(w.listlabels("") == ["a", "b"] and w.listlabels("receive") == ["a", "b"], "purpose")
        check(w.listlabels("send") == [] and w.listlabels("bogus") == [], "no send labels")
        by_a = w.getaddressesbylabel("a")
        check(sorted(by_a) == sorted([a2, a3]) and all(v == {"purpose": "receive"}
                                                       for v in by_a.values()), f"{by_a}")
        expect_error(lambda: w.getaddressesbylabel("c"), -11, "No addresses with label c")
        expect_error(lambda: w.getaddressesbylabel(""), -11, "No addresses with label ")
        expect_error(lambda: w.getaddressesbylabel("*"), -11, "Invalid label name")

        # setlabel: a receiving address moves; a foreign one is a sending
        # entry; a labelled change address is reported from then on.
        check(w.setlabel(a1, "a") is None, "setlabel answers null")
        check(w.listlabels() == ["a"] and len(w.getaddressesbylabel("a")) == 3, "moved")
        foreign = self.wallet("other").getnewaddress()
        w.setlabel(foreign, "")
        check(w.getaddressesbylabel("") == {foreign: {"purpose": "send"}}, "send entry")
        check(w.listlabels("send") == [""] and w.listlabels() == ["", "a"], f"{w.listlabels()}")
        w.setlabel(change, "c")
        check(w.getaddressesbylabel("c") == {change: {"purpose": "receive"}}, "change labelled")
        check(w.getaddressinfo(change)["labels"] == ["c"], "change label shown")
        for args, code, message in [
            ((a1, "*"), -11, "Invalid label name"),
            (("bogus", "*"), -5, "Invalid Tarnvale address"),
            ((MAIN.key_hash_address(bytes(20)), "x"), -5, "Invalid Tarnvale address"),
            ((a1, 3), -1, "JSON value is not a string as expected"),
        ]:
            expect_error(lambda: w.setlabel(*args), code, message)
        expect_error(lambda: w.setlabel(a1), -1)
        expect_error(lambda: w.listlabels(5), -1, "JSON value is not a string as expected")
        expect_error(lambda: w.listlabels("send", 1), -1)
        expect_error(lambda: w.getaddressesbylabel(5), -1, "JSON value is not a string as expected")
        expect_error(lambda: w.listaddressgroupings(1), -1)

        # The endpoint picks the wallet: several loaded and none named, or
        # one that is not loaded.
        for method, args in [("getnewaddress", ()), ("listlabels", ()), ("signmessage", (a3, "m")),
                             ("getaddressinfo", (a1,)), ("setlabel", (a1, "x"))]:
            expect_error(lambda: self.rpc.call(method, *args), -19,
                         "Wallet file not specified (must request wallet RPC through "
                         "/wallet/<filename> uri-path).")
            expect_error(lambda: self.wallet("nosuch").call(method, *args), -18,
                         "Requested wallet does not exist or is not loaded")
        check(self.wallet("labels").getaddressinfo(a1)["labels"] == ["a"], "unchanged")

    def check_multisig(self):
        w = self.w
        addresses = [w.getnewaddress("", "legacy") for _ in range(3)]
        keys = [w.getaddressinfo(a)["pubkey"] for a in addresses]
        given = [addresses[0], keys[1], keys[2]]
        script = multisig_script(2, [bytes.fromhex(k) for k in keys])
        # (type, expected address)
        for kind, address in [
            ("legacy", REGTEST.script_hash_address(hash160(script))),
            ("p2sh-segwit", REGTEST.script_hash_address(hash160(witness_script(0,
                                                                               sha256(script))))),
            ("bech32", REGTEST.witness_address(0, sha256(script))),
        ]:
            result = w.addmultisigaddress(2, given, "ms", kind)
            check(list(result) == ["address", "redeemScript", "descriptor"], f"{result}")
            check(result["address"] == address and result["redeemScript"] == script.hex(),
                  f"{kind}: {result}")
            check("multi(2," in result["descriptor"], f"{result}")
            info = w.getaddressinfo(address)
            check(info["labels"] == ["ms"] and info["ismine"] is True, f"{kind}: {info}")
        check(w.getaddressesbylabel("ms")[address] == {"purpose": "send"}, "send purpose")
        # The same keys again: the same address, the label overwritten.
        again = w.addmultisigaddress(2, given, "ms2", "bech32")
        check(again["address"] == address and w.getaddressinfo(address)["labels"] == ["ms2"],
              f"{again}")
        default = w.addmultisigaddress(2, given)
        check(default["address"] == address, "the default type is the wallet's")

        legacy_ms = REGTEST.script_hash_address(hash160(script))
        info = w.getaddressinfo(legacy_ms)
        check(list(info) == MULTISIG_KEYS, f"multisig keys {list(info)}")
        check(info["script"] == "multisig" and info["sigsrequired"] == 2 and
              info["pubkeys"] == keys and info["hex"] == script.hex(), f"{info}")

        # Wrapped twice: the witness script hash inside the script hash,
        # the multisig script inside that.
        wrapped = REGTEST.script_hash_address(hash160(witness_script(0, sha256(script))))
        info = w.getaddressinfo(wrapped)
        check(info["script"] == "witness_v0_scripthash" and "pubkey" not in info, f"{info}")
        inner = info["embedded"]
        check(inner["address"] == address and inner["script"] == "multisig" and
              inner["sigsrequired"] == 2 and inner["pubkeys"] == keys and
              inner["iswitness"] is True and "embedded" not in inner, f"{inner}")
        # An uncompressed key makes the address a legacy one whatever the
        # type asked.
        uncompressed = "04" + "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798" \
                       "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8"
        result = w.addmultisigaddress(1, [uncompressed, keys[0]], "", "bech32")
        check(kind_of(result["address"]) == "p2sh", f"{result}")

        bad_key = "02" + "00" * 32
        stealth = w.getnewaddress("", "mweb")
        ms_address = REGTEST.script_hash_address(hash160(script))
        foreign = self.wallet("other").getnewaddress("", "legacy")
        for args, code, message in [
            ((0, given), -8, "a multisignature address must require at least one key to redeem"),
            ((3, given[:2]), -8,
             "not enough keys supplied (got 2 keys, but need at least 3 to redeem)"),
            ((1, given, "", "mweb"), -5, "MWEB address type not supported for multi-sig"),
            ((1, given, "", "segwit"), -5, "Unknown address type 'segwit'"),
            ((1, given, "*"), -11, "Invalid label name"),
            ((1, [bad_key]), -5, f"Invalid public key: {bad_key}"),
            ((1, ["00" * 32]), -5, "Invalid address: " + "00" * 32),
            ((1, [stealth]), -5, f"{stealth} does not refer to a key"),
            ((1, [ms_address]), -5, f"{ms_address} does not refer to a key"),
            ((1, [foreign]), -5, f"no full public key for address {foreign}"),
            ((1, [keys[0]] * 17), -8,
             "Number of keys involved in the multisignature address creation > 16\n"
             "Reduce the number"),
            (("2", given), -1, "JSON value is not an integer as expected"),
            ((2, keys[0]), -1, "JSON value is not an array as expected"),
        ]:
            expect_error(lambda: w.addmultisigaddress(*args), code, message)
        expect_error(lambda: w.addmultisigaddress(), -1)
        expect_error(lambda: w.addmultisigaddress(1, given, "", "legacy", 1), -1)
        help_text = self.rpc.help("addmultisigaddress")
        check('"key"' in help_text and '"redeemScript"' in help_text, help_text)

    def check_signmessage(self):
        w = self.w
        legacy = w.getnewaddress("", "legacy")
        for message in ["hello", "", "ünïcödé\nline"]:
            signature = w.signmessage(legacy, message)
            check(len(signature) == 88 and len(base64.b64decode(signature)) == 65, signature)
            check(self.rpc.verifymessage(legacy, signature, message) is True, f"{message!r}")
            check(self.rpc.verifymessage(legacy, signature, message + "x") is False, "other")
        ms = w.addmultisigaddress(1, [legacy], "", "legacy")["address"]
        for address, code, message in [
            (w.getnewaddress("", "bech32"), -3, "Address does not refer to key"),
            (w.getnewaddress("", "p2sh-segwit"), -3, "Address does not refer to key"),
            (w.getnewaddress("", "mweb"), -3, "Address does not refer to key"),
            (ms, -3, "Address does not refer to key"),
            ("notanaddress", -3, "Invalid address"),
            (self.wallet("other").getnewaddress("", "legacy"), -4, "Private key not available"),
        ]:
            expect_error(lambda: w.signmessage(address, "m"), code, message)
        expect_error(lambda: w.signmessage(legacy), -1)

    def check_groupings(self):
        self.rpc.createwallet("groups")
        g = self.wallet("groups")
        check(g.listaddressgroupings() == [], "no outputs, no groups")
        labelled = g.getnewaddress("miner", "legacy")
        unlabelled = g.getrawchangeaddress("bech32")
        self.rpc.generatetoaddress(1, labelled)
        self.rpc.generatetoaddress(1, unlabelled)
        self.rpc.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        groups = g.listaddressgroupings()
        expected = sorted([[[labelled, 50.0, "miner"]], [[unlabelled, 50.0]]])
        check(sorted(groups) == expected, f"{groups}")
        # One block less: the second coinbase is immature and shows as 0.
        tip = self.rpc.getbestblockhash()
        self.rpc.invalidateblock(tip)
        groups = g.listaddressgroupings()
        check(sorted(groups) == sorted([[[labelled, 50.0, "miner"]], [[unlabelled, 0.0]]]),
              f"{groups}")
        self.rpc.reconsiderblock(tip)

    def check_log(self, node):
        """Nothing secret in the log: no passphrase, no private key in the
        network's key format, not the seed this test set."""
        self.rpc.createwallet("seeded")
        seeded = self.wallet("seeded")
        wif = REGTEST.wif(SEED_SECRET)
        seeded.sethdseed(True, wif)
        seeded.signmessage(seeded.getnewaddress("", "legacy"), "x")
        seeded.getnewaddress("", "mweb")
        log = node.read_log()
        check(PASSPHRASE not in log, "the passphrase is in the log")
        check(wif not in log and f"{SEED_SECRET:064x}" not in log, "the seed is in the log")
        for word in re.findall(r"[1-9A-HJ-NP-Za-km-z]{50,53}", log):
            payload = base58.decode_check(word)
            check(payload is None or payload[0] != REGTEST.secret, f"a key in the log: {word}")


if __name__ == "__main__":
    WalletAddressesRpcTest().main()
