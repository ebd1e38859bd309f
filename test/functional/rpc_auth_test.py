#!/usr/bin/env python3
"""Logins and per-user whitelists of the JSON-RPC server: "-rpcauth" entries,
"-rpcuser" with "-rpcpassword", "-rpcwhitelist" and "-rpcwhitelistdefault"."""

import os

from test_framework.node import Test, check, free_port
from test_framework.rpc import RpcError

# The HMAC-SHA256 of "password" keyed with "salt".
ALICE_HASH = "84ec44c7d6fc41917953a1dafca3c7d7856f7a9d0328b991b76f0d36be1224b9"


class RpcAuthTest(Test):
    def run_test(self):
        self.logins()
        self.whitelists()

    def start(self, options):
        node = self.node()
        port = free_port()
        node.start(["-server", f"-rpcport={port}", *options])
        node.wait_for_start()
        return node, port

    def status_of(self, node, port, user, password, body='{"method":"uptime","id":1}'):
        client = node.rpc(port, user=user, password=password)
        status, _, data = client.raw(body=body)
        client.close()
        return status, data

    def logins(self):
        node, port = self.start([
            f"-rpcauth=alice:salt${ALICE_HASH}",
            f"-rpcauth=upper:salt${ALICE_HASH.upper()}",
            f"-rpcauth=four:salt${ALICE_HASH}$extra",
            "-rpcuser=u", "-rpcpassword=p:q",
        ])
        cases = [
            ("alice", "password", 200),
            ("alice", "Password", 401),
            ("upper", "password", 401),  # an upper-case hash never matches
            ("four", "password", 401),   # a value of four pieces is ignored
            ("u", "p:q", 200),           # the whole text after the user is the password
            ("u", "p", 401),
            ("__cookie__", "anything", 401),  # a password is set: no cookie
        ]
        for user, password, want in cases:
            status, data = self.status_of(node, port, user, password)
            check(status == want, f"{user}:{password}: {status} {data!r}")
        log = node.read_log()
        check("Using rpcauth authentication." in log, "rpcauth not announced")
        check(not os.path.exists(node.cookie_path()), "cookie written with a password")
        check(node.stop().returncode == 0, "stop")

    def whitelists(self):
        node, port = self.start([
            f"-rpcauth=alice:salt${ALICE_HASH}",
            "-rpcuser=u", "-rpcpassword=p",
            "-rpcwhitelist=alice:uptime,help getrpcinfo",
            "-rpcwhitelist=alice:uptime,help",
        ])
        cases = [
            ("alice", '{"method":"uptime","id":1}', 200),
            ("alice", '{"method":"help","id":1}', 200),
            # Two lists for one user: only methods in both remain.
            ("alice", '{"method":"getrpcinfo","id":1}', 403),
            ("alice", '{"method":"stop","id":1}', 403),
            # One forbidden call refuses the whole batch; stop never runs.
            ("alice", '[{"method":"uptime","id":1},{"method":"stop","id":2}]', 403),
            ("alice", '[{"method":"uptime","id":1},{"method":"help","id":2}]', 200),
            ("alice", "[5]", 400),
            # A user without a list may call nothing once any list is given.
            ("u", '{"method":"uptime","id":1}', 403),
            # The body is read before that gate.
            ("u", "not json", 500),
        ]
        for user, body, want in cases:
            password = "password" if user == "alice" else "p"
            status, data = self.status_of(node, port, user, password, body)
            check(status == want, f"{user} {body}: {status} {data!r}")
            if want == 403:
                check(data == b"", f"403 with a body: {data!r}")

        # A refused method is logged with its unsafe characters removed.
        status, _ = self.status_of(node, port, "alice", "password",
                                   '{"method":"evil<script>\\u0007\\n","id":1}')
        check(status == 403, f"odd method: {status}")
        log = node.read_log()
        check("RPC User alice not allowed to call method evilscript\n" in log, log[-2000:])
        check("RPC User u not allowed to call any methods" in log, "default refusal not logged")
        check(node.stop().returncode == 0, "stop")

        # With the default switched off, users without a list call anything.
        node, port = self.start([
            "-rpcuser=u", "-rpcpassword=p", "-rpcwhitelist=alice:uptime",
            "-rpcwhitelistdefault=0",
        ])
        client = node.rpc(port, user="u", password="p")
        check(isinstance(client.uptime(), int), "uptime")
        try:
            client.call("nosuch")
            check(False, "nosuch answered")
        except RpcError as e:
            check(e.code == -32601 and e.status == 404, f"nosuch: {e}")
        client.close()
        check(node.stop().returncode == 0, "stop")


if __name__ == "__main__":
    RpcAuthTest().main()
