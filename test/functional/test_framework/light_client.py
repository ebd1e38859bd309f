"""Python peers as light clients see the node, for the functional tests of
Bloom filters, mempool requests, compact block filters and the
extension-block requests.

light_peer() completes the handshake with the version fields a test
chooses (services, relay flag) from a chosen loopback source address (so
that "-whitelist" can grant one peer a permission and not another) and
waits for a pong, so the node has settled the peer before the test goes
on. peer_id() finds the node's id of a connection through getpeerinfo;
round_trip() sends a ping and lists what the node sent before its pong,
which shows that a request got no answer; expect_punished() and
expect_closed() wait for the node's verdict. Coins paid to OP_TRUE_P2WSH
come from blocks mined with generatetodescriptor.
"""

import struct

try:
    from test_framework.blocktools import OP_TRUE_DESCRIPTOR, block_from_hex, regtest_subsidy
    from test_framework.node import RELAY_TIMEOUT, TestFailure, check, wait_until
    from test_framework.p2p import (FULL_SERVICES, P2PConnection, P2PError, parse_inv,
                                    parse_version, version_payload)
except ImportError:  # run from the framework's own directory
    from blocktools import OP_TRUE_DESCRIPTOR, block_from_hex, regtest_subsidy
    from node import RELAY_TIMEOUT, TestFailure, check, wait_until
    from p2p import (FULL_SERVICES, P2PConnection, P2PError, parse_inv, parse_version,
                     version_payload)

NODE_BLOOM = 1 << 2
NODE_COMPACT_FILTERS = 1 << 6


def light_peer(port, source=None, relay=1, services=FULL_SERVICES, wtxid=False):
    """A handshaken peer; returns (connection, the node's version fields).
    The caller closes the connection."""
    peer = P2PConnection.connect("127.0.0.1", port, source=source)
    try:
        peer.send("version", version_payload(services=services, relay=relay))
        payload, _ = peer.wait_for("version")
        if wtxid:
            peer.send("wtxidrelay")
        peer.wait_for("verack")
        peer.send("verack")
        round_trip(peer)
    except Exception:
        peer.close()
        raise
    return peer, parse_version(payload)


_ping_nonce = [0x1000]


def round_trip(peer, timeout=30):
    """Ping and wait for the pong: returns the (command, payload) pairs the
    node sent before it."""
    _ping_nonce[0] += 1
    nonce = struct.pack("<Q", _ping_nonce[0])
    peer.send("ping", nonce)
    seen = []
    while True:
        command, payload = peer.receive(timeout)
        if command == "pong" and payload == nonce:
            return seen
        if command == "ping":
            peer.send("pong", payload)
        seen.append((command, payload))


def peer_id(rpc, peer):
    """The node's id of the connection, by our local address."""
    host, port = peer.sock.getsockname()[:2]
    for info in rpc.getpeerinfo():
        if info["addr"] == f"{host}:{port}":
            return info["id"]
    raise TestFailure(f"no peer {host}:{port}")


def expect_closed(peer, what, timeout=30):
    check(peer.is_closed(timeout), f"{what}: the node kept the connection")


def expect_open(peer, what):
    try:
        round_trip(peer)
    except P2PError as e:
        raise TestFailure(f"{what}: the connection went ({e})") from None


def expect_punished(node, ident, reason, peer, what):
    """The +100 line with the reason, then the disconnection."""
    line = f"Misbehaving: peer={ident} (0 -> 100) DISCOURAGE THRESHOLD EXCEEDED: {reason}"
    wait_until(lambda: line in node.read_log(), f"{what}: {line}")
    expect_closed(peer, what)


def scored(node, ident):
    return f"Misbehaving: peer={ident} " in node.read_log()


def mine_coins(rpc, count):
    """Mines count + 100 blocks to OP_TRUE_P2WSH; returns the first count
    coinbase coins, now mature, as ((txid stored order, 0), value)."""
    start = rpc.getblockcount() + 1
    hashes = rpc.generatetodescriptor(count + 100, OP_TRUE_DESCRIPTOR)
    coins = []
    for height, block_hash in zip(range(start, start + count), hashes):
        txid = rpc.getblock(block_hash, 1)["tx"][0]
        coins.append(((bytes.fromhex(txid)[::-1], 0), regtest_subsidy(height)))
    return coins


def block_at(rpc, block_hash):
    """A blocktools Block of the node's block (hash as text)."""
    return block_from_hex(rpc.getblock(block_hash, 0))


def collect_inv_until(peer, wanted, timeout=RELAY_TIMEOUT):
    """Reads until an "inv" names every hash of `wanted` (text); returns
    every (type, hash text) announced meanwhile."""
    seen, missing = [], set(wanted)
    while missing:
        payload, _ = peer.wait_for("inv", timeout)
        entries = parse_inv(payload)
        seen.extend(entries)
        missing -= {h for _, h in entries}
    return seen


def txids_hex(txs):
    return [t.txid_hex() for t in txs]

