#!/usr/bin/env python3
"""The README's "Using the node" and "Wallet files" sections stay true:
their commands, read out of README.md, run in order with bash in a scratch
home, from a scratch checkout whose build/bin is this build's; the node
they start answers, the paths the sections name exist while it runs (the
cookie goes when it stops), the balances come out as the section says, the
GUI step opens the same wallet, and the wallet tool's steps leave a backup,
a private dump, an SQLite copy the node loads with alice's balance and a
salvaged bob with his.

Two things differ from a user's run, both outside the section's commands:
scripts/run is a stand-in that runs build/bin/tarnvaled with the same
arguments (the real one installs the packages and builds first, which the
test run has done; its last line is checked to be that), and a
tarnvale.conf in the scratch home moves the regtest ports off their
defaults, which other nodes on the machine may hold. The GUI runs on Qt's
offscreen platform; it is skipped, with its reason, in a build without it.
"""

import os
import re
import signal
import stat
import subprocess
import time

from test_framework.node import Test, TestFailure, check, free_port, time_scale

SECTIONS = ("## Using the node", "## Wallet files")
# Commands that run until they are stopped.
LONG_RUNNING = ("scripts/run", "build/bin/tarnvale-qt")


def section_commands(readme, heading):
    """The section's text and its indented command lines, in order."""
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    start = text.index(heading + "\n")
    end = text.find("\n## ", start + len(heading))
    section = text[start:end if end >= 0 else len(text)]
    commands = [line[4:] for line in section.splitlines() if line.startswith("    ")]
    return section, commands


class Running:
    """A long-running command, stopped by its pid when the test ends."""

    def __init__(self, popen):
        self.popen = popen

    def close(self):
        if self.popen.poll() is None:
            self.popen.kill()
            self.popen.wait()


class ReadmeUsageTest(Test):
    time_limit = 240

    def run_test(self):
        root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
        sections = [section_commands(os.path.join(root, "README.md"), h) for h in SECTIONS]
        for section, commands in sections:
            check(commands and commands[0].startswith("scripts/run "), f"commands: {commands}")

        # The stand-in for scripts/run, which must end by running tarnvaled
        # with the same arguments.
        with open(os.path.join(root, "scripts", "run")) as f:
            last = f.read().strip().splitlines()[-1]
        check(last == 'exec "${TARNVALE_BUILD_DIR:-$root/build}/bin/tarnvaled" "$@"', last)
        checkout = os.path.join(self.tmpdir, "checkout")
        os.makedirs(os.path.join(checkout, "build"))
        os.makedirs(os.path.join(checkout, "scripts"))
        bindir = os.path.dirname(self.binary)
        os.symlink(bindir, os.path.join(checkout, "build", "bin"))
        stand_in = os.path.join(checkout, "scripts", "run")
        with open(stand_in, "w") as f:
            f.write('#!/usr/bin/env bash\nexec "$(dirname "$0")/../build/bin/tarnvaled" "$@"\n')
        os.chmod(stand_in, 0o755)

        home = os.path.join(self.tmpdir, "home")
        datadir = os.path.join(home, ".tarnvale")
        os.makedirs(datadir)
        rpc_port = free_port()
        with open(os.path.join(datadir, "tarnvale.conf"), "w") as f:
            f.write(f"[regtest]\nrpcport={rpc_port}\nport={free_port()}\ndnsseed=0\n"
                    "listenonion=0\n")
        for sub in ("config", "runtime", "tmp"):
            os.makedirs(os.path.join(home, sub), mode=0o700)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_RUNTIME_DIR=os.path.join(home, "runtime"), TMPDIR=os.path.join(home, "tmp"),
                   QT_QPA_PLATFORM="offscreen")
        gui_present = os.access(os.path.join(bindir, "tarnvale-qt"), os.X_OK)

        def run(command):
            done = subprocess.run(["bash", "-c", command], cwd=checkout, env=env,
                                  capture_output=True, text=True, timeout=60 * time_scale)
            check(done.returncode == 0, f"{command}: status {done.returncode}: {done.stderr}")
            return done.stdout

        def wait_for_rpc():
            run("build/bin/tarnvale-cli -regtest -rpcwait -rpcwaittimeout=60 getblockcount")

        self.running = None
        self.first_section = sections[0][0]
        outputs = {}
        balances = {}
        for section, commands in sections:
            self.run_section(section, commands, run, wait_for_rpc, env, checkout, home, datadir,
                             gui_present, outputs, balances)

        info = next(v for k, v in outputs.items() if k.endswith("getblockchaininfo"))
        check('"chain": "regtest"' in info, info)
        check(balances.get("bob") == 10.0, f"bob's balance: {balances}")
        check(89.9 < balances.get("alice", 0) < 90.0, f"alice's balance: {balances}")
        check(self.running is None, "a section leaves a node running")
        self.check_wallet_files(run, wait_for_rpc, env, checkout, home, outputs, balances)

    def run_section(self, section, commands, run, wait_for_rpc, env, checkout, home, datadir,
                    gui_present, outputs, balances):
        """Runs the section's commands in order; a long-running one stays up
        until a later "stop"."""
        skipped_gui = False
        for command in commands:
            if skipped_gui and command == commands[-1]:
                break
            if command.startswith(LONG_RUNNING):
                if command.startswith("build/bin/tarnvale-qt") and not gui_present:
                    self.skip_case("no tarnvale-qt in this build (configured without the GUI)")
                    skipped_gui = True
                    continue
                check(self.running is None, f"{command}: the node of an earlier step still runs")
                self.running = self.track(Running(subprocess.Popen(
                    ["bash", "-c", "exec " + command], cwd=checkout, env=env,
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
                wait_for_rpc()
                if command.startswith("scripts/run"):
                    self.check_paths(section, home, first=section is self.first_section)
                else:
                    self.check_gui(run, balances)
                continue
            output = run(command)
            outputs[command] = output
            wallet = re.search(r"-rpcwallet=(\w+) getbalance$", command)
            if wallet:
                balances[wallet.group(1)] = float(output)
            if command.endswith(" stop"):
                check(output == "Tarnvale Core stopping\n", output)
                check(self.running is not None, "stop without a node")
                try:
                    status = self.running.popen.wait(timeout=60 * time_scale)
                except subprocess.TimeoutExpired:
                    raise TestFailure(f"{command}: the node did not stop")
                check(status == 0, f"the node ended with status {status}")
                check(not os.path.exists(os.path.join(datadir, "regtest", ".cookie")),
                      "the cookie stays after the stop")
                self.running = None

    def check_paths(self, section, home, first):
        """Every ~/.tarnvale path the section names exists while the node
        runs; the first section names the network's directory and cookie."""
        paths = set(re.findall(r"`(~/\.tarnvale/[^`]*)`", section))
        check(not first or ("~/.tarnvale/regtest/.cookie" in paths and
                            "~/.tarnvale/regtest/" in paths), f"the section names {paths}")
        for path in paths:
            check(os.path.exists(path.replace("~", home, 1)), f"{path} does not exist")

    def check_wallet_files(self, run, wait_for_rpc, env, checkout, home, outputs, balances):
        """What the wallet files section made: the backup, the tool's
        description of alice, a dump only its owner reads, an SQLite copy
        and a salvaged bob, which the node loads with their balances."""
        walletdir = os.path.join(home, ".tarnvale", "regtest", "wallets")
        with open(os.path.join(home, "alice-backup.dat"), "rb") as f:
            check(f.read(16)[12:16] in (b"\x62\x31\x05\x00", b"\x00\x05\x31\x62"),
                  "the backup is no Berkeley DB file")
        info = next(v for k, v in outputs.items() if k.endswith(" info"))
        check("Wallet: alice\n" in info and "Format: bdb\n" in info, info)
        dump = os.path.join(checkout, "alice.dump")
        check(stat.S_IMODE(os.stat(dump).st_mode) == 0o600, "the dump is not private")
        with open(os.path.join(walletdir, "alice-sqlite", "wallet.dat"), "rb") as f:
            check(f.read(16) == b"SQLite format 3\x00", "alice-sqlite is no SQLite file")
        salvage = next(v for k, v in outputs.items() if k.endswith(" salvage"))
        kept = re.search(r"kept (\d+) of the (\d+) records", salvage)
        check(kept and kept.group(1) == kept.group(2), salvage)
        check(any(f.endswith(".bak") for f in os.listdir(os.path.join(walletdir, "bob"))),
              "no backup beside bob's salvaged file")
        node = self.track(Running(subprocess.Popen(
            ["bash", "-c", "exec build/bin/tarnvaled -regtest -server"], cwd=checkout, env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
        wait_for_rpc()
        for name in ("alice-sqlite", "bob"):
            run(f"build/bin/tarnvale-cli -regtest loadwallet {name}")
        copy = float(run("build/bin/tarnvale-cli -regtest -rpcwallet=alice-sqlite getbalance"))
        check(copy == balances["alice"], f"alice-sqlite has {copy}, alice {balances['alice']}")
        bob = float(run("build/bin/tarnvale-cli -regtest -rpcwallet=bob getbalance"))
        check(bob == balances["bob"], f"the salvaged bob has {bob}")
        run("build/bin/tarnvale-cli -regtest stop")
        check(node.popen.wait(timeout=60 * time_scale) == 0, "the last stop")

    def check_gui(self, run, balances):
        """The GUI opened alice by itself, with her balance."""
        wallets = run("build/bin/tarnvale-cli -regtest listwallets")
        check('"alice"' in wallets, f"the GUI's wallets: {wallets}")
        balance = float(run("build/bin/tarnvale-cli -regtest -rpcwallet=alice getbalance"))
        check(balance == balances["alice"], f"alice in the GUI: {balance}, {balances}")


if __name__ == "__main__":
    ReadmeUsageTest().main()
