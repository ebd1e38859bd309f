#!/usr/bin/env python3
"""backupwallet on a real node: to a directory and to a file, a copy of mode
0600 that loads as the same wallet, an older backup replaced, the wallet's
own file and another loaded wallet's refused with both left working, a link
at the destination replaced without touching its target, and (inside a
private mount namespace) a full tmpfs that leaves the old backup byte for
byte."""

import os
import stat
import subprocess

from test_framework.node import Test, check, rerun_in_namespace, SKIPPED
from test_framework.rpc import expect_error

FAILED = "Error: Wallet backup failed!"


def read(path):
    with open(path, "rb") as f:
        return f.read()


class WalletBackupRpcTest(Test):
    time_limit = 180

    def start(self, node):
        return self.track(node.start_with_rpc())

    def run_test(self):
        status = rerun_in_namespace("wallet_backup_full_disk", "-rm", lambda: None)
        if status is None:
            self.full_disk_case()
            return
        if status == SKIPPED:
            self.skip_case("no private mount namespace for the full tmpfs")
        else:
            check(status == 0, f"the full tmpfs case failed: status {status}")

        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=20"))
        rpc = self.start(node)
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        rpc.createwallet("w")
        rpc.createwallet("other")
        w = rpc.wallet("w")
        seed = w.getwalletinfo()["hdseedid"]
        out = os.path.join(self.tmpdir, "out")
        os.makedirs(out)

        # A directory receives wallet.dat; a file path is the copy itself.
        check(w.backupwallet(out) is None, "backupwallet to a directory")
        check(os.listdir(out) == ["wallet.dat"], f"{os.listdir(out)}")
        named = os.path.join(out, "named.bak")
        w.backupwallet(named)
        for path in (os.path.join(out, "wallet.dat"), named):
            check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, f"mode of {path}")

        # An older backup is replaced by a whole new one.
        w.keypoolrefill(40)
        old_inode = os.stat(named).st_ino
        w.backupwallet(named)
        check(os.stat(named).st_ino != old_inode, "the old backup was written in place")
        check(sorted(os.listdir(out)) == ["named.bak", "wallet.dat"], "a temporary file stayed")

        # The copy loads as the same wallet.
        os.makedirs(os.path.join(walletdir, "restored"))
        with open(os.path.join(walletdir, "restored", "wallet.dat"), "wb") as f:
            f.write(read(named))
        rpc.loadwallet("restored")
        restored = rpc.wallet("restored").getwalletinfo()
        check(restored["hdseedid"] == seed and restored["keypoolsize"] == 40, f"{restored}")
        rpc.unloadwallet("restored")

        # The wallet's own file and a loaded wallet's file are refused.
        for destination, logged in [
            (os.path.join(walletdir, "w"), "cannot backup to wallet source file"),
            (os.path.join(walletdir, "w", "wallet.dat"), "cannot backup to wallet source file"),
            (os.path.join(walletdir, "other", "wallet.dat"),
             "cannot backup over the data file of a loaded wallet"),
            (os.path.join(walletdir, "other"),
             "cannot backup over the data file of a loaded wallet"),
            (os.path.join(self.tmpdir, "missing", "x.dat"), "error copying"),
        ]:
            expect_error(lambda: w.backupwallet(destination), -4, FAILED)
            check(logged in node.read_log(), f"{destination}: not logged why")
        other_seed = rpc.wallet("other").getwalletinfo()["hdseedid"]
        for name, wanted in (("w", seed), ("other", other_seed)):
            rpc.unloadwallet(name)
            rpc.loadwallet(name)
            check(rpc.wallet(name).getwalletinfo()["hdseedid"] == wanted, f"{name} damaged")
        expect_error(lambda: w.backupwallet(), -1)

        # A link at the destination is replaced; its target stays as it was.
        target = os.path.join(self.tmpdir, "target")
        with open(target, "wb") as f:
            f.write(b"not a wallet")
        link = os.path.join(out, "link.dat")
        os.symlink(target, link)
        w.backupwallet(link)
        check(not os.path.islink(link) and read(link)[:4] != b"not ", "the link was kept")
        check(read(target) == b"not a wallet", "the link's target was written")
        rpc.close()
        node.stop()

    def full_disk_case(self):
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=20"))
        rpc = self.start(node)
        rpc.createwallet("w")
        w = rpc.wallet("w")
        probe = os.path.join(self.tmpdir, "probe.dat")
        w.backupwallet(probe)
        size = os.path.getsize(probe)
        # Room for one copy but not for a second beside it.
        full = os.path.join(self.tmpdir, "full")
        os.makedirs(full)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size + size // 2}", "tmpfs", full],
                       check=True)
        try:
            backup = os.path.join(full, "backup.dat")
            w.backupwallet(backup)
            before = read(backup)
            w.keypoolrefill(200)
            expect_error(lambda: w.backupwallet(backup), -4, FAILED)
            check(read(backup) == before, "the old backup changed")
            check(os.listdir(full) == ["backup.dat"], f"left behind: {os.listdir(full)}")
        finally:
            rpc.close()
            node.stop()
            subprocess.run(["umount", full])


if __name__ == "__main__":
    WalletBackupRpcTest().main()
