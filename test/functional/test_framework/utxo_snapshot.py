"""The UTXO snapshot file of dumptxoutset read back independently of the
node, and the node's blocks decoded from its block files.

Snapshot: a 44-byte header (base block hash in stored order, the coin count
as 8 bytes and the base's chain transaction count as 4, little-endian),
then per coin the transaction id (32 bytes, stored order), the output index
(4 bytes), the code (VarInt: height * 2 + coinbase, plus 2^31 for a peg-out
output), the packed amount (VarInt) and the packed script: a VarInt tag of 0
or 1 followed by 20 bytes, 2 to 5 followed by 32, else the script's length
+ 6 followed by the script. The VarInt is the store's: base 128, most
significant digit first, one subtracted per continuation.

kill_during_dump() kills a node with SIGKILL in the middle of a dump.
"""

import concurrent.futures
import os
import signal
import struct
import time

try:
    from test_framework import blocktools
    from test_framework.block_filters import read_blk_files, read_varint
    from test_framework.node import check
except ImportError:  # run from the framework's own directory
    import blocktools
    from block_filters import read_blk_files, read_varint
    from node import check

SNAPSHOT_HEADER = 44
PEGOUT_BIT = 1 << 31


def unpack_amount(x):
    """The amount a packed amount stands for."""
    if x == 0:
        return 0
    x -= 1
    e = x % 10
    x //= 10
    if e < 9:
        d = x % 9 + 1
        x //= 9
        n = x * 10 + d
    else:
        n = x + 1
    return n * 10 ** e


def read_snapshot(path):
    """(base hash in display hex, coin count, chain transactions, records);
    a record is (txid display hex, index, code, packed amount, amount,
    script tag, script bytes as stored). Raises ValueError for a file cut
    short."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < SNAPSHOT_HEADER:
        raise ValueError(f"a header of {len(data)} bytes")
    base = data[:32][::-1].hex()
    count, chain_tx = struct.unpack_from("<QI", data, 32)
    records = []
    pos = SNAPSHOT_HEADER
    while pos < len(data):
        txid = data[pos:pos + 32][::-1].hex()
        (index,) = struct.unpack_from("<I", data, pos + 32)
        pos += 36
        code, pos = read_varint(data, pos)
        packed, pos = read_varint(data, pos)
        tag, pos = read_varint(data, pos)
        length = 20 if tag < 2 else 32 if tag < 6 else tag - 6
        script = data[pos:pos + length]
        if len(script) != length:
            raise ValueError("a record cut short")
        pos += length
        records.append((txid, index, code, packed, unpack_amount(packed), tag, script))
    return base, count, chain_tx, records


def blocks_by_hash(rpc, datadir, network="regtest"):
    """Every block in the node's block files, decoded, by display hash; the
    node flushes its files first (gettxoutsetinfo does)."""
    rpc.gettxoutsetinfo("none")
    files = read_blk_files(os.path.join(datadir, network, "blocks"))
    blocks = {}
    for raw in files.values():
        block = blocktools.decode_block(raw)
        blocks[block.hash_hex()] = block
    return blocks


def kill_during_dump(node, client, name, written=0, timeout=60):
    """Has `client` dump the set into `name` (in the node's regtest
    directory) and kills the node with SIGKILL before the dump ends: the node
    is frozen (SIGSTOP) once the dump's temporary file holds more than
    `written` bytes, and killed only when the target is still missing (the
    move into place is the dump's last step). Fails when the dump ended
    first; returns the target's and the temporary file's paths."""
    target = os.path.join(node.datadir, "regtest", name)
    temporary = target + ".incomplete"

    def under_way():
        try:
            return os.path.getsize(temporary) > written
        except FileNotFoundError:
            return False

    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        dump = pool.submit(lambda: client.dumptxoutset(name))
        deadline = time.monotonic() + timeout
        # Polled without a pause: a small set is dumped in milliseconds.
        while not under_way():
            check(not dump.done() and not os.path.exists(target),
                  "the dump ended before the kill")
            check(time.monotonic() < deadline, "timed out: the dump to start")
        os.kill(node.process.pid, signal.SIGSTOP)
        check(not os.path.exists(target), "the dump ended before the kill")
        node.kill()
        try:
            result = dump.result()
        except Exception:  # the connection dies with the node
            result = None
        check(result is None, f"the killed dump answered {result}")
    return target, temporary
