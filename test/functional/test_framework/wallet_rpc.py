"""What the wallet command tests share: a client of one wallet's endpoint
and waiting until nodes agree on their tip."""

from test_framework.node import wait_until


def wallet_client(test, node, rpc, name):
    """A client of `node` (whose RPC server `rpc` talks to) addressing the
    wallet `name` through "/wallet/<name>"; closed when the test ends."""
    client = test.track(node.rpc(rpc.port))
    client.uri = "/wallet/" + name
    return client


def wait_for_same_tip(*rpcs):
    wait_until(lambda: len({rpc.getbestblockhash() for rpc in rpcs}) == 1, "nodes in sync")
