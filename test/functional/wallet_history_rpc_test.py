#!/usr/bin/env python3
"""The wallet's history on two regtest nodes on loopback (extension block
off): a partition in which both sides spend one coin of a shared wallet and
mine apart; after the reorganisation listsinceblock lists the losing spend
under "removed" with negative confirmations. gettransaction with verbose and
include_watchonly; listwallettransactions in sort-key order; abandoning a
transaction that never reached the mempool; rescanblockchain over a wallet
restored from an older backup with its range refusals, and over the block
of a payment to a key imported without a rescan; and a node killed
with SIGKILL right after sendtoaddress keeps the payment."""

import os

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, tx_from_hex
from test_framework.node import Test, check, wait_until
from test_framework.rpc import expect_error
from test_framework.wallet_rpc import wait_for_same_tip, wallet_client

NO_MWEB = "-vbparams=mweb:-2:0"
ENTRY_KEYS = ["address", "category", "amount", "label", "vout", "confirmations", "blockhash",
              "blockheight", "blockindex", "blocktime", "txid", "walletconflicts", "time",
              "timereceived", "bip125-replaceable"]


class WalletHistoryRpcTest(Test):
    time_limit = 280

    def run_test(self):
        self.a = self.node(extra_args=("-regtest", "-keypool=5", NO_MWEB))
        self.b = self.node(extra_args=("-regtest", "-keypool=5", NO_MWEB))
        self.rpc_a = self.track(self.a.start_with_rpc())
        self.rpc_b = self.track(self.b.start_with_rpc())
        self.connect()
        self.rpc_a.createwallet(wallet_name="a", load_on_startup=True)
        self.rpc_b.createwallet("b")
        wa = self.wallet(self.a, self.rpc_a, "a")
        wb = self.wallet(self.b, self.rpc_b, "b")
        self.rpc_a.generatetoaddress(5, wa.getnewaddress())
        self.rpc_a.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        self.sync()

        self.listings(wa, wb)
        self.partition(wa)
        self.rescan(wa, wb)
        self.rescan_only(wa, wb)
        wa = self.abandon_and_kill(wa, wb)

        for client in self.closing:
            client.close()
        for node in (self.a, self.b):
            check(node.stop().returncode == 0, "stopped")

    def listings(self, wa, wb):
        to_b = wb.getnewaddress("pay")
        txid = wa.sendtoaddress(to_b, 2, "for b")
        self.rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        self.sync()
        entry = wb.listtransactions()[-1]
        check(list(entry) == ENTRY_KEYS, f"{list(entry)}")
        check(entry["txid"] == txid and entry["category"] == "receive" and
              entry["label"] == "pay", f"{entry}")
        sent = wa.listtransactions("*", 1)[0]
        check(sent["category"] == "send" and sent["amount"] == -2 and sent["fee"] < 0 and
              sent["comment"] == "for b" and list(sent)[-2:] == ["comment", "abandoned"],
              f"{sent}")

        verbose = wa.gettransaction(txid, False, True)
        check(list(verbose)[-2:] == ["hex", "decoded"], f"{list(verbose)}")
        check(verbose["decoded"]["txid"] == txid and "hex" not in verbose["decoded"], "decoded")
        check(tx_from_hex(verbose["hex"]).txid_hex() == txid, "hex is the transaction")
        check(wa.gettransaction(txid, True) == wa.gettransaction(txid), "no watch-only here")
        for args, code, message in [
            (("00" * 32,), -5, "Invalid or non-wallet transaction id"),
            (("zz",), -8, "txid must be of length 64 (not 2, for 'zz')"),
        ]:
            expect_error(lambda: wa.gettransaction(*args), code, message)
            expect_error(lambda: wa.listwallettransactions(*args), code, message)
            expect_error(lambda: wa.abandontransaction(*args), code, message)

        # Received amounts: one payment of 2 at a labelled address.
        check(wb.getreceivedbyaddress(to_b) == 2 and wb.getreceivedbyaddress(to_b, 2) == 0,
              "minconf")
        check(wb.getreceivedbylabel("pay") == 2 and wb.getreceivedbylabel("nobody") == 0, "label")
        rows = wb.listreceivedbyaddress()
        check(rows == [{"address": to_b, "amount": 2, "confirmations": 1, "label": "pay",
                        "txids": [txid]}], f"{rows}")
        check(list(rows[0]) == ["address", "amount", "confirmations", "label", "txids"], "order")
        check(wb.listreceivedbyaddress(0, False, False, to_b) == rows, "filtered")
        unpaid = wb.getnewaddress("unpaid")
        empty = wb.listreceivedbyaddress(0, True)
        check({"address": unpaid, "amount": 0, "confirmations": 0, "label": "unpaid",
               "txids": []} in empty, f"{empty}")
        check(wb.listreceivedbylabel() == [{"amount": 2, "confirmations": 1, "label": "pay"}],
              f"{wb.listreceivedbylabel()}")
        foreign = wa.getnewaddress()
        for call, code, message in [
            (lambda: wb.getreceivedbyaddress("nonsense"), -5, "Invalid Tarnvale address"),
            (lambda: wb.getreceivedbyaddress(foreign), -4, "Address not found in wallet"),
            (lambda: wb.getreceivedbylabel("*"), -11, "Invalid label name"),
            (lambda: wb.listreceivedbyaddress(0, False, False, "nonsense"), -4,
             "address_filter parameter was invalid"),
        ]:
            expect_error(call, code, message)

        records = wa.listwallettransactions()
        keys = [r["confirmations"] for r in records]
        check(keys == sorted(keys), f"newest first: {keys}")
        check(all(r["fee"] >= 0 for r in records if "fee" in r), "record fees are not negative")
        one = wa.listwallettransactions(txid)
        check(len(one) >= 1 and all(r["txid"] == txid for r in one), f"{one}")

    def partition(self, wa):
        # A wallet with one coin, copied to B: both sides can spend it.
        self.rpc_a.createwallet("p")
        wp = self.wallet(self.a, self.rpc_a, "p")
        wa.sendtoaddress(wp.getnewaddress(), 10)
        self.rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        self.sync()
        copy = "p-copy"
        wp.backupwallet(self.wallet_file(self.b, copy))
        self.rpc_b.loadwallet(copy)
        wq = self.wallet(self.b, self.rpc_b, copy)
        wait_until(lambda: wq.getbalance() == 10, "the copy sees the coin")
        fork = self.rpc_a.getbestblockhash()

        self.rpc_a.setnetworkactive(False)
        self.rpc_b.setnetworkactive(False)
        wait_until(lambda: self.rpc_a.getconnectioncount() == 0, "apart")
        loser = wp.sendtoaddress(wa.getnewaddress(), 1)
        self.rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        lost_block = self.rpc_a.getbestblockhash()
        winner = wq.sendtoaddress(wq.getnewaddress(), 2)
        self.rpc_b.generatetodescriptor(2, OP_TRUE_DESCRIPTOR)
        check(wp.listsinceblock(fork)["transactions"][0]["txid"] == loser, "before the reorg")

        self.rpc_a.setnetworkactive(True)
        self.rpc_b.setnetworkactive(True)
        self.connect()
        self.sync()
        since = wp.listsinceblock(lost_block)
        check(list(since) == ["transactions", "removed", "lastblock"], f"{list(since)}")
        removed = {e["txid"]: e for e in since["removed"]}
        check(loser in removed and removed[loser]["confirmations"] < 0, f"{since['removed']}")
        listed = {e["txid"] for e in since["transactions"]}
        check(loser in listed, f"{listed}")
        check(since["lastblock"] == self.rpc_a.getbestblockhash(), "lastblock")
        check("removed" not in wp.listsinceblock(lost_block, 1, False, False), "no removed")
        check(wp.gettransaction(loser)["confirmations"] < 0, "the loser is conflicted")
        check(wp.gettransaction(loser)["walletconflicts"] == [winner], "conflicts")
        expect_error(lambda: wp.abandontransaction(loser), -5,
                     "Transaction not eligible for abandonment")
        expect_error(lambda: wp.abandontransaction(winner), -5,
                     "Transaction not eligible for abandonment")
        tip = wp.listsinceblock(self.rpc_a.getbestblockhash())
        check(tip["transactions"] == [] and tip["removed"] == [], f"{tip}")
        genesis = self.rpc_a.getblockhash(0)
        check(wp.listsinceblock("", 100000)["lastblock"] == genesis, "target beyond the chain")
        for args, code, message in [
            (("11" * 32,), -5, "Block not found"),
            ((fork, 0), -8, "Invalid parameter"),
        ]:
            expect_error(lambda: wp.listsinceblock(*args), code, message)
        wq.close()
        self.rpc_b.unloadwallet(copy)

    def rescan(self, wa, wb):
        backup = "b-old"
        wb.backupwallet(self.wallet_file(self.b, backup))
        address = wb.getnewaddress()
        # Addresses handed out after the backup are in the restored wallet's
        # key pool, so the payments to them are found.
        later = [wa.sendtoaddress(address, 0.5) for _ in range(2)]
        self.rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        self.sync()
        self.rpc_b.loadwallet(backup)
        old = self.wallet(self.b, self.rpc_b, backup)
        height = self.rpc_b.getblockcount()
        result = old.rescanblockchain(height - 1)
        check(result == {"start_height": height - 1, "stop_height": height}, f"{result}")
        check(list(result) == ["start_height", "stop_height"], "keys in order")
        found = {e["txid"] for e in old.listtransactions("*", 100)}
        check(set(later) <= found, f"{later} in {found}")
        check(old.rescanblockchain(height, height) == {"start_height": height,
                                                       "stop_height": height}, "one block")
        for args, code, message in [
            ((-1,), -8, "Invalid start_height"),
            ((height + 1,), -8, "Invalid start_height"),
            ((0, height + 1), -8, "Invalid stop_height"),
            ((0, -1), -8, "Invalid stop_height"),
            ((5, 4), -8, "stop_height must be greater than start_height"),
        ]:
            expect_error(lambda: old.rescanblockchain(*args), code, message)
        old.close()
        self.rpc_b.unloadwallet(backup)

    def rescan_only(self, wa, wb):
        """A key imported without a rescan: only rescanblockchain over the
        block of its payment finds the payment."""
        address = wb.getnewaddress()
        key = wb.dumpprivkey(address)
        paid = wa.sendtoaddress(address, 1.5)
        self.rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        height = self.rpc_a.getblockcount()
        self.rpc_a.generatetodescriptor(2, OP_TRUE_DESCRIPTOR)
        self.sync()
        self.rpc_b.createwallet("k", False, True)
        k = self.wallet(self.b, self.rpc_b, "k")
        check(k.importprivkey(key, "", False) is None, "imported without a rescan")
        check(k.getbalance() == 0 and k.listtransactions() == [], "nothing found yet")
        for start, stop, found in [(0, height - 1, height - 1), (height + 1, None, height + 2),
                                   (height, height, height)]:
            args = (start,) if stop is None else (start, stop)
            result = k.rescanblockchain(*args)
            check(result == {"start_height": start, "stop_height": found}, f"{args}: {result}")
            check(k.getbalance() == (1.5 if start == height else 0), f"{args}: {k.getbalance()}")
        entries = k.listtransactions()
        check(len(entries) == 1 and entries[0]["txid"] == paid and
              entries[0]["blockheight"] == height and entries[0]["amount"] == 1.5, f"{entries}")
        check(k.getwalletinfo()["scanning"] is False, "the reservation is released")
        # Rescanning it all again adds nothing twice.
        k.rescanblockchain()
        check(k.getbalance() == 1.5 and len(k.listtransactions()) == 1, "once")
        k.close()
        self.rpc_b.unloadwallet("k")

    def abandon_and_kill(self, wa, wb):
        # A transaction kept from the mempool can be abandoned.
        self.close_clients(self.rpc_a.port)
        check(self.a.stop().returncode == 0, "a stopped")
        self.rpc_a = self.track(self.a.start_with_rpc(["-walletbroadcast=0"]))
        wa = self.wallet(self.a, self.rpc_a, "a")
        kept = wa.sendtoaddress(wb.getnewaddress(), 1)
        check(kept not in self.rpc_a.getrawmempool(), "not broadcast")
        check(wa.abandontransaction(kept) is None, "abandoned")
        check(wa.abandontransaction(kept) is None, "again: nothing changes")
        details = wa.gettransaction(kept)["details"]
        check(details[0]["abandoned"] is True, f"{details}")
        confirmed = wa.listtransactions("*", 100)[0]["txid"]
        expect_error(lambda: wa.abandontransaction(confirmed), -5,
                     "Transaction not eligible for abandonment")

        # SIGKILL right after the send returns: the payment survives.
        self.close_clients(self.rpc_a.port)
        check(self.a.stop().returncode == 0, "a stopped")
        self.rpc_a = self.track(self.a.start_with_rpc())
        wa = self.wallet(self.a, self.rpc_a, "a")
        before = wa.getbalance()
        paid = wa.sendtoaddress(wb.getnewaddress(), 3)
        fee = wa.gettransaction(paid)["fee"]
        self.a.kill()
        self.close_clients(self.rpc_a.port)
        self.rpc_a = self.track(self.a.start_with_rpc())
        wa = self.wallet(self.a, self.rpc_a, "a")
        info = wa.gettransaction(paid)
        check(info["amount"] == -3 and info["fee"] == fee, f"{info}")
        # Offered again once the node has loaded its blocks, which may be
        # after its RPC server answers; only then is the change trusted.
        wait_until(lambda: paid in self.rpc_a.getrawmempool(), "offered to the pool again")
        check(abs(wa.getbalance("*", 0) - (before - 3 + fee)) < 1e-8,
              f"{wa.getbalance('*', 0)} after {before}")
        return wa

    def close_clients(self, port):
        """Closes every client of the node on `port`: its HTTP server waits
        for open connections when it stops."""
        for client in self.closing:
            if getattr(client, "port", None) == port:
                client.close()

    @staticmethod
    def wallet_file(node, name):
        """The file of a wallet `name` in the node's wallet directory."""
        directory = os.path.join(node.datadir, "regtest", "wallets", name)
        os.makedirs(directory)
        return os.path.join(directory, "wallet.dat")

    def connect(self):
        self.rpc_b.addnode(f"127.0.0.1:{self.a.p2p_port}", "onetry")
        wait_until(lambda: self.rpc_a.getconnectioncount() == 1, "connected")

    def sync(self):
        wait_for_same_tip(self.rpc_a, self.rpc_b)

    def wallet(self, node, rpc, name):
        return wallet_client(self, node, rpc, name)


if __name__ == "__main__":
    WalletHistoryRpcTest().main()
