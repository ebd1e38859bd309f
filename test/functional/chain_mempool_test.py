#!/usr/bin/env python3
"""The pool reports on a real regtest node, with transactions built in
Python: a block of them is mined and then invalidated, which puts them
back into the pool. A <- B <- C shows its ancestors and descendants, every
entry field equals the arithmetic over the sizes and fees built here, a fee
delta shows in drimlets and in coins, two children are listed by the raw
bytes of their txids, the list form carries the sequence, savemempool's
file is loaded by a restart, and reconsiderblock mines them again."""

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, block_from_hex, block_from_template,
                                       get_template, solve, spend_with_fee)
from test_framework.node import Test, check, wait_until
from test_framework.rpc import RpcError

FEE = 10000
EVICTION_TXS = 400


def failure(call, *args):
    try:
        call(*args)
    except RpcError as e:
        return (e.code, e.message)
    return None


def coinbase_of(rpc, height):
    tx = block_from_hex(rpc.getblock(rpc.getblockhash(height), 0)).vtx[0]
    return tx.txid(), tx.vout[0].value


def by_raw_bytes(txs):
    """Txid texts in the pool's order of its sets: by the 32 bytes as
    stored, which the reversed hex text does not follow."""
    return [t.txid_hex() for t in sorted(txs, key=lambda t: t.txid())]


def coins(drimlets):
    return round(drimlets / 100_000_000, 8)


class ChainMempoolTest(Test):
    time_limit = 300

    def run_test(self):
        node = self.node()
        rpc = node.start_with_rpc()
        rpc.generatetodescriptor(110, OP_TRUE_DESCRIPTOR)

        cb_txid, cb_value = coinbase_of(rpc, 1)
        a = spend_with_fee([(cb_txid, 0)], cb_value, FEE)
        b = spend_with_fee([(a.txid(), 0)], a.vout[0].value, 2 * FEE)
        c = spend_with_fee([(b.txid(), 0)], b.vout[0].value, 3 * FEE)
        cb2_txid, cb2_value = coinbase_of(rpc, 2)
        parent = spend_with_fee([(cb2_txid, 0)], cb2_value, FEE, n_outputs=2)
        kids = [spend_with_fee([(parent.txid(), n)], parent.vout[n].value, FEE) for n in (0, 1)]
        txs = [a, b, c, parent] + kids

        tmpl = get_template(rpc)
        block = solve(block_from_template(tmpl, txs=txs), int(tmpl["target"], 16))
        check(rpc.submitblock(block.hex()) is None, "the block of the test's transactions")
        rpc.invalidateblock(block.hash_hex())
        pool = rpc.getrawmempool()
        check(sorted(pool) == sorted(t.txid_hex() for t in txs), f"back in the pool: {pool}")

        check(rpc.getmempoolancestors(c.txid_hex()) == by_raw_bytes([a, b]), "ancestors of C")
        check(rpc.getmempooldescendants(a.txid_hex()) == by_raw_bytes([b, c]), "descendants of A")
        check(rpc.getmempoolancestors(a.txid_hex()) == [], "A has no ancestors")
        check(rpc.getmempooldescendants(c.txid_hex(), True) == {}, "C has no descendants")

        entry = rpc.getmempoolentry(b.txid_hex())
        expected = {
            "vsize": b.vsize(), "weight": b.weight(), "mwebweight": 0,
            "fee": coins(2 * FEE), "modifiedfee": coins(2 * FEE),
            "descendantcount": 2, "descendantsize": b.vsize() + c.vsize(),
            "descendantmwebweight": 0, "descendantfees": 5 * FEE,
            "ancestorcount": 2, "ancestorsize": a.vsize() + b.vsize(),
            "ancestormwebweight": 0, "ancestorfees": 3 * FEE,
            "wtxid": b.wtxid_hex(), "depends": [a.txid_hex()], "spentby": [c.txid_hex()],
            "bip125-replaceable": False,
            "fees": {"base": coins(2 * FEE), "modified": coins(2 * FEE),
                     "ancestor": coins(3 * FEE), "descendant": coins(5 * FEE)},
        }
        for key, value in expected.items():
            check(entry[key] == value, f"B's {key}: {entry[key]!r} != {value!r}")
        check(list(entry)[:5] == ["fees", "vsize", "weight", "mwebweight", "fee"], f"{entry}")
        check(b.wtxid_hex() != b.txid_hex() and
              failure(rpc.getmempoolentry, b.wtxid_hex()) == (-5, "Transaction not in mempool"),
              "a wtxid is not a key")

        rpc.prioritisetransaction(c.txid_hex(), 0, 12345 - 3 * FEE)
        entry = rpc.getmempoolentry(c.txid_hex())
        check(entry["descendantfees"] == 12345 and entry["fees"]["descendant"] == 0.00012345,
              f"the delta: {entry}")

        check(rpc.getmempoolentry(parent.txid_hex())["spentby"] == by_raw_bytes(kids),
              "two children by raw bytes")
        listed = rpc.getrawmempool(False, True)
        check(list(listed) == ["txids", "mempool_sequence"] and
              sorted(listed["txids"]) == sorted(pool) and
              isinstance(listed["mempool_sequence"], int), f"{listed}")
        check(failure(rpc.getrawmempool, True, True) ==
              (-8, "Verbose results cannot contain mempool sequence values."), "both flags")
        verbose = rpc.getrawmempool(True)
        check(verbose[b.txid_hex()]["ancestorsize"] == a.vsize() + b.vsize(), "verbose entry")
        info = rpc.getmempoolinfo()
        check(info["size"] == 6 and info["bytes"] == sum(t.vsize() for t in txs) and
              info["loaded"] is True, f"{info}")
        check(info["mempoolminfee"] >= info["minrelaytxfee"], f"{info}")

        check(rpc.savemempool() is None, "savemempool")
        rpc.stop()
        check(node.finish().returncode == 0, "node did not stop cleanly")
        rpc = node.start_with_rpc()
        wait_until(lambda: rpc.getmempoolinfo()["loaded"], "the pool file loaded")
        check(sorted(rpc.getrawmempool()) == sorted(pool), "the pool after a restart")

        rpc.reconsiderblock(block.hash_hex())
        check(rpc.getbestblockhash() == block.hash_hex() and rpc.getrawmempool() == [],
              "mined again")

        # A pool of 1 MB: the transactions of an invalidated block no longer
        # fit, the lowest are evicted and the pool's floor rises above the
        # relay floor.
        rpc.generatetodescriptor(EVICTION_TXS, OP_TRUE_DESCRIPTOR)
        spends = []
        for height in range(3, 3 + EVICTION_TXS):
            txid, value = coinbase_of(rpc, height)
            spends.append(spend_with_fee([(txid, 0)], value, FEE + height, n_outputs=20))
        rpc.stop()
        check(node.finish().returncode == 0, "node did not stop cleanly")
        rpc = node.start_with_rpc(["-maxmempool=1", "-limitdescendantsize=1"])
        tmpl = get_template(rpc)
        full = solve(block_from_template(tmpl, txs=spends), int(tmpl["target"], 16))
        check(rpc.submitblock(full.hex()) is None, "the block that overfills the pool")
        rpc.invalidateblock(full.hash_hex())
        info = rpc.getmempoolinfo()
        check(info["maxmempool"] == 1000000 and 0 < info["size"] < EVICTION_TXS and
              info["usage"] <= 1000000, f"after the eviction: {info}")
        check(info["mempoolminfee"] > info["minrelaytxfee"], f"the pool's floor: {info}")
        rpc.stop()
        check(node.finish().returncode == 0, "node did not stop cleanly")


if __name__ == "__main__":
    ChainMempoolTest().main()
