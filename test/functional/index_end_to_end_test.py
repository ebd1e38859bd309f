#!/usr/bin/env python3
"""The indexes on a running node, end to end: a mined chain through the
extension block's activation; a node syncing the transaction index is
killed with SIGKILL and resumes to the tip; after a clean stop the index
databases and filter files are read from outside (plyvel and the
framework's own decoder) and checked against the blk files; a "-reindex"
rebuilds the same records; "stop" during a catch-up ends within seconds.

Besides coinbases and, from the activation on, the integrating
transactions, the chain holds transactions of the framework's builder
(spends of mature coinbases, their children and data outputs), sent to the
pool and mined with the next chunk; once synced, getrawtransaction and
getblockfilter answer them as the stored records say.

Options: --blocks N (default 2000) for the chain's length.
"""

import os
import shutil
import signal
import sys
import time

import plyvel

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, op_return_script, spend,
                                       spend_with_fee)
from test_framework.block_filters import (basic_keys, block_transactions, decode_set,
                                          encode_set, filter_contains, filter_header,
                                          filter_height_key, filter_height_value, hash256,
                                          locator, parse_tx, read_blk_files, read_filter_record,
                                          tx_position)
from test_framework.node import Test, TestFailure, check, free_port

ACTIVATION_HEIGHT = 432
FILTER_INDEX = "basic block filter index"
# Each index's log name and database directory under regtest/indexes.
INDEX_DBS = (("txindex", ("txindex",)), (FILTER_INDEX, ("blockfilter", "basic", "db")))
CHUNK = 250


def chain_length():
    if "--blocks" in sys.argv:
        return int(sys.argv[sys.argv.index("--blocks") + 1])
    return 2000


def read_txindex(datadir):
    """{txid: (file, block position, offset after header)} and the locator."""
    db = plyvel.DB(os.path.join(datadir, "regtest", "indexes", "txindex"))
    try:
        records = {key[1:]: tx_position(value) for key, value in db.iterator(prefix=b"t")}
        best = locator(db.get(b"B"))
    finally:
        db.close()
    return records, best


def read_filter_index(datadir, tip):
    """[(block hash, filter hash, header, encoded filter)] by height, read
    through each height record and the filter file it names."""
    base = os.path.join(datadir, "regtest", "indexes", "blockfilter", "basic")
    db = plyvel.DB(os.path.join(base, "db"))
    files = {}
    entries = []
    try:
        for height in range(tip + 1):
            value = db.get(filter_height_key(height))
            check(value is not None, f"no filter record at height {height}")
            block_hash, filter_hash, header, n_file, n_pos = filter_height_value(value)
            if n_file not in files:
                with open(os.path.join(base, f"fltr{n_file:05d}.dat"), "rb") as f:
                    files[n_file] = f.read()
            stored_hash, encoded = read_filter_record(files[n_file], n_pos)
            check(stored_hash == block_hash, f"filter file record at height {height}")
            entries.append((block_hash, filter_hash, header, encoded))
        check(db.get(filter_height_key(tip + 1)) is None, "a filter record above the tip")
        best = locator(db.get(b"B"))
    finally:
        db.close()
    return entries, best


class IndexEndToEndTest(Test):
    time_limit = 280

    def start(self, node, more=()):
        node.start(["-server", f"-rpcport={self.port}", *more])
        rpc = node.rpc(self.port)
        node.wait_for_rpc(rpc, timeout=60)
        return rpc

    def wait_for_log(self, node, lines, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            log = node.read_log()
            if all(line in log for line in lines):
                return log
            if node.process.poll() is not None:
                raise TestFailure(f"node exited: {node.finish()}")
            time.sleep(0.05)
        raise TestFailure(f"not logged in time: {lines}")

    def wait_for_indexes(self, rpc, tip, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            info = rpc.getindexinfo()
            if sorted(info) == ["basic block filter index", "txindex"] and all(
                    i["synced"] and i["best_block_height"] == tip for i in info.values()):
                return
            time.sleep(0.05)
        raise TestFailure(f"indexes not synced to {tip}: {rpc.getindexinfo()}")

    @staticmethod
    def committed_heights(node, heights):
        """{index name: the height of its stored locator} of the indexes
        that have one."""
        found = {}
        for name, parts in INDEX_DBS:
            path = os.path.join(node.datadir, "regtest", "indexes", *parts)
            # A kill can land after the directory was made but before the
            # database wrote its CURRENT file: that index has no record yet.
            if not os.path.exists(os.path.join(path, "CURRENT")):
                continue
            db = plyvel.DB(path)
            try:
                value = db.get(b"B")
            finally:
                db.close()
            if value is not None:
                found[name] = heights[locator(value)[0]]
        return found

    @staticmethod
    def check_resumed_from(log, committed, killed=False):
        """Each index that synced in this run began right above the height it
        had committed (or at genesis). A kill can land before an index
        starts at all."""
        for name, _ in INDEX_DBS:
            lines = [l for l in log.splitlines() if f"Syncing {name} with" in l]
            if not lines:
                check(killed or f"{name} is enabled" in log, f"{name} neither synced nor enabled")
                continue
            expected = committed[name] + 1 if name in committed else 0
            check(lines[0].endswith(f"from height {expected}"),
                  f"{name} resumed with {lines[0]!r}, committed {committed}")

    def stop_cleanly(self, node, rpc):
        rpc.close()
        result = node.stop(timeout=60)
        check(result.returncode == 0, f"stop: {result!r}")
        check(node.read_log().rstrip().endswith("Shutdown: done"), "no clean shutdown")

    def run_test(self):
        tip = chain_length()
        node = self.node()
        self.port = free_port()

        # The chain.
        began = time.monotonic()
        rpc = self.start(node)
        hashes = []
        built = []
        while len(hashes) < tip:
            if len(hashes) >= 150:
                built += self.send_spends(rpc, hashes[len(hashes) - 150:len(hashes) - 146])
            hashes += rpc.generatetodescriptor(min(CHUNK, tip - len(hashes)), OP_TRUE_DESCRIPTOR)
        check(built and rpc.getrawmempool() == [], "built transactions left in the pool")
        check(rpc.getblockcount() == tip, "chain length")
        hashes.insert(0, rpc.getblockhash(0))
        self.stop_cleanly(node, rpc)
        print(f"mined {tip} blocks with {len(built)} built transactions in "
              f"{time.monotonic() - began:.1f}s")

        # Killed while syncing the transaction index, then resumed from the
        # last committed locator each time. The filter index (synced while
        # mining) is dropped so that it catches up beside it.
        shutil.rmtree(os.path.join(node.datadir, "regtest", "indexes", "blockfilter"))
        heights = {bytes.fromhex(h)[::-1]: height for height, h in enumerate(hashes)}
        syncing = "Syncing txindex with block chain from height "
        enabled = [f"txindex is enabled at height {tip}",
                   f"{FILTER_INDEX} is enabled at height {tip}"]
        attempts, caught, committed = 3, 0, {}
        for _ in range(attempts):
            if committed.get("txindex") == tip:
                break  # a kill came too late: nothing is left to sync
            node.start(["-txindex"])
            log = self.wait_for_log(node, [syncing])
            node.process.send_signal(signal.SIGKILL)
            node.finish()
            log = node.read_log()
            self.check_resumed_from(log, committed, killed=True)
            if enabled[0] not in log:
                caught += 1
            committed = self.committed_heights(node, heights)
        print(f"SIGKILL landed during the txindex sync in {caught} of {attempts} runs")
        check(caught > 0, "every kill came after the sync")
        began = time.monotonic()
        rpc = self.start(node, ["-txindex"])
        log = self.wait_for_log(node, enabled)
        self.check_resumed_from(log, committed)
        check("Shutdown" not in log, "stopped before the indexes were synced")
        self.wait_for_indexes(rpc, tip)
        for tx in built:
            found = rpc.getrawtransaction(tx.txid_hex(), True)
            check(found["hex"] == tx.hex() and found["blockhash"] in hashes,
                  f"getrawtransaction {tx.txid_hex()}: {found.get('blockhash')}")
        sampled = {height: rpc.getblockfilter(hashes[height]) for height in range(0, tip + 1, 97)}
        self.stop_cleanly(node, rpc)
        print(f"indexes synced after the kill in {time.monotonic() - began:.1f}s")

        tx_records, filters = self.check_stored(node, hashes, tip)
        for height, answer in sampled.items():
            _, _, header, encoded = filters[height]
            check(answer == {"filter": encoded.hex(), "header": header[::-1].hex()},
                  f"getblockfilter at {height}: {answer}")

        # A reindex rebuilds the same records (positions aside).
        # The indexes start on the wiped chain and follow its reconnection.
        rpc = self.start(node, ["-txindex", "-reindex"])
        self.wait_for_log(node, ["Reindexing finished"], timeout=120)
        self.wait_for_indexes(rpc, tip)
        check(rpc.getblockcount() == tip, "tip after the reindex")
        self.stop_cleanly(node, rpc)
        tx_again, filters_again = self.check_stored(node, hashes, tip)
        check(sorted(tx_records) == sorted(tx_again), "txindex ids after the reindex")
        check(filters == filters_again, "filter records after the reindex")

        # "stop" while the indexes catch up from nothing.
        shutil.rmtree(os.path.join(node.datadir, "regtest", "indexes"))
        rpc = self.start(node, ["-txindex"])
        self.wait_for_log(node, ["Syncing "])
        began = time.monotonic()
        rpc.stop()
        rpc.close()
        result = node.finish(timeout=30)
        took = time.monotonic() - began
        check(result.returncode == 0, f"stop during the catch-up: {result!r}")
        check(took < 10, f"stop during the catch-up took {took:.1f}s")
        interrupted = enabled[0] not in node.read_log()
        print(f"stop during the catch-up took {took:.2f}s "
              f"({'before' if interrupted else 'after'} the txindex reached the tip)")

        # The interrupted catch-up resumes to the same records.
        rpc = self.start(node, ["-txindex"])
        self.wait_for_indexes(rpc, tip)
        self.stop_cleanly(node, rpc)
        tx_resumed, filters_resumed = self.check_stored(node, hashes, tip)
        check(sorted(tx_resumed) == sorted(tx_records), "txindex ids after the catch-up")
        check(filters_resumed == filters, "filter records after the catch-up")

    @staticmethod
    def send_spends(rpc, block_hashes):
        """Per block, a spend of its coinbase into two outputs and a child of
        the second with a data output; all sent to the pool."""
        sent = []
        for block_hash in block_hashes:
            coinbase = rpc.getblock(block_hash, 2)["tx"][0]
            value = round(coinbase["vout"][0]["value"] * 100_000_000)
            parent = spend_with_fee([(coinbase["txid"], 0)], value, 10_000, n_outputs=2)
            child = spend([(parent.txid(), 1)], [(parent.vout[1].value - 5_000, None),
                                                 (0, op_return_script(block_hash[:8].encode()))])
            for tx in (parent, child):
                check(rpc.sendrawtransaction(tx.hex()) == tx.txid_hex(), "sent to the pool")
                sent.append(tx)
        return sent

    def check_stored(self, node, hashes, tip):
        """Checks both indexes against the blk files; returns the txindex
        records and the filter entries (block hash, filter hash, header,
        filter), which hold no positions."""
        blocks = read_blk_files(os.path.join(node.datadir, "regtest", "blocks"))
        by_hash = {hash256(block[:80]): (key, block) for key, block in blocks.items()}
        chain = [bytes.fromhex(h)[::-1] for h in hashes]
        check(all(h in by_hash for h in chain), "a block of the chain is missing in the blk files")

        # Every transaction of the chain but genesis's has a record that
        # leads to it in the blk files.
        records, tx_best = read_txindex(node.datadir)
        check(tx_best[0] == chain[tip], "txindex locator is not the tip")
        expected_ids = set()
        integrating = 0
        for block_hash in chain[1:]:
            txs = block_transactions(by_hash[block_hash][1])
            expected_ids.update(tx["txid"] for tx in txs)
            integrating += any(tx["flags"] & 8 for tx in txs)
        check(set(records) == expected_ids,
              f"txindex holds {len(records)} ids, the chain {len(expected_ids)}")
        for txid, (n_file, n_pos, offset) in records.items():
            block = blocks.get((n_file, n_pos))
            check(block is not None, f"{txid[::-1].hex()}: no block at {n_file}:{n_pos}")
            check(parse_tx(block, 80 + offset)["txid"] == txid,
                  f"{txid[::-1].hex()}: another transaction at {n_file}:{n_pos}+{offset}")
        if tip > ACTIVATION_HEIGHT:
            check(integrating > 0, "no integrating transaction after the activation")

        # Every filter decodes, holds its block's scripts, encodes again to
        # the same bytes and chains to its header.
        entries, filter_best = read_filter_index(node.datadir, tip)
        check(filter_best[0] == chain[tip], "filter index locator is not the tip")
        outputs = {}
        prev_header = bytes(32)
        for height, (block_hash, filter_hash, header, encoded) in enumerate(entries):
            check(block_hash == chain[height], f"filter at {height} is of another block")
            txs = block_transactions(by_hash[block_hash][1])
            created, spent = [], []
            for tx in txs:
                for index, script in enumerate(tx["scripts"]):
                    outputs[(tx["txid"], index)] = script
                    created.append(script)
                for prevout in tx["prevouts"]:
                    if prevout in outputs:
                        spent.append(outputs[prevout])
            elements = {s for s in created if s and s[0] != 0x6A} | {s for s in spent if s}
            decode_set(encoded)
            for element in elements:
                check(filter_contains(encoded, block_hash, element),
                      f"filter at {height} lacks {element.hex()}")
            k0, k1 = basic_keys(block_hash)
            check(encode_set(elements, k0, k1) == encoded, f"filter at {height} re-encodes")
            check(hash256(encoded) == filter_hash, f"filter hash at {height}")
            check(filter_header(encoded, prev_header) == header, f"filter header at {height}")
            prev_header = header
        print(f"checked {len(records)} transaction records, {len(entries)} filters, "
              f"{integrating} integrating transactions")
        return records, entries


if __name__ == "__main__":
    IndexEndToEndTest().main()
