#!/usr/bin/env python3
"""The raw-transaction and PSBT commands on real regtest nodes: node A
without "-txindex", node B with it, both fed the same blocks mined in
Python (block relay between them is not relied on).

Coins are mined to keys the test holds; transactions are created, signed,
tested and sent through A, mined, and looked up on both nodes; the fee
ceiling is met exactly and missed by one drimlet; a 2-of-2 witness multisig
is signed apart and combined raw, and goes the PSBT road with the
test-only signer adding each party's signature; proofs are made, checked,
broken and forged; random transactions decode field by field as the
framework's decoder reads them; scripts decode to addresses made here; the
BIP 174 vectors decode, fail and step through the roles on the node."""

import json
import os
import random
import re
import subprocess
from decimal import Decimal

from test_framework.address import REGTEST, multisig_script, sha256
from test_framework.blocktools import (COIN, OP_TRUE_P2WSH, TxIn, TxOut, Tx,
                                       get_template, mine_block, push_data, tx_from_hex)
from test_framework.node import Test, check, wait_until
from test_framework.p2p import read_compact_size
from test_framework.ripemd160 import hash160
from test_framework.rpc import RpcError
from test_framework.secp256k1 import public_point, serialize_point

HERE = os.path.dirname(os.path.abspath(__file__))
VECTORS = os.path.join(HERE, "..", "data", "vectors", "bip174-test-vectors.txt")


def expect_rpc_error(fn, code, message=None):
    try:
        fn()
    except RpcError as e:
        check(e.code == code, f"code {e.code} ({e.message}), expected {code}")
        if message is not None:
            check(e.message == message, f"message {e.message!r}, expected {message!r}")
        return e
    raise AssertionError(f"no error, expected {code} {message!r}")


class Key:
    """A compressed key from a small secret, with its witness key-hash forms."""

    def __init__(self, secret):
        self.secret = secret
        self.pub = serialize_point(public_point(secret))
        self.wif = REGTEST.wif(secret)
        self.script = bytes([0, 20]) + hash160(self.pub)
        self.address = REGTEST.witness_address(0, hash160(self.pub))


def amount_text(drimlets):
    sign = "-" if drimlets < 0 else ""
    drimlets = abs(drimlets)
    return f"{sign}{drimlets // COIN}.{drimlets % COIN:08d}"


class RawTxRpcTest(Test):
    time_limit = 280

    def run_test(self):
        self.node_a = self.node()
        self.node_b = self.node(extra_args=("-regtest", "-txindex"))
        self.a = self.node_a.start_with_rpc()
        self.b = self.node_b.start_with_rpc()
        self.signer = os.path.join(os.path.dirname(self.binary), "psbt_signer")

        self.alice, self.bob, self.carol = Key(0x1001), Key(0x1002), Key(0x1003)
        self.op_true_coins = []
        # Coinbases to the keys, then maturity.
        self.key_coins = {}
        for key in (self.alice, self.alice, self.bob):
            block = self.mine(script=key.script)
            self.key_coins.setdefault(key.secret, []).append(
                (block.vtx[0].txid_hex(), block.vtx[0].vout[0].value))
        for _ in range(100):
            self.mine()

        self.help_listing()
        self.regtest_road()
        self.fee_ceiling()
        self.multisig()
        self.proofs()
        self.random_decoding()
        self.script_decoding()
        self.bip174_vectors()
        self.extension_block()

    # --- helpers ---------------------------------------------------------------

    def mine(self, script=OP_TRUE_P2WSH, txs=None):
        """A block on A's template, submitted to both nodes."""
        # The node rebuilds a template for a new tip, so every block here
        # takes up what was sent since the last one.
        self.last_template = get_template(self.a)
        block = mine_block(self.last_template, script, txs)
        if script == OP_TRUE_P2WSH:
            self.op_true_coins.append((block.vtx[0].txid_hex(), block.vtx[0].vout[0].value))
        for rpc in (self.a, self.b):
            check(rpc.submitblock(block.hex()) is None, "submitblock")
        check(self.b.getbestblockhash() == block.hash_hex(), "B follows")
        return block

    def join(self):
        """A connects to B and both finish the handshake (answered pings)."""
        self.a.addnode(f"127.0.0.1:{self.node_b.p2p_port}", "onetry")
        for rpc in (self.a, self.b):
            wait_until(lambda: len(rpc.getpeerinfo()) == 1 and rpc.getpeerinfo()[0]["version"],
                       "connected")
            rpc.ping()
            wait_until(lambda: "pingtime" in rpc.getpeerinfo()[0], "handshake done")

    def part(self):
        self.a.disconnectnode(f"127.0.0.1:{self.node_b.p2p_port}")
        for rpc in (self.a, self.b):
            wait_until(lambda: rpc.getconnectioncount() == 0, "apart")

    def sign(self, hex_tx, keys, prevtxs=None):
        return self.a.signrawtransactionwithkey(hex_tx, [k.wif for k in keys], prevtxs)

    def psbt_sign(self, psbt, index, key):
        out = subprocess.run([self.signer, "regtest", psbt, str(index), key.wif],
                             capture_output=True, text=True, timeout=30)
        check(out.returncode == 0, f"psbt_signer: {out.stderr}")
        return out.stdout.strip()

    def help_listing(self):
        sections, current = {}, None
        for line in self.a.help().splitlines():
            if line.startswith("== "):
                current = line.strip("= ")
            elif line:
                sections.setdefault(current, set()).add(line.split(" ")[0])
        raw = {"getrawtransaction", "createrawtransaction", "decoderawtransaction", "decodescript",
               "sendrawtransaction", "combinerawtransaction", "signrawtransactionwithkey",
               "testmempoolaccept", "decodepsbt", "combinepsbt", "finalizepsbt", "createpsbt",
               "converttopsbt", "utxoupdatepsbt", "joinpsbts", "analyzepsbt"}
        # The wallet's fundrawtransaction is listed beside the node's commands.
        check(sections.get("Rawtransactions") == raw | {"fundrawtransaction"},
              f"rawtransactions {sections.get('Rawtransactions')}")
        check({"gettxoutproof", "verifytxoutproof"} <= sections.get("Blockchain", set()),
              "proofs under blockchain")
        for name in raw | {"gettxoutproof", "verifytxoutproof"}:
            check(self.a.help(name).startswith(name), f"help of {name}")

    # --- the road of one payment -----------------------------------------------

    def regtest_road(self):
        a, b = self.a, self.b
        txid_in, value = self.key_coins[self.alice.secret].pop()
        raw = a.createrawtransaction([{"txid": txid_in, "vout": 0}],
                                     {self.carol.address: amount_text(value - 100000)})
        signed = self.sign(raw, [self.alice])
        check(list(signed) == ["hex", "complete"] and signed["complete"], f"signed {signed}")
        tested = a.testmempoolaccept([signed["hex"]])
        check(list(tested[0]) == ["txid", "allowed", "vsize", "fees"], f"tested {tested}")
        check(tested[0]["allowed"] and str(tested[0]["fees"]["base"]) == "0.001",
              f"fees {tested}")
        # Connected for the relay only: every block reaches both nodes by
        # submitblock.
        self.join()
        txid = a.sendrawtransaction(signed["hex"])
        check(txid == tested[0]["txid"], "sent id")
        check(a.getrawtransaction(txid) == signed["hex"], "pool copy")
        # Relayed, the second node holds the same bytes before any block.
        wait_until(lambda: txid in b.getrawmempool(), "the transaction reaches B", timeout=60)
        check(b.getrawtransaction(txid) == signed["hex"], "B's pool copy")
        check(b.getblockcount() == a.getblockcount(), "no block meanwhile")
        self.part()

        block = self.mine()
        check(block.vtx[1].txid_hex() == txid, "mined")
        # The second node holds the same bytes once the block reached it.
        check(b.getrawtransaction(txid) == signed["hex"], "B's copy through its index")
        info = a.getrawtransaction(txid, True, block.hash_hex())
        check(info["in_active_chain"] is True and info["confirmations"] == 1 and
              info["blockhash"] == block.hash_hex(), f"verbose {info}")
        expect_rpc_error(lambda: a.getrawtransaction(txid), -5,
                         "No such mempool transaction. Use -txindex or provide a block hash to "
                         "enable blockchain transaction queries. Use gettransaction for wallet "
                         "transactions.")
        with_index = b.getrawtransaction(txid, True)
        check(with_index["blockhash"] == block.hash_hex() and with_index["confirmations"] == 1,
              f"B verbose {with_index}")
        expect_rpc_error(lambda: a.sendrawtransaction(signed["hex"]), -27,
                         "Transaction already in block chain")
        self.paid = (txid, block)

    def fee_ceiling(self):
        a = self.a
        txid_in, value = self.key_coins[self.alice.secret].pop()
        fee = 123456

        def paying(f):
            raw = a.createrawtransaction([{"txid": txid_in, "vout": 0}],
                                         {self.carol.address: amount_text(value - f)})
            return self.sign(raw, [self.alice])["hex"]

        at, over = paying(fee), paying(fee + 1)
        vsize = a.testmempoolaccept([at], 0)[0]["vsize"]
        check(a.testmempoolaccept([over], 0)[0]["vsize"] == vsize, "same size")
        rate = -(-fee * 1000 // vsize)  # the smallest rate whose ceiling is the fee
        check(rate * vsize // 1000 == fee, "ceiling")
        refused = a.testmempoolaccept([over], amount_text(rate))[0]
        check(refused["allowed"] is False and refused["reject-reason"] == "max-fee-exceeded",
              f"over {refused}")
        expect_rpc_error(lambda: a.sendrawtransaction(over, amount_text(rate)), -25,
                         "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)")
        check(a.testmempoolaccept([at], amount_text(rate))[0]["allowed"], "at the ceiling")
        a.sendrawtransaction(at, amount_text(rate))
        self.mine()

    # --- 2-of-2 ------------------------------------------------------------------

    def multisig(self):
        a = self.a
        witness_script = multisig_script(2, [self.alice.pub, self.bob.pub])
        p2wsh = bytes([0, 32]) + sha256(witness_script)
        txid_in, value = self.key_coins[self.bob.secret].pop()
        # Two outputs to the multisig: one for the raw road, one for PSBTs.
        fund_raw = a.createrawtransaction(
            [{"txid": txid_in, "vout": 0}],
            [{REGTEST.witness_address(0, sha256(witness_script)): amount_text(20 * COIN)},
             {self.carol.address: amount_text(value - 20 * COIN - 100000)}])
        fund = self.sign(fund_raw, [self.bob])
        fund_id = a.sendrawtransaction(fund["hex"])
        # Spent from the pool before it is mined: the pool's output counts.
        prevtxs = [{"txid": fund_id, "vout": 0, "scriptPubKey": p2wsh.hex(),
                    "witnessScript": witness_script.hex(), "amount": 20}]
        half = a.createrawtransaction([{"txid": fund_id, "vout": 0}],
                                      {self.carol.address: 9, self.alice.address: "10.999"})
        by_alice = self.sign(half, [self.alice], prevtxs)
        by_bob = self.sign(half, [self.bob], prevtxs)
        check(not by_alice["complete"] and not by_bob["complete"], "halves")
        combined = a.combinerawtransaction([by_alice["hex"], by_bob["hex"]])
        check(a.testmempoolaccept([combined])[0]["allowed"], "combined accepted")
        self.mine()  # the funding transaction
        a.sendrawtransaction(combined)
        block = self.mine()
        check(len(block.vtx) == 2, "the combined spend is mined")

        # The PSBT road, over a fresh output of the same script.
        fund_raw = a.createrawtransaction(
            [{"txid": combined_txid(combined), "vout": 1}],
            {REGTEST.witness_address(0, sha256(witness_script)): "10.99"})
        fund = self.sign(fund_raw, [self.alice])
        check(fund["complete"], f"fund {fund}")
        fund_id = a.sendrawtransaction(fund["hex"])
        self.mine()
        psbt = a.createpsbt([{"txid": fund_id, "vout": 0}], {self.carol.address: "10.98"})
        descriptor = f"wsh(multi(2,{self.alice.pub.hex()},{self.bob.pub.hex()}))"
        updated = a.utxoupdatepsbt(psbt, [descriptor])
        decoded = a.decodepsbt(updated)
        check(decoded["inputs"][0]["witness_utxo"]["scriptPubKey"]["hex"] == p2wsh.hex(),
              f"updated {decoded}")
        check(a.analyzepsbt(updated)["next"] == "signer", "next signer")
        merged = a.combinepsbt([self.psbt_sign(updated, 0, self.alice),
                                self.psbt_sign(updated, 0, self.bob)])
        analysis = a.analyzepsbt(merged)
        check(analysis["next"] == "finalizer" and str(analysis["fee"]) == "0.01",
              f"analysis {analysis}")
        final = a.finalizepsbt(merged)
        check(list(final) == ["hex", "complete"] and final["complete"], f"final {final}")
        spent = a.sendrawtransaction(final["hex"])
        block = self.mine()
        check(block.vtx[1].txid_hex() == spent, "PSBT spend mined")

    # --- proofs ------------------------------------------------------------------

    def proofs(self):
        a = self.a
        lone = self.mine()
        coinbase = lone.vtx[0].txid_hex()
        proof = a.gettxoutproof([coinbase])
        check(len(proof) == 238, f"one-transaction proof has {len(proof)} digits")
        check(a.verifytxoutproof(proof) == [coinbase], "verifies")
        txid, block = self.paid
        both = a.gettxoutproof([txid, block.vtx[0].txid_hex()], block.hash_hex())
        check(a.verifytxoutproof(both) == [block.vtx[0].txid_hex(), txid], "block order")
        changed = bytearray(bytes.fromhex(proof))
        changed[80 + 4 + 1 + 5] ^= 1
        check(a.verifytxoutproof(changed.hex()) == [], "changed hash byte")
        expect_rpc_error(lambda: a.verifytxoutproof(proof[:-2]), -1)
        # A count of 0x02000000 hashes with none present: refused by the
        # stream without reserving room for them.
        forged = bytes.fromhex(proof)[:84] + b"\xfe" + (0x02000000).to_bytes(4, "little")
        before = peak_memory_kb(self.node_a.process.pid)
        for _ in range(20):
            expect_rpc_error(lambda: a.verifytxoutproof(forged.hex()), -1)
        grown = peak_memory_kb(self.node_a.process.pid) - before
        check(grown < 16 * 1024, f"peak memory grew by {grown} kB")
        # A block moved out of the active chain.
        a.invalidateblock(lone.hash_hex())
        expect_rpc_error(lambda: a.verifytxoutproof(proof), -5, "Block not found in chain")
        a.reconsiderblock(lone.hash_hex())

    # --- decoding ------------------------------------------------------------------

    def random_decoding(self):
        rng = random.Random(20261227)
        scripts = [
            lambda: self.alice.script,
            lambda: bytes([0, 32]) + rng.randbytes(32),
            lambda: bytes([0xA9, 20]) + rng.randbytes(20) + bytes([0x87]),
            lambda: bytes([0x76, 0xA9, 20]) + rng.randbytes(20) + bytes([0x88, 0xAC]),
            lambda: bytes([0x21]) + self.bob.pub + bytes([0xAC]),
            lambda: multisig_script(1, [self.alice.pub, self.bob.pub]),
            lambda: bytes([0x6A]) + push_data(rng.randbytes(rng.randrange(0, 80))),
            lambda: bytes([0x51, 32]) + rng.randbytes(32),
        ]
        for round_ in range(40):
            # The first round has no inputs at all.
            n_in, n_out = (0 if round_ == 0 else rng.randrange(0, 51)), rng.randrange(0, 51)
            witness = rng.random() < 0.5 and n_in > 0
            vin = [TxIn(rng.randbytes(32), rng.randrange(0, 1 << 32), rng.randbytes(rng.randrange(0, 40)),
                        rng.randrange(0, 1 << 32),
                        [rng.randbytes(rng.randrange(0, 80)) for _ in range(rng.randrange(0, 4))]
                        if witness else [])
                   for _ in range(n_in)]
            if witness and not any(i.witness for i in vin):
                vin[0].witness = [b"\x01"]
            vout = [TxOut(rng.randrange(0, 21 * 10**14), rng.choice(scripts)()) for _ in range(n_out)]
            tx = Tx(vin, vout, version=rng.choice([1, 2]), lock_time=rng.randrange(0, 1 << 32))
            if n_in:
                decoded = call_exact(self.a, "decoderawtransaction", tx.hex())
                expect = tx_from_hex(tx.hex())
            else:
                # Without inputs the count byte reads as a witness marker:
                # only the plain reading applies, on both sides.
                decoded = call_exact(self.a, "decoderawtransaction", tx.hex(), False)
                expect, end = decode_plain_tx(bytes.fromhex(tx.hex()))
                check(end == len(tx.hex()) // 2, "the plain reading consumes every byte")
            check(decoded["txid"] == expect.txid_hex() and decoded["hash"] == expect.wtxid_hex(),
                  f"round {round_} ids")
            check((decoded["size"], decoded["vsize"], decoded["weight"]) ==
                  (expect.size(), expect.vsize(), expect.weight()), f"round {round_} sizes")
            check(decoded["version"] == expect.version and decoded["locktime"] == expect.lock_time,
                  f"round {round_} version")
            check(len(decoded["vin"]) == n_in and len(decoded["vout"]) == n_out, "counts")
            for got, want in zip(decoded["vin"], expect.vin):
                check(got["txid"] == want.txid[::-1].hex() and got["vout"] == want.n and
                      got["sequence"] == want.sequence and
                      got["scriptSig"]["hex"] == want.script_sig.hex(), f"round {round_} input")
                check(got.get("txinwitness", []) == [w.hex() for w in want.witness],
                      f"round {round_} witness")
            for n, (got, want) in enumerate(zip(decoded["vout"], expect.vout)):
                check(got["n"] == n and got["value"] == Decimal(amount_text(want.value)) and
                      str(got["value"]) == amount_text(want.value),
                      f"round {round_} value {got['value']} {want.value}")
                check(got["scriptPubKey"]["hex"] == want.script.hex(), f"round {round_} script")
        # The three readings of a witness transaction.
        tx = Tx([TxIn(bytes(32), 0, b"", 0, [b"\x01\x02"])], [TxOut(1, OP_TRUE_P2WSH)])
        check(self.a.decoderawtransaction(tx.hex())["hash"] == tx.wtxid_hex(), "heuristic")
        check(self.a.decoderawtransaction(tx.hex(), True)["hash"] == tx.wtxid_hex(), "witness")
        expect_rpc_error(lambda: self.a.decoderawtransaction(tx.hex(), False), -22,
                         "TX decode failed")

    def script_decoding(self):
        a = self.a
        k = hash160(self.alice.pub)
        cases = {
            "": "nonstandard",
            bytes([0x76, 0xA9, 20]).hex() + k.hex() + "88ac": "pubkeyhash",
            "21" + self.alice.pub.hex() + "ac": "pubkey",
            multisig_script(2, [self.alice.pub, self.bob.pub]).hex(): "multisig",
        }
        for script_hex, kind in cases.items():
            script = bytes.fromhex(script_hex)
            got = a.decodescript(script_hex)
            check(got["type"] == kind, f"{script_hex}: {got}")
            check(got["p2sh"] == REGTEST.script_hash_address(hash160(script)), f"p2sh {got}")
            if kind in ("pubkeyhash", "pubkey"):
                program = k
            else:
                program = sha256(script)
            witness_out = bytes([0, len(program)]) + program
            check(got["segwit"]["hex"] == witness_out.hex(), f"segwit {got}")
            check(got["segwit"]["addresses"] == [REGTEST.witness_address(0, program)],
                  f"segwit address {got}")
            check(got["segwit"]["p2sh-segwit"] ==
                  REGTEST.script_hash_address(hash160(witness_out)), f"p2sh-segwit {got}")
        check(a.decodescript("")["p2sh"] == REGTEST.script_hash_address(
            bytes.fromhex("b472a266d0bd89c13706a4132ccfb16f7c3b9fcb")), "empty script")

    def bip174_vectors(self):
        a = self.a
        text = open(VECTORS).read()
        sections = re.split(r"The following are valid PSBTs:|Fails Signer checks", text)
        invalid = re.findall(r"Base64 String: <pre>([^<]*)</pre>", sections[0])
        valid = re.findall(r"Base64 String: <pre>([^<]*)</pre>", sections[1])
        check(len(invalid) > 10 and len(valid) > 8, "vector counts")
        for psbt in invalid:
            e = expect_rpc_error(lambda: a.decodepsbt(psbt), -22)
            check(e.message.startswith("TX decode failed "), e.message)
        for psbt in valid:
            a.decodepsbt(psbt)

        def after(heading):
            rest = text[text.index(heading):]
            return re.search(r"<pre>([^<]*)</pre>", rest.split("Base64 String: ", 1)[1]).group(0)[5:-6]

        signed_a = after("a signer that supports SIGHASH_ALL")
        signed_b = after("a signer with the following keys")
        combined = after("a combiner must create")
        finalized = after("an input finalizer must create")
        extracted = re.search(r"transaction extractor must create this transaction:\s*\n\s*\* Bytes in Hex: <pre>([0-9a-f]*)</pre>",
                              text).group(1)
        check(a.combinepsbt([signed_a, signed_b]) == combined, "combiner")
        check(a.finalizepsbt(combined, False) == {"psbt": finalized, "complete": True}, "finalizer")
        check(a.finalizepsbt(combined) == {"hex": extracted, "complete": True}, "extractor")

    # --- the extension block -------------------------------------------------------

    def extension_block(self):
        a, b = self.a, self.b
        for _ in range(600):
            self.mine()
            if "mweb" in self.last_template:
                break
        check("mweb" in self.last_template, "the extension block activates")
        txid, value = self.op_true_coins[0]
        out = subprocess.run([os.path.join(os.path.dirname(self.binary), "mweb_txs"), "regtest",
                              txid, "0", str(value)], capture_output=True, text=True, timeout=60)
        check(out.returncode == 0, f"mweb_txs: {out.stderr}")
        pegin, ext_only, pegout, overpaying = [json.loads(line) for line in out.stdout.split()]

        def check_described(made):
            decoded = a.decoderawtransaction(made["hex"])
            ext_in = [i["output_id"] for i in decoded["vin"] if i["ismweb"]]
            ext_out = [o["output_id"] for o in decoded["vout"] if o["ismweb"]]
            check(ext_in == made["input_ids"] and ext_out == made["output_ids"],
                  f"extension ids {decoded}")
            check([k["kernel_id"] for k in decoded["vkern"]] == made["kernel_ids"],
                  f"kernels {decoded['vkern']}")

        for made in (pegin, ext_only, pegout):
            check_described(made)

        # A peg-in: tested, sent, looked up and mined with its extension part.
        check(a.testmempoolaccept([pegin["hex"]])[0]["allowed"], "peg-in test")
        check(a.sendrawtransaction(pegin["hex"]) == pegin["txid"], "peg-in sent")
        check(a.getrawtransaction(pegin["txid"]) == pegin["hex"], "peg-in from the pool")
        block = self.mine()
        check(pegin["txid"] in [t.txid_hex() for t in block.vtx], "peg-in mined")
        # In the block the extension part has joined the extension block: the
        # canonical transaction stays.
        canonical = tx_from_hex(pegin["hex"]).serialize(witness=True, extension=False).hex()
        check(a.getrawtransaction(pegin["txid"], False, block.hash_hex()) == canonical,
              "peg-in from its block")
        check(b.getrawtransaction(pegin["txid"]) == canonical, "peg-in through B's index")

        # "maxfeerate" 0 accepts any fee rate, an extension-only spend's too:
        # one drimlet more than 100 per weight unit passes the test.
        tested = a.testmempoolaccept([overpaying["hex"]], 0)[0]
        check(tested["allowed"] and
              Decimal(str(tested["fees"]["base"])) * COIN == 100 * overpaying["mweb_weight"] + 1,
              f"overpaying {tested}")
        tested = a.testmempoolaccept([ext_only["hex"]], 0)[0]
        check(tested["allowed"] and
              Decimal(str(tested["fees"]["base"])) * COIN == 100 * ext_only["mweb_weight"],
              f"extension-only {tested}")
        a.sendrawtransaction(ext_only["hex"], 0)
        self.mine()
        check(a.testmempoolaccept([pegout["hex"]])[0]["allowed"], "peg-out test")
        a.sendrawtransaction(pegout["hex"])
        self.mine()


def decode_plain_tx(data):
    """A transaction serialized without witness or extension data, read
    field by field; returns (Tx, end position)."""
    pos = 4
    version = int.from_bytes(data[:4], "little", signed=True)
    count, pos = read_compact_size(data, pos)
    vin = []
    for _ in range(count):
        txid, n = data[pos:pos + 32], int.from_bytes(data[pos + 32:pos + 36], "little")
        length, pos = read_compact_size(data, pos + 36)
        script = data[pos:pos + length]
        pos += length
        vin.append(TxIn(txid, n, script, int.from_bytes(data[pos:pos + 4], "little")))
        pos += 4
    count, pos = read_compact_size(data, pos)
    vout = []
    for _ in range(count):
        value = int.from_bytes(data[pos:pos + 8], "little", signed=True)
        length, pos = read_compact_size(data, pos + 8)
        vout.append(TxOut(value, data[pos:pos + length]))
        pos += length
    lock_time = int.from_bytes(data[pos:pos + 4], "little")
    return Tx(vin, vout, version, lock_time), pos + 4


def call_exact(rpc, method, *params):
    """The answer with its numbers as written (amounts as Decimal)."""
    status, _, body = rpc.raw(body=json.dumps({"method": method, "params": list(params), "id": 1}))
    reply = json.loads(body.decode("utf-8"), parse_float=Decimal)
    check(status == 200 and reply["error"] is None, f"{method}: {status} {reply}")
    return reply["result"]


def combined_txid(hex_tx):
    return tx_from_hex(hex_tx).txid_hex()


def peak_memory_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


if __name__ == "__main__":
    RawTxRpcTest().main()
