#!/usr/bin/env python3
"""The framework's miner, transaction builder and decoder against a real
regtest node: blocks solved in Python are accepted by submitblock (also
past the extension block's activation, with the template's integrating
transaction and extension block), the builder's transactions are mined by
generateblock, and the decoder reads back what the node stored and reports
(the template's entries, the block files, getblock)."""

import os

from test_framework.block_filters import read_blk_files
from test_framework.blocktools import (COIN, OP_TRUE_DESCRIPTOR, OP_TRUE_P2WSH, block_from_hex,
                                       block_json_mismatches, chain, decode_block, get_template,
                                       make_block, mine_block, pad_to_weight, spend, spend_with_fee,
                                       stored_blocks, tx_from_hex, tx_json_mismatches)
from test_framework.node import Test, check
from test_framework.rpc import RpcError

EXTENSION_HEIGHT = 432


def compare_with_getblock(rpc, block):
    """Every field the bytes fix against getblock's verbosity 0, 1 and 2;
    False when the node has no getblock yet."""
    try:
        raw = rpc.getblock(block.hash_hex(), 0)
    except RpcError as e:
        if e.code == -32601:
            return False
        raise
    check(raw == block.hex(), "getblock's hex differs from the block")
    decoded = block_from_hex(raw)
    for verbosity in (1, 2):
        info = rpc.getblock(block.hash_hex(), verbosity)
        mismatches = block_json_mismatches(decoded, info)
        check(not mismatches, f"getblock {verbosity}: {mismatches}")
    for tx, reported in zip(decoded.vtx, info["tx"]):
        mismatches = tx_json_mismatches(tx, reported)
        check(not mismatches, f"getblock 2, {tx.txid_hex()}: {mismatches}")
    return True


class BlocktoolsTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node()
        rpc = node.start_with_rpc()

        # A block solved here, on the node's template.
        tmpl = get_template(rpc)
        check(tmpl["height"] == 1 and "mweb" not in tmpl, f"first template {tmpl['height']}")
        block = mine_block(tmpl)
        check(block.check_pow(), "the miner's proof of work")
        check(rpc.submitblock(block.hex()) is None, "submitblock of the Python block")
        check(rpc.getbestblockhash() == block.hash_hex(), "tip after submitblock")
        check(rpc.submitblock(block.hex()) == "duplicate", "the same block again")

        # Outputs to the anyone-can-spend witness script, from the node's own miner.
        hashes = rpc.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
        check(hashes == [rpc.getblockhash(h) for h in range(2, 102)], "descriptor hashes")
        blocks = stored_blocks(node.datadir)
        node_coinbase = blocks[hashes[0]].vtx[0]

        # A heavier branch built without templates takes over the tip.
        fork_point = blocks[hashes[-3]]  # height 99
        branch = []
        for height in (100, 101, 102):
            parent = branch[-1] if branch else fork_point
            branch.append(make_block(parent.hash(), height, parent.time + 1, extra=b"branch"))
        verdicts = [rpc.submitblock(b.hex()) for b in branch]
        check(verdicts == ["inconclusive", "inconclusive", None], f"branch verdicts {verdicts}")
        check(rpc.getbestblockhash() == branch[-1].hash_hex() and rpc.getblockcount() == 102,
              "the branch is the chain")
        check(node_coinbase.vout[0].script == OP_TRUE_P2WSH, "the node paid the raw() script")

        # Parents and children, several outputs, chosen fees, one padded to a weight.
        mine = block.vtx[0]
        parent = spend_with_fee([(mine.txid(), 0)], mine.vout[0].value, 1000, n_outputs=3)
        children = [spend([(parent.txid(), i)], [(parent.vout[i].value - 500, None)])
                    for i in range(3)]
        grandchildren = chain((children[0].txid(), 0), children[0].vout[0].value, 3, 300)
        padded = pad_to_weight(spend([(children[1].txid(), 0), (node_coinbase.txid(), 0)],
                                     [(children[1].vout[0].value + node_coinbase.vout[0].value -
                                       2000, None)]), 20_000)
        check(19_992 <= padded.weight() <= 20_000, f"padded weight {padded.weight()}")
        txs = [parent, *children, *grandchildren, padded]
        mined = rpc.generateblock(OP_TRUE_DESCRIPTOR, [t.hex() for t in txs])["hash"]
        check(rpc.getbestblockhash() == mined and rpc.getblockcount() == 103, "generateblock tip")
        stored = stored_blocks(node.datadir)[mined]
        check([t.txid_hex() for t in stored.vtx[1:]] == [t.txid_hex() for t in txs],
              "the mined transactions, in order")
        check([t.wtxid_hex() for t in stored.vtx[1:]] == [t.wtxid_hex() for t in txs],
              "the witnesses came through")
        check(stored.vtx[0].vout[0].value == 50 * COIN, "generateblock keeps no fees")
        compared = compare_with_getblock(rpc, stored)

        # The miner with transactions of its own: it commits to their
        # witnesses and claims their fee.
        tmpl = get_template(rpc)
        last = padded.vout[-1]
        own = spend([(padded.txid(), len(padded.vout) - 1)], [(last.value - 3000, None)])
        block = mine_block(tmpl, txs=[own], coinbase_value=tmpl["coinbasevalue"] + 3000)
        check(rpc.submitblock(block.hex()) is None, "a Python block with its own transaction")
        check(rpc.getbestblockhash() == block.hash_hex(), "its block is the tip")

        # Past the extension block's activation: the template's integrating
        # transaction and extension block are carried into the Python block.
        rpc.generatetodescriptor(EXTENSION_HEIGHT - 1 - rpc.getblockcount(), OP_TRUE_DESCRIPTOR)
        previous_hogex = None
        for height in (EXTENSION_HEIGHT, EXTENSION_HEIGHT + 1, EXTENSION_HEIGHT + 2):
            tmpl = get_template(rpc)
            check(tmpl["height"] == height and "mweb" in tmpl, f"template at {height}")
            for entry in tmpl["transactions"]:
                tx = tx_from_hex(entry["data"])
                check((entry["txid"], entry["hash"], entry["weight"]) ==
                      (tx.txid_hex(), tx.wtxid_hex(), tx.weight()), f"template entry at {height}")
            hogex = tx_from_hex(tmpl["transactions"][-1]["data"])
            check(hogex.hogex and hogex.vout[0].script[:2] == b"\x58\x20", "integrating output")
            if previous_hogex is not None:
                check(hogex.vin[0].txid == previous_hogex.txid(), "spends the last integrating tx")
            previous_hogex = hogex
            block = mine_block(tmpl, extra=b"py")
            check(block.mweb == bytes.fromhex(tmpl["mweb"]), "extension block carried")
            check(rpc.submitblock(block.hex()) is None, f"submitblock at {height}")
            check(rpc.getbestblockhash() == block.hash_hex(), f"tip at {height}")
        stored = stored_blocks(node.datadir)[block.hash_hex()]
        check(stored.serialize() == block.serialize() and stored.mweb == block.mweb,
              "the stored extension block")
        compared = compare_with_getblock(rpc, stored) and compared
        for raw in read_blk_files(os.path.join(node.datadir, "regtest", "blocks")).values():
            check(decode_block(raw).serialize() == raw, "a stored block reads back differently")
        if not compared:
            print("getblock is not served yet: the decoder was checked against the block files")
        rpc.close()
        check(node.stop().returncode == 0, "stop")


if __name__ == "__main__":
    BlocktoolsTest().main()
