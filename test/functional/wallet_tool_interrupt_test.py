#!/usr/bin/env python3
"""tarnvale-wallet stopped at any moment leaves nothing behind: each command
(info, dump, create, createfromdump in either format, salvage) is stopped at
seeded random moments of its run by SIGINT, SIGTERM, SIGHUP, the hang-up of
its terminal and SIGKILL. After each stop:
  - a handled stop ends the program by that signal (or it had finished);
    one whose result is in place (a wallet, a dump, a salvaged file) ended
    with status 0, whenever the signal came;
  - no copy of the wallet is left anywhere: not in $TMPDIR, not under a
    staged name beside the wallet (for SIGKILL: once the next run has
    swept), and the wallet read is unchanged;
  - createfromdump and create left no wallet, or the whole, checked one;
    dump left no file, or the whole dump; salvage left the wallet as it was,
    or the salvaged one with the damaged file kept beside it.
A run killed while its staged wallet is on disk is not listed by the node's
listwalletdir, and the next run removes it.

The seed is TARNVALE_TEST_SEED, or --seed N (--seed random draws one), and
is printed; --moments N stops each command at N moments per signal (the
soak label runs many more)."""

import fcntl
import os
import pty
import random
import shutil
import signal
import subprocess
import termios
import time

from test_framework.node import Test, check, int_option, seed_option, run_wallet_tool, wallet_tool
from test_framework.wallet_files import sha256_of

DEFAULT_SEED = 112
DEFAULT_MOMENTS = 2
STAGED = ".tarnvale-staging-"
HANGUP = "hang-up"
STOPS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, HANGUP, signal.SIGKILL]


def staged_entries(root):
    """Every staged name under `root`, at any depth."""
    found = []
    for directory, dirs, files in os.walk(root):
        found += [os.path.join(directory, n) for n in dirs + files if n.startswith(STAGED)]
    return found


def stop_name(stop):
    return stop if stop == HANGUP else signal.Signals(stop).name


class WalletToolInterruptTest(Test):
    def __init__(self):
        super().__init__()
        self.moments = int_option("--moments", DEFAULT_MOMENTS)
        self.seed = seed_option(DEFAULT_SEED)
        # About five seconds a moment (thirty stopped runs and their checks).
        self.time_limit = 120 + 10 * self.moments

    def tool_args(self, *args):
        tool = os.path.join(os.path.dirname(self.binary), "tarnvale-wallet")
        return [tool, "-regtest", f"-datadir={self.datadir}", *args]

    def run_stopped(self, args, stop, delay):
        """Runs the tool, stops it `delay` seconds in; (return code, stderr or
        None when its terminal went away)."""
        env = dict(os.environ, TMPDIR=self.tmp)
        if stop == HANGUP:
            master, slave = pty.openpty()

            def controlling_terminal():
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)

            process = subprocess.Popen(self.tool_args(*args), stdin=slave, stdout=slave,
                                       stderr=slave, env=env, start_new_session=True,
                                       preexec_fn=controlling_terminal)
            os.close(slave)
            time.sleep(delay)
            # The terminal goes away: the kernel hangs up its session.
            os.close(master)
            return process.wait(timeout=60), None
        process = subprocess.Popen(self.tool_args(*args), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=env, text=True)
        time.sleep(delay)
        process.send_signal(stop)
        _, err = process.communicate(timeout=60)
        return process.returncode, err

    def timed(self, *args):
        start = time.monotonic()
        run_wallet_tool(self.binary, "-regtest", f"-datadir={self.datadir}", *args)
        return time.monotonic() - start

    def check_ending(self, label, stop, code, err):
        """How a stopped run may end: by the signal (having removed what it
        began and said so), or done before the signal came."""
        if stop == signal.SIGKILL:
            check(code in (0, -signal.SIGKILL), f"{label}: rc={code}")
            return
        expected = signal.SIGHUP if stop == HANGUP else stop
        check(code in (0, -expected), f"{label}: rc={code} {err!r}")
        if code != 0 and err:
            check("stopped by" in err or err == "", f"{label}: {err!r}")

    def check_nothing_left(self, label, stop, sweep):
        """No copy in $TMPDIR; no staged name left once `sweep` (the next run
        of the command) has run after a SIGKILL."""
        check(os.listdir(self.tmp) == [], f"{label}: left in $TMPDIR: {os.listdir(self.tmp)}")
        if stop == signal.SIGKILL and staged_entries(self.datadir) + staged_entries(self.outdir):
            sweep()
        left = staged_entries(self.datadir) + staged_entries(self.outdir)
        check(left == [], f"{label}: staged entries left: {left}")

    def run_test(self):
        print(f"seed {self.seed}, {self.moments} moments per command and signal")
        rng = random.Random(self.seed)
        self.datadir = os.path.join(self.tmpdir, "data")
        walletdir = os.path.join(self.datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        self.tmp = os.path.join(self.tmpdir, "tmp")
        self.outdir = os.path.join(self.tmpdir, "out")
        os.makedirs(self.tmp)
        os.makedirs(self.outdir)

        self.timed("-keypool=1000", "-wallet=w", "create")
        wallet_file = os.path.join(walletdir, "w", "wallet.dat")
        original = sha256_of(wallet_file)
        sound_dump = os.path.join(self.tmpdir, "w.dump")
        self.timed("-wallet=w", f"-dumpfile={sound_dump}", "dump")
        with open(sound_dump) as f:
            sound = f.read()
        records = f"Records: {len(sound.splitlines()) - 3}"
        dumpfile = os.path.join(self.outdir, "out.dump")
        salvaged = os.path.join(walletdir, "s")

        def fresh_salvage_copy():
            shutil.rmtree(salvaged, ignore_errors=True)
            os.makedirs(salvaged)
            shutil.copy(wallet_file, os.path.join(salvaged, "wallet.dat"))

        def check_info(name, label):
            result = wallet_tool(self.binary, "-regtest", f"-datadir={self.datadir}",
                                 f"-wallet={name}", "info")
            check(result.returncode == 0, f"{label}: the wallet left is not whole: {result!r}")
            return result.stdout

        def after_info(label):
            check(sha256_of(wallet_file) == original, f"{label}: the wallet changed")

        def after_dump(label):
            if os.path.exists(dumpfile):
                with open(dumpfile) as f:
                    check(f.read() == sound, f"{label}: a partial dump was left")
                os.remove(dumpfile)
            after_info(label)

        def after_made(name, label, expect=None):
            path = os.path.join(walletdir, name)
            if os.path.exists(path):
                out = check_info(name, label)
                check(expect is None or expect in out, f"{label}: {out}")
                shutil.rmtree(path)

        def after_salvage(label):
            names = os.listdir(salvaged)
            backups = [n for n in names if n.endswith(".bak")]
            current = sha256_of(os.path.join(salvaged, "wallet.dat"))
            if current == original:
                # Untouched; a kill between keeping the backup and the move
                # leaves the backup, the same bytes.
                check(all(sha256_of(os.path.join(salvaged, b)) == original for b in backups),
                      f"{label}: {names}")
            else:
                check(len(backups) == 1 and
                      sha256_of(os.path.join(salvaged, backups[0])) == original,
                      f"{label}: replaced without its backup: {names}")
                check_info("s", label)
            fresh_salvage_copy()

        fresh_salvage_copy()
        def in_place(name):
            return lambda: os.path.exists(os.path.join(walletdir, name))

        # (name, arguments, the check after a run, whether its result is in
        # place)
        commands = [
            ("info", ["-wallet=w", "info"], after_info, lambda: False),
            ("dump", ["-wallet=w", f"-dumpfile={dumpfile}", "dump"], after_dump,
             lambda: os.path.exists(dumpfile)),
            ("create", ["-keypool=1000", "-wallet=c", "create"],
             lambda label: after_made("c", label), in_place("c")),
            ("createfromdump bdb", ["-wallet=n", f"-dumpfile={sound_dump}", "createfromdump"],
             lambda label: after_made("n", label, records), in_place("n")),
            ("createfromdump sqlite",
             ["-wallet=q", "-format=sqlite", f"-dumpfile={sound_dump}", "createfromdump"],
             lambda label: after_made("q", label, records), in_place("q")),
            ("salvage", ["-wallet=s", "salvage"], after_salvage,
             lambda: sha256_of(os.path.join(salvaged, "wallet.dat")) != original),
        ]
        ended = {"by the signal": 0, "done first": 0}
        for name, args, after, done in commands:
            duration = self.timed(*args)
            after(f"{name} unstopped")
            sweep = lambda: wallet_tool(self.binary, *self.tool_args(*args)[1:])
            for stop in STOPS:
                for moment in range(self.moments):
                    delay = rng.uniform(0, duration * 1.2)
                    label = f"{name}, {stop_name(stop)} at {delay:.3f} s"
                    code, err = self.run_stopped(args, stop, delay)
                    self.check_ending(label, stop, code, err)
                    if stop != signal.SIGKILL and done():
                        check(code == 0, f"{label}: its result is in place, rc={code} {err!r}")
                    ended["done first" if code == 0 else "by the signal"] += 1
                    # The next run sweeps what a kill left; its own result
                    # is undone like any other.
                    self.check_nothing_left(label, stop, lambda: (sweep(), after(label + "+")))
                    after(label)

        print(f"stopped runs: {ended}")

        # A run killed while its staged wallet is on disk: the node lists
        # the real wallets only, and the next run removes the staged one.
        env = dict(os.environ, TMPDIR=self.tmp)
        process = subprocess.Popen(
            self.tool_args("-wallet=late", f"-dumpfile={sound_dump}", "createfromdump"),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 30
        def staged_wallet():
            return [p for p in staged_entries(walletdir)
                    if os.path.exists(os.path.join(p, "wallet.dat"))]

        while not staged_wallet() and process.poll() is None:
            check(time.monotonic() < deadline, "no staged wallet appeared")
            time.sleep(0.002)
        process.kill()
        process.wait()
        left = staged_wallet()
        if not left:
            self.skip_case("the run ended before it could be killed with its wallet staged")
            return
        check(not os.path.exists(os.path.join(walletdir, "late")), "a partial wallet was left")
        node = self.node(extra_args=("-regtest", "-listen=0"), datadir=self.datadir)
        rpc = self.track(node.start_with_rpc())
        names = sorted(w["name"] for w in rpc.listwalletdir()["wallets"])
        check(names == ["s", "w"], f"listwalletdir lists {names}")
        node.stop()
        run_wallet_tool(self.binary, "-regtest", f"-datadir={self.datadir}", "-wallet=late",
                        f"-dumpfile={sound_dump}", "createfromdump")
        check(staged_entries(walletdir) == [], f"not swept: {staged_entries(walletdir)}")


if __name__ == "__main__":
    WalletToolInterruptTest().main()
