#!/usr/bin/env python3
"""The pool after a reorganisation onto a side branch, on four regtest
nodes with wallets in a line (N0 - N1 - N2 - N3), past the extension
block's activation. A partition leaves N0 and N1 with three blocks of
their own and N2 and N3 with five: on the longer side W3 pegs coins in to
W0's stealth address, W2 pays it inside the extension block and in plain
coins; on the shorter one W1 pays W3 inside the extension block and W0
pays W1 in plain coins. Healed, everyone follows the longer side; W0 then
spends both extension coins it received there, and the plain one.
invalidateblock of the longer side's first block (five deep) sends N0 back
to its own three blocks, where neither extension coin exists: N0 stays up
(every pool check runs, -checkmempool=1), the extension spend leaves its
pool while the plain spend stays with its parent, and every plain input
of every pooled transaction is there. reconsiderblock brings N0 back to
the others."""

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import RELAY_TIMEOUT, Test, TestFailure, check, free_port, wait_until
from test_framework.wallet_rpc import wallet_client


class ChainMempoolReorgTest(Test):
    time_limit = 240

    def run_test(self):
        nodes = []
        for _ in range(4):
            port = free_port()
            node = self.node(extra_args=("-regtest", "-connect=0", "-listen=1", f"-port={port}",
                                         "-checkmempool=1", "-keypool=5"))
            node.p2p_port = port
            nodes.append(node)
        self.nodes_up = nodes
        self.rpcs = [self.track(node.start_with_rpc()) for node in nodes]
        for i in range(3):
            self.connect(i + 1, i)
        self.wallets = []
        for i, (node, rpc) in enumerate(zip(nodes, self.rpcs)):
            rpc.createwallet(f"w{i}")
            self.wallets.append(wallet_client(self, node, rpc, f"w{i}"))
        w0, w1, w2, w3 = self.wallets
        rpc0 = self.rpcs[0]

        rpc0.generatetoaddress(8, w1.getnewaddress())
        rpc0.generatetodescriptor(432, OP_TRUE_DESCRIPTOR)
        self.sync_all()
        # W1 pays the others plain coins, and W2 extension coins too.
        funding = [w1.sendtoaddress(to.getnewaddress(), amount)
                   for to, amount in ((w0, 40), (w2, 30), (w3, 30))]
        funding.append(w1.sendtoaddress(w2.getnewaddress("", "mweb"), 20))
        self.wait_pooled(0, funding)
        self.mine(0, 1)
        self.sync_all()
        wait_until(lambda: [w.getbalance() for w in (w0, w2, w3)] == [40, 50, 30], "funded")
        fork_height = rpc0.getblockcount()

        # Apart: the line breaks between N1 and N2.
        self.rpcs[2].disconnectnode(f"127.0.0.1:{nodes[1].p2p_port}")
        wait_until(lambda: len(self.rpcs[1].getpeerinfo()) == 1 and
                   len(self.rpcs[2].getpeerinfo()) == 1, "apart")
        # The shorter side: an extension payment and a plain one, pooled on
        # both of its nodes, then its three blocks.
        short_txs = [w1.sendtoaddress(w3.getnewaddress("", "mweb"), 5),
                     w0.sendtoaddress(w1.getnewaddress(), 7)]
        self.wait_pooled(0, short_txs)
        side = self.mine(0, 3)
        wait_until(lambda: self.rpcs[1].getbestblockhash() == side[-1], "N1 on the short side")
        # The longer side: a peg-in and an extension payment to W0's
        # stealth address and a plain payment to W0, in its first block.
        # N0 meets them in blocks only.
        stealth0 = w0.getnewaddress("", "mweb")
        long_txs = [w3.sendtoaddress(stealth0, 3), w2.sendtoaddress(stealth0, 2),
                    w2.sendtoaddress(w0.getnewaddress(), 4)]
        self.wait_pooled(2, long_txs)
        longer = self.mine(2, 5)
        first_long = longer[0]

        # Healed: the five blocks win; the short side's payments are pooled
        # again.
        self.connect(2, 1)
        wait_until(lambda: all(rpc.getbestblockhash() == longer[-1] for rpc in self.rpcs),
                   "all on the longer side", timeout=60)
        self.wait_pooled(0, short_txs)

        # W0 spends both extension coins from the longer side (5 in all)
        # inside the extension block, and a plain coin of the same side.
        ext_spend = w0.sendtoaddress(w3.getnewaddress("", "mweb"), 4.5)
        plain_parent = long_txs[2]
        plain_spend = self.spend_plain(w0, plain_parent, w3.getnewaddress())
        self.wait_pooled(0, [ext_spend, plain_spend])

        # Five deep: N0 goes back to the fork and onto its three blocks.
        self.call_up(0, "invalidateblock", first_long)
        check(rpc0.getbestblockhash() == side[-1], f"N0 on its side branch at "
              f"{rpc0.getblockcount()}")
        pool = set(rpc0.getrawmempool())
        check(ext_spend not in pool, "the spend of extension coins the branch lacks left")
        check({plain_parent, plain_spend} <= pool, f"the plain spend stays with its parent: {pool}")
        check(not set(short_txs) & pool, "the side branch's payments are mined again")
        self.check_inputs_exist(rpc0, pool)

        self.call_up(0, "reconsiderblock", first_long)
        wait_until(lambda: rpc0.getbestblockhash() == longer[-1], "N0 back on the longer side")
        self.check_inputs_exist(rpc0, set(rpc0.getrawmempool()))

        for client in self.closing:
            client.close()
        for node in nodes:
            check(node.stop().returncode == 0, "stopped")

    def connect(self, i, j):
        before = len(self.rpcs[i].getpeerinfo())
        self.rpcs[i].addnode(f"127.0.0.1:{self.nodes_up[j].p2p_port}", "onetry")
        wait_until(lambda: len(self.rpcs[i].getpeerinfo()) == before + 1, f"N{i} meets N{j}")

    def call_up(self, i, method, *args):
        """The call's answer; a node that ends meanwhile is a failure that
        shows why it ended."""
        try:
            return self.rpcs[i].call(method, *args)
        except OSError:
            node = self.nodes_up[i]
            if node.process.poll() is None:
                raise
            result = node.finish()
            raise TestFailure(f"N{i} ended on {method}: status {result.returncode}, "
                              f"{result.stderr[-2000:]}")

    def mine(self, i, count):
        return self.rpcs[i].generatetodescriptor(count, OP_TRUE_DESCRIPTOR)

    def sync_all(self):
        tip = self.rpcs[0].getbestblockhash()
        try:
            wait_until(lambda: all(rpc.getbestblockhash() == tip for rpc in self.rpcs),
                       "all on N0's tip", timeout=90)
        except Exception:
            print([r.getblockcount() for r in self.rpcs], [r.getpeerinfo() for r in self.rpcs])
            raise

    def wait_pooled(self, i, txids):
        wait_until(lambda: set(txids) <= set(self.rpcs[i].getrawmempool()),
                   f"{txids} in N{i}'s pool", timeout=RELAY_TIMEOUT)

    def spend_plain(self, wallet, parent, address):
        """A payment of `wallet` spending its output of `parent`."""
        info = wallet.gettransaction(parent)
        mine = [d for d in info["details"] if d["category"] == "receive"]
        check(len(mine) == 1, f"one output of {parent} is the wallet's: {info}")
        vout = mine[0]["vout"]
        amount = float(mine[0]["amount"]) - 0.001
        raw = wallet.createrawtransaction([{"txid": parent, "vout": vout}], {address: amount})
        signed = wallet.signrawtransactionwithwallet(raw)
        check(signed["complete"], f"{signed}")
        return wallet.sendrawtransaction(signed["hex"])

    def check_inputs_exist(self, rpc, pool):
        """Every plain input of a pooled transaction is a pooled
        transaction's output or an unspent coin of the tip."""
        for txid in pool:
            for vin in rpc.getrawtransaction(txid, True).get("vin", []):
                if "txid" not in vin:
                    continue
                check(vin["txid"] in pool or rpc.gettxout(vin["txid"], vin["vout"], False),
                      f"{txid} spends {vin['txid']}:{vin['vout']}, which the tip lacks")


if __name__ == "__main__":
    ChainMempoolReorgTest().main()
