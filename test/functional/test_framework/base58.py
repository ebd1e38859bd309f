"""Base58 and Base58Check (4-byte double-SHA-256 checksum), as key-hash and
script-hash addresses, private keys (WIF) and extended keys use them.

    encode_check(bytes([98]) + h160) -> address text
    decode_check(text) -> payload bytes, or None when the text or its
    checksum is bad
"""

from test_framework.ripemd160 import sha256d

ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def encode(data):
    number = int.from_bytes(data, "big")
    text = ""
    while number > 0:
        number, digit = divmod(number, 58)
        text = ALPHABET[digit] + text
    zeros = len(data) - len(data.lstrip(b"\x00"))
    return "1" * zeros + text


def decode(text):
    """The bytes of `text`; None for a character outside the alphabet."""
    number = 0
    for ch in text:
        digit = ALPHABET.find(ch)
        if digit < 0:
            return None
        number = number * 58 + digit
    body = number.to_bytes((number.bit_length() + 7) // 8, "big") if number else b""
    zeros = len(text) - len(text.lstrip("1"))
    return b"\x00" * zeros + body


def encode_check(payload):
    return encode(payload + sha256d(payload)[:4])


def decode_check(text):
    data = decode(text)
    if data is None or len(data) < 4 or sha256d(data[:-4])[:4] != data[-4:]:
        return None
    return data[:-4]
