#!/usr/bin/env python3
"""All five ZeroMQ topics of a real node on one endpoint. Per block, "hashtx"
and "rawtx" for each transaction in block order (the integrating
transaction last once the extension block is active), then "sequence" C,
then "hashblock" and "rawblock"; the rawblock body is the block a P2P peer
gets for a witness and extension-block getdata, rawtx the transaction as a
peer relayed it. A relayed transaction gives hashtx, rawtx and A with the
pool sequence; its replacement R then A; mining it gives no R. Under
"-rpcserialversion" 1 a block's extension block is left out, under 0 every
rawtx body hashes to its txid, and a transaction without witness is the
same under 0, 1 and 2."""

import zmq

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, OP_TRUE_SCRIPT, SEQUENCE_FINAL, Tx,
                                       TxIn, TxOut, coinbase_outpoint, decode_block,
                                       get_template, mine_block, spend)
from test_framework.compact import (MSG_BLOCK, MSG_MWEB_FLAG, MSG_WITNESS_FLAG, relay_peer,
                                    tx_payload)
from test_framework.node import Test, check, free_port
from test_framework.p2p import hash256, inv_payload
from test_framework.zmq_sub import (TOPICS, Subscriber, publisher_args, sequence_fields,
                                    tx_messages)

EXTENSION_HEIGHT = 432
REPLACEABLE = SEQUENCE_FINAL - 2


def expected_block_messages(block, serialize=lambda tx: tx.serialize(), raw=None):
    display = block.hash()[::-1]
    return tx_messages(block, serialize) + [("sequence", display + b"C"), ("hashblock", display),
                                            ("rawblock", raw)]


class ZmqNotificationsTest(Test):
    time_limit = 150

    def run_test(self):
        self.context = zmq.Context()
        try:
            self.body()
        finally:
            self.context.destroy(linger=0)

    def start(self, node, more=()):
        self.address = f"tcp://127.0.0.1:{free_port()}"
        rpc = node.start_with_rpc(publisher_args(self.address) + list(more))
        sub = self.track(Subscriber(self.context, self.address, node=node))
        return rpc, sub

    def mined(self, rpc, sub, count):
        """Mines count blocks and checks each one's messages; the blocks."""
        hashes = rpc.generatetodescriptor(count, OP_TRUE_DESCRIPTOR)
        blocks = []
        for expected_hash in hashes:
            messages = sub.take_block()
            block = decode_block(messages[-1][1])
            check(block.hash_hex() == expected_hash, f"block {block.hash_hex()} != {expected_hash}")
            check(messages == expected_block_messages(block, raw=messages[-1][1]),
                  f"messages of block {expected_hash}")
            blocks.append(block)
        check(messages[-2][1] == bytes.fromhex(rpc.getbestblockhash()), "hashblock as displayed")
        return blocks

    def body(self):
        node = self.node()
        # A fresh data directory connects (and publishes) the genesis block
        # at start-up, before any subscriber can be there.
        node.run_started()
        rpc, sub = self.start(node, ["-mempoolreplacement=1"])
        blocks = self.mined(rpc, sub, 101)
        # One coinbase per block: every topic counted 101 messages from 0.
        check(sub.next_counter == {t: 101 for t in TOPICS}, f"counters {sub.next_counter}")

        self.pool(rpc, sub, blocks[0], node.p2p_port)

        # Up to and past the extension block's activation: the integrating
        # transaction comes last.
        self.mined(rpc, sub, EXTENSION_HEIGHT - 1 - rpc.getblockcount())
        active = self.mined(rpc, sub, 2)
        for block in active:
            check(block.vtx[-1].hogex and block.mweb, "an integrating transaction and its block")
            self.check_getdata(node.p2p_port, block, sub_raw=block.serialize())

        legacy_block = self.legacy_block(rpc, sub, blocks[1])
        rpc.close()
        sub.close()
        node.stop()
        self.serial_versions(node, legacy_block)

    def check_getdata(self, port, block, sub_raw):
        peer = self.track(relay_peer(port))
        peer.send("getdata", inv_payload(
            [(MSG_BLOCK | MSG_WITNESS_FLAG | MSG_MWEB_FLAG, block.hash_hex())]))
        payload, _ = peer.wait_for("block", timeout=30)
        check(payload == sub_raw, f"rawblock of {block.hash_hex()} is the block a peer gets")
        peer.close()

    def pool(self, rpc, sub, funding, port):
        peer = self.track(relay_peer(port))
        outpoint, value = coinbase_outpoint(funding), funding.vtx[0].vout[0].value
        first = spend([outpoint], [(value - 10000, None)], sequence=REPLACEABLE)
        before = rpc.getrawmempool(False, True)["mempool_sequence"]
        peer.send("tx", tx_payload(first))
        messages = [sub.recv()[:2] for _ in range(3)]
        check(messages == [("hashtx", first.txid()[::-1]), ("rawtx", first.serialize()),
                           ("sequence", first.txid()[::-1] + b"A" + before.to_bytes(8, "little"))],
              f"accepted: {messages}")

        second = spend([outpoint], [(value - 50000, None)], sequence=REPLACEABLE)
        peer.send("tx", tx_payload(second))
        messages = [sub.recv()[:2] for _ in range(4)]
        topics = [(t, sequence_fields(b)[:2] if t == "sequence" else b) for t, b in messages]
        check(sorted(topics, key=lambda m: m[0]) == sorted(
            [("hashtx", second.txid()[::-1]), ("rawtx", second.serialize()),
             ("sequence", (first.txid_hex(), "R")), ("sequence", (second.txid_hex(), "A"))],
            key=lambda m: m[0]), f"replaced: {messages}")
        labels = [sequence_fields(b) for t, b in messages if t == "sequence"]
        check([label for _, label, _ in labels] == ["R", "A"], f"R before A: {labels}")
        check(labels[0][2] == before + 1 and labels[1][2] == before + 2,
              f"pool sequences {labels} after {before}")
        check(rpc.getrawmempool(False, True)["mempool_sequence"] == before + 3,
              "the pool's own counter")

        # Mining the replacement removes it from the pool without an R.
        block, = self.mined(rpc, sub, 1)
        check([tx.txid() for tx in block.vtx[1:]] == [second.txid()], "the replacement mined")
        check(sub.quiet(), "nothing after the block")
        self.check_getdata(port, block, sub_raw=block.serialize())
        peer.close()

    def legacy_block(self, rpc, sub, funding):
        """A block whose second transaction carries no witness: its first
        pays a bare OP_TRUE, spent with an empty unlocking script."""
        tmpl = get_template(rpc)
        value = funding.vtx[0].vout[0].value
        pay = spend([coinbase_outpoint(funding)], [(value, OP_TRUE_SCRIPT)])
        plain = Tx([TxIn(pay.txid(), 0, b"", SEQUENCE_FINAL)], [TxOut(value, OP_TRUE_SCRIPT)])
        block = mine_block(tmpl, txs=[pay, plain])
        check(rpc.submitblock(block.hex()) is None, "the block with a plain transaction")
        messages = sub.take_block()
        check(messages == expected_block_messages(block, raw=block.serialize()), "its messages")
        self.plain = plain
        return block

    def serial_versions(self, node, block):
        """The tip's block again (invalidated and reconsidered) under each
        serialisation version."""
        plain_bodies = set()
        for version in ("0", "1", "2"):
            rpc, sub = self.start(node, [f"-rpcserialversion={version}"])
            if version == "0":
                serialize = lambda tx: tx.serialize(witness=False, extension=False)
            elif version == "1":
                serialize = lambda tx: tx.serialize(extension=False)
            else:
                serialize = lambda tx: tx.serialize()
            rpc.invalidateblock(block.hash_hex())
            disconnected = []
            while not disconnected or disconnected[-1][0] != "sequence":
                disconnected.append(sub.recv()[:2])
            check(disconnected == tx_messages(block, serialize) +
                  [("sequence", block.hash()[::-1] + b"D")], f"disconnected under {version}")
            rpc.reconsiderblock(block.hash_hex())
            messages = sub.take_block()
            raw = messages[-1][1]
            pairs = list(zip(messages[0:2 * len(block.vtx):2], messages[1:2 * len(block.vtx):2]))
            if version == "0":
                for (_, txid), (_, body) in pairs:
                    check(hash256(body)[::-1] == txid, "a rawtx body hashes to its txid")
            expected_raw = (block.serialize() if version == "2" else block.header() +
                            bytes([len(block.vtx)]) + b"".join(serialize(tx) for tx in block.vtx))
            check(raw == expected_raw, f"rawblock under {version}")
            if version == "1":
                check(block.mweb and raw.endswith(serialize(block.vtx[-1])),
                      "ends after the last transaction")
            check(messages == expected_block_messages(block, serialize, raw=expected_raw),
                  f"messages under {version}")
            bodies = dict((txid, body) for (_, txid), (_, body) in pairs)
            plain_bodies.add(bodies[self.plain.txid()[::-1]])
            rpc.close()
            sub.close()
            node.stop()
        check(plain_bodies == {self.plain.serialize()}, "the plain transaction under 0, 1, 2")


if __name__ == "__main__":
    ZmqNotificationsTest().main()
