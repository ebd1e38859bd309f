#!/usr/bin/env python3
"""A payment sent just before a SIGKILL is offered to the pool again at the
restart, once the node has connected the blocks past its chain state's
last flush (which it replays at start-up, while the wallet is already
loaded): a canonical payment with change, then a peg-in to the wallet's own
stealth address; after each restart both are in the pool and the balances
are those of before the kill. A restart whose pool refuses them (a relay fee
above theirs) logs each refusal."""

import signal

from test_framework.address import REGTEST
from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, wait_until

# The start-up's block loading thread is done: the chain state has
# connected the best chain again.
LOADED_BLOCKS = "loadblk thread exit"
WAITING = "[w] Unconfirmed transactions are resubmitted once the node has loaded its blocks"


class WalletResubmitKillTest(Test):
    time_limit = 200

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=5", "-shrinkdebugfile=0"))
        rpc = node.start_with_rpc()
        rpc.createwallet(wallet_name="w", load_on_startup=True)
        rpc.generatetoaddress(5, rpc.wallet("w").getnewaddress())
        rpc.generatetodescriptor(432, OP_TRUE_DESCRIPTOR)
        foreign = REGTEST.witness_address(0, bytes(range(20)))

        sent = []
        for label, address in (("canonical", lambda w: foreign),
                               ("peg-in", lambda w: w.getnewaddress("", "mweb"))):
            w = rpc.wallet("w")
            sent.append(w.sendtoaddress(address(w), 1))
            balances = w.getbalances()["mine"]
            self.kill(node, rpc)
            rpc = self.restart(node, label)
            w = rpc.wallet("w")
            wait_until(lambda: set(sent) <= set(rpc.getrawmempool()),
                       f"{label}: {sent} offered to the pool again", 30)
            check(w.getbalances()["mine"] == balances,
                  f"{label}: {w.getbalances()['mine']}, before the kill {balances}")
            self.check_waited(node, label)

        # The pool refuses them now: each refusal is in the log.
        self.kill(node, rpc)
        rpc = self.restart(node, "refused", ["-minrelaytxfee=0.005"])
        for txid in sent:
            line = f"[w] Resubmitting wtx {txid} to the mempool failed: "
            wait_until(lambda: line in node.read_log(), f"the refusal of {txid} logged", 30)
        check(rpc.getrawmempool() == [], f"{rpc.getrawmempool()}")
        self.check_waited(node, "refused")
        rpc.close()
        check(node.stop().returncode == 0, "stopped")

    def kill(self, node, rpc):
        rpc.close()
        result = node.stop(signal.SIGKILL)
        check(result.returncode == -signal.SIGKILL, f"not killed: {result!r}")

    def restart(self, node, label, more=()):
        rpc = node.start_with_rpc(more)
        wait_until(lambda: LOADED_BLOCKS in node.read_log(), f"{label}: blocks loaded", 60)
        return rpc

    def check_waited(self, node, label):
        """The wallet started while the blocks were still loading (else the
        start showed nothing): its resubmission waited."""
        log = node.read_log()
        check(WAITING in log and log.index(WAITING) < log.index(LOADED_BLOCKS),
              f"{label}: the wallet started after the blocks were loaded")


if __name__ == "__main__":
    WalletResubmitKillTest().main()
