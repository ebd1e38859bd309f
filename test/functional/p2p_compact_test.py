#!/usr/bin/env python3
"""Compact blocks between a Python peer and a real node. Blocks solved in
Python on the node's templates are sent as "cmpctblock": one whose
transactions the node holds is rebuilt at once ("Successfully
reconstructed block ... and 0 txn requested", which also shows that the
framework's short ids are the node's); one with transactions the node never
saw makes it ask for positions 1, 2 and 5 as differences 1, 0, 2 and
completes from "blocktxn". Past the extension block's activation a
version-3 peer's compact block carries the extension block and is rebuilt,
while a version-2 peer's is left to a full download. The node answers
"getblocktxn" with the integrating transaction in its extension-block form
only for version 3. 65,536 entries fail to read with "indexes overflowed 16
bits" and cost nothing; a bad prefilled position, a compact block with no
transactions, "blocktxn" with the wrong count and a "getblocktxn" position
past the block each disconnect the peer."""

from test_framework.blocktools import (COIN, OP_TRUE_DESCRIPTOR, block_from_template,
                                       coinbase_outpoint, get_template, mine_block, solve,
                                       spend_with_fee)
from test_framework.compact import (blocktxn_payload, compact_block, getblocktxn_payload,
                                    parse_blocktxn, parse_getblocktxn, relay_peer,
                                    send_short_blocktxn, tx_payload)
from test_framework.node import Test, check, free_port, wait_until

EXTENSION_HEIGHT = 432
FEE = 10000


class P2PCompactTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-debug=cmpctblock", "-debug=net"))
        self.node_under_test = node
        rpc_port = free_port()
        node.start(["-server", f"-rpcport={rpc_port}"])
        self.rpc = node.rpc(rpc_port)
        node.wait_for_rpc(self.rpc)
        self.port = node.p2p_port

        # Coinbases the tests can spend, from blocks mined here.
        self.coins = []
        for _ in range(110):
            block = mine_block(self.rpc)
            check(self.rpc.submitblock(block.hex()) is None, "a Python block")
            self.coins.append((coinbase_outpoint(block), block.vtx[0].vout[0].value))
        self.peer = self.compact_peer(3)

        self.reconstruct_from_pool()
        self.missing_positions()
        self.read_limits()
        self.hostile_messages()
        self.extension_block()
        self.rpc.stop()
        check(node.finish().returncode == 0, "stop")

    def compact_peer(self, version):
        return self.track(relay_peer(self.port, wtxid=True, compact_version=version))

    def spend(self):
        outpoint, value = self.coins.pop(0)
        return spend_with_fee([outpoint], value, FEE)

    def submit_to_pool(self, tx):
        self.peer.send("tx", tx_payload(tx))
        wait_until(lambda: tx.txid_hex() in [t["txid"] for t in
                                             get_template(self.rpc)["transactions"]],
                   "the transaction reached the pool")

    def block_with(self, txs):
        return solve(block_from_template(get_template(self.rpc), txs=txs))

    def log_has(self, text):
        return text in self.node_under_test.read_log()

    def reconstruct_from_pool(self):
        tx = self.spend()
        self.submit_to_pool(tx)
        block = mine_block(self.rpc)
        check(len(block.vtx) == 2, "the template took the pooled transaction")
        self.peer.send("cmpctblock", compact_block(block).serialize())
        wait_until(lambda: self.rpc.getbestblockhash() == block.hash_hex(), "rebuilt block")
        check(self.log_has(f"Successfully reconstructed block {block.hash_hex()} with 1 txn "
                           f"prefilled, 1 txn from mempool (incl at least 0 from extra pool) "
                           f"and 0 txn requested"), "the reconstruction line")

    def missing_positions(self):
        txs = [self.spend() for _ in range(5)]
        for i in (2, 3):
            self.submit_to_pool(txs[i])
        block = self.block_with(txs)
        self.peer.send("cmpctblock", compact_block(block).serialize())
        payload, _ = self.peer.wait_for("getblocktxn")
        block_hash, positions = parse_getblocktxn(payload)
        check(block_hash == block.hash() and positions == [1, 2, 5], f"asked for {positions}")
        check(payload[32:] == bytes([3, 1, 0, 2]), "positions as differences")
        self.peer.send("blocktxn", blocktxn_payload(block.hash(), [txs[0], txs[1], txs[4]]))
        wait_until(lambda: self.rpc.getbestblockhash() == block.hash_hex(), "completed block")
        check(self.log_has("and 3 txn requested"), "the completion line")

    def read_limits(self):
        block = mine_block(self.rpc)
        compact = compact_block(block)
        compact.short_ids = list(range(65535))
        self.peer.send("cmpctblock", compact.serialize())
        wait_until(lambda: self.log_has("indexes overflowed 16 bits"), "the read failure")
        self.peer.send("ping", b"\x01" * 8)
        self.peer.wait_for("pong")

    def hostile_messages(self):
        def bad_prefill(peer):
            block = self.block_with([self.spend()])
            compact = compact_block(block)
            compact.prefilled[0] = (5, compact.prefilled[0][1])
            peer.send("cmpctblock", compact.serialize())

        def empty(peer):
            compact = compact_block(self.block_with([self.spend()]))
            compact.prefilled, compact.short_ids = [], []
            peer.send("cmpctblock", compact.serialize())

        def wrong_count(peer):
            txs = [self.spend(), self.spend()]
            send_short_blocktxn(peer, self.block_with(txs), txs)

        def getblocktxn_past_the_end(peer):
            tip = bytes.fromhex(self.rpc.getbestblockhash())[::-1]
            peer.send("getblocktxn", getblocktxn_payload(tip, [0, 50]))

        for name, send in [("bad prefilled position", bad_prefill), ("no transactions", empty),
                           ("blocktxn of the wrong count", wrong_count),
                           ("getblocktxn past the block", getblocktxn_past_the_end)]:
            peer = self.compact_peer(3)
            send(peer)
            check(peer.is_closed(), f"{name}: the peer was kept")

    def extension_block(self):
        # Up to the first extension block, whose integrating transaction has
        # no input: written without the extension flag for a version-2 peer
        # it could not be told from the extended layout. The next one spends
        # it.
        self.rpc.generatetodescriptor(EXTENSION_HEIGHT - self.rpc.getblockcount(),
                                      OP_TRUE_DESCRIPTOR)
        # A version-2 peer's compact block is read without the extension
        # block and not used; a version-3 peer's is rebuilt.
        old = self.compact_peer(2)
        block = mine_block(self.rpc)
        check(block.has_extension_part() and block.mweb, "an extension block")
        old.send("cmpctblock", compact_block(block).serialize(with_extension=False))
        old.send("ping", b"\x02" * 8)
        old.wait_for("pong")
        check(self.rpc.getbestblockhash() != block.hash_hex(), "used a version-2 compact block")
        self.peer.send("cmpctblock", compact_block(block).serialize())
        wait_until(lambda: self.rpc.getbestblockhash() == block.hash_hex(), "version-3 block")

        # The integrating transaction as each peer asked for it.
        last = len(block.vtx) - 1
        for peer, extension in ((self.peer, True), (old, False)):
            peer.send("getblocktxn", getblocktxn_payload(block.hash(), [0, last]))
            payload, _ = peer.wait_for("blocktxn")
            _, txs = parse_blocktxn(payload)
            check(len(txs) == 2 and txs[1].txid() == block.vtx[last].txid(), "the asked ones")
            check(txs[1].hogex == extension, f"extension form for extension={extension}")
        check(block.vtx[0].vout[0].value <= 50 * COIN, "coinbase value")


if __name__ == "__main__":
    P2PCompactTest().main()
