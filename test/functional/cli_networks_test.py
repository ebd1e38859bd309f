#!/usr/bin/env python3
"""Each network option of tarnvale-cli chooses its network's data directory
(where it looks for the cookie) and RPC port, under a scratch home and no
-datadir, as the node does: none and -chain=main the data directory itself
and 25034, -testnet and -chain=test testnet4/ and 59498, -signet and
-chain=signet signet/ and 62890, -regtest and -chain=regtest regtest/ and
19443. -datadir and -conf move them, and the configuration file's network
section gives its port; a second network option, an unknown chain and a
missing data directory are refused. No node runs here: the client's
messages name the cookie's path and the address it tried.

The client only reads the node's files: for each network, under a fresh
home and with a fresh empty -datadir, it creates nothing there nor in its
working directory. A -datadir that does not exist is refused before any
configuration file is looked for (a tarnvale.conf in the working directory
is not read in its place), and one named by the configuration file is
refused after it; neither is created."""

import os
import tempfile

from test_framework.cli import (AUTH, NOT_JSON_RPC, RPC_ERROR, UNREACHABLE, USAGE, Cli,
                                check_failure)
from test_framework.node import Test, check

NETWORKS = [
    ([], "", 25034),
    (["-chain=main"], "", 25034),
    (["-testnet"], "testnet4", 59498),
    (["-chain=test"], "testnet4", 59498),
    (["-signet"], "signet", 62890),
    (["-chain=signet"], "signet", 62890),
    (["-regtest"], "regtest", 19443),
    (["-chain=regtest"], "regtest", 19443),
]


class CliNetworksTest(Test):
    def attempt(self, cli, flags, datadir, subdirectory, port):
        """Without a cookie the client names the path it looked for; with
        one it tries the port (whatever listens there, if anything, the
        message names the address)."""
        cookie = os.path.join(datadir, subdirectory, ".cookie")
        result = cli.run(*flags, "getblockcount")
        check(result.returncode == AUTH and
              f"No authentication cookie could be found at {cookie}," in result.stderr,
              f"{flags}: {result!r}")
        os.makedirs(os.path.dirname(cookie), exist_ok=True)
        with open(cookie, "w") as f:
            f.write("__cookie__:made-up")
        result = cli.run(*flags, "getblockcount")
        check(result.returncode in (UNREACHABLE, AUTH, RPC_ERROR, NOT_JSON_RPC) and
              f"127.0.0.1:{port}" in result.stderr and "made-up" not in result.stderr,
              f"{flags}: {result!r}")
        os.remove(cookie)

    def check_creates_nothing(self):
        work = tempfile.mkdtemp(dir=self.tmpdir)
        back = os.getcwd()
        os.chdir(work)
        try:
            for flags, subdirectory, _ in NETWORKS:
                home = tempfile.mkdtemp(dir=self.tmpdir)
                datadir = tempfile.mkdtemp(dir=self.tmpdir)
                cli = Cli(self, env=dict(os.environ, HOME=home))
                for options, where in [([], os.path.join(home, ".tarnvale")),
                                       ([f"-datadir={datadir}"], datadir)]:
                    result = cli.run(*options, *flags, "getblockcount")
                    cookie = os.path.join(where, subdirectory, ".cookie")
                    check_failure(result, AUTH, f"No authentication cookie could be found at "
                                                f"{cookie},")
                    made = [os.path.join(top, name) for root in (home, datadir, work)
                            for top, dirs, files in os.walk(root) for name in dirs + files]
                    check(made == [], f"{flags} {options} created {made}")

            cli = Cli(self, env=dict(os.environ, HOME=tempfile.mkdtemp(dir=self.tmpdir)))
            missing = os.path.join(self.tmpdir, "missing")
            with open("tarnvale.conf", "w") as f:
                f.write("not an option line\n")
            result = cli.run(f"-datadir={missing}", "-regtest", "getblockcount")
            check_failure(result, USAGE, f'Error: Specified data directory "{missing}" does not '
                                         'exist.\n')
            conf = os.path.join(work, "tarnvale.conf")
            with open(conf, "w") as f:
                f.write(f"datadir={missing}\n")
            result = cli.run(f"-conf={conf}", "-regtest", "getblockcount")
            check_failure(result, USAGE, "Error reading configuration file: specified data "
                                         f'directory "{missing}" does not exist.\n')
            check(not os.path.exists(missing), "the missing data directory was created")
        finally:
            os.chdir(back)

    def run_test(self):
        self.check_creates_nothing()

        home = os.path.join(self.tmpdir, "home")
        os.makedirs(home)
        cli = Cli(self, env=dict(os.environ, HOME=home))
        default = os.path.join(home, ".tarnvale")
        for flags, subdirectory, port in NETWORKS:
            self.attempt(cli, flags, default, subdirectory, port)

        # -datadir, and a configuration file elsewhere with a port for the
        # test network's section (and one for the main network's only).
        other = os.path.join(self.tmpdir, "other")
        os.makedirs(other)
        self.attempt(cli.with_options(f"-datadir={other}"), ["-signet"], other, "signet", 62890)
        conf = os.path.join(self.tmpdir, "elsewhere.conf")
        with open(conf, "w") as f:
            f.write("rpcport=1111\nserver=1\n[test]\nrpcport=2222\n")
        with_conf = cli.with_options(f"-datadir={other}", f"-conf={conf}")
        self.attempt(with_conf, ["-testnet"], other, "testnet4", 2222)
        self.attempt(with_conf, ["-regtest"], other, "regtest", 19443)
        self.attempt(with_conf, [], other, "", 1111)
        # A relative -conf is the data directory's.
        with open(os.path.join(other, "relative.conf"), "w") as f:
            f.write("[regtest]\nrpcport=3333\n")
        self.attempt(cli.with_options(f"-datadir={other}", "-conf=relative.conf"), ["-regtest"],
                     other, "regtest", 3333)

        for flags, message in [
            (["-regtest", "-signet"], "Error: Invalid combination of -regtest, -signet, "
                                      "-testnet and -chain. Can use at most one.\n"),
            (["-chain=nosuch"], "Error: CreateBaseChainParams: Unknown chain nosuch.\n"),
            ([f"-datadir={os.path.join(self.tmpdir, 'missing')}"],
             "Error: Specified data directory \""),
        ]:
            result = cli.run(*flags, "getblockcount")
            check(result.returncode == USAGE and result.stdout == "" and
                  result.stderr.startswith(message), f"{flags}: {result!r}")


if __name__ == "__main__":
    CliNetworksTest().main()
