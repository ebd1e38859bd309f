#!/usr/bin/env python3
"""Extension-block payments through reorganisations on three regtest nodes
on loopback: node 1 holds wallets "a" (the miner's), "m" (extension-block
coins only) and "p" (canonical coins only, for a peg-in), node 3 wallet "c",
node 2 mines a longer branch apart. Each payment to c is met in another order: in a block before
its transaction (mined at once while c's node was apart: an MWEB-to-MWEB
payment and a peg-in), in the pool first, and by a copy of c restored from a
backup, whose catch-up rescan meets its coins, a spend of one and that
spend's change in a block. Each time the block loses to node 2's branch,
the transactions return to the pools and are mined again; then every
wallet holds each coin once: its balance is what its coins sum to, and the
extension-block coins of the four wallets sum to the tip's "mweb_amount"."""

import os

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, wait_until
from test_framework.rpc import RpcError
from test_framework.wallet_rpc import NodesApart, wait_for_same_tip, wallet_client


def sats(amount):
    return round(amount * 10**8)


def coins(wallet):
    """The confirmed extension-block coins of a wallet, as (amount, address)."""
    return sorted((sats(r["amount"]), r["address"]) for r in wallet.listunspent(1)
                  if r["address"].startswith("tmweb1"))


class WalletMwebReorgTest(Test, NodesApart):
    time_limit = 280

    def run_test(self):
        self.n = [self.node(extra_args=("-regtest", "-keypool=5")) for _ in range(3)]
        self.rpc = [self.track(node.start_with_rpc()) for node in self.n]
        self.link(1, 0)
        self.link(2, 0)
        for rpc, name in ((self.rpc[0], "a"), (self.rpc[0], "m"), (self.rpc[0], "p"),
                          (self.rpc[2], "c")):
            rpc.createwallet(name)
        self.wa = wallet_client(self, self.n[0], self.rpc[0], "a")
        self.wm = wallet_client(self, self.n[0], self.rpc[0], "m")
        self.wp = wallet_client(self, self.n[0], self.rpc[0], "p")
        self.wc = wallet_client(self, self.n[2], self.rpc[2], "c")
        self.rpc[0].generatetoaddress(5, self.wa.getnewaddress())
        self.rpc[0].generatetodescriptor(432, OP_TRUE_DESCRIPTOR)
        # Before a has extension-block coins, which it might spend instead.
        self.wa.sendtoaddress(self.wp.getnewaddress(), 10)
        self.mine(0)
        self.wa.sendtoaddress(self.wm.getnewaddress("", "mweb"), 30)
        self.mine(0)
        self.sync(0, 1, 2)
        check(sats(self.wm.getbalance()) == sats(30), f"{self.wm.getbalance()}")

        self.block_first()
        self.pool_first()
        self.restored_copy()

        for client in self.closing:
            client.close()
        for node in self.n:
            check(node.stop().returncode == 0, "stopped")

    def block_first(self):
        """Paid and mined on node 1 alone: c meets both coins in the block,
        in records of their own."""
        self.isolate(0, 1, 2)
        transfer = self.wm.sendtoaddress(self.wc.getnewaddress("", "mweb"), 1)
        peg_in = self.wp.sendtoaddress(self.wc.getnewaddress("", "mweb"), 2)
        self.mine(0)
        self.link(2, 0)
        self.sync(0, 2)
        rows = self.wc.listunspent(1)
        check(sorted(sats(r["amount"]) for r in rows) == [sats(1), sats(2)], f"{rows}")
        check(not {transfer, peg_in} & {r["txid"] for r in rows},
              f"c met the coins in their transactions, not in the block: {rows}")
        self.check_books("block first, mined")

        self.lose_to_branch({transfer: self.wm, peg_in: self.wp})
        self.check_books("block first, mined again")
        check({r["txid"] for r in self.wc.listunspent(1)} == {transfer, peg_in},
              "the transactions' records hold the coins")

    def pool_first(self):
        self.isolate(1)
        transfer = self.wm.sendtoaddress(self.wc.getnewaddress("", "mweb"), 0.5)
        self.wait_in_pool(2, [transfer])
        wait_until(lambda: any(r["txid"] == transfer for r in self.wc.listunspent(0)),
                   "c meets it in the pool")
        self.mine(0)
        self.sync(0, 2)
        self.check_books("pool first, mined")
        self.lose_to_branch({transfer: self.wm})
        self.check_books("pool first, mined again")

    def restored_copy(self):
        """c pays m from its coins (change back to c) and m pays c; a copy of
        c from before both meets them in a block by its catch-up rescan."""
        backup_dir = os.path.join(self.n[2].datadir, "regtest", "wallets", "c-old")
        os.makedirs(backup_dir)
        self.wc.backupwallet(os.path.join(backup_dir, "wallet.dat"))
        self.isolate(1)
        spend = self.wc.sendtoaddress(self.wm.getnewaddress("", "mweb"), 0.7)
        transfer = self.wm.sendtoaddress(self.wc.getnewaddress("", "mweb"), 0.25)
        self.wait_in_pool(0, [spend])
        self.wait_in_pool(2, [transfer])
        self.mine(0)
        self.sync(0, 2)
        self.rpc[2].loadwallet("c-old")
        old = wallet_client(self, self.n[2], self.rpc[2], "c-old")
        check(not {spend, transfer} & {r["txid"] for r in old.listwallettransactions()},
              f"the copy met them in the block: {old.listwallettransactions()}")
        self.check_books("restored copy, mined", old)

        self.lose_to_branch({spend: self.wc, transfer: self.wm})
        self.check_books("restored copy, mined again", old)
        records = {r["txid"] for r in old.listwallettransactions()}
        check({spend, transfer} <= records, f"{records}")

    def check_books(self, label, copy=None):
        """Each wallet's balance is its coins' sum, and the wallets'
        extension-block coins are what the chain holds (a copy of c holds
        c's)."""
        tip = self.rpc[2].getblockheader(self.rpc[2].getbestblockhash())
        for wallet in (self.wm, self.wc) + ((copy,) if copy else ()):
            trusted = sats(wallet.getbalances()["mine"]["trusted"])
            held = sum(sats(r["amount"]) for r in wallet.listunspent(1))
            check(trusted == held, f"{label}: balance {trusted}, coins {wallet.listunspent(1)}")
        held = sum(amount for wallet in (self.wa, self.wm, self.wp, self.wc)
                   for amount, _ in coins(wallet))
        check(held == tip["mweb_amount"],
              f"{label}: the wallets hold {held}, the chain {tip['mweb_amount']}: "
              f"{self.wc.listunspent(1)}")
        if copy:
            check(coins(copy) == coins(self.wc), f"{label}: {copy.listunspent(1)}")

    def lose_to_branch(self, senders):
        """Node 2, apart, mines a longer branch without the last block; once
        joined, the transactions (txid to the wallet that sent it) are back in
        the pools of nodes 1 and 3 (a node that did not hold one before gets
        it as a resend would bring it), and node 1 mines them again."""
        self.isolate(1)
        count = self.rpc[0].getblockcount() - self.rpc[1].getblockcount() + 1
        self.rpc[1].generatetodescriptor(count, OP_TRUE_DESCRIPTOR)
        self.link(1, 0)
        self.link(1, 2)
        self.sync(0, 1, 2)
        for index in (0, 2):
            for txid, sender in senders.items():
                try:
                    self.rpc[index].sendrawtransaction(sender.gettransaction(txid)["hex"])
                except RpcError as e:
                    # The node's own reorganisation put back what its pool held.
                    check("already" in e.message, f"{e}")
            self.wait_in_pool(index, list(senders))
        self.mine(0)
        self.sync(0, 1, 2)
        check(not set(senders) & set(self.rpc[2].getrawmempool()), "mined again")

    def mine(self, index):
        self.rpc[index].generatetodescriptor(1, OP_TRUE_DESCRIPTOR)

    def sync(self, *indices):
        # The wallet commands wait for the wallet to reach the tip.
        wait_for_same_tip(*(self.rpc[i] for i in indices))


if __name__ == "__main__":
    WalletMwebReorgTest().main()
