#!/usr/bin/env python3
"""The wallet's balance commands on a real regtest node, through the
"/wallet/<name>" endpoint: a coinbase immature until 101 blocks, then
trusted; pending credit from the mempool; the reply's members in order, its
amounts with eight decimals, and every refusal with its code and text."""

import json
import re

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, spend
from test_framework.node import Test, check
from test_framework.rpc import expect_error

COIN = 100_000_000
MINE_KEYS = ["trusted", "untrusted_pending", "immature"]


class WalletBalancesRpcTest(Test):
    time_limit = 180

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=5"))
        self.rpc = self.track(node.start_with_rpc())
        self.port = self.rpc.port
        self.rpc.createwallet("w")
        w = self.wallet("w")

        # An empty wallet.
        check(w.getbalances() == {"mine": {k: 0 for k in MINE_KEYS}}, f"{w.getbalances()}")
        check(list(w.getbalances()["mine"]) == MINE_KEYS, "member order")
        check(w.getbalance() == 0 and w.getunconfirmedbalance() == 0, "empty")
        check(self.raw_result(w, "getbalance") == "0.00000000", "eight decimals")

        # One coinbase: immature until it has 101 confirmations.
        address = w.getnewaddress()
        self.rpc.generatetoaddress(1, address)
        self.rpc.generatetodescriptor(99, OP_TRUE_DESCRIPTOR)
        check(w.getbalances()["mine"] == {"trusted": 0, "untrusted_pending": 0, "immature": 50},
              f"at 100 blocks: {w.getbalances()}")
        check(w.getbalance() == 0, "immature is not available")
        self.rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        check(w.getbalances()["mine"] == {"trusted": 50, "untrusted_pending": 0, "immature": 0},
              f"at 101 blocks: {w.getbalances()}")
        check(self.raw_result(w, "getbalances") ==
              '{"mine":{"trusted":50.00000000,"untrusted_pending":0.00000000,'
              '"immature":0.00000000}}', "the reply as written")
        for args, amount in [((), 50), (("*",), 50), ((None, 101), 50), (("*", 102), 0),
                             (("*", -5), 50), (("*", 0, False, False), 50)]:
            check(w.getbalance(*args) == amount, f"getbalance{args}")

        # Credit from others in the mempool is pending, then trusted.
        self.rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        coinbase = self.rpc.getblock(self.rpc.getblockhash(2))["tx"][0]
        script = bytes.fromhex(w.getaddressinfo(w.getnewaddress())["scriptPubKey"])
        tx = spend([(coinbase, 0)], [(50 * COIN - 10_000, script)])
        self.rpc.sendrawtransaction(tx.serialize().hex())
        balances = w.getbalances()
        check(balances["mine"]["untrusted_pending"] == 49.9999, f"{balances}")
        check(w.getunconfirmedbalance() == 49.9999, "getunconfirmedbalance is the pending")
        check(w.getbalance() == 50 and w.getbalance("*", 0) == 50, "pending is not available")
        self.rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        check(w.getbalances()["mine"] == {"trusted": 99.9999, "untrusted_pending": 0,
                                          "immature": 0}, f"{w.getbalances()}")
        check(w.getbalance("*", 2) == 50 and w.getbalance("*", 1) == 99.9999, "minconf")

        quote = '"'
        for args, code, message in [
            (("x",), -32, f"dummy first argument must be excluded or set to {quote}*{quote}."),
            (("",), -32, f"dummy first argument must be excluded or set to {quote}*{quote}."),
            ((5,), -1, "JSON value is not a string as expected"),
            (("*", "1"), -1, "JSON value is not an integer as expected"),
            (("*", 0, "yes"), -1, "JSON value is not a boolean as expected"),
            (("*", 0, False, True), -4,
             'wallet does not have the "avoid reuse" feature enabled'),
        ]:
            expect_error(lambda: w.getbalance(*args), code, message)
        help_error = expect_error(lambda: w.getbalance("*", 0, False, False, 1), -1)
        check(help_error.message.startswith("getbalance ("), help_error.message)
        for method in ("getbalances", "getunconfirmedbalance"):
            error = expect_error(lambda: w.call(method, 1), -1)
            check(error.message.startswith(method + "\n"), error.message)

        # An avoid-reuse wallet reports "used"; one without keys has no
        # watch-only part until it watches something.
        self.rpc.call("createwallet", wallet_name="reuse", avoid_reuse=True)
        reuse = self.wallet("reuse")
        check(list(reuse.getbalances()["mine"]) == MINE_KEYS + ["used"], f"{reuse.getbalances()}")
        check(reuse.getbalance("*", 0, False, True) == 0, "avoid_reuse on its wallet")
        self.rpc.createwallet("keyless", True)
        check(list(self.wallet("keyless").getbalances()) == ["mine"], "nothing watched")

        # The endpoint picks the wallet; without one, several are an error.
        expect_error(lambda: self.rpc.getbalance(), -19)
        missing = self.wallet("missing")
        expect_error(lambda: missing.getbalances(), -18,
                     "Requested wallet does not exist or is not loaded")

        help_text = self.rpc.help("getbalances")
        members = re.findall(r'^ +"(\w+)" :', help_text, re.M)
        check(members == ["mine"] + MINE_KEYS + ["used", "watchonly"] + MINE_KEYS, f"{members}")

        for client in self.closing:
            client.close()
        result = node.stop()
        check(result.returncode == 0, f"{result!r}")

    def wallet(self, name):
        client = self.track(self.nodes[0].rpc(self.port))
        client.uri = "/wallet/" + name
        return client

    @staticmethod
    def raw_result(client, method, *params):
        """The "result" member of the reply exactly as the server wrote it."""
        body = json.dumps({"method": method, "params": list(params), "id": 1})
        status, _, data = client.raw(body=body)
        text = data.decode()
        check(status == 200, text)
        match = re.fullmatch(r'\{"result":(.*),"error":null,"id":1\}\n', text)
        check(match is not None, text)
        return match.group(1)


if __name__ == "__main__":
    WalletBalancesRpcTest().main()
