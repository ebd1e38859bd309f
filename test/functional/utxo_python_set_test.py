#!/usr/bin/env python3
"""The node's UTXO figures against a set rebuilt here from the raw blocks.

A chain with spends of many outputs, a reorganisation onto a branch mined
here and blocks past the extension block's activation (with their
integrating transactions, a peg-in, an extension-only spend and a peg-out
from the test program) is decoded from the node's block files; the set
rebuilt from it gives the same transactions, txouts, bogosize, total amount
and serialized hash as gettxoutsetinfo, the same coins as the snapshot of
dumptxoutset (the peg-out coin flagged) and the same outputs as
scantxoutset. getblockstats of blocks
whose fees are known here answers every statistic as computed here, and
getblockfilter's filters hold every output and spent script."""

import json
import os
import subprocess
import sys

from test_framework import blocktools as bt
from test_framework.block_filters import filter_contains, filter_header
from test_framework.address import REGTEST
from test_framework.descriptors import descsum_create
from test_framework.node import Test, check
from test_framework.ripemd160 import hash160
from test_framework.secp256k1 import derive_public_child, public_point, serialize_point
from test_framework.rpc import expect_error
from test_framework.utxo_snapshot import blocks_by_hash, read_snapshot

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "init"))
from coinstats_hash import statistics  # noqa: E402  (the set's hash layout)

MAX_SCRIPT_BYTES = 10000


def spendable(script):
    return not (script[:1] == b"\x6a" or len(script) > MAX_SCRIPT_BYTES)


def output_size(script):
    """An output's serialized size: amount, CompactSize length, script."""
    return 8 + len(bt.compact_size(len(script))) + len(script)


class UtxoSet:
    """Coins by (txid stored order, index): (height, coinbase, value, script)."""

    def __init__(self):
        self.coins = {}
        # The outputs after the first of an integrating transaction: the
        # extension block's peg-outs.
        self.pegouts = set()

    def connect(self, block, height):
        """Applies the block; returns the spent coins per transaction."""
        spent = []
        for tx in block.vtx:
            taken = []
            if not tx.is_coinbase():
                for txin in tx.vin:
                    taken.append(self.coins.pop((txin.txid, txin.n)))
            spent.append(taken)
            txid = tx.txid()
            for n, out in enumerate(tx.vout):
                if spendable(out.script):
                    self.coins[(txid, n)] = (height, tx.is_coinbase(), out.value, out.script)
                    if tx.hogex and n > 0:
                        self.pegouts.add((txid, n))
        return spent

    def statistics(self, best_hex):
        coins = [(txid, n, h, int(cb), 0, value, script)
                 for (txid, n), (h, cb, value, script) in self.coins.items()]
        return statistics(bytes.fromhex(best_hex)[::-1], coins)


def block_stats(block, spent, height, subsidy):
    """Every statistic of getblockstats as this test works them out."""
    fees, sizes, rates = [], [], []
    ins = outs = total_out = size_inc = 0
    total_size = total_weight = sw_txs = sw_size = sw_weight = 0
    for tx, taken in zip(block.vtx, spent):
        outs += len(tx.vout)
        value_out = sum(o.value for o in tx.vout)
        size_inc += sum(output_size(o.script) + 41 for o in tx.vout)
        if tx.is_coinbase():
            continue
        total_out += value_out
        ins += len(tx.vin)
        size, weight = tx.size(), tx.weight()
        sizes.append(size)
        total_size += size
        total_weight += weight
        if tx.has_witness():
            sw_txs += 1
            sw_size += size
            sw_weight += weight
        fee = sum(c[2] for c in taken) - value_out
        size_inc -= sum(output_size(c[3]) + 41 for c in taken)
        fees.append(fee)
        rates.append((fee * 4 // weight if weight else 0, weight))
    txs = len(block.vtx)

    def median(values):
        values = sorted(values)
        if not values:
            return 0
        mid = len(values) // 2
        return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) // 2

    percentiles = [0] * 5
    if rates:
        rates.sort()
        thresholds = [total_weight / 10, total_weight * 0.25, 0.5 * total_weight,
                      3 * total_weight * 0.25, total_weight * 9 / 10]
        filled, running = 0, 0
        for rate, weight in rates:
            running += weight
            while filled < 5 and thresholds[filled] <= running:
                percentiles[filled] = rate
                filled += 1
        for i in range(filled, 5):
            percentiles[i] = rates[-1][0]
    totalfee = sum(fees)
    return {
        "avgfee": totalfee // (txs - 1) if txs > 1 else 0,
        "avgfeerate": totalfee * 4 // total_weight if total_weight else 0,
        "avgtxsize": total_size // (txs - 1) if txs > 1 else 0,
        "blockhash": block.hash_hex(),
        "feerate_percentiles": percentiles,
        "height": height,
        "ins": ins,
        "maxfee": max(fees, default=0),
        "maxfeerate": max((r for r, _ in rates), default=0),
        "maxtxsize": max(sizes, default=0),
        "medianfee": median(fees),
        "mediantxsize": median(sizes),
        "minfee": min(fees, default=0),
        "minfeerate": min((r for r, _ in rates), default=0),
        "mintxsize": min(sizes, default=0),
        "outs": outs,
        "subsidy": subsidy,
        "swtotal_size": sw_size,
        "swtotal_weight": sw_weight,
        "swtxs": sw_txs,
        "time": block.time,
        "total_out": total_out,
        "total_size": total_size,
        "total_weight": total_weight,
        "totalfee": totalfee,
        "txs": txs,
        "utxo_increase": outs - ins,
        "utxo_size_inc": size_inc,
    }


class UtxoPythonSetTest(Test):
    time_limit = 280

    def run_test(self):
        self.node_ = self.node(extra_args=("-regtest", "-blockfilterindex=1"))
        rpc = self.rpc = self.node_.start_with_rpc()
        rpc.generatetodescriptor(101, bt.OP_TRUE_DESCRIPTOR)
        self.fees = {}  # block hash hex: True for blocks built with known fees

        self.spends()
        self.ranged_outputs()
        self.reorganisation()
        self.past_activation()

        rpc.gettxoutsetinfo("none")  # flushes the block files too
        self.rebuild()
        self.compare_statistics()
        self.compare_snapshot()
        self.compare_scan()
        self.compare_ranged_scan()
        self.compare_block_stats()
        self.compare_filters()
        rpc.close()
        check(self.node_.stop().returncode == 0, "stop")

    def coinbase(self, height):
        block_hash = self.rpc.getblockhash(height)
        return self.block_at(block_hash)

    def block_at(self, block_hash):
        """A block of the node decoded from its block files."""
        if block_hash not in getattr(self, "blocks", {}):
            self.blocks = blocks_by_hash(self.rpc, self.node_.datadir)
        return self.blocks[block_hash]

    def mine(self, txs):
        answer = self.rpc.generateblock(bt.OP_TRUE_DESCRIPTOR, [tx.hex() for tx in txs])
        return answer["hash"]

    def spends(self):
        # A fan-out of one coinbase into 40 outputs, spends of several of
        # them in one block, and two spends of equal weight at fee rates 10
        # and 20 beside a spend with fee 1.
        first = self.coinbase(1)
        fan = bt.spend_with_fee([bt.coinbase_outpoint(first)], first.vtx[0].vout[0].value, 20000,
                                40)
        self.fees[self.mine([fan])] = True
        each = fan.vout[1].value
        gather = bt.spend([(fan.txid(), n) for n in range(1, 6)],
                          [(5 * each - 30000, None), (1000, bytes([0x6a, 1, 7]))])
        splits = [bt.spend([(fan.txid(), n)], [(each - 1000 * n, None)]) for n in range(6, 12)]
        self.fees[self.mine([gather] + splits)] = True
        a, b = (bt.spend([(fan.txid(), n)], [(0, None)]) for n in (20, 21))
        weight = a.weight()
        a.vout[0].value = each - (10 * weight + 3) // 4
        b.vout[0].value = each - (20 * weight + 3) // 4
        self.rate_block = self.mine([a, b])
        self.fees[self.rate_block] = True
        c, d = (bt.spend([(fan.txid(), n)], [(each - fee, None)]) for n, fee in ((22, 1), (23, 2)))
        self.median_block = self.mine([c, d])
        self.fees[self.median_block] = True

    def ranged_outputs(self):
        # Outputs to the key-hash scripts of children 0, 7, 1000 and 1001
        # of an extended key made here.
        point = public_point(0x5EED)
        chain_code = bytes(range(32))
        payload = bytes(4) + bytes(9) + chain_code + serialize_point(point)
        self.xpub = REGTEST.extended_public_text(payload)
        self.ranged = {}
        for index in (0, 7, 1000, 1001):
            child, _ = derive_public_child((point, chain_code), index)
            self.ranged[index] = bytes([0, 20]) + hash160(serialize_point(child))
        coinbase = self.coinbase(5)
        value = coinbase.vtx[0].vout[0].value - 10000
        tx = bt.spend([bt.coinbase_outpoint(coinbase)],
                      [(value // 4, script) for script in self.ranged.values()])
        self.mine([tx])
        self.ranged_txid = tx.txid_hex()

    def reorganisation(self):
        rpc = self.rpc
        template = bt.get_template(rpc)
        fork_point = rpc.getbestblockhash()
        spent = self.coinbase(2)
        loser = bt.mine_block(template, txs=[
            bt.spend([bt.coinbase_outpoint(spent)], [(spent.vtx[0].vout[0].value - 5000, None)])])
        check(rpc.submitblock(loser.hex()) is None, "the first branch")
        check(rpc.getbestblockhash() == loser.hash_hex(), "the first branch is the tip")
        # Two blocks on the fork point: the branch with more work wins.
        other = self.coinbase(3)
        move = bt.spend([bt.coinbase_outpoint(other)], [(other.vtx[0].vout[0].value - 7000, None),
                                                       (1, None)])
        first = bt.block_from_template(template, txs=[move], extra=b"fork")
        bt.solve(first)
        second_template = dict(template, previousblockhash=first.hash_hex(),
                               height=template["height"] + 1, curtime=template["curtime"] + 1,
                               transactions=[])
        second = bt.solve(bt.block_from_template(second_template, txs=[]))
        rpc.submitblock(first.hex())
        check(rpc.submitblock(second.hex()) is None, "the second branch")
        check(rpc.getbestblockhash() == second.hash_hex(), "the reorganisation")
        check(rpc.getblockhash(template["height"] - 1) == fork_point, "the fork point")
        check(rpc.gettxout(loser.vtx[1].txid_hex(), 0, False) is None, "the lost spend's output")
        check(rpc.gettxout(move.txid_hex(), 1, False)["confirmations"] == 2, "the winner's output")

    def past_activation(self):
        rpc = self.rpc
        # Signalling periods of 144 blocks bring the extension block in.
        while not self.block_at(rpc.getbestblockhash()).has_extension_part():
            check(rpc.getblockcount() < 1000, "the extension block never activated")
            rpc.generatetodescriptor(48, bt.OP_TRUE_DESCRIPTOR)
        rpc.generatetodescriptor(2, bt.OP_TRUE_DESCRIPTOR)
        spent = self.coinbase(4)
        tx = bt.spend([bt.coinbase_outpoint(spent)],
                      [(spent.vtx[0].vout[0].value - 3000 - 2000, None), (2000, None)])
        # Past activation the miner here keeps the template's integrating
        # transaction and extension block.
        late = bt.mine_block(rpc, txs=[tx])
        check(rpc.submitblock(late.hex()) is None, "the late block")
        self.late_block = late.hash_hex()
        self.fees[self.late_block] = True
        check(self.block_at(self.late_block).has_extension_part(), "the late block")

        # A peg-in, an extension-only spend and a peg-out, a block each, from
        # the test program's transactions on a coinbase of this chain.
        coinbase = self.coinbase(7).vtx[0]
        maker = os.path.join(os.path.dirname(self.binary), "mweb_txs")
        out = subprocess.run([maker, "regtest", coinbase.txid_hex(), "0",
                              str(coinbase.vout[0].value)],
                             capture_output=True, text=True, timeout=60)
        check(out.returncode == 0, f"mweb_txs: {out.stderr}")
        made = [json.loads(line) for line in out.stdout.split()]
        self.extension_blocks = []
        for tx in made[:3]:
            check(rpc.sendrawtransaction(tx["hex"]) == tx["txid"], "sent")
            (block_hash,) = rpc.generatetodescriptor(1, bt.OP_TRUE_DESCRIPTOR)
            check(rpc.getrawmempool() == [], "mined")
            self.fees[block_hash] = True
            self.extension_blocks.append(block_hash)
        pegin_block, _, pegout_block = (self.block_at(h) for h in self.extension_blocks)
        pegin_tx = [t for t in pegin_block.vtx if t.txid_hex() == made[0]["txid"]]
        # In its block the peg-in's extension part has joined the extension
        # block: the block statistics weigh its canonical transaction alone.
        check(len(pegin_tx) == 1 and pegin_tx[0].extension is None, "the peg-in's block")
        check(len(pegout_block.vtx[-1].vout) == 2, "the peg-out's integrating transaction")

    def rebuild(self):
        rpc = self.rpc
        self.set = UtxoSet()
        self.spent = {}
        self.heights = {}
        height = rpc.getblockcount()
        for h in range(1, height + 1):
            block_hash = rpc.getblockhash(h)
            block = self.block_at(block_hash)
            self.spent[block_hash] = self.set.connect(block, h)
            self.heights[block_hash] = h
        self.tip = rpc.getbestblockhash()

    def compare_statistics(self):
        (transactions, txouts, total, bogosize), digest = self.set.statistics(self.tip)
        info = self.rpc.gettxoutsetinfo()
        check(info["bestblock"] == self.tip, f"{info}")
        check(info["transactions"] == transactions, f"{info['transactions']} {transactions}")
        check(info["txouts"] == txouts, f"{info['txouts']} {txouts}")
        check(info["bogosize"] == bogosize, f"{info['bogosize']} {bogosize}")
        check(round(info["total_amount"] * bt.COIN) == total, f"{info['total_amount']} {total}")
        check(info["hash_serialized_2"] == digest[::-1].hex(), f"{info} {digest[::-1].hex()}")
        expect_error(lambda: self.rpc.gettxoutsetinfo("sha256"), -8,
                     "sha256 is not a valid hash_type")

    def compare_snapshot(self):
        result = self.rpc.dumptxoutset("rebuilt.dat")
        base, count, _, records = read_snapshot(result["path"])
        check(base == self.tip and count == len(self.set.coins) == len(records), f"{count}")
        pegout = 0
        for txid_hex, index, code, _, amount, _, _ in records:
            key = (bytes.fromhex(txid_hex)[::-1], index)
            height, coinbase, value, _ = self.set.coins[key]
            flagged = key in self.set.pegouts
            pegout += flagged
            check(code == 2 * height + int(coinbase) + (flagged << 31) and amount == value,
                  f"{txid_hex}:{index} code {code}")
        # The peg-out block's integrating transaction pays one.
        check(pegout == len(self.set.pegouts) == 1, f"{pegout} peg-out coins")

    def compare_scan(self):
        found = self.rpc.scantxoutset("start", [bt.OP_TRUE_DESCRIPTOR])
        mine = {(t, n) for (t, n), c in self.set.coins.items() if c[3] == bt.OP_TRUE_P2WSH}
        got = {(bytes.fromhex(u["txid"])[::-1], u["vout"]) for u in found["unspents"]}
        check(found["success"] and got == mine, f"{len(got)} {len(mine)}")
        check(found["txouts"] == len(self.set.coins), "txouts")

    def compare_ranged_scan(self):
        rpc = self.rpc
        descriptor = descsum_create(f"wpkh({self.xpub}/*)")
        by_default = rpc.scantxoutset("start", [descriptor])
        found = {u["vout"] for u in by_default["unspents"] if u["txid"] == self.ranged_txid}
        check(found == {0, 1, 2} and len(by_default["unspents"]) == 3, f"{by_default}")
        for u in by_default["unspents"]:
            check(bytes.fromhex(u["scriptPubKey"]) in self.ranged.values(), f"{u}")
            check(u["desc"].startswith("wpkh("), u["desc"])
        wider = rpc.scantxoutset("start", [{"desc": descriptor, "range": [0, 1001]}])
        check(len(wider["unspents"]) == 4, f"{wider}")
        narrow = rpc.scantxoutset("start", [{"desc": descriptor, "range": [1, 999]}])
        check([u["vout"] for u in narrow["unspents"]] == [1], f"{narrow}")

    def compare_block_stats(self):
        rpc = self.rpc
        for block_hash in self.fees:
            if block_hash not in self.spent:
                continue
            block = self.block_at(block_hash)
            height = self.heights[block_hash]
            expected = block_stats(block, self.spent[block_hash], height,
                                   50 * bt.COIN >> (height // 150))
            got = rpc.getblockstats(block_hash)
            got.pop("mediantime")
            check(got == expected, f"block {height}:\n{got}\n{expected}")
            for key, value in expected.items():
                alone = rpc.getblockstats(height, [key])
                check(alone == {key: value}, f"{key} alone: {alone}")
        rates = rpc.getblockstats(self.rate_block, ["feerate_percentiles"])
        check(rates["feerate_percentiles"] == [10, 10, 10, 20, 20], f"{rates}")
        check(rpc.getblockstats(self.median_block, ["medianfee"])["medianfee"] == 1, "median")
        expect_error(lambda: rpc.getblockstats(0), -1, "Can't read undo data from disk")

    def compare_filters(self):
        rpc = self.rpc
        previous = None
        for h in range(1, 8):
            block_hash = rpc.getblockhash(h)
            block = self.block_at(block_hash)
            answer = rpc.getblockfilter(block_hash)
            encoded = bytes.fromhex(answer["filter"])
            key = bytes.fromhex(block_hash)[::-1]
            for tx, taken in zip(block.vtx, self.spent[block_hash]):
                for out in tx.vout:
                    if out.script and out.script[0] != 0x6A:
                        check(filter_contains(encoded, key, out.script), f"output of {h}")
                for coin in taken:
                    check(filter_contains(encoded, key, coin[3]), f"spent script of {h}")
            if previous is not None:
                check(answer["header"] == filter_header(encoded, previous)[::-1].hex(),
                      f"header {h}")
            previous = bytes.fromhex(answer["header"])[::-1]


if __name__ == "__main__":
    UtxoPythonSetTest().main()
