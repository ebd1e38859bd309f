#!/usr/bin/env python3
"""The indexes through a reorganisation on a running node: a branch of
blocks built here and submitted overtakes the mined tip; after a clean stop
the filter index's height records follow the new branch, the abandoned
blocks' filters stay under their hashes, and the transaction index still
finds the abandoned coinbases in the blk files."""

import hashlib
import os
import struct
import time

import plyvel

from test_framework.address import REGTEST
from test_framework.block_filters import (basic_filter, block_transactions, filter_entry,
                                          filter_header, filter_height_key, filter_height_value,
                                          hash256, parse_tx, read_blk_files, read_filter_record,
                                          tx_position)
from test_framework.node import Test, check, free_port
from test_framework.p2p import compact_size

FORK_HEIGHT = 8
MINED = 10
BRANCH = 3


def coinbase(height):
    # Heights up to 16 are pushed as OP_N; the output script marks the branch.
    script_sig = bytes([0x50 + height, 0x00])
    return (struct.pack("<I", 2) + b"\x01" + bytes(32) + b"\xff\xff\xff\xff" +
            compact_size(len(script_sig)) + script_sig + b"\xff\xff\xff\xff" + b"\x01" +
            struct.pack("<q", 0) + b"\x01\x51" + struct.pack("<I", 0))


def solve(prev, merkle, timestamp, bits):
    target = (bits & 0xFFFFFF) << (8 * ((bits >> 24) - 3))
    for nonce in range(1 << 20):
        header = struct.pack("<I32s32sIII", 0x20000000, prev, merkle, timestamp, bits, nonce)
        pow_hash = hashlib.scrypt(header, salt=header, n=1024, r=1, p=1, dklen=32)
        if int.from_bytes(pow_hash, "little") <= target:
            return header
    raise AssertionError("no nonce found")


class IndexReorgTest(Test):
    def run_test(self):
        node = self.node()
        port = free_port()
        args = ["-server", f"-rpcport={port}", "-txindex"]
        node.start(args)
        rpc = node.rpc(port)
        node.wait_for_rpc(rpc)
        address = REGTEST.witness_address(0, bytes(range(20)))
        mined = [bytes.fromhex(h)[::-1] for h in rpc.generatetoaddress(MINED, address)]
        rpc.close()
        check(node.stop().returncode == 0, "first stop")

        blocks = read_blk_files(os.path.join(node.datadir, "regtest", "blocks"))
        by_hash = {hash256(b[:80]): b for b in blocks.values()}
        fork = by_hash[mined[FORK_HEIGHT - 1]]
        bits = struct.unpack_from("<I", fork, 72)[0]
        timestamp = max(struct.unpack_from("<I", b, 68)[0] for b in by_hash.values())

        prev = mined[FORK_HEIGHT - 1]
        branch = []
        for i in range(BRANCH):
            tx = coinbase(FORK_HEIGHT + 1 + i)
            header = solve(prev, hash256(tx), timestamp + 1 + i, bits)
            branch.append(header + b"\x01" + tx)
            prev = hash256(header)

        node.start(args)
        rpc = node.rpc(port)
        node.wait_for_rpc(rpc)
        for i, block in enumerate(branch):
            # Until it has more work the branch is stored but not connected.
            result = rpc.submitblock(block.hex())
            want = None if FORK_HEIGHT + 1 + i > MINED else "inconclusive"
            check(result == want, f"submitblock {i}: {result}")
        tip = FORK_HEIGHT + BRANCH
        check(rpc.getblockcount() == tip, f"tip {rpc.getblockcount()}")
        check(rpc.getbestblockhash() == prev[::-1].hex(), "the branch is not the tip")
        deadline = time.monotonic() + 30
        while not all(i["synced"] and i["best_block_height"] == tip
                      for i in rpc.getindexinfo().values()):
            check(time.monotonic() < deadline, f"indexes behind: {rpc.getindexinfo()}")
            time.sleep(0.05)
        rpc.close()
        check(node.stop().returncode == 0, "second stop")

        base = os.path.join(node.datadir, "regtest", "indexes", "blockfilter", "basic")
        files = {}

        def stored(entry_file, entry_pos):
            if entry_file not in files:
                with open(os.path.join(base, f"fltr{entry_file:05d}.dat"), "rb") as f:
                    files[entry_file] = f.read()
            return read_filter_record(files[entry_file], entry_pos)

        db = plyvel.DB(os.path.join(base, "db"))
        try:
            chain = mined[:FORK_HEIGHT] + [hash256(b[:80]) for b in branch]
            prev_header = None
            for height in range(1, tip + 1):
                block_hash, filter_hash, header, n_file, n_pos = filter_height_value(
                    db.get(filter_height_key(height)))
                check(block_hash == chain[height - 1], f"height {height} is off the new branch")
                if height > FORK_HEIGHT:
                    block_hash_in_file, encoded = stored(n_file, n_pos)
                    check(block_hash_in_file == block_hash, f"file record at {height}")
                    expected = basic_filter(block_hash, [b"\x51"], [])
                    check(encoded == expected, f"branch filter at {height}")
                    check(hash256(encoded) == filter_hash, f"branch filter hash at {height}")
                    check(filter_header(encoded, prev_header) == header, f"header at {height}")
                prev_header = header
            # The abandoned blocks keep their filters under their hashes.
            for height in range(FORK_HEIGHT + 1, MINED + 1):
                value = db.get(b"s" + mined[height - 1])
                check(value is not None, f"no record of the abandoned block at {height}")
                filter_hash, _, n_file, n_pos, end = filter_entry(value)
                check(end == len(value), f"abandoned record at {height}")
                block_hash, encoded = stored(n_file, n_pos)
                check(block_hash == mined[height - 1] and hash256(encoded) == filter_hash,
                      f"abandoned filter at {height}")
                txs = block_transactions(by_hash[mined[height - 1]])
                outputs = [s for tx in txs for s in tx["scripts"]]
                check(encoded == basic_filter(block_hash, outputs, []),
                      f"abandoned filter content at {height}")
        finally:
            db.close()

        # Every coinbase of both branches stays findable through the
        # transaction index, in its own block.
        blocks = read_blk_files(os.path.join(node.datadir, "regtest", "blocks"))
        by_hash = {hash256(b[:80]): b for b in blocks.values()}
        db = plyvel.DB(os.path.join(node.datadir, "regtest", "indexes", "txindex"))
        try:
            for block_hash in mined[FORK_HEIGHT:] + chain[FORK_HEIGHT:]:
                txid = block_transactions(by_hash[block_hash])[0]["txid"]
                value = db.get(b"t" + txid)
                check(value is not None, f"no record of {txid[::-1].hex()}")
                n_file, n_pos, offset = tx_position(value)
                block = blocks[(n_file, n_pos)]
                check(hash256(block[:80]) == block_hash, "a record in another block")
                check(parse_tx(block, 80 + offset)["txid"] == txid, "a record at another offset")
        finally:
            db.close()
        print(f"reorganised {MINED - FORK_HEIGHT} blocks away for {BRANCH}")


if __name__ == "__main__":
    IndexReorgTest().main()
