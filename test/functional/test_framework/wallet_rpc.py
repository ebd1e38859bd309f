"""What the wallet command tests share: a client of one wallet's endpoint,
waiting until nodes agree on their tip, and nodes cut off the network and
joined again."""

from test_framework.node import RELAY_TIMEOUT, wait_until


def wallet_client(test, node, rpc, name):
    """A client of `node` (whose RPC server `rpc` talks to) addressing the
    wallet `name` through "/wallet/<name>"; closed when the test ends."""
    client = test.track(node.rpc(rpc.port))
    client.uri = "/wallet/" + name
    return client


def wait_for_same_tip(*rpcs):
    wait_until(lambda: len({rpc.getbestblockhash() for rpc in rpcs}) == 1, "nodes in sync")


class NodesApart:
    """For a test whose nodes are `self.n` and their clients `self.rpc`:
    nodes taken off the network and joined again, and waiting for the
    transactions a node's pool must hold. Nodes are named by their index
    plus one in the messages."""

    def wait_in_pool(self, index, txids):
        wait_until(lambda: set(txids) <= set(self.rpc[index].getrawmempool()),
                   f"{txids} in node {index + 1}'s pool", RELAY_TIMEOUT)

    def isolate(self, *indices):
        """The nodes `indices` off the network, once none has a peer."""
        for i in indices:
            self.rpc[i].setnetworkactive(False)
        for i in indices:
            wait_until(lambda: self.rpc[i].getconnectioncount() == 0, f"node {i + 1} apart")

    def link(self, i, j):
        """Nodes i and j on the network, i joined to j once j is its peer."""
        for k in (i, j):
            self.rpc[k].setnetworkactive(True)
        target = f"127.0.0.1:{self.n[j].p2p_port}"
        self.rpc[i].addnode(target, "onetry")
        wait_until(lambda: any(p["addr"] == target for p in self.rpc[i].getpeerinfo()),
                   f"node {i + 1} joined to node {j + 1}")
