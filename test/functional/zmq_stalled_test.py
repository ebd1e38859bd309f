#!/usr/bin/env python3
"""A ZeroMQ subscriber that never reads, on a real node: once its share of
the publisher's queue is at the high-water mark the node drops messages for
it and goes on mining, so what it finally reads has gaps in the counters;
a second subscriber on the same endpoint, reading all along, sees every
message of every block without a gap."""

import threading

import zmq

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, decode_block, spend
from test_framework.node import Test, check, free_port, wait_until
from test_framework.zmq_sub import TOPICS, Subscriber, publisher_args

HWM = 50
# Blocks of about 95 kB each: 19 MB in all, more than the node's queue of 50
# messages and the kernel's socket buffers hold for the stalled subscriber.
BIG_BLOCKS = 100
SMALL_OUTPUTS = 2200
SMALL_VALUE = 100000
FEE = 200000
LATER_BLOCKS = 5


class ZmqStalledTest(Test):
    time_limit = 120

    def run_test(self):
        context = zmq.Context()
        try:
            self.stalled(context)
        finally:
            context.destroy(linger=0)

    def stalled(self, context):
        node = self.node()
        # A fresh data directory publishes the genesis block at start-up.
        node.run_started()
        address = f"tcp://127.0.0.1:{free_port()}"
        rpc = node.start_with_rpc(publisher_args(address) +
                                  [f"-zmqpub{t}hwm={HWM}" for t in TOPICS])
        # The stalled one keeps almost nothing in its own buffers, so the
        # node's queue for it fills.
        stalled = self.track(Subscriber(context, address, gapless=False, hwm=1, rcvbuf=4096, node=node))
        reader = self.track(Subscriber(context, address, hwm=0, node=node))

        received = []
        failure = []
        blocks = 101 + BIG_BLOCKS + LATER_BLOCKS
        # A big block's transaction: hashtx, rawtx and A from the pool, hashtx
        # and rawtx from the block.
        expected = 5 * blocks + 5 * BIG_BLOCKS

        def read_all():
            try:
                while len(received) < expected:
                    received.append(reader.recv())
            except Exception as e:  # reported by the main thread
                failure.append(e)

        thread = threading.Thread(target=read_all)
        thread.start()
        # The node's limit of 50 queued messages holds for the reader too: a
        # reader the machine starves for a moment would lose messages as the
        # stalled one does. So each step waits until the reader has what the
        # node published so far; the stalled subscriber still reads nothing.
        published = 0

        def caught_up(count):
            nonlocal published
            published += count
            wait_until(lambda: len(received) >= published or failure or not thread.is_alive(),
                       f"the reader at {published} messages", timeout=60)

        def mine_one():
            block = rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
            caught_up(5)
            return block

        hashes = []
        for _ in range(101):
            hashes += mine_one()
        for funding in hashes[:BIG_BLOCKS]:
            coinbase = decode_block(bytes.fromhex(rpc.getblock(funding, 0))).vtx[0]
            change = coinbase.vout[0].value - FEE - SMALL_VALUE * SMALL_OUTPUTS
            tx = spend([(coinbase.txid(), 0)],
                       [(SMALL_VALUE, None)] * SMALL_OUTPUTS + [(change, None)])
            rpc.sendrawtransaction(tx.hex())
            # hashtx, rawtx and A from the pool; hashtx and rawtx from the block.
            caught_up(3)
            hashes += rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
            caught_up(7)

        # The stalled subscriber wakes up: it reads what its queue kept, and
        # what the node publishes from then on. Kept messages come without a
        # pause, but a busy machine can hold the node's sending thread back
        # for a second: three quiet seconds mean the queue is drained.
        while not stalled.quiet(3.0):
            stalled.recv()
        kept = sum(len(c) for c in stalled.counters.values())
        hashes += rpc.generatetodescriptor(LATER_BLOCKS, OP_TRUE_DESCRIPTOR)
        for _ in range(5 * LATER_BLOCKS):
            stalled.recv()
        thread.join(60)
        check(not thread.is_alive() and not failure, f"the reader: {failure}")
        check(rpc.getblockcount() == blocks, "mining went on")
        # Every counter from 0 without a gap (the reader checks as it goes)
        # and every block's hashblock in order.
        counts = {t: blocks for t in TOPICS}
        counts.update(hashtx=blocks + 2 * BIG_BLOCKS, rawtx=blocks + 2 * BIG_BLOCKS,
                      sequence=blocks + BIG_BLOCKS)
        check(reader.next_counter == counts, f"{reader.next_counter}")
        check([b.hex() for t, b, _ in received if t == "hashblock"] == hashes, "every block")

        check(0 < kept < expected - 5 * LATER_BLOCKS, f"the stalled subscriber kept {kept}")
        check(stalled.quiet(), "nothing more for the stalled subscriber")
        for topic, numbers in stalled.counters.items():
            check(numbers[0] == 0 and numbers == sorted(numbers), f"{topic}: {numbers}")
            check(numbers[-LATER_BLOCKS:] == list(range(reader.next_counter[topic] - LATER_BLOCKS,
                                                        reader.next_counter[topic])),
                  f"{topic}: the later blocks' counters {numbers[-LATER_BLOCKS:]}")
            check(numbers != list(range(len(numbers))), f"{topic}: no gap in {numbers}")
        rpc.close()
        check(node.stop().returncode == 0, "stop")


if __name__ == "__main__":
    ZmqStalledTest().main()
