"""Bech32 and Bech32m (the checksum constants 1 and 0x2bc830a3), witness
addresses (version 0 in Bech32, every later version in Bech32m) and the
long Bech32 texts of extension-block stealth addresses.

    encode_witness("rtarnv", 0, program) -> address text
    decode_witness("rtarnv", text) -> (version, program) or (None, None)
    encode_stealth("tmweb", scan_and_spend_keys) -> address text
"""

CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
BECH32 = 1
BECH32M = 0x2BC830A3
_GENERATOR = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]


def _polymod(values):
    checksum = 1
    for value in values:
        top = checksum >> 25
        checksum = (checksum & 0x1FFFFFF) << 5 ^ value
        for i in range(5):
            if (top >> i) & 1:
                checksum ^= _GENERATOR[i]
    return checksum


def _hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def encode(hrp, data, constant):
    """`data` is a list of 5-bit values."""
    values = _hrp_expand(hrp) + data
    polymod = _polymod(values + [0] * 6) ^ constant
    checksum = [(polymod >> 5 * (5 - i)) & 31 for i in range(6)]
    return hrp + "1" + "".join(CHARSET[d] for d in data + checksum)


def decode(text, max_length=90):
    """(hrp, 5-bit data, constant) or (None, None, None)."""
    if any(ord(c) < 33 or ord(c) > 126 for c in text):
        return None, None, None
    if text.lower() != text and text.upper() != text:
        return None, None, None
    text = text.lower()
    separator = text.rfind("1")
    if separator < 1 or separator + 7 > len(text) or len(text) > max_length:
        return None, None, None
    if any(c not in CHARSET for c in text[separator + 1:]):
        return None, None, None
    hrp = text[:separator]
    data = [CHARSET.find(c) for c in text[separator + 1:]]
    constant = _polymod(_hrp_expand(hrp) + data)
    if constant not in (BECH32, BECH32M):
        return None, None, None
    return hrp, data[:-6], constant


def convert_bits(data, from_bits, to_bits, pad=True):
    """Regroups the values; None when padding is refused and bits are left."""
    acc = 0
    bits = 0
    out = []
    maxv = (1 << to_bits) - 1
    for value in data:
        if value < 0 or value >> from_bits:
            return None
        acc = (acc << from_bits) | value
        bits += from_bits
        while bits >= to_bits:
            bits -= to_bits
            out.append((acc >> bits) & maxv)
    if pad:
        if bits:
            out.append((acc << (to_bits - bits)) & maxv)
    elif bits >= from_bits or ((acc << (to_bits - bits)) & maxv):
        return None
    return out


def encode_witness(hrp, version, program, constant=None):
    """A witness address; the constant follows the version unless given."""
    if constant is None:
        constant = BECH32 if version == 0 else BECH32M
    return encode(hrp, [version] + convert_bits(program, 8, 5), constant)


def decode_witness(hrp, text):
    got_hrp, data, constant = decode(text)
    if got_hrp != hrp or not data or data[0] > 16:
        return None, None
    program = convert_bits(data[1:], 5, 8, False)
    if program is None or len(program) < 2 or len(program) > 40:
        return None, None
    if data[0] == 0 and len(program) not in (20, 32):
        return None, None
    if (data[0] == 0) != (constant == BECH32):
        return None, None
    return data[0], bytes(program)


def encode_stealth(hrp, keys):
    """Version 0 followed by the 66 bytes of the scan and spend keys."""
    return encode(hrp, [0] + convert_bits(keys, 8, 5), BECH32)
