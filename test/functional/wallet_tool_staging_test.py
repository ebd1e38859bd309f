#!/usr/bin/env python3
"""tarnvale-wallet removes only what it made, and a wallet it makes lands
whole, beside a real node:
  - a wallet name with a part that begins with the staging prefix is
    refused by the node (createwallet, loadwallet, -wallet, the wallets of
    settings.json) with the reason, and a directory of such a name that the
    user made stays through every command of the tool and the node's start;
  - a node creating "racer" and "bystander" while the tool creates "racer":
    the tool loses with status 1, "exists already", and both of the node's
    wallets stay whole; two runs for one name, and for one new nested path:
    one wins, the other gets status 1, and the winner's wallet is whole;
  - dumps into one directory at once all end whole;
  - what a killed createfromdump left (its staged wallet) is removed by the
    next info of another wallet there, and by the node's start;
  - a hang-up the tool was started with ignored (nohup) does not stop it; a
    stop signal once the wallet is in place changes nothing: status 0;
  - a restore into the directory a killed SQLite writer left its journal in
    is refused, naming the journal, and changes nothing there;
  - salvage works as PID 1 of a PID namespace of its own."""

import json
import os
import shutil
import signal
import sqlite3
import subprocess
import time

from test_framework.node import (Test, check, create_wallet_file, namespace_refusal,
                                 run_wallet_tool, wait_until, wallet_tool)
from test_framework.rpc import expect_error
from test_framework.wallet_files import sha256_of

STAGED = ".tarnvale-staging-"
REFUSED = ("Invalid wallet name '{}': a name or path with a part that begins with "
           "\".tarnvale-staging-\" is refused: such entries are the working directories of the "
           "wallet tool, which it removes")
LOST = "exists already (made meanwhile by another run); {} makes a new wallet only"


def staged_in(directory):
    """The staged names in `directory`, but the user's own."""
    return [n for n in os.listdir(directory) if n.startswith(STAGED) and n != STAGED + "old"]


class WalletToolStagingTest(Test):
    time_limit = 240

    def tool_args(self, *args):
        tool = os.path.join(os.path.dirname(self.binary), "tarnvale-wallet")
        return [tool, "-regtest", f"-datadir={self.datadir}", *args]

    def tool(self, *args):
        return wallet_tool(self.binary, "-regtest", f"-datadir={self.datadir}", *args)

    def start_tool(self, *args, **popen):
        popen.setdefault("stdout", subprocess.PIPE)
        popen.setdefault("stderr", subprocess.PIPE)
        process = subprocess.Popen(self.tool_args(*args), text=True, **popen)
        self.processes.append(process)
        return process

    def finish(self, process):
        out, err = process.communicate(timeout=120)
        return process.returncode, out, err

    def run_test(self):
        self.processes = []
        try:
            self.run_cases()
        finally:
            for process in self.processes:
                if process.poll() is None:
                    process.kill()
                    process.wait()

    def run_cases(self):
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=5"))
        self.datadir = node.datadir
        walletdir = os.path.join(self.datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        create_wallet_file(self.binary, os.path.join(walletdir, "w"), "-keypool=1000")
        dumpfile = os.path.join(self.tmpdir, "w.dump")
        run_wallet_tool(self.binary, "-regtest", f"-datadir={self.datadir}", "-wallet=w",
                        f"-dumpfile={dumpfile}", "dump")
        run_wallet_tool(self.binary, "-regtest", f"-datadir={self.datadir}", "-wallet=q",
                        "-format=sqlite", f"-dumpfile={dumpfile}", "createfromdump")
        # The user's own directory of a staged name, with a wallet in it.
        create_wallet_file(self.binary, os.path.join(walletdir, "old"))
        users = os.path.join(walletdir, STAGED + "old")
        os.rename(os.path.join(walletdir, "old"), users)
        users_hash = sha256_of(os.path.join(users, "wallet.dat"))

        # The node refuses every such name, with the reason.
        rpc = self.track(node.start_with_rpc())
        for call, name in [(rpc.createwallet, STAGED + "savings"),
                           (rpc.loadwallet, STAGED + "old"),
                           (rpc.createwallet, f"sub/{STAGED}x/w")]:
            expect_error(lambda: call(name), -4,
                         "Wallet file verification failed. " + REFUSED.format(name))
        check(sorted(os.listdir(walletdir)) == sorted(["w", "q", STAGED + "old"]),
              f"{os.listdir(walletdir)}")

        # The node creates "racer" and "bystander" while the tool creates
        # "racer": the loser is the tool, and removes nothing of the node's.
        racing = self.start_tool("-keypool=2000", "-wallet=racer", "create")
        wait_until(lambda: staged_in(walletdir) or racing.poll() is not None, "no staged wallet")
        rpc.createwallet("racer")
        rpc.createwallet("bystander")
        if racing.poll() is not None:
            self.skip_case("the tool's create ended before the node's")
        code, _, err = self.finish(racing)
        check(code == 1 and LOST.format("create") in err, f"racer: {code} {err!r}")
        for name in ("racer", "bystander"):
            check(rpc.wallet(name).getwalletinfo()["walletname"] == name, name)
            check(os.path.isfile(os.path.join(walletdir, name, "wallet.dat")), name)
        check(staged_in(walletdir) == [], f"{staged_in(walletdir)}")
        rpc.close()
        check(node.stop().returncode == 0, "the node's stop")

        # Two runs for one name, and for one new nested path.
        for name in ("twin", "new/deep/a/b/r"):
            runs = [self.start_tool("-keypool=1500", f"-wallet={name}", "create")
                    for _ in range(2)]
            results = sorted(self.finish(run) for run in runs)
            codes = [code for code, _, _ in results]
            check(codes == [0, 1], f"{name}: {results}")
            check("exists already" in results[1][2], f"{name}: {results}")
            info = self.tool(f"-wallet={name}", "info")
            check(info.returncode == 0 and "Keypool: 1500" in info.stdout, f"{name}: {info!r}")

        # Dumps into one directory at once end whole, each of them.
        outdir = os.path.join(self.tmpdir, "dumps")
        os.makedirs(outdir)
        sound = {}
        for wallet in ("w", "q"):
            alone = os.path.join(self.tmpdir, f"{wallet}-alone.dump")
            run_wallet_tool(self.binary, "-regtest", f"-datadir={self.datadir}",
                            f"-wallet={wallet}", f"-dumpfile={alone}", "dump")
            with open(alone) as f:
                sound[wallet] = f.read()
        for n in range(8):
            targets = [os.path.join(outdir, f"{n}-{wallet}") for wallet in ("w", "q")]
            runs = [self.start_tool(f"-wallet={wallet}", f"-dumpfile={target}", "dump")
                    for wallet, target in zip(("w", "q"), targets)]
            for run, target, wallet in zip(runs, targets, ("w", "q")):
                code, _, err = self.finish(run)
                check(code == 0, f"{target}: {code} {err!r}")
                with open(target) as f:
                    check(f.read() == sound[wallet], f"{target} is not whole")
        check(staged_in(outdir) == [], f"{staged_in(outdir)}")

        # A killed createfromdump's staged wallet: info of another wallet
        # there removes it, and so does the node's start.
        for sweeper in ("info", "node"):
            killed = self.start_tool("-wallet=late", f"-dumpfile={dumpfile}", "createfromdump")

            def staged_wallet():
                return [n for n in staged_in(walletdir)
                        if os.path.exists(os.path.join(walletdir, n, "wallet.dat"))]

            wait_until(lambda: staged_wallet() or killed.poll() is not None, "no staged wallet")
            killed.kill()
            killed.wait()
            if not staged_wallet():
                self.skip_case(f"{sweeper}: the run ended before it could be killed")
                continue
            check(not os.path.exists(os.path.join(walletdir, "late")), "a partial wallet")
            if sweeper == "info":
                run_wallet_tool(self.binary, "-regtest", f"-datadir={self.datadir}", "-wallet=q",
                                "info")
            else:
                result, _ = node.run_started()
                check(result.returncode == 0, f"{result!r}")
            check(staged_in(walletdir) == [], f"{sweeper}: {staged_in(walletdir)}")

        # Started with hang-ups ignored, as under nohup: a hang-up does not
        # stop it.
        nohup = self.start_tool("-keypool=1000", "-wallet=nohup", "create",
                                preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        time.sleep(0.3)
        nohup.send_signal(signal.SIGHUP)
        code, out, err = self.finish(nohup)
        check(code == 0 and "Created the wallet" in out, f"nohup: {code} {err!r}")

        # A stop signal once the wallet is in place: the run reports it and
        # succeeds. Its output waits in a full pipe, so that the signal
        # surely comes after the move.
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        filled = 0
        try:
            while True:
                filled += os.write(writer, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(writer, True)
        late = self.start_tool("-wallet=after", f"-dumpfile={dumpfile}", "createfromdump",
                               stdout=writer)
        os.close(writer)
        landed = os.path.join(walletdir, "after", "wallet.dat")
        wait_until(lambda: os.path.exists(landed) or late.poll() is not None, "no wallet landed")
        late.send_signal(signal.SIGTERM)
        with os.fdopen(reader, "rb") as f:
            out = f.read()[filled:].decode()
        code, _, err = self.finish(late)
        check(code == 0 and "Created the wallet" in out, f"after: {code} {out!r} {err!r}")
        check(self.tool("-wallet=after", "info").returncode == 0, "after: not whole")

        # A killed SQLite writer's journal in the directory a restore goes
        # into: refused, naming it, and nothing there changes.
        crashed = os.path.join(walletdir, "crashed")
        shutil.copytree(os.path.join(walletdir, "q"), crashed)
        database = os.path.join(crashed, "wallet.dat")
        writer_code = subprocess.run(["/usr/bin/python3", "-c", (
            "import os, sqlite3, sys\n"
            "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
            "db.execute('PRAGMA cache_size=1')\n"
            "db.execute('BEGIN')\n"
            "db.execute('CREATE TABLE half (x)')\n"
            "for i in range(300): db.execute('INSERT INTO half VALUES (randomblob(4000))')\n"
            "os._exit(0)\n"), database]).returncode
        check(writer_code == 0, "the writer")
        journal = database + "-journal"
        check(os.path.getsize(journal) > 0, "no journal was left")
        os.rename(database, os.path.join(self.tmpdir, "crashed.dat"))
        before = {n: sha256_of(os.path.join(crashed, n)) for n in os.listdir(crashed)}
        refused = self.tool("-wallet=crashed", "-format=sqlite", f"-dumpfile={dumpfile}",
                            "createfromdump")
        check(refused.returncode == 2 and "holds wallet.dat-journal" in refused.stderr,
              f"{refused!r}")
        after = {n: sha256_of(os.path.join(crashed, n)) for n in os.listdir(crashed)}
        check(after == before, f"{before} became {after}")
        os.remove(journal)
        made = self.tool("-wallet=crashed", "-format=sqlite", f"-dumpfile={dumpfile}",
                         "createfromdump")
        check(made.returncode == 0, f"{made!r}")

        # Salvage as PID 1.
        salvaged = os.path.join(walletdir, "s")
        os.makedirs(salvaged)
        shutil.copy(os.path.join(walletdir, "w", "wallet.dat"), salvaged)
        refusal = namespace_refusal("-rpf", ("--mount-proc", "true"))
        if refusal:
            self.skip_case(f"salvage as PID 1: no PID namespace here: {refusal}")
        else:
            result = subprocess.run(["unshare", "-rpf", "--mount-proc",
                                     *self.tool_args("-wallet=s", "salvage")],
                                    capture_output=True, text=True, timeout=120)
            check(result.returncode == 0 and "Salvaged " in result.stdout, f"{result!r}")

        # The user's directory went through it all, and the node refuses it
        # at its start too, from -wallet and from its settings.
        check(sha256_of(os.path.join(users, "wallet.dat")) == users_hash, "the user's wallet")
        result = node.run([f"-wallet={STAGED}old"])
        check(result.returncode == 1 and
              result.stderr == "Error: " + REFUSED.format(STAGED + "old") + "\n", f"{result!r}")
        settings = os.path.join(self.datadir, "regtest", "settings.json")
        with open(settings, "w") as f:
            json.dump({"wallet": [STAGED + "old"]}, f)
        result = node.run()
        check(result.returncode == 1 and REFUSED.format(STAGED + "old") in result.stderr,
              f"{result!r}")
        os.remove(settings)
        check(os.path.isdir(users), "the user's directory")


if __name__ == "__main__":
    WalletToolStagingTest().main()
