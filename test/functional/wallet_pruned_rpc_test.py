#!/usr/bin/env python3
"""The wallet's commands on a real regtest node whose block files have been
pruned ("-prune=1", then pruneblockchain): every import that would rescan is
refused with -4 "Rescan is disabled when blocks are pruned" (also before its
first argument is read), importwallet with -4 "Importing wallets is disabled
when blocks are pruned", rescanblockchain over pruned heights with -1; the
same imports without a rescan pass, a rescan over the kept blocks passes, and
a payment in a kept block comes in by its proof through importprunedfunds.

Pruning needs a full block file (128 MiB) below the kept blocks: blocks of
the largest weight are mined here from outputs whose witness is 99 pushes of
520 bytes, about 3.9 MB each, so some 35 blocks fill the file."""

import os

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, OP_TRUE_P2WSH, TxIn, Tx, TxOut,
                                       block_from_template, get_template, solve, spend)
from test_framework.node import Test, check
from test_framework.rpc import expect_error
from test_framework.wallet_funding import COIN, pay_from_coinbase

import hashlib

NO_MWEB = "-vbparams=mweb:-2:0"
OP_2DROP, OP_DROP, OP_TRUE = 0x6D, 0x75, 0x51
# Takes 99 stack items and leaves true: 49 pairs and one more dropped.
HEAVY_SCRIPT = bytes([OP_2DROP] * 49 + [OP_DROP, OP_TRUE])
HEAVY_P2WSH = bytes([0, 32]) + hashlib.sha256(HEAVY_SCRIPT).digest()
HEAVY_WITNESS = [bytes(520)] * 99 + [HEAVY_SCRIPT]
INPUTS_PER_BLOCK = 76  # about 52,000 weight units each, under 4,000,000
HEAVY_BLOCKS = 36
PRUNE_START = 1000  # the chain height below which regtest does not prune
KEPT = 288
PRUNED = "Rescan is disabled when blocks are pruned"


class WalletPrunedRpcTest(Test):
    time_limit = 280

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=5", NO_MWEB, "-listen=0", "-prune=1",
                                     "-blockfilterindex=0", "-peerblockfilters=0"))
        rpc = self.rpc = self.track(node.start_with_rpc())
        rpc.generatetodescriptor(110, OP_TRUE_DESCRIPTOR)
        rpc.createwallet("w")
        rpc.createwallet("keys")
        w, keys = rpc.wallet("w"), rpc.wallet("keys")
        early = keys.getnewaddress()
        pay_from_coinbase(rpc, 2, early, 3 * COIN)
        self.fill_block_file()
        rpc.generatetodescriptor(PRUNE_START + 10 - rpc.getblockcount(), OP_TRUE_DESCRIPTOR)
        tip = rpc.getblockcount()
        lowest = rpc.pruneblockchain(tip - KEPT)
        info = rpc.getblockchaininfo()
        check(info["pruned"] and info["pruneheight"] == lowest and lowest > 110,
              f"pruned below {lowest}: {info}")
        check(not os.path.exists(os.path.join(node.datadir, "regtest", "blocks", "blk00000.dat")),
              "the first block file is gone")

        # Material for the imports: a key, an address and a public key of
        # the other wallet, and a dump file.
        key = keys.dumpprivkey(early)
        late = keys.getnewaddress("", "legacy")
        pubkey = keys.getaddressinfo(keys.getnewaddress())["pubkey"]
        dump = os.path.join(self.tmpdir, "keys.dump")
        keys.dumpwallet(dump)

        for call in [
            lambda: w.importprivkey(key),
            lambda: w.importprivkey(key, "", True),
            lambda: w.importprivkey("not a key"),
            lambda: w.importaddress(late),
            lambda: w.importaddress("nonsense", "", True),
            lambda: w.importpubkey(pubkey),
            lambda: w.importpubkey("zz"),
        ]:
            expect_error(call, -4, PRUNED)
        expect_error(lambda: w.importwallet(dump), -4,
                     "Importing wallets is disabled when blocks are pruned")
        expect_error(lambda: w.importwallet("/nonexistent"), -4,
                     "Importing wallets is disabled when blocks are pruned")
        expect_error(lambda: w.rescanblockchain(), -1,
                     "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to "
                     "determine your pruned height.")
        expect_error(lambda: w.rescanblockchain(lowest - 1, tip), -1, None)
        check(w.getaddressinfo(early)["ismine"] is False, "nothing was imported")

        # Without a rescan each import passes; the early payment stays unseen.
        check(w.importprivkey(key, "moved", False) is None, "importprivkey without rescan")
        check(w.importaddress(late, "", False) is None, "importaddress without rescan")
        check(w.importpubkey(pubkey, "", False) is None, "importpubkey without rescan")
        check(w.getaddressinfo(early)["ismine"] and w.getbalance() == 0, "the key, no coins")
        result = w.rescanblockchain(lowest)
        check(result == {"start_height": lowest, "stop_height": tip}, f"{result}")
        check(w.getbalance() == 0, "the payment lies in pruned blocks")

        # A payment in a kept block: found by its proof, without a rescan.
        # (The early coinbases lie in pruned blocks: the other wallet pays.)
        txid = keys.sendtoaddress(early, 2)
        block = rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)[0]
        raw = keys.gettransaction(txid)["hex"]
        check(w.getbalance() == 2, "the wallet saw the new block")
        w.removeprunedfunds(txid)
        check(w.getbalance() == 0, "forgotten")
        check(w.importprunedfunds(raw, rpc.gettxoutproof([txid], block)) is None, "imported")
        confirmations = w.gettransaction(txid)["confirmations"]
        check(w.getbalance() == 2 and confirmations >= 1, f"{confirmations}")

        self.rpc.close()
        check(node.stop().returncode == 0, "stopped")

    def fill_block_file(self):
        """HEAVY_BLOCKS blocks of the largest weight, spending outputs a
        coinbase's spend made for them."""
        rpc = self.rpc
        count = INPUTS_PER_BLOCK * HEAVY_BLOCKS
        coinbase = rpc.getblock(rpc.getblockhash(1))["tx"][0]
        funding = spend([(coinbase, 0)], [(10_000, HEAVY_P2WSH)] * count +
                        [(50 * COIN - 10_000 * count - 1_000_000, None)])
        # Too large for the mempool: mined directly.
        self.submit([funding])
        txid = funding.txid()
        for n in range(HEAVY_BLOCKS):
            first = n * INPUTS_PER_BLOCK
            vin = [TxIn(txid, first + k, b"", 0xFFFFFFFE, HEAVY_WITNESS)
                   for k in range(INPUTS_PER_BLOCK)]
            tx = Tx(vin, [TxOut(10_000 * INPUTS_PER_BLOCK - 100_000, OP_TRUE_P2WSH)])
            self.submit([tx])

    def submit(self, txs):
        template = get_template(self.rpc)
        block = solve(block_from_template(template, txs=txs), int(template["target"], 16))
        check(block.weight() <= 4_000_000, f"weight {block.weight()}")
        check(self.rpc.submitblock(block.hex()) is None, f"block at {template['height']}")


if __name__ == "__main__":
    WalletPrunedRpcTest().main()
