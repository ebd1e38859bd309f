#!/usr/bin/env python3
"""Start-ups that must fail cleanly: a data directory on a 40 MiB file system
(made in a mount namespace of the test's own, skipped where namespaces are
not allowed) gives the low-disk error once the block store is set up; a
bad "-bind" while the import thread reindexes ends start-up and shuts down; a reindex whose block files have a gap
warns about the files it could not reach and still finishes; a block index
with one damaged record (a stale block's parent gone, a height that does
not follow the parent's, a file number past the last a name can carry)
stops start-up with the block database's error and the advice of
"-reindex", where the intact copy
starts and walks its chain tips."""

import os
import shutil
import tempfile
import time

import plyvel

from test_framework.block_filters import read_varint, write_varint
from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check, namespace_refusal

BLOCK_HAVE_DATA = 0x8
BLOCK_UNDO_STORED = 0x10
BLOCK_MWEB_STORED = 0x10000000


def index_key(block_hash):
    return b"b" + bytes.fromhex(block_hash)[::-1]


def rewrite_record(index, block_hash, height=None, file=None):
    """The block's index record with its height or file number replaced."""
    record = index.get(index_key(block_hash))
    fields = []
    at = 0
    for _ in range(4):  # version, height, status, transactions
        value, at = read_varint(record, at)
        fields.append(value)
    status = fields[2]
    if status & (BLOCK_HAVE_DATA | BLOCK_UNDO_STORED):
        value, at = read_varint(record, at)
        fields.append(value)
    check(not status & BLOCK_MWEB_STORED, "a block before the extension block")
    if height is not None:
        fields[1] = height
    if file is not None:
        fields[4] = file
    index.put(index_key(block_hash), b"".join(write_varint(v) for v in fields) + record[at:])


class StartupFailuresTest(Test):
    def run_test(self):
        self.low_disk()
        self.reindex_gap()
        self.bad_bind_during_reindex()
        self.damaged_block_index()

    def low_disk(self):
        refusal = namespace_refusal("-rm")
        if refusal is not None:
            self.skip_case(f"low-disk case, namespaces refused: {refusal}")
            return
        # A data directory that has its genesis block already, so the block
        # store writes nothing before the disk check.
        source = self.node()
        source.start()
        source.wait_for_start()
        check(source.stop().returncode == 0, "preparing run")
        datadir = tempfile.mkdtemp(dir=self.tmpdir)
        # The small file system exists only inside the node's namespace.
        prefix = ["unshare", "-rm", "sh", "-c",
                  f"mount -t tmpfs -o size=40m tmpfs '{datadir}' && "
                  f"cp -a '{source.datadir}/.' '{datadir}/' && exec \"$@\"", "sh"]
        node = self.node(datadir=datadir, command_prefix=prefix)
        result = node.run()
        check(result.returncode != 0, f"{result!r}")
        # Start-up's own check, or the chain state's flush during loading
        # when that comes first: either way the node refuses to run.
        check(f"Error: Disk space is low for {datadir}/regtest\n" in result.stderr
              or "Error: Disk space is too low!\n" in result.stderr, f"{result.stderr!r}")

    def reindex_gap(self):
        node = self.node()
        node.start()
        node.wait_for_start()
        check(node.stop().returncode == 0, "first run")
        blocks = os.path.join(node.datadir, "regtest", "blocks")
        # blk00001.dat is missing: blk00002.dat cannot be reached.
        with open(os.path.join(blocks, "blk00002.dat"), "wb") as f:
            f.write(b"\0" * 16)
        node.start(["-reindex"])
        node.wait_for_start()
        # The import thread reads the block files after "Done loading".
        deadline = time.monotonic() + 60
        while "Reindexing finished" not in node.read_log() and time.monotonic() < deadline:
            time.sleep(0.05)
        result = node.stop()
        log = node.read_log()
        check(result.returncode == 0, f"{result!r}")
        warning = ("Reindexing stopped at missing block file blk00001.dat; block file "
                   "blk00002.dat and later ones were not read.")
        check(f"Warning: {warning}" in result.stderr, f"{result!r}")
        check("Reindexing block file blk00000.dat..." in log, log)
        check("Reindexing finished" in log, log)

    def bad_bind_during_reindex(self):
        # The import thread runs when the bind fails: the interrupt ends it
        # and the shutdown completes.
        node = self.node()
        started = time.monotonic()
        result = node.run(["-reindex", "-bind=127.0.0.1=tor"])
        check(result.returncode != 0, f"{result!r}")
        check("Error: Cannot resolve -bind address: '127.0.0.1=tor'" in result.stderr,
              f"{result.stderr!r}")
        check(time.monotonic() - started < 60, "the failed start took too long")
        log = node.read_log()
        check("loadblk thread start" in log and log.rstrip().endswith("Shutdown: done"), log)

    def damaged_block_index(self):
        # A chain with a stale branch of two blocks: a1 a2 a3 replaced by
        # b2 b3 b4 on a1.
        source = self.node()
        rpc = source.start_with_rpc()
        stale = rpc.generatetodescriptor(3, OP_TRUE_DESCRIPTOR)
        rpc.invalidateblock(stale[1])
        # Later times: the new blocks are not the invalidated ones again.
        rpc.setmocktime(int(time.time()) + 600)
        best = rpc.generatetodescriptor(3, OP_TRUE_DESCRIPTOR)
        rpc.stop()
        check(source.finish().returncode == 0, "stop after mining")

        def copy():
            node = self.node()
            os.rmdir(node.datadir)
            shutil.copytree(source.datadir, node.datadir)
            return node, os.path.join(node.datadir, "regtest", "blocks", "index")

        node, _ = copy()
        rpc = node.start_with_rpc()
        tips = {tip["hash"]: tip["status"] for tip in rpc.getchaintips()}
        check(tips == {best[-1]: "active", stale[-1]: "invalid"}, f"{tips}")
        rpc.stop()
        check(node.finish().returncode == 0, "the intact copy")

        # The first one loaded before, and the first walk through the stale
        # block stopped the node with an assertion (here the block index
        # check of regtest, elsewhere getchaintips or a peer's header on it).
        cases = [
            ("a stale block's parent gone", lambda index: index.delete(index_key(stale[1])),
             f"block index entry {stale[2]} has a parent {stale[1]} that is not in the index"),
            ("a height above the parent's",
             lambda index: rewrite_record(index, best[-1], height=9),
             f"block index entry {best[-1]} has an inconsistent height 9"),
            ("a file number past the names",
             lambda index: rewrite_record(index, best[-1], file=100000),
             "LoadBlockIndexGuts: failed to read value"),
        ]
        for name, damage, logged in cases:
            node, path = copy()
            index = plyvel.DB(path)
            try:
                damage(index)
            finally:
                index.close()
            result = node.run()
            check(result.returncode == 1, f"{name}: {result!r}")
            check(f": Error loading block database: {path}.\nPlease restart with -reindex to "
                  "recover." in result.stderr, f"{name}: {result.stderr!r}")
            log = node.read_log()
            check(logged in log, f"{name}: {log}")


if __name__ == "__main__":
    StartupFailuresTest().main()
