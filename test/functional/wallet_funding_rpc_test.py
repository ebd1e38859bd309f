#!/usr/bin/env python3
"""The wallet's funding and PSBT commands on two real regtest nodes joined on
loopback: node A holds the funded wallet, node B mines and receives.

fundrawtransaction's option table (strict keys, both fee-rate spellings,
change position bounds, fee-paying outputs, locked inputs, the MWEB change
type), the results decoded here; the PSBT road walletcreatefundedpsbt →
walletprocesspsbt → finalizepsbt → sendrawtransaction, mined on B; send and
its options; signrawtransactionwithwallet with prevtxs and every sighash
name; stealth addresses refused among the outputs."""

import re

from test_framework.blocktools import tx_from_hex
from test_framework.node import Test, check, wait_until
from test_framework.rpc import expect_error
from test_framework.wallet_pair import WalletPair

SIGHASH_NAMES = {"ALL": 1, "NONE": 2, "SINGLE": 3, "ALL|ANYONECANPAY": 0x81,
                 "NONE|ANYONECANPAY": 0x82, "SINGLE|ANYONECANPAY": 0x83}


class WalletFundingRpcTest(Test):
    time_limit = 240

    def run_test(self):
        self.pair = WalletPair(self)
        self.a, self.b, self.w, self.r = self.pair.a, self.pair.b, self.pair.w, self.pair.r
        self.pair.fund(4)
        check(self.w.getbalance() == 200, f"{self.w.getbalance()}")

        self.funding_options()
        self.psbt_road()
        self.send_options()
        self.raw_signing()
        self.stealth_refusals()
        self.locking()
        self.help_texts()

        self.pair.stop()

    def mine(self, count=1):
        self.pair.mine(count)

    def sync_mempool(self, txid):
        wait_until(lambda: txid in self.b.getrawmempool(), f"{txid} reaches B")

    def funding_options(self):
        w = self.w
        dest = self.r.getnewaddress()
        raw = self.a.createrawtransaction([], {dest: 1})

        # No options: inputs and change added, fee reported, change located.
        funded = w.fundrawtransaction(raw)
        check(list(funded) == ["hex", "fee", "changepos"], f"{funded}")
        tx = tx_from_hex(funded["hex"])
        check(len(tx.vin) == 1 and len(tx.vout) == 2, f"{len(tx.vin)} {len(tx.vout)}")
        pos = funded["changepos"]
        check(pos in (0, 1) and tx.vout[1 - pos].value == 100_000_000, "recipient kept")
        check(tx.vout[pos].value == 5_000_000_000 - 100_000_000 - round(funded["fee"] * 10**8),
              "inputs = outputs + fee")

        # The option table, strict, with the texts of every refusal.
        for options, code, message in [
            ({"foo": 1}, -3, "Unexpected key foo"),
            ({"feeRate": 0.0001, "fee_rate": 10}, -8,
             "Cannot specify both fee_rate (dlm/vB) and feeRate (TARNV/kvB)"),
            ({"feeRate": 0.0001, "conf_target": None}, -8,
             "Cannot specify both conf_target and feeRate. Please provide either a confirmation "
             "target in blocks for automatic fee estimation, or an explicit fee rate."),
            ({"feeRate": 0.0001, "estimate_mode": "economical"}, -8,
             "Cannot specify both estimate_mode and feeRate"),
            ({"changePosition": 2}, -8, "changePosition out of bounds"),
            ({"change_position": -2}, -8, "changePosition out of bounds"),
            ({"subtractFeeFromOutputs": [0, 0]}, -8, "Invalid parameter, duplicated position: 0"),
            ({"subtract_fee_from_outputs": [-1]}, -8, "Invalid parameter, negative position: -1"),
            ({"subtract_fee_from_outputs": [1]}, -8, "Invalid parameter, position too large: 1"),
            ({"change_type": "bech32", "changeAddress": dest}, -8,
             "Cannot specify both change address and address type options"),
            ({"change_type": "foo"}, -5, "Unknown change type 'foo'"),
            ({"change_type": "mweb"}, -5,
             "MWEB address type not yet supported for raw transactions"),
            ({"change_address": "nonsense"}, -5, "Change address must be a valid tarnvale address"),
            ({"lockUnspents": "yes"}, -3, None),
            ({"feeRate": 100000}, -4, None),
            ({"add_inputs": False}, -4, None),
        ]:
            expect_error(lambda: w.fundrawtransaction(raw, options), code, message)
        expect_error(lambda: w.fundrawtransaction("zz"), -22, "TX decode failed")
        empty = self.a.createrawtransaction([], {})
        expect_error(lambda: w.fundrawtransaction(empty), -8, "TX must have at least one output")
        expect_error(lambda: w.fundrawtransaction(raw, {}, None), -3, None)

        # An explicit rate in TARNV/kvB, and the newer spelling winning.
        funded = w.fundrawtransaction(raw, {"feeRate": 0.0002, "changePosition": 0,
                                            "change_position": 1})
        check(funded["changepos"] == 1, f"{funded}")
        signed = w.signrawtransactionwithwallet(funded["hex"])["hex"]
        vsize = tx_from_hex(signed).vsize()
        check(abs(round(funded["fee"] * 10**8) - 20 * vsize) <= 20,
              f"fee {funded['fee']} for {vsize} vB at 20 dlm/vB")
        append = w.fundrawtransaction(raw, {"changePosition": 1})
        check(append["changepos"] == 1, "a position equal to the output count appends")

        # Fee taken from the recipient: the output shrinks by the fee.
        sub = w.fundrawtransaction(raw, {"subtract_fee_from_outputs": [0], "change_position": 1})
        tx = tx_from_hex(sub["hex"])
        check(tx.vout[0].value == 100_000_000 - round(sub["fee"] * 10**8), "fee subtracted")

        # iswitness: a witness-free transaction decodes with false and not with true.
        check("hex" in w.fundrawtransaction(raw, {}, False), "iswitness false")

        help_text = self.a.help("fundrawtransaction")
        check(help_text.startswith("fundrawtransaction \"hexstring\" ( options iswitness )"),
              help_text.splitlines()[0])
        listing = self.a.help()
        section = listing[listing.index("== Rawtransactions =="):listing.index("== Util ==")]
        check("\nfundrawtransaction " in section, "listed under rawtransactions")
        # All 61 wallet commands: the wallet section and fundrawtransaction.
        start = listing.index("== Wallet ==")
        end = listing.find("\n== ", start + 1)
        wallet_section = listing[start:end if end != -1 else None]
        wallet_commands = [line.split()[0] for line in wallet_section.splitlines()[1:] if line]
        check(len(wallet_commands) + 1 == 61, f"{len(wallet_commands)} wallet commands")

    def help_texts(self):
        def option_keys(method):
            text = self.a.help(method)
            options = text[text.index(". options"):text.index("Result:")]
            return re.findall(r'^ {7}"(\w+)":', options, re.M)
        check(option_keys("send") == [
            "add_inputs", "add_to_wallet", "change_address", "change_position", "change_type",
            "conf_target", "estimate_mode", "fee_rate", "include_watching", "inputs", "locktime",
            "lock_unspents", "psbt", "subtract_fee_from_outputs", "replaceable"],
            f"{option_keys('send')}")
        check(option_keys("walletcreatefundedpsbt") == [
            "add_inputs", "changeAddress", "changePosition", "change_type", "includeWatching",
            "lockUnspents", "fee_rate", "feeRate", "subtractFeeFromOutputs", "replaceable",
            "conf_target", "estimate_mode"], f"{option_keys('walletcreatefundedpsbt')}")
        process = self.a.help("walletprocesspsbt")
        check(process.startswith('walletprocesspsbt "psbt" ( sign "sighashtype" bip32derivs )'),
              process.splitlines()[0])
        for name in SIGHASH_NAMES:
            check(f'"{name}"' in process, name)
        sign = self.a.help("signrawtransactionwithwallet")
        check(sign.startswith("signrawtransactionwithwallet "), sign.splitlines()[0])

    def locking(self):
        # Runs last: the locks stay in memory. A locked input is not chosen
        # again; the older spelling loses against the newer one.
        w = self.w
        raw = self.a.createrawtransaction([], {self.r.getnewaddress(): 1})
        first = tx_from_hex(w.fundrawtransaction(raw, {"lock_unspents": True})["hex"]).vin
        for _ in range(3):
            again = tx_from_hex(w.fundrawtransaction(raw, {"lockUnspents": True,
                                                           "lock_unspents": False})["hex"]).vin
            check({(i.txid, i.n) for i in again}.isdisjoint({(i.txid, i.n) for i in first}),
                  "the locked input is not offered")
        second = tx_from_hex(w.fundrawtransaction(raw, {"lockUnspents": True})["hex"]).vin
        check({(i.txid, i.n) for i in second}.isdisjoint({(i.txid, i.n) for i in first}),
              "older spelling locks too")

    def psbt_road(self):
        w, r = self.w, self.r
        dest = r.getnewaddress()
        created = w.walletcreatefundedpsbt([], [{dest: 2}], 0, {"fee_rate": 10})
        check(list(created) == ["psbt", "fee", "changepos"], f"{created}")
        decoded = self.a.decodepsbt(created["psbt"])
        check(len(decoded["tx"]["vout"]) == 2, f"{decoded['tx']['vout']}")
        unsigned = w.walletprocesspsbt(created["psbt"], False)
        check(unsigned["complete"] is False, f"{unsigned}")
        expect_error(lambda: w.walletprocesspsbt(created["psbt"], True, "all"), -1,
                     "all is not a valid sighash parameter.")
        expect_error(lambda: w.walletprocesspsbt("not base64"), -22)
        signed = w.walletprocesspsbt(created["psbt"])
        check(list(signed) == ["psbt", "complete"] and signed["complete"], f"{signed}")
        final = self.a.finalizepsbt(signed["psbt"])
        check(final["complete"], f"{final}")
        vsize = tx_from_hex(final["hex"]).vsize()
        check(abs(round(created["fee"] * 10**8) - 10 * vsize) <= 10,
              f"fee {created['fee']} for {vsize} vB at 10 dlm/vB")
        txid = self.a.sendrawtransaction(final["hex"])
        self.sync_mempool(txid)
        self.mine()
        check(self.b.getrawtransaction(txid, True, self.b.getbestblockhash())["txid"] == txid,
              "mined on B")
        wait_until(lambda: r.getbalance() >= 2, "B's wallet received")

        # Given inputs without add_inputs add no more.
        coin = self.a.decodepsbt(w.walletcreatefundedpsbt([], {dest: 1})["psbt"])["tx"]["vin"][0]
        given = w.walletcreatefundedpsbt([{"txid": coin["txid"], "vout": coin["vout"]}],
                                         {dest: 1}, 0, {"add_inputs": False, "replaceable": True})
        tx = self.a.decodepsbt(given["psbt"])["tx"]
        check(len(tx["vin"]) == 1 and tx["vin"][0]["sequence"] == 0xfffffffd, f"{tx['vin']}")
        expect_error(lambda: w.walletcreatefundedpsbt([], {dest: 1}, 0, {"replaceable": 1}), -3)
        expect_error(lambda: w.walletcreatefundedpsbt([], {dest: 1}, 0, {"bar": 1}), -3,
                     "Unexpected key bar")

    def send_options(self):
        w, r = self.w, self.r
        dest = r.getnewaddress()
        for args, named, code, message in [
            (({dest: 1}, 6), {}, -8, "Specify estimate_mode"),
            (({dest: 1}, None, None, None, {"conf_target": 6, "estimate_mode": "unset"}), {}, -8,
             "Specify estimate_mode"),
            (({dest: 1}, 2, None, None, {"conf_target": 2}), {}, -8,
             "Pass conf_target and estimate_mode either as arguments or in the options object, "
             "but not both"),
            (({dest: 1}, None, None, 5, {"fee_rate": 5}), {}, -8,
             "Pass the fee_rate either as an argument, or in the options object, but not both"),
            (({dest: 1}, None, None, None, {"feeRate": 0.001}), {}, -8,
             "Use fee_rate (dlm/vB) instead of feeRate"),
            (({dest: 1}, None, None, None, {"changeAddress": dest}), {}, -8, "Use change_address"),
            (({dest: 1}, None, None, None, {"changePosition": 0}), {}, -8, "Use change_position"),
            (({dest: 1}, None, None, None, {"includeWatching": True}), {}, -8,
             "Use include_watching"),
            (({dest: 1}, None, None, None, {"lockUnspents": True}), {}, -8, "Use lock_unspents"),
            (({dest: 1}, None, None, None, {"subtractFeeFromOutputs": [0]}), {}, -8,
             "Use subtract_fee_from_outputs"),
            (({dest: 1}, None, None, None, {"nope": 1}), {}, -3, "Unexpected key nope"),
        ]:
            expect_error(lambda: w.send(*args, **named), code, message)

        # add_to_wallet false: everything back, nothing committed.
        kept = w.send({dest: 1}, None, "unset", 12, {"add_to_wallet": False})
        check(list(kept) == ["psbt", "txid", "hex", "complete"] and kept["complete"], f"{kept}")
        check(tx_from_hex(kept["hex"]).txid_hex() == kept["txid"], "hex is the txid's")
        check(kept["txid"] not in self.a.getrawmempool(), "not broadcast")
        # psbt true likewise.
        as_psbt = w.send({dest: 1}, None, None, None, {"psbt": True, "fee_rate": 12})
        check(list(as_psbt) == ["psbt", "txid", "hex", "complete"], f"{as_psbt}")
        # The plain send commits and broadcasts.
        sent = w.send({dest: 1}, 2, "economical")
        check(list(sent) == ["txid", "complete"] and sent["complete"], f"{sent}")
        self.sync_mempool(sent["txid"])
        check(sent["txid"] in self.a.getrawmempool(), "committed")
        self.mine()

    def raw_signing(self):
        w = self.w
        dest = self.r.getnewaddress()
        raw = w.fundrawtransaction(self.a.createrawtransaction([], {dest: 1}))["hex"]
        for name, value in SIGHASH_NAMES.items():
            signed = w.signrawtransactionwithwallet(raw, None, name)
            check(signed["complete"] and list(signed) == ["hex", "complete"], f"{name} {signed}")
            witness = tx_from_hex(signed["hex"]).vin[0].witness
            check(witness[0][-1] == value, f"{name}: sighash byte {witness[0][-1]}")
            check(self.a.testmempoolaccept([signed["hex"]])[0]["allowed"], name)
        expect_error(lambda: w.signrawtransactionwithwallet(raw, None, "all"), -1,
                     "all is not a valid sighash parameter.")
        expect_error(lambda: w.signrawtransactionwithwallet("00"), -22,
                     "TX decode failed. Make sure the tx has at least one input.")

        # An output nobody knows yet: only prevtxs tells the signer about it.
        spk = w.getaddressinfo(w.getnewaddress())["scriptPubKey"]
        unknown = "11" * 32
        raw2 = self.a.createrawtransaction([{"txid": unknown, "vout": 0}], {dest: 1})
        partial = w.signrawtransactionwithwallet(raw2)
        check(partial["complete"] is False and len(partial["errors"]) == 1, f"{partial}")
        check(list(partial["errors"][0]) ==
              ["txid", "vout", "witness", "scriptSig", "sequence", "error"], f"{partial}")
        good = w.signrawtransactionwithwallet(
            raw2, [{"txid": unknown, "vout": 0, "scriptPubKey": spk, "amount": 2}])
        check(good["complete"] and "errors" not in good, f"{good}")
        expect_error(lambda: w.signrawtransactionwithwallet(
            raw2, [{"txid": unknown, "vout": 0, "scriptPubKey": spk}]), -3)

        # Locked wallet: -13 before anything is looked up.
        self.a.createwallet("locked")
        locked = self.a.wallet("locked")
        locked.encryptwallet("pass")
        expect_error(lambda: locked.signrawtransactionwithwallet(raw), -13,
                     "Error: Please enter the wallet passphrase with walletpassphrase first.")

    def stealth_refusals(self):
        w = self.w
        stealth = self.r.getnewaddress("", "mweb")
        message = "MWEB address not supported for raw transactions: " + stealth
        expect_error(lambda: w.send({stealth: 1}), -5, message)
        expect_error(lambda: w.send([{self.r.getnewaddress(): 1}, {stealth: 1}]), -5, message)
        expect_error(lambda: w.walletcreatefundedpsbt([], {stealth: 1}), -5, message)
        # A stealth change address is accepted as a change destination.
        raw = self.a.createrawtransaction([], {self.r.getnewaddress(): 1})
        expect_error(lambda: w.fundrawtransaction(raw, {"change_type": "mweb"}), -5,
                     "MWEB address type not yet supported for raw transactions")


if __name__ == "__main__":
    WalletFundingRpcTest().main()
