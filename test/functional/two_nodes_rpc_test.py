#!/usr/bin/env python3
"""Two regtest nodes on loopback, one connecting to the other with addnode
"onetry": each reports the other through getpeerinfo (the manual and the
inbound side, the node's own services, answered pings), the added-node
view of both, and a disconnection on one side seen by the other."""

from test_framework.node import Test, check, wait_until


def only_peer(rpc):
    # The version message's fields are stored together: a peer with its
    # version shows all of them.
    peers = rpc.getpeerinfo()
    return peers[0] if len(peers) == 1 and peers[0]["version"] else None


class TwoNodesRpcTest(Test):
    def run_test(self):
        first, second = self.node(), self.node()
        rpc_a = first.start_with_rpc()
        rpc_b = second.start_with_rpc()
        target = f"127.0.0.1:{second.p2p_port}"
        check(rpc_a.addnode(target, "onetry") is None, "onetry")
        out = wait_until(lambda: only_peer(rpc_a), "outbound side")
        inbound = wait_until(lambda: only_peer(rpc_b), "inbound side")

        services = rpc_a.getnetworkinfo()["localservices"]
        names = rpc_a.getnetworkinfo()["localservicesnames"]
        for peer, kind in ((out, "manual"), (inbound, "inbound")):
            check(peer["connection_type"] == kind and peer["inbound"] == (kind == "inbound"),
                  f"{peer}")
            check(peer["services"] == services and peer["servicesnames"] == names, f"{peer}")
            check(peer["version"] == 70017 and peer["subver"].startswith("/"), f"{peer}")
            check(peer["relaytxes"] is True and peer["permissions"] == [], f"{peer}")
        check(out["addr"] == target, f"{out}")
        check(inbound["addrbind"] == target, f"{inbound}")
        # Each side's handshake pings are answered by the other node.
        for rpc in (rpc_a, rpc_b):
            rpc.ping()
            peer = wait_until(lambda: (lambda p: p if p and "pingtime" in p else None)(
                only_peer(rpc)), "ping answered")
            check(peer["minping"] <= peer["pingtime"], f"{peer}")
            check(peer["bytesrecv_per_msg"].get("pong", 0) > 0, f"{peer}")
        # A one-shot peer is in nobody's added-node list.
        check(rpc_a.getaddednodeinfo() == [] and rpc_b.getaddednodeinfo() == [], "added nodes")
        totals_a, totals_b = rpc_a.getnettotals(), rpc_b.getnettotals()
        check(totals_a["totalbytessent"] > 0 and totals_b["totalbytesrecv"] > 0,
              f"{totals_a} {totals_b}")

        # Dropped by id on the inbound side, the outbound side loses it too.
        rpc_b.disconnectnode(nodeid=inbound["id"])
        wait_until(lambda: rpc_a.getconnectioncount() == 0, "outbound side dropped")
        wait_until(lambda: rpc_b.getconnectioncount() == 0, "inbound side dropped")
        for rpc, node in ((rpc_a, first), (rpc_b, second)):
            rpc.close()
            check(node.stop().returncode == 0, "stopped")


if __name__ == "__main__":
    TwoNodesRpcTest().main()
