#!/usr/bin/env python3
"""ZeroMQ across real nodes. A reorganisation: A's two blocks (one with a
Python transaction) lose to B's three; A's subscriber sees, for each
disconnected block, its transaction messages and D, then for each new block
its transaction messages and C, and one "hashblock" and "rawblock" for the
new tip only. A node syncing month-old blocks (mined under "-mocktime") is
in initial download: it publishes every transaction message and C but no
"hashblock" or "rawblock" until a recent block arrives."""

import time

import zmq

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, coinbase_outpoint, decode_block,
                                       mine_block, spend_with_fee)
from test_framework.node import Test, check, free_port, wait_until
from test_framework.zmq_sub import Subscriber, publisher_args, tx_messages

MONTH = 30 * 24 * 3600


class ZmqReorgTest(Test):
    time_limit = 150

    def run_test(self):
        self.context = zmq.Context()
        try:
            self.reorganisation()
            self.old_blocks()
        finally:
            self.context.destroy(linger=0)

    def isolated_node(self):
        """A listening node that connects only where a test tells it to
        (addnode onetry)."""
        port = free_port()
        node = self.node(extra_args=("-regtest", "-connect=0", "-listen=1", f"-port={port}"))
        node.p2p_port = port
        return node

    def zmq_node(self):
        """A node publishing every topic on one endpoint, and a subscriber
        there from the first message on (a fresh data directory publishes
        the genesis block during start-up, so it starts once before)."""
        node = self.isolated_node()
        node.run_started()
        address = f"tcp://127.0.0.1:{free_port()}"
        rpc = node.start_with_rpc(publisher_args(address))
        return node, rpc, self.track(Subscriber(self.context, address, node=node))

    def connect(self, rpc, to, peers):
        rpc.addnode(f"127.0.0.1:{to.p2p_port}", "onetry")
        wait_until(lambda: len(rpc.getpeerinfo()) == peers, f"{peers} peers")

    def reorganisation(self):
        a, rpc_a, sub = self.zmq_node()
        b = self.isolated_node()
        rpc_b = b.start_with_rpc()
        funding = mine_block(rpc_a)
        check(rpc_a.submitblock(funding.hex()) is None, "the funding block")
        rpc_a.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        for _ in range(101):
            sub.take_block()
        self.connect(rpc_b, a, 1)
        base = rpc_a.getbestblockhash()
        wait_until(lambda: rpc_b.getbestblockhash() == base, "B on the shared base")
        rpc_b.disconnectnode(f"127.0.0.1:{a.p2p_port}")
        wait_until(lambda: not rpc_a.getpeerinfo() and not rpc_b.getpeerinfo(), "apart")

        tx = spend_with_fee([coinbase_outpoint(funding)], funding.vtx[0].vout[0].value, 10000)
        a1 = mine_block(rpc_a, txs=[tx], coinbase_value=funding.vtx[0].vout[0].value + 10000)
        check(rpc_a.submitblock(a1.hex()) is None, "A's block with a transaction")
        rpc_a.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        check(sub.take_block()[-1][1] == a1.serialize(), "A's first block")
        a2 = decode_block(sub.take_block()[-1][1])
        check(a2.hash_hex() == rpc_a.getbestblockhash(), "A's second block")
        new = [decode_block(bytes.fromhex(rpc_b.getblock(h, 0)))
               for h in rpc_b.generatetodescriptor(3, OP_TRUE_DESCRIPTOR)]

        self.connect(rpc_b, a, 1)
        wait_until(lambda: rpc_a.getbestblockhash() == new[-1].hash_hex(), "A on B's chain")
        messages = []
        while not messages or messages[-1][0] != "rawblock":
            messages.append(sub.recv()[:2])
        while not sub.quiet(1.0):
            messages.append(sub.recv()[:2])
        # The pool takes the transaction back (hashtx, rawtx and A in a row)
        # some time after its block's disconnection.
        pooled = [("hashtx", tx.txid()[::-1]), ("rawtx", tx.serialize())]
        accepted = [i for i, m in enumerate(messages) if m[0] == "sequence" and m[1][32:33] == b"A"]
        check(len(accepted) == 1 and messages[accepted[0] - 2:accepted[0]] == pooled and
              messages[accepted[0]][1][:32] == tx.txid()[::-1],
              f"the transaction back in the pool: {[messages[i] for i in accepted]}")
        gone = messages.index(("sequence", a1.hash()[::-1] + b"D"))
        check(accepted[0] > gone, "... after its block went")
        chain_messages = messages[:accepted[0] - 2] + messages[accepted[0] + 1:]
        expected = []
        for block in (a2, a1):
            expected += tx_messages(block) + [("sequence", block.hash()[::-1] + b"D")]
        for block in new:
            expected += tx_messages(block) + [("sequence", block.hash()[::-1] + b"C")]
        tip = new[-1].hash()[::-1]
        expected += [("hashblock", tip), ("rawblock", new[-1].serialize())]
        check(chain_messages == expected,
              f"the reorganisation's messages: {[(t, b[:33].hex()) for t, b in chain_messages]}")
        for rpc, node in ((rpc_a, a), (rpc_b, b)):
            rpc.close()
            node.stop()

    def old_blocks(self):
        miner = self.isolated_node()
        rpc_m = miner.start_with_rpc([f"-mocktime={int(time.time()) - MONTH}"])
        old = [decode_block(bytes.fromhex(rpc_m.getblock(h, 0)))
               for h in rpc_m.generatetodescriptor(5, OP_TRUE_DESCRIPTOR)]
        node, rpc, sub = self.zmq_node()
        self.connect(rpc, miner, 1)
        for block in old:
            messages = [sub.recv()[:2] for _ in range(2 * len(block.vtx) + 1)]
            check(messages == tx_messages(block) + [("sequence", block.hash()[::-1] + b"C")],
                  f"old block {block.hash_hex()}: {messages}")
        check(rpc.getbestblockhash() == old[-1].hash_hex(), "synced")
        check(rpc.getblockchaininfo()["initialblockdownload"], "in initial download")
        check(sub.quiet(1.0), "no hashblock or rawblock for month-old blocks")

        # The miner's clock jumps a month ahead: its peer timeouts would end
        # the connection at a moment of their own, so the recent block goes
        # in by submitblock over no connection at all.
        rpc.disconnectnode(f"127.0.0.1:{miner.p2p_port}")
        wait_until(lambda: rpc.getpeerinfo() == [], "the miner disconnected")
        rpc_m.setmocktime(0)
        raw = rpc_m.getblock(rpc_m.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)[0], 0)
        recent = decode_block(bytes.fromhex(raw))
        check(rpc.submitblock(raw) is None, "the recent block")
        messages = [sub.recv()[:2] for _ in range(2 * len(recent.vtx) + 3)]
        display = recent.hash()[::-1]
        check(messages == tx_messages(recent) + [("sequence", display + b"C"),
                                                 ("hashblock", display),
                                                 ("rawblock", recent.serialize())],
              f"the recent block: {messages}")
        check(sub.next_counter["hashblock"] == 1, "the first hashblock of the node")
        for r, n in ((rpc, node), (rpc_m, miner)):
            r.close()
            n.stop()


if __name__ == "__main__":
    ZmqReorgTest().main()
