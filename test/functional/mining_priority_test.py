#!/usr/bin/env python3
"""prioritisetransaction: fee deltas add up, stay within the money range
(an out-of-range sum is refused and never reaches "mempool.dat"), and a
delta survives a restart through "mempool.dat", also that of a pooled
transaction."""

import os
import struct

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, decode_tx, spend_with_fee,
                                       stored_blocks)
from test_framework.node import Test, check, wait_until
from test_framework.p2p import read_compact_size
from test_framework.rpc import expect_error

COIN = 100_000_000
MAX_MONEY = 84_000_000 * COIN


def read_mempool_file(path):
    """(transactions with entry time and delta, {txid text: delta} of
    transactions not in the pool, unbroadcast ids)."""
    with open(path, "rb") as f:
        data = f.read()
    version, count = struct.unpack_from("<QQ", data, 0)
    check(version == 1, f"mempool file version {version}")
    pos = 16
    records = []
    for _ in range(count):
        tx, pos = decode_tx(data, pos)
        records.append((tx,) + struct.unpack_from("<qq", data, pos))
        pos += 16
    n, pos = read_compact_size(data, pos)
    deltas = {}
    for _ in range(n):
        deltas[data[pos:pos + 32][::-1].hex()] = struct.unpack_from("<q", data, pos + 32)[0]
        pos += 40
    n, pos = read_compact_size(data, pos)
    unbroadcast = [data[pos + 32 * i:pos + 32 * (i + 1)][::-1].hex() for i in range(n)]
    pos += 32 * n
    check(pos == len(data), "trailing bytes in the mempool file")
    return records, deltas, unbroadcast


class MiningPriorityTest(Test):
    def run_test(self):
        node = self.node()
        path = os.path.join(node.datadir, "regtest", "mempool.dat")
        rpc = node.start_with_rpc()
        first, second = "11" * 32, "22" * 32

        expect_error(lambda: rpc.prioritisetransaction(first, 1, 1000), -8,
                     "Priority is no longer supported, dummy argument to prioritisetransaction "
                     "must be 0.")
        for txid, dummy, delta in ((first, 0, 3000), (first, None, -500), (second, 0, MAX_MONEY)):
            check(rpc.prioritisetransaction(txid, dummy, delta) is True, f"{txid} {delta}")
        # Sums outside the money range are refused and leave the stored one.
        for txid, delta in ((second, 1), (first, -MAX_MONEY - 1), (first, MAX_MONEY + 1),
                            (first, -(1 << 63))):
            expect_error(lambda: rpc.prioritisetransaction(txid, 0, delta), -8)
        rpc.close()
        check(node.stop().returncode == 0, "first stop")
        expected = {first: 2500, second: MAX_MONEY}
        records, deltas, _ = read_mempool_file(path)
        check(records == [] and deltas == expected, f"written: {records} {deltas}")

        # Loaded at start-up and written again at the next shutdown.
        rpc = node.start_with_rpc()
        wait_until(lambda: "Imported mempool transactions from disk" in node.read_log(),
                   "the mempool file is read")
        os.remove(path)
        check(rpc.prioritisetransaction(first, 0, 500) is True, "a delta after the restart")
        rpc.close()
        check(node.stop().returncode == 0, "second stop")
        _, deltas, _ = read_mempool_file(path)
        check(deltas == {first: 3000, second: MAX_MONEY}, f"after the restart: {deltas}")

        # The delta of a pooled transaction: its modified fee after a restart.
        rpc = node.start_with_rpc()
        hashes = rpc.generatetodescriptor(101, OP_TRUE_DESCRIPTOR)
        coinbase = stored_blocks(node.datadir)[hashes[0]].vtx[0]
        pooled = spend_with_fee([(coinbase.txid(), 0)], coinbase.vout[0].value, 10_000)
        txid = rpc.sendrawtransaction(pooled.hex())
        check(rpc.prioritisetransaction(txid, 0, 7_000) is True, "a pooled delta")
        rpc.close()
        check(node.stop().returncode == 0, "third stop")
        records, _, _ = read_mempool_file(path)
        check(len(records) == 1 and records[0][0].txid_hex() == txid and records[0][2] == 7_000,
              f"written: {records}")
        rpc = node.start_with_rpc()
        wait_until(lambda: "Imported mempool transactions from disk" in node.read_log(),
                   "the mempool file is read again")
        fees = rpc.getmempoolentry(txid)["fees"]
        check((fees["base"], fees["modified"]) == (0.0001, 0.00017),
              f"fees after the restart: {fees}")
        rpc.close()
        check(node.stop().returncode == 0, "last stop")


if __name__ == "__main__":
    MiningPriorityTest().main()
