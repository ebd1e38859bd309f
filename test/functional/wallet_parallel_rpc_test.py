#!/usr/bin/env python3
"""Several RPC clients on one encrypted wallet while blocks arrive, for a
Berkeley DB (legacy) and an SQLite (descriptor) wallet side by side. On each
wallet one thread sends to the other wallet, one reads its balances, one
asks for new addresses, one unlocks it for a second (so that its relock
timer runs) or locks it, and one rescans the last blocks; meanwhile the
test's thread mines and -walletnotify runs for every change. Every call is
answered, or refused as a locked wallet or an empty key pool are;
afterwards each wallet holds every payment it sent, mined and notified, its
balance is what its coins sum to, and the node stops cleanly. Under
ThreadSanitizer no report of ours may come (see tsan_reports)."""

import itertools
import os
import time

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.descriptors import descsum_create
from test_framework.node import Test, check, create_wallet_file, wait_until
from test_framework.parallel import Worker, stop_all
from test_framework.rpc import RpcError

PASS = "parallel clients"
ROUNDS = 30
# A send spends a confirmed coin whose change waits for the next block.
COINBASES = 12
AMOUNT = 0.01
# The refusals a call may meet while another client has locked the wallet
# or its key pool is empty while it is locked.
LOCKED = -13
KEYPOOL_RAN_OUT = -12


def sats(amount):
    return round(amount * 100_000_000)


class WalletParallelRpcTest(Test):
    time_limit = 240

    def run_test(self):
        self.notified = os.path.join(self.tmpdir, "notified")
        # Only confirmed coins are spent: sends never chain unconfirmed change.
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=10",
                                     "-spendzeroconfchange=0",
                                     f"-walletnotify=echo %s %w >> {self.notified}"))
        # createwallet makes legacy wallets only: the descriptor wallet is
        # made blank by the wallet tool and given keys by importdescriptors.
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        create_wallet_file(self.binary, os.path.join(walletdir, "sqlite"), "-descriptors", "-blank")
        rpc = self.track(node.start_with_rpc())
        rpc.createwallet("bdb")
        rpc.loadwallet("sqlite")
        self.import_keys(rpc.wallet("bdb"), rpc.wallet("sqlite"))
        names = ["bdb", "sqlite"]
        for name in names:
            wallet = rpc.wallet(name)
            check(wallet.getwalletinfo()["format"] == name, f"{name}: format")
            rpc.generatetoaddress(COINBASES, wallet.getnewaddress())
            wallet.encryptwallet(PASS)
        rpc.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        for name in names:
            rpc.wallet(name).walletpassphrase(PASS, 600)
        payees = {name: rpc.wallet(other).getnewaddress()
                  for name, other in zip(names, reversed(names))}
        for name in names:
            rpc.wallet(name).walletlock()
        self.sent = {name: [] for name in names}
        self.refusals = {name: 0 for name in names}

        workers = [worker for name in names for worker in self.workers(node, rpc.port, name,
                                                                      payees[name])]
        for worker in workers:
            worker.start()
        try:
            for _ in range(ROUNDS):
                rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
                time.sleep(0.2)
        finally:
            stop_all(workers, timeout=60)
        calls = {worker.name: worker.calls for worker in workers}
        print(f"calls {calls}, refusals {self.refusals}")
        check(all(count > 0 for count in calls.values()), f"calls made: {calls}")
        check(all(self.sent.values()), f"a wallet sent nothing: {calls}")

        # The wallet commands wait until the wallet has met the tip.
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        for name in names:
            wallet = rpc.wallet(name)
            for txid in self.sent[name]:
                check(wallet.gettransaction(txid)["confirmations"] > 0, f"{name}: {txid}")
            trusted = sats(wallet.getbalances()["mine"]["trusted"])
            held = sum(sats(row["amount"]) for row in wallet.listunspent(1))
            check(trusted == held, f"{name}: balance {trusted}, coins {held}")
        wait_until(lambda: all(f"{txid} {name}" in self.notified_lines()
                               for name in names for txid in self.sent[name]),
                   "every payment notified", timeout=60)

        rpc.stop()
        rpc.close()
        result = node.finish()
        check(result.returncode == 0, f"a clean stop: {result!r}")

    def import_keys(self, source, descriptor_wallet):
        """Active receiving and change descriptors of the master key of the
        legacy wallet `source` (which gets a new seed when it is encrypted)."""
        dump = os.path.join(self.tmpdir, "dump")
        source.dumpwallet(dump)
        with open(dump) as f:
            xprv = next(line for line in f
                        if line.startswith("# extended private masterkey: ")).split()[-1]
        result = descriptor_wallet.importdescriptors([
            {"desc": descsum_create(f"wpkh({xprv}/84h/1h/0h/{branch}/*)"), "timestamp": "now",
             "active": True, "internal": internal}
            for branch, internal in ((0, False), (1, True))])
        check(all(entry["success"] for entry in result), f"importdescriptors: {result}")

    def workers(self, node, port, name, payee):
        """The threads of wallet `name`, each with a client of its own."""
        def client():
            wallet = node.rpc(port)
            wallet.uri = "/wallet/" + name
            return wallet

        def refused(error, expected):
            if error.code != expected:
                raise error
            self.refusals[name] += 1

        def send(wallet):
            try:
                self.sent[name].append(wallet.sendtoaddress(payee, AMOUNT))
            except RpcError as e:
                refused(e, LOCKED)
            time.sleep(0.1)

        def balances(wallet):
            mine = wallet.getbalances()["mine"]
            check(min(mine.values()) >= 0 and wallet.getbalance() >= 0, f"{name}: {mine}")
            wallet.getwalletinfo()

        def new_address(wallet):
            try:
                wallet.getnewaddress()
            except RpcError as e:
                refused(e, KEYPOOL_RAN_OUT)

        unlocks = itertools.count()

        def lock(wallet):
            # An unlock ends by walletlock, by its relock timer or by the
            # next unlock, in turn.
            wallet.walletpassphrase(PASS, 1)
            ending = next(unlocks) % 3
            time.sleep(1.5 if ending == 1 else 0.3)
            if ending == 0:
                wallet.walletlock()

        def rescan(wallet):
            wallet.rescanblockchain(max(0, wallet.getblockcount() - 20))

        return [Worker(f"{name} {step.__name__}", client, step)
                for step in (send, balances, new_address, lock, rescan)]

    def notified_lines(self):
        try:
            with open(self.notified) as f:
                return set(f.read().splitlines())
        except FileNotFoundError:
            return set()


if __name__ == "__main__":
    WalletParallelRpcTest().main()
