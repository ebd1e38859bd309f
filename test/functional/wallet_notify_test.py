#!/usr/bin/env python3
""""-walletnotify" on a real node: one line per changed record with its id
and the wallet's name, the name given to the command as a parameter (a
name that reads as shell syntax runs nothing), and a catch-up that adds
10,000 records delivers all of them through one notify thread."""

import os
import time

from test_framework import blocktools as bt
from test_framework.node import Test, check, create_wallet_file, wait_until

SPENDS = 10_000
SPENDS_PER_BLOCK = 5_000
EACH = 400_000
FEE = 10_000
THREAD_START = "walletnotify thread start"


class WalletNotifyTest(Test):
    time_limit = 280

    def lines(self):
        try:
            with open(self.notified) as f:
                return [l.rstrip("\n") for l in f]
        except FileNotFoundError:
            return []

    def wait_for_lines(self, count, timeout):
        wait_until(lambda: len(self.lines()) >= count,
                   f"{count} notify lines (have {len(self.lines())})", timeout)
        time.sleep(0.2)
        got = self.lines()
        check(len(got) == count, f"{len(got)} notify lines, {count} expected")
        return got

    def run_test(self):
        # The node, and so the command, runs in the scratch directory: that
        # is where "touch x" would land.
        os.chdir(self.tmpdir)
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=20"))
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        odd = "a;touch x"
        for name in ("w1", odd):
            create_wallet_file(self.binary, os.path.join(walletdir, name))
        self.notified = os.path.join(self.tmpdir, "notified")
        touched = os.path.join(self.tmpdir, "x")
        notify = f"-walletnotify=echo %s %w >> {self.notified}"

        rpc = node.start_with_rpc(["-wallet=w1", f"-wallet={odd}", notify])
        address, odd_address = (rpc.wallet(name).getnewaddress() for name in ("w1", odd))
        rpc.generatetodescriptor(101, bt.OP_TRUE_DESCRIPTOR)
        mined = rpc.generatetoaddress(5, address)
        odd_mined = rpc.generatetoaddress(3, odd_address)
        got = self.wait_for_lines(8, 30)
        coinbase = lambda h: rpc.getblock(h)["tx"][0]
        check(sorted(got) == sorted([f"{coinbase(h)} w1" for h in mined] +
                                    [f"{coinbase(h)} {odd}" for h in odd_mined]), f"{got}")
        check(not os.path.exists(touched), "the wallet's name ran as a command")
        script = bytes.fromhex(rpc.validateaddress(address)["scriptPubKey"])

        # 10,000 payments to w1 in three blocks mined while it is not loaded.
        rpc.close()
        check(node.stop().returncode == 0, "the first stop")
        rpc = node.start_with_rpc([])
        funding = bt.block_from_hex(rpc.getblock(rpc.getblockhash(1), 0)).vtx[0]
        fan_out = bt.spend([(funding.txid(), 0)], [(EACH, None)] * SPENDS)
        fan_out_id = fan_out.txid()
        spends = [bt.spend([(fan_out_id, n)], [(EACH - FEE, script)]) for n in range(SPENDS)]
        groups = [[fan_out]] + [spends[i:i + SPENDS_PER_BLOCK]
                                for i in range(0, SPENDS, SPENDS_PER_BLOCK)]
        fees = [funding.vout[0].value - EACH * SPENDS] + [FEE * SPENDS_PER_BLOCK] * 2
        for txs, fee in zip(groups, fees):
            tip = rpc.getblock(rpc.getbestblockhash())
            block = bt.make_block(tip["hash"], tip["height"] + 1, tip["time"] + 1, txs, fee)
            check(rpc.submitblock(block.hex()) is None, f"block {tip['height'] + 1}")
        rpc.close()
        check(node.stop().returncode == 0, "the stop after mining")

        # The catch-up adds every payment: one line each, one worker.
        node.start(["-wallet=w1", notify])
        node.wait_for_start(timeout=60)
        got = self.wait_for_lines(8 + SPENDS, 200)
        expected = {f"{tx.txid_hex()} w1" for tx in spends}
        check(set(got[8:]) == expected, "the catch-up's lines are not the payments")
        result = node.stop()
        check(result.returncode == 0, f"{result!r}")
        log = node.read_log()
        check(log.count(THREAD_START) == 1, f"{log.count(THREAD_START)} notify threads")
        check(not os.path.exists(touched), "the wallet's name ran as a command")


if __name__ == "__main__":
    WalletNotifyTest().main()
