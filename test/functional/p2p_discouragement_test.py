#!/usr/bin/env python3
"""Discouragement of a non-local peer. The test runs in a network namespace
of its own (unshare -rn) whose loopback also holds 10.0.0.1 (the node) and
10.0.0.2 (the peer), so no packet leaves it; where namespaces are not
allowed it is skipped. Five addr messages of 1001 records from 10.0.0.2
disconnect and discourage it: with one inbound slot left its reconnection
is refused, with two it is accepted; a noban peer is only warned; a restart
forgets the discouragement. Truncated or malformed payloads cost nothing."""

import subprocess
import sys

from test_framework.node import Test, check, free_port, rerun_in_namespace, wait_until
from test_framework.p2p import P2PConnection, addr_payload, compact_size, u64_payload

NODE_IP = "10.0.0.1"
PEER_IP = "10.0.0.2"
OVERSIZED = [("1.2.%d.%d" % (i // 250, i % 250), 8333, 1, 0) for i in range(1001)]


class P2PDiscouragementTest(Test):
    def run_test(self):
        node = self.node(extra_args=("-regtest", "-listen=1"))
        self.node_under_test = node
        self.p2p_port = free_port(NODE_IP)
        self.rpc_port = free_port()
        rpc = self.start(node)

        with self.peer(PEER_IP) as peer:
            peer.handshake()
            # Faults of the payload cost nothing and keep the connection.
            peer.send("addr", compact_size(3))
            peer.send("ping", b"\x01\x02")
            peer.send("addrv2", compact_size(1) + b"\0\0\0\0" + compact_size(1) +
                      bytes([1]) + compact_size(513))
            peer.send("ping", u64_payload(4))
            check(peer.wait_for("pong")[0] == u64_payload(4), "kept after malformed payloads")
            for _ in range(5):
                peer.send("addr", addr_payload(OVERSIZED))
            check(peer.is_closed(), "the misbehaving peer was kept")
        wait_for_log(node, "Disconnecting and discouraging peer")

        # One inbound slot left (another peer holds one of two): refused.
        with self.peer(NODE_IP) as holder:
            holder.handshake()
            with self.peer(PEER_IP) as again:
                check(again.is_closed(), "a discouraged peer took the last slot")
        wait_until(lambda: rpc.getconnectioncount() == 0, "the holder's disconnection")
        # Two slots: accepted.
        with self.peer(PEER_IP) as again:
            again.handshake()
            again.send("ping", u64_payload(6))
            check(again.wait_for("pong")[0] == u64_payload(6), "refused with two free slots")
        rpc.stop()
        check(node.finish().returncode == 0, "stop")

        # A restart forgets it; a noban peer is only warned.
        rpc = self.start(node, [f"-whitelist=noban@{PEER_IP}"])
        with self.peer(PEER_IP) as peer:
            peer.handshake()
            for _ in range(5):
                peer.send("addr", addr_payload(OVERSIZED))
            peer.send("ping", u64_payload(7))
            check(peer.wait_for("pong")[0] == u64_payload(7), "noban peer dropped")
        wait_for_log(node, "Warning: not punishing noban peer")
        rpc.stop()
        check(node.finish().returncode == 0, "stop after noban")

    def start(self, node, more=()):
        # Two inbound slots: 13 connections less 8 + 2 + 1 outbound.
        node.start(["-server", f"-rpcport={self.rpc_port}", f"-bind={NODE_IP}:{self.p2p_port}",
                    f"-port={self.p2p_port}", "-maxconnections=13", *more])
        rpc = node.rpc(self.rpc_port)
        node.wait_for_rpc(rpc)
        return rpc

    def peer(self, source):
        return P2PConnection.connect(NODE_IP, self.p2p_port, source=source)


def wait_for_log(node, text):
    wait_until(lambda: text in node.read_log(), text)


def enter_namespace():
    def setup():
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for ip in (NODE_IP, PEER_IP):
            subprocess.run(["ip", "addr", "add", f"{ip}/32", "dev", "lo"], check=True)
    return rerun_in_namespace("p2p_discouragement_test", "-rn", setup)


if __name__ == "__main__":
    status = enter_namespace()
    if status is not None:
        sys.exit(status)
    P2PDiscouragementTest().main()
