#!/usr/bin/env python3
"""The version handshake with a running node over loopback: what each
protocol version is sent, the peers it drops (too old, its own nonce, late
feature messages), the point a second version or a message before the
version costs (getpeerinfo's "banscore"), malformed payloads that cost
nothing and framing faults that disconnect while another peer is served, a
ping answered, an outbound "-addnode" peer that the node speaks to first and
keeps although it lacks services, and a local peer that sends five oversized
addr messages disconnected but not discouraged."""

import struct

from test_framework.node import Test, check, free_port
from test_framework.p2p import (MAX_PROTOCOL_MESSAGE_LENGTH, NET_IPV4, P2PConnection,
                                P2PListener, addr_payload, compact_size, frame, net_addr,
                                parse_version, u64_payload, version_payload)

MAINNET_MAGIC = bytes.fromhex("f9beb4d9")
ADDR_TIME = 1700000000

# Payloads that fail to decode: each costs the peer nothing. (label, sent
# before the handshake, sent after it)
HARMLESS_FAULTS = [
    ("user agent of 257 bytes",
     [("version", version_payload(user_agent=b"u" * 257))], []),
    ("non-canonical CompactSize count",
     [], [("addr", b"\xfd\x01\x00" + net_addr("1.2.3.4", 8333, 1, ADDR_TIME))]),
    ("BIP155 address of 513 bytes",
     [], [("addrv2", compact_size(1) + struct.pack("<I", ADDR_TIME) + compact_size(1) +
           bytes([NET_IPV4]) + compact_size(513) + b"\0" * 513 + struct.pack(">H", 8333))]),
]

# Bytes that break the framing: each disconnects. (label, raw bytes)
FRAMING_FAULTS = [
    ("bad magic", frame("ping", u64_payload(1), magic=MAINNET_MAGIC)),
    ("oversized header", frame("ping", b"", size=MAX_PROTOCOL_MESSAGE_LENGTH + 1)),
]


def commands_until(peer, last, limit=12):
    """The commands received up to and including `last`."""
    seen = []
    while len(seen) < limit:
        command, payload = peer.receive(timeout=10)
        seen.append((command, payload))
        if command == last:
            break
    return seen


class P2PHandshakeTest(Test):
    def run_test(self):
        node = self.node()
        rpc_port = free_port()
        node.start(["-server", f"-rpcport={rpc_port}", "-deprecatedrpc=banscore"])
        self.rpc = node.rpc(rpc_port)
        node.wait_for_rpc(self.rpc)
        self.port = node.p2p_port

        self.feature_negotiation()
        self.dropped_peers()
        self.scored_peers()
        self.harmless_faults()
        self.framing_faults()
        self.ping()
        self.oversized_addr()
        self.rpc.stop()
        check(node.finish().returncode == 0, "stop")
        self.addnode_peer()

    def connect(self):
        return P2PConnection.connect("127.0.0.1", self.port)

    def feature_negotiation(self):
        with self.connect() as peer:
            peer.send("version", version_payload(version=70016))
            seen = commands_until(peer, "verack")
            check([c for c, _ in seen] == ["version", "wtxidrelay", "sendaddrv2", "verack"],
                  f"{seen}")
            peer.send("verack")
            after = commands_until(peer, "sendcmpct", limit=3)
            check([c for c, _ in after][:2] == ["sendheaders", "sendcmpct"], f"{after}")
            cmpct = [after[-1][1]] + [peer.wait_for("sendcmpct")[0] for _ in range(2)]
            # Announce 0, versions 3, 2, 1.
            check([struct.unpack("<BQ", p) for p in cmpct] == [(0, 3), (0, 2), (0, 1)],
                  f"{cmpct}")
        with self.connect() as peer:
            peer.send("version", version_payload(version=70015))
            seen = commands_until(peer, "verack")
            check([c for c, _ in seen] == ["version", "verack"], f"70015: {seen}")
        with self.connect() as peer:
            peer.send("version", version_payload(version=70012))
            commands_until(peer, "verack")
            peer.send("verack")
            command, _ = peer.receive()
            check(command == "alert", f"70012 after verack: {command}")

    def dropped_peers(self):
        with self.connect() as peer:
            peer.send("version", version_payload(version=31799))
            check(peer.is_closed(), "a version below 31800 was kept")
        for late in ["wtxidrelay", "sendaddrv2"]:
            with self.connect() as peer:
                peer.handshake()
                peer.send(late)
                check(peer.is_closed(), f"{late} after verack kept the peer")

    def banscore(self, peer):
        """The node's score of `peer` through getpeerinfo."""
        port = peer.sock.getsockname()[1]
        rows = [p for p in self.rpc.getpeerinfo() if p["addr"] == f"127.0.0.1:{port}"]
        check(len(rows) == 1, f"peer on port {port} not in getpeerinfo")
        return rows[0]["banscore"]

    def synced(self, peer, nonce):
        """Whether the node answers a ping, so everything before it was handled."""
        peer.send("ping", u64_payload(nonce))
        return peer.wait_for("pong")[0] == u64_payload(nonce)

    def scored_peers(self):
        # A message before the version and a second version cost a point
        # each and nothing more: the peer stays.
        with self.connect() as peer:
            peer.send("ping", u64_payload(1))
            peer.handshake()
            check(self.synced(peer, 2), "no pong after a message before the version")
            check(self.banscore(peer) == 1, f"before version: {self.banscore(peer)}")
            peer.send("version", version_payload())
            check(self.synced(peer, 5), "no pong after the second version")
            check(self.banscore(peer) == 2, f"second version: {self.banscore(peer)}")

    def harmless_faults(self):
        with self.connect() as bystander:
            bystander.handshake()
            for label, before, after in HARMLESS_FAULTS:
                with self.connect() as peer:
                    for command, payload in before:
                        peer.send(command, payload)
                    peer.handshake()
                    for command, payload in after:
                        peer.send(command, payload)
                    check(self.synced(peer, 11), f"{label}: the connection was not kept")
                    check(self.banscore(peer) == 0, f"{label}: {self.banscore(peer)}")
                check(self.synced(bystander, 12), f"{label}: bystander not served")

    def framing_faults(self):
        with self.connect() as bystander:
            bystander.handshake()
            for label, raw in FRAMING_FAULTS:
                with self.connect() as peer:
                    peer.handshake()
                    check(self.synced(peer, 13), f"{label}: handshake")
                    peer.send_raw(raw)
                    check(peer.is_closed(), f"{label}: the connection was kept")
                check(self.synced(bystander, 14), f"{label}: bystander not served")

    def ping(self):
        with self.connect() as peer:
            peer.handshake()
            peer.send("ping", u64_payload(0x1122334455667788))
            payload, _ = peer.wait_for("pong", answer_pings=False)
            check(payload == u64_payload(0x1122334455667788), f"pong {payload.hex()}")

    def oversized_addr(self):
        with self.connect() as peer, self.connect() as bystander:
            peer.handshake()
            bystander.handshake()
            records = [("1.2.%d.%d" % (i // 250, i % 250), 8333, 1, 0) for i in range(1001)]
            for _ in range(5):
                peer.send("addr", addr_payload(records))
            check(peer.is_closed(), "the misbehaving peer was kept")
            # Local peers are never discouraged; the other peer is served.
            bystander.send("ping", u64_payload(9))
            check(bystander.wait_for("pong")[0] == u64_payload(9), "bystander not served")
        with self.connect() as again:
            again.handshake()
        check(self.rpc.listbanned() == [], f"{self.rpc.listbanned()}")

    def addnode_peer(self):
        with P2PListener() as listener:
            node = self.node()
            node.start([f"-addnode=127.0.0.1:{listener.port}"])
            with listener.accept() as outbound:
                command, payload = outbound.receive()
                check(command == "version", f"the node did not speak first: {command}")
                theirs = parse_version(payload)
                # An inbound peer that shows the nonce of the node's own
                # outbound version is the node itself: dropped.
                with P2PConnection.connect("127.0.0.1", node.p2p_port) as mirror:
                    mirror.send("version", version_payload(nonce=theirs["nonce"]))
                    # A loaded machine can hold the message thread for seconds.
                    check(mirror.is_closed(timeout=30), "kept a connection to itself")
                # A manual peer without services stays.
                peer = outbound
                peer.send("version", version_payload(services=0))
                peer.wait_for("verack")
                peer.send("verack")
                peer.send("ping", u64_payload(3))
                check(peer.wait_for("pong")[0] == u64_payload(3), "manual peer dropped")
            check(node.stop().returncode == 0, "stop")


if __name__ == "__main__":
    P2PHandshakeTest().main()
