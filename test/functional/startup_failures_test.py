#!/usr/bin/env python3
"""Start-ups that must fail cleanly: a data directory on a 40 MiB file system
(made in a mount namespace of the test's own, skipped where namespaces are
not allowed) gives the low-disk error once the block store is set up; a
bad "-bind" while the import thread reindexes ends start-up and shuts down; a reindex whose block files have a gap
warns about the files it could not reach and still finishes."""

import os
import tempfile
import time

from test_framework.node import Test, check, namespace_refusal


class StartupFailuresTest(Test):
    def run_test(self):
        self.low_disk()
        self.reindex_gap()
        self.bad_bind_during_reindex()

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


if __name__ == "__main__":
    StartupFailuresTest().main()
