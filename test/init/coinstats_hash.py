#!/usr/bin/env python3
"""The serialized hash of a hand-built set of 50 unspent outputs, computed
from its byte layout with the Python standard library alone, as a check on
the C++ coin statistics.

The layout: double SHA-256 over the best block's 32 bytes, then per
transaction id in ascending byte order: the id's 32 bytes, a VarInt that is
1 when the lowest-index output's height * 2 + coinbase flag is not 0 (else
0), per output in index order VarInt(index + 1), the script as a CompactSize
length and its bytes, VarInt(amount), and a final VarInt 0. Peg-out flags
are not hashed.

--write TABLE prints the coins (made from a fixed seed) with their
statistics and hash to TABLE; --check TABLE recomputes the statistics and
hash of the coins listed in TABLE and fails when they differ from the
table's. The unit tests read the same table into the coins database and
compare the C++ results with it.

Table lines (hex in stored byte order):
  best <32-byte hash>
  coin <txid> <index> <height> <coinbase> <pegout> <amount> <script or ->
  stats <transactions> <txouts> <total amount> <bogosize>
  hash <32-byte hash>

Usage: coinstats_hash.py --write TABLE | --check TABLE
"""

import hashlib
import sys

MAX_MONEY = 84000000 * 100000000


def varint(n):
    """7 bits per byte, most significant first, one taken off per extra byte."""
    out = [n & 0x7F]
    while n > 0x7F:
        n = (n >> 7) - 1
        out.append((n & 0x7F) | 0x80)
    return bytes(reversed(out))


def compact_size(n):
    if n < 253:
        return bytes([n])
    if n <= 0xFFFF:
        return b"\xfd" + n.to_bytes(2, "little")
    if n <= 0xFFFFFFFF:
        return b"\xfe" + n.to_bytes(4, "little")
    return b"\xff" + n.to_bytes(8, "little")


def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


class Stream:
    """Deterministic bytes from a seed, by SHA-256 in counter mode."""

    def __init__(self, seed):
        self.seed = seed
        self.counter = 0

    def take(self, n):
        out = b""
        while len(out) < n:
            out += hashlib.sha256(self.seed + self.counter.to_bytes(8, "little")).digest()
            self.counter += 1
        return out[:n]

    def below(self, bound):
        return int.from_bytes(self.take(8), "little") % bound


def make_coins():
    """50 coins over 20 transaction ids, with the edge cases of the layout:
    indexes whose VarInt takes two bytes, heights 0 with and without the
    coinbase flag, empty and long scripts, amounts 0 and the money limit,
    and peg-out flags."""
    rng = Stream(b"coin statistics table")
    txids = [rng.take(32) for _ in range(20)]
    coins = []
    fixed = [
        # (index, height, coinbase, pegout, amount, script length)
        (0, 0, 0, 0, 0, 0),          # height 0, no coinbase: second value 0
        (0, 0, 1, 0, 1, 25),         # height 0, coinbase: second value 1
        (127, 1, 0, 1, MAX_MONEY, 22),
        (128, 710000, 1, 0, 5000000000, 300),
        (16511, (1 << 29) - 1, 0, 0, 12345, 34),
    ]
    def script(length):
        # A first byte 0x6a (OP_RETURN) would make the coin unspendable,
        # which no coins view keeps.
        raw = rng.take(length)
        return raw if not raw.startswith(b"\x6a") else b"\x00" + raw[1:]

    for i, (index, height, coinbase, pegout, amount, length) in enumerate(fixed):
        coins.append((txids[i], index, height, coinbase, pegout, amount, script(length)))
    while len(coins) < 50:
        txid = txids[rng.below(len(txids))]
        index = rng.below(3) if rng.below(4) else rng.below(400)
        if any(c[0] == txid and c[1] == index for c in coins):
            continue
        height = rng.below(3000000)
        coins.append((txid, index, height, rng.below(2), rng.below(2), rng.below(MAX_MONEY + 1),
                      script(rng.below(60))))
    return rng.take(32), coins


def statistics(best, coins):
    groups = {}
    for coin in coins:
        groups.setdefault(coin[0], []).append(coin)
    data = bytearray(best)
    txouts = total = bogosize = 0
    for txid in sorted(groups):
        outputs = sorted(groups[txid], key=lambda c: c[1])
        _, _, height, coinbase, _, _, _ = outputs[0]
        data += txid + varint(1 if height * 2 + coinbase != 0 else 0)
        for _, index, _, _, _, amount, script in outputs:
            data += varint(index + 1) + compact_size(len(script)) + script + varint(amount)
            txouts += 1
            total += amount
            bogosize += 50 + len(script)
        data += varint(0)
    return (len(groups), txouts, total, bogosize), sha256d(bytes(data))


def write_table(path):
    best, coins = make_coins()
    stats, digest = statistics(best, coins)
    with open(path, "w") as out:
        out.write("# Written by test/init/coinstats_hash.py --write; checked by --check.\n")
        out.write("best %s\n" % best.hex())
        for txid, index, height, coinbase, pegout, amount, script in coins:
            out.write("coin %s %d %d %d %d %d %s\n" % (txid.hex(), index, height, coinbase,
                                                       pegout, amount, script.hex() or "-"))
        out.write("stats %d %d %d %d\n" % stats)
        out.write("hash %s\n" % digest.hex())


def check_table(path):
    best = None
    coins = []
    stats = digest = None
    with open(path) as table:
        for line in table:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if fields[0] == "best":
                best = bytes.fromhex(fields[1])
            elif fields[0] == "coin":
                script = b"" if fields[7] == "-" else bytes.fromhex(fields[7])
                coins.append((bytes.fromhex(fields[1]),) + tuple(int(f) for f in fields[2:7]) +
                             (script,))
            elif fields[0] == "stats":
                stats = tuple(int(f) for f in fields[1:5])
            elif fields[0] == "hash":
                digest = bytes.fromhex(fields[1])
    if len(coins) != 50:
        print("expected 50 coins, found %d" % len(coins))
        return 1
    got_stats, got_digest = statistics(best, coins)
    if got_stats != stats or got_digest != digest:
        print("table says %s %s, layout gives %s %s" % (stats, digest.hex(), got_stats,
                                                        got_digest.hex()))
        return 1
    print("ok: %d transactions, %d outputs, hash %s" % (got_stats[0], got_stats[1],
                                                       got_digest.hex()))
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == "--write":
        write_table(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "--check":
        return check_table(argv[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
