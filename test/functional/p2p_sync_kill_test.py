#!/usr/bin/env python3
"""A node killed with SIGKILL while it synchronises never restarts below the
height it reported. B syncs A's 3,000 blocks over "-addnode" in initial
download (its minimum chain work is A's), a client polling getblockcount all
the while; at a random moment of the sync B is killed. Restarted without
peers, B comes back to at least the last height it reported, on A's chain;
then it syncs on and is killed again. After the last round B reaches A's
tip.

--rounds N sets how many times B is killed during its sync (a few by
default)."""

import random
import signal
import time

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, free_port, int_option, wait_until

BLOCKS = 3000



class P2PSyncKillTest(Test):
    def __init__(self):
        super().__init__()
        self.rounds = int_option("--rounds", 4)
        self.time_limit = 150 + 20 * self.rounds

    def start_b(self, more):
        self.b.start([*self.b_args, *more])
        rpc = self.b.rpc(self.b_port)
        self.b.wait_for_rpc(rpc)
        return rpc

    def kill_b(self, rpc):
        rpc.close()
        result = self.b.stop(signal.SIGKILL)
        check(result.returncode == -signal.SIGKILL, f"B not killed: {result!r}")

    def run_test(self):
        a, self.b = self.node(), self.node()
        rpc_a = a.start_with_rpc()
        for _ in range(BLOCKS // 100):
            rpc_a.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        tip = rpc_a.getbestblockhash()
        work = rpc_a.getblockchaininfo()["chainwork"]
        hashes = {}

        def hash_at(height):
            if height not in hashes:
                hashes[height] = rpc_a.getblockhash(height)
            return hashes[height]

        # Below A's work B stays in initial download for the whole sync.
        self.b_port = free_port()
        self.b_args = ["-server", f"-rpcport={self.b_port}", f"-minimumchainwork={work}"]
        sync = [f"-addnode=127.0.0.1:{a.p2p_port}"]
        rng = random.Random()
        reported = 0
        for round_ in range(self.rounds):
            rpc_b = self.start_b(sync)
            # Killed once it reported a height past a random mark, a moment
            # later, so that some kills land while it connects.
            left = BLOCKS - reported
            mark = reported + rng.randint(left // (2 * (self.rounds - round_) + 1),
                                          left // (self.rounds - round_ + 1))
            deadline = time.monotonic() + 120
            while True:
                height = rpc_b.getblockcount()
                reported = max(reported, height)
                if height >= mark:
                    break
                check(time.monotonic() < deadline, f"round {round_}: B stuck at {height}")
            check(rpc_b.getblockchaininfo()["initialblockdownload"],
                  f"round {round_}: B left initial download at {reported}")
            time.sleep(rng.random() * 0.05)
            check(rpc_b.getblockcount() < BLOCKS,
                  f"round {round_}: B synced before the kill; no kill during the sync")
            self.kill_b(rpc_b)

            # Without peers: what B has comes from its own data directory.
            rpc_b = self.start_b(["-connect=0"])
            height = rpc_b.waitforblockheight(reported, 20000)["height"]
            check(height >= reported,
                  f"round {round_}: B restarted at {height}, below the {reported} it reported")
            check(rpc_b.getconnectioncount() == 0, "B has a peer")
            check(rpc_b.getblockhash(reported) == hash_at(reported),
                  f"round {round_}: B's block {reported} is not A's")
            back = rpc_b.getblockcount()
            print(f"round {round_}: killed after reporting {reported}, back at {back} or more")
            reported = back
            self.kill_b(rpc_b)

        rpc_b = self.start_b(sync)
        wait_until(lambda: rpc_b.getbestblockhash() == tip, "B reaches A's tip", timeout=120)
        check(rpc_b.getblockcount() == BLOCKS, "B at A's height")

        for rpc, node in ((rpc_a, a), (rpc_b, self.b)):
            rpc.close()
            check(node.stop().returncode == 0, "stopped")


if __name__ == "__main__":
    P2PSyncKillTest().main()
