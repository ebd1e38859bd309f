"""Output scripts, address texts, private-key texts and the signed-message
hash as the node forms them, built from the pure-Python codecs of this
framework, for the regression-test and main networks.

    REGTEST.key_hash_address(hash160(pubkey))
    REGTEST.witness_address(0, program)
    REGTEST.wif(secret, compressed=True)
    multisig_script(2, [key1, key2])
    message_hash("text")
"""

import hashlib

from test_framework import base58, bech32
from test_framework.p2p import compact_size
from test_framework.ripemd160 import hash160, sha256d

OP_0 = 0x00
OP_1 = 0x51
OP_DUP = 0x76
OP_EQUAL = 0x87
OP_EQUALVERIFY = 0x88
OP_HASH160 = 0xA9
OP_CHECKSIG = 0xAC
OP_CHECKMULTISIG = 0xAE
MESSAGE_MAGIC = b"Tarnvale Signed Message:\n"


def push(data):
    """A minimal push of up to 75 bytes (keys, hashes, programs)."""
    assert len(data) <= 75
    return bytes([len(data)]) + data


def small_number(n):
    return bytes([OP_0 if n == 0 else OP_1 + n - 1])


def key_hash_script(h160):
    return bytes([OP_DUP, OP_HASH160]) + push(h160) + bytes([OP_EQUALVERIFY, OP_CHECKSIG])


def script_hash_script(h160):
    return bytes([OP_HASH160]) + push(h160) + bytes([OP_EQUAL])


def witness_script(version, program):
    return small_number(version) + push(program)


def multisig_script(required, keys):
    body = b"".join(push(key) for key in keys)
    return small_number(required) + body + small_number(len(keys)) + bytes([OP_CHECKMULTISIG])


def message_hash(message):
    """The hash a message signature signs: the magic and the message, each
    with its length."""
    text = message.encode()
    return sha256d(compact_size(len(MESSAGE_MAGIC)) + MESSAGE_MAGIC + compact_size(len(text)) +
                   text)


class Network:
    def __init__(self, key_hash, script_hash, secret, extended_public, hrp, stealth_hrp):
        self.key_hash = key_hash
        self.script_hash = script_hash
        self.secret = secret
        self.extended_public = extended_public
        self.hrp = hrp
        self.stealth_hrp = stealth_hrp

    def key_hash_address(self, h160):
        return base58.encode_check(bytes([self.key_hash]) + h160)

    def script_hash_address(self, h160):
        return base58.encode_check(bytes([self.script_hash]) + h160)

    def witness_address(self, version, program, constant=None):
        return bech32.encode_witness(self.hrp, version, program, constant)

    def stealth_address(self, keys):
        return bech32.encode_stealth(self.stealth_hrp, keys)

    def wif(self, secret, compressed=True):
        payload = bytes([self.secret]) + secret.to_bytes(32, "big")
        return base58.encode_check(payload + (b"\x01" if compressed else b""))

    def extended_public_text(self, payload78):
        """The payload with this network's four version bytes."""
        return base58.encode_check(self.extended_public + payload78[4:])

    def address_of_script(self, script):
        """The address of a standard output script built by this module."""
        if len(script) == 25 and script[:3] == bytes([OP_DUP, OP_HASH160, 20]):
            return self.key_hash_address(script[3:23])
        if len(script) == 23 and script[:2] == bytes([OP_HASH160, 20]):
            return self.script_hash_address(script[2:22])
        version = 0 if script[0] == OP_0 else script[0] - OP_1 + 1
        return self.witness_address(version, script[2:])


REGTEST = Network(98, 58, 239, bytes.fromhex("023782cd"), "rtarnv", "tmweb")
MAIN = Network(38, 50, 176, bytes.fromhex("0377b71b"), "tarnv", "tarnvmweb")


def sha256(data):
    return hashlib.sha256(data).digest()
