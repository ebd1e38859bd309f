#!/usr/bin/env python3
"""tarnvaled runs until SIGTERM or SIGINT and then stops cleanly, releasing
its data directory."""

import os
import signal

from test_framework.node import Test, check


class ShutdownTest(Test):
    def run_test(self):
        node = self.node()
        for sig in [signal.SIGTERM, signal.SIGINT]:
            node.start()
            node.wait_for_start()
            result = node.stop(sig)
            check(result.returncode == 0, f"{sig.name}: {result!r}")
            log = node.read_log()
            check(f"Received signal {int(sig)}, shutting down" in log, log)
            check(log.rstrip().endswith("Shutdown: done"), log)
            check(result.stderr == "", f"{sig.name}: {result!r}")

        # The lock file stays, unlocked: a new instance takes it at once.
        check(os.path.exists(os.path.join(node.datadir, "regtest", ".lock")), "no .lock")
        node.start()
        node.wait_for_start()
        check(node.stop().returncode == 0, "restart did not stop cleanly")


if __name__ == "__main__":
    ShutdownTest().main()
