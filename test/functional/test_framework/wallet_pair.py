"""Two regtest nodes joined on loopback for the wallet tests: node A holds
wallet "w" and node B wallet "r"; B mines and A follows."""

from test_framework.node import check, wait_until


class WalletPair:
    def __init__(self, test, extra_args=(), extra_args_b=()):
        """Starts both nodes through `test` (a Test, which kills them also on
        failure), joins them and makes the two wallets; B alone gets
        `extra_args_b`."""
        self.node_a = test.node(extra_args=("-regtest", "-keypool=10", *extra_args))
        self.node_b = test.node(extra_args=("-regtest", "-keypool=10", *extra_args,
                                            *extra_args_b))
        self.test = test
        self.a = test.track(self.node_a.start_with_rpc())
        self.b = test.track(self.node_b.start_with_rpc())
        self.a.addnode(f"127.0.0.1:{self.node_b.p2p_port}", "onetry")
        wait_until(lambda: self.a.getconnectioncount() == 1, "connected")
        self.a.createwallet("w")
        self.b.createwallet("r")
        self.w = self.a.wallet("w")
        self.r = self.b.wallet("r")

    def fund(self, coinbases):
        """`coinbases` blocks paying A's wallet, then 100 more to mature them."""
        for _ in range(coinbases):
            self.b.generatetoaddress(1, self.w.getnewaddress())
        self.mine(100)

    def mine(self, count=1):
        self.b.generatetoaddress(count, self.r.getnewaddress())
        tip = self.b.getbestblockhash()
        wait_until(lambda: self.a.getbestblockhash() == tip, "A follows B")

    def stop(self):
        """Closes every client of the test, then stops both nodes cleanly."""
        for client in self.test.closing:
            client.close()
        for node in (self.node_a, self.node_b):
            result = node.stop()
            check(result.returncode == 0, f"{result!r}")
