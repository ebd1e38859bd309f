#!/usr/bin/env python3
"""The default descriptors of a new descriptor wallet and the addresses they
hand out, computed from their formulas with hd_keys_model (BIP 32 over the
pure-Python secp256k1) and the functional tests' descriptor checksum,
Base58 and bech32 codecs, as an independent check on the C++ descriptor key
manager.

Formulas:
- XPUB: the Base58Check text of the network's extended-public-key version
  bytes and the master key's 74-byte public payload (depth 0, zero
  fingerprint and child number, chain code, compressed public key).
- The text of output type t on side s (0 receiving, 1 change):
  <fn>(XPUB/<purpose>'/<coin>'/0'/<s>/*) with pkh 44, sh(wpkh( 49 (one more
  closing parenthesis), wpkh 84 and mweb 100; coin 2 on main, 1 on the test
  chains; then "#" and its BIP 380 checksum.
- The manager id: SHA-256 of that text, checksum included.
- The address at index i: of the key m/<purpose>'/<coin>'/0'/<s>/i, as a key
  hash (pkh), a script hash of the version-0 witness key-hash script
  (sh(wpkh)), or a version-0 witness key hash (wpkh). An "mweb(" descriptor
  read from text has no scan secret and hands out nothing ("-").

Table lines:
  seed <hex>
  descriptor <network> <side> <type> <text> <id hex> <address at each of
      ADDRESS_INDEXES>

--write TABLE writes the table of hd_keys_model's fixed seed; --check TABLE
recomputes it and fails when it differs.

Usage: descriptor_spkm_model.py --write TABLE | --check TABLE
"""

import hashlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import hd_keys_model  # noqa: E402
from test_framework import address, base58  # noqa: E402
from test_framework.descriptors import descsum_create  # noqa: E402
from test_framework.ripemd160 import hash160  # noqa: E402

ADDRESS_INDEXES = [0, 1, 999, 1000]
NETWORKS = [("main", address.MAIN, 2), ("regtest", address.REGTEST, 1)]
# (name, function text before the key, closing text, BIP 44 purpose)
TYPES = [("legacy", "pkh(", ")", 44), ("p2sh-segwit", "sh(wpkh(", "))", 49),
         ("bech32", "wpkh(", ")", 84), ("mweb", "mweb(", ")", 100)]


def xpub_text(network, seed):
    master = hd_keys_model.master_key(seed)
    payload = (bytes([master.depth]) + master.parent_fingerprint +
               master.child.to_bytes(4, "big") + master.chain_code +
               hd_keys_model.pubkey(master.secret))
    return base58.encode_check(network.extended_public + payload)


def address_at(network, type_name, seed, path):
    key = hd_keys_model.pubkey(hd_keys_model.derive_path(seed, path).secret)
    if type_name == "legacy":
        return network.key_hash_address(hash160(key))
    if type_name == "p2sh-segwit":
        return network.script_hash_address(hash160(address.witness_script(0, hash160(key))))
    if type_name == "bech32":
        return network.witness_address(0, hash160(key))
    return "-"


def table_lines(seed):
    lines = ["# Default descriptors of a new descriptor wallet, written by "
             "descriptor_spkm_model.py --write.",
             f"seed {seed.hex()}"]
    for net_name, network, coin in NETWORKS:
        xpub = xpub_text(network, seed)
        for side in (0, 1):
            for type_name, opening, closing, purpose in TYPES:
                text = descsum_create(f"{opening}{xpub}/{purpose}'/{coin}'/0'/{side}/*{closing}")
                manager_id = hashlib.sha256(text.encode()).hexdigest()
                addresses = [address_at(network, type_name, seed,
                                        f"m/{purpose}'/{coin}'/0'/{side}/{i}")
                             for i in ADDRESS_INDEXES]
                lines.append(" ".join(["descriptor", net_name, str(side), type_name, text,
                                       manager_id] + addresses))
    return lines


def main(argv):
    if len(argv) != 3 or argv[1] not in ("--write", "--check"):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    computed = table_lines(hd_keys_model.SEED)
    if argv[1] == "--write":
        with open(argv[2], "w", encoding="ascii") as f:
            f.write("\n".join(computed) + "\n")
        return 0
    return hd_keys_model.check_table(argv[2], computed)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
