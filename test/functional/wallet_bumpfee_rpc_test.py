#!/usr/bin/env python3
"""bumpfee and psbtbumpfee on two real regtest nodes joined on loopback:
node A's wallet pays node B, B mines. A replaceable payment (funded, signed
and sent raw) is bumped to at least its old rate plus 5001 dlm/kvB, only the
replacement is mined, and bumping the replaced one again names its
replacement; the PSBT form is signed by walletprocesspsbt and replaces too;
every refusal with its code and text."""

from test_framework.blocktools import tx_from_hex
from test_framework.node import Test, check, wait_until
from test_framework.rpc import expect_error
from test_framework.wallet_pair import WalletPair

DEPRECATED = ("Using bumpfee with wallets that have private keys disabled is deprecated. Use "
              "psbtbumpfee instead or restart tarnvaled with -deprecatedrpc=bumpfee. This "
              "functionality will be removed in 0.22")


class WalletBumpFeeRpcTest(Test):
    time_limit = 240

    def run_test(self):
        self.pair = WalletPair(self, ("-mempoolreplacement=1",), ("-deprecatedrpc=bumpfee",))
        self.a, self.b, self.w, self.r = self.pair.a, self.pair.b, self.pair.w, self.pair.r
        self.pair.fund(3)

        self.bump_signed()
        self.bump_psbt()
        self.refusals()

        self.pair.stop()

    def mine(self, count=1):
        self.pair.mine(count)

    def pay(self, replaceable=True, fee_rate=12):
        """A payment to B funded, signed and sent raw; its txid."""
        raw = self.a.createrawtransaction([], {self.r.getnewaddress(): 1})
        funded = self.w.fundrawtransaction(raw, {"replaceable": replaceable,
                                                 "fee_rate": fee_rate})
        signed = self.w.signrawtransactionwithwallet(funded["hex"])
        check(signed["complete"], f"{signed}")
        txid = self.a.sendrawtransaction(signed["hex"])
        self.last_fee = funded["fee"]
        wait_until(lambda: txid in self.b.getrawmempool(), "payment reaches B")
        return txid

    def rate(self, txid, fee):
        """The fee rate in dlm/kvB of a mempool transaction paying `fee`."""
        vsize = tx_from_hex(self.a.getrawtransaction(txid)).vsize()
        return round(fee * 10**8) * 1000 / vsize

    def bump_signed(self):
        old = self.pay()
        old_rate = self.rate(old, self.last_fee)
        bumped = self.w.bumpfee(old)
        check(bumped["origfee"] == self.last_fee, f"{bumped}")
        check(list(bumped) == ["txid", "origfee", "fee", "errors"], f"{bumped}")
        check(bumped["errors"] == [] and bumped["fee"] > bumped["origfee"], f"{bumped}")
        new = bumped["txid"]
        check(new in self.a.getrawmempool(), "replacement in A's mempool")
        wait_until(lambda: new in self.b.getrawmempool(), "replacement reaches B")
        check(old not in self.a.getrawmempool() and old not in self.b.getrawmempool(),
              "the original left both mempools")
        new_rate = self.rate(new, bumped["fee"])
        check(new_rate >= old_rate + 5001, f"{new_rate} against {old_rate}")

        # The wallet records the replacement both ways.
        check(self.w.gettransaction(new)["replaces_txid"] == old, "replaces_txid")
        check(self.w.gettransaction(old)["replaced_by_txid"] == new, "replaced_by_txid")
        check("replaced_by_txid" not in self.w.gettransaction(new), "the new one is current")
        entries = {e["txid"]: e for e in self.w.listtransactions("*", 100)}
        check(entries[new]["replaces_txid"] == old and entries[old]["replaced_by_txid"] == new,
              "listed with the value map")

        # Bumping the replaced one again names its replacement.
        expect_error(lambda: self.w.bumpfee(old), -4,
                     f"Cannot bump transaction {old} which was already bumped by transaction "
                     f"{new}")
        self.mine()
        block = self.b.getblock(self.b.getbestblockhash())
        check(new in block["tx"] and old not in block["tx"], "only the replacement mined")
        expect_error(lambda: self.w.bumpfee(new), -4,
                     "Transaction has been mined, or is conflicted with a mined transaction")

    def bump_psbt(self):
        old = self.pay()
        bumped = self.w.psbtbumpfee(old, {"fee_rate": 25})
        check(list(bumped) == ["psbt", "origfee", "fee", "errors"], f"{bumped}")
        decoded = self.a.decodepsbt(bumped["psbt"])
        check(decoded["tx"]["vin"][0]["txid"] in [i["txid"] for i in
                                                  self.a.decoderawtransaction(
                                                      self.a.getrawtransaction(old))["vin"]],
              "spends the original's input")
        check(old in self.a.getrawmempool(), "psbtbumpfee commits nothing")
        signed = self.w.walletprocesspsbt(bumped["psbt"])
        check(signed["complete"], f"{signed}")
        final = self.a.finalizepsbt(signed["psbt"])
        new = self.a.sendrawtransaction(final["hex"])
        check(old not in self.a.getrawmempool() and new in self.a.getrawmempool(), "replaced")
        vsize = tx_from_hex(final["hex"]).vsize()
        check(abs(round(bumped["fee"] * 10**8) - 25 * vsize) <= 25, f"{bumped} {vsize}")
        self.mine()

    def refusals(self):
        w = self.w
        unreplaceable = self.pay(replaceable=False)
        pending = self.pay()
        missing = "ab" * 32
        for args, code, message in [
            ((unreplaceable,), -4, "Transaction is not BIP 125 replaceable"),
            ((missing,), -5, "Invalid or non-wallet transaction id"),
            (("xyz",), -8, None),
            ((pending, {"confTarget": 3, "conf_target": 3}), -8,
             "confTarget and conf_target options should not both be set. Use conf_target "
             "(confTarget is deprecated)."),
            ((pending, {"foo": 1}), -3, "Unexpected key foo"),
            ((pending, {"replaceable": 1}), -3, None),
            ((pending, None), -3, None),
            ((pending, {"fee_rate": 1}), -8, None),
            ((pending, {"fee_rate": 20, "conf_target": 2}), -8, None),
        ]:
            for method in ("bumpfee", "psbtbumpfee"):
                error = expect_error(lambda: w.call(method, *args), code, message)
                if args == (pending, {"fee_rate": 1}):
                    check(error.message.startswith("Insufficient total fee"), error.message)
        # confTarget alone is taken as the target.
        check("txid" in w.bumpfee(pending, {"confTarget": 3}), "confTarget alone")

        # A wallet without private keys: bumpfee is deprecated there unless
        # the node allows it, and then answers as psbtbumpfee.
        self.a.createwallet("keyless", True)
        keyless_a = self.a.wallet("keyless")
        expect_error(lambda: keyless_a.bumpfee(missing), -32, DEPRECATED)
        expect_error(lambda: keyless_a.bumpfee("not even hex"), -32, DEPRECATED)
        expect_error(lambda: keyless_a.psbtbumpfee(missing), -5,
                     "Invalid or non-wallet transaction id")
        self.b.createwallet("keyless", True)
        expect_error(lambda: self.b.wallet("keyless").bumpfee(missing), -5,
                     "Invalid or non-wallet transaction id")

        # A locked wallet refuses both, psbtbumpfee too although it signs
        # nothing.
        self.a.createwallet("locked")
        locked = self.a.wallet("locked")
        locked.encryptwallet("secret")
        for method in ("bumpfee", "psbtbumpfee"):
            expect_error(lambda: locked.call(method, missing), -13,
                         "Error: Please enter the wallet passphrase with walletpassphrase first.")

        # The help of each.
        bump_help = self.a.help("bumpfee")
        psbt_help = self.a.help("psbtbumpfee")
        check("Returns a PSBT instead" in psbt_help and "Returns a PSBT" not in bump_help,
              "psbt sentence")
        check('"txid"' in bump_help.split("Result:")[1] and
              '"txid"' not in psbt_help.split("Result:")[1], "txid result")
        check("1.000 dlm/vB higher than the current transaction fee rate" in bump_help, bump_help)


if __name__ == "__main__":
    WalletBumpFeeRpcTest().main()
