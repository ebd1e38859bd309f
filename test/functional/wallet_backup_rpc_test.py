#!/usr/bin/env python3
"""backupwallet on a real node: to a directory and to a file, in both
formats, a copy of mode 0600 that loads as the same wallet, an older backup
replaced, the wallet's own file and another loaded wallet's (or their
directories) refused with both left working, a link at the destination
replaced without touching its target, a FIFO and a device node at the
destination refused and left as they were, and (inside a private mount
namespace) a full tmpfs that leaves the old backup byte for byte."""

import os
import stat
import struct
import subprocess

from test_framework.node import Test, check, rerun_in_namespace, SKIPPED
from test_framework.rpc import expect_error

FAILED = "Error: Wallet backup failed!"
# The application id of a regtest SQLite wallet: the network's message start.
REGTEST_APPLICATION_ID = struct.unpack(">i", bytes.fromhex("fcbab6d3"))[0]
# Berkeley DB's own record, which a SQLite wallet does not hold.
VERSION_KEY = "0776657273696f6e"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def bdb_records(path):
    """The key and value hex texts of a closed Berkeley DB wallet file, read
    with db5.3_dump."""
    out = subprocess.run(["db5.3_dump", "-s", "main", path], capture_output=True, text=True,
                         check=True).stdout.splitlines()
    body = out[out.index("HEADER=END") + 1:out.index("DATA=END")]
    return [(body[i].strip(), body[i + 1].strip()) for i in range(0, len(body), 2)]


def sqlite(path, sql):
    return subprocess.run(["sqlite3", path], input=sql, capture_output=True, text=True,
                          check=True).stdout


def write_sqlite_wallet(path, records):
    """A SQLite wallet file holding `records`, made with the sqlite3 tool."""
    rows = "".join(f"INSERT INTO main VALUES (X'{k}', X'{v}');\n" for k, v in records
                   if k != VERSION_KEY)
    sqlite(path, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL);\n"
           f"{rows}PRAGMA application_id = {REGTEST_APPLICATION_ID};\n"
           "PRAGMA user_version = 0;\n")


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
        mined_to = w.getnewaddress()
        rpc.generatetoaddress(101, mined_to)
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
        # It owns what the original owns and holds the same coins.
        for address in (mined_to, w.getnewaddress()):
            check(rpc.wallet("restored").getaddressinfo(address)["ismine"] is True,
                  f"the copy does not own {address}")
        check(rpc.wallet("restored").getbalances() == w.getbalances(),
              f"{rpc.wallet('restored').getbalances()} != {w.getbalances()}")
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
        self.special_file_cases(w, node, out)
        self.sqlite_cases(rpc, walletdir, out)
        rpc.close()
        node.stop()

    def special_file_cases(self, w, node, out):
        """Neither a regular file nor a directory: refused, left untouched."""
        fifo = os.path.join(out, "fifo")
        os.mkfifo(fifo)
        places = [fifo]
        if os.geteuid() == 0:
            # A twin of /dev/null, made here and never under /dev.
            device = os.path.join(out, "null")
            os.mknod(device, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            places.append(device)
        else:
            self.skip_case("device node row: making a device node needs root")
        for place in places:
            before = os.lstat(place)
            expect_error(lambda: w.backupwallet(place), -4, FAILED)
            after = os.lstat(place)
            check((after.st_mode, after.st_ino, after.st_rdev) ==
                  (before.st_mode, before.st_ino, before.st_rdev), f"{place} was replaced")
            check(f"cannot backup over {place}" in node.read_log(), f"{place}: not logged why")
            os.remove(place)

    def sqlite_cases(self, rpc, walletdir, out):
        """SQLite wallets: the copy is a new SQLite file, never a merge into the
        file at the destination, and loaded wallets' files are refused."""
        for name in ("s1", "s2"):
            rpc.createwallet(name + "_made")
            rpc.unloadwallet(name + "_made")
            records = bdb_records(os.path.join(walletdir, name + "_made", "wallet.dat"))
            os.makedirs(os.path.join(walletdir, name))
            write_sqlite_wallet(os.path.join(walletdir, name, "wallet.dat"), records)
            check(rpc.loadwallet(name)["name"] == name, f"loadwallet {name}")
        s1 = rpc.wallet("s1")
        check(s1.getwalletinfo()["format"] == "sqlite", "not a SQLite wallet")
        copy = os.path.join(out, "s1.sqlite")
        # Another SQLite database at the destination is replaced, not merged.
        sqlite(copy, "CREATE TABLE junk(x); INSERT INTO junk VALUES (1);")
        s1.backupwallet(copy)
        check(stat.S_IMODE(os.stat(copy).st_mode) == 0o600, "mode of the SQLite copy")
        check(sqlite(copy, ".tables").split() == ["main"], "the old database was merged")
        check(sqlite(copy, "PRAGMA integrity_check;").strip() == "ok", "the copy is damaged")
        # A directory receives wallet.dat, as for Berkeley DB: the same copy.
        into = os.path.join(self.tmpdir, "sqlite_out")
        os.makedirs(into)
        check(s1.backupwallet(into) is None, "SQLite backupwallet to a directory")
        check(os.listdir(into) == ["wallet.dat"], f"{os.listdir(into)}")
        rows = "SELECT hex(key), hex(value) FROM main ORDER BY key;"
        check(sqlite(os.path.join(into, "wallet.dat"), rows) == sqlite(copy, rows),
              "the directory's copy differs")
        seed = s1.getwalletinfo()["hdseedid"]
        for destination in (os.path.join(walletdir, "s2", "wallet.dat"),
                            os.path.join(walletdir, "s1", "wallet.dat"),
                            os.path.join(walletdir, "s2"), os.path.join(walletdir, "s1")):
            expect_error(lambda: s1.backupwallet(destination), -4, FAILED)
        for name in ("s1", "s2"):
            # A loaded SQLite wallet is locked for other readers.
            rpc.unloadwallet(name)
            path = os.path.join(walletdir, name, "wallet.dat")
            check(sqlite(path, "PRAGMA integrity_check;").strip() == "ok", f"{name} damaged")
        os.makedirs(os.path.join(walletdir, "s3"))
        with open(os.path.join(walletdir, "s3", "wallet.dat"), "wb") as f:
            f.write(read(copy))
        rpc.loadwallet("s3")
        check(rpc.wallet("s3").getwalletinfo()["hdseedid"] == seed, "the copy is another wallet")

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
