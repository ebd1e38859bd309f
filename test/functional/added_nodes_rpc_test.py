#!/usr/bin/env python3
"""Added nodes, the address book and the proxy setting on a running regtest
node: addnode's refusals and its one-shot attempt, getaddednodeinfo for an
inbound peer and an unreachable text, a feeler, addpeeraddress and
getnodeaddresses with a ban hiding an address, the scheduler run forward, a
huge relative ban that bans rather than wrapping into the past, the three
networks behind "-proxy", and an added node that comes back once the
network is switched on again."""

from test_framework.node import Test, check, free_port, wait_until
from test_framework.p2p import P2PConnection, P2PListener
from test_framework.rpc import expect_error

INT64_MAX = (1 << 63) - 1


class AddedNodesRpcTest(Test):
    def run_test(self):
        self.proxy_networks()
        self.added_nodes()

    def proxy_networks(self):
        node = self.node()
        proxy = f"127.0.0.1:{free_port()}"
        rpc = node.start_with_rpc([f"-proxy={proxy}"])
        networks = rpc.getnetworkinfo()["networks"]
        check([n["name"] for n in networks] == ["ipv4", "ipv6", "onion"], f"{networks}")
        for net in networks:
            check(list(net) == ["name", "limited", "reachable", "proxy",
                                "proxy_randomize_credentials"], f"{net}")
            check(net["proxy"] == proxy and net["proxy_randomize_credentials"] is True, f"{net}")
        rpc.close()
        check(node.stop().returncode == 0, "proxy run stopped")

    def added_nodes(self):
        node = self.node()
        listener = self.track(P2PListener())
        added_text = f"127.0.0.1:{listener.port}"
        rpc = node.start_with_rpc([f"-addnode={added_text}", "-debug=net"])
        out = self.track(listener.accept())
        out.handshake()

        # The list's refusals and a one-shot attempt that is never listed.
        closed = f"127.0.0.1:{free_port()}"
        expect_error(lambda: rpc.addnode(added_text, "add"), -23, "Error: Node already added")
        expect_error(lambda: rpc.addnode(closed, "remove"), -24,
                     "Error: Node could not be removed. It has not been added previously.")
        check(rpc.addnode(closed, "onetry") is None, "onetry")
        expect_error(lambda: rpc.getaddednodeinfo(closed), -24, "Error: Node has not been added.")
        # A one-shot attempt that succeeds is a manual peer, still unlisted.
        onetry = self.track(P2PListener())
        onetry_text = f"127.0.0.1:{onetry.port}"
        check(rpc.addnode(onetry_text, "onetry") is None, "onetry to a listener")
        onetry_conn = self.track(onetry.accept())
        onetry_conn.handshake()
        peer = wait_until(lambda: [p for p in rpc.getpeerinfo() if p["addr"] == onetry_text],
                          "one-shot peer")[0]
        check(peer["connection_type"] == "manual" and peer["inbound"] is False, f"{peer}")
        check([i["addednode"] for i in rpc.getaddednodeinfo()] == [added_text], "onetry listed")

        # An added text naming a connected inbound peer shows it "inbound";
        # an added text nobody answers is listed unconnected.
        conn = self.track(P2PConnection.connect("127.0.0.1", node.p2p_port))
        conn.handshake()
        inbound_text = f"127.0.0.1:{conn.sock.getsockname()[1]}"
        wait_until(lambda: any(p["addr"] == inbound_text for p in rpc.getpeerinfo()),
                   "inbound peer")
        unreachable = "192.0.2.1:1"
        check(rpc.addnode(inbound_text, "add") is None, "add inbound text")
        check(rpc.addnode(unreachable, "add") is None, "add unreachable")
        info = wait_until(lambda: (lambda i: i if i[0]["connected"] else None)(
            rpc.getaddednodeinfo()), "added node connected")
        check(info == [
            {"addednode": added_text, "connected": True,
             "addresses": [{"address": added_text, "connected": "outbound"}]},
            {"addednode": inbound_text, "connected": True,
             "addresses": [{"address": inbound_text, "connected": "inbound"}]},
            {"addednode": unreachable, "connected": False, "addresses": []},
        ], f"{info}")
        check(rpc.addnode(unreachable, "remove") is None, "remove")
        check(rpc.addnode(inbound_text, "remove") is None, "remove inbound text")
        check([i["addednode"] for i in rpc.getaddednodeinfo()] == [added_text], "list after")

        # The address book: a routable address once, never a local one; a
        # port beyond 16 bits keeps its low 16 bits; a ban hides the address.
        for args, success in [(("1.2.3.4", 8333), True), (("1.2.3.4", 8333), False),
                              (("127.0.0.1", 8333), False)]:
            check(rpc.addpeeraddress(*args) == {"success": success}, f"addpeeraddress {args}")
        # Each address is its own source: under the node's random key the
        # second takes the first one's slot of the new table with a chance of
        # 2^-16, and is then reported added but not kept. Another address
        # takes its part then; both miss with a chance of 2^-32.
        for second in ("5.6.7.8", "9.10.11.12"):
            check(rpc.addpeeraddress(second, 70000) == {"success": True},
                  f"addpeeraddress {second}")
            book = {(a["address"], a["port"]) for a in rpc.getnodeaddresses(0)}
            if (second, 70000 & 0xFFFF) in book:
                break
        check(book == {("1.2.3.4", 8333), (second, 70000 & 0xFFFF)}, f"{book}")
        # Moving the scheduler by an hour runs the 15-minute rewrite of the
        # address file at once; the node's clock stays where it was.
        # (Start-up itself writes the file once, before any address is known.)
        check("Flushed 2 addresses to peers.dat" not in node.read_log(), "an early rewrite")
        check(rpc.mockscheduler(3600) is None, "mockscheduler")
        wait_until(lambda: "Flushed 2 addresses to peers.dat" in node.read_log(), "peers.dat")
        check(rpc.uptime() < 600, "mock time unchanged")
        rpc.setban("1.2.3.4", "add")
        book = {a["address"] for a in rpc.getnodeaddresses(0)}
        check(book == {second}, f"banned address still offered: {book}")

        # A relative ban too long for the clock lasts until the largest
        # time: the address is banned, not released at once.
        check(rpc.setban("198.51.100.7", "add", INT64_MAX) is None, "huge ban")
        bans = {b["address"]: b for b in rpc.listbanned()}
        check(bans["198.51.100.7/32"]["banned_until"] == INT64_MAX, f"{bans}")
        expect_error(lambda: rpc.setban("198.51.100.7", "add"), -23,
                     "Error: IP/Subnet already banned")

        # A feeler (its type text trimmed) only tests the address: the node
        # leaves once the handshake is done.
        with P2PListener() as feeler_listener:
            target = f"127.0.0.1:{feeler_listener.port}"
            check(rpc.addconnection(target, " feeler ") ==
                  {"address": target, "connection_type": "feeler"}, "feeler")
            with feeler_listener.accept() as feeler:
                feeler.handshake()
                check(feeler.is_closed(), "feeler left")

        # Switched off, the node drops its peers; switched on, the added-node
        # thread connects to the listener again (after its retry pause).
        rpc.setnetworkactive(False)
        check(out.is_closed() and conn.is_closed() and onetry_conn.is_closed(), "peers dropped")
        wait_until(lambda: rpc.getconnectioncount() == 0, "no peers")
        rpc.setnetworkactive(True)
        back = self.track(listener.accept(timeout=75))
        back.handshake()
        wait_until(lambda: rpc.getaddednodeinfo()[0]["connected"], "added node back")
        rpc.close()
        check(node.stop().returncode == 0, "node stopped")


if __name__ == "__main__":
    AddedNodesRpcTest().main()
