#!/usr/bin/env python3
"""A node that loads wallet "w1" while blocks are mined to it is killed
with SIGKILL at random points (during the load, the catch-up or the
mining); every restart loads "w1" and catches up, and after a clean stop
the file holds one "tx" record per block, its best block the tip.

--rounds N sets how many kills (a small sample by default; the soak label
runs a long loop)."""

import os
import random
import signal
import threading
import time

from test_framework.node import (Test, check, create_wallet_file, int_option, wait_until,
                                 wallet_tool_info)
from test_framework.rpc import HttpError, RpcError

LOADED = "[w1] Wallet completed loading in"
# The start-up's block loading thread, which also connects the blocks past
# the chain state's last flush, is done.
ACTIVATED = "loadblk thread exit"



class WalletCrashTest(Test):
    def __init__(self):
        super().__init__()
        self.rounds = int_option("--rounds", 10)
        self.time_limit = 120 + 15 * self.rounds

    def records(self):
        return wallet_tool_info(self.binary, self.w1)

    def check_loaded(self, node, label):
        log = node.read_log()
        check("Wallet corrupted" not in log and "Error loading" not in log,
              f"{label}: the wallet did not load:\n{log[-3000:]}")
        check(log.count(LOADED) == 1, f"{label}: w1 not loaded once:\n{log[-3000:]}")

    def start(self, node, label):
        """Starts the node and waits until it has connected again the blocks
        past its chain state's last flush (mining meanwhile would fork below
        them); it then holds every block a generation call returned before
        the last kill."""
        rpc = node.start_with_rpc()
        self.check_loaded(node, label)
        wait_until(lambda: ACTIVATED in node.read_log(), f"{label}: the chain's activation", 60)
        if self.returned:
            height = rpc.waitforblockheight(self.expected_height, 60000)["height"]
            check(height >= self.expected_height,
                  f"{label}: height {height} below {self.expected_height}")
            if rpc.getblockhash(self.expected_height) != self.returned[-1]:
                try:
                    header = rpc.getblockheader(self.returned[-1])
                except RpcError as e:
                    header = str(e)
                check(False, f"{label}: the last returned block is not in the chain: height "
                      f"{height}, expected {self.expected_height}, {header}, "
                      f"{rpc.getchaintips()}")
        return rpc

    def run_test(self):
        # Each run reads only its own part of the log, so it must not be shrunk.
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=20", "-wallet=w1",
                                     "-shrinkdebugfile=0"))
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        self.w1 = os.path.join(walletdir, "w1")
        create_wallet_file(self.binary, self.w1)
        address = None
        rng = random.Random()
        self.returned = []

        for round_ in range(self.rounds):
            label = f"round {round_}"
            started = time.monotonic()
            rpc = self.start(node, label)
            if address is None:
                address = rpc.wallet("w1").getnewaddress()
            height = rpc.getblockcount()
            self.returned = []

            def mine(port=rpc.port):
                client = node.rpc(port)
                try:
                    while True:
                        self.returned += client.generatetoaddress(3, address)
                except (OSError, HttpError, RpcError):
                    pass  # the node died under the call
                finally:
                    client.close()

            miner = threading.Thread(target=mine)
            miner.start()
            # From the process's start: the kill may fall into the next
            # start's load and catch-up too, as the restart below shows.
            time.sleep(max(0.0, rng.uniform(0.3, 2.0) - (time.monotonic() - started)))
            rpc.close()
            result = node.stop(signal.SIGKILL)
            check(result.returncode == -signal.SIGKILL, f"{label}: not killed: {result!r}")
            miner.join(timeout=30)
            check(not miner.is_alive(), f"{label}: the miner hangs after the kill")
            self.expected_height = height + len(self.returned)

            # Killed again while it loads and catches up, in some rounds.
            if rng.random() < 0.3:
                node.start()
                time.sleep(rng.uniform(0.0, 0.5))
                node.stop(signal.SIGKILL)
            print(f"{label}: killed above height {height}, {len(self.returned)} returned")

        rpc = self.start(node, "the last start")
        tip = rpc.getblockcount()
        best = rpc.getbestblockhash()
        rpc.close()
        result = node.stop()
        check(result.returncode == 0, f"the clean stop: {result!r}")
        records = self.records()
        check(int(records["Transactions"]) == tip, f"{records} for {tip} blocks mined to w1")
        check(records["Best block"] == best, f"best block {records['Best block']}, tip {best}")
        print(f"{self.rounds} kills, {tip} blocks, one record each")


if __name__ == "__main__":
    WalletCrashTest().main()
