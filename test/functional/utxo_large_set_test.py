#!/usr/bin/env python3
"""A UTXO set of a million coins: a scan aborted during its walk stops at a
multiple of 8192 coins and reports progress on the way; a dump adds less
than 32 MB to the node's peak memory; a node killed with SIGKILL in the
middle of a dump leaves only the temporary file, and the next dump after a
restart succeeds."""

import concurrent.futures
import os
import time

from test_framework import blocktools as bt
from test_framework.node import Test, check, sanitized, wait_until
from test_framework.utxo_snapshot import blocks_by_hash, kill_during_dump, read_snapshot

OUTPUTS_PER_TX = 20000
BLOCKS = 50


def anonymous_memory_kib(pid):
    """The process's resident anonymous memory: its heap and stacks, not the
    block and database files it maps."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise AssertionError("no RssAnon")


class UtxoLargeSetTest(Test):
    time_limit = 290

    def run_test(self):
        node = self.node_ = self.node(extra_args=("-regtest", "-dbcache=300"))
        rpc = self.rpc = node.start_with_rpc()
        hashes = rpc.generatetodescriptor(100 + BLOCKS, bt.OP_TRUE_DESCRIPTOR)
        self.grow(hashes[:BLOCKS])
        self.txouts = rpc.gettxoutsetinfo("none")["txouts"]
        check(self.txouts > BLOCKS * OUTPUTS_PER_TX, f"{self.txouts}")

        self.aborted_scan()
        self.restart()
        self.dump_memory()
        self.killed_dump()
        self.rpc.close()
        check(node.stop().returncode == 0, "stop")

    def grow(self, coinbase_blocks):
        """One transaction of OUTPUTS_PER_TX outputs per mature coinbase."""
        rpc = self.rpc
        value = 50 * bt.COIN
        each = (value - 100000) // OUTPUTS_PER_TX
        for block_hash in coinbase_blocks:
            txid = self.coinbase_txid(block_hash)
            tx = bt.spend([(txid, 0)], [(each, None)] * OUTPUTS_PER_TX)
            rpc.generateblock(bt.OP_TRUE_DESCRIPTOR, [tx.hex()])

    def coinbase_txid(self, block_hash):
        if not hasattr(self, "blocks"):
            self.blocks = blocks_by_hash(self.rpc, self.node_.datadir)
        return self.blocks[block_hash].vtx[0].txid_hex()

    def aborted_scan(self):
        port = self.rpc.port
        scanner = self.track(self.node_.rpc(port))
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            scan = pool.submit(lambda: scanner.scantxoutset("start", [bt.OP_TRUE_DESCRIPTOR]))
            seen = []

            def running():
                status = self.rpc.scantxoutset("status")
                if status is not None:
                    seen.append(status["progress"])
                return status is not None or scan.done()

            wait_until(running, "the scan to start", timeout=60)
            aborted = self.rpc.scantxoutset("abort")
            result = scan.result()
        check(aborted and seen, f"abort {aborted}, progress {seen}")
        check(result["success"] is False, f"{result['success']}")
        check(result["txouts"] % 8192 == 0 and result["txouts"] < self.txouts,
              f"{result['txouts']}")
        check(all(0 <= p <= 100 for p in seen), f"{seen}")
        whole = self.rpc.scantxoutset("start", [])
        check(whole["success"] and whole["txouts"] == self.txouts, f"{whole['txouts']}")
        check(self.rpc.scantxoutset("status") is None, "idle")

    def restart(self):
        self.rpc.close()
        check(self.node_.stop().returncode == 0, "stop")
        self.rpc = self.node_.start_with_rpc()

    def dump_memory(self):
        if sanitized(self.binary):
            self.skip_case("the dump's memory bound: AddressSanitizer's quarantine and shadow "
                           "memory keep what the dump frees")
            return
        # Sampled through the dump: the mapped files of the database count
        # in the resident size but are no memory the dump holds.
        pid = self.node_.process.pid
        before = anonymous_memory_kib(pid)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            dump = pool.submit(lambda: self.rpc.dumptxoutset("big.dat"))
            peak = before
            while not dump.done():
                peak = max(peak, anonymous_memory_kib(pid))
                time.sleep(0.005)
            result = dump.result()
        check(result["coins_written"] == self.txouts, f"{result}")
        check(peak - before < 32 * 1024, f"memory grew by {peak - before} KiB during the dump")
        print(f"anonymous memory during the dump: +{peak - before} KiB")
        _, count, _, records = read_snapshot(result["path"])
        check(count == len(records) == self.txouts, f"{count} {len(records)}")

    def killed_dump(self):
        client = self.track(self.node_.rpc(self.rpc.port))
        target, temporary = kill_during_dump(self.node_, client, "killed.dat", written=4096)
        check(not os.path.exists(target), "the killed dump left its target")
        check(os.path.exists(temporary), "no temporary file")
        self.rpc = self.node_.start_with_rpc()
        result = self.rpc.dumptxoutset("killed.dat")
        _, count, _, records = read_snapshot(target)
        check(count == len(records) == result["coins_written"] == self.txouts, f"{count}")
        check(not os.path.exists(temporary), "the temporary file stayed")


if __name__ == "__main__":
    UtxoLargeSetTest().main()
