#!/usr/bin/env python3
"""Two regtest nodes on loopback (extension block off): A mines and pays B's
wallet at each address type with sendtoaddress and sendmany; both wallets
tell the same story through gettransaction and listunspent, and what was
sent is decoded here in Python (lock time, sequence, fee = rate x vsize).
Then the refusals of the send commands and settxfee as tables, the output
locks with their error table, and paging of listtransactions."""

from decimal import Decimal

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, tx_from_hex
from test_framework.node import Test, check, wait_until
from test_framework.rpc import expect_error
from test_framework.wallet_rpc import wait_for_same_tip, wallet_client

COIN = 100_000_000
NO_MWEB = "-vbparams=mweb:-2:0"
GETTX_KEYS = ["amount", "fee", "confirmations", "blockhash", "blockheight", "blockindex",
              "blocktime", "txid", "walletconflicts", "time", "timereceived",
              "bip125-replaceable", "details", "hex"]
SEND_DETAIL_KEYS = ["address", "category", "amount", "vout", "fee", "abandoned"]
RECV_DETAIL_KEYS = ["address", "category", "amount", "label", "vout"]
UNSPENT_KEYS = ["txid", "amount", "confirmations", "spendable", "address", "label", "vout",
                "scriptPubKey", "solvable", "desc", "safe"]


def sats(value):
    return int((Decimal(str(value)) * COIN).to_integral_value())


class WalletSendRpcTest(Test):
    time_limit = 280

    def run_test(self):
        a = self.node(extra_args=("-regtest", "-keypool=5", NO_MWEB, "-mintxfee=0.00001"))
        self.rpc_a = self.track(a.start_with_rpc())
        b = self.node(extra_args=("-regtest", "-keypool=5", NO_MWEB,
                                  f"-addnode=127.0.0.1:{a.p2p_port}"))
        self.rpc_b = self.track(b.start_with_rpc())
        wait_until(lambda: self.rpc_a.getconnectioncount() == 1, "connected")
        self.rpc_a.createwallet("a")
        self.rpc_b.createwallet("b")
        wa = self.wallet(a, self.rpc_a, "a")
        wb = self.wallet(b, self.rpc_b, "b")

        self.rpc_a.generatetoaddress(3, wa.getnewaddress())
        self.rpc_a.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        self.sync()
        check(wa.getbalance() == 150, f"{wa.getbalance()}")

        self.canonical_road(wa, wb)
        self.refusals(a, wa, wb)
        self.locks(wb)
        self.paging(wb)

        for client in self.closing:
            client.close()
        for node in (a, b):
            check(node.stop().returncode == 0, "stopped")

    def canonical_road(self, wa, wb):
        height = self.rpc_a.getblockcount()
        sent = {}
        for kind in ("legacy", "p2sh-segwit", "bech32"):
            address = wb.getnewaddress("", kind)
            sent[kind] = (address, wa.sendtoaddress(address, 1))
        # An explicit rate: replaceable unless said otherwise, fee = rate x vsize.
        rate_address = wb.getnewaddress("rated")
        verbose = wa.sendtoaddress(address=rate_address, amount=2, fee_rate=7, verbose=True)
        check(list(verbose) == ["txid", "fee_reason"], f"{verbose}")
        check(verbose["fee_reason"] == "PayTxFee set", f"{verbose}")
        final_txid = wa.sendtoaddress(address=rate_address, amount=0.5, fee_rate=7,
                                      replaceable=False)
        subtract = wa.sendtoaddress(wb.getnewaddress(), 3, "c", "to", True)

        for txid, replaceable in [(sent["bech32"][1], None), (verbose["txid"], True),
                                  (final_txid, False)]:
            info = wa.gettransaction(txid)
            tx = tx_from_hex(info["hex"])
            check(height - 99 <= tx.lock_time <= height, f"lock time {tx.lock_time} at {height}")
            wanted = 0xFFFFFFFD if replaceable else 0xFFFFFFFE
            check(all(i.sequence == wanted for i in tx.vin), f"sequence of {txid}: {replaceable}")
            if replaceable is not None:
                # The builder prices the size with the largest signature
                # (72 bytes): a signature a byte shorter leaves one vbyte.
                check(7 * tx.vsize() <= -sats(info["fee"]) <= 7 * (tx.vsize() + len(tx.vin)),
                      f"fee {info['fee']} for vsize {tx.vsize()}")
        info = wa.gettransaction(subtract)
        check(info["comment"] == "c" and info["to"] == "to", f"{info}")
        # The recipient pays the fee: it gets 3 less the fee, and so the
        # wallet's net amount is that too.
        check(-sats(info["amount"]) == 3 * COIN + sats(info["fee"]), f"{info}")
        values = [o.value for o in tx_from_hex(info["hex"]).vout]
        check(3 * COIN + sats(info["fee"]) in values, f"{values}")

        # sendmany: one transaction, two spellings of one address refused.
        targets = [wb.getnewaddress() for _ in range(3)]
        many = wa.sendmany("", {t: 0.1 for t in targets})
        check(len(wa.gettransaction(many)["details"]) == 3, "three sends")
        upper = targets[0].upper()
        expect_error(lambda: wa.sendmany("", {targets[0]: 0.1, upper: 0.2}), -8,
                     "Invalid parameter, duplicated address: " + upper)

        self.rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        self.sync()
        for kind, (address, txid) in sent.items():
            mine = wa.gettransaction(txid)
            check(list(mine) == GETTX_KEYS, f"{list(mine)}")
            check(mine["amount"] == -1 and mine["fee"] < 0 and mine["confirmations"] == 1,
                  f"{mine}")
            check([d["category"] for d in mine["details"]] == ["send"], f"{mine['details']}")
            check(list(mine["details"][0]) == SEND_DETAIL_KEYS, f"{mine['details']}")
            theirs = wb.gettransaction(txid)
            check("fee" not in theirs and theirs["amount"] == 1, f"{theirs}")
            check([d["category"] for d in theirs["details"]] == ["receive"], f"{kind}")
            check(list(theirs["details"][0]) == RECV_DETAIL_KEYS, f"{theirs['details']}")
            check(theirs["details"][0]["address"] == address, f"{kind}")
            unspent = wb.listunspent(1, 9999999, [address])
            check(len(unspent) == 1 and unspent[0]["amount"] == 1, f"{kind}: {unspent}")
            keys = UNSPENT_KEYS if kind != "p2sh-segwit" else UNSPENT_KEYS + ["redeemScript"]
            check(list(unspent[0]) == keys, f"{kind}: {list(unspent[0])}")
        decoded = wa.gettransaction(many, False, True)["decoded"]
        check(decoded["txid"] == many and len(decoded["vout"]) == 4, f"{decoded}")

    def refusals(self, a, wa, wb):
        address = wb.getnewaddress()
        self.rpc_a.createwallet("locked", False, False, "secret")
        locked = self.wallet(a, self.rpc_a, "locked")
        quote = '"'
        for call, code, message in [
            (lambda: wa.sendtoaddress(address, 1000), -6, "Insufficient funds"),
            (lambda: wa.sendtoaddress(address, 0.00000001), -6, "Transaction amount too small"),
            (lambda: wa.sendtoaddress(address=address, amount=1, fee_rate=0.5), -6,
             "Fee rate (0.500 dlm/vB) is lower than the minimum fee rate setting (1.000 dlm/vB)"),
            (lambda: wa.sendtoaddress(address=address, amount=1, fee_rate=2, conf_target=3), -8,
             "Cannot specify both conf_target and fee_rate. Please provide either a "
             "confirmation target in blocks for automatic fee estimation, or an explicit fee "
             "rate."),
            (lambda: wa.sendtoaddress("nonsense", 1), -5, "Invalid Tarnvale address: nonsense"),
            (lambda: wa.sendtoaddress(address, -1), -3, "Amount out of range"),
            (lambda: wa.sendtoaddress(address=address, amount=1, avoid_reuse=True), -4,
             f"wallet does not have the {quote}avoid reuse{quote} feature enabled"),
            (lambda: wa.sendmany("x", {address: 1}), -8, f"Dummy value must be set to {quote}{quote}"),
            (lambda: wa.sendmany("", {}), -6, "Transaction must have at least one recipient"),
            (lambda: locked.sendtoaddress("nonsense", 1), -13,
             "Error: Please enter the wallet passphrase with walletpassphrase first."),
            (lambda: locked.sendmany("", {"nonsense": 1}), -5,
             "Invalid Tarnvale address: nonsense"),
            (lambda: locked.sendmany("", {address: 1}), -13,
             "Error: Please enter the wallet passphrase with walletpassphrase first."),
        ]:
            expect_error(call, code, message)

        # settxfee's bounds: relay minimum, wallet minimum, wallet maximum;
        # a rate equal to a bound passes.
        relay = Decimal(str(self.rpc_a.getnetworkinfo()["relayfee"]))
        step = Decimal("0.00000001")
        check(wa.settxfee(0) is True and wa.settxfee(f"{relay:.8f}") is True, "zero and equality")
        check(wa.settxfee("0.1") is True, "the maximum itself")
        for amount, code, message in [
            (f"{relay - step:.8f}", -8, f"txfee cannot be less than min relay tx fee ({relay:.8f} TARNV/kvB)"),
            ("0.10000001", -8,
             "txfee cannot be more than wallet max tx fee (0.10000000 TARNV/kvB)"),
            (-1, -3, "Amount out of range"),
        ]:
            expect_error(lambda: wa.settxfee(amount), code, message)
        check(wa.settxfee("0.0002") is True, "a set rate")
        # To itself: a payment to b would reach b's unconfirmed coins whenever relay
        # happens to deliver it, and the lock checks below expect none.
        reason = wa.sendtoaddress(address=wa.getnewaddress(), amount=0.1,
                                  verbose=True)["fee_reason"]
        check(reason == "PayTxFee set", reason)
        wa.settxfee(0)

        # Without fallback fee and estimates a fresh node cannot price a send.
        c = self.node(extra_args=("-regtest", "-keypool=5", NO_MWEB, "-fallbackfee=0",
                                  "-mintxfee=0.00005"))
        rpc_c = self.track(c.start_with_rpc())
        rpc_c.createwallet("c")
        wc = self.wallet(c, rpc_c, "c")
        rpc_c.generatetoaddress(1, wc.getnewaddress())
        rpc_c.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        expect_error(lambda: wc.sendtoaddress(wc.getnewaddress(), 1), -6,
                     "Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable "
                     "-fallbackfee.")
        check(wc.sendtoaddress(address=wc.getnewaddress(), amount=1, fee_rate=12), "explicit rate")
        # Its wallet minimum lies above the relay minimum.
        expect_error(lambda: wc.settxfee("0.00004999"), -8,
                     "txfee cannot be less than wallet min fee (0.00005000 TARNV/kvB)")
        check(wc.settxfee("0.00005") is True, "the wallet minimum itself")
        rpc_c.close()
        wc.close()
        check(c.stop().returncode == 0, "c stopped")

    def locks(self, wb):
        address = wb.getnewaddress()
        for args, code, message in [
            (("1",), -3, "Expected type number, got string"),
            ((1, "9"), -3, "Expected type number, got string"),
            ((1, 9, "x"), -3, "Expected type array, got string"),
            ((1, 9, ["nonsense"]), -5, "Invalid Tarnvale address: nonsense"),
            ((1, 9, [address, address.upper()]), -8,
             "Invalid parameter, duplicated address: " + address.upper()),
            ((1, 9, [], "yes"), -3, "Expected type bool, got string"),
            ((1, 9, [], True, {"other": 1}), -3, "Unexpected key other"),
            ((1, 9, [], True, {"maximumCount": "2"}), -3,
             "Expected type number for maximumCount, got string"),
            ((1, 9, [], True, {"minimumAmount": None}), -3, "Amount is not a number or string"),
        ]:
            expect_error(lambda: wb.listunspent(*args), code, message)
        every = wb.listunspent()
        check(len(wb.listunspent(1, 9999999, [], True, {"maximumCount": 2})) == 2, "count")
        check(len(wb.listunspent(1, 9999999, [], True, {"maximumCount": 0})) == len(every), "0")
        check(wb.listunspent(0, 0) == [], "nothing unconfirmed")
        big = wb.listunspent(1, 9999999, [], True, {"minimumAmount": 1.5})
        check(all(c["amount"] >= 1.5 for c in big) and big, f"{big}")

        coins = wb.listunspent()
        check(len(coins) >= 3, f"{coins}")
        x, y = coins[0], coins[1]
        out_x = {"txid": x["txid"], "vout": x["vout"]}
        out_y = {"txid": y["txid"], "vout": y["vout"]}
        unknown = {"txid": "11" * 32, "vout": 0}
        for unlock, outputs, code, message in [
            (False, [out_x, {"txid": x["txid"], "vout": -1}], -8,
             "Invalid parameter, vout cannot be negative"),
            (False, [out_x, {"txid": x["txid"], "vout": 99}], -8,
             "Invalid parameter, vout index out of bounds"),
            (False, [out_x, unknown], -8, "Invalid parameter, unknown transaction"),
            (False, [out_x, {"txid": "zz", "vout": 0}], -8,
             "txid must be of length 64 (not 2, for 'zz')"),
            (False, [out_x, {"vout": 0}], -3, "Missing txid"),
            (True, [out_x], -8, "Invalid parameter, expected locked output"),
            (None, [out_x], -3, "Expected type bool, got null"),
        ]:
            expect_error(lambda: wb.lockunspent(unlock, outputs), code, message)
        check(wb.listlockunspent() == [], "nothing applied before every check passed")

        check(wb.lockunspent(False, [out_x, out_x]) is True, "locked once")
        check(wb.listlockunspent() == [out_x], f"{wb.listlockunspent()}")
        expect_error(lambda: wb.lockunspent(False, [out_y, out_x]), -8,
                     "Invalid parameter, output already locked")
        check(wb.listlockunspent() == [out_x], "y stays unlocked")
        listed = [(c["txid"], c["vout"]) for c in wb.listunspent()]
        check((x["txid"], x["vout"]) not in listed, "a locked output is not listed")

        # Every other coin locked too: a send cannot use them.
        others = [{"txid": c["txid"], "vout": c["vout"]} for c in wb.listunspent()]
        wb.lockunspent(False, others)
        expect_error(lambda: wb.sendtoaddress(wb.getnewaddress(), 0.01), -6, "Insufficient funds")
        check(wb.lockunspent(True, []) is True and len(wb.listlockunspent()) == len(others) + 1,
              "an empty array unlocks nothing")
        check(wb.lockunspent(True) is True and wb.listlockunspent() == [], "all unlocked")

        wb.lockunspent(False, [out_x])
        self.rpc_b.unloadwallet("b")
        self.rpc_b.loadwallet("b")
        check(wb.listlockunspent() == [], "locks live in memory only")

    def paging(self, wb):
        everything = wb.listtransactions("*", 1000)
        check(len(everything) >= 8, f"{len(everything)}")
        check(wb.listtransactions() == everything[-10:], "ten newest by default")
        check(wb.listtransactions("*", 3, 2) == everything[-5:-2], "count and skip")
        check(wb.listtransactions(dummy="*", count=3) == everything[-3:], "named dummy")
        check(wb.listtransactions(label="rated", count=100) ==
              [e for e in everything if e.get("label") == "rated"], "label filter")
        check(len(wb.listtransactions("rated", 100)) == 2, "the two rated payments")
        check(wb.listtransactions("*", 2147483647, 1) == everything[:-1], "largest count")
        for args, code, message in [
            (("",), -8, 'Label argument must be a valid label name or "*".'),
            (("*", -1), -8, "Negative count"),
            (("*", 1, -1), -8, "Negative from"),
        ]:
            expect_error(lambda: wb.listtransactions(*args), code, message)

    def sync(self):
        wait_for_same_tip(self.rpc_a, self.rpc_b)

    def wallet(self, node, rpc, name):
        return wallet_client(self, node, rpc, name)


if __name__ == "__main__":
    WalletSendRpcTest().main()
