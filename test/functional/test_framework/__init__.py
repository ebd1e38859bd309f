"""The shared framework of the functional tests (standard library only).

- node: runs a tarnvaled over a scratch data directory and watches it.
- rpc: the JSON-RPC client over one keep-alive HTTP connection, and
  expect_error for calls that must fail with a given code and message.
- ripemd160: RIPEMD-160, HASH160 and double SHA-256.
- base58: Base58 and Base58Check.
- bech32: Bech32 and Bech32m, witness addresses, stealth-address texts.
- descriptors: the output-descriptor checksum.
- secp256k1: curve arithmetic, key encodings, public-key recovery from a
  compact signature, BIP 32 public child derivation.
- blocktools: the miner (block from a template, proof of work), the
  builder of transactions spending outputs to P2WSH of OP_TRUE, and the
  decoder of transactions and blocks.
- address: output scripts, address and private-key texts of the regtest and
  main networks, the signed-message hash.
- mweb: a chain through the extension block's activation with extension
  transactions, the "mwebutxos" reader and the output-root check.
- damaged_datadir: the table of damaged copies of one reference data
  directory: damages, the steps a node on a copy must pass, the rows run
  side by side.

Every codec is checked against the published vectors by
framework_codecs_test.py.
"""
