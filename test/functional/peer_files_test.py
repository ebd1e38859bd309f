#!/usr/bin/env python3
"""The node's peer files across restarts: addresses a peer sent come back
from "peers.dat"; a "banlist.dat" written here banning 127.0.0.1/32 keeps
that peer out and is written back unchanged at stop, and one flipped byte
makes the node recreate it; an "anchors.dat" of five records gives two
anchors, is gone once read and holds an empty list after a clean stop."""

import os
import socket
import struct
import time

from test_framework.node import Test, check, free_port
from test_framework.p2p import (REGTEST_MAGIC, P2PConnection, addr_payload, compact_size, hash256,
                                u64_payload)

FILE_VERSION = 210300


def framed(payload):
    """The frame of the peer files: message start, payload, checksum."""
    body = REGTEST_MAGIC + payload
    return body + hash256(body)


def banlist_bytes(bans):
    """bans: (IPv4 address, prefix length, created, banned until)."""
    out = compact_size(len(bans))
    for ip, prefix, created, until in bans:
        mask = (0xFFFFFFFF << (32 - prefix)) & 0xFFFFFFFF
        network = struct.unpack(">I", socket.inet_aton(ip))[0] & mask
        out += b"\0" * 10 + b"\xff\xff" + struct.pack(">I", network)
        out += b"\0" * 12 + struct.pack(">I", mask) + b"\x01"
        out += struct.pack("<iqqB", 1, created, until, 2)
    return framed(out)


def anchors_bytes(records):
    """records: (IPv4 address, port)."""
    out = compact_size(len(records))
    for ip, port in records:
        out += struct.pack("<iIQ", FILE_VERSION, int(time.time()), 9)
        out += b"\0" * 10 + b"\xff\xff" + socket.inet_aton(ip) + struct.pack(">H", port)
    return framed(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write_in_new_datadir(node, name, data):
    """Writes a file into the node's network directory before its first run;
    returns the path."""
    regtest = os.path.join(node.datadir, "regtest")
    os.makedirs(regtest, exist_ok=True)
    path = os.path.join(regtest, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class PeerFilesTest(Test):
    def run_test(self):
        self.addresses_survive_a_restart()
        self.ban_list()
        self.anchors()

    def start(self, node, more=()):
        port = free_port()
        node.start(["-server", f"-rpcport={port}", *more])
        rpc = node.rpc(port)
        node.wait_for_rpc(rpc)
        return rpc

    def addresses_survive_a_restart(self):
        node = self.node()
        # The addr permission lifts the rate limit of a new inbound peer.
        rpc = self.start(node, ["-whitelist=addr@127.0.0.1"])
        now = int(time.time())
        # One address per /16 group: addresses of one group from one source
        # share a table bucket, where two can draw the same slot and one is
        # then not kept. Those of other groups still meet in one of the
        # source's 64 buckets now and then: under the node's random key two
        # take one slot with a chance of (1/64 + 1/1024) / 64 = 2.6e-4. An
        # address the book dropped so is replaced by one of a further group;
        # more drops than the two replacements cover, three among at most 21
        # pairs, come with a chance below (21 * 2.6e-4)^3 / 6 = 2.8e-8.
        sent = {("1.%d.3.4" % i, 8333 + i) for i in range(1, 6)}
        replacements = [("1.%d.3.4" % i, 8333 + i) for i in range(6, 8)]

        def known():
            return {(a["address"], a["port"]) for a in rpc.getnodeaddresses(0)}

        with P2PConnection.connect("127.0.0.1", node.p2p_port) as peer:
            peer.handshake()

            def tell(addresses):
                records = [(ip, port, 9, now) for ip, port in sorted(addresses)]
                peer.send("addr", addr_payload(records))
                # The pong comes once the addr was handled.
                peer.send("ping", u64_payload(5))
                peer.wait_for("pong")

            tell(sent)
            for _ in range(len(replacements)):
                dropped = sent - known()
                check(len(dropped) <= len(replacements), f"{dropped} dropped from {sent}")
                for address in dropped:
                    replacement = replacements.pop(0)
                    sent = (sent - {address}) | {replacement}
                    tell([replacement])
        check(known() == sent, f"{known()}")
        rpc.stop()
        check(node.finish().returncode == 0, "first stop")

        rpc = self.start(node)
        check(known() == sent, f"after the restart: {known()}")
        rpc.stop()
        check(node.finish().returncode == 0, "second stop")

    def ban_list(self):
        node = self.node()
        now = int(time.time())
        written = banlist_bytes([("127.0.0.1", 32, now, now + 86400)])
        path = write_in_new_datadir(node, "banlist.dat", written)
        rpc = self.start(node)
        check([b["address"] for b in rpc.listbanned()] == ["127.0.0.1/32"], f"{rpc.listbanned()}")
        with P2PConnection.connect("127.0.0.1", node.p2p_port) as peer:
            check(peer.is_closed(), "a banned peer was served")
        rpc.stop()
        check(node.finish().returncode == 0, "stop")
        check(read(path) == written, "banlist.dat changed")

        flipped = bytearray(written)
        flipped[10] ^= 0x01
        with open(path, "wb") as f:
            f.write(bytes(flipped))
        rpc = self.start(node)
        check("Invalid or missing banlist.dat; recreating" in node.read_log(), "no recreate line")
        check(rpc.listbanned() == [], f"{rpc.listbanned()}")
        rpc.stop()
        check(node.finish().returncode == 0, "stop after the flipped byte")

    def anchors(self):
        node = self.node()
        path = write_in_new_datadir(node, "anchors.dat",
                                    anchors_bytes([("127.0.0.1", free_port()) for _ in range(5)]))
        rpc = self.start(node)
        check("2 block-relay-only anchors will be tried for connections." in node.read_log(),
              "anchors not read")
        check(not os.path.exists(path), "anchors.dat left after start")
        rpc.stop()
        check(node.finish().returncode == 0, "stop")
        check(read(path) == framed(compact_size(0)), f"anchors.dat: {read(path).hex()}")


if __name__ == "__main__":
    PeerFilesTest().main()
