#!/usr/bin/env python3
"""tarnvale-cli -rpcwait never sends a call twice once a connection to the
node was made. A small server on loopback plays the node: it reads each
request whole, counts it, and then closes the connection, resets it, sends
half a reply and closes, or says nothing. The client (sendtoaddress, with
-rpcwait and a -rpcwaittimeout that the old resending would have run into)
fails at once with its own status and a message that the node may have run
the call, and the server saw one request. The node's warm-up answer, which
the node gives without running the call, is still waited out: there the
server sees the call again."""

import json
import socket
import threading
import time

from test_framework.cli import CONNECTION_LOST, OK, REPLY_TIMEOUT, Cli, check_failure
from test_framework.node import Test, check

ADDRESS = "bcrt1qnc3rl5cyx3k5t9s0swa3xyk3rpyrxx8w39ljzq"
WARMUP = json.dumps({"result": None, "error": {"code": -28, "message": "Loading wallet..."},
                     "id": 1})
TXID = "ab" * 32
# Far beyond what one failed attempt takes, so that a client that resent the
# call would have sent it many times before giving up.
WAIT_TIMEOUT = 10


def http_reply(status, body):
    data = body.encode()
    return (f"HTTP/1.1 {status} X\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n").encode() + data


class PlayedNode:
    """Listens on a free loopback port and serves one connection at a time:
    reads the request (headers and the body of its Content-Length), keeps
    its body, and then does what `behaviour(conn, index)` does with the
    connection of the index-th request. Closed by the test, also when it
    fails: the listener, the connection in hand and the thread."""

    def __init__(self, behaviour):
        self.behaviour = behaviour
        self.requests = []
        self.running = True
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.conn = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            try:
                self.conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                self.conn.settimeout(30)
                body = self._read_request(self.conn)
                if body is not None:
                    self.requests.append(json.loads(body))
                    self.behaviour(self.conn, len(self.requests) - 1)
            except (OSError, ValueError):
                pass
            finally:
                self.conn.close()

    def _read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            body += chunk
        return body

    def close(self):
        self.running = False
        self.sock.close()
        if self.conn is not None:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.thread.join(10)


def close(conn, index):
    conn.close()


def reset(conn, index):
    # No linger: the close sends a reset instead of the orderly end.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    conn.close()


def half_reply(conn, index):
    conn.sendall(http_reply(200, json.dumps({"result": TXID, "error": None, "id": 1}))[:-20])
    conn.close()


def silent(conn, index):
    # Until the client gives up and closes its end.
    conn.recv(1)


def warmup_once(conn, index):
    reply = WARMUP if index == 0 else json.dumps({"result": TXID, "error": None, "id": 1})
    conn.sendall(http_reply(500 if index == 0 else 200, reply))


class CliRpcwaitResendTest(Test):
    def run_test(self):
        home = self.tmpdir
        for name, behaviour, options, status, message in [
            ("closed", close, [], CONNECTION_LOST, "(EOF reached)"),
            ("reset", reset, [], CONNECTION_LOST, ""),
            ("half a reply", half_reply, [], CONNECTION_LOST, ""),
            ("no reply", silent, ["-rpcclienttimeout=1"], REPLY_TIMEOUT,
             "within 1 seconds (see -rpcclienttimeout)"),
        ]:
            server = self.track(PlayedNode(behaviour))
            cli = self.client(home, server.port, *options)
            started = time.monotonic()
            result = cli.run("sendtoaddress", ADDRESS, "0.1")
            elapsed = time.monotonic() - started
            server.close()
            check_failure(result, status, f"the server 127.0.0.1:{server.port}", message,
                          "The node may have run the call; it was not sent again.")
            check(len(server.requests) == 1,
                  f"{name}: the server saw {len(server.requests)} requests, not one")
            check(server.requests[0]["method"] == "sendtoaddress" and
                  server.requests[0]["params"] == [ADDRESS, 0.1], f"{name}: {server.requests}")
            check(elapsed < WAIT_TIMEOUT, f"{name}: it waited {elapsed:.1f} s")

        # The warm-up answer says the call was not run: it is sent again.
        server = self.track(PlayedNode(warmup_once))
        result = self.client(home, server.port).run("sendtoaddress", ADDRESS, "0.1")
        server.close()
        check(result.returncode == OK and result.stdout == TXID + "\n" and result.stderr == "",
              f"warm-up: {result!r}")
        check(len(server.requests) == 2, f"warm-up: {len(server.requests)} requests, not two")

    def client(self, home, port, *options):
        return Cli(self, ["-regtest", f"-datadir={home}", "-rpcuser=u", "-rpcpassword=p",
                          f"-rpcport={port}", "-rpcwait", f"-rpcwaittimeout={WAIT_TIMEOUT}",
                          *options])


if __name__ == "__main__":
    CliRpcwaitResendTest().main()
