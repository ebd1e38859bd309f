#!/usr/bin/env python3
"""The utility and control commands against a real regtest node, each
answer checked against what the framework's pure-Python codecs compute:
the table and help, validateaddress, createmultisig, descriptors, message
signatures, echo, logging, memory and index information, mock time."""

import base64
import os
import random
import re
import time

from test_framework import base58, bech32
from test_framework.address import (MAIN, REGTEST, hash160, key_hash_script, message_hash,
                                    multisig_script, script_hash_script, sha256, witness_script)
from test_framework.descriptors import descsum, descsum_create
from test_framework.node import Test, check, free_port
from test_framework.rpc import expect_error
from test_framework.secp256k1 import (N, derive_public_child, parse_extended_public_payload,
                                      public_point, recover_compact, serialize_point)

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "vectors")
VISIBLE = ["getmemoryinfo", "logging", "validateaddress", "createmultisig", "deriveaddresses",
           "getdescriptorinfo", "verifymessage", "signmessagewithprivkey", "getindexinfo"]
HIDDEN = ["setmocktime", "mockscheduler", "echo", "echojson"]
CATEGORIES = ["net", "tor", "mempool", "http", "bench", "zmq", "walletdb", "rpc", "estimatefee",
              "addrman", "selectcoins", "reindex", "cmpctblock", "rand", "prune", "proxy",
              "mempoolrej", "libevent", "coindb", "qt", "leveldb", "validation"]


def random_key(rng, compressed=True):
    secret = rng.randrange(1, N)
    return secret, serialize_point(public_point(secret), compressed)


class UtilityRpcTest(Test):
    def run_test(self):
        self.rng = random.Random(20261226)
        node = self.node()
        port = free_port()
        node.start(["-server", f"-rpcport={port}", "-debug=1", "-txindex"])
        self.rpc = node.rpc(port)
        node.wait_for_rpc(self.rpc)

        self.check_table()
        self.check_validateaddress()
        self.check_createmultisig()
        self.check_descriptors()
        self.check_messages(node)
        self.check_echo_and_logging(node)
        self.check_memory_index_and_mock_time()

        # An idle keep-alive connection would hold the HTTP loop until it
        # times out.
        self.rpc.close()
        result = node.stop()
        check(result.returncode == 0, f"{result!r}")

    def check_table(self):
        listing = self.rpc.help()
        names = {line.split(" ")[0] for line in listing.splitlines() if line and line[0] != "="}
        for name in VISIBLE:
            check(name in names, f"{name} missing from the listing")
        for name in HIDDEN:
            check(name not in names, f"{name} listed")
            check(self.rpc.help(name).startswith(name), f"help {name}")
        check("== Control ==" in listing and "== Util ==" in listing, listing)
        check(self.rpc.echo(1, "a") == [1, "a"], "echo")

    def check_validateaddress(self):
        rng = self.rng
        rpc = self.rpc
        h20 = rng.randbytes(20)
        h32 = rng.randbytes(32)
        program16 = rng.randbytes(16)
        keys66 = rng.randbytes(66)
        rows = [
            (REGTEST.key_hash_address(h20), key_hash_script(h20),
             {"isscript": False, "iswitness": False}),
            (REGTEST.script_hash_address(h20), script_hash_script(h20),
             {"isscript": True, "iswitness": False}),
            (REGTEST.witness_address(0, h20), witness_script(0, h20),
             {"isscript": False, "iswitness": True, "witness_version": 0,
              "witness_program": h20.hex()}),
            (REGTEST.witness_address(0, h32), witness_script(0, h32),
             {"isscript": True, "iswitness": True, "witness_version": 0,
              "witness_program": h32.hex()}),
            (REGTEST.witness_address(1, h32), witness_script(1, h32),
             {"iswitness": True, "witness_version": 1, "witness_program": h32.hex()}),
            (REGTEST.witness_address(2, program16), witness_script(2, program16),
             {"iswitness": True, "witness_version": 2, "witness_program": program16.hex()}),
        ]
        for address, script, fields in rows:
            answer = rpc.validateaddress(address)
            want = {"isvalid": True, "address": address, "scriptPubKey": script.hex(), **fields,
                    "ismweb": False}
            check(answer == want and list(answer) == list(want), f"{address}: {answer}")
        stealth = REGTEST.stealth_address(keys66)
        answer = rpc.validateaddress(stealth)
        want = {"isvalid": True, "address": stealth, "scriptPubKey": "", "isscript": False,
                "iswitness": False, "ismweb": True}
        check(list(answer.items()) == list(want.items()), f"stealth: {answer}")

        lower = REGTEST.witness_address(0, h20)
        check(rpc.validateaddress(lower.upper())["address"] == lower, "upper case")
        mixed = lower[:-1] + lower[-1].upper() if lower[-1].isalpha() else lower[:4].upper() + lower[4:]
        bad_checksum = lower[:-1] + ("q" if lower[-1] != "q" else "p")
        invalid = [
            "", mixed, bad_checksum,
            MAIN.key_hash_address(h20), MAIN.witness_address(0, h20),
            REGTEST.witness_address(0, h20, constant=bech32.BECH32M),
            REGTEST.witness_address(1, h32, constant=bech32.BECH32),
            REGTEST.witness_address(0, rng.randbytes(24)),
            base58.encode_check(bytes([98]) + h20)[:-1] + "1",
        ]
        for text in invalid:
            check(rpc.validateaddress(text) == {"isvalid": False}, f"valid: {text!r}")

    def multisig_expectation(self, required, keys, address_type):
        redeem = multisig_script(required, keys)
        inner = f"multi({required},{','.join(k.hex() for k in keys)})"
        if any(len(k) == 65 for k in keys):
            address_type = "legacy"
        if address_type == "legacy":
            return REGTEST.script_hash_address(hash160(redeem)), redeem, f"sh({inner})"
        witness = witness_script(0, sha256(redeem))
        if address_type == "bech32":
            return REGTEST.witness_address(0, sha256(redeem)), redeem, f"wsh({inner})"
        return REGTEST.script_hash_address(hash160(witness)), redeem, f"sh(wsh({inner}))"

    def check_createmultisig(self):
        rng = self.rng
        rpc = self.rpc
        for count in [1, 2, 3, 7, 15]:
            for address_type in ["legacy", "p2sh-segwit", "bech32"]:
                uncompressed = rng.random() < 0.3 and count <= 7
                keys = [random_key(rng, not (uncompressed and i == 0))[1] for i in range(count)]
                required = rng.randint(1, count)
                answer = rpc.createmultisig(required, [k.hex() for k in keys], address_type)
                address, redeem, descriptor = self.multisig_expectation(required, keys,
                                                                        address_type)
                want = {"address": address, "redeemScript": redeem.hex(),
                        "descriptor": descsum_create(descriptor)}
                check(list(answer.items()) == list(want.items()),
                      f"{count} keys {address_type}: {answer} != {want}")
        keys15 = [random_key(rng)[1].hex() for _ in range(16)]
        check(len(rpc.createmultisig(1, keys15[:15])["redeemScript"]) == 2 * 513, "513 bytes")
        expect_error(lambda: rpc.createmultisig(1, keys15), -8,
                     "redeemScript exceeds size limit: 547 > 520")
        long_keys = [random_key(rng, False)[1].hex() for _ in range(8)]
        expect_error(lambda: rpc.createmultisig(1, long_keys), -8,
                     "redeemScript exceeds size limit: 531 > 520")
        expect_error(lambda: rpc.createmultisig(0, keys15[:1], "mweb"), -5,
                     "MWEB address type not supported for multi-sig")
        expect_error(lambda: rpc.createmultisig(0, keys15[:1] + ["00"], "mweb"), -5,
                     "Invalid public key: 00\n.")

    def check_descriptors(self):
        rng = self.rng
        rpc = self.rpc
        # Checksums of the published vectors' descriptors.
        with open(os.path.join(VECTORS, "bip380-test-vectors.txt"), encoding="utf-8") as f:
            vectors = f.read()
        check("raw(deadbeef)#89f8spxm" in vectors, "vector file")
        secret, pub = random_key(rng)
        texts = ["raw(deadbeef)", f"pk({pub.hex()})", f"pkh({pub.hex()})", f"wpkh({pub.hex()})",
                 f"sh(wpkh({pub.hex()}))", f"wsh(multi(1,{pub.hex()}))"]
        for text in texts:
            answer = rpc.getdescriptorinfo(text)
            check(list(answer) == ["descriptor", "checksum", "isrange", "issolvable",
                                   "hasprivatekeys"], f"keys {answer}")
            check(answer["checksum"] == descsum(text), f"checksum of {text}: {answer}")
            check(answer["descriptor"] == descsum_create(text), f"form of {text}: {answer}")
        check(rpc.getdescriptorinfo("raw(deadbeef)")["checksum"] == "89f8spxm", "vector")
        wif = REGTEST.wif(secret)
        answer = rpc.getdescriptorinfo(f"wpkh({wif})")
        check(answer["descriptor"] == descsum_create(f"wpkh({pub.hex()})"), f"{answer}")
        check(answer["checksum"] == descsum(f"wpkh({wif})") and answer["hasprivatekeys"],
              f"{answer}")
        expect_error(lambda: rpc.getdescriptorinfo("raw(deedbeef)#89f8spxm"), -5)

        # deriveaddresses over BIP 32 test vector 1's m/0H/1 key.
        xpub = None
        with open(os.path.join(VECTORS, "bip32-test-vectors.txt"), encoding="utf-8") as f:
            chain = None
            for line in f:
                if line.startswith("* Chain "):
                    chain = line.strip()[len("* Chain "):]
                elif chain == "m/0<sub>H</sub>/1" and line.startswith("** ext pub: "):
                    xpub = base58.decode_check(line.strip()[len("** ext pub: "):])
                    break
        parent = parse_extended_public_payload(xpub)
        text = REGTEST.extended_public_text(xpub)
        descriptor = descsum_create(f"wpkh({text}/0/*)")
        branch = derive_public_child(parent, 0)
        want = []
        for i in range(5):
            point, _ = derive_public_child(branch, i)
            want.append(REGTEST.witness_address(0, hash160(serialize_point(point))))
        check(rpc.deriveaddresses(descriptor, 4) == want, "derived addresses")
        check(rpc.deriveaddresses(descriptor, [2, 3]) == want[2:4], "derived [2,3]")
        pkh = descsum_create(f"pkh({text}/0/3)")
        check(rpc.deriveaddresses(pkh) == [REGTEST.key_hash_address(
            hash160(serialize_point(derive_public_child(branch, 3)[0])))], "pkh at 3")
        expect_error(lambda: rpc.deriveaddresses(descriptor, 1000000), -8, "Range is too large")
        expect_error(lambda: rpc.deriveaddresses(descriptor, [5, 1000005]), -8,
                     "Range is too large")
        expect_error(lambda: rpc.deriveaddresses(f"wpkh({text}/0/*)", 1), -5, "Missing checksum")

    def check_messages(self, node):
        rng = self.rng
        rpc = self.rpc
        secret, pub = random_key(rng)
        wif = REGTEST.wif(secret)
        address = REGTEST.key_hash_address(hash160(pub))
        other = REGTEST.key_hash_address(hash160(serialize_point(public_point(secret), False)))
        for message in ["hello", ""]:
            signature = rpc.signmessagewithprivkey(wif, message)
            raw = base64.b64decode(signature)
            point, compressed = recover_compact(raw, message_hash(message))
            check(compressed and hash160(serialize_point(point)) == hash160(pub),
                  f"recovered key of {message!r}")
            check(rpc.verifymessage(address, signature, message) is True, "verifies")
            check(rpc.verifymessage(other, signature, message) is False, "other compression")
        signature = rpc.signmessagewithprivkey(wif, "hello")
        check(rpc.verifymessage(address, signature, "hellO") is False, "other message")
        short = base64.b64encode(base64.b64decode(signature)[1:])
        check(rpc.verifymessage(address, short.decode(), "hello") is False, "64 bytes")
        check(rpc.verifymessage(address=address, message="hello", signature=signature),
              "named in another order")
        for text in [REGTEST.script_hash_address(hash160(pub)),
                     REGTEST.witness_address(0, hash160(pub)),
                     REGTEST.stealth_address(rng.randbytes(66))]:
            expect_error(lambda: rpc.verifymessage(text, signature, "hello"), -3,
                         "Address does not refer to key")
        expect_error(lambda: rpc.verifymessage("x", signature, "hello"), -3, "Invalid address")
        expect_error(lambda: rpc.verifymessage(address, "a*==", "hello"), -5,
                     "Malformed base64 encoding")
        expect_error(lambda: rpc.signmessagewithprivkey(MAIN.wif(secret), "m"), -5,
                     "Invalid private key")
        # The key never reaches the log, at any category.
        time.sleep(0.2)
        log = node.read_log()
        check("ThreadRPCServer method=signmessagewithprivkey" in log, "requests are logged")
        check(wif not in log and f"{secret:064x}" not in log, "the private key is in debug.log")

    def libevent_lines_of_a_call(self, node):
        """The HTTP library's debug lines that one more request logs."""
        before = len(node.read_log())
        self.rpc.uptime()
        time.sleep(0.2)
        return node.read_log()[before:].count("libevent: ")

    def check_echo_and_logging(self, node):
        rpc = self.rpc
        check(rpc.echo("a", 1, True, None, {"k": [2]}) == ["a", 1, True, None, {"k": [2]}],
              "echo types")
        check(rpc.echojson() == [], "echojson without arguments")
        nine = list(range(9))
        error = expect_error(lambda: rpc.echo(*nine, "trigger_internal_bug"), -1)
        check(re.search(r"rpc/misc\.cpp:\d+ \(operator\(\)\)\nInternal bug detected: ", error.message),
              error.message)
        check(rpc.echo(*nine, 1) == nine + [1], "a tenth number")
        help_text = rpc.help("echo")
        expect_error(lambda: rpc.echo(*range(11)), -1, help_text)

        answer = rpc.logging()
        check(list(answer) == CATEGORIES and all(answer.values()), f"-debug=1: {answer}")
        answer = rpc.logging([], ["all"])
        check(not any(answer.values()), f"exclude all: {answer}")
        expect_error(lambda: rpc.logging(["net", "nosuch"]), -8, "unknown logging category nosuch")
        check([k for k, v in rpc.logging().items() if v] == ["net"], "net kept")
        answer = rpc.logging(["libevent", "0"], ["none"])
        check([k for k, v in answer.items() if v] == ["net", "libevent"], f"libevent: {answer}")
        answer = rpc.logging(["1"])
        check(all(answer.values()), f"include 1: {answer}")

        # "libevent" switches the HTTP library's own debug output.
        check(self.libevent_lines_of_a_call(node) > 0, "no libevent lines with -debug=1")
        rpc.logging([], ["libevent"])
        check(self.libevent_lines_of_a_call(node) == 0, "libevent lines while excluded")
        rpc.logging(["libevent"])
        check(self.libevent_lines_of_a_call(node) > 0, "no libevent lines once included")

    def check_memory_index_and_mock_time(self):
        rpc = self.rpc
        memory = rpc.getmemoryinfo()
        check(list(memory) == ["locked"], f"{memory}")
        check(list(memory["locked"]) == ["used", "free", "total", "locked", "chunks_used",
                                         "chunks_free"], f"{memory}")
        check(memory["locked"]["total"] > 0, "the pool holds an arena")
        expect_error(lambda: rpc.getmemoryinfo("mallocinfo"), -8)
        # Both indexes run (the filter index by default) and catch up with
        # the genesis block on their own threads.
        synced = {"synced": True, "best_block_height": 0}
        deadline = time.time() + 30
        while rpc.getindexinfo() != {"txindex": synced, "basic block filter index": synced}:
            check(time.time() < deadline, f"indexes never synced: {rpc.getindexinfo()}")
            time.sleep(0.05)
        check(list(rpc.getindexinfo()) == ["txindex", "basic block filter index"], "index order")
        check(rpc.getindexinfo("txindex") == {"txindex": synced}, "one index by name")
        check(rpc.getindexinfo("coinstatsindex") == {}, "an index that does not run")

        start = time.time() - rpc.uptime() - 1
        expect_error(lambda: rpc.setmocktime(-1), -8, "Mocktime can not be negative: -1.")
        expect_error(lambda: rpc.setmocktime("1"), -3, "Expected type number, got string")
        mock = int(time.time()) + 100000
        check(rpc.setmocktime(mock) is None, "setmocktime")
        uptime = rpc.uptime()
        check(mock - start - 5 <= uptime <= mock - start + 5, f"uptime {uptime} under mock time")
        check(rpc.setmocktime(0) is None, "back to the clock")
        check(rpc.uptime() < 1000, "uptime after mock time")
        expect_error(lambda: rpc.mockscheduler(3601), -1,
                     "delta_time must be between 1 and 3600 seconds (1 hr)")
        # The node's scheduler moves its queue forward.
        check(rpc.mockscheduler(3600) is None, "mockscheduler")


if __name__ == "__main__":
    UtilityRpcTest().main()
