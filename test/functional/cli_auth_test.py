#!/usr/bin/env python3
"""tarnvale-cli reaching a real regtest node and proving who it is: no node
on the port (the message names the address and -server); -rpcwait started
before the node, answering once it is up, and giving up at
-rpcwaittimeout; the default cookie, and a cookie the node does not know;
rpcuser and rpcpassword from the configuration file's [regtest] section;
-stdinrpcpass, whose password is not in the process's arguments; a wrong
password. No password or cookie text appears in anything the client
prints."""

import os
import subprocess
import time

from test_framework.cli import (AUTH, OK, UNREACHABLE, WAIT_TIMEOUT, Cli, check_failure)
from test_framework.node import Test, check, free_port, time_scale, wait_until
from test_framework.rpc import RpcClient

CONF_PASSWORD = "conf-secret-5f1d"
WRONG_PASSWORD = "wrong-secret-77aa"
STALE_COOKIE = "__cookie__:stale-cookie-secret"


def check_no_secret(result, *secrets):
    for secret in secrets:
        check(secret not in result.stdout and secret not in result.stderr,
              f"{secret!r} shown: {result!r}")


class CliAuthTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node()
        port = free_port()
        cli = Cli.for_node(self, node, port)
        cookie = node.cookie_path()
        os.makedirs(os.path.dirname(cookie), exist_ok=True)
        # A cookie left by an earlier run: credentials are not what fails.
        with open(cookie, "w") as f:
            f.write(STALE_COOKIE)

        result = cli.run("getblockcount")
        check_failure(result, UNREACHABLE,
                      f"error: Could not connect to the server 127.0.0.1:{port}",
                      "is running with -server and that you are connecting to the correct RPC "
                      "port.")
        check_no_secret(result, STALE_COOKIE)

        started = time.monotonic()
        result = cli.run("-rpcwait", "-rpcwaittimeout=2", "getblockcount")
        elapsed = time.monotonic() - started
        check_failure(result, WAIT_TIMEOUT,
                      f"error: no answer from the server 127.0.0.1:{port} within "
                      "-rpcwaittimeout=2; the last attempt: Could not connect to the server "
                      f"127.0.0.1:{port}")
        check(2 <= elapsed < 2 + 10 * time_scale, f"gave up after {elapsed:.1f} s")

        # Started before the node: it waits through the refused connections,
        # the stale cookie and the warm-up, then answers.
        waiting = cli.start("-rpcwait", "getblockcount")
        time.sleep(1)
        check(waiting.popen.poll() is None, "-rpcwait returned before the node started")
        node.start(["-server", f"-rpcport={port}"])
        result = waiting.finish(60)
        check(result.returncode == OK and result.stdout == "0\n" and result.stderr == "",
              f"-rpcwait: {result!r}")

        # The node's own cookie, read from the network's data directory.
        with open(cookie) as f:
            node_cookie = f.read()
        check(node_cookie != STALE_COOKIE, "the node kept the stale cookie")
        check(cli.getblockcount() == 0, "cookie")
        # One the node does not know is refused, and not shown.
        with open(cookie, "w") as f:
            f.write(STALE_COOKIE)
        result = cli.run("getblockcount")
        check_failure(result, AUTH, f"Authorization failed: the server 127.0.0.1:{port} "
                                    "refused the credentials")
        check_no_secret(result, STALE_COOKIE, node_cookie.split(":")[1])
        with open(cookie, "w") as f:
            f.write(node_cookie)
        node.stop()

        # rpcuser and rpcpassword (and the port) from the [regtest] section;
        # the default section's port is the main network's only.
        conf_port = free_port()
        with open(os.path.join(node.datadir, "tarnvale.conf"), "w") as f:
            f.write(f"server=1\nrpcport={port}\n[regtest]\nrpcuser=alice\n"
                    f"rpcpassword={CONF_PASSWORD}\nrpcport={conf_port}\n")
        node.start()
        rpc = self.track(RpcClient(conf_port, user="alice", password=CONF_PASSWORD))
        node.wait_for_rpc(rpc)
        plain = Cli(self, [f"-datadir={node.datadir}", "-regtest"])
        check(plain.getblockcount() == 0, "credentials and port from the configuration file")
        check(not os.path.exists(cookie), "a node with a password writes no cookie")

        # -stdinrpcpass: the password from standard input's first line, not
        # from the arguments; the conf's password is replaced by it.
        check(plain.call("-stdinrpcpass", "getblockcount", input=CONF_PASSWORD + "\n") == 0,
              "-stdinrpcpass")
        result = plain.run("-stdinrpcpass", "getblockcount", input=WRONG_PASSWORD + "\n")
        check_failure(result, AUTH, "Authorization failed")
        check_no_secret(result, WRONG_PASSWORD, CONF_PASSWORD)
        # A call that waits a while, so that its arguments can be read.
        other = Cli(self, [f"-datadir={os.path.join(self.tmpdir, 'nothing')}", "-regtest",
                           f"-rpcport={conf_port}", "-rpcuser=alice"])
        os.makedirs(os.path.join(self.tmpdir, "nothing"))
        waiting = other.start("-stdinrpcpass", "waitfornewblock", "3000", stdin=subprocess.PIPE)
        waiting.popen.stdin.write((CONF_PASSWORD + "\n").encode())
        waiting.popen.stdin.close()
        # The exec closes the pipe that tells Popen it succeeded before the
        # new program's arguments are in place: until then they read empty.
        def read_arguments():
            with open(f"/proc/{waiting.popen.pid}/cmdline", "rb") as f:
                return f.read()
        arguments = wait_until(read_arguments, "the client's arguments in /proc")
        check(b"waitfornewblock" in arguments and CONF_PASSWORD.encode() not in arguments,
              f"arguments: {arguments!r}")
        result = waiting.finish()
        check(result.returncode == OK and '"height": 0' in result.stdout, f"{result!r}")

        # A wrong password given as an option: refused, and shown nowhere.
        result = plain.run(f"-rpcpassword={WRONG_PASSWORD}", "getblockcount")
        check_failure(result, AUTH,
                      f"error: Authorization failed: the server 127.0.0.1:{conf_port} refused "
                      "the credentials (incorrect rpcuser or rpcpassword")
        check_no_secret(result, WRONG_PASSWORD, CONF_PASSWORD)
        # The node took it as a failed login.
        wait_until(lambda: "incorrect password attempt" in node.read_log(), "the refusal logged")
        check(WRONG_PASSWORD not in node.read_log(), "the node logged the password")
        node.stop()


if __name__ == "__main__":
    CliAuthTest().main()
