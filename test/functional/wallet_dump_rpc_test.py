#!/usr/bin/env python3
"""dumpwallet and importwallet on a real regtest node: a dump file of mode
0600 with its header, sorted key lines, scripts and end line; a path that
holds anything (a file, a directory, a dangling link) refused and left as
it was; a dump restored into a fresh wallet with its labels and, after the
rescan, its balance; hand-written, CRLF, truncated, garbage and other-network
files; over-long lines, a FIFO and /dev/zero refused at once; no key in
debug.log; and (inside a private mount namespace) a full disk."""

import os
import re
import stat
import subprocess

from test_framework import base58
from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, rerun_in_namespace, SKIPPED
from test_framework.rpc import expect_error
from test_framework.wallet_funding import COIN, pay_from_coinbase

EXISTS = " already exists. If you are sure this is what you want, move it out of the way first"
CANNOT_OPEN = "Cannot open wallet dump file"
TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class WalletDumpRpcTest(Test):
    time_limit = 240

    def start(self):
        node = self.node(extra_args=("-regtest", "-keypool=5", "-debug=1", "-listen=0"))
        return node, self.track(node.start_with_rpc())

    def run_test(self):
        status = rerun_in_namespace("wallet_dump_full_disk", "-rm", lambda: None)
        if status is None:
            self.full_disk_case()
            return
        if status == SKIPPED:
            self.skip_case("no private mount namespace for the full tmpfs")
        else:
            check(status == 0, f"the full tmpfs case failed: status {status}")

        node, rpc = self.start()
        self.rpc = rpc
        rpc.createwallet("a")
        a = rpc.wallet("a")
        rpc.generatetodescriptor(110, OP_TRUE_DESCRIPTOR)
        labelled = a.getnewaddress("ab %", "bech32")
        plain = a.getnewaddress("", "legacy")
        self.pay(1, labelled, 2 * COIN)
        self.pay(2, plain, 3 * COIN)
        multisig = a.addmultisigaddress(1, [a.getaddressinfo(plain)["pubkey"]], "", "legacy")
        balance = a.getbalance()
        check(balance == 5, f"{balance}")

        out = os.path.join(self.tmpdir, "out")
        os.makedirs(out)
        path = os.path.join(out, "dump.txt")
        check(a.dumpwallet(path) == {"filename": path}, "the absolute file name")
        check(stat.S_IMODE(os.stat(path).st_mode) == 0o600, "mode 0600")
        text = read(path).decode()
        lines = text.split("\n")
        check(lines[0].startswith("# Wallet dump created by Tarnvale "), lines[0])
        check(re.fullmatch(r"# \* Created on " + TIME, lines[1]) is not None, lines[1])
        best = rpc.getbestblockhash()
        check(lines[2] == f"# * Best block at time of backup was {rpc.getblockcount()} ({best}),",
              lines[2])
        check(re.fullmatch(r"#   mined on " + TIME, lines[3]) is not None, lines[3])
        check(lines[4] == "" and lines[5].startswith("# extended private masterkey: ") and lines[6] == "",
              f"{lines[4:6]}")
        check(text.endswith("\n\n# End of dump\n"), "the end line")
        key_lines = [l for l in lines if re.match(r"^c[1-9A-HJ-NP-Za-km-z]{51} ", l)]
        check(len(key_lines) >= 10, f"{len(key_lines)} key lines")
        times = [l.split(" ")[1] for l in key_lines]
        check(times == sorted(times), "key lines in birth-time order")
        label_lines = [l for l in key_lines if " label=ab%20%25 " in l]
        check(len(label_lines) == 1 and labelled in label_lines[0], f"{label_lines}")
        check(any(" hdseed=1 " in l for l in key_lines), "the seed's line")
        check(any(" reserve=1 " in l for l in key_lines), "pool keys")
        redeem = multisig["redeemScript"]
        check(f"{redeem} " in text and f"script=1 # addr={multisig['address']}" in text,
              f"the redeem script's line: {multisig} {[l for l in lines if 'script=1' in l]}")
        self.secrets = [l.split(" ")[0] for l in key_lines] + [lines[5].split(": ")[1]]

        # Anything at the path is refused and left as it was.
        before = read(path)
        expect_error(lambda: a.dumpwallet(path), -8, path + EXISTS)
        check(read(path) == before, "the first dump changed")
        expect_error(lambda: a.dumpwallet(out), -8, out + EXISTS)
        dangling = os.path.join(out, "dangling")
        target = os.path.join(out, "target")
        os.symlink(target, dangling)
        expect_error(lambda: a.dumpwallet(dangling), -8, dangling + EXISTS)
        check(not os.path.exists(target), "the link's target was created")
        expect_error(lambda: a.dumpwallet(os.path.join(out, "no", "dir")), -8, CANNOT_OPEN)
        # The empty name is the node's current directory, which exists.
        cwd = os.readlink(f"/proc/{node.process.pid}/cwd")
        expect_error(lambda: a.dumpwallet(""), -8, cwd + EXISTS)
        # A NUL would cut the name short: another file.
        for name in (os.path.join(out, "cut\u0000short"), "\u0000"):
            expect_error(lambda: a.dumpwallet(name), -8, CANNOT_OPEN)
            expect_error(lambda: a.importwallet(name), -8, CANNOT_OPEN)
        check(not os.path.exists(os.path.join(out, "cut")), "a dump under the cut name")
        expect_error(lambda: a.backupwallet(os.path.join(out, "cut\u0000short")), -4,
                     "Error: Wallet backup failed!")
        check(not os.path.exists(os.path.join(out, "cut")), "a backup under the cut name")

        # Restored into a fresh wallet: keys, labels and, after the rescan,
        # the balance.
        rpc.createwallet("r", False, True)
        r = rpc.wallet("r")
        check(r.importwallet(path) is None, "importwallet answers null")
        check(r.getbalance() == balance, f"restored balance {r.getbalance()}")
        check(r.dumpprivkey(labelled) == a.dumpprivkey(labelled), "the same key")
        # The label comes back on the key's key-hash address.
        restored = list(r.getaddressesbylabel("ab %"))
        check(len(restored) == 1 and self.is_key_hash(r, restored[0]) and
              r.getaddressinfo(restored[0])["pubkey"] == a.getaddressinfo(labelled)["pubkey"],
              f"{restored}")
        check(r.getaddressinfo(multisig["address"])["isscript"], "the script came back")

        self.hand_written(rpc, a, key_lines, path)
        self.refused_files(rpc, a, out)
        log = node.read_log(whole=True)
        for secret in self.secrets:
            check(secret not in log, "a key or the master key reached debug.log")
        rpc.close()
        node.stop()

    def pay(self, height, address, value):
        pay_from_coinbase(self.rpc, height, address, value)

    def hand_written(self, rpc, a, key_lines, dump_path):
        d = os.path.join(self.tmpdir, "hand")
        os.makedirs(d)
        keys = [l.split(" ")[0] for l in key_lines]
        # One secret under the main network's secret-key prefix (176) and
        # under regtest's (239): only the second is a key for this node.
        secret = bytes(range(1, 33)) + b"\x01"
        mainnet = base58.encode_check(b"\xb0" + secret)
        twin = base58.encode_check(b"\xef" + secret)
        addresses = {}
        for n, key in enumerate(keys[:4] + [twin]):
            rpc.createwallet(f"probe{n}", False, True)
            probe = rpc.wallet(f"probe{n}")
            probe.importprivkey(key, "", False)
            addresses[key] = next(x for x in probe.getaddressesbylabel("")
                                  if self.is_key_hash(probe, x))
            rpc.unloadwallet(f"probe{n}")
        k0, k1, k2, k3 = keys[:4]
        cases = [
            # (name, content, wanted labels by key, keys wanted unlabelled,
            # keys wanted absent)
            ("escapes", f"{k0} 2020-01-01T00:00:00Z label=%41%42 # addr=x\n"
                        f"{k1} 2020-01-01T00:00:00Z change=1 label=%e2%82%ac\n"
                        f"{k2} 2020-01-01T00:00:00Z label=x change=1\n"
                        f"{k3} 2020-01-01T00:00:00Z hdseed=1\n",
             {k0: "AB", k1: "\u20ac", k3: ""}, [k2], []),
            ("crlf", f"# comment\r\n{k0} 2020-01-01T00:00:00Z label=crlf # addr=x\r\n\r\n",
             {k0: "crlf"}, [], []),
            ("other network", f"{mainnet} 2020-01-01T00:00:00Z label=main\n", {}, [], [twin]),
            ("this network", f"{twin} 2020-01-01T00:00:00Z label=main\n", {twin: "main"}, [], []),
            ("garbage", "\x00\xff garbage\n\n  \n#\nzz yy\n", {}, [], []),
        ]
        for name, content, labels, unlabelled, absent in cases:
            rpc.createwallet(name, False, True)
            w = rpc.wallet(name)
            p = os.path.join(d, name)
            write(p, content.encode("utf-8", "surrogateescape") if isinstance(content, str)
                  else content)
            check(w.importwallet(p) is None, f"{name}: importwallet")
            for key, label in labels.items():
                check(w.dumpprivkey(addresses[key]) == key, f"{name}: key missing")
                check(addresses[key] in w.getaddressesbylabel(label), f"{name}: label {label!r}")
            for key in unlabelled:
                check(w.dumpprivkey(addresses[key]) == key, f"{name}: key missing")
                check(w.getaddressinfo(addresses[key])["labels"] == [], f"{name}: labelled")
            for key in absent:
                check(w.getaddressinfo(addresses[key])["ismine"] is False, f"{name}: imported")
            if not labels and not unlabelled:
                # Nothing imported: no key came with an address-book entry.
                check(w.listlabels() == [], f"{name}: labels {w.listlabels()}")
            rpc.unloadwallet(name)

        # A truncated dump: the complete lines before the cut are imported.
        whole = read(dump_path)
        cut = whole.index(k1.encode()) + 10
        write(os.path.join(d, "truncated"), whole[:cut])
        rpc.createwallet("truncated", False, True)
        t = rpc.wallet("truncated")
        check(t.importwallet(os.path.join(d, "truncated")) is None, "truncated: importwallet")
        expect_error(lambda: t.dumpprivkey(addresses[k1]), -4)
        rpc.unloadwallet("truncated")

    @staticmethod
    def is_key_hash(wallet, address):
        info = wallet.getaddressinfo(address)
        return not info["isscript"] and not info["iswitness"] and not address.startswith("tmweb")

    def refused_files(self, rpc, a, out):
        rpc.createwallet("f", False, True)
        f = rpc.wallet("f")
        fifo = os.path.join(out, "fifo")
        os.mkfifo(fifo)
        long_line = os.path.join(out, "long")
        key = self.secrets[0]
        write(long_line, f"{key} 2020-01-01T00:00:00Z label=x\n".encode() + b"a" * (2 << 20))
        for name in (fifo, "/dev/zero", out, os.path.join(out, "missing"), long_line):
            expect_error(lambda: f.importwallet(name), -8,
                         None if name == long_line else CANNOT_OPEN)
        # Nothing of the file with the over-long line was imported.
        expect_error(lambda: f.getaddressesbylabel("x"), -11)
        rpc.createwallet("nokeys", True)
        expect_error(lambda: rpc.wallet("nokeys").importwallet(os.path.join(out, "dump.txt")), -4,
                     "Importing wallets is disabled when private keys are disabled")
        # A wallet without private keys dumps its header and nothing else.
        empty = os.path.join(out, "nokeys.txt")
        rpc.wallet("nokeys").dumpwallet(empty)
        lines = read(empty).decode().split("\n")
        check(lines[4:] == ["", "", "", "# End of dump", ""], f"{lines}")

    def full_disk_case(self):
        node, rpc = self.start()
        rpc.createwallet("w")
        w = rpc.wallet("w")
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        full = os.path.join(self.tmpdir, "full")
        os.makedirs(full)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k", "tmpfs", full], check=True)
        try:
            # Fill what room there is, then free a little: the dump starts but
            # cannot be finished.
            filler = os.path.join(full, "filler")
            fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
            try:
                while True:
                    os.write(fd, b"x" * 4096)
            except OSError:
                pass
            finally:
                os.close(fd)
            os.truncate(filler, os.path.getsize(filler) - 4096)
            # Some hundred keys: many times the page left.
            w.keypoolrefill(100)
            dump = os.path.join(full, "dump.txt")
            expect_error(lambda: w.dumpwallet(dump), -4, "Error writing wallet dump file")
            check(os.listdir(full) == ["filler"], f"left behind: {os.listdir(full)}")
        finally:
            rpc.close()
            node.stop()
            subprocess.run(["umount", full])


if __name__ == "__main__":
    WalletDumpRpcTest().main()
