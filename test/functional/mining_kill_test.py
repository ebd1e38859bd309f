#!/usr/bin/env python3
"""Mined blocks survive SIGKILL: blocks a generation command returned, and
every height and best hash the node reported to another client while it
mined, are there after a restart.

--rounds N sets how many times the node is killed while it mines (a small
sample by default; the crash label runs a long loop)."""

import random
import signal
import threading
import time

from test_framework.address import REGTEST
from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, free_port, int_option
from test_framework.rpc import RpcError



class MiningKillTest(Test):
    def __init__(self):
        super().__init__()
        self.rounds = int_option("--rounds", 3)
        self.time_limit = 120 + 30 * self.rounds

    def start(self, node):
        node.start(self.args)
        rpc = node.rpc(self.port)
        node.wait_for_rpc(rpc)
        return rpc

    def kill(self, node, rpc):
        rpc.close()
        result = node.stop(signal.SIGKILL)
        check(result.returncode == -signal.SIGKILL, f"not killed: {result!r}")

    def run_test(self):
        node = self.node()
        self.port = free_port()
        self.args = ["-server", f"-rpcport={self.port}"]
        rpc = self.start(node)

        # Killed right after the command returns: none of its blocks is lost.
        address = REGTEST.witness_address(0, bytes(range(20)))
        for command, count, destination in (("generatetoaddress", 1, address),
                                            ("generatetodescriptor", 7, OP_TRUE_DESCRIPTOR),
                                            ("generatetoaddress", 40, address)):
            before = rpc.getblockcount()
            hashes = rpc.call(command, count, destination)
            self.kill(node, rpc)
            rpc = self.start(node)
            # The blocks above the coins' last write are connected again
            # while start-up goes on.
            height = rpc.waitforblockheight(before + count, 20000)["height"]
            check(height == before + count, f"{height} after mining {count} on {before}")
            check([rpc.getblockhash(h) for h in range(before + 1, height + 1)] == hashes,
                  f"the blocks of a {count}-block run")

        # Killed while one client mines and another watches.
        rng = random.Random()
        for round_ in range(self.rounds):
            reported = {}
            stop = threading.Event()

            def mine():
                client = node.rpc(self.port)
                try:
                    client.generatetodescriptor(300, OP_TRUE_DESCRIPTOR)
                except (OSError, RpcError):
                    pass  # the node died under the call
                finally:
                    client.close()

            def watch():
                client = node.rpc(self.port)
                try:
                    while not stop.is_set():
                        height = client.getblockcount()
                        reported[height] = client.getblockhash(height)
                except (OSError, RpcError):
                    pass
                finally:
                    client.close()

            start_height = rpc.getblockcount()
            threads = [threading.Thread(target=mine), threading.Thread(target=watch)]
            for t in threads:
                t.start()
            # The watcher's first answer comes before the kill: on a busy
            # machine its connection may take longer than the shortest wait.
            deadline = time.monotonic() + 30
            while not reported and threads[1].is_alive() and time.monotonic() < deadline:
                time.sleep(0.01)
            time.sleep(rng.uniform(0.1, 1.5))
            self.kill(node, rpc)
            stop.set()
            for t in threads:
                t.join(timeout=30)
                check(not t.is_alive(), "a client thread hangs after the kill")
            check(reported and max(reported) >= start_height, f"round {round_}: nothing reported")

            rpc = self.start(node)
            highest = max(reported)
            height = rpc.waitforblockheight(highest, 20000)["height"]
            check(height >= highest, f"round {round_}: height {height} below reported {highest}")
            for h, block_hash in sorted(reported.items()):
                check(rpc.getblockhash(h) == block_hash, f"round {round_}: block {h} changed")
            print(f"round {round_}: killed at {highest} (from {start_height}), restarted at "
                  f"{height}")
        rpc.close()
        check(node.stop().returncode == 0, "final stop")


if __name__ == "__main__":
    MiningKillTest().main()
