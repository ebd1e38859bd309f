#!/usr/bin/env python3
"""External mining: blocks solved by the framework's miner on the node's
templates are proposed and submitted, and every verdict of submitblock,
proposals and submitheader is the one a miner relies on (accepted, known,
not on the tip, a fork that does not win, malformed blocks and headers)."""

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, Block, get_template, mine_block, spend
from test_framework.node import Test, check
from test_framework.rpc import expect_error


def propose(rpc, block):
    return rpc.getblocktemplate({"mode": "proposal", "data": block.hex(),
                                 "rules": ["segwit", "mweb"]})


class MiningExternalTest(Test):
    def run_test(self):
        node = self.node()
        rpc = node.start_with_rpc()
        rpc.generatetodescriptor(5, OP_TRUE_DESCRIPTOR)
        weak_template = get_template(rpc)  # on the tip at height 5
        rpc.generatetodescriptor(2, OP_TRUE_DESCRIPTOR)

        expect_error(lambda: rpc.getblocktemplate({"rules": ["segwit"]}), -8,
                     "getblocktemplate must be called with the segwit & mweb rule sets (call "
                     "with {\"rules\": [\"mweb\", \"segwit\"]})")
        tmpl = get_template(rpc)
        check(tmpl["height"] == rpc.getblockcount() + 1, f"template height {tmpl['height']}")
        fixed = {"capabilities": ["proposal"], "vbrequired": 0, "noncerange": "00000000ffffffff",
                 "sigoplimit": 80000, "sizelimit": 4000000, "weightlimit": 4000000,
                 "bits": "207fffff", "coinbaseaux": {}, "transactions": [],
                 "mutable": ["time", "transactions", "prevblock"],
                 "previousblockhash": rpc.getbestblockhash()}
        for key, value in fixed.items():
            check(tmpl[key] == value, f"template {key}: {tmpl[key]!r}")
        check(list(tmpl)[0] == "capabilities" and "mweb" not in tmpl, f"keys {list(tmpl)}")
        block = mine_block(tmpl)
        check(propose(rpc, block) is None, "proposal of a valid block on the tip")
        check(rpc.getbestblockhash() == tmpl["previousblockhash"], "a proposal is not stored")
        check(rpc.submitblock(block.hex()) is None, "submitblock of a solved block")
        check(rpc.getbestblockhash() == block.hash_hex(), "the submitted block is the tip")
        check(rpc.submitblock(block.hex()) == "duplicate", "the same block again")
        check(rpc.submitblock(block.hex(), "anything") == "duplicate", "the dummy changes nothing")
        check(propose(rpc, block) == "duplicate", "proposal of the stored block")

        # A block on the tip's parent: not testable as a proposal, and as a
        # block of equal work it is stored without becoming the tip.
        rival = mine_block(tmpl, extra=b"rival")
        check(propose(rpc, rival) == "inconclusive-not-best-prevblk", "proposal on an old parent")
        check(rpc.submitblock(rival.hex()) == "inconclusive", "a fork of equal work")
        check(rpc.submitblock(rival.hex()) == "duplicate", "the fork again")
        weak = mine_block(weak_template, extra=b"weak")
        check(rpc.submitblock(weak.hex()) == "inconclusive", "a weaker fork")
        check(rpc.submitblock(weak.hex()) == "duplicate", "the weaker fork again")
        check(rpc.getbestblockhash() == block.hash_hex(), "forks leave the tip")

        # Refused blocks are answered with their reasons, not stored.
        unsolved = mine_block(get_template(rpc))
        while unsolved.check_pow():
            unsolved.nonce += 1
        check(propose(rpc, unsolved) is None, "a proposal needs no proof of work")
        check(rpc.submitblock(unsolved.hex()) == "high-hash", "a block without proof of work")
        no_coinbase = Block(tmpl["version"], block.hash(), bytes(32), tmpl["curtime"],
                            int(tmpl["bits"], 16), 0, [spend([(bytes(32), 0)], [(1, None)])])
        for bad in (no_coinbase, Block(vtx=[])):
            expect_error(lambda: rpc.submitblock(bad.hex()), -22,
                         "Block does not start with a coinbase")
        for text in ("zz", "abc", block.hex()[:-2]):
            expect_error(lambda: rpc.submitblock(text), -22, "Block decode failed")

        # Headers: the parent must be known first.
        orphan = Block(tmpl["version"], bytes(range(32)), bytes(32), tmpl["curtime"],
                       int(tmpl["bits"], 16))
        expect_error(lambda: rpc.submitheader(orphan.header().hex()), -25,
                     f"Must submit previous header ({bytes(range(32))[::-1].hex()}) first")
        expect_error(lambda: rpc.submitheader("00" * 79), -22, "Block header decode failed")
        ahead = mine_block(get_template(rpc))
        check(rpc.submitheader(ahead.header().hex() + "ffff") is None, "a header on the tip")
        check(rpc.submitheader(ahead.header().hex()) is None, "the same header again")
        check(propose(rpc, ahead) == "duplicate-inconclusive", "proposal of a known header")
        check(rpc.getbestblockhash() == block.hash_hex(), "a header alone moves no tip")
        check(rpc.submitblock(ahead.hex()) is None, "the block of the header")
        check(rpc.getbestblockhash() == ahead.hash_hex(), "the header's block is the tip")
        rpc.close()
        check(node.stop().returncode == 0, "stop")


if __name__ == "__main__":
    MiningExternalTest().main()
