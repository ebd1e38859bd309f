#!/usr/bin/env python3
"""The framework's pure-Python codecs against the published vectors:
Bech32/Bech32m witness addresses, descriptor checksums, BIP 32 public
derivation, RIPEMD-160 and Base58Check. No node runs."""

import os
import re

from test_framework import base58, bech32
from test_framework.address import witness_script
from test_framework.descriptors import descsum, descsum_check, descsum_create
from test_framework.node import Test, check
from test_framework.ripemd160 import ripemd160
from test_framework.secp256k1 import (G, N, P, derive_public_child, parse_extended_public_payload,
                                      point_mul, public_point, serialize_point)

VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "vectors")


def vector_lines(name):
    with open(os.path.join(VECTORS, name), encoding="utf-8") as f:
        return f.read().splitlines()


def section(lines, start, end):
    """The <tt> texts of the lines between two headings."""
    begin = next(i for i, line in enumerate(lines) if start in line)
    stop = next((i for i, line in enumerate(lines) if i > begin and end in line), len(lines))
    return [re.findall(r"<tt>(.*?)</tt>", line) for line in lines[begin:stop] if "<tt>" in line]


class FrameworkCodecsTest(Test):
    def run_test(self):
        # RIPEMD-160 known answers.
        for text, digest in [(b"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"),
                             (b"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"),
                             (b"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"),
                             (b"1234567890" * 8, "9b752e45573d4b39f4dbd3323cab82bf63326bfb")]:
            check(ripemd160(text).hex() == digest, f"ripemd160 {text!r}")

        # Base58Check round trip and a changed character.
        payload = bytes([98]) + bytes(range(20))
        text = base58.encode_check(payload)
        check(base58.decode_check(text) == payload, "base58check round trip")
        changed = text[:-1] + ("2" if text[-1] != "2" else "3")
        check(base58.decode_check(changed) is None, "base58check accepts a bad checksum")
        check(base58.encode(b"\x00\x00\x01") == "112", "leading zeros")

        # Bech32m vectors: valid witness addresses and their scripts.
        lines = vector_lines("bip350-test-vectors.txt")
        valid = section(lines, "gives valid segwit addresses", "gives invalid segwit addresses")
        check(len(valid) == 8, f"valid addresses: {len(valid)}")
        for address, script in valid:
            hrp = address[:2].lower()
            version, program = bech32.decode_witness(hrp, address)
            check(version is not None, f"refused {address}")
            check(witness_script(version, program).hex() == script, f"script of {address}")
            check(bech32.encode_witness(hrp, version, program) == address.lower(),
                  f"re-encoding {address}")
        invalid = section(lines, "gives invalid segwit addresses", "==")
        check(len(invalid) >= 14, f"invalid addresses: {len(invalid)}")
        for (address,) in invalid:
            for hrp in ["bc", "tb"]:
                check(bech32.decode_witness(hrp, address) == (None, None), f"accepted {address}")

        # Descriptor checksums.
        lines = vector_lines("bip380-test-vectors.txt")
        check(descsum_create("raw(deadbeef)") == "raw(deadbeef)#89f8spxm", "checksum vector")
        check(descsum_check("raw(deadbeef)#89f8spxm"), "valid checksum")
        for bad in ["raw(deadbeef)#", "raw(deadbeef)#89f8spxmx", "raw(deadbeef)#89f8spx",
                    "raw(deedbeef)#89f8spxm", "raw(deedbeef)##9f8spxm"]:
            check(not descsum_check(bad), f"accepted {bad}")
        check(descsum("raw(\u00dc)") is None, "a character outside the set")
        check(any("89f8spxm" in line for line in lines), "the vector file")

        # BIP 32: public derivation of vector 1's non-hardened steps.
        lines = vector_lines("bip32-test-vectors.txt")
        pubs = {}
        chain = None
        for line in lines:
            if line.startswith("* Chain "):
                chain = line[len("* Chain "):].replace("<sub>H</sub>", "H")
            elif line.startswith("** ext pub: ") and chain not in pubs:
                pubs[chain] = base58.decode_check(line[len("** ext pub: "):])
        steps = [("m/0H", 1, "m/0H/1"), ("m/0H/1/2H", 2, "m/0H/1/2H/2"),
                 ("m/0H/1/2H/2", 1000000000, "m/0H/1/2H/2/1000000000")]
        for parent, index, child in steps:
            got = derive_public_child(parse_extended_public_payload(pubs[parent]), index)
            want = parse_extended_public_payload(pubs[child])
            check(got == want, f"{parent} -> {child}")

        # Curve sanity: the generator's order and point encodings.
        check(point_mul(G, N) is None, "N G is not infinity")
        check(serialize_point(public_point(1)).hex() ==
              "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798", "1 G")
        check(public_point(N - 1) == (G[0], P - G[1]), "-G")


if __name__ == "__main__":
    FrameworkCodecsTest().main()
