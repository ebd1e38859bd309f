"""Payments to wallet addresses from the OP_TRUE coinbases that
generatetodescriptor(n, OP_TRUE_DESCRIPTOR) mines, for wallet tests on a
node that cannot send yet."""

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, spend

COIN = 100_000_000
FEE = 10_000


def pay_from_coinbase(rpc, height, address, value):
    """Pays `value` to `address` from the (mature) coinbase of block
    `height`, the rest back to OP_TRUE, and mines it; the transaction's hex
    and id and the block's hash."""
    coinbase = rpc.getblock(rpc.getblockhash(height))["tx"][0]
    script = bytes.fromhex(rpc.validateaddress(address)["scriptPubKey"])
    tx = spend([(coinbase, 0)], [(value, script), (50 * COIN - value - FEE, None)])
    txid = rpc.sendrawtransaction(tx.hex())
    block = rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)[0]
    return tx.hex(), txid, block
