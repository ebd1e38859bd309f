#!/usr/bin/env python3
"""Two copies of one wallet ("m" on node A, "m2" on node B) through a
seeded random run of sends from either copy (extension-block and canonical
coins, to its own addresses and to the funding wallet "w"), payments from
w, blocks mined on either node, partitions (both sides mining, so that
the shorter side reorganises when they join), abandonments, and clean and
kill -9 restarts.

After each step each copy's books (test_framework.wallet_books) are the
same in memory and after an unload and a load, and every canonical coin
it lists as confirmed is unspent on the chain. At each settling (the
nodes joined, the copies' transactions sent again, the pools mined empty)
and at the end, more: no record is left unconfirmed and not abandoned
(the chain decided every spend); the two copies list the same coins and
show the same balances; their extension-block coins and w's are what the
chain holds; and each copy's books are the same after "rescanblockchain"
and in a backup restored on the other node and rescanned.

--steps N sets the number of steps (a short run by default; the soak
label runs many more). The seed is TARNVALE_TEST_SEED, or --seed N, or a
fixed default; --seed random draws one. It is printed at the start and
with a failure."""

import os
import random
import signal
import sys

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, int_option, seed_option, wait_until
from test_framework.rpc import RpcError
from test_framework.wallet_books import books, differences, sats

DEFAULT_SEED = 1
DEFAULT_STEPS = 40
# A settling every this many steps on average.
SETTLE_EVERY = 6


def key_order(txid):
    return bytes.fromhex(txid)[::-1]


class WalletBooksRandomTest(Test):
    time_limit = 280

    def __init__(self):
        super().__init__()
        self.steps = int_option("--steps", DEFAULT_STEPS)
        self.seed = seed_option(DEFAULT_SEED)
        self.step = 0
        self.last_action = "setup"
        # The soak's long runs get the time they need.
        self.time_limit = max(self.time_limit, 12 * self.steps)

    def main(self):
        print(f"seed {self.seed} (TARNVALE_TEST_SEED={self.seed} runs it again), "
              f"{self.steps} steps")
        super().main()

    def run_test(self):
        try:
            self.run_steps()
        except Exception:
            print(f"failed with seed {self.seed} at step {self.step}: {self.last_action}",
                  file=sys.stderr)
            raise

    def run_steps(self):
        self.random = random.Random(self.seed)
        self.step = 0
        self.restores = 0
        self.last_action = "setup"
        # Peers on loopback are relayed to at once (no trickle), and a node's
        # pool is what it met since it started.
        self.n = [self.node(extra_args=("-regtest", "-keypool=20", "-persistmempool=0",
                                        "-whitelist=noban@127.0.0.1"))
                  for _ in range(2)]
        self.rpc = [self.track(node.start_with_rpc()) for node in self.n]
        self.apart = False
        self.rpc[0].createwallet("w")
        self.rpc[0].createwallet("m")
        self.link()
        self.rpc[0].generatetoaddress(60, self.wallet(0, "w").getnewaddress())
        self.rpc[0].generatetodescriptor(380, OP_TRUE_DESCRIPTOR)
        for kind in ("mweb", "bech32", "mweb"):
            self.wallet(0, "w").sendtoaddress(self.wallet(0, "m").getnewaddress("", kind), 20)
        self.rpc[0].generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        self.sync_tips()
        target = os.path.join(self.n[1].datadir, "regtest", "wallets", "m2")
        os.makedirs(target)
        self.wallet(0, "m").backupwallet(os.path.join(target, "wallet.dat"))
        self.rpc[1].loadwallet("m2")
        self.loaded = [["w", "m"], ["m2"]]
        self.copies = [(0, "m"), (1, "m2")]

        actions = [(self.send, 6), (self.mine, 4), (self.partition, 2), (self.fund, 1),
                   (self.abandon, 1), (self.restart, 1)]
        choices = [action for action, weight in actions for _ in range(weight)]
        for self.step in range(1, self.steps + 1):
            action = self.random.choice(choices)
            self.last_action = action.__name__
            action()
            self.check_step()
            if self.random.randrange(SETTLE_EVERY) == 0:
                self.last_action = "settle"
                self.settle()
        self.last_action = "the last settling"
        self.settle()

        for client in self.closing:
            client.close()
        for node in self.n:
            check(node.stop().returncode == 0, "stopped")

    # --- actions ------------------------------------------------------------

    def send(self):
        index, name = self.random.choice(self.copies)
        wallet = self.wallet(index, name)
        kind = self.random.choice(("mweb", "bech32"))
        to = self.random.choice(("self", "w"))
        address = (wallet.getnewaddress("", kind) if to == "self" else
                   self.wallet(0, "w").getnewaddress("", kind))
        amount = self.random.randrange(10, 400) / 100
        try:
            txid = wallet.sendtoaddress(address, amount)
            print(f"step {self.step}: {name} sends {amount} to {to} ({kind}): {txid}")
        except RpcError as e:
            # Coins all spent or pending: a step that changes nothing.
            print(f"step {self.step}: {name} cannot send {amount}: {e.message}")

    def mine(self):
        index = self.random.randrange(2)
        count = self.random.randrange(1, 3)
        self.rpc[index].generatetodescriptor(count, OP_TRUE_DESCRIPTOR)
        print(f"step {self.step}: node {index + 1} mines {count}")
        if not self.apart:
            self.sync_tips()

    def partition(self):
        if self.apart:
            print(f"step {self.step}: joined")
            self.join()
        else:
            print(f"step {self.step}: apart")
            self.isolate()

    def fund(self):
        kind = self.random.choice(("mweb", "bech32"))
        index, name = self.random.choice(self.copies)
        address = self.wallet(index, name).getnewaddress("", kind)
        try:
            txid = self.wallet(0, "w").sendtoaddress(address, self.random.randrange(5, 15))
            print(f"step {self.step}: w pays {name} ({kind}): {txid}")
        except RpcError as e:
            print(f"step {self.step}: w cannot pay: {e.message}")

    def abandon(self):
        """Abandons an unconfirmed record that is in no pool of its node."""
        index, name = self.random.choice(self.copies)
        wallet = self.wallet(index, name)
        pool = set(self.rpc[index].getrawmempool())
        candidates = sorted({r["txid"] for r in wallet.listtransactions("*", 100000)
                             if r["confirmations"] == 0 and not r.get("abandoned", False) and
                             r["txid"] not in pool}, key=key_order)
        if not candidates:
            print(f"step {self.step}: {name} has nothing to abandon")
            return
        txid = self.random.choice(candidates)
        try:
            wallet.abandontransaction(txid)
            print(f"step {self.step}: {name} abandons {txid}")
        except RpcError as e:
            # Back in the pool since it was listed.
            print(f"step {self.step}: {name} cannot abandon {txid}: {e.message}")

    def restart(self):
        index = self.random.randrange(2)
        kill = self.random.randrange(2) == 1
        print(f"step {self.step}: node {index + 1} {'killed' if kill else 'stopped'}, restarted")
        self.restart_node(index, kill)

    # --- checks ---------------------------------------------------------------

    def check_step(self):
        """Each copy's books survive an unload and a load; its confirmed
        canonical coins are unspent on its node's chain."""
        self.quiet()
        for index, name in self.copies:
            wallet = self.wallet(index, name)
            before = books(wallet)
            self.rpc[index].unloadwallet(name)
            self.rpc[index].loadwallet(name)
            diff = differences(before, books(wallet))
            check(not diff, f"step {self.step}: {name} after unloadwallet and loadwallet:\n{diff}")
            for row in wallet.listunspent(1):
                if "vout" in row:
                    check(self.rpc[index].gettxout(row["txid"], row["vout"], False) is not None,
                          f"step {self.step}: {name} lists a coin the chain spent: {row}")

    def settle(self):
        """Joins the nodes, sends the copies' unconfirmed transactions again
        and mines until the pools are empty; then the full check."""
        if self.apart:
            self.join()
        self.sync_tips()
        for _ in range(3):
            for index, name in self.copies:
                wallet = self.wallet(index, name)
                for row in wallet.listtransactions("*", 100000):
                    if row["confirmations"] != 0 or row.get("abandoned", False):
                        continue
                    record = wallet.gettransaction(row["txid"])
                    try:
                        self.rpc[index].sendrawtransaction(record["hex"])
                    except RpcError:
                        # Already in the pool, or spending what the chain
                        # spent (or a record of a spend alone): nothing to send.
                        pass
            self.quiet()
            if not self.rpc[0].getrawmempool():
                break
            self.rpc[0].generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
            self.sync_tips()
        self.quiet()
        check(not self.rpc[0].getrawmempool(), f"pool mined empty: {self.rpc[0].getrawmempool()}")

        views = []
        for index, name in self.copies:
            wallet = self.wallet(index, name)
            pending = [r for r in wallet.listtransactions("*", 100000)
                       if r["confirmations"] == 0 and not r.get("abandoned", False)]
            check(not pending, f"step {self.step}: {name} holds records the chain did not "
                  f"decide: {pending}")
            views.append((wallet.getbalances()["mine"], self.coins(wallet)))
        check(views[0] == views[1], f"step {self.step}: the copies differ: {views}")
        tip = self.rpc[0].getblockheader(self.rpc[0].getbestblockhash())
        held = sum(amount for kind, _, amount in views[0][1] if kind == "mweb")
        held += sum(amount for kind, _, amount in self.coins(self.wallet(0, "w")) if kind == "mweb")
        check(held == tip["mweb_amount"],
              f"step {self.step}: the wallets hold {held}, the chain {tip['mweb_amount']}")

        for index, name in self.copies:
            wallet = self.wallet(index, name)
            before = books(wallet)
            wallet.rescanblockchain()
            diff = differences(before, books(wallet))
            check(not diff, f"step {self.step}: {name} after rescanblockchain:\n{diff}")
            other = 1 - index
            # Numbered apart: the last settling may fall on the step of another.
            self.restores += 1
            restored = f"{name}-restored-{self.restores}"
            target = os.path.join(self.n[other].datadir, "regtest", "wallets", restored)
            os.makedirs(target)
            wallet.backupwallet(os.path.join(target, "wallet.dat"))
            self.rpc[other].loadwallet(restored)
            copy = self.wallet(other, restored)
            copy.rescanblockchain()
            diff = differences(before, books(copy))
            check(not diff, f"step {self.step}: {name}'s backup restored on node {other + 1}:\n"
                  f"{diff}")
            self.rpc[other].unloadwallet(restored)
        print(f"step {self.step}: settled at height {tip['height']}")

    def coins(self, wallet):
        """The confirmed coins as (kind, where, amount): an extension-block
        coin by its address, a canonical one by its outpoint."""
        return sorted(("mweb", r["address"], sats(r["amount"])) if "vout" not in r else
                      ("canonical", f"{r['txid']}:{r['vout']}", sats(r["amount"]))
                      for r in wallet.listunspent(1))

    # --- nodes ----------------------------------------------------------------

    def wallet(self, index, name):
        return self.rpc[index].wallet(name)

    def restart_node(self, index, kill):
        # Blocks it had not flushed it connects again after the start.
        tip = self.rpc[index].getbestblockhash()
        if kill:
            self.n[index].stop(signal.SIGKILL)
        else:
            check(self.n[index].stop().returncode == 0, "stopped")
        self.rpc[index] = self.track(self.n[index].start_with_rpc())
        wait_until(lambda: self.rpc[index].getbestblockhash() == tip, "the tip back", 60)
        for name in self.loaded[index]:
            self.rpc[index].loadwallet(name)
        if self.apart:
            self.isolate()
        else:
            self.join()

    def join(self):
        """Links the nodes; two branches of one height (each node keeps its
        own) are decided by a block on A's."""
        self.link()
        heights = [rpc.getblockcount() for rpc in self.rpc]
        tips = [rpc.getbestblockhash() for rpc in self.rpc]
        if heights[0] == heights[1] and tips[0] != tips[1]:
            self.rpc[0].generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        self.sync_tips()

    def sync_tips(self):
        wait_until(lambda: self.rpc[0].getbestblockhash() == self.rpc[1].getbestblockhash(),
                   "nodes on one tip")

    def quiet(self):
        """Nothing in flight: joined, the nodes agree on their tip and each
        pool was offered what the other holds (a node announces only what it
        meets, not what it held before the peer joined; a rival of what it
        holds it refuses); either way every wallet has met what its node
        did."""
        if not self.apart:
            self.sync_tips()
            offered = True
            while offered:
                offered = False
                pools = [set(rpc.getrawmempool()) for rpc in self.rpc]
                for source, target in ((0, 1), (1, 0)):
                    for txid in sorted(pools[source] - pools[target]):
                        try:
                            self.rpc[target].sendrawtransaction(
                                self.rpc[source].getrawtransaction(txid))
                            offered = True
                        except RpcError:
                            pass
        for rpc in self.rpc:
            rpc.syncwithvalidationinterfacequeue()

    def isolate(self):
        for rpc in self.rpc:
            rpc.setnetworkactive(False)
        for rpc in self.rpc:
            wait_until(lambda: rpc.getconnectioncount() == 0, "apart")
        self.apart = True

    def link(self):
        for rpc in self.rpc:
            rpc.setnetworkactive(True)
        target = f"127.0.0.1:{self.n[1].p2p_port}"
        self.rpc[0].addnode(target, "onetry")
        wait_until(lambda: any(p["addr"] == target for p in self.rpc[0].getpeerinfo()),
                   "A joined to B")
        self.apart = False


if __name__ == "__main__":
    WalletBooksRandomTest().main()
