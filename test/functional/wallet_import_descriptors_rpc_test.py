#!/usr/bin/env python3
"""importdescriptors on a real regtest node, into descriptor wallets made by
the wallet tool (createwallet makes none): an active ranged descriptor that
hands out addresses, the range and next_index rules, a range whose end does
not fit, the per-request errors and warnings as a table, a bad timestamp in
a later request refusing the whole call before anything is imported,
descriptors held with their private keys imported again, and a watch-only
descriptor wallet finding an earlier payment by its rescan."""

import os

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.descriptors import descsum_create
from test_framework.node import Test, check, create_wallet_file
from test_framework.rpc import expect_error
from test_framework.wallet_funding import COIN, pay_from_coinbase



def error_of(code, message):
    return {"success": False, "error": {"code": code, "message": message}}


class WalletImportDescriptorsRpcTest(Test):
    time_limit = 180

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=10", "-listen=0", "-debug=1"))
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        create_wallet_file(self.binary, os.path.join(walletdir, "d"), "-descriptors", "-blank")
        create_wallet_file(self.binary, os.path.join(walletdir, "d-nokeys"), "-descriptors",
                           "-blank", "-disableprivatekeys")
        rpc = self.track(node.start_with_rpc())
        self.rpc = rpc
        rpc.createwallet("legacy")
        legacy = rpc.wallet("legacy")
        for name in ("d", "d-nokeys"):
            rpc.loadwallet(name)
        d, watch = rpc.wallet("d"), rpc.wallet("d-nokeys")
        rpc.generatetodescriptor(110, OP_TRUE_DESCRIPTOR)

        # Keys from the legacy wallet: its master key and one single key.
        dump = os.path.join(self.tmpdir, "dump")
        legacy.dumpwallet(dump)
        with open(dump) as f:
            xprv = next(l for l in f if l.startswith("# extended private masterkey: ")).split()[-1]
        single_address = legacy.getnewaddress("", "bech32")
        wif = legacy.dumpprivkey(single_address)
        pubkey = legacy.getaddressinfo(single_address)["pubkey"]
        ranged = descsum_create(f"wpkh({xprv}/0/*)")
        single = descsum_create(f"wpkh({wif})")
        public = descsum_create(f"wpkh({pubkey})")

        expect_error(lambda: legacy.importdescriptors([]), -4,
                     "importdescriptors is not available for non-descriptor wallets")
        expect_error(lambda: d.importdescriptors({}), -3)
        check(d.importdescriptors([]) == [], "an empty list")

        # A bad timestamp anywhere refuses the call before anything is imported.
        expect_error(lambda: d.importdescriptors([{"desc": single, "timestamp": "now"},
                                                  {"desc": ranged, "timestamp": "later"}]), -3,
                     'Expected number or "now" timestamp value for key. got type string')
        expect_error(lambda: d.importdescriptors([{"desc": single, "timestamp": "now"}, 5]), -3,
                     "Missing required timestamp field for key")
        check(not d.getaddressinfo(single_address)["ismine"], "the first request was imported")

        result = d.importdescriptors([
            {"desc": ranged, "timestamp": "now", "active": True, "range": [0, 5]},
            {"desc": single, "timestamp": "now", "label": "one"},
        ])
        check(result == [{"success": True}, {"success": True}], f"{result}")
        address = d.getnewaddress("", "bech32")
        check(d.getaddressinfo(address)["ismine"], "the active descriptor hands out addresses")
        check(d.getaddressinfo(single_address)["labels"] == ["one"], "the label")

        big = 2 ** 31 - 1
        cases = [
            # The active descriptor's range was topped up to the key pool's 10.
            ({"desc": ranged, "timestamp": "now", "range": [3, 8]},
             error_of(-32602, "range_start can only decrease; current range = [0,10]")),
            ({"desc": ranged, "timestamp": "now", "range": [0, 5], "next_index": 6},
             error_of(-8, "next_index is out of range")),
            ({"desc": descsum_create(f"wpkh({xprv}/4/*)"), "timestamp": "now",
              "range": [big - 10, big]},
             error_of(-8, "Range end must be below 2147483647")),
            ({"desc": ranged, "timestamp": "now", "range": [0, 5], "label": "x"},
             error_of(-8, "Ranged descriptors should not have a label")),
            ({"desc": single, "timestamp": "now", "range": 5},
             error_of(-8, "Range should not be specified for an un-ranged descriptor")),
            ({"desc": single, "timestamp": "now", "active": True},
             error_of(-8, "Active descriptors must be ranged")),
            ({"desc": single, "timestamp": "now", "internal": True, "label": "x"},
             error_of(-8, "Internal addresses should not have a label")),
            ({"desc": descsum_create(f"combo({xprv}/1/*)"), "timestamp": "now", "active": True,
              "range": 2}, error_of(-4, "Combo descriptors cannot be set to active")),
            ({"desc": public, "timestamp": "now"},
             error_of(-4, "Cannot import descriptor without private keys to a wallet with "
                          "private keys enabled")),
            ({"desc": f"wpkh({wif})", "timestamp": "now"},
             {"success": False, "error": {"code": -5, "message": None}}),
            ({"timestamp": "now"}, error_of(-8, "Descriptor not found.")),
            ({"desc": 5, "timestamp": "now"}, error_of(-1, "Missing required fields")),
            ({"desc": single, "timestamp": "now", "active": "yes"},
             error_of(-1, "Missing required fields")),
            ({"desc": descsum_create(f"wpkh({xprv}/2/*)"), "timestamp": "now"},
             {"success": True, "warnings": ["Range not given, using default keypool range"]}),
            ({"desc": descsum_create(f"pkh({xprv}/3/*)"), "timestamp": "now", "range": [0, 2],
              "next_index": 0}, {"success": True}),
            # Far from 0: only its own positions are derived (the call ends).
            ({"desc": descsum_create(f"pkh({xprv}/5/*)"), "timestamp": "now",
              "range": [big - 11, big - 2]}, {"success": True}),
        ]
        for request, wanted in cases:
            got = d.importdescriptors([request])[0]
            if wanted.get("error", {}).get("message", "") is None:
                check(got["error"]["code"] == wanted["error"]["code"], f"{request}: {got}")
                continue
            check(got == wanted and list(got) == list(wanted), f"{request}: {got}")

        # Imported again with their private keys: updated, the range grown.
        far = rpc.deriveaddresses(ranged, [25, 25])[0]
        check(not d.getaddressinfo(far)["ismine"], "index 25 is in the range already")
        again = d.importdescriptors([
            {"desc": ranged, "timestamp": "now", "active": True, "range": [0, 30]},
            {"desc": single, "timestamp": "now", "label": "one"},
        ])
        check(again == [{"success": True}, {"success": True}], f"imported again: {again}")
        check(d.getaddressinfo(far)["ismine"], "the range did not grow")
        check(d.getaddressinfo(single_address)["labels"] == ["one"], "the label, again")

        # A watch-only descriptor wallet finds an earlier payment by its rescan.
        self.pay(legacy, single_address, 4 * COIN)
        refused = watch.importdescriptors([{"desc": single, "timestamp": 0}])[0]
        check(refused == error_of(-4, "Cannot import private keys to a wallet with private keys "
                                      "disabled"), f"{refused}")
        check(watch.importdescriptors([{"desc": public, "timestamp": 0}]) == [{"success": True}],
              "the public descriptor")
        check(watch.getbalance() == 4, f"after the rescan: {watch.getbalance()}")
        rpc.close()
        node.stop()

    def pay(self, wallet, address, value):
        pay_from_coinbase(self.rpc, 1, address, value)


if __name__ == "__main__":
    WalletImportDescriptorsRpcTest().main()
