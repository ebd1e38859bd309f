#!/usr/bin/env python3
"""Sending through the extension block between two regtest nodes on
loopback, past its activation at 432: A pegs coins in to B's stealth
address (the peg-in output pays the kernel id), B pays A's stealth address
inside the extension block and pegs out to A's bech32 address, which A sees
immature and then as "hogex" after six confirmations. The MWEB rows of
listunspent, the received totals of a stealth address, the one-MWEB-
recipient refusal of sendmany, and a rescan over the MWEB-rich range; a
copy of B's wallet from before these payments finds every coin and every
spend of one, on loading and again by rescanblockchain alone."""

import os

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, tx_from_hex
from test_framework.node import RELAY_TIMEOUT, Test, check, wait_until
from test_framework.rpc import expect_error
from test_framework.wallet_rpc import wait_for_same_tip, wallet_client

MWEB_UNSPENT_KEYS = ["txid", "amount", "confirmations", "spendable", "address", "label"]


def coins(rows):
    """What two wallets holding the same coins agree on: their records
    (and so their "txid") may differ."""
    return sorted((r["amount"], r["address"], r["confirmations"]) for r in rows)


class WalletMwebRpcTest(Test):
    time_limit = 280

    def run_test(self):
        a = self.node(extra_args=("-regtest", "-keypool=5"))
        self.rpc_a = self.track(a.start_with_rpc())
        b = self.node(extra_args=("-regtest", "-keypool=5", f"-addnode=127.0.0.1:{a.p2p_port}"))
        self.rpc_b = self.track(b.start_with_rpc())
        wait_until(lambda: self.rpc_a.getconnectioncount() == 1, "connected")
        self.rpc_a.createwallet("a")
        self.rpc_b.createwallet("b")
        wa = self.wallet(a, self.rpc_a, "a")
        wb = self.wallet(b, self.rpc_b, "b")
        self.rpc_a.generatetoaddress(5, wa.getnewaddress())
        self.rpc_a.generatetodescriptor(432, OP_TRUE_DESCRIPTOR)
        self.sync()

        # A peg-in to B's stealth address.
        stealth_b = wb.getnewaddress("hidden", "mweb")
        check(stealth_b.startswith("tmweb1"), stealth_b)
        # A copy of B's wallet from before its extension-block payments.
        old_dir = os.path.join(b.datadir, "regtest", "wallets", "b-old")
        os.makedirs(old_dir)
        wb.backupwallet(os.path.join(old_dir, "wallet.dat"))
        peg_in = wa.sendtoaddress(address=stealth_b, amount=5, replaceable=True)
        tx = tx_from_hex(wa.gettransaction(peg_in)["hex"])
        peg_scripts = [o.script for o in tx.vout if o.script[:2] == bytes([0x59, 0x20])]
        check(len(peg_scripts) == 1 and len(peg_scripts[0]) == 34, f"{[o.script for o in tx.vout]}")
        # Replaceable as it is, a payment with an extension-block part is
        # not bumped: its replacement would lose that part.
        for method in ("bumpfee", "psbtbumpfee"):
            expect_error(lambda: wa.call(method, peg_in), -4,
                         "Cannot bump a transaction with MWEB inputs or outputs")
        self.mine(1)
        check(wb.getbalance() == 5, f"{wb.getbalance()}")
        check(wb.getreceivedbyaddress(stealth_b) == 5, f"{wb.getreceivedbyaddress(stealth_b)}")
        check(wb.getreceivedbylabel("hidden") == 5, "by label")
        by_address = [e for e in wb.listreceivedbyaddress() if e["address"] == stealth_b]
        check(len(by_address) == 1 and by_address[0]["amount"] == 5, f"{by_address}")
        rows = wb.listunspent()
        check(len(rows) == 1 and list(rows[0]) == MWEB_UNSPENT_KEYS, f"{rows}")
        check(rows[0]["spendable"] is True and rows[0]["address"] == stealth_b and
              rows[0]["label"] == "hidden" and rows[0]["amount"] == 5, f"{rows}")
        check(wb.listunspent(1, 9999999, [stealth_b]) == rows, "filtered by its address")

        # MWEB to MWEB.
        stealth_a = wa.getnewaddress("", "mweb")
        transfer = wb.sendtoaddress(stealth_a, 1)
        info = wb.gettransaction(transfer)
        check(info["fee"] == -0.000039, f"{info}")
        wait_until(lambda: transfer in self.rpc_a.getrawmempool(), "relayed to A", RELAY_TIMEOUT)
        expect_error(lambda: wb.bumpfee(transfer), -4,
                     "Cannot bump a transaction with MWEB inputs or outputs")
        self.mine(1)
        check(wb.gettransaction(transfer)["confirmations"] == 1, "mined")
        check(wa.getreceivedbyaddress(stealth_a) == 1, "A's stealth address received 1")
        records = wb.listwallettransactions()
        check(any("mweb_out" in r for r in records), f"{records}")
        for entry in wb.listtransactions("*", 100):
            check(wb.gettransaction(entry["txid"])["txid"] == entry["txid"], f"{entry}")
        expect_error(lambda: wb.sendmany("", {stealth_a: 0.1, wa.getnewaddress(): 0.1}), -6,
                     "Only one MWEB recipient supported at this time")

        # A peg-out to A's bech32 address.
        plain_a = wa.getnewaddress()
        peg_out = wb.sendtoaddress(plain_a, 1)
        wait_until(lambda: peg_out in self.rpc_a.getrawmempool(), "relayed to A", RELAY_TIMEOUT)
        self.mine(1)
        categories = [e["category"] for e in wa.listtransactions("*", 100)
                      if e.get("address") == plain_a]
        # The pegging-out transaction itself lists the peg-out as received;
        # the integrating transaction's output matures over six blocks.
        check(sorted(categories) == ["immature", "receive"], f"{categories}")
        self.mine(5)
        categories = [e["category"] for e in wa.listtransactions("*", 100)
                      if e.get("address") == plain_a]
        check(sorted(categories) == ["hogex", "receive"], f"{categories}")
        check(wa.getreceivedbyaddress(plain_a) == 1, f"{wa.getreceivedbyaddress(plain_a)}")

        # A rescan over the MWEB blocks finds the same coins.
        balance = wb.getbalance()
        result = wb.rescanblockchain(432)
        check(result["start_height"] == 432 and result["stop_height"] == self.rpc_b.getblockcount(),
              f"{result}")
        check(wb.getbalance() == balance, f"{wb.getbalance()} after the rescan, was {balance}")

        # The older copy sees all of them, the spends of its coins included,
        # though it knows none of B's transactions: it holds the coins in
        # records of their own.
        self.rpc_b.loadwallet("b-old")
        old = self.wallet(b, self.rpc_b, "b-old")
        check(old.getbalance() == balance, f"the copy has {old.getbalance()}, B {balance}")
        check(coins(old.listunspent()) == coins(wb.listunspent()), f"{old.listunspent()}")
        # Forgotten, they come back by rescanblockchain alone.
        for txid in {record["txid"] for record in old.listwallettransactions()}:
            old.removeprunedfunds(txid)
        check(old.getbalance() == 0 and old.listwallettransactions() == [], "forgotten")
        height = self.rpc_b.getblockcount()
        check(old.rescanblockchain(432, height - 1) == {"start_height": 432,
                                                        "stop_height": height - 1}, "range")
        check(old.getbalance() == balance, f"after the rescan: {old.getbalance()}")
        check(coins(old.listunspent()) == coins(wb.listunspent()), f"{old.listunspent()}")
        # Records of MWEB parts alone go by the id their MWEB data holds; a
        # received coin's amount is a count of the smallest unit.
        only = [r for r in old.listwallettransactions() if "received" in r.get("partial_mweb", {})]
        check(only, f"{old.listwallettransactions()}")
        for record in only:
            info = old.gettransaction(record["txid"])
            received = info["partial_mweb"]["received"]
            check(info["txid"] == record["txid"] and received == record["partial_mweb"]["received"]
                  and isinstance(received["amount"], int) and
                  received["amount"] == round(info["amount"] * 10**8), f"{info}")

        for client in self.closing:
            client.close()
        for node in (a, b):
            check(node.stop().returncode == 0, "stopped")

    def mine(self, count):
        self.rpc_a.generatetodescriptor(count, OP_TRUE_DESCRIPTOR)
        self.sync()

    def sync(self):
        wait_for_same_tip(self.rpc_a, self.rpc_b)

    def wallet(self, node, rpc, name):
        return wallet_client(self, node, rpc, name)


if __name__ == "__main__":
    WalletMwebRpcTest().main()
