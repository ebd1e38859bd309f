#!/usr/bin/env python3
"""The block, header, chain and maintenance commands on a real regtest node
against blocks mined in Python: getblock's hex parsed here gives every field
of verbosity 1 and 2, before and after the extension block's activation at
432; the header form carries the extension header from then on;
getblockchaininfo walks the extension deployment through its periods;
getchaintips sees a stale block; "-rpcserialversion" 0 and 1 shorten the
hex; the maintenance commands refuse what they must."""

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, block_from_hex, block_from_template,
                                       get_template, mine_block, solve, spend_with_fee)
from test_framework.node import Test, check
from test_framework.rpc import RpcError

EXTENSION_HEIGHT = 432
MWEB_HEADER_KEYS = ["hash", "height", "kernel_offset", "stealth_offset", "num_kernels",
                    "num_txos", "kernel_root", "output_root", "leaf_root"]


def failure(call, *args):
    try:
        call(*args)
    except RpcError as e:
        return (e.code, e.message)
    return None


def mine_spends(rpc, coinbases, fee=10000):
    """A Python block on the tip holding a witness spend of each coinbase
    (txid hex, value); returns it after submitblock."""
    txs = [spend_with_fee([(txid, 0)], value, fee, n_outputs=2) for txid, value in coinbases]
    tmpl = get_template(rpc)
    block = solve(block_from_template(tmpl, txs=txs), int(tmpl["target"], 16))
    check(rpc.submitblock(block.hex()) is None, f"submitblock at {tmpl['height']}")
    return block


def coinbase_of(rpc, height):
    block = block_from_hex(rpc.getblock(rpc.getblockhash(height), 0))
    return block.vtx[0].txid_hex(), block.vtx[0].vout[0].value


def check_block_forms(rpc, block):
    """getblock at every verbosity against the block parsed in Python."""
    hash_hex = block.hash_hex()
    raw = rpc.getblock(hash_hex, 0)
    check(raw == block.hex(), "verbosity 0 is the block's wire form")
    parsed = block_from_hex(raw)
    one = rpc.getblock(hash_hex, 1)
    check(rpc.getblock(hash_hex) == one, "the default verbosity is 1")
    two = rpc.getblock(hash_hex, 2)
    height = one["height"]
    prefix = parsed.header() + bytes([len(parsed.vtx)])
    stripped = len(prefix) + sum(len(t.serialize(witness=False, extension=False))
                                 for t in parsed.vtx)
    without_extension = len(prefix) + sum(len(t.serialize(extension=False)) for t in parsed.vtx)
    expected = {
        "hash": parsed.hash_hex(),
        "size": len(bytes.fromhex(raw)),
        "strippedsize": stripped,
        "weight": 3 * stripped + without_extension,
        "version": parsed.version,
        "versionHex": f"{parsed.version & 0xffffffff:08x}",
        "merkleroot": parsed.merkle[::-1].hex(),
        "tx": [t.txid_hex() for t in parsed.vtx],
        "time": parsed.time,
        "nonce": parsed.nonce,
        "bits": f"{parsed.bits:08x}",
        "nTx": len(parsed.vtx),
        "previousblockhash": parsed.prev[::-1].hex(),
    }
    check(expected["weight"] == parsed.weight(), "the weight formula")
    for key, value in expected.items():
        check(one.get(key) == value, f"block {height} {key}: {one.get(key)!r} != {value!r}")
    if height < rpc.getblockcount():
        check(one["nextblockhash"] == rpc.getblockhash(height + 1), "next block hash")
    for key in one:
        if key != "tx":
            check(two[key] == one[key], f"verbosity 2 {key}")
    check(len(two["tx"]) == len(parsed.vtx), "verbosity 2 transactions")
    for tx, entry in zip(parsed.vtx, two["tx"]):
        for key, value in {"txid": tx.txid_hex(), "hash": tx.wtxid_hex(), "size": tx.size(),
                           "vsize": tx.vsize(), "weight": tx.weight(),
                           "hex": tx.serialize().hex()}.items():
            check(entry[key] == value, f"block {height} tx {key}: {entry[key]!r} != {value!r}")
    for verbosity, answer in ((False, raw), (True, one), (5, two), (-3, raw)):
        check(rpc.getblock(hash_hex, verbosity) == answer, f"verbosity {verbosity!r}")
    header_hex = rpc.getblockheader(hash_hex, False)
    check(header_hex == parsed.header().hex() and len(header_hex) == 160, "header hex")
    return one


class ChainRpcTest(Test):
    time_limit = 600

    def run_test(self):
        node = self.node()
        rpc = node.start_with_rpc()
        genesis = rpc.getblockhash(0)
        rpc.generatetodescriptor(101, OP_TRUE_DESCRIPTOR)

        stats = rpc.getchaintxstats()
        check(stats["window_block_count"] == 100, f"default window at 101: {stats}")
        rpc.invalidateblock(rpc.getblockhash(101))
        check(rpc.getchaintxstats()["window_block_count"] == 99, "default window at 100")
        check(len(rpc.getchaintxstats(0)) == 5, "nblocks 0 gives five keys")
        check(failure(rpc.getchaintxstats, 100) ==
              (-8, "Invalid block count: should be between 0 and the block's height - 1"),
              "nblocks = height")
        check(rpc.getchaintxstats(99)["window_block_count"] == 99, "nblocks = height - 1")
        rpc.reconsiderblock(rpc.getblockhash(100))
        check(rpc.getblockcount() == 101, "reconsidered")

        # Witness spends before the activation.
        pre = mine_spends(rpc, [coinbase_of(rpc, 1), coinbase_of(rpc, 2)])
        info = check_block_forms(rpc, pre)
        check(info["confirmations"] == 1 and "nextblockhash" not in info, "the tip's neighbours")
        header = rpc.getblockheader(pre.hash_hex())
        for key in ("mweb_header", "mweb_amount", "prev_mweb_amount"):
            check(key not in header, f"pre-activation header has {key}")
            check(key not in rpc.getblockheader(genesis), f"genesis header has {key}")
        check("mweb" not in info, "pre-activation block has mweb")

        # A stale block at the tip's height: never connected.
        tmpl = get_template(rpc)
        tip_block = mine_block(tmpl)
        stale = mine_block(tmpl, extra=b"stale")
        check(rpc.submitblock(tip_block.hex()) is None, "tip block")
        rpc.submitblock(stale.hex())
        stale_info = rpc.getblock(stale.hash_hex())
        check(stale_info["confirmations"] == -1 and "nextblockhash" not in stale_info,
              f"stale block: {stale_info}")
        # Tips of equal height are ordered by their entries, not by status.
        tips = sorted(rpc.getchaintips(), key=lambda t: t["branchlen"])
        check(tips == [{"height": 103, "hash": tip_block.hash_hex(), "branchlen": 0,
                        "status": "active"},
                       {"height": 103, "hash": stale.hash_hex(), "branchlen": 1,
                        "status": "valid-headers"}], f"tips: {tips}")
        check(failure(rpc.getchaintxstats, None, stale.hash_hex()) ==
              (-8, "Block is not in main chain"), "stale end of window")
        # preciousblock alternates the two equal tips.
        rpc.preciousblock(stale.hash_hex())
        check(rpc.getbestblockhash() == stale.hash_hex(), "precious stale block")
        tips = {t["hash"]: t["status"] for t in rpc.getchaintips()}
        check(tips == {stale.hash_hex(): "active", tip_block.hash_hex(): "valid-fork"},
              f"the switched-away branch: {tips}")
        rpc.preciousblock(tip_block.hash_hex())
        check(rpc.getbestblockhash() == tip_block.hash_hex(), "precious first tip")

        # A header from submitheader: known, its block not.
        header_only = mine_block(rpc)
        check(rpc.submitheader(header_only.header().hex()) is None, "submitheader")
        check(failure(rpc.getblock, header_only.hash_hex()) == (-1, "Block not found on disk"),
              "the header's block")
        check(rpc.getblockheader(header_only.hash_hex())["confirmations"] == -1,
              "the header's confirmations")
        tips = rpc.getchaintips()
        check(tips[0] == {"height": 104, "hash": header_only.hash_hex(), "branchlen": 1,
                          "status": "headers-only"}, f"the header tip: {tips}")

        # The extension deployment through its periods.
        # The state shown is the next block's: each change shows at the tip
        # one below its period boundary.
        for height, status in ((142, "defined"), (143, "started"), (286, "started"),
                               (287, "locked_in"), (430, "locked_in"), (431, "active")):
            rpc.generatetodescriptor(height - rpc.getblockcount(), OP_TRUE_DESCRIPTOR)
            mweb = rpc.getblockchaininfo()["softforks"]["mweb"]
            check(mweb["bip9"]["status"] == status, f"at {height}: {mweb}")
            started = status == "started"
            check(("bit" in mweb["bip9"]) == started and
                  ("statistics" in mweb["bip9"]) == started, f"at {height}: {mweb}")
            check(("height" in mweb) == (status == "active"), f"at {height}: {mweb}")

        # Witness spends in the first block with an extension block.
        post = mine_spends(rpc, [coinbase_of(rpc, 3), coinbase_of(rpc, 4)])
        info = check_block_forms(rpc, post)
        check(info["height"] == EXTENSION_HEIGHT, "activation block height")
        mweb = rpc.getblockchaininfo()["softforks"]["mweb"]
        check(mweb["active"] and mweb["height"] == EXTENSION_HEIGHT, f"active: {mweb}")
        check("mweb" in info and info["size"] > info["strippedsize"], "extension block shown")
        header = rpc.getblockheader(post.hash_hex())
        check(list(header["mweb_header"]) == MWEB_HEADER_KEYS, f"{header['mweb_header']}")
        check(list(info["mweb"])[:9] == MWEB_HEADER_KEYS and
              {k: info["mweb"][k] for k in MWEB_HEADER_KEYS} == header["mweb_header"],
              "the block's extension header equals the header form's")
        hogex = post.vtx[-1]
        check(header["mweb_amount"] == hogex.vout[0].value, "mweb_amount is the HogEx output")
        check(header["prev_mweb_amount"] == 0, "nothing held before the activation")
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        after = rpc.getblockheader(rpc.getbestblockhash())
        check(after["prev_mweb_amount"] == header["mweb_amount"], "prev_mweb_amount")
        check(after["mweb_header"]["num_kernels"] >= header["mweb_header"]["num_kernels"],
              "kernels never shrink")

        # The maintenance commands' refusals and the mend.
        best = rpc.getbestblockhash()
        check(failure(rpc.invalidateblock, genesis) ==
              (-8, "Invalid parameter, the genesis block cannot be invalidated"), "genesis")
        check(rpc.getbestblockhash() == best, "the refusal changed the tip")
        check(failure(rpc.pruneblockchain, 10) ==
              (-1, "Cannot prune blocks because node is not in prune mode."), "prune refused")
        check(rpc.verifychain() is True and rpc.verifychain(4, 0) is True, "verifychain")
        check("pruneheight" not in rpc.getblockchaininfo(), "pruned keys without pruning")
        check(failure(rpc.getblock, "00" * 31) ==
              (-8, f"blockhash must be of length 64 (not 62, for '{'00' * 31}')"), "short hash")
        check(failure(rpc.getblockheader, "ab" * 32) == (-5, "Block not found"), "unknown")
        rpc.stop()
        check(node.finish().returncode == 0, "node did not stop cleanly")

        # The serialisation versions shorten the hex.
        for version, witness, extension in (("0", False, False), ("1", True, False)):
            rpc = node.start_with_rpc([f"-rpcserialversion={version}"])
            for block in (pre, post):
                hex_text = rpc.getblock(block.hash_hex(), 0)
                body = block.header().hex() + bytes([len(block.vtx)]).hex() + "".join(
                    t.serialize(witness=witness, extension=extension).hex() for t in block.vtx)
                check(hex_text == body, f"-rpcserialversion={version} block {block.hash_hex()}")
            rpc.stop()
            check(node.finish().returncode == 0, "node did not stop cleanly")

        # A pruning node answers the pruned keys.
        rpc = node.start_with_rpc(["-prune=1", "-blockfilterindex=0", "-peerblockfilters=0"])
        info = rpc.getblockchaininfo()
        check(info["pruned"] and info["pruneheight"] == 0 and
              info["automatic_pruning"] is False and "prune_target_size" not in info,
              f"manual pruning: {info}")
        check(failure(rpc.pruneblockchain, -1) == (-8, "Negative block height."), "negative")
        check(failure(rpc.pruneblockchain, 10) == (-1, "Blockchain is too short for pruning."),
              "too short")
        rpc.stop()
        check(node.finish().returncode == 0, "node did not stop cleanly")

        rpc = node.start_with_rpc(["-prune=550", "-blockfilterindex=0", "-peerblockfilters=0"])
        info = rpc.getblockchaininfo()
        check(info["automatic_pruning"] is True and info["prune_target_size"] == 550 << 20,
              f"automatic pruning: {info}")
        rpc.stop()
        check(node.finish().returncode == 0, "node did not stop cleanly")


if __name__ == "__main__":
    ChainRpcTest().main()
