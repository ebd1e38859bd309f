#!/usr/bin/env python3
"""Fee filters and "mempool" requests between Python peers and a real node.
"feefilter" of -1 or 8,400,000,000,000,001 changes nothing and logs
nothing; a rate above a transaction's keeps it out of the peer's "inv"
while a richer one is announced; 0 clears the filter. "mempool" is answered
with the next trickle by one "inv" of the pool through the peer's fee and
Bloom filters; a young transaction never announced to the peer is
"notfound" before the request and served after it. Without bit 0x4 the
request disconnects a plain peer ("mempool request with bloom filters
disabled"), is ignored from a noban peer and answered to one with the
mempool permission."""

from test_framework.blocktools import spend
from test_framework.bloom import BloomFilter
from test_framework.compact import relay_peer, tx_payload
from test_framework.light_client import (collect_inv_until, expect_closed, light_peer, mine_coins,
                                         peer_id, round_trip)
from test_framework.node import RELAY_TIMEOUT, Test, check, wait_until
from test_framework.p2p import INV_TX, inv_payload, parse_inv

NOBAN_SOURCE = "127.0.0.2"
MEMPOOL_SOURCE = "127.0.0.3"
# Units per 1000 virtual bytes: the cheap transactions pay about 90,000,
# the rich ones about 1,800,000.
HIGH_RATE = 1_000_000
CHEAP_FEE = 10_000
RICH_FEE = 200_000
MAX_MONEY = 8_400_000_000_000_000


def fee_filter(rate):
    return rate.to_bytes(8, "little", signed=True)


class P2PLightMempoolTest(Test):
    time_limit = 240

    def run_test(self):
        self.node_under_test = self.node(extra_args=(
            "-regtest", "-debug=net", f"-whitelist=noban@{NOBAN_SOURCE}",
            f"-whitelist=mempool@{MEMPOOL_SOURCE}"))
        self.rpc = self.node_under_test.start_with_rpc(["-peerbloomfilters=1"])
        self.port = self.node_under_test.p2p_port
        self.coins = mine_coins(self.rpc, 6)
        self.sender = self.track(relay_peer(self.port))

        self.fee_filters()
        self.mempool_answers()
        self.rpc.stop()
        check(self.node_under_test.finish().returncode == 0, "stop")

        self.rpc = self.node_under_test.start_with_rpc(["-peerbloomfilters=0"])
        self.sender = self.track(relay_peer(self.port))
        self.without_bloom_service()
        self.rpc.stop()
        check(self.node_under_test.finish().returncode == 0, "stop")

    def log(self):
        return self.node_under_test.read_log()

    def peer(self, source=None):
        peer, _ = light_peer(self.port, source=source)
        return self.track(peer)

    def pay(self, fee):
        outpoint, value = self.coins.pop(0)
        tx = spend([outpoint], [(value - fee, None)])
        self.sender.send("tx", tx_payload(tx))
        wait_until(lambda: tx.txid_hex() in self.rpc.getrawmempool(), "pooled")
        return tx

    def fee_filter_lines(self, ident):
        return [line for line in self.log().splitlines()
                if "received: feefilter of " in line and line.endswith(f" from peer={ident}")]

    def fee_filters(self):
        peer = self.peer()
        ident = peer_id(self.rpc, peer)
        peer.send("feefilter", fee_filter(HIGH_RATE))
        wait_until(lambda: len(self.fee_filter_lines(ident)) == 1, "the filter's log line")
        for rate in (-1, MAX_MONEY + 1):
            peer.send("feefilter", fee_filter(rate))
        round_trip(peer)
        check(len(self.fee_filter_lines(ident)) == 1, "an out-of-range filter logged")

        self.cheap = self.pay(CHEAP_FEE)
        self.rich = self.pay(RICH_FEE)
        seen = collect_inv_until(peer, [self.rich.txid_hex()])
        check((INV_TX, self.cheap.txid_hex()) not in seen,
              f"announced below the filter (kept after -1 and MAX_MONEY + 1): {seen}")

        peer.send("feefilter", fee_filter(0))
        wait_until(lambda: len(self.fee_filter_lines(ident)) == 2, "the clearing line")
        self.cheap_after = self.pay(CHEAP_FEE)
        collect_inv_until(peer, [self.cheap_after.txid_hex()])

    def mempool_answer(self, peer):
        peer.send("mempool")
        payload, _ = peer.wait_for("inv", timeout=RELAY_TIMEOUT)
        entries = parse_inv(payload)
        check(len(entries) == len(set(entries)), f"repeated entries: {entries}")
        return {h for t, h in entries if t == INV_TX}

    def mempool_answers(self):
        pool = {self.cheap.txid_hex(), self.rich.txid_hex(), self.cheap_after.txid_hex()}
        check(set(self.rpc.getrawmempool()) == pool, "the pool")

        by_fee = self.peer()
        by_fee.send("feefilter", fee_filter(HIGH_RATE))
        check(self.mempool_answer(by_fee) == {self.rich.txid_hex()}, "through the fee filter")

        by_filter = self.peer()
        filt = BloomFilter.sized(4, 0.0001, tweak=3)
        filt.insert(self.cheap.txid())
        by_filter.send("filterload", filt.serialize())
        check(self.mempool_answer(by_filter) == {self.cheap.txid_hex()}, "through the Bloom filter")

        # A young transaction the peer was never told of waits for the
        # request; afterwards it is served.
        everything = self.peer()
        young = self.cheap_after.txid_hex()
        everything.send("getdata", inv_payload([(INV_TX, young)]))
        payload, _ = everything.wait_for("notfound", timeout=30)
        check(parse_inv(payload) == [(INV_TX, young)], "notfound before the request")
        check(self.mempool_answer(everything) == pool, "the whole pool")
        everything.send("getdata", inv_payload([(INV_TX, young)]))
        payload, _ = everything.wait_for("tx", timeout=30)
        check(payload == self.cheap_after.serialize(witness=False), "served after the request")

    def without_bloom_service(self):
        tx = self.pay(CHEAP_FEE)

        plain = self.peer()
        ident = peer_id(self.rpc, plain)
        plain.send("mempool")
        expect_closed(plain, "mempool without bit 0x4")
        check(f"mempool request with bloom filters disabled, disconnect peer={ident}" in self.log(),
              "the disconnection line")

        noban = self.peer(NOBAN_SOURCE)
        ident = peer_id(self.rpc, noban)
        noban.send("mempool")
        # Only an answer would name the transaction pooled before the peer
        # came; the next one is announced to it as usual.
        later = self.pay(CHEAP_FEE)
        seen = collect_inv_until(noban, [later.txid_hex()])
        check((INV_TX, tx.txid_hex()) not in seen, f"answered the noban peer: {seen}")
        check(f"disconnect peer={ident}" not in self.log(), "the noban peer")

        allowed = self.peer(MEMPOOL_SOURCE)
        check(tx.txid_hex() in self.mempool_answer(allowed), "the mempool permission")


if __name__ == "__main__":
    P2PLightMempoolTest().main()
