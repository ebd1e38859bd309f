#!/usr/bin/env python3
"""The RPC server's options: refused values stop the start, counts below one
become one, the bind warnings, and the client allow list, checked inside a
network namespace of its own (unshare -rn) with a second address on lo."""

import http.client
import os
import subprocess
import sys

from test_framework.node import Test, check, free_port, namespace_refusal
from test_framework.rpc import basic_auth, read_cookie


def status_from(source, host, port, cookie):
    """The status of an uptime call sent from the address `source`."""
    conn = http.client.HTTPConnection(host, port, timeout=10, source_address=(source, 0))
    try:
        conn.request("POST", "/", body='{"method":"uptime","id":1}',
                     headers={"Authorization": basic_auth(cookie)})
        return conn.getresponse().status
    finally:
        conn.close()


class RpcOptionsTest(Test):
    def run_test(self):
        if "--inside-namespace" in sys.argv:
            self.allow_list()
            return
        self.refused_values()
        self.counts_and_warnings()
        self.in_namespace()

    def refused_values(self):
        node = self.node()
        cases = [
            (["-rpcport=70000"], "Error: -rpcport must be between 1 and 65535, not 70000\n"),
            (["-rpcport=0"], "Error: -rpcport must be between 1 and 65535, not 0\n"),
            (["-rpcthreads=4294967297"], "Error: -rpcthreads is out of range: 4294967297\n"),
            (["-rpcworkqueue=-4294967297"],
             "Error: -rpcworkqueue is out of range: -4294967297\n"),
            (["-rpcserialversion=-1"], "Error: rpcserialversion must be non-negative.\n"),
            (["-rpcserialversion=3"], "Error: Unknown rpcserialversion requested.\n"),
            (["-rpcallowip=1.2.3.4/40", "-rpcbind=127.0.0.1"],
             "Error: Invalid -rpcallowip subnet specification: 1.2.3.4/40. Valid are a single IP "
             "(e.g. 1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0) or a network/CIDR "
             "(e.g. 1.2.3.4/24).\n"
             "Error: Unable to start HTTP server. See debug log for details.\n"),
        ]
        for options, stderr in cases:
            result = node.run(["-server", f"-rpcport={free_port()}", *options]
                              if not any(o.startswith("-rpcport") for o in options)
                              else ["-server", *options])
            check(result.returncode != 0, f"{options}: {result!r}")
            check(result.stderr == stderr, f"{options}: {result.stderr!r}")
            check(not os.path.exists(node.cookie_path()), f"{options}: cookie left")

    def counts_and_warnings(self):
        node = self.node()
        port = free_port()
        node.start(["-server", f"-rpcport={port}", "-rpcthreads=0", "-rpcworkqueue=0",
                    "-rpcbind=127.0.0.1"])
        node.wait_for_start()
        log = node.read_log()
        check("HTTP: starting 1 worker threads" in log, log)
        check("HTTP: creating work queue of depth 1" in log, log)
        check("WARNING: option -rpcbind was ignored because -rpcallowip was not specified, "
              "refusing to allow everyone to connect" in log, log)
        check(node.rpc(port).uptime() >= 0, "uptime")
        check(node.stop().returncode == 0, "stop")

        node.start(["-server", f"-rpcport={port}", "-rpcallowip=10.0.0.0/8"])
        node.wait_for_start()
        check("WARNING: option -rpcallowip was specified without -rpcbind; this doesn't usually "
              "make sense" in node.read_log(), node.read_log())
        check(node.stop().returncode == 0, "stop")

    def in_namespace(self):
        refusal = namespace_refusal("-rn")
        if refusal is not None:
            self.skip_case(f"client allow list, namespaces refused: {refusal}")
            return
        script = os.path.abspath(__file__)
        result = subprocess.run(
            ["unshare", "-rn", sys.executable, script, "--bindir", os.path.dirname(self.binary),
             "--inside-namespace"], capture_output=True, timeout=100)
        output = result.stdout.decode() + result.stderr.decode()
        check(result.returncode == 0, f"inside the namespace: {output}")

    def allow_list(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        subprocess.run(["ip", "addr", "add", "10.11.12.13/32", "dev", "lo"], check=True)
        node = self.node()
        port = free_port()
        node.start(["-server", f"-rpcport={port}", "-rpcbind=0.0.0.0", "-rpcallowip=127.0.0.1"])
        node.wait_for_start()
        cookie = read_cookie(node.cookie_path())
        check(status_from("10.11.12.13", "10.11.12.13", port, cookie) == 403, "outside the list")
        # The whole 127.0.0.0/8 network is allowed.
        check(status_from("127.0.0.2", "127.0.0.1", port, cookie) == 200, "127.0.0.2")
        check(status_from("127.0.0.1", "10.11.12.13", port, cookie) == 200, "127.0.0.1")
        log = node.read_log()
        check("WARNING: the RPC server is not safe to expose to untrusted networks such as the "
              "public internet" in log, log)
        check(node.stop().returncode == 0, "stop")

        # An allowed subnet lets the second address in.
        node.start(["-server", f"-rpcport={port}", "-rpcbind=10.11.12.13",
                    "-rpcallowip=10.11.12.0/24"])
        node.wait_for_start()
        cookie = read_cookie(node.cookie_path())
        check(status_from("10.11.12.13", "10.11.12.13", port, cookie) == 200, "allowed subnet")
        check(node.stop().returncode == 0, "stop")


if __name__ == "__main__":
    RpcOptionsTest().main()
