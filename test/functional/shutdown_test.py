#!/usr/bin/env python3
"""tarnvaled runs until SIGTERM or SIGINT and then stops cleanly, releasing
its data directory. A fatal error also ends in a clean shutdown, but with a
failure status: here a new transaction index cannot read a block whose
bytes were damaged on disk after the node stored it (a peer asking for it
only gets "notfound", and the node runs on). RPC clients that keep their connections
open without a request do not hold the stop back."""

import os
import signal
import socket
import time

from test_framework import blocktools as bt
from test_framework.block_filters import read_blk_files
from test_framework.node import Test, check

# The block damaged on disk, below the few that the start-up check reads.
BAD_BLOCK = 3
TIP = 12


class ShutdownTest(Test):
    def run_test(self):
        node = self.node()
        for sig in [signal.SIGTERM, signal.SIGINT]:
            node.start()
            node.wait_for_start()
            result = node.stop(sig)
            check(result.returncode == 0, f"{sig.name}: {result!r}")
            log = node.read_log()
            check(f"Received signal {int(sig)}, shutting down" in log, log)
            check(log.rstrip().endswith("Shutdown: done"), log)
            check(result.stderr == "", f"{sig.name}: {result!r}")

        # The lock file stays, unlocked: a new instance takes it at once.
        check(os.path.exists(os.path.join(node.datadir, "regtest", ".lock")), "no .lock")
        node.start()
        node.wait_for_start()
        check(node.stop().returncode == 0, "restart did not stop cleanly")
        self.idle_connections_do_not_delay(node)
        self.fatal_error_fails(node)

    def idle_connections_do_not_delay(self, node):
        # An answered keep-alive client, and one that connected and sent
        # nothing, both open while another client asks the node to stop;
        # "-rpcservertimeout" stays at its 30 seconds.
        idle = node.start_with_rpc()
        idle.call("uptime")
        silent = self.track(socket.create_connection(("127.0.0.1", idle.port)))
        stopper = node.rpc(idle.port)
        start = time.monotonic()
        check(stopper.stop() == "Tarnvale Core stopping", "the stop's own answer")
        result = node.finish()
        elapsed = time.monotonic() - start
        check(result.returncode == 0, f"{result!r}")
        check(elapsed < 10, f"the stop took {elapsed:.1f} s with idle connections open")
        silent.settimeout(5)
        check(silent.recv(1) == b"", "the silent connection was not closed")
        for client in (idle, stopper):
            client.close()

    def fatal_error_fails(self, node):
        rpc = node.start_with_rpc()
        rpc.generatetodescriptor(TIP, bt.OP_TRUE_DESCRIPTOR)
        bad_hash = rpc.getblockhash(BAD_BLOCK)
        rpc.stop()
        check(node.finish().returncode == 0, "clean stop before the damage")

        # One byte of the header's previous-block hash: the block still
        # reads, but it is no longer the block the index names.
        blocks_dir = os.path.join(node.datadir, "regtest", "blocks")
        found = [(n, pos) for (n, pos), raw in read_blk_files(blocks_dir).items()
                 if bt.decode_block(raw).hash_hex() == bad_hash]
        check(len(found) == 1 and found[0][0] == 0, f"block {BAD_BLOCK} in blk00000.dat")
        with open(os.path.join(blocks_dir, "blk00000.dat"), "r+b") as f:
            f.seek(found[0][1] + 4)
            byte = f.read(1)
            f.seek(found[0][1] + 4)
            f.write(bytes([byte[0] ^ 0x01]))

        node.start(["-checkblocks=1", "-txindex"])
        result = node.finish()
        log = node.read_log()
        check(f"Failed to read block {bad_hash} from disk" in log, log[-2000:])
        check(log.rstrip().endswith("Shutdown: done"), log[-2000:])
        check(result.returncode != 0, f"exit status 0 after a fatal error: {result!r}")


if __name__ == "__main__":
    ShutdownTest().main()
