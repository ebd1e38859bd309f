#!/usr/bin/env python3
"""What the front door leaves in the log and on disk: the connection limit
under a pinned descriptor limit, the parameter interactions, masked
sensitive values, and the PID file."""

import os

from test_framework.node import Test, check

PREFIX = "InitParameterInteraction: parameter interaction: "


def log_texts(log):
    """The log lines without their time stamps."""
    return [line.split(" ", 1)[1] if line[:4].isdigit() else line
            for line in log.splitlines() if line]


class NodeStartupTest(Test):
    def run_test(self):
        self.connection_limit()
        self.parameter_interaction()
        self.sensitive_values()
        self.pid_file()

    def connection_limit(self):
        pinned = ["prlimit", "--nofile=2048:2048", "--"]
        for binds, limit in [([], 1015), (["-bind=127.0.0.1", "-bind=127.0.0.2"], 1014)]:
            node = self.node(command_prefix=pinned)
            result, log = node.run_started(["-maxconnections=2000", *binds])
            check(result.returncode == 0, f"{binds}: {result!r}")
            check(result.stderr == f"Warning: Reducing -maxconnections from 2000 to {limit}, "
                  "because of system limitations.\n", f"{binds}: {result!r}")
            check(f"Using at most {limit} automatic connections (2048 file descriptors "
                  "available)" in log_texts(log), f"{binds}: {log}")
        # Within the limit nothing is said.
        node = self.node(command_prefix=pinned)
        result, log = node.run_started(["-maxconnections=40"])
        check(result.stderr == "", f"{result!r}")
        check("Using at most 40 automatic connections (2048 file descriptors available)" in
              log_texts(log), log)

    def parameter_interaction(self):
        cases = [
            ([], []),
            (["-connect=127.0.0.1"],
             ["-connect set -> setting -dnsseed=0", "-connect set -> setting -listen=0",
              "-listen=0 -> setting -upnp=0", "-listen=0 -> setting -discover=0",
              "-listen=0 -> setting -listenonion=0"]),
            (["-bind=127.0.0.1", "-connect=127.0.0.1"],
             ["-bind set -> setting -listen=1", "-connect set -> setting -dnsseed=0"]),
            (["-proxy=127.0.0.1:9050", "-listen=1"],
             ["-proxy set -> setting -upnp=0", "-proxy set -> setting -discover=0"]),
            (["-blocksonly=1", "-whitelistforcerelay=1"],
             ["-blocksonly=1 -> setting -whitelistrelay=0"]),
        ]
        for args, expected in cases:
            node = self.node()
            result, log = node.run_started(args)
            check(result.returncode == 0, f"{args}: {result!r}")
            lines = [t[len(PREFIX):] for t in log_texts(log) if t.startswith(PREFIX)]
            check(lines == expected, f"{args}: {lines}")

    def sensitive_values(self):
        node = self.node()
        with open(os.path.join(node.datadir, "tarnvale.conf"), "w") as f:
            f.write("rpcuser=alice\n[regtest]\nrpcpassword=conf-secret\n"
                    "rpcauth=bob:salt$hash\ntorpassword=tor-secret\nrpcbind=127.0.0.1\n")
        # Not listening: the P2P port's bind line would name 127.0.0.1 too.
        result, log = node.run_started(["-rpcpassword=cli-secret", "-listen=0"])
        check(result.returncode == 0, f"{result!r}")
        for secret in ["alice", "conf-secret", "bob:salt", "tor-secret", "cli-secret",
                       "127.0.0.1"]:
            check(secret not in log and secret not in result.stdout, f"{secret} logged: {log}")
        texts = log_texts(log)
        for line in ['Config file arg: rpcuser=****', 'Config file arg: [regtest] '
                     'rpcpassword=****', 'Config file arg: [regtest] rpcauth=****',
                     'Config file arg: [regtest] torpassword=****',
                     'Config file arg: [regtest] rpcbind=****',
                     'Command-line arg: rpcpassword=****']:
            check(line in texts, f"{line} missing: {texts}")

    def pid_file(self):
        absolute = os.path.join(self.tmpdir, "elsewhere.pid")
        for args, path in [([], os.path.join("regtest", "tarnvaled.pid")),
                           (["-pid=mine.pid"], os.path.join("regtest", "mine.pid")),
                           ([f"-pid={absolute}"], absolute)]:
            node = self.node()
            path = os.path.join(node.datadir, path)
            node.start(args)
            node.wait_for_start()
            with open(path) as f:
                check(f.read() == f"{node.process.pid}\n", f"{args}: wrong PID file {path}")
            check(node.stop().returncode == 0, f"{args}: did not stop cleanly")
            check(not os.path.exists(path), f"{args}: {path} left behind")

        # A PID file that cannot be written stops start-up.
        node = self.node()
        result = node.run([f"-pid={os.path.join(self.tmpdir, 'no', 'such', 'dir', 'x.pid')}"])
        check(result.returncode != 0 and result.stderr.startswith(
            "Error: Unable to create the PID file '"), f"{result!r}")
        check("No such file or directory" in result.stderr, f"{result!r}")


if __name__ == "__main__":
    NodeStartupTest().main()
