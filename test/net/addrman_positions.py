#!/usr/bin/env python3
"""Bucket and slot positions of the address manager, computed from its
formulas with the Python standard library alone, as a check on the C++ code.

For a fixed bucket key and a set of (address, port, source) triples, prints
the new bucket, the slot in it, the tried bucket and the slot in it, once
with prefix groups and once with a small AS map. The table in
test/data/addrman_positions.txt is this script's output; the unit tests
compare the C++ results with it, and ctest runs this script with --check to
show the committed table is what the formulas give.

Usage: addrman_positions.py [--check TABLE]
"""

import base64
import hashlib
import ipaddress
import struct
import sys

KEY = bytes(range(0x40, 0x60))

TRIPLES = [
    ("8.8.4.4", 25035, "1.2.3.4"),
    ("8.8.8.8", 25035, "1.2.3.4"),
    ("8.8.8.8", 1, "1.2.3.4"),
    ("250.1.2.1", 9999, "250.1.2.1"),
    ("250.1.2.2", 9999, "250.1.2.1"),
    ("250.2.3.3", 8333, "252.5.6.7"),
    ("101.0.0.1", 25035, "2a01:4f8::9"),
    ("2a01:4f8:1:2::3", 25035, "8.8.8.8"),
    ("2a01:4f9:ffff::1", 7, "2a01:4f8:1:2::3"),
    ("2001:470:abcd:1234::1", 25035, "8.8.8.8"),
    ("2002:808:404::1", 25035, "9.9.9.9"),
    ("2001:0:4136:e378:8000:63bf:3fff:fdd2", 25035, "9.9.9.9"),
    ("6hzph5hv6337r6p2.onion", 25035, "8.8.8.8"),
    ("1.1.1.1", 25035, "6hzph5hv6337r6p2.onion"),
]

MAPPED_PREFIX = bytes(10) + b"\xff\xff"
TORV2_PREFIX = bytes.fromhex("fd87d87eeb43")


# --- addresses ---------------------------------------------------------------

def parse(text):
    """(network id, raw bytes) of an IPv4, IPv6 or Tor version 2 text."""
    if text.endswith(".onion"):
        return 3, base64.b32decode(text[:-6].upper())
    ip = ipaddress.ip_address(text)
    if ip.version == 4:
        return 1, ip.packed
    if ip.packed.startswith(MAPPED_PREFIX):
        return 1, ip.packed[12:]
    return 2, ip.packed


def legacy(net, raw):
    if net == 1:
        return MAPPED_PREFIX + raw
    if net == 3:
        return TORV2_PREFIX + raw
    return raw


def in_net(ip6, prefix, length):
    return ipaddress.ip_address(ip6) in ipaddress.ip_network(f"{prefix}/{length}")


def ipv6_text(raw):
    return str(ipaddress.IPv6Address(raw))


def routable(net, raw):
    if net == 1:
        ip = ipaddress.IPv4Address(raw)
        private = [("10.0.0.0", 8), ("172.16.0.0", 12), ("192.168.0.0", 16), ("198.18.0.0", 15),
                   ("169.254.0.0", 16), ("100.64.0.0", 10), ("192.0.2.0", 24),
                   ("198.51.100.0", 24), ("203.0.113.0", 24), ("0.0.0.0", 8), ("127.0.0.0", 8)]
        if raw in (bytes(4), b"\xff" * 4):
            return False
        return not any(ip in ipaddress.ip_network(f"{p}/{n}") for p, n in private)
    if net == 2:
        t = ipv6_text(raw)
        if raw == bytes(16) or raw == bytes(15) + b"\x01":
            return False
        bad = [("2001:db8::", 32), ("fe80::", 64), ("fc00::", 7), ("2001:10::", 28),
               ("2001:20::", 28)]
        return not any(in_net(t, p, n) for p, n in bad)
    return True


def embedded_ipv4(net, raw):
    """The carried IPv4 address as 4 bytes, or None."""
    if not routable(net, raw):
        return None
    if net == 1:
        return raw
    if net != 2:
        return None
    t = ipv6_text(raw)
    if in_net(t, "::ffff:0:0:0", 96) or in_net(t, "64:ff9b::", 96):
        return raw[12:]
    if in_net(t, "2002::", 16):
        return raw[2:6]
    if in_net(t, "2001::", 32):
        return bytes(b ^ 0xFF for b in raw[12:])
    return None


def network_class(net, raw):
    if not routable(net, raw):
        return 0
    if embedded_ipv4(net, raw) is not None:
        return 1
    return net


# --- the AS map ----------------------------------------------------------------

def encode_number(bits, value, base, widths):
    v = value - base
    for i, w in enumerate(widths):
        if i + 1 == len(widths):
            bits += [(v >> b) & 1 for b in range(w - 1, -1, -1)]
            return
        if v < (1 << w):
            bits.append(0)
            bits += [(v >> b) & 1 for b in range(w - 1, -1, -1)]
            return
        bits.append(1)
        v -= 1 << w


OPCODE_WIDTHS = (0, [0, 0, 1])
ASN_WIDTHS = (1, list(range(15, 25)))
MATCH_WIDTHS = (2, list(range(1, 9)))
JUMP_WIDTHS = (17, list(range(5, 31)))


def split_asmap():
    """IPv4 (and what carries IPv4) to AS 4, every other IPv6 address to AS 6."""
    bits = []
    encode_number(bits, 3, *OPCODE_WIDTHS)  # fallback
    encode_number(bits, 6, *ASN_WIDTHS)
    for b in MAPPED_PREFIX:
        encode_number(bits, 2, *OPCODE_WIDTHS)  # match 8 bits
        encode_number(bits, 0x100 | b, *MATCH_WIDTHS)
    encode_number(bits, 0, *OPCODE_WIDTHS)  # result
    encode_number(bits, 4, *ASN_WIDTHS)
    while len(bits) % 8:
        bits.append(0)
    return bits


def decode_number(bits, pos, base, widths):
    value = base
    for i, w in enumerate(widths):
        if i + 1 < len(widths):
            if pos >= len(bits):
                return None, pos
            bit = bits[pos]
            pos += 1
            if bit:
                value += 1 << w
                continue
        if pos + w > len(bits):
            return None, pos
        m = 0
        for _ in range(w):
            m = (m << 1) | bits[pos]
            pos += 1
        return value + m, pos
    return None, pos


def asmap_lookup(program, inp):
    pos, left, fallback = 0, len(inp), 0
    while pos < len(program):
        op, pos = decode_number(program, pos, *OPCODE_WIDTHS)
        if op == 0:
            asn, pos = decode_number(program, pos, *ASN_WIDTHS)
            return asn
        if op == 1:
            jump, pos = decode_number(program, pos, *JUMP_WIDTHS)
            if inp[len(inp) - left]:
                pos += jump
            left -= 1
        elif op == 2:
            m, pos = decode_number(program, pos, *MATCH_WIDTHS)
            k = m.bit_length() - 1
            for i in range(k):
                if inp[len(inp) - left] != (m >> (k - 1 - i)) & 1:
                    return fallback
                left -= 1
        elif op == 3:
            fallback, pos = decode_number(program, pos, *ASN_WIDTHS)
    raise ValueError("program ran off its end")


def mapped_as(net, raw, asmap):
    cls = network_class(net, raw)
    if not asmap or cls not in (1, 2):
        return 0
    v4 = embedded_ipv4(net, raw)
    data = MAPPED_PREFIX + v4 if v4 is not None else raw
    inp = [(byte >> b) & 1 for byte in data for b in range(7, -1, -1)]
    return asmap_lookup(asmap, inp)


def group_key(net, raw, asmap):
    asn = mapped_as(net, raw, asmap)
    if asn:
        return bytes([2]) + struct.pack("<I", asn)
    key = bytes([network_class(net, raw)])
    if not routable(net, raw):
        return key
    v4 = embedded_ipv4(net, raw)
    if v4 is not None:
        return key + v4[:2]
    if net in (3, 4, 5):
        return key + bytes([raw[0] | 0x0F])
    if net == 2 and in_net(ipv6_text(raw), "2001:470::", 32):
        return key + raw[:4] + bytes([raw[4] | 0x0F])
    return key + raw[:4]


# --- bucket hashes ---------------------------------------------------------------

def compact_size(n):
    assert n < 253
    return bytes([n])


def sized(b):
    return compact_size(len(b)) + b


def cheap_hash(data):
    d = hashlib.sha256(hashlib.sha256(data).digest()).digest()
    return struct.unpack("<Q", d[:8])[0]


def key_bytes(net, raw, port):
    return legacy(net, raw) + struct.pack(">H", port)


def slot_in_bucket(kb, is_new, bucket):
    data = KEY + (b"N" if is_new else b"K") + struct.pack("<i", bucket) + sized(kb)
    return cheap_hash(data) % 64


def tried_bucket(kb, group):
    h1 = cheap_hash(KEY + sized(kb))
    h2 = cheap_hash(KEY + sized(group) + struct.pack("<Q", h1 % 8))
    return h2 % 256


def new_bucket(group, source_group):
    h1 = cheap_hash(KEY + sized(group) + sized(source_group))
    h2 = cheap_hash(KEY + sized(source_group) + struct.pack("<Q", h1 % 64))
    return h2 % 1024


def bits_to_bytes(bits):
    return bytes(sum(bits[i + b] << b for b in range(8)) for i in range(0, len(bits), 8))


def table():
    lines = [f"key {KEY.hex()}"]
    for name, asmap in (("none", []), ("split", split_asmap())):
        lines.append(f"asmap {name} {bits_to_bytes(asmap).hex() if asmap else '-'}")
        for addr, port, source in TRIPLES:
            net, raw = parse(addr)
            snet, sraw = parse(source)
            kb = key_bytes(net, raw, port)
            nb = new_bucket(group_key(net, raw, asmap), group_key(snet, sraw, asmap))
            tb = tried_bucket(kb, group_key(net, raw, asmap))
            lines.append(f"{addr} {port} {source} {nb} {slot_in_bucket(kb, True, nb)} "
                         f"{tb} {slot_in_bucket(kb, False, tb)}")
    return "\n".join(lines) + "\n"


def main():
    out = table()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2], encoding="ascii") as f:
            committed = f.read()
        if committed != out:
            sys.stderr.write("the committed table differs from the formulas:\n" + out)
            return 1
        return 0
    sys.stdout.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
