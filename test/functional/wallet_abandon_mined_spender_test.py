#!/usr/bin/env python3
"""A wallet file whose record of a mined payment says unconfirmed, while the
record of the payment's mined spender says mined (a copy put together from
two moments, a record damaged in its block hash), offered to a regtest
node with its best block at the tip. abandontransaction of the payment is
refused, and neither record is marked abandoned, in memory or after an
unload and a load; the node serves on."""

import os
import struct

from test_framework.blocktools import decode_tx
from test_framework.node import Test, check, wait_until
from test_framework.rpc import expect_error
from test_framework.wallet_files import read_records, record_type, write_records

RPC_INVALID_ADDRESS_OR_KEY = -5


class WalletAbandonMinedSpenderTest(Test):
    time_limit = 120

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=3", "-listen=0"))
        rpc = self.track(node.start_with_rpc())
        rpc.createwallet("ref")
        ref = rpc.wallet("ref")
        rpc.generatetoaddress(101, ref.getnewaddress())
        rpc.createwallet("spender")
        spender = rpc.wallet("spender")
        paid = ref.sendtoaddress(spender.getnewaddress(), 2)
        rpc.generatetoaddress(1, ref.getnewaddress())
        spent = spender.sendtoaddress(ref.getnewaddress(), 1)
        rpc.generatetoaddress(1, ref.getnewaddress())
        # Both records as mined on file before the copy is made of them.
        wait_until(lambda: all(spender.gettransaction(txid)["confirmations"] >= 1
                               for txid in (paid, spent)), "the spender wallet met both blocks")
        rpc.unloadwallet("spender")

        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        records = read_records(os.path.join(walletdir, "spender", "wallet.dat"))
        key = b"\x02tx" + bytes.fromhex(paid)[::-1]
        changed = []
        for k, v in records:
            if k == key:
                # The block hash follows the transaction: zero, unconfirmed.
                _, end = decode_tx(v)
                v = v[:end] + bytes(32) + v[end + 32:]
            if record_type(k) not in (b"bestblock", b"bestblock_nomerkle"):
                changed.append((k, v))
        check(len(changed) == len(records) - 2 and changed != records, "the records to change")
        # The best block at the tip: no rescan meets the payment again.
        changed.append((b"\x12bestblock_nomerkle", struct.pack("<i", 210000) + b"\x01" +
                        bytes.fromhex(rpc.getbestblockhash())[::-1]))
        os.makedirs(os.path.join(walletdir, "copy"))
        write_records(os.path.join(walletdir, "copy", "wallet.dat"), changed)

        for loading in ("loaded", "loaded again"):
            rpc.loadwallet("copy")
            wallet = rpc.wallet("copy")
            check(wallet.gettransaction(paid)["confirmations"] == 0,
                  f"{loading}: the payment's record is unconfirmed")
            check(wallet.gettransaction(spent)["confirmations"] == 1,
                  f"{loading}: the spender's is mined")
            expect_error(lambda: wallet.abandontransaction(paid), RPC_INVALID_ADDRESS_OR_KEY,
                         "Transaction not eligible for abandonment")
            for txid in (paid, spent):
                got = wallet.gettransaction(txid)
                check(not got.get("abandoned", False), f"{loading}: {txid} abandoned: {got}")
            rpc.unloadwallet("copy")
        check(rpc.getblockcount() == 103 and rpc.listwallets() == ["ref"],
              f"the node serves on: {rpc.getblockcount()}, {rpc.listwallets()}")
        rpc.close()
        check(node.stop().returncode == 0, "the node did not stop cleanly")


if __name__ == "__main__":
    WalletAbandonMinedSpenderTest().main()
