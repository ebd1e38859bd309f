#!/usr/bin/env python3
"""The DNS seeds end to end, inside user, mount and network namespaces this
test makes (unshare -rmn): an address of its own, a private resolv.conf naming
a DNS responder of the test on 127.0.0.1. A test-network node with an empty
data directory asks the seed for peers with the wanted services
("x1000009.seed.tarnvale.invalid"), takes the 20 addresses the responder
gives, logs "20 addresses found from DNS seeds" and keeps them in its
address book and, after a clean stop, in "peers.dat". With "-proxy" it looks
nothing up: the proxy is asked to CONNECT to the seed by name, and the
"addr" of the peer behind it reaches the book."""

import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from test_framework.node import Test, check, free_port, rerun_in_namespace, wait_until
from test_framework.p2p import FULL_SERVICES, P2PConnection, addr_payload

SEED_QUERY = "x1000009.seed.tarnvale.invalid"
ANSWERS = [f"23.{i}.0.{i + 1}" for i in range(20)]
TESTNET_MAGIC = bytes.fromhex("fbd1c5f5")
BEHIND_PROXY = [f"24.{i}.0.1" for i in range(5)]


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise OSError("closed")
        data += chunk
    return data


class Socks5Seed:
    """A SOCKS5 proxy that records each CONNECT and answers it itself as a
    test-network peer: the handshake, then an "addr" of BEHIND_PROXY for
    the node's "getaddr"."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.connects = []
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            _, count = read_exact(conn, 2)
            methods = read_exact(conn, count)
            if 0 in methods:
                conn.sendall(b"\x05\x00")
            else:
                conn.sendall(b"\x05\x02")
                _, user_len = read_exact(conn, 2)
                read_exact(conn, user_len)
                (pass_len,) = read_exact(conn, 1)
                read_exact(conn, pass_len)
                conn.sendall(b"\x01\x00")
            _, command, _, kind = read_exact(conn, 4)
            if kind == 3:
                (length,) = read_exact(conn, 1)
                host = read_exact(conn, length).decode()
            else:
                host = socket.inet_ntoa(read_exact(conn, 4))
            (port,) = struct.unpack(">H", read_exact(conn, 2))
            self.connects.append((command, host, port))
            conn.sendall(b"\x05\x00\x00\x01" + bytes(6))
            peer = P2PConnection(conn, magic=TESTNET_MAGIC)
            peer.handshake()
            peer.wait_for("getaddr", timeout=30)
            now = int(time.time())
            peer.send("addr", addr_payload([(ip, 19335, FULL_SERVICES, now - 60)
                                            for ip in BEHIND_PROXY]))
            peer.is_closed(timeout=30)
        except Exception:
            return

    def close(self):
        self.sock.close()
        for conn in self.conns:
            conn.close()


class DnsResponder:
    """Answers A queries for the seed's name with ANSWERS, AAAA queries for
    it with nothing, and every other name with NXDOMAIN; records the names
    asked."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.2)
        self.asked = []
        self.running = True
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while self.running:
            try:
                data, sender = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            answer = self._answer(data)
            if answer:
                self.sock.sendto(answer, sender)

    def _answer(self, data):
        if len(data) < 12:
            return None
        query_id, _, qdcount = struct.unpack(">HHH", data[:6])
        pos, labels = 12, []
        while pos < len(data) and data[pos] != 0:
            length = data[pos]
            labels.append(data[pos + 1:pos + 1 + length].decode(errors="replace"))
            pos += 1 + length
        question_end = pos + 5
        qtype, = struct.unpack(">H", data[pos + 1:pos + 3])
        name = ".".join(labels).lower()
        self.asked.append((name, qtype))
        question = data[12:question_end]
        if name != SEED_QUERY:
            return struct.pack(">HHHHHH", query_id, 0x8183, 1, 0, 0, 0) + question
        records = b""
        count = 0
        if qtype == 1:
            for ip in ANSWERS:
                records += struct.pack(">HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(ip)
                count += 1
        return struct.pack(">HHHHHH", query_id, 0x8180, 1, count, 0, 0) + question + records

    def close(self):
        self.running = False
        self.sock.close()


class DnsSeedTest(Test):
    time_limit = 180

    def run_test(self):
        dns = self.track(DnsResponder())
        self.resolved(dns)
        self.through_proxy(dns)

    def through_proxy(self, dns):
        """With a proxy the node resolves nothing itself: it asks the proxy
        to CONNECT to the seed by name and learns the addresses of the peer
        behind it."""
        proxy = self.track(Socks5Seed())
        node = self.node(extra_args=("-testnet",))
        port = free_port()
        asked_before = len(dns.asked)
        node.start(["-server", f"-rpcport={port}", "-dnsseed=1", f"-proxy=127.0.0.1:{proxy.port}"])
        rpc = node.rpc(port, cookie_path=node.cookie_path("testnet4"))
        node.wait_for_rpc(rpc)
        wait_until(lambda: proxy.connects, "a CONNECT through the proxy", timeout=60)
        check(proxy.connects[0] == (1, "seed.tarnvale.invalid", 19335), f"{proxy.connects}")
        # The peer's five addresses come from one source too (one "addr",
        # added at once): two fall on one slot with a chance of 2.5e-3, three
        # are left out with a chance of 2.4e-10.
        known = wait_until(lambda: (lambda k: k if len(k & set(BEHIND_PROXY)) >= 3 else None)(
            {a["address"] for a in rpc.getnodeaddresses(0)}), "addresses from behind the proxy",
            timeout=60)
        check(len(dns.asked) == asked_before, f"looked up: {dns.asked[asked_before:]}")
        check(set(ANSWERS).isdisjoint(known), f"{known}")
        rpc.close()
        check(node.stop().returncode == 0, "proxied node stopped")

    def resolved(self, dns):
        node = self.node(extra_args=("-testnet",))
        port = free_port()
        node.start(["-server", f"-rpcport={port}", "-dnsseed=1", "-debug=net"])
        rpc = node.rpc(port, cookie_path=node.cookie_path("testnet4"))
        node.wait_for_rpc(rpc)
        log = wait_until(lambda: (lambda t: t if "addresses found from DNS seeds" in t else None)(
            node.read_log("testnet4")), "seeding done", timeout=60)
        check("20 addresses found from DNS seeds" in log, log)
        check("Waiting" not in log, "an empty book asks at once")
        check((SEED_QUERY, 1) in dns.asked, f"{dns.asked}")
        known = {a["address"] for a in rpc.getnodeaddresses(0)}
        # Twenty addresses from one source share the new table's 64 buckets
        # for that source: about one run in twenty, two of them fall on one
        # of the 4096 slots under the book's random key and the second is not
        # kept. Twenty addresses in 4096 slots leave four out with a chance
        # below 1e-7 (1.2e-5 for three); a book that kept none fails.
        check(known <= set(ANSWERS) and len(known) >= 17, f"{known}")
        rpc.close()
        check(node.stop().returncode == 0, "node stopped")
        peers = os.path.join(node.datadir, "testnet4", "peers.dat")
        with open(peers, "rb") as f:
            data = f.read()
        for ip in known:
            check(socket.inet_aton(ip) in data, f"{ip} not in peers.dat")


def enter_namespace():
    def setup():
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # A routable address of our own (on the loopback: a dummy interface
        # needs a kernel module the namespace cannot load).
        subprocess.run(["ip", "addr", "add", "10.99.0.1/32", "dev", "lo"], check=True)
        conf = os.path.join(tempfile.mkdtemp(prefix="tarnvale_dns_"), "resolv.conf")
        with open(conf, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        subprocess.run(["mount", "--bind", conf, "/etc/resolv.conf"], check=True)
        # The mount holds the file; its name is not needed any more.
        os.unlink(conf)
        os.rmdir(os.path.dirname(conf))
    return rerun_in_namespace("dns_seed_test", "-rmn", setup, probe=("mount", "--bind", "/dev/null", "/etc/resolv.conf"))


if __name__ == "__main__":
    status = enter_namespace()
    if status is not None:
        sys.exit(status)
    DnsSeedTest().main()
