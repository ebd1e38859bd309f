#!/usr/bin/env python3
"""A second tarnvaled on a data directory in use is refused; the lock goes
with the first one's clean stop. Files land in the network's directory."""

import os

from test_framework.node import Test, check


class DataDirLockTest(Test):
    def run_test(self):
        first = self.node()
        first.start()
        first.wait_for_start()
        netdir = os.path.join(first.datadir, "regtest")
        for name in (".lock", "debug.log", "settings.json", "wallets"):
            check(os.path.exists(os.path.join(netdir, name)), f"no {name} in {netdir}")
        check(sorted(os.listdir(first.datadir)) == ["regtest"], os.listdir(first.datadir))

        second = self.node(datadir=first.datadir)
        result = second.run()
        check(result.returncode != 0, f"second instance ran: {result!r}")
        check(f"Error: Cannot obtain a lock on data directory {netdir}. Tarnvale Core is "
              "probably already running.\n" in result.stderr, f"{result!r}")
        check(first.process.poll() is None, "first instance died")

        # Another network of the same data directory has its own lock.
        other = self.node(extra_args=("-testnet",), datadir=first.datadir)
        other.start(network="testnet4")
        other.wait_for_start(network="testnet4")
        check(other.stop().returncode == 0, "testnet instance did not stop cleanly")

        check(first.stop().returncode == 0, "first instance did not stop cleanly")
        again = self.node(datadir=first.datadir)
        again.start()
        again.wait_for_start()
        check(again.stop().returncode == 0, "restart did not stop cleanly")


if __name__ == "__main__":
    DataDirLockTest().main()
