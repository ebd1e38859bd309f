#!/usr/bin/env python3
"""The open-connections thread filling its slots, inside a network namespace
this test makes (unshare -rn): listeners on 11.1.0.1 ... 11.14.0.1 and
11.1.0.2 at the network's default port, the book filled by the "addr" of
whitelisted peers. The node makes 8 full-relay and 2 block-relay-only
connections (relay 0 in its "version" to the latter), never lasting ones to
both 11.1.0.1 and 11.1.0.2 (one network group); after a clean stop
"anchors.dat" holds the two block-relay-only peers, and the next start
tries them first, the last one first."""

import os
import socket
import subprocess
import sys
import threading
import time

from test_framework.node import Test, check, rerun_in_namespace, wait_until
from test_framework.p2p import (FULL_SERVICES, P2PConnection, P2PListener, addr_payload,
                                u64_payload)

PORT = 19444
TARGETS = [f"11.{i}.0.1" for i in range(1, 15)] + ["11.1.0.2"]
SOURCES = [f"12.{i}.0.1" for i in range(1, len(TARGETS) + 1)]
# Sources of the second and third word about an address the book dropped.
SPARE_SOURCES = [f"12.{i}.0.1" for i in range(len(TARGETS) + 1, 3 * len(TARGETS) + 1)]


class Listeners:
    """A P2P listener per target address; every connection gets a handshake
    and then answers pings until the node drops it."""

    def __init__(self):
        self.lock = threading.Lock()
        self.relay_flags = {}
        self.listeners = [P2PListener(host=ip, port=PORT) for ip in TARGETS]
        self.open = []
        self.running = True
        for listener, ip in zip(self.listeners, TARGETS):
            threading.Thread(target=self._accept, args=(listener, ip), daemon=True).start()

    def _accept(self, listener, ip):
        while self.running:
            try:
                conn = listener.accept(timeout=1)
            except Exception:
                continue
            with self.lock:
                self.open.append(conn)
            threading.Thread(target=self._serve, args=(conn, ip), daemon=True).start()

    def _serve(self, conn, ip):
        try:
            theirs, _ = conn.handshake()
            with self.lock:
                self.relay_flags.setdefault(ip, []).append(theirs["relay"])
            while self.running:
                got, payload = conn.receive(timeout=60)
                if got == "ping":
                    conn.send("pong", payload)
        except Exception:
            return

    def close(self):
        self.running = False
        with self.lock:
            conns, self.open = self.open, []
        for conn in conns:
            conn.close()
        for listener in self.listeners:
            listener.close()


class OutboundSlotsTest(Test):
    time_limit = 240

    def run_test(self):
        listeners = self.track(Listeners())
        node = self.node()
        args = ["-discover=0", "-whitelist=addr@12.0.0.0/8", "-debug=net"]
        rpc = node.start_with_rpc(args)
        # Each address from a source of its own. Two still meet in one slot
        # of the book's new table, where the later one is dropped, when the
        # slots drawn under the node's random key agree: a chance of 2^-16
        # for a pair, 1.6e-3 for the 105 pairs. A dropped address is told
        # again from a spare source, a new draw that meets one of the others
        # with a chance below 15 / 2^16: after two spares an address is still
        # missing with a chance below 1.6e-3 * (15 / 2^16)^2 = 8.4e-11.
        now = int(time.time())

        def feed(ip, source):
            feeder = self.track(P2PConnection.connect("127.0.0.1", node.p2p_port,
                                                      source=source))
            feeder.handshake()
            feeder.send("addr", addr_payload([(ip, PORT, FULL_SERVICES, now - 60)]))
            # Its messages are handled in order: the pong comes after the addr.
            feeder.send("ping", u64_payload(1))
            feeder.wait_for("pong")

        for ip, source in zip(TARGETS, SOURCES):
            feed(ip, source)
        spares = iter(SPARE_SOURCES)
        for _ in range(2):
            booked = {a["address"] for a in rpc.getnodeaddresses(0)}
            for ip in TARGETS:
                if ip not in booked:
                    feed(ip, next(spares))
        wait_until(lambda: len(rpc.getnodeaddresses(0)) == len(TARGETS), "book filled")

        def outbound():
            peers = [p for p in rpc.getpeerinfo() if not p["inbound"]]
            full = [p for p in peers if p["connection_type"] == "outbound-full-relay"]
            block = [p for p in peers if p["connection_type"] == "block-relay-only"]
            return (full, block) if len(full) == 8 and len(block) == 2 else None

        full, block = wait_until(outbound, "8 full-relay and 2 block-relay-only peers",
                                 timeout=120)
        lasting = {p["addr"].split(":")[0] for p in full + block}
        check(not {"11.1.0.1", "11.1.0.2"} <= lasting, f"one group twice: {lasting}")
        check(len(lasting) == 10, f"{lasting}")
        def relay_flags():
            with listeners.lock:
                flags = dict(listeners.relay_flags)
            return flags if lasting <= set(flags) else None

        # The listeners record the node's version once their side of the
        # handshake is done, which can be after the node lists the peer.
        flags = wait_until(relay_flags, "the listeners' handshakes")
        for p in block:
            check(0 in flags.get(p["addr"].split(":")[0], []), f"relay flag: {flags}")
        for p in full:
            check(1 in flags.get(p["addr"].split(":")[0], []), f"relay flag: {flags}")
        anchors = [p["addr"] for p in sorted(block, key=lambda p: p["id"])]
        rpc.close()
        check(node.stop().returncode == 0, "node stopped")

        path = os.path.join(node.datadir, "regtest", "anchors.dat")
        with open(path, "rb") as f:
            data = f.read()
        for addr in anchors:
            check(socket.inet_aton(addr.split(":")[0]) in data, f"{addr} not in anchors.dat")

        rpc = node.start_with_rpc(args)
        log = wait_until(lambda: (lambda t: t if t.count("Trying to make an anchor connection")
                                  >= 2 else None)(node.read_log()), "anchors tried", timeout=60)
        check("2 block-relay-only anchors will be tried for connections." in log, log)
        tried = [line.split("connection to ")[1].strip() for line in log.splitlines()
                 if "Trying to make an anchor connection to " in line]
        # Consumed from the back of the file, which keeps the peer-list order.
        check(tried[:2] == anchors[::-1], f"{tried} {anchors}")
        rpc.close()
        check(node.stop().returncode == 0, "node stopped again")


def enter_namespace():
    def setup():
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for ip in TARGETS + SOURCES + SPARE_SOURCES:
            subprocess.run(["ip", "addr", "add", f"{ip}/32", "dev", "lo"], check=True)
    return rerun_in_namespace("outbound_slots_test", "-rn", setup)


if __name__ == "__main__":
    status = enter_namespace()
    if status is not None:
        sys.exit(status)
    OutboundSlotsTest().main()
