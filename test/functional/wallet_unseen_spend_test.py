#!/usr/bin/env python3
"""A coin spent on the chain by a transaction its wallet never saw, on two
regtest nodes on loopback. Wallet "m" on node A and its copy "m2" on node
B spend one coin apart (S to "other" on A, T on B); B's blocks win. The
chain decides: m records T's spend, S is conflicted in T's block (negative
depth, no coin, no balance, nothing to abandon), and the wallet paid by S
and a watch-only wallet of the spent coin's address show S conflicted too.
m's books are then the same in memory, after an unload and a load, after
"rescanblockchain", after a clean restart, after a kill -9 and a restart,
and in a backup restored on the other node and rescanned. The cases: an
extension-block coin and a canonical one; S abandoned before T's block
arrives; T's block taken away by a longer chain that holds S; T's block
taken away alone (invalidated on A), its spend left unconfirmed and S
sent again; and one wallet holding two own spenders of one coin (the
first abandoned, then either mined), run so that its file gives the mined
one first once and the conflicted one first once."""

import os
import signal

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, wait_until
from test_framework.rpc import expect_error
from test_framework.wallet_books import books, differences, sats
from test_framework.wallet_rpc import NodesApart, wait_for_same_tip

RPC_INVALID_ADDRESS_OR_KEY = -5


class WalletUnseenSpendTest(Test, NodesApart):
    time_limit = 290

    def run_test(self):
        # A node's pool is what it met since it started: a restart empties
        # it, and with the wallet's broadcast off keeps it so.
        self.n = [self.node(extra_args=("-regtest", "-keypool=5", "-persistmempool=0",
                                        "-whitelist=noban@127.0.0.1"))
                  for _ in range(3)]
        self.rpc = [self.track(node.start_with_rpc()) for node in self.n]
        self.loaded = [[], [], []]
        self.create(0, "w")
        self.link(0, 1)
        self.link(0, 2)
        self.rpc[0].generatetoaddress(40, self.wallet(0, "w").getnewaddress())
        self.rpc[0].generatetodescriptor(400, OP_TRUE_DESCRIPTOR)
        self.sync()
        self.isolate(2)

        self.two_copies("mweb")
        self.two_copies("bech32")
        self.abandoned_first()
        self.lost_to_longer_chain()
        self.two_own_spenders()
        self.taken_away()

        for client in self.closing:
            client.close()
        for node in self.n:
            check(node.stop().returncode == 0, "stopped")

    # --- the cases ----------------------------------------------------------

    def two_copies(self, kind):
        """The case of the report, for a coin of `kind` ("mweb" or a
        canonical address type)."""
        m, m2, other = f"m-{kind}", f"m2-{kind}", f"other-{kind}"
        self.create(0, m)
        self.create(0, other)
        watch = None
        if kind != "mweb":
            watch = f"watch-{kind}"
            self.rpc[0].createwallet(watch, True)
            self.loaded[0].append(watch)
        address = self.fund(m, kind, 20, watch)
        self.copy(m, m2)
        payee = self.wallet(0, other).getnewaddress("", kind)
        s, t = self.spend_apart(m, m2, payee, 5, 7, kind=kind)
        self.check_unseen_spend(m, s, t, kind)

        # The wallet S paid holds nothing from it.
        paid = self.wallet(0, other)
        check(paid.gettransaction(s)["confirmations"] < 0, f"{paid.gettransaction(s)}")
        balances = paid.getbalances()["mine"]
        check(all(sats(v) == 0 for v in balances.values()), f"{other}: {balances}")
        check(paid.listunspent(0) == [], f"{other}: {paid.listunspent(0)}")
        if watch:
            seen = self.wallet(0, watch)
            check(seen.gettransaction(s, True)["confirmations"] < 0,
                  f"{seen.gettransaction(s, True)}")
            check(not any(r["txid"] == s for r in seen.listunspent(0)), f"{seen.listunspent(0)}")
            spent = [r for r in seen.listunspent(0) if r["address"] == address]
            check(spent == [], f"the watched coin is spent: {spent}")
        self.check_paths(m, [other] + ([watch] if watch else []))

    def abandoned_first(self):
        """S abandoned before T's block arrives: it is conflicted all the
        same, and the coin stays spent."""
        m, m2, other = "m-abandon", "m2-abandon", "other-abandon"
        self.create(0, m)
        self.create(0, other)
        self.fund(m, "mweb", 20)
        self.copy(m, m2)
        self.isolate(0, 1)
        s = self.wallet(0, m).sendtoaddress(self.wallet(0, other).getnewaddress("", "mweb"), 5)
        # Out of A's pool (B never had it), so that it can be abandoned.
        self.restart(0, more=["-walletbroadcast=0"])
        self.isolate(0)
        check(s not in self.rpc[0].getrawmempool(), "S left the pool with the restart")
        check(self.wallet(0, m).abandontransaction(s) is None, "abandoned")
        check(sats(self.wallet(0, m).getbalance()) == sats(20), "the coin is free again")
        t = self.mine_t(m2, 7)
        self.link(0, 1)
        self.sync()
        self.check_unseen_spend(m, s, t, "mweb")
        self.check_paths(m, [other])

    def lost_to_longer_chain(self):
        """T's blocks lose to a longer chain that holds S: S is confirmed
        there, T's spend is conflicted and m's coin is S's change."""
        m, m2, other = "m-reorg", "m2-reorg", "other-reorg"
        self.create(0, m)
        self.create(0, other)
        self.fund(m, "mweb", 20)
        self.copy(m, m2)
        payee = self.wallet(0, other).getnewaddress("", "mweb")
        self.link(0, 2)
        self.sync()
        s, t = self.spend_apart(m, m2, payee, 5, 7, witness=2)
        self.check_unseen_spend(m, s, t, "mweb")
        fee_s = -self.wallet(0, m).gettransaction(s)["fee"]

        # C met S in the pool and left before T's blocks came; apart, it
        # mines S on a chain longer than B's, which A then follows.
        check(s in self.rpc[2].getrawmempool(), "C holds S")
        self.rpc[2].generatetodescriptor(3, OP_TRUE_DESCRIPTOR)
        self.link(0, 2)
        self.sync()
        wm = self.wallet(0, m)
        check(wm.gettransaction(s)["confirmations"] == 3, f"{wm.gettransaction(s)}")
        change = sats(20) - sats(5) - sats(fee_s)
        check(sats(wm.getbalances()["mine"]["trusted"]) == change, f"{wm.getbalances()}")
        check([sats(r["amount"]) for r in wm.listunspent(0)] == [change],
              f"{wm.listunspent(0)}")
        m2_t = self.wallet(1, m2).gettransaction(t)
        check(m2_t["confirmations"] < 0, f"T conflicted in its own wallet: {m2_t}")
        self.isolate(2)
        self.check_paths(m, [other])

    def two_own_spenders(self):
        """One wallet with no copy: S1 reaches B's pool, A restarts without
        it and m abandons it and pays S2 from the same coin. One of the two
        is mined (S1 by B, or S2 by A): once the one whose id the file
        stores first, once the other, so that loading enters the mined
        spender first in one run and the conflicted one in the other. Both
        give the books of the chain: the mined one confirmed, the other
        conflicted."""
        for mined_sorts_first in (True, False):
            m, other = f"m-own-{mined_sorts_first}", f"other-own-{mined_sorts_first}"
            self.create(0, m)
            self.create(0, other)
            self.fund(m, "mweb", 20)
            payee = self.wallet(0, other).getnewaddress("", "mweb")
            s1 = self.wallet(0, m).sendtoaddress(payee, 5)
            self.wait_in_pool(1, [s1])
            self.isolate(0, 1)
            self.restart(0, more=["-walletbroadcast=0"])
            self.isolate(0)
            wm = self.wallet(0, m)
            check(wm.abandontransaction(s1) is None, "S1 abandoned")
            s2 = wm.sendtoaddress(payee, 6)
            # Records are stored and loaded in the order of their ids' bytes.
            s1_first = bytes.fromhex(s1)[::-1] < bytes.fromhex(s2)[::-1]
            mined, conflicted = (s1, s2) if s1_first == mined_sorts_first else (s2, s1)
            if mined == s1:
                self.rpc[1].generatetodescriptor(2, OP_TRUE_DESCRIPTOR)
            else:
                self.rpc[0].sendrawtransaction(wm.gettransaction(s2)["hex"])
                self.rpc[0].generatetodescriptor(2, OP_TRUE_DESCRIPTOR)
            self.restart(0)
            self.link(0, 1)
            self.sync()
            wm = self.wallet(0, m)
            wait_until(lambda: wm.gettransaction(conflicted)["confirmations"] == -2,
                       f"{conflicted} conflicted")
            check(wm.gettransaction(mined)["confirmations"] == 2, f"{wm.gettransaction(mined)}")
            change = sats(20) + sats(wm.gettransaction(mined)["amount"]) + \
                sats(wm.gettransaction(mined)["fee"])
            check(sats(wm.getbalances()["mine"]["trusted"]) == change, f"{wm.getbalances()}")
            expect_error(lambda: wm.abandontransaction(conflicted), RPC_INVALID_ADDRESS_OR_KEY)
            self.check_paths(m, [other])

    def taken_away(self):
        """T's block invalidated on A. An extension block keeps no
        transaction apart, so T does not come back to A's pool: m keeps the
        record of T's spend, unconfirmed, and it spends the coin as an
        unconfirmed canonical send would; it can be abandoned. S, which the
        node does not put back either, m sends again. The same on every
        path of A; T's block back confirms T's spend and conflicts S
        again."""
        m, m2, other = "m-away", "m2-away", "other-away"
        self.create(0, m)
        self.create(0, other)
        self.fund(m, "mweb", 20)
        self.copy(m, m2)
        payee = self.wallet(0, other).getnewaddress("", "mweb")
        s, t = self.spend_apart(m, m2, payee, 5, 7)
        self.check_unseen_spend(m, s, t, "mweb")
        t_block = self.wallet(1, m2).gettransaction(t)["blockhash"]
        self.isolate(0, 1)
        self.rpc[0].invalidateblock(t_block)
        self.wait_in_pool(0, [s])
        self.rpc[0].syncwithvalidationinterfacequeue()
        check(t not in self.rpc[0].getrawmempool(), "T is not in A's pool")
        wm = self.wallet(0, m)
        check(wm.gettransaction(s)["confirmations"] == 0, f"{wm.gettransaction(s)}")
        # The record of T's spend pays nothing, so no history entry shows it.
        rivals = wm.gettransaction(s)["walletconflicts"]
        check(len(rivals) == 1 and rivals[0] != t, f"one record of T's spend: {rivals}")
        chain_spend = rivals[0]
        check(wm.gettransaction(chain_spend)["confirmations"] == 0,
              f"{wm.gettransaction(chain_spend)}")
        fee_s = -wm.gettransaction(s)["fee"]
        change = sats(20) - sats(5) - sats(fee_s)
        check(sats(wm.getbalances()["mine"]["trusted"]) == change, f"S's change: {wm.getbalances()}")
        check([sats(r["amount"]) for r in wm.listunspent(0)] == [change], f"{wm.listunspent(0)}")
        check(wm.abandontransaction(chain_spend) is None, "T's spend abandoned")
        check(sats(wm.getbalances()["mine"]["trusted"]) == change, "S still spends the coin")
        self.check_paths(m, [other], restore=False)

        self.rpc[0].reconsiderblock(t_block)
        self.link(0, 1)
        self.sync()
        self.check_unseen_spend(m, s, t, "mweb")
        check(self.wallet(0, m).gettransaction(chain_spend)["confirmations"] > 0,
              "T's spend confirmed again")

    # --- what every case checks -------------------------------------------

    def check_unseen_spend(self, m, s, t, kind):
        """T's blocks are A's tip: m holds T's change alone and S is
        conflicted in T's block."""
        wait_until(lambda: s not in self.rpc[0].getrawmempool(), "S left A's pool")
        wm = self.wallet(0, m)
        t_record = self.wallet(1, m.replace("m-", "m2-", 1)).gettransaction(t)
        # T's change, all that T paid back to the wallet, is what m holds.
        expected = sats(20) + sats(t_record["amount"]) + sats(t_record["fee"])
        tip = self.rpc[0].getbestblockhash()
        s_record = wm.gettransaction(s)
        check(s_record["confirmations"] < 0, f"S conflicted: {s_record}")
        check(s_record.get("blockhash", "") != tip, f"S is in no block: {s_record}")
        balances = wm.getbalances()["mine"]
        check(sats(balances["trusted"]) == expected,
              f"{m}: trusted {balances['trusted']}, the chain holds {expected / 1e8}: "
              f"{wm.listunspent(0)}")
        check(sats(balances["untrusted_pending"]) == 0, f"{balances}")
        unspent = wm.listunspent(0)
        check(sum(sats(r["amount"]) for r in unspent) == expected and
              all(r["confirmations"] > 0 for r in unspent), f"{m}: {unspent}")
        check(not any(r["txid"] == s for r in unspent), f"S's change listed: {unspent}")
        # Abandoning S frees nothing the chain spent.
        expect_error(lambda: wm.abandontransaction(s), RPC_INVALID_ADDRESS_OR_KEY)
        check(sats(wm.getbalances()["mine"]["trusted"]) == expected, f"{wm.getbalances()}")
        # Every canonical coin it lists is unspent on the chain.
        for row in unspent:
            if kind != "mweb":
                check(self.rpc[0].gettxout(row["txid"], row["vout"]) is not None, f"{row}")

    def check_paths(self, m, others, restore=True):
        """m's books (and those of `others` on node A) in memory, and again
        after each path that reads them back; with `restore`, also in a
        backup restored on node B, which must follow A's chain."""
        names = [m] + others
        self.rpc[0].syncwithvalidationinterfacequeue()
        memory = {name: books(self.wallet(0, name)) for name in names}

        def same(label):
            for name in names:
                got = books(self.wallet(0, name))
                diff = differences(memory[name], got)
                check(not diff, f"{name} {label}:\n{diff}")

        # A backup restored on node B, rescanned there.
        if restore:
            restored = f"{m}-restored"
            target = os.path.join(self.n[1].datadir, "regtest", "wallets", restored)
            os.makedirs(target)
            self.wallet(0, m).backupwallet(os.path.join(target, "wallet.dat"))
            self.rpc[1].loadwallet(restored)
            copy = self.wallet(1, restored)
            copy.rescanblockchain()
            diff = differences(memory[m], books(copy))
            check(not diff, f"{m}'s backup restored on B and rescanned:\n{diff}")
            self.rpc[1].unloadwallet(restored)

        for name in names:
            self.rpc[0].unloadwallet(name)
            self.rpc[0].loadwallet(name)
        same("after unloadwallet and loadwallet")
        self.wallet(0, m).rescanblockchain()
        same("after rescanblockchain")
        self.restart(0)
        self.link(0, 1)
        same("after a clean restart")
        self.restart(0, kill=True)
        self.link(0, 1)
        same("after a kill -9 and a restart")

    # --- steps ----------------------------------------------------------------

    def fund(self, m, kind, amount, watch=None):
        """Pays `amount` from w to a new `kind` address of m (a peg-in for
        "mweb"), watched by the wallet `watch` when given; mined 2 deep and
        on both nodes. Returns the address."""
        address = self.wallet(0, m).getnewaddress("", kind)
        if watch:
            self.wallet(0, watch).importaddress(address, "", False)
        self.wallet(0, "w").sendtoaddress(address, amount)
        self.rpc[0].generatetodescriptor(2, OP_TRUE_DESCRIPTOR)
        self.sync()
        check(sats(self.wallet(0, m).getbalance()) == sats(amount), "funded")
        return address

    def copy(self, m, m2):
        """A backup of m on A, loaded on B as m2."""
        target = os.path.join(self.n[1].datadir, "regtest", "wallets", m2)
        os.makedirs(target)
        self.wallet(0, m).backupwallet(os.path.join(target, "wallet.dat"))
        self.rpc[1].loadwallet(m2)
        self.loaded[1].append(m2)

    def spend_apart(self, m, m2, payee, s_amount, t_amount, witness=None, kind="mweb"):
        """Apart, m pays S to `payee` and m2 pays T from the same coin; B
        mines T two deep; joined again, B's chain wins on A. The node
        `witness`, when given, is joined to A until S reaches its pool."""
        self.isolate(1)
        s = self.wallet(0, m).sendtoaddress(payee, s_amount)
        if witness is not None:
            self.wait_in_pool(witness, [s])
            self.isolate(witness)
        self.isolate(0)
        t = self.mine_t(m2, t_amount, kind)
        self.link(0, 1)
        self.sync()
        return s, t

    def mine_t(self, m2, amount, kind="mweb"):
        """m2 on B, apart, pays `amount` to a `kind` address of w and B mines
        it two deep."""
        t = self.wallet(1, m2).sendtoaddress(self.wallet(0, "w").getnewaddress("", kind), amount)
        self.rpc[1].generatetodescriptor(2, OP_TRUE_DESCRIPTOR)
        check(self.wallet(1, m2).gettransaction(t)["confirmations"] == 2, "T mined")
        return t

    def create(self, index, name):
        self.rpc[index].createwallet(name)
        self.loaded[index].append(name)

    def wallet(self, index, name):
        return self.rpc[index].wallet(name)

    def restart(self, index, kill=False, more=()):
        """Stops node `index` (SIGTERM, or SIGKILL with `kill`) and starts it
        again over its data directory, with `more` arguments, its wallets
        loaded. It has its tip back (the blocks it had not flushed it
        connects again after the start) before the wallets load."""
        tip = self.rpc[index].getbestblockhash()
        if kill:
            self.n[index].stop(signal.SIGKILL)
        else:
            check(self.n[index].stop().returncode == 0, "stopped")
        self.rpc[index] = self.track(self.n[index].start_with_rpc(list(more)))
        wait_until(lambda: self.rpc[index].getbestblockhash() == tip, "the tip back", 60)
        for name in self.loaded[index]:
            self.rpc[index].loadwallet(name)

    def sync(self):
        """The nodes that are joined agree on their tip."""
        joined = [rpc for rpc in self.rpc if rpc.getnetworkinfo()["networkactive"]]
        wait_for_same_tip(*joined)


if __name__ == "__main__":
    WalletUnseenSpendTest().main()
