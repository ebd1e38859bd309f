#!/usr/bin/env python3
"""Extension-block outputs for light clients ("getmwebutxos"), answered by
a real node over a chain through the extension block's activation with a
peg-in, an extension-only transfer and a peg-out, then a block of three
more peg-ins, nine empty blocks and a block of two more peg-ins.

At the tip and 10 below it, every run of unspent outputs (each start leaf,
each length) is read back in the three output encodings: the leaf numbers
are exactly the unspent leaves from the start on, as getblock's inputs and
outputs leave them; the ids sent in encoding 1 equal the ids recomputed in
Python from the outputs of encodings 0 and 2, and getblock's; the three
encodings carry equal leaf numbers and proofs; and the output root
recomputed from the ids and the proof hashes equals the output root of the
block's extension header. Asking for 4,097 outputs, or for encoding 3,
disconnects a plain peer and is only logged for a noban one; a start at a
spent leaf disconnects either."""

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.light_client import expect_closed, expect_open, light_peer, peer_id
from test_framework.mweb import (FORMAT_COMPACT, FORMAT_FULL, FORMAT_HASH_ONLY,
                                 MAX_REQUESTED_UTXOS, build_mweb_chain, extension,
                                 getmwebutxos_payload, mine_pegins, output_leaves, output_root,
                                 parse_mwebutxos)
from test_framework.node import Test, check, wait_until

MAX_DEPTH = 10
NOBAN_SOURCE = "127.0.0.2"
FORMATS = (FORMAT_FULL, FORMAT_HASH_ONLY, FORMAT_COMPACT)


class P2PLightMwebUtxosTest(Test):
    time_limit = 120

    def run_test(self):
        self.mweb_node = self.node(extra_args=("-regtest", "-debug=net",
                                               f"-whitelist=noban@{NOBAN_SOURCE}"))
        self.rpc = self.mweb_node.start_with_rpc()
        self.port = self.mweb_node.p2p_port
        self.chain = build_mweb_chain(self.rpc, self.binary, 0)
        # Trees of 5 leaves 10 deep and 7 at the tip, the first two spent.
        mine_pegins(self.rpc, self.binary, (2, 3, 4))
        self.rpc.generatetodescriptor(MAX_DEPTH - 1, OP_TRUE_DESCRIPTOR)
        mine_pegins(self.rpc, self.binary, (5, 6))
        self.chain.tip = self.rpc.getblockcount()
        self.peer = self.connect()
        for depth in (0, MAX_DEPTH):
            self.outputs_at(self.chain.tip - depth)
        self.refusals()
        self.rpc.stop()
        check(self.mweb_node.finish().returncode == 0, "stop")

    def connect(self, source=None):
        peer, _ = light_peer(self.port, source=source)
        return self.track(peer)

    def request(self, block_hash, start, count, output_format):
        self.peer.send("getmwebutxos",
                       getmwebutxos_payload(block_hash, start, count, output_format))
        payload, _ = self.peer.wait_for("mwebutxos", timeout=30)
        answer = parse_mwebutxos(payload)
        check((answer["block_hash"], answer["start"], answer["format"]) ==
              (block_hash, start, output_format), f"{start}/{output_format}: the request echoed")
        return answer

    def outputs_at(self, height):
        block_hash = self.rpc.getblockhash(height)
        ids, spent = output_leaves(self.rpc, self.chain.first_extension, height)
        unspent = [(leaf, bytes.fromhex(i)) for leaf, i in enumerate(ids) if i not in spent]
        check(unspent, f"{height}: unspent outputs")
        if height == self.chain.tip:
            check(len(unspent) < len(ids), "the transfer and the peg-out spent outputs")
        root = bytes.fromhex(extension(self.rpc, height)["output_root"])
        where = f"height {height}"

        # From every unspent leaf (a segment starts at one), every length.
        for start, _ in unspent:
            following = [u for u in unspent if u[0] >= start]
            for count in (*range(1, len(following) + 1), MAX_REQUESTED_UTXOS):
                expected = following[:count]
                what = f"{where}, {count} from leaf {start}"
                answers = {f: self.request(block_hash, start, count, f) for f in FORMATS}
                for output_format, answer in answers.items():
                    got = [(leaf, output_id) for leaf, output_id, _ in answer["outputs"]]
                    check(got == expected, f"{what}, format {output_format}: outputs {got}")
                proofs = {f: answers[f]["proof"] for f in FORMATS}
                check(proofs[0] == proofs[1] == proofs[2], f"{what}: the formats' proofs")
                computed = output_root(len(ids), expected, proofs[FORMAT_HASH_ONLY])
                check(computed == root,
                      f"{what}: root {computed and computed.hex()}, header {root.hex()}")
                # The compact encoding is the full one with the proof hashed.
                for (_, _, full), (_, _, compact) in zip(answers[FORMAT_FULL]["outputs"],
                                                         answers[FORMAT_COMPACT]["outputs"]):
                    check({k: v for k, v in full.items() if k != "range_proof"} == compact,
                          f"{what}: compact and full outputs")
            # A proof one hash short or long proves nothing.
            proof = self.request(block_hash, start, 1, FORMAT_HASH_ONLY)["proof"]
            check(proof, f"{where}: a proof from leaf {start}")
            for bad in (proof[:-1], proof + proof[-1:]):
                check(output_root(len(ids), following[:1], bad) is None,
                      f"{where}: a proof of {len(bad)} hashes from leaf {start}")

    def refusals(self):
        block_hash = self.rpc.getbestblockhash()
        plain_and_noban = ((None, True), (NOBAN_SOURCE, False))
        # (start, count, format, log line, [(source, disconnected)]).
        rows = (
            (2, MAX_REQUESTED_UTXOS + 1, FORMAT_FULL,
             f"getmwebutxos num_requested {MAX_REQUESTED_UTXOS + 1} > {MAX_REQUESTED_UTXOS}, "
             "disconnect peer=", plain_and_noban),
            (2, 1, 3, "getmwebutxos output_format 3 not supported, disconnect peer=",
             plain_and_noban),
            # A spent first leaf has no segment: nobody is spared that.
            (0, 1, FORMAT_HASH_ONLY,
             "Could not build segment requested by getmwebutxos from peer=",
             ((None, True), (NOBAN_SOURCE, True))),
        )
        for start, count, output_format, line, peers in rows:
            for source, disconnected in peers:
                peer = self.connect(source)
                ident = peer_id(self.rpc, peer)
                peer.send("getmwebutxos", getmwebutxos_payload(block_hash, start, count,
                                                               output_format))
                what = (f"{count} from leaf {start} in format {output_format} from "
                        f"{source or 'a plain peer'}")
                wait_until(lambda: f"{line}{ident}\n" in self.mweb_node.read_log(), what)
                if disconnected:
                    expect_closed(peer, what)
                else:
                    expect_open(peer, what)


if __name__ == "__main__":
    P2PLightMwebUtxosTest().main()
