#!/usr/bin/env python3
"""Outbound connections the node makes on its own, on loopback only:
"-connect" keeps its two listeners connected as manual peers (and
reconnects after a drop), "-connect=0" opens nothing; and "-torcontrol" at
a fake Tor control port publishes an onion service (NULL authentication,
ADD_ONION for the "=onion" bind, the key cached owner-only and sent again at
the next start, the address in getnetworkinfo's "localaddresses", a warning
with two "=onion" binds), withdrawn when Tor drops the connection and
published again after the reconnect."""

import hashlib
import base64
import os
import socket
import stat
import threading
import time

from test_framework.node import Test, check, free_port, wait_until
from test_framework.p2p import P2PListener


def onion_id(seed):
    """A valid version-3 onion name from a 32-byte key."""
    key = hashlib.sha256(seed).digest()
    version = b"\x03"
    checksum = hashlib.sha3_256(b".onion checksum" + key + version).digest()[:2]
    return base64.b32encode(key + checksum + version).decode().lower()


class FakeTor:
    """Tor's control port, enough for the node: PROTOCOLINFO (NULL method),
    AUTHENTICATE and ADD_ONION. Each accepted connection runs on its own
    thread; every command received is recorded."""

    def __init__(self, service_id, private_key):
        self.service_id = service_id
        self.private_key = private_key
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.commands = []
        self.connections = []
        self.lock = threading.Lock()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        buf = b""
        try:
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                buf += data
                while b"\r\n" in buf:
                    line, buf = buf.split(b"\r\n", 1)
                    text = line.decode()
                    with self.lock:
                        self.commands.append(text)
                    conn.sendall(self._answer(text))
        except OSError:
            return

    def _answer(self, text):
        if text == "PROTOCOLINFO 1":
            return (b"250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"
                    b"250-VERSION Tor=\"0.4.8.9\"\r\n250 OK\r\n")
        if text == "AUTHENTICATE":
            return b"250 OK\r\n"
        if text.startswith("ADD_ONION "):
            return (f"250-ServiceID={self.service_id}\r\n"
                    f"250-PrivateKey={self.private_key}\r\n250 OK\r\n").encode()
        return b"510 Unrecognized command\r\n"

    def recorded(self):
        with self.lock:
            return list(self.commands)

    def drop_all(self):
        with self.lock:
            conns, self.connections = self.connections, []
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    def close(self):
        self.closed = True
        self.drop_all()
        self.sock.close()


class OutboundOnionTest(Test):
    time_limit = 240

    def run_test(self):
        self.connect_mode()
        self.connect_none()
        self.onion_service()

    def connect_mode(self):
        first = self.track(P2PListener())
        second = self.track(P2PListener())
        node = self.node()
        targets = [f"127.0.0.1:{first.port}", f"127.0.0.1:{second.port}"]
        rpc = node.start_with_rpc([f"-connect={t}" for t in targets])
        a = self.track(first.accept())
        a.handshake()
        b = self.track(second.accept())
        b.handshake()
        peers = wait_until(lambda: (lambda p: p if len(p) == 2 else None)(rpc.getpeerinfo()),
                           "both -connect peers")
        check(sorted(p["addr"] for p in peers) == sorted(targets), f"{peers}")
        for p in peers:
            check(p["connection_type"] == "manual" and p["inbound"] is False, f"{p}")
        # Dropped by the far end: the node comes back to the same listener.
        a.close()
        again = self.track(first.accept(timeout=30))
        again.handshake()
        wait_until(lambda: len(rpc.getpeerinfo()) == 2, "reconnected")
        log = node.read_log()
        check("DNS seeding disabled" in log, "no DNS seeds with -connect")
        rpc.close()
        check(node.stop().returncode == 0, "connect node stopped")

    def connect_none(self):
        listener = self.track(P2PListener())
        node = self.node()
        rpc = node.start_with_rpc(["-connect=0", f"-addnode=127.0.0.1:{free_port()}"])
        time.sleep(2)
        check(rpc.getpeerinfo() == [], "connect=0 opened a connection")
        check(rpc.getconnectioncount() == 0, "no connections")
        rpc.close()
        check(node.stop().returncode == 0, "connect=0 node stopped")
        listener.close()

    def onion_service(self):
        service_id = onion_id(b"tarnvale onion")
        private_key = "ED25519-V3:" + base64.b64encode(b"k" * 64).decode()
        tor = self.track(FakeTor(service_id, private_key))
        node = self.node()
        onion_port = free_port()
        args = [f"-torcontrol=127.0.0.1:{tor.port}", "-listenonion=1",
                f"-bind=127.0.0.1:{onion_port}=onion", "-debug=tor"]
        rpc = node.start_with_rpc(args)
        expected = f"ADD_ONION NEW:ED25519-V3 Port=19444,127.0.0.1:{onion_port}"
        wait_until(lambda: expected in tor.recorded(), "ADD_ONION sent")
        check(tor.recorded()[:2] == ["PROTOCOLINFO 1", "AUTHENTICATE"], f"{tor.recorded()}")

        def local_onion():
            return [a for a in rpc.getnetworkinfo()["localaddresses"]
                    if a["address"] == f"{service_id}.onion"]

        found = wait_until(local_onion, "onion address advertised")
        check(found[0]["port"] == 19444 and found[0]["score"] == 4, f"{found}")
        key_path = os.path.join(node.datadir, "regtest", "onion_v3_private_key")
        with open(key_path) as f:
            check(f.read() == private_key, "key file contents")
        check(stat.S_IMODE(os.stat(key_path).st_mode) == 0o600, "key file mode")
        check(private_key not in node.read_log(), "private key logged")

        # Tor goes away: the address is withdrawn; it reconnects and asks
        # for the same service with the cached key.
        tor.drop_all()
        wait_until(lambda: not local_onion(), "onion address withdrawn")
        cached = f"ADD_ONION {private_key} Port=19444,127.0.0.1:{onion_port}"
        wait_until(lambda: cached in tor.recorded(), "ADD_ONION with the cached key")
        wait_until(local_onion, "onion address advertised again")
        log = node.read_log()
        check(f"RemoveLocal({service_id}.onion:19444)" in log, "withdrawal logged")
        rpc.close()
        check(node.stop().returncode == 0, "onion node stopped")

        # The next start sends the cached key at once; with two onion binds
        # it warns and serves the first.
        before = len(tor.recorded())
        second = free_port()
        rpc = node.start_with_rpc([*args, f"-bind=127.0.0.1:{second}=onion"])
        wait_until(lambda: cached in tor.recorded()[before:], "cached key at the next start")
        rpc.close()
        result = node.stop()
        check(result.returncode == 0, "second onion node stopped")
        warning = (f"More than one onion bind address is provided. Using 127.0.0.1:{onion_port} "
                   "for the automatically created Tor onion service.")
        check(warning in node.read_log() or warning in result.stderr, f"{result!r}")


if __name__ == "__main__":
    OutboundOnionTest().main()
