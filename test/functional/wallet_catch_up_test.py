#!/usr/bin/env python3
"""A wallet that was away while blocks paid it catches up when it is back:
the blocks past its best block are rescanned, and none at the tip."""

import os

from test_framework.node import Test, check, create_wallet_file, wallet_tool_info


class WalletCatchUpTest(Test):
    time_limit = 240

    def transactions(self, path):
        return int(wallet_tool_info(self.binary, path)["Transactions"])

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=20"))
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        w1 = os.path.join(walletdir, "w1")
        create_wallet_file(self.binary, w1)

        client = node.start_with_rpc(["-wallet=w1"])
        address = client.wallet("w1").getnewaddress()
        client.call("generatetoaddress", 110, address)
        client.close()
        result = node.stop()
        check(result.returncode == 0, f"{result!r}")
        check(self.transactions(w1) == 110,
              "the wallet missed blocks mined while loaded")

        # Forty more blocks pay it while it is not loaded.
        client = node.start_with_rpc([])
        client.call("generatetoaddress", 40, address)
        client.close()
        check(node.stop().returncode == 0, "the stop after mining")
        result, text = node.run_started(["-wallet=w1"])
        log = text.splitlines()
        check(result.returncode == 0, f"{result!r}")
        check(any(l.endswith("[w1] Rescanning last 40 blocks (from block 110)...") for l in log),
              f"{log}")
        check(self.transactions(w1) == 150, "the catch-up missed blocks")

        # At the tip: nothing to rescan.
        result, text = node.run_started(["-wallet=w1"])
        check(result.returncode == 0, f"{result!r}")
        check(not any("Rescanning" in l for l in text.splitlines()), text)
        check(self.transactions(w1) == 150, "records changed at the tip")

        # "-rescan" goes back to the window before the wallet's first key.
        result, text = node.run_started(["-wallet=w1", "-rescan"])
        check(result.returncode == 0, f"{result!r}")
        check(any(l.endswith("[w1] Rescanning last 150 blocks (from block 0)...")
                  for l in text.splitlines()), text)
        check(self.transactions(w1) == 150, "a full rescan changed the records")


if __name__ == "__main__":
    WalletCatchUpTest().main()
