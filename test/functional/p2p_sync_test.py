#!/usr/bin/env python3
"""Three regtest nodes on loopback sync a chain: A mines 500 blocks across
the extension block's activation at height 432, B (with "-addnode" of A)
synchronises headers and then blocks, C synchronises from B, all three give
one best block hash, and a new block of A reaches C by announcement. A
Python peer then checks what A serves:
"getheaders" answers (a locator of 101 hashes answered, 102 disconnected,
a stop hash honoured), "getblocks" with its 500 entries and the inv of the
tip after the continue block, and three block items answered in order,
the complete form with its extension block."""

from test_framework.descriptors import descsum_create
from test_framework.node import Test, check, wait_until
from test_framework import p2p


def connected(rpc, count=1):
    peers = rpc.getpeerinfo()
    return len(peers) >= count and all(p["version"] for p in peers)


class P2PSyncTest(Test):
    time_limit = 280

    def run_test(self):
        a, b, c = self.node(), self.node(), self.node()
        rpc_a = a.start_with_rpc()
        script = descsum_create("raw(51)")
        hashes = []
        for _ in range(5):
            hashes += rpc_a.generatetodescriptor(100, script)
        check(rpc_a.getblockcount() == 500, "A mined 500 blocks")
        tip = rpc_a.getbestblockhash()

        rpc_b = b.start_with_rpc([f"-addnode=127.0.0.1:{a.p2p_port}"])
        wait_until(lambda: rpc_b.getbestblockhash() == tip, "B reaches A's tip", timeout=120)
        rpc_c = c.start_with_rpc([f"-addnode=127.0.0.1:{b.p2p_port}"])
        wait_until(lambda: rpc_c.getbestblockhash() == tip, "C reaches B's tip", timeout=120)
        check(len({rpc.getbestblockhash() for rpc in (rpc_a, rpc_b, rpc_c)}) == 1, "one tip")

        # A new block reaches both by announcement.
        new_tip = rpc_a.generatetodescriptor(1, script)[0]
        wait_until(lambda: rpc_c.getbestblockhash() == new_tip, "announced block relayed")
        hashes.append(new_tip)

        self.check_serving(a, hashes)

        for rpc, node in ((rpc_a, a), (rpc_b, b), (rpc_c, c)):
            rpc.close()
            check(node.stop().returncode == 0, "stopped")

    def peer(self, node):
        conn = self.track(p2p.P2PConnection.connect("127.0.0.1", node.p2p_port))
        conn.handshake()
        return conn

    def check_serving(self, a, hashes):
        conn = self.peer(a)
        # 101 locator hashes (unknown ones, then the first block) are
        # answered; the stop hash ends the answer after three headers.
        locator = ["77" * 32] * 100 + [hashes[0]]
        conn.send("getheaders", p2p.locator_payload(locator, hashes[3]))
        payload, _ = conn.wait_for("headers")
        got = [p2p.block_hash(h) for h in p2p.parse_headers(payload)]
        check(got == hashes[1:4], f"headers after the fork up to the stop: {got}")

        # getblocks: 500 entries, then the continue block brings the tip.
        conn.send("getblocks", p2p.locator_payload([hashes[0]]))
        payload, _ = conn.wait_for("inv")
        items = p2p.parse_inv(payload)
        check(items == [(p2p.INV_BLOCK, h) for h in hashes[1:501]], f"{len(items)} entries")
        conn.send("getdata", p2p.inv_payload([(p2p.INV_BLOCK, hashes[500])]))
        payload, _ = conn.wait_for("block")
        check(p2p.parse_block(payload)["hash"] == hashes[500], "continue block served")
        payload, _ = conn.wait_for("inv")
        check(p2p.parse_inv(payload) == [(p2p.INV_BLOCK, hashes[-1])], "tip announced after it")

        # Three block items are answered in their order; past the
        # activation the complete form carries the extension block, which
        # the witness form leaves out.
        wanted = [(p2p.INV_BLOCK, hashes[10]), (p2p.INV_WITNESS_BLOCK, hashes[480]),
                  (p2p.INV_MWEB_BLOCK, hashes[480])]
        conn.send("getdata", p2p.inv_payload(wanted))
        served = []
        for _ in wanted:
            payload, _ = conn.wait_for("block")
            served.append(payload)
        check([p2p.parse_block(p)["hash"] for p in served] == [h for _, h in wanted], "in order")
        check(len(served[2]) > len(served[1]), "the complete form carries the extension block")

        # A locator of 102 hashes costs the connection.
        conn.send("getheaders", p2p.locator_payload(["77" * 32] * 102))
        check(conn.is_closed(), "disconnected for 102 locator hashes")


if __name__ == "__main__":
    P2PSyncTest().main()
