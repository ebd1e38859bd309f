#!/usr/bin/env python3
"""The chain maintenance commands on a real regtest node, over ten blocks
of transactions built in Python.

invalidateblock ten blocks below the tip moves the chain back ten blocks,
shows the old tip as an "invalid" tip and puts every transaction of those
blocks back into the pool; reconsiderblock restores the chain and empties
the pool again. Then, with the node stopped, one byte of a block in
blk00000.dat and one byte of another block's undo record in rev00000.dat
are flipped; restarted with a start-up check that does not reach them,
verifychain answers each level and depth as far as its checks go, and the
log names the damaged block."""

import hashlib
import os
import struct

from test_framework import blocktools as bt
from test_framework.block_filters import read_blk_files
from test_framework.node import Test, check, wait_until

MATURE = 120
DEEP = 10
# The block whose data is damaged, and the one whose undo record is.
BAD_BLOCK = MATURE + 5
BAD_UNDO = MATURE + 8


def hash256(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0x01]))


class ChainMaintenanceTest(Test):
    time_limit = 240

    def run_test(self):
        self.node_ = self.node()
        rpc = self.rpc = self.node_.start_with_rpc()
        rpc.generatetodescriptor(MATURE, bt.OP_TRUE_DESCRIPTOR)
        self.invalidate_ten_deep()
        self.flip_and_verify()

    def coinbase(self, height):
        return bt.block_from_hex(self.rpc.getblock(self.rpc.getblockhash(height), 0))

    def invalidate_ten_deep(self):
        rpc = self.rpc
        # Each block spends an old coinbase into two outputs; from the
        # second on it also spends an output of the block before, so the
        # pool must take the transactions back in order.
        txids = set()
        previous = None
        for k in range(DEEP):
            first = self.coinbase(k + 1)
            parent = bt.spend_with_fee([bt.coinbase_outpoint(first)],
                                       first.vtx[0].vout[0].value, 10000, 2)
            txs = [parent]
            if previous is not None:
                txs.append(bt.spend_with_fee([(previous.txid(), 1)], previous.vout[1].value,
                                             5000))
            previous = parent
            rpc.generateblock(bt.OP_TRUE_DESCRIPTOR, [tx.hex() for tx in txs])
            txids.update(tx.txid_hex() for tx in txs)
        tip_height = MATURE + DEEP
        old_tip = rpc.getbestblockhash()
        check(rpc.getblockcount() == tip_height and rpc.getrawmempool() == [], "ten blocks mined")

        first_gone = rpc.getblockhash(MATURE + 1)
        check(rpc.invalidateblock(first_gone) is None, "invalidateblock")
        check(rpc.getblockcount() == MATURE, f"height {rpc.getblockcount()}")
        check(rpc.getbestblockhash() == rpc.getblockhash(MATURE), "the tip below")
        tips = {t["hash"]: t for t in rpc.getchaintips()}
        check(tips.get(old_tip) == {"height": tip_height, "hash": old_tip, "branchlen": DEEP,
                                    "status": "invalid"}, f"the old tip: {tips.get(old_tip)}")
        active = [t for t in tips.values() if t["status"] == "active"]
        check(active == [{"height": MATURE, "hash": rpc.getblockhash(MATURE), "branchlen": 0,
                          "status": "active"}], f"active tip {active}")
        check(set(rpc.getrawmempool()) == txids,
              f"pool {len(rpc.getrawmempool())} of {len(txids)} transactions")
        check(rpc.getmempoolinfo()["size"] == len(txids), "pool size")

        check(rpc.reconsiderblock(first_gone) is None, "reconsiderblock")
        check(rpc.getblockcount() == tip_height and rpc.getbestblockhash() == old_tip,
              "restored")
        wait_until(lambda: rpc.getrawmempool() == [], "the pool empties")
        tips = rpc.getchaintips()
        check(tips == [{"height": tip_height, "hash": old_tip, "branchlen": 0,
                        "status": "active"}], f"tips after {tips}")

    def flip_and_verify(self):
        rpc = self.rpc
        check(rpc.verifychain(4, 0) is True, "the whole chain before")
        hashes = {h: rpc.getblockhash(h) for h in range(MATURE, MATURE + DEEP + 1)}
        rpc.stop()
        check(self.node_.finish().returncode == 0, "clean stop")

        blocks_dir = os.path.join(self.node_.datadir, "regtest", "blocks")
        # The block's last byte is its last transaction's lock time: the
        # block still decodes, its Merkle root no longer matches.
        found = [(n, pos, raw) for (n, pos), raw in read_blk_files(blocks_dir).items()
                 if bt.decode_block(raw).hash_hex() == hashes[BAD_BLOCK]]
        check(len(found) == 1 and found[0][0] == 0, f"block {BAD_BLOCK} in blk00000.dat")
        _, pos, raw = found[0]
        flip_byte(os.path.join(blocks_dir, "blk00000.dat"), pos + len(raw) - 1)
        # Undo records: start, size, data, then the double SHA-256 of the
        # parent's hash and the data. The record of BAD_UNDO is the one whose
        # checksum its parent's hash gives; one checksum byte flipped.
        with open(os.path.join(blocks_dir, "rev00000.dat"), "rb") as f:
            undo = f.read()
        parent = bytes.fromhex(hashes[BAD_UNDO - 1])[::-1]
        pos, checksum_at = 0, None
        while pos + 8 <= len(undo) and undo[pos:pos + 4] != b"\0\0\0\0":
            (size,) = struct.unpack_from("<I", undo, pos + 4)
            data = undo[pos + 8:pos + 8 + size]
            if hash256(parent + data) == undo[pos + 8 + size:pos + 8 + size + 32]:
                checksum_at = pos + 8 + size
            pos += 8 + size + 32
        check(checksum_at is not None, f"the undo record of {BAD_UNDO}")
        flip_byte(os.path.join(blocks_dir, "rev00000.dat"), checksum_at + 7)

        # The start-up check looks at the tip alone.
        rpc = self.rpc = self.node_.start_with_rpc(["-checkblocks=1"])
        tip = MATURE + DEEP
        # (level, depth, answer, what the log names): depth counts from the
        # tip; every level reads the block, which checks it against its
        # header (the changed lock time is caught there), levels 2 on its
        # undo record; 9 is 4 and -1 is 0.
        undo_depth = tip - BAD_UNDO + 1
        block_depth = tip - BAD_BLOCK + 1
        bad_block = (f"ReadBlockFromDisk failed at {BAD_BLOCK}, hash={hashes[BAD_BLOCK]}: its "
                     "transactions do not match its merkle root")
        bad_undo = f"found bad undo data at {BAD_UNDO}, hash={hashes[BAD_UNDO]}"
        cases = [
            (0, block_depth - 1, True, None),
            (0, block_depth, False, bad_block),
            (0, 0, False, bad_block),
            (-1, 0, False, bad_block),
            (1, undo_depth, True, None),
            (4, undo_depth - 1, True, None),
            (2, undo_depth, False, bad_undo),
            (9, undo_depth, False, bad_undo),
            (1, block_depth - 1, True, None),
            (1, block_depth, False, bad_block),
            (1, 0, False, bad_block),
            (3, 0, False, bad_undo),
        ]
        for level, depth, answer, logged in cases:
            before = len(self.node_.read_log())
            got = rpc.verifychain(level, depth)
            check(got is answer, f"verifychain({level}, {depth}) = {got}")
            if logged is not None:
                wait_until(lambda: logged in self.node_.read_log()[before:],
                           f"verifychain({level}, {depth}) logs {logged!r}")
        # The defaults, level 3 over 24 blocks, reach the undo record.
        before = len(self.node_.read_log())
        check(rpc.verifychain() is False, "the default level and depth")
        wait_until(lambda: bad_undo in self.node_.read_log()[before:], "the default's log")
        check(rpc.getblockcount() == tip, "verification changed the chain")
        rpc.stop()
        check(self.node_.finish().returncode == 0, "clean stop")


if __name__ == "__main__":
    ChainMaintenanceTest().main()
