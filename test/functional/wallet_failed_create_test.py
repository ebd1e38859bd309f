#!/usr/bin/env python3
"""A createwallet that fails once its files stand (the node's address type
is refused as the new wallet loads) leaves the wallet directory as it was:
the directories it made on the way to a new nested path go, the files its
database made go, and another wallet or file in the directory it used stays
byte for byte. The key pool is the default one, so that the failed wallet
writes more than one log file."""

import os

from test_framework.node import Test, check, create_wallet_file, wallet_tool_info
from test_framework.rpc import expect_error
from test_framework.wallet_files import tree_hashes

REFUSED = "Wallet creation failed. Unknown address type 'bogus'"


class WalletFailedCreateTest(Test):
    time_limit = 120

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-listen=0", "-addresstype=bogus"))
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(os.path.join(walletdir, "there"))
        create_wallet_file(self.binary, os.path.join(walletdir, "there", "other"))
        with open(os.path.join(walletdir, "there", "notes.txt"), "w") as f:
            f.write("the user's")
        rpc = self.track(node.start_with_rpc())
        # (the name of the creation that fails, what it is)
        for name, what in [("new/deep/w", "a new nested path"),
                           ("there", "a directory holding another wallet and a file"),
                           ("there/other/inner", "inside another wallet's directory"),
                           ("", "the wallet directory itself")]:
            before = tree_hashes(walletdir, directories=True)
            expect_error(lambda: rpc.createwallet(name), -4, REFUSED)
            check(tree_hashes(walletdir, directories=True) == before, f"{what} ({name!r}): "
                  f"{sorted(set(tree_hashes(walletdir, directories=True).items()) ^ set(before.items()))}")
        check(rpc.listwallets() == [], f"{rpc.listwallets()}")
        info = wallet_tool_info(self.binary, os.path.join(walletdir, "there", "other"))
        check(info.get("Keypool") == "20", f"{info}")
        rpc.close()
        check(node.stop().returncode == 0, "the node's stop")


if __name__ == "__main__":
    WalletFailedCreateTest().main()
