#!/usr/bin/env python3
"""The start-up checks that need a mined chain: damaged block or undo data
among the blocks start-up verifies stops the headless node with the
damaged block, its file and the recovery that fits ("-reindex" for a block,
"-reindex-chainstate" for undo data, which restores the tip from the blocks
and writes the undo data again); a tip more
than two hours ahead of the node's clock stops it; regtest data under the
test network's directory is refused at once; "-blocknotify" is silent
during initial download, then runs for every block in order, and not after
shutdown."""

import os
import shutil
import struct
import time

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, stored_blocks
from test_framework.block_filters import read_blk_files
from test_framework.node import Test, check, wait_until

CORRUPTION = ": Corrupted block database detected: "
# What the refusal names, and what it advises, by what is damaged.
DAMAGED = {"block": ("block {height} in blk00000.dat is damaged: its transactions do not match "
                     "its merkle root",
                     "Please restart with -reindex to recover."),
           "undo": ("the undo data of block {height} in rev00000.dat does not read.\n",
                    "Please restart with -reindex-chainstate to recover.")}
FUTURE = (": The block database contains a block which appears to be from the future. "
          "This may be due to your computer's date and time being set incorrectly. Only rebuild "
          "the block database if you are sure that your computer's date and time are correct.\n"
          "Please restart with -reindex to recover.")
GENESIS = "Error: Incorrect or no genesis block found. Wrong datadir for network?"
CHECKED_BLOCKS = 24


def flip(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ 0xFF]))


def undo_records(blocks_dir):
    """[(path, offset of the record's data)] of rev00000.dat, in file order."""
    path = os.path.join(blocks_dir, "rev00000.dat")
    with open(path, "rb") as f:
        data = f.read()
    records, pos = [], 0
    while pos + 8 <= len(data):
        magic, size = struct.unpack_from("<4sI", data, pos)
        if magic == b"\0\0\0\0":
            break
        records.append((path, pos + 8, size))
        pos += 8 + size + 32  # the record, then its checksum
    return records


class MiningStartupTest(Test):
    time_limit = 240

    def run_test(self):
        self.corruption()
        self.future_tip()
        self.wrong_network()
        self.block_notify()

    def mined_node(self, blocks, more=()):
        node = self.node()
        rpc = node.start_with_rpc(more)
        hashes = rpc.generatetodescriptor(blocks, OP_TRUE_DESCRIPTOR)
        rpc.close()
        check(node.stop().returncode == 0, "stop after mining")
        return node, hashes

    def corruption(self):
        # (what is damaged, which block below the tip).
        for kind, depth in (("block", 0), ("block", CHECKED_BLOCKS - 1), ("undo", 0),
                            ("undo", CHECKED_BLOCKS - 1)):
            node, hashes = self.mined_node(60)
            blocks_dir = os.path.join(node.datadir, "regtest", "blocks")
            if kind == "block":
                positions = {}
                for (n_file, pos), raw in read_blk_files(blocks_dir).items():
                    positions[raw[:80]] = (n_file, pos, len(raw))
                target = hashes[-1 - depth]
                block = stored_blocks(node.datadir)[target]
                n_file, pos, size = positions[block.header()]
                # A byte of the coinbase's unlocking script: header, count,
                # version, marker and flag, input count, outpoint, length.
                flip(os.path.join(blocks_dir, f"blk{n_file:05d}.dat"), pos + 80 + 1 + 4 + 2 + 1 +
                     36 + 1)
            else:
                path, pos, size = undo_records(blocks_dir)[-1 - depth]
                flip(path, pos + size - 1)
            result = node.run()
            damaged, advice = DAMAGED[kind]
            check(result.returncode != 0 and
                  CORRUPTION + damaged.format(height=60 - depth) in result.stderr and
                  advice in result.stderr, f"{kind} {depth} below the tip: {result.stderr!r}")
            if kind == "undo":
                rpc = node.start_with_rpc(["-reindex-chainstate"])
                wait_until(lambda: rpc.getblockcount() == 60, "the rebuild", timeout=60)
                check(rpc.getbestblockhash() == hashes[-1], "the rebuilt tip")
                check(rpc.verifychain(4, 0) is True, "the undo data written again")
                rpc.close()
                check(node.stop().returncode == 0, "stop after the rebuild")
                result, _ = node.run_started()
                check(result.returncode == 0, f"start after the rebuild: {result!r}")

    def future_tip(self):
        now = int(time.time())
        node, hashes = self.mined_node(5, [f"-mocktime={now}"])
        tip_time = stored_blocks(node.datadir)[hashes[-1]].time
        result = node.run([f"-mocktime={tip_time - 7201}"])
        check(result.returncode != 0 and FUTURE in result.stderr, f"7201 s ahead: {result!r}")
        result, _ = node.run_started([f"-mocktime={tip_time - 7200}"])
        check(result.returncode == 0, f"7200 s ahead: {result!r}")

    def wrong_network(self):
        node, _ = self.mined_node(3)
        shutil.move(os.path.join(node.datadir, "regtest"), os.path.join(node.datadir, "testnet4"))
        node.extra_args.remove("-regtest")
        result = node.run(["-testnet"])
        check(result.returncode != 0 and GENESIS in result.stderr, f"{result!r}")
        check("Please restart" not in result.stderr and "rebuild" not in result.stderr,
              f"a question was asked: {result.stderr!r}")

    def block_notify(self):
        # Old blocks from another node keep this one in initial download.
        source, _ = self.mined_node(20, [f"-mocktime={int(time.time()) - 3 * 86400}"])
        old_blocks = [raw for _, raw in sorted(read_blk_files(
            os.path.join(source.datadir, "regtest", "blocks")).items())][1:]
        node = self.node()
        notified = os.path.join(node.datadir, "notified.txt")
        args = [f"-blocknotify=echo %s >> {notified}"]
        rpc = node.start_with_rpc(args)
        for raw in old_blocks:
            check(rpc.submitblock(raw.hex()) is None, "an old block")
        check(rpc.getblockcount() == 20, "the old chain")

        def lines():
            try:
                with open(notified, encoding="utf-8") as f:
                    return f.read().split()
            except FileNotFoundError:
                return []

        burst = rpc.generatetodescriptor(500, OP_TRUE_DESCRIPTOR)
        wait_until(lambda: len(lines()) >= 500, "500 notifications", timeout=60)
        check(lines() == burst, "the burst's hashes in order, and none during initial download")
        rpc.close()
        check(node.stop().returncode == 0, "stop")
        time.sleep(0.5)
        check(lines() == burst, "a notification after shutdown")


if __name__ == "__main__":
    MiningStartupTest().main()
