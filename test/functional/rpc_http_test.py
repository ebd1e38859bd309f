#!/usr/bin/env python3
"""JSON-RPC over HTTP against tarnvaled -regtest -server on an ephemeral port:
the status of every kind of request (with real curl and with the Python
client), the cookie file, and the replies around "stop"."""

import os
import re
import stat
import subprocess
import time

from test_framework.node import Test, check, free_port
from test_framework.rpc import basic_auth, read_cookie

COOKIE_RE = re.compile(r"^__cookie__:[0-9a-f]{64}$")


def curl(port, *args, data=None, path="/"):
    """Runs curl; returns (status, headers text, body text, seconds)."""
    command = ["curl", "-s", "-S", "-i", "--max-time", "20", *args]
    if data is not None:
        command += ["--data-binary", "@-"]
    command.append(f"http://127.0.0.1:{port}{path}")
    start = time.monotonic()
    result = subprocess.run(command, input=(data or "").encode(), capture_output=True, timeout=30)
    elapsed = time.monotonic() - start
    text = result.stdout.decode("utf-8", errors="replace")
    head, _, body = text.partition("\r\n\r\n")
    match = re.match(r"HTTP/1\.[01] (\d+)", head)
    check(match is not None, f"no HTTP reply from curl {args}: {text!r} {result.stderr!r}")
    return int(match.group(1)), head, body, elapsed


class RpcHttpTest(Test):
    def run_test(self):
        node = self.node()
        port = free_port()
        regtest = os.path.join(node.datadir, "regtest")
        os.makedirs(regtest)
        # Links planted at both cookie names point at a file the node must
        # leave alone.
        victim = os.path.join(node.datadir, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        os.symlink(victim, os.path.join(regtest, ".cookie.tmp"))
        os.symlink(victim, os.path.join(regtest, ".cookie"))

        node.start(["-server", f"-rpcport={port}"])
        client = node.rpc(port)
        node.wait_for_rpc(client)
        self.check_cookie(node)
        with open(victim) as f:
            check(f.read() == "precious", "the node wrote through a planted link")
        first_cookie = read_cookie(node.cookie_path())
        self.status_matrix(node, port, first_cookie)
        self.stop_replies(node, port, client)
        check(not os.path.lexists(node.cookie_path()), "cookie left after stop")

        # A new cookie at every start.
        node.start(["-server", f"-rpcport={port}"])
        client = node.rpc(port)
        node.wait_for_rpc(client)
        self.check_cookie(node)
        check(read_cookie(node.cookie_path()) != first_cookie, "the cookie did not change")
        check(client.stop() == "Tarnvale Core stopping", "stop")
        check(node.finish().returncode == 0, "second stop")
        check(not os.path.lexists(node.cookie_path()), "cookie left after the second stop")

    def check_cookie(self, node):
        path = node.cookie_path()
        st = os.lstat(path)
        check(stat.S_ISREG(st.st_mode), "the cookie is not a plain file")
        check(stat.S_IMODE(st.st_mode) == 0o600, f"cookie mode {oct(st.st_mode)}")
        with open(path, "rb") as f:
            data = f.read()
        check(len(data) == 75, f"cookie of {len(data)} bytes")
        check(COOKIE_RE.match(data.decode()), f"cookie {data!r}")

    def status_matrix(self, node, port, cookie):
        auth = basic_auth(cookie)
        call = '{"method":"uptime","id":1}'
        log_before = node.read_log()

        for method in ["GET", "PUT"]:
            status, _, body, _ = curl(port, "-X", method)
            check(status == 405 and body == "JSONRPC server handles only POST requests",
                  f"{method}: {status} {body!r}")
        status, _, body, _ = curl(port, "-X", "DELETE")
        check(status == 405 and body == "", f"DELETE: {status} {body!r}")

        status, head, _, _ = curl(port, data=call)
        check(status == 401, f"no header: {status}")
        check('WWW-Authenticate: Basic realm="jsonrpc"' in head, head)
        # Timed without starting a process: no delay for a missing header.
        probe = node.rpc(port)
        start = time.monotonic()
        status, headers, _ = probe.raw(body=call, auth=False)
        elapsed = time.monotonic() - start
        probe.close()
        check(status == 401 and headers.get("www-authenticate") == 'Basic realm="jsonrpc"',
              f"no header: {status} {headers}")
        check(elapsed < 0.25, f"no header took {elapsed:.3f}s")
        check("incorrect password" not in node.read_log()[len(log_before):],
              "a request without credentials was logged")

        for label, header in [("wrong password", basic_auth("__cookie__:nope")),
                              ("lower-case scheme", "basic " + auth[6:])]:
            status, head, _, elapsed = curl(port, "-H", f"Authorization: {header}", data=call)
            check(status == 401, f"{label}: {status}")
            check('WWW-Authenticate: Basic realm="jsonrpc"' in head, f"{label}: {head}")
            check(elapsed >= 0.25, f"{label} answered after {elapsed:.3f}s")
        check("ThreadRPCServer incorrect password attempt from 127.0.0.1:" in node.read_log(),
              "the failed login was not logged")

        ok = ["-H", f"Authorization: {auth}"]
        cases = [
            ("cookie", call, "/", 200, '"result":'),
            ("trailing space", call, "/", 200, '"result":'),
            ("empty body", "", "/", 500, '"message":"Parse error"'),
            ("a number", "5", "/", 500, '"message":"Top-level object parse error"'),
            # The JSON library's reading, kept by the body reader: a lone minus
            # ending the body is a number.
            ("a lone minus", "-", "/", 500, '"message":"Top-level object parse error"'),
            ("unclosed", '{"method":"getblockcount"', "/", 500, '"message":"Parse error"'),
            ("two values", "{} {}", "/", 500, '"message":"Parse error"'),
            ("lone surrogate", '{"method":"\\ud800"}', "/", 500, '"message":"Parse error"'),
            ("raw control byte", '{"method":"a\tb"}', "/", 500, '"message":"Parse error"'),
            ("nested 513 deep", "[" * 513 + "]" * 513, "/", 500, '"message":"Parse error"'),
            ("nested 512 deep", "[" * 512 + "]" * 512, "/", 200, "Invalid Request object"),
            ("no method", '{"id":1}', "/", 400, '"message":"Missing method"'),
            ("unknown method", '{"method":"nosuch","id":"x7"}', "/", 404,
             '{"result":null,"error":{"code":-32601,"message":"Method not found"},"id":"x7"}'),
            ("wallet path", call, "/wallet/w1", 200, '"result":'),
            ("wallet without slash", call, "/wallet", 404, ""),
            ("query", call, "/?x", 404, ""),
            ("empty batch", "[]", "/", 200, "[]\n"),
        ]
        for label, body_in, path, want, fragment in cases:
            headers = ok if label != "trailing space" else ["-H", f"Authorization: {auth}   "]
            status, head, body, _ = curl(port, *headers, data=body_in, path=path)
            check(status == want, f"{label}: {status} {body!r}")
            check(fragment in body, f"{label}: {body!r}")
            if want in (200, 400, 404) and fragment:
                check("Content-Type: application/json" in head, f"{label}: {head}")

        # Limits of the library: a body above 32 MiB and a header above 8192
        # bytes are refused before any handler runs.
        big = "[" + " " * (32 * 1024 * 1024) + "]"
        status, _, _, _ = curl(port, *ok, data=big)
        check(status == 413, f"33 MiB body: {status}")
        status, _, _, _ = curl(port, *ok, "-H", "X-Long: " + "a" * 9000, data=call)
        check(status >= 400, f"9000-byte header: {status}")
        status, _, _, _ = curl(port, *ok, data=call)
        check(status == 200, f"after the limits: {status}")

    def stop_replies(self, node, port, client):
        # "stop" with its longest wait (ten seconds) replies when the
        # shutdown reaches its servers-stopping step, and the node goes on
        # to exit; the wait no longer holds the shutdown up. The refusals
        # while it waited are the HTTP server tests' concern.
        # An idle kept-alive connection would hold the HTTP event thread
        # until its time-out.
        client.close()
        stopper = node.rpc(port)
        start = time.monotonic()
        status, headers, body = stopper.raw(body='{"method":"stop","params":[10000],"id":1}')
        elapsed = time.monotonic() - start
        check(status == 200, f"stop: {status} {body!r}")
        check(headers.get("connection", "").lower() == "close", f"stop: {headers}")
        check(b"Tarnvale Core stopping" in body, f"stop: {body!r}")
        check(elapsed < 5, f"stop with wait 10000 took {elapsed:.2f}s")
        result = node.finish()
        check(result.returncode == 0, f"exit after stop: {result!r}")
        check(time.monotonic() - start < 8, f"exit {time.monotonic() - start:.2f}s after stop")


if __name__ == "__main__":
    RpcHttpTest().main()
