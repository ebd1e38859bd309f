#!/usr/bin/env python3
"""Hostile peers against a real node that keeps syncing with an honest one.
A mines 2,000 blocks across the extension block's activation; B
("-addnode" of A) is the node under attack. Each row of the table is one
misbehaviour sent by a fresh Python peer of B: the score it costs (read
from getpeerinfo for the peers that stay, from the "Misbehaving" line for
all), and whether B drops the peer; the limits themselves cost nothing.
Meanwhile A keeps relaying to B: a transaction sent to A before the table
reaches B's pool, and afterwards a new block of A reaches B.

A third node S syncs from a Python peer that announces A's 2,000 headers
and never sends the blocks it is asked for, and from A: the silent peer
holds 16 blocks at the start of the window, is marked stalling once A has
filled the rest of it, is dropped two seconds later, and S reaches A's
tip."""

import os

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, OP_TRUE_SCRIPT, SEQUENCE_FINAL, Tx,
                                       TxIn, TxOut, block_from_hex, block_from_template,
                                       bits_to_target, coinbase_outpoint, get_template, pow_hash,
                                       solve, spend_with_fee)
from test_framework.compact import (compact_block, getblocktxn_payload, relay_peer,
                                    send_short_blocktxn, tx_payload)
from test_framework.node import Test, check, wait_until
from test_framework import p2p

FEE = 10000
CHAIN_LENGTH = 2000
HOGEX_SCRIPT = bytes([0x58, 0x20]) + bytes(32)


def local_address(peer):
    host, port = peer.sock.getsockname()
    return f"{host}:{port}"


class P2PHostilePeersTest(Test):
    time_limit = 280

    def run_test(self):
        # B offers Bloom filters, so that their misbehaviours are scored.
        args = ("-regtest", "-debug=net", "-deprecatedrpc=banscore", "-peerbloomfilters=1")
        a, b, s = (self.node(extra_args=args) for _ in range(3))
        self.a, self.b = a, b
        self.rpc_a = a.start_with_rpc()
        for _ in range(CHAIN_LENGTH // 500):
            self.rpc_a.generatetodescriptor(500, OP_TRUE_DESCRIPTOR)
        self.tip = self.rpc_a.getbestblockhash()
        self.headers = self.chain_headers()
        check(len(self.headers) == CHAIN_LENGTH, "A's headers")

        self.rpc_b = b.start_with_rpc([f"-addnode=127.0.0.1:{a.p2p_port}"])
        self.stalling_peer_is_dropped(s)
        wait_until(lambda: self.rpc_b.getbestblockhash() == self.tip, "B on A's tip", timeout=120)

        self.coins = [self.coinbase(height) for height in range(1, 12)]
        # Relayed from A to B while the table runs.
        sender = self.track(relay_peer(a.p2p_port, wtxid=True))
        honest_tx = self.spend()
        sender.send("tx", tx_payload(honest_tx))
        self.hostile_table()
        self.honest_relay_went_on(honest_tx)

        for rpc, node in ((self.rpc_a, a), (self.rpc_b, b)):
            rpc.close()
            check(node.stop().returncode == 0, "stopped")

    # --- Helpers ---------------------------------------------------------

    def chain_headers(self):
        """A's headers above genesis, through one "getheaders"."""
        with p2p.P2PConnection.connect("127.0.0.1", self.a.p2p_port) as conn:
            conn.handshake()
            conn.send("getheaders", p2p.locator_payload([self.rpc_a.getblockhash(0)]))
            payload, _ = conn.wait_for("headers", timeout=30)
        return p2p.parse_headers(payload)

    def coinbase(self, height):
        block = block_from_hex(self.rpc_a.getblock(self.rpc_a.getblockhash(height), 0))
        return coinbase_outpoint(block), block.vtx[0].vout[0].value

    def spend(self):
        outpoint, value = self.coins.pop(0)
        return spend_with_fee([outpoint], value, FEE)

    def new_block(self, txs):
        """A solved block on B's tip that nobody has: a valid header."""
        return solve(block_from_template(get_template(self.rpc_b), txs=txs, extra=os.urandom(4)))

    def peer_id(self, rpc, address):
        for info in rpc.getpeerinfo():
            if info["addr"] == address:
                return info["id"], info.get("banscore")
        return None, None

    # --- The silent peer -------------------------------------------------

    def stalling_peer_is_dropped(self, s):
        with p2p.P2PListener() as listener:
            rpc_s = s.start_with_rpc([f"-addnode=127.0.0.1:{listener.port}"])
            silent = self.track(listener.accept())
            silent.wait_for("version", timeout=30)
            silent.send("version", p2p.version_payload(start_height=CHAIN_LENGTH))
            silent.send("verack")
            silent.wait_for("verack")
            silent.wait_for("getheaders", timeout=30)
            silent.send("headers", p2p.headers_payload(self.headers))
            payload, _ = silent.wait_for("getdata", timeout=30)
            asked = p2p.parse_inv(payload)
            first = [p2p.block_hash(h) for h in self.headers[:16]]
            check(asked == [(p2p.INV_MWEB_BLOCK, h) for h in first],
                  f"asked the silent peer for {len(asked)} blocks")
            silent_id = rpc_s.getpeerinfo()[0]["id"]

            rpc_s.addnode(f"127.0.0.1:{self.a.p2p_port}", "onetry")
            check(silent.is_closed(timeout=120), "the stalling peer was kept")
            log = s.read_log()
            check(f"Stall started peer={silent_id}\n" in log, "the stall mark")
            check(f"Peer={silent_id} is stalling block download, disconnecting\n" in log,
                  "the stall disconnection")
            wait_until(lambda: rpc_s.getbestblockhash() == self.tip, "S on A's tip", timeout=120)
        rpc_s.close()
        check(s.stop().returncode == 0, "S stopped")

    # --- The table -------------------------------------------------------

    def hostile_table(self):
        tip_header = bytes.fromhex(self.rpc_b.getblock(self.tip, 0)[:160])
        fields = p2p.header_fields(tip_header)
        high_hash = None
        for nonce in range(1000):
            candidate = p2p.build_header(fields["version"], self.tip, "33" * 32,
                                         fields["time"] + 1, fields["bits"], nonce)
            if int.from_bytes(pow_hash(candidate), "little") > bits_to_target(fields["bits"]):
                high_hash = candidate
                break
        broken = bytearray(self.headers[1])
        broken[4:36] = bytes.fromhex("12" * 32)
        unknown_block = [(p2p.INV_BLOCK, "55" * 32)]

        def unconnecting(count):
            def send(peer):
                for _ in range(count):
                    header = bytearray(self.headers[5])
                    header[4:36] = os.urandom(32)
                    peer.send("headers", p2p.headers_payload([bytes(header)]))
            return send

        def empty_compact(peer):
            compact = compact_block(self.new_block([self.spend()]))
            compact.prefilled, compact.short_ids = [], []
            peer.send("cmpctblock", compact.serialize())

        def bad_prefilled(peer):
            compact = compact_block(self.new_block([self.spend()]))
            # The last one (the integrating transaction) beyond any slot.
            position, tx = compact.prefilled[-1]
            compact.prefilled[-1] = (position + 5, tx)
            peer.send("cmpctblock", compact.serialize())

        def wrong_count(peer):
            txs = [self.spend(), self.spend()]
            send_short_blocktxn(peer, self.new_block(txs), txs)

        def getblocktxn_past_the_end(peer):
            count = len(self.rpc_b.getblock(self.tip)["tx"])
            peer.send("getblocktxn", getblocktxn_payload(p2p.hex_to_hash(self.tip), [0, count]))

        def integrating_as_tx(peer):
            outpoint, value = self.coins.pop(0)
            hogex = Tx([TxIn(outpoint[0], outpoint[1], b"", SEQUENCE_FINAL, [OP_TRUE_SCRIPT])],
                       [TxOut(value - FEE, HOGEX_SCRIPT)], hogex=True)
            peer.send("tx", tx_payload(hogex))

        def send(command, payload):
            return lambda peer: peer.send(command, payload)

        addresses = [("1.2.%d.%d" % (i // 250, i % 250), 8333, 1, 1700000000)
                     for i in range(1001)]
        # A filter's bytes, hash function count, tweak and flags.
        too_large_filter = p2p.compact_size(36001) + bytes(36001) + bytes(9)

        # (name, what the peer sends, points, message of the Misbehaving
        # line or None for an empty one); the peers are through the
        # handshake unless the name says otherwise.
        rows = [
            ("inv of 50,001", send("inv", p2p.inv_payload(unknown_block * 50001)), 20,
             "inv message size = 50001"),
            ("inv of 50,000", send("inv", p2p.inv_payload(unknown_block * 50000)), 0, None),
            ("getdata of 50,001", send("getdata", p2p.inv_payload(unknown_block * 50001)), 20,
             "getdata message size = 50001"),
            ("getdata of 50,000", send("getdata", p2p.inv_payload(unknown_block * 50000)), 0,
             None),
            ("headers of 2,001", send("headers", p2p.headers_payload(self.headers +
                                                                     self.headers[:1])), 20,
             "headers message size = 2001"),
            ("headers of 2,000", send("headers", p2p.headers_payload(self.headers)), 0, None),
            ("non-continuous headers",
             send("headers", p2p.headers_payload([self.headers[0], bytes(broken)])), 20,
             "non-continuous headers sequence"),
            ("nine unconnecting headers", unconnecting(9), 0, None),
            ("ten unconnecting headers", unconnecting(10), 20, "10 non-connecting headers"),
            ("high-hash header", send("headers", p2p.headers_payload([high_hash])), 100,
             "invalid header received"),
            ("compact block without transactions", empty_compact, 100, "invalid compact block"),
            ("bad prefilled position", bad_prefilled, 100, "invalid compact block"),
            ("blocktxn of the wrong count", wrong_count, 100,
             "invalid compact block/non-matching block transactions"),
            ("getblocktxn position past the block", getblocktxn_past_the_end, 100,
             "getblocktxn with out-of-bounds tx indices"),
            ("integrating transaction as tx", integrating_as_tx, 100, None),
            ("second version", send("version", p2p.version_payload()), 1,
             "redundant version message"),
            ("ping before the handshake", send("ping", b"\x01" * 8), 1,
             "non-version message before version handshake"),
            ("addr of 1,001", send("addr", p2p.addr_payload(addresses)), 20,
             "addr message size = 1001"),
            ("addr of 1,000", send("addr", p2p.addr_payload(addresses[:1000])), 0, None),
            ("filterload of 36,001 bytes", send("filterload", too_large_filter), 100,
             "too-large bloom filter"),
            ("filteradd without a filter", send("filteradd", p2p.compact_size(1) + b"\x01"), 100,
             "bad filteradd message"),
        ]
        for name, act, points, message in rows:
            if "before the handshake" in name:
                peer = self.track(p2p.P2PConnection.connect("127.0.0.1", self.b.p2p_port))
                wait_until(lambda: self.peer_id(self.rpc_b, local_address(peer))[0] is not None,
                           f"{name}: B lists the peer")
            else:
                peer = self.track(relay_peer(self.b.p2p_port, wtxid=True, compact_version=3))
            peer_id, _ = self.peer_id(self.rpc_b, local_address(peer))
            check(peer_id is not None, f"{name}: B lists the peer")
            mark = len(self.b.read_log())
            act(peer)
            if points >= 100:
                check(peer.is_closed(timeout=30), f"{name}: the peer was kept")
            elif "before the handshake" in name:
                # No pong before the handshake: the line is the sign.
                wait_until(lambda: f"Misbehaving: peer={peer_id} " in self.b.read_log()[mark:],
                           f"{name}: scored")
            else:
                peer.send("ping", b"\x09" * 8)
                peer.wait_for("pong", timeout=60)
                _, score = self.peer_id(self.rpc_b, local_address(peer))
                check(score == points, f"{name}: scored {score}")
            log = self.b.read_log()[mark:]
            if points:
                threshold = " DISCOURAGE THRESHOLD EXCEEDED" if points >= 100 else ""
                suffix = f": {message}" if message else ""
                line = f"Misbehaving: peer={peer_id} (0 -> {points}){threshold}{suffix}\n"
                check(line in log, f"{name}: no line {line!r}")
            else:
                check(f"Misbehaving: peer={peer_id} " not in log, f"{name}: scored")
            peer.close()
            check(self.rpc_b.getblockcount() >= CHAIN_LENGTH, "B is up")

    def honest_relay_went_on(self, tx):
        check(any(p["addr"] == f"127.0.0.1:{self.a.p2p_port}" for p in self.rpc_b.getpeerinfo()),
              "B lost A")
        wait_until(lambda: tx.txid_hex() in self.rpc_b.getrawmempool(), "the transaction on B",
                   timeout=90)
        new_tip = self.rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)[0]
        wait_until(lambda: self.rpc_b.getbestblockhash() == new_tip, "the new block on B")
        check(tx.txid_hex() in self.rpc_b.getblock(new_tip)["tx"], "the block holds it")

if __name__ == "__main__":
    P2PHostilePeersTest().main()
