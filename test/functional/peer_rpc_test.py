#!/usr/bin/env python3
"""The network commands against a running regtest node with real peers on
loopback: Python peers connecting in (chosen services, a whitelisted source
address, unknown messages, unanswered and answered pings), Python listeners
taking the node's outbound connections (an added node, block-relay-only
connections), traffic counters, the upload target and its exhaustion by
1 MiB of answers, disconnections, bans that drop and refuse peers and
outlive a restart, and switching the network off and on."""

import socket
import time

from test_framework.node import Test, check, free_port, wait_until
from test_framework.p2p import (NODE_MWEB, NODE_NETWORK, NODE_NETWORK_LIMITED, NODE_WITNESS,
                                P2PConnection, P2PListener, frame, u64_payload,
                                version_payload)
from test_framework.rpc import expect_error

# getpeerinfo's keys in the order the node pushes them, without the
# deprecated ones; connection_type always comes last.
PEER_KEYS = ["id", "addr", "addrbind", "network", "services", "servicesnames", "relaytxes",
             "lastsend", "lastrecv", "last_transaction", "last_block", "bytessent", "bytesrecv",
             "conntime", "timeoffset", "version", "subver", "inbound", "startingheight",
             "synced_headers", "synced_blocks", "inflight", "addr_processed", "addr_rate_limited",
             "permissions", "minfeefilter", "bytessent_per_msg", "bytesrecv_per_msg",
             "connection_type"]
PING_KEYS = ("pingtime", "minping", "pingwait")
# The keys only "-deprecatedrpc" brings, each after the key it follows.
DEPRECATED = {"addnode": "inbound", "banscore": "startingheight",
              "whitelisted": "addr_rate_limited"}


def peer_by_port(rpc, port, inbound=True):
    """The getpeerinfo object of the peer at 127.x.y.z:port, or None."""
    for peer in rpc.getpeerinfo():
        if peer["inbound"] == inbound and peer["addr"].endswith(f":{port}"):
            return peer
    return None


def local_port(conn):
    return conn.sock.getsockname()[1]


def key_order(peer):
    """The non-ping keys of a getpeerinfo object, in order."""
    return [k for k in peer if k not in PING_KEYS and k != "addrlocal"]


class PeerRpcTest(Test):
    def connect(self, node, source="127.0.0.1", **fields):
        conn = self.track(P2PConnection.connect("127.0.0.1", node.p2p_port, source=source))
        conn.handshake(**fields)
        return conn

    def ipv6_peer(self, node):
        """A handshaken peer over ::1, or None where IPv6 loopback is missing."""
        try:
            free_port("::1")
        except OSError:
            self.skip_case("IPv6 peer case (no IPv6 loopback)")
            return None
        sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        conn = self.track(P2PConnection(sock))
        sock.settimeout(10)
        sock.connect(("::1", node.p2p_port))
        conn.handshake()
        return conn

    def run_test(self):
        node = self.node()
        added = self.track(P2PListener())
        relay_only = self.track(P2PListener())
        added_text = f"127.0.0.1:{added.port}"
        rpc = node.start_with_rpc([f"-addnode={added_text}", "-whitelist=noban@127.0.0.2",
                                   "-maxuploadtarget=1"])

        # The added node: the node connects to the listener on its own.
        out = self.track(added.accept())
        out.handshake()
        info = wait_until(lambda: (lambda i: i if i[0]["connected"] else None)(
            rpc.getaddednodeinfo()), "added node connected")
        check(info == [{"addednode": added_text, "connected": True,
                        "addresses": [{"address": added_text, "connected": "outbound"}]}],
              f"{info}")
        check(rpc.getaddednodeinfo(added_text) == info, "added node by name")
        manual = wait_until(lambda: peer_by_port(rpc, added.port, inbound=False), "manual peer")
        check(manual["connection_type"] == "manual" and manual["relaytxes"] is True, f"{manual}")

        # An inbound peer with service bits 0, 3, 10 and 24.
        services = NODE_NETWORK | NODE_WITNESS | NODE_NETWORK_LIMITED | NODE_MWEB
        conn = self.track(P2PConnection.connect("127.0.0.1", node.p2p_port))
        conn.send("version", version_payload(services=services))
        conn.wait_for("version", answer_pings=False)
        conn.wait_for("verack", answer_pings=False)
        conn.send("verack")
        # The node pings a new peer at once; while the ping is unanswered
        # only pingwait shows.
        ping, _ = conn.wait_for("ping", answer_pings=False)
        peer = wait_until(lambda: peer_by_port(rpc, local_port(conn)), "inbound peer")
        peer = wait_until(lambda: (lambda p: p if p and "pingwait" in p else None)(
            peer_by_port(rpc, local_port(conn))), "pingwait")
        check("pingtime" not in peer and "minping" not in peer, f"{peer}")
        check(peer["services"] == "0000000001000409", f"{peer}")
        check(peer["servicesnames"] == ["NETWORK", "WITNESS", "NETWORK_LIMITED", "MWEB"],
              f"{peer}")
        check(key_order(peer) == PEER_KEYS, f"{list(peer)}")
        check(peer["network"] == "unroutable" and peer["permissions"] == [], f"{peer}")
        check(peer["inbound"] is True and peer["connection_type"] == "inbound", f"{peer}")
        check(peer["subver"] == "/p2p-test:0.1/" and peer["version"] == 70017, f"{peer}")
        first_wait = peer["pingwait"]
        time.sleep(0.2)
        peer = peer_by_port(rpc, local_port(conn))
        check(peer["pingwait"] > first_wait, f"pingwait grows: {first_wait} {peer}")
        conn.send("pong", ping)
        peer = wait_until(lambda: (lambda p: p if "pingtime" in p else None)(
            peer_by_port(rpc, local_port(conn))), "pingtime")
        check("pingwait" not in peer and peer["minping"] <= peer["pingtime"], f"{peer}")
        check(0 < peer["pingtime"] < 20, f"{peer}")

        # An unknown message counts under "*other*": its header and payload.
        before = rpc.getnettotals()["totalbytesrecv"]
        conn.send("nosuchmsg", b"abc")
        peer = wait_until(lambda: (lambda p: p if "*other*" in p["bytesrecv_per_msg"] else None)(
            peer_by_port(rpc, local_port(conn))), "*other* counted")
        check(peer["bytesrecv_per_msg"]["*other*"] == 24 + 3, f"{peer}")
        recv, sent = peer["bytesrecv_per_msg"], peer["bytessent_per_msg"]
        for counts in (recv, sent):
            check(list(counts) == sorted(counts) and 0 not in counts.values(), f"{counts}")
        check({"version", "verack", "ping"} <= set(sent) and
              {"version", "verack", "pong"} <= set(recv), f"{sent} {recv}")
        check(peer["bytessent"] == sum(sent.values()) and
              peer["bytesrecv"] == sum(recv.values()), f"{peer}")
        check(rpc.getnettotals()["totalbytesrecv"] >= before + 27, "totals follow traffic")

        # A peer from the whitelisted source holds noban, which brings download.
        trusted = self.connect(node, source="127.0.0.2")
        peer = wait_until(lambda: peer_by_port(rpc, local_port(trusted)), "whitelisted peer")
        check(peer["permissions"] == ["noban", "download"], f"{peer}")
        check(peer["addr"] == f"127.0.0.2:{local_port(trusted)}", f"{peer}")

        # A block-relay-only connection to a Python listener.
        target = f"127.0.0.1:{relay_only.port}"
        check(rpc.addconnection(target, "block-relay-only") ==
              {"address": target, "connection_type": "block-relay-only"}, "addconnection")
        relay_conn = self.track(relay_only.accept())
        relay_conn.handshake()
        peer = wait_until(lambda: peer_by_port(rpc, relay_only.port, inbound=False),
                          "block-relay-only peer")
        check(peer["relaytxes"] is False and peer["minfeefilter"] == 0.0, f"{peer}")
        check(list(peer)[-1] == "connection_type" and
              peer["connection_type"] == "block-relay-only", f"{peer}")
        # With the second block-relay-only connection up, a third is refused.
        second = self.track(P2PListener())
        rpc.addconnection(f"127.0.0.1:{second.port}", "block-relay-only")
        second_conn = self.track(second.accept())
        second_conn.handshake()
        wait_until(lambda: peer_by_port(rpc, second.port, inbound=False), "second relay-only")
        expect_error(lambda: rpc.addconnection(f"127.0.0.1:{free_port()}", "block-relay-only"),
                     -34, "Error: Already at capacity for specified connection type.")

        # Counts agree with each other and with the peer list.
        peers = rpc.getpeerinfo()
        net = rpc.getnetworkinfo()
        check(rpc.getconnectioncount() == len(peers) == 5, f"{peers}")
        check(net["connections"] == net["connections_in"] + net["connections_out"] == 5 and
              net["connections_in"] == 2, f"{net}")
        sent = rpc.getnettotals()["totalbytessent"]
        check(rpc.ping() is None, "ping")
        wait_until(lambda: rpc.getnettotals()["totalbytessent"] > sent, "pings sent")

        # The upload target of 1 MiB: its reserve for new blocks alone stops
        # serving historical blocks; the target itself is not reached.
        totals = rpc.getnettotals()
        upload = totals["uploadtarget"]
        check(list(totals) == ["totalbytesrecv", "totalbytessent", "timemillis", "uploadtarget"],
              f"{totals}")
        check(list(upload) == ["timeframe", "target", "target_reached", "serve_historical_blocks",
                               "bytes_left_in_cycle", "time_left_in_cycle"], f"{upload}")
        check(upload["timeframe"] == 86400 and upload["target"] == 1048576, f"{upload}")
        check(upload["target_reached"] is False and upload["serve_historical_blocks"] is False,
              f"{upload}")
        check(0 < upload["bytes_left_in_cycle"] < 1048576, f"{upload}")
        check(86000 < upload["time_left_in_cycle"] <= 86400, f"{upload}")
        # Mock time moves the cycle, not the wall clock of timemillis. Less
        # than the inactivity timeout ahead, which would drop the peer.
        now = int(time.time())
        rpc.setmocktime(now + 1000)
        mocked = rpc.getnettotals()
        check(abs(mocked["timemillis"] / 1000 - time.time()) < 60, f"{mocked}")
        left = mocked["uploadtarget"]["time_left_in_cycle"]
        check(upload["time_left_in_cycle"] - 1100 < left <= upload["time_left_in_cycle"] - 900,
              f"{upload} {mocked}")
        rpc.setmocktime(0)
        # Once a peer has been sent 1 MiB (here pongs to its pings) the
        # target is reached and nothing is left in the cycle.
        pong = frame("pong", u64_payload(1))
        rounds = (upload["bytes_left_in_cycle"] // len(pong)) // 1000 + 1
        for _ in range(rounds):
            conn.send_raw(frame("ping", u64_payload(1)) * 1000)
            for _ in range(1000):
                conn.wait_for("pong")
        upload = rpc.getnettotals()["uploadtarget"]
        check(upload["target_reached"] is True and upload["bytes_left_in_cycle"] == 0,
              f"{upload}")

        # disconnectnode: the argument rows, by address, by id.
        for args, named, code, message in [
            ((), {}, -32602, "Only one of address and nodeid should be provided."),
            (("1.2.3.4:1", 5), {}, -32602, "Only one of address and nodeid should be provided."),
            (("1.2.3.4:1",), {}, -29, "Node not found in connected nodes"),
            ((), {"nodeid": 100000}, -29, "Node not found in connected nodes"),
        ]:
            expect_error(lambda: rpc.call("disconnectnode", *args, **named), code, message)
        rpc.disconnectnode(f"127.0.0.1:{local_port(conn)}")
        check(conn.is_closed(), "peer disconnected by address")
        trusted_id = peer_by_port(rpc, local_port(trusted))["id"]
        rpc.disconnectnode("", trusted_id)
        check(trusted.is_closed(), "peer disconnected by id")
        wait_until(lambda: rpc.getconnectioncount() == 3, "three peers left")

        # The network switch drops every peer; switched on, peers come in again.
        rpc.setnetworkactive(False)
        check(relay_conn.is_closed() and second_conn.is_closed() and out.is_closed(),
              "outbound peers dropped")
        wait_until(lambda: rpc.getconnectioncount() == 0, "no peers")
        check(rpc.getnetworkinfo()["networkactive"] is False, "network off")
        rpc.setnetworkactive(True)
        again = self.connect(node)
        wait_until(lambda: peer_by_port(rpc, local_port(again)), "peer back")

        # Banning the address drops its connected peer and refuses its return;
        # a whitelisted (noban) source still gets in.
        rpc.setban("127.0.0.1", "add")
        check(again.is_closed(), "banned peer dropped")
        refused = self.track(P2PConnection.connect("127.0.0.1", node.p2p_port))
        check(refused.is_closed(), "banned peer refused")
        rpc.setban("10.0.0.0/8", "add", 100)
        # An absolute end ten years on, not a fixed date that would pass.
        until = int(time.time()) + 10 * 365 * 86400
        rpc.setban("192.168.0.6", "add", until, True)
        bans = rpc.listbanned()
        check([b["address"] for b in bans] == ["10.0.0.0/8", "127.0.0.1/32", "192.168.0.6/32"],
              f"{bans}")
        check(bans[1]["banned_until"] - bans[1]["ban_created"] == 86400 and
              bans[0]["banned_until"] - bans[0]["ban_created"] == 100 and
              bans[2]["banned_until"] == until, f"{bans}")
        rpc.close()
        check(node.stop().returncode == 0, "first run stopped")

        # After a restart the bans hold, without the upload target its
        # defaults show, and "-deprecatedrpc" adds its three keys.
        rpc = node.start_with_rpc(["-deprecatedrpc=getpeerinfo_addnode",
                                   "-deprecatedrpc=banscore", "-deprecatedrpc=whitelisted"])
        check(rpc.listbanned() == bans, f"{rpc.listbanned()} {bans}")
        refused = self.track(P2PConnection.connect("127.0.0.1", node.p2p_port))
        check(refused.is_closed(), "ban holds across the restart")
        check(rpc.getnettotals()["uploadtarget"] ==
              {"timeframe": 86400, "target": 0, "target_reached": False,
               "serve_historical_blocks": True, "bytes_left_in_cycle": 0,
               "time_left_in_cycle": 0}, f"{rpc.getnettotals()}")
        other = self.connect(node, source="127.0.0.3")
        peer = wait_until(lambda: peer_by_port(rpc, local_port(other)), "peer with extra keys")
        expected = list(PEER_KEYS)
        for key, after in DEPRECATED.items():
            expected.insert(expected.index(after) + 1, key)
        check(key_order(peer) == expected, f"{list(peer)}")
        check(peer["addnode"] is False and peer["banscore"] == 0 and
              peer["whitelisted"] is False, f"{peer}")
        # Under mock time the short ban expires and the others stay.
        rpc.setmocktime(int(time.time()) + 1000)
        check([b["address"] for b in rpc.listbanned()] == ["127.0.0.1/32", "192.168.0.6/32"],
              f"{rpc.listbanned()}")
        rpc.setmocktime(0)
        # A subnet ban drops the connected peers inside it.
        rpc.setban("127.0.0.0/24", "add")
        check(other.is_closed(), "peer inside the banned subnet dropped")
        # An IPv6 loopback peer (where the machine has IPv6): its address in
        # brackets, the same network class, and a /128 ban that drops it.
        v6 = self.ipv6_peer(node)
        if v6 is not None:
            text = f"[::1]:{local_port(v6)}"
            peer = wait_until(lambda: [p for p in rpc.getpeerinfo() if p["addr"] == text],
                              "IPv6 peer")[0]
            check(peer["network"] == "unroutable" and
                  peer["addrbind"] == f"[::1]:{node.p2p_port}", f"{peer}")
            rpc.setban("::1", "add")
            check(v6.is_closed(), "banned IPv6 peer dropped")
            check("::1/128" in [b["address"] for b in rpc.listbanned()], f"{rpc.listbanned()}")
        rpc.clearbanned()
        back = self.connect(node)
        wait_until(lambda: peer_by_port(rpc, local_port(back)), "unbanned peer back")
        rpc.close()
        check(node.stop().returncode == 0, "second run stopped")


if __name__ == "__main__":
    PeerRpcTest().main()
