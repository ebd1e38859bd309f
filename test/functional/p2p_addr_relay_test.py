#!/usr/bin/env python3
"""Address relay on a running node: each record of a message of at most 10
fresh records is passed on to at most 2 other peers, none of one of 11; a peer's second
getaddr is ignored. The node's mock time is moved on so that its address
sends (every 30 s on average) come within the test."""

import time

from test_framework.node import Test, check, free_port
from test_framework.p2p import P2PConnection, P2PError, addr_payload, parse_addr, u64_payload

RECEIVERS = 4


def collect(peers, seconds):
    """Reads every peer for a while, answering pings; returns the addresses
    each received."""
    got = [set() for _ in peers]
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for i, peer in enumerate(peers):
            try:
                command, payload = peer.receive(timeout=0.05)
            except P2PError:
                continue
            if command == "ping":
                peer.send("pong", payload)
            elif command == "addr":
                got[i] |= {(ip, port) for ip, port, _, _ in parse_addr(payload)}
    return got


class P2PAddrRelayTest(Test):
    def run_test(self):
        node = self.node()
        rpc_port = free_port()
        # The addr permission takes the new peers' rate limit away.
        node.start(["-server", f"-rpcport={rpc_port}", "-whitelist=addr@127.0.0.1"])
        rpc = node.rpc(rpc_port)
        node.wait_for_rpc(rpc)
        now = int(time.time())
        self.mock = now
        self.rpc = rpc

        peers = [P2PConnection.connect("127.0.0.1", node.p2p_port) for _ in range(RECEIVERS + 1)]
        try:
            for peer in peers:
                peer.handshake()
            sender, receivers = peers[0], peers[1:]

            ten = [("5.6.7.%d" % i, 8333, 1, now) for i in range(1, 11)]
            sender.send("addr", addr_payload(ten))
            got = self.relay_rounds(receivers)
            for ip, port, _, _ in ten:
                reached = sum((ip, port) in g for g in got)
                check(reached <= 2, f"{ip} reached {reached} peers: {got}")
            check(any(got), "nothing was relayed")

            eleven = [("6.7.8.%d" % i, 8333, 1, self.mock) for i in range(1, 12)]
            sender.send("addr", addr_payload(eleven))
            got = self.relay_rounds(receivers)
            wanted = {(ip, port) for ip, port, _, _ in eleven}
            check(not any(g & wanted for g in got), f"11 records were relayed: {got}")

            # The first getaddr is answered, the second not.
            asker = receivers[0]
            asker.send("getaddr")
            first = self.relay_rounds([asker])[0]
            check(first, "no answer to the first getaddr")
            asker.send("getaddr")
            second = self.relay_rounds([asker])[0]
            check(not second, f"the second getaddr was answered: {second}")
            asker.send("ping", u64_payload(8))
            check(asker.wait_for("pong")[0] == u64_payload(8), "asker dropped")
        finally:
            for peer in peers:
                peer.close()
        rpc.stop()
        check(node.finish().returncode == 0, "stop")

    def relay_rounds(self, receivers, rounds=8):
        got = [set() for _ in receivers]
        for _ in range(rounds):
            # Well below the ping time-out, above the send interval's mean.
            self.mock += 60
            self.rpc.setmocktime(self.mock)
            for g, new in zip(got, collect(receivers, 0.4)):
                g |= new
        return got


if __name__ == "__main__":
    P2PAddrRelayTest().main()
