#!/usr/bin/env python3
"""The network commands on a running regtest node: the table and help, the
answers of a node without peers, the ban list, the refusals of malformed
sub-commands, and the network state it reports."""

from test_framework.node import Test, check, free_port
from test_framework.rpc import expect_error

VISIBLE = ["getconnectioncount", "ping", "getpeerinfo", "addnode", "disconnectnode",
           "getaddednodeinfo", "getnettotals", "getnetworkinfo", "setban", "listbanned",
           "clearbanned", "setnetworkactive", "getnodeaddresses"]
HIDDEN = ["addconnection", "addpeeraddress"]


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

        # A running node has its connection and ban managers: the commands
        # answer from them (their refusals without one are unit-tested).
        check(rpc.getconnectioncount() == 0, "connections")
        check(rpc.getpeerinfo() == [], "peers")
        check(rpc.getaddednodeinfo() == [], "added nodes")
        check(rpc.getnodeaddresses() == [], "addresses")
        check(rpc.ping() is None, "ping")
        check(set(rpc.getnettotals()) >= {"totalbytesrecv", "totalbytessent"}, "totals")
        check(rpc.listbanned() == [], "bans")
        check(rpc.setban("1.2.3.4", "add") is None, "ban")
        check([b["address"] for b in rpc.listbanned()] == ["1.2.3.4/32"], "ban listed")
        check(rpc.clearbanned() is None and rpc.listbanned() == [], "bans cleared")
        rows = [
            (lambda: rpc.setban("1.2.3.4", "Add"), (-1, rpc.help("setban"))),
            (lambda: rpc.addnode("1.2.3.4", "Add"), (-1, rpc.help("addnode"))),
            (lambda: rpc.addconnection("1.2.3.4:1", "manual"), (-8, rpc.help("addconnection"))),
        ]
        for call, (code, message) in rows:
            expect_error(call, code, message)

        info = rpc.getnetworkinfo()
        check(list(info) == ["version", "subversion", "protocolversion", "localservices",
                             "localservicesnames", "localrelay", "timeoffset", "networkactive",
                             "connections", "connections_in", "connections_out", "networks",
                             "relayfee", "incrementalfee", "localaddresses", "warnings"],
              f"{info}")
        # Compact filters are served by default, with their index.
        check(info["localservicesnames"] == ["NETWORK", "WITNESS", "COMPACT_FILTERS",
                                             "NETWORK_LIMITED", "MWEB_LIGHT_CLIENT", "MWEB"],
              f"{info}")
        check(info["version"] == 210300 and info["protocolversion"] == 70017, f"{info}")
        check([n["name"] for n in info["networks"]] == ["ipv4", "ipv6", "onion"], f"{info}")
        check(info["relayfee"] == 0.00001 and info["localrelay"] is True, f"{info}")

        rpc.close()
        result = node.stop()
        check(result.returncode == 0, f"{result!r}")


if __name__ == "__main__":
    NetworkRpcTest().main()
