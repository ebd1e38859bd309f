#!/usr/bin/env python3
"""Light-client requests against a real node's upload target. With
"-maxuploadtarget=1" the reserve for historical blocks exceeds the target
from the start: a filtered-block request disconnects a peer even for the
tip ("historical block serving limit reached") unless it has the download
permission, which gets its "merkleblock"; plain blocks of the tip are still
served. Once those have used up the target, "mempool" disconnects a plain
peer ("mempool request with bandwidth limit reached"), leaves a noban peer
connected and unanswered, and is answered to a peer with the mempool
permission."""

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, spend
from test_framework.bloom import BloomFilter, proven_matches
from test_framework.compact import relay_peer, tx_payload
from test_framework.light_client import (collect_inv_until, expect_closed, light_peer,
                                         mine_coins, peer_id)
from test_framework.node import RELAY_TIMEOUT, Test, check, wait_until
from test_framework.p2p import (INV_FILTERED_BLOCK, INV_TX, INV_WITNESS_BLOCK, inv_payload,
                                parse_inv)

NOBAN_SOURCE = "127.0.0.2"
MEMPOOL_SOURCE = "127.0.0.3"
DOWNLOAD_SOURCE = "127.0.0.4"
FEE = 10000
BATCH = 2000


class P2PLightUploadTest(Test):
    time_limit = 240

    def run_test(self):
        self.upload_node = self.node(extra_args=(
            "-regtest", "-debug=net", "-peerbloomfilters=1", "-maxuploadtarget=1",
            f"-whitelist=noban@{NOBAN_SOURCE}", f"-whitelist=mempool@{MEMPOOL_SOURCE}",
            f"-whitelist=download@{DOWNLOAD_SOURCE}"))
        self.rpc = self.upload_node.start_with_rpc()
        self.port = self.upload_node.p2p_port
        self.coins = mine_coins(self.rpc, 2)
        self.tip = self.rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)[0]

        self.filtered_blocks()
        self.mempool_requests()
        self.rpc.stop()
        check(self.upload_node.finish().returncode == 0, "stop")

    def log(self):
        return self.upload_node.read_log()

    def peer(self, source=None):
        peer, _ = light_peer(self.port, source=source)
        return self.track(peer)

    def filtered_blocks(self):
        check(not self.rpc.getnettotals()["uploadtarget"]["serve_historical_blocks"],
              "the historical reserve exceeds the target")
        everything = BloomFilter.sized(1, 0.5).serialize()  # the empty filter matches all
        for source, served in ((None, False), (DOWNLOAD_SOURCE, True)):
            peer = self.peer(source)
            ident = peer_id(self.rpc, peer)
            peer.send("filterload", everything)
            peer.send("getdata", inv_payload([(INV_FILTERED_BLOCK, self.tip)]))
            line = f"historical block serving limit reached, disconnect peer={ident}"
            if served:
                payload, _ = peer.wait_for("merkleblock", timeout=30)
                check(proven_matches(payload) is not None, "the download peer's merkleblock")
                check(line not in self.log(), "the download peer was disconnected")
            else:
                expect_closed(peer, "a filtered block over the historical limit")
                check(line in self.log(), "the historical limit's line")

    def mempool_requests(self):
        # Recent blocks still go out: ask for the tip until the target is used.
        reader = self.peer()
        while not self.rpc.getnettotals()["uploadtarget"]["target_reached"]:
            reader.send("getdata", inv_payload([(INV_WITNESS_BLOCK, self.tip)] * BATCH))
            for _ in range(BATCH):
                reader.wait_for("block", timeout=60)
        sender = self.track(relay_peer(self.port))
        outpoint, value = self.coins.pop(0)
        pooled = spend([outpoint], [(value - FEE, None)])
        sender.send("tx", tx_payload(pooled))
        wait_until(lambda: pooled.txid_hex() in self.rpc.getrawmempool(), "pooled")

        plain = self.peer()
        ident = peer_id(self.rpc, plain)
        plain.send("mempool")
        expect_closed(plain, "mempool over the upload target")
        line = f"mempool request with bandwidth limit reached, disconnect peer={ident}"
        check(line in self.log(), "the bandwidth line")

        noban = self.peer(NOBAN_SOURCE)
        ident = peer_id(self.rpc, noban)
        noban.send("mempool")
        outpoint, value = self.coins.pop(0)
        later = spend([outpoint], [(value - FEE, None)])
        sender.send("tx", tx_payload(later))
        seen = collect_inv_until(noban, [later.txid_hex()])
        check((INV_TX, pooled.txid_hex()) not in seen, f"answered the noban peer: {seen}")
        check(f"disconnect peer={ident}" not in self.log(), "the noban peer")

        allowed = self.peer(MEMPOOL_SOURCE)
        allowed.send("mempool")
        payload, _ = allowed.wait_for("inv", timeout=RELAY_TIMEOUT)
        check({h for _, h in parse_inv(payload)} == {pooled.txid_hex(), later.txid_hex()},
              "the mempool permission's answer")


if __name__ == "__main__":
    P2PLightUploadTest().main()
