#!/usr/bin/env python3
"""A watch-only wallet beside an offline signer, on two real regtest nodes
joined on loopback (extension block off). Node B holds the signer's wallet
"cold" and mines; node A holds "watch", a wallet without private keys that
imports cold's address, public key and scripts (importaddress, importpubkey,
importmulti), and "mixed", a wallet with keys of its own that watches one of
cold's addresses too.

The watch-only wallet sees the balance and the unspent outputs the signer
sees; it funds PSBTs that only the signer can sign (walletcreatefundedpsbt
on A, walletprocesspsbt on B, finalizepsbt, sendrawtransaction, confirmed on
both nodes), and bumps one of them with psbtbumpfee, signed by the signer
again. The mixed wallet shows the watched payment only where
"include_watchonly" asks for it: gettransaction, listtransactions,
listsinceblock, getbalance, getbalances and the received-by reports."""

from decimal import Decimal

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.descriptors import descsum_create
from test_framework.node import RELAY_TIMEOUT, Test, check, wait_until
from test_framework.rpc import expect_error
from test_framework.wallet_funding import COIN, pay_from_coinbase
from test_framework.wallet_rpc import wait_for_same_tip, wallet_client

NO_MWEB = "-vbparams=mweb:-2:0"
DEPRECATED = ("Using bumpfee with wallets that have private keys disabled is deprecated. Use "
              "psbtbumpfee instead or restart tarnvaled with -deprecatedrpc=bumpfee. This "
              "functionality will be removed in 0.22")


def dec(value):
    return Decimal(str(value))


def coins(rows):
    """The outputs of listunspent rows, comparable between wallets."""
    return sorted((r["txid"], r["vout"], dec(r["amount"]), r["address"]) for r in rows)


class WalletWatchOnlyRpcTest(Test):
    time_limit = 200

    def run_test(self):
        args = ("-regtest", "-keypool=5", NO_MWEB, "-mempoolreplacement=1")
        a = self.node(extra_args=args)
        b = self.node(extra_args=args)
        self.rpc_a = self.track(a.start_with_rpc())
        self.rpc_b = self.track(b.start_with_rpc())
        self.rpc_a.addnode(f"127.0.0.1:{b.p2p_port}", "onetry")
        wait_until(lambda: self.rpc_a.getconnectioncount() == 1, "connected")
        self.rpc_b.createwallet("cold")
        self.rpc_b.createwallet("payee")
        self.rpc_a.createwallet("watch", True)
        self.rpc_a.createwallet("mixed")
        self.cold = wallet_client(self, b, self.rpc_b, "cold")
        self.payee = wallet_client(self, b, self.rpc_b, "payee")
        self.watch = wallet_client(self, a, self.rpc_a, "watch")
        self.mixed = wallet_client(self, a, self.rpc_a, "mixed")
        self.rpc_b.generatetodescriptor(110, OP_TRUE_DESCRIPTOR)
        self.next_coinbase = 1

        self.imports()
        self.watched_views()
        self.psbt_road()
        self.bumped_psbt()

        for client in self.closing:
            client.close()
        for node in (a, b):
            check(node.stop().returncode == 0, "stopped")

    def pay(self, address, value):
        """A payment from B's next mature coinbase, mined on B and seen on A."""
        self.next_coinbase += 1
        _, txid, _ = pay_from_coinbase(self.rpc_b, self.next_coinbase - 1, address, value)
        self.sync()
        return txid

    def sync(self):
        wait_for_same_tip(self.rpc_a, self.rpc_b)

    def mine(self):
        self.rpc_b.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        self.sync()

    def check_same_view(self, what):
        cold, watch = self.cold, self.watch
        check(dec(watch.getbalance()) == dec(cold.getbalance()),
              f"{what}: watch {watch.getbalance()}, cold {cold.getbalance()}")
        check(coins(watch.listunspent()) == coins(cold.listunspent()),
              f"{what}: {watch.listunspent()} against {cold.listunspent()}")

    def imports(self):
        cold, watch = self.cold, self.watch
        self.legacy = cold.getnewaddress("", "legacy")
        self.segwit = cold.getnewaddress("", "bech32")
        self.wrapped = cold.getnewaddress("", "p2sh-segwit")
        self.change = cold.getrawchangeaddress("bech32")
        wrapped = cold.getaddressinfo(self.wrapped)
        change_key = cold.getaddressinfo(self.change)["pubkey"]

        check(watch.importaddress(self.legacy, "legacy", False) is None, "importaddress")
        check(watch.importpubkey(cold.getaddressinfo(self.segwit)["pubkey"], "", False) is None,
              "importpubkey")
        results = watch.importmulti([
            {"scriptPubKey": {"address": self.wrapped}, "redeemscript": wrapped["hex"],
             "pubkeys": [wrapped["pubkey"]], "watchonly": True, "timestamp": "now",
             "label": "wrapped"},
            # The signer's change: internal, so no label and the watch-only
            # wallet takes it for change too.
            {"desc": descsum_create(f"wpkh({change_key})"), "internal": True,
             "watchonly": True, "timestamp": "now"},
        ], {"rescan": False})
        check(results == [{"success": True}, {"success": True}], f"{results}")
        info = watch.getaddressinfo(self.change)
        check(info["iswatchonly"] and info["solvable"] and info["ischange"], f"{info}")
        check(not watch.getaddressinfo(self.legacy)["solvable"], "an address alone is not solvable")
        # The mixed wallet watches one of cold's addresses beside an own one
        # under the same label.
        self.mixed.importaddress(self.segwit, "shared", False)
        self.own = self.mixed.getnewaddress("shared")

        self.paid = {}
        for address, value in ((self.legacy, COIN), (self.segwit, 2 * COIN),
                               (self.wrapped, 4 * COIN), (self.own, COIN // 2)):
            self.paid[address] = self.pay(address, value)
        check(dec(watch.getbalance()) == 7, f"{watch.getbalance()}")
        self.check_same_view("after the payments")
        rows = {r["address"]: r for r in watch.listunspent()}
        check(all(r["spendable"] is False for r in rows.values()), f"{rows}")
        check(rows[self.legacy]["solvable"] is False and rows[self.segwit]["solvable"] and
              rows[self.wrapped]["solvable"], f"{rows}")
        received = watch.getreceivedbyaddress(self.wrapped)
        check(dec(received) == 4, f"{received}")

    def watched_views(self):
        """What the mixed wallet shows of the watched payment of 2 and its
        own payment of 0.5, with and without include_watchonly."""
        mixed, watched = self.mixed, self.paid[self.segwit]
        plain = mixed.gettransaction(watched)
        check(dec(plain["amount"]) == 0 and plain["details"] == [] and "fee" not in plain,
              f"{plain}")
        shown = mixed.gettransaction(watched, True)
        check(dec(shown["amount"]) == 2, f"{shown}")
        check(shown["details"] == [{"involvesWatchonly": True, "address": self.segwit,
                                    "category": "receive", "amount": 2, "label": "shared",
                                    "vout": 0}], f"{shown['details']}")

        listed = {e["txid"] for e in mixed.listtransactions("*", 100)}
        check(watched not in listed and self.paid[self.own] in listed, f"{listed}")
        entries = [e for e in mixed.listtransactions("*", 100, 0, True) if e["txid"] == watched]
        check(len(entries) == 1 and entries[0]["involvesWatchonly"] is True and
              list(entries[0])[0] == "involvesWatchonly", f"{entries}")
        own = [e for e in mixed.listtransactions("*", 100, 0, True)
               if e["txid"] == self.paid[self.own]]
        check(len(own) == 1 and "involvesWatchonly" not in own[0], f"{own}")

        since = {e["txid"] for e in mixed.listsinceblock("", 1, False)["transactions"]}
        check(watched not in since and self.paid[self.own] in since, f"{since}")
        since = [e for e in mixed.listsinceblock("", 1, True)["transactions"]
                 if e["txid"] == watched]
        check(len(since) == 1 and since[0]["involvesWatchonly"] is True, f"{since}")

        check(dec(mixed.getbalance()) == Decimal("0.5"), f"{mixed.getbalance()}")
        check(dec(mixed.getbalance("*", 1, True)) == Decimal("2.5"), "with watch-only")
        balances = mixed.getbalances()
        check(list(balances) == ["mine", "watchonly"], f"{balances}")
        check(dec(balances["mine"]["trusted"]) == Decimal("0.5") and
              dec(balances["watchonly"]["trusted"]) == 2, f"{balances}")

        by_address = mixed.listreceivedbyaddress(1, False, True)
        row = [r for r in by_address if r["address"] == self.segwit]
        check(len(row) == 1 and list(row[0])[0] == "involvesWatchonly" and
              dec(row[0]["amount"]) == 2 and row[0]["txids"] == [watched], f"{by_address}")
        check(self.segwit not in {r["address"] for r in mixed.listreceivedbyaddress()},
              "watch-only rows only when asked for")
        # The label holds an own and a watched address: it involves
        # watch-only funds whichever of them comes last.
        labels = mixed.listreceivedbylabel(1, False, True)
        check(labels == [{"involvesWatchonly": True, "amount": 2.5, "confirmations": 1,
                          "label": "shared"}], f"{labels}")
        check(mixed.listreceivedbylabel() == [{"amount": 0.5, "confirmations": 1,
                                               "label": "shared"}],
              f"{mixed.listreceivedbylabel()}")

        # A wallet without private keys shows watch-only entries by default.
        watch_entries = self.watch.listtransactions("*", 100)
        check(len(watch_entries) == 3 and all(e["involvesWatchonly"] for e in watch_entries),
              f"{watch_entries}")
        check(self.watch.gettransaction(self.paid[self.wrapped]) ==
              self.watch.gettransaction(self.paid[self.wrapped], True), "the default")

    def sign_and_send(self, psbt):
        """The signer completes a PSBT the watch-only wallet made; A
        finalises and sends it. The txid."""
        check(self.watch.walletprocesspsbt(psbt)["complete"] is False, "watch cannot sign")
        signed = self.cold.walletprocesspsbt(psbt)
        check(signed["complete"], f"{signed}")
        final = self.rpc_b.finalizepsbt(signed["psbt"])
        check(final["complete"], f"{final}")
        txid = self.rpc_a.sendrawtransaction(final["hex"])
        wait_until(lambda: txid in self.rpc_b.getrawmempool(), "reaches B", RELAY_TIMEOUT)
        return txid

    def psbt_road(self):
        watch, cold = self.watch, self.cold
        dest = self.payee.getnewaddress()
        expect_error(lambda: watch.walletcreatefundedpsbt([], {dest: 3}), -4, None)
        created = watch.walletcreatefundedpsbt([], {dest: 3}, 0,
                                               {"changeAddress": self.change, "fee_rate": 10})
        decoded = self.rpc_a.decodepsbt(created["psbt"])
        spent = {(i["txid"], i["vout"]) for i in decoded["tx"]["vin"]}
        solvable = {(self.paid[a], 0) for a in (self.segwit, self.wrapped)}
        check(spent <= solvable, f"only solvable coins are chosen: {spent}")
        check(all("witness_utxo" in i for i in decoded["inputs"]), f"{decoded['inputs']}")
        txid = self.sign_and_send(created["psbt"])
        check(dec(watch.gettransaction(txid)["fee"]) == -dec(created["fee"]), "the watched fee")
        self.mine()
        for wallet in (watch, cold):
            info = wallet.gettransaction(txid)
            check(info["confirmations"] == 1 and
                  info["blockhash"] == self.rpc_b.getbestblockhash(), f"{info}")
            check(dec(info["amount"]) == -3 and dec(info["fee"]) == -dec(created["fee"]),
                  f"{info}")
        check(dec(self.payee.getbalance()) == 3, "the payee received")
        self.check_same_view("after the PSBT payment")

    def bumped_psbt(self):
        watch, cold = self.watch, self.cold
        dest = self.payee.getnewaddress()
        created = watch.walletcreatefundedpsbt(
            [], {dest: 1}, 0, {"changeAddress": self.change, "fee_rate": 5, "replaceable": True})
        old = self.sign_and_send(created["psbt"])
        expect_error(lambda: watch.bumpfee(old), -32, DEPRECATED)
        bumped = watch.psbtbumpfee(old)
        check(list(bumped) == ["psbt", "origfee", "fee", "errors"] and bumped["errors"] == [] and
              dec(bumped["fee"]) > dec(bumped["origfee"]) == dec(created["fee"]), f"{bumped}")
        check(old in self.rpc_a.getrawmempool(), "psbtbumpfee sends nothing")
        outputs = self.rpc_a.decodepsbt(bumped["psbt"])["tx"]["vout"]
        scripts = {self.watch.getaddressinfo(a)["scriptPubKey"] for a in (dest, self.change)}
        check({o["scriptPubKey"]["hex"] for o in outputs} == scripts,
              f"the same payment and change: {outputs}")
        new = self.sign_and_send(bumped["psbt"])
        wait_until(lambda: old not in self.rpc_b.getrawmempool(), "replaced on B")
        check(old not in self.rpc_a.getrawmempool(), "replaced on A")
        self.mine()
        block = self.rpc_a.getblock(self.rpc_a.getbestblockhash())
        check(new in block["tx"] and old not in block["tx"], "only the replacement mined")
        for wallet in (watch, cold):
            info = wallet.gettransaction(new)
            check(info["confirmations"] == 1 and dec(info["fee"]) == -dec(bumped["fee"]),
                  f"{info}")
            check(wallet.gettransaction(old)["confirmations"] < 0, "the original conflicted")
        self.check_same_view("after the bumped payment")


if __name__ == "__main__":
    WalletWatchOnlyRpcTest().main()
