#!/usr/bin/env python3
"""A node killed with SIGKILL while it synchronises: B syncs A's 1,500
blocks over "-addnode", is killed part of the way, and after a restart
synchronises again to A's tip."""

import signal

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, wait_until


class P2PSyncKillTest(Test):
    time_limit = 240

    def run_test(self):
        a, b = self.node(), self.node()
        rpc_a = a.start_with_rpc()
        for _ in range(15):
            rpc_a.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        tip = rpc_a.getbestblockhash()

        rpc_b = b.start_with_rpc([f"-addnode=127.0.0.1:{a.p2p_port}"])
        reported = wait_until(lambda: (lambda h: h if h >= 300 else None)(rpc_b.getblockcount()),
                              "B part of the way", timeout=120)
        check(reported < 1500, f"B already synced ({reported}); no kill during the sync")
        rpc_b.close()
        b.stop(sig=signal.SIGKILL)

        rpc_b = b.start_with_rpc([f"-addnode=127.0.0.1:{a.p2p_port}"])
        wait_until(lambda: rpc_b.getbestblockhash() == tip, "B reaches A's tip", timeout=120)
        check(rpc_b.getblockcount() == 1500, "B at A's height")

        for rpc, node in ((rpc_a, a), (rpc_b, b)):
            rpc.close()
            check(node.stop().returncode == 0, "stopped")


if __name__ == "__main__":
    P2PSyncKillTest().main()
