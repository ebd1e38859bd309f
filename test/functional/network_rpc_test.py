#!/usr/bin/env python3
"""The network commands on a regtest node that runs without a connection
manager or a ban manager (start-up does not create them yet): the table and
help, each command's refusal, and the network state a node without
networking still reports."""

from test_framework.node import Test, check, free_port
from test_framework.rpc import expect_error

VISIBLE = ["getconnectioncount", "ping", "getpeerinfo", "addnode", "disconnectnode",
           "getaddednodeinfo", "getnettotals", "getnetworkinfo", "setban", "listbanned",
           "clearbanned", "setnetworkactive", "getnodeaddresses"]
HIDDEN = ["addconnection", "addpeeraddress"]
P2P = (-31, "Error: Peer-to-peer functionality missing or disabled")
BANS = (-20, "Error: Ban database not loaded")


class NetworkRpcTest(Test):
    def run_test(self):
        node = self.node()
        port = free_port()
        node.start(["-server", f"-rpcport={port}"])
        rpc = node.rpc(port)
        node.wait_for_rpc(rpc)

        listing = rpc.help()
        check("== Network ==" in listing, listing)
        names = {line.split(" ")[0] for line in listing.splitlines() if line and line[0] != "="}
        for name in VISIBLE:
            check(name in names, f"{name} missing from the listing")
        for name in HIDDEN:
            check(name not in names, f"{name} listed")
            check(rpc.help(name).startswith(name), f"help {name}")

        rows = [
            (lambda: rpc.getconnectioncount(), P2P),
            (lambda: rpc.ping(), P2P),
            (lambda: rpc.getpeerinfo(), P2P),
            (lambda: rpc.addnode("1.2.3.4", "add"), P2P),
            (lambda: rpc.disconnectnode("1.2.3.4:25035"), P2P),
            (lambda: rpc.getaddednodeinfo(), P2P),
            (lambda: rpc.getnettotals(), P2P),
            (lambda: rpc.setnetworkactive(False), P2P),
            (lambda: rpc.getnodeaddresses(), P2P),
            (lambda: rpc.addconnection("1.2.3.4:25035", " feeler "), P2P),
            (lambda: rpc.addpeeraddress("1.2.3.4", 25035), P2P),
            (lambda: rpc.setban("1.2.3.4", "add"), BANS),
            (lambda: rpc.listbanned(), BANS),
            (lambda: rpc.clearbanned(), BANS),
            (lambda: rpc.setban("1.2.3.4", "Add"), (-1, rpc.help("setban"))),
            (lambda: rpc.addnode("1.2.3.4", "Add"), (-1, rpc.help("addnode"))),
            (lambda: rpc.addconnection("1.2.3.4:1", "manual"), (-8, rpc.help("addconnection"))),
        ]
        for call, (code, message) in rows:
            expect_error(call, code, message)

        info = rpc.getnetworkinfo()
        check(list(info) == ["version", "subversion", "protocolversion", "localrelay",
                             "timeoffset", "networks", "relayfee", "incrementalfee",
                             "localaddresses", "warnings"], f"{info}")
        check(info["version"] == 210300 and info["protocolversion"] == 70017, f"{info}")
        check([n["name"] for n in info["networks"]] == ["ipv4", "ipv6", "onion"], f"{info}")
        check(info["relayfee"] == 0.00001 and info["localrelay"] is True, f"{info}")

        rpc.close()
        result = node.stop()
        check(result.returncode == 0, f"{result!r}")


if __name__ == "__main__":
    NetworkRpcTest().main()
