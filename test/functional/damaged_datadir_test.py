#!/usr/bin/env python3
"""A node on damaged files of its own (test_framework/damaged_datadir.py):
each row damages one file class of a copy of one reference data directory,
starts tarnvaled on it, asserts what it says, and then runs the advised
recovery to the reference state.

Rows:
- intact: the copy starts at the reference state.
- blk00000.dat removed, or cut to 0 bytes: the start is refused with the
  advice of -reindex; -reindex-chainstate and -reindex each come up at
  the genesis block (all the blocks on disk allow) and say that blocks up
  to 540 are missing from the file.
- blocks/index/CURRENT removed (the store compacted first, so that its
  records are in a table the new store does not know): refused with the
  advice of -reindex, also when started with -reindex-chainstate (which
  would come up at genesis); -reindex recovers.
- rev00000.dat changed inside its last record, with the indexes and
  without: refused naming the file, with the advice of -reindex-chainstate,
  which rewrites the undo data (the filter index reads it).
- rev00000.dat, a record's header zeroed: the same.
- a coin record cut short: served until read, then the node stops at once
  with status 1 and the read error; -reindex-chainstate recovers.
- chainstate/CURRENT removed (compacted first): the coins are gone, and
  the node connects its blocks again on its own.
- block index, an old table block that only a compaction reads (forced
  at start-up here): the rebuilt chain state's first flush, under
  gettxoutsetinfo, fails; the node stops with status 1 naming the store;
  -reindex recovers.
- an index's LevelDB damaged (the txindex's manifest or log, a table of the
  filter index gone): start-up stops with status 1 after its threads
  started, naming the database and advising -reindex, which recovers.
- settings.json values no reader takes, as the whole file or as the
  wallets' value: start-up stops with status 1 naming the file (and the
  key); the file mended, the node starts at the reference state.
- a byte changed inside block 85 with its header intact: getblock and
  getblockstats are refused with the damage named and the node runs on;
  a peer asking for the block gets "notfound"; verifychain is false and
  its log line names the block; -reindex, with a peer that has the block,
  recovers.
- bans: subnets setban takes whose network is no peer address survive a
  restart; an entry of banlist.dat that is no valid subnet is dropped with
  a line naming the file and the reason; a damaged anchors.dat is named.
"""

import glob
import os
import shutil

from test_framework.damaged_datadir import (
    BANS, LOAD_TIMEOUT, UNDO_CHECKSUM_SIZE, CallRefused, ComesUp, Recovers, Refused, Row,
    StopsOnCall, block_file_records, build_reference, change_bytes, compacted, cut,
    cut_reference_coin, flip, inside_record, leveldb, record_header, remove, run_rows, the_file,
    zero, _check_no_crash, _start_loaded, _stop)
from test_framework.node import Test, check
from test_framework.p2p import (INV_WITNESS_BLOCK, P2PConnection, hash256, inv_payload,
                                parse_inv)

REINDEX = "Please restart with -reindex to recover."
REINDEX_CHAINSTATE = "Please restart with -reindex-chainstate to recover."
BLOCKS_MISSING = "Blocks 1 to 540 are missing from the block files (blk00000.dat)"
NO_INDEXES = ("-regtest",)
DAMAGED_HEIGHT = 85
DAMAGED_BLOCK = "Block data on disk is damaged: "
NOT_THE_ROOT = "its transactions do not match its merkle root"


# --- damages of this file's rows ---

def one_file(pattern, damage):
    """`damage(path)` on the one file of the copy matching `pattern`."""
    def run(regtest, reference):
        damage(the_file(regtest, pattern))
    return run


def flip_middle(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    check(len(data) > 16, f"{path} has bytes to flip")
    at = len(data) // 2
    data[at:at + 4] = flip(bytes(data[at:at + 4]))
    with open(path, "wb") as f:
        f.write(data)


def _varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7f) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def _block_entries(block):
    """The (key, value) pairs of an uncompressed LevelDB table block."""
    restarts = int.from_bytes(block[-4:], "little")
    end = len(block) - 4 - 4 * restarts
    entries, at, key = [], 0, b""
    while at < end:
        shared, at = _varint(block, at)
        unshared, at = _varint(block, at)
        size, at = _varint(block, at)
        key = key[:shared] + block[at:at + unshared]
        at += unshared
        entries.append((key, block[at:at + size]))
        at += size
    return entries


def _data_blocks(table):
    """(offset, size, user keys) of each data block of a LevelDB table."""
    footer = table[-48:]
    _, at = _varint(footer, 0)
    _, at = _varint(footer, at)
    index_at, at = _varint(footer, at)
    index_size, _ = _varint(footer, at)
    blocks = []
    for _, handle in _block_entries(table[index_at:index_at + index_size]):
        offset, at = _varint(handle, 0)
        size, _ = _varint(handle, at)
        # An internal key ends in 8 bytes of sequence number and type.
        keys = [key[:-8] for key, _ in _block_entries(table[offset:offset + size])]
        blocks.append((offset, size, keys))
    return blocks


def stale_block_index_versions_damaged(regtest, reference):
    """A table of the block index holding only superseded versions of the
    last-file record ('l') gets a damaged data block: the node's load reads
    the newest version from a newer table and never that block, but a
    compaction of the store does (as the issue's damaged copies had it)."""
    import plyvel
    path = os.path.join(regtest, "blocks", "index")
    tables_before = set(glob.glob(os.path.join(path, "*.ldb")))
    # The open turns the node's log into a table of every version it wrote.
    db = plyvel.DB(path, compression=None)
    last = db.get(b"l")
    check(last is not None, "the last-file record")
    db.close()
    old_tables = set(glob.glob(os.path.join(path, "*.ldb"))) - tables_before
    check(len(old_tables) == 1, f"the log became one table: {old_tables}")
    # Newer versions in a newer table: the old ones are never looked up.
    db = plyvel.DB(path, compression=None)
    for _ in range(200):
        db.put(b"l", last)
    db.close()
    db = plyvel.DB(path, compression=None)
    db.close()
    table_path = old_tables.pop()
    with open(table_path, "rb") as f:
        table = bytearray(f.read())
    only_last = [(offset, size) for offset, size, keys in _data_blocks(table)
                 if keys and all(key == b"l" for key in keys)]
    check(only_last, "a data block of 'l' versions alone")
    offset, size = only_last[0]
    table[offset + size // 2:offset + size // 2 + 2] = flip(
        bytes(table[offset + size // 2:offset + size // 2 + 2]))
    with open(table_path, "wb") as f:
        f.write(table)


def write_settings(text):
    def damage(regtest, reference):
        with open(os.path.join(regtest, "settings.json"), "w") as f:
            f.write(text)
    return damage


def coinbase_input_index(index):
    """An offset function: the input index of the coinbase of block record
    `index` (header, count, version, witness marker and flag, input count,
    the null outpoint's hash); the first transaction is then no coinbase."""
    def offset(data, reference):
        at, _ = block_file_records(data)[index]
        start = at + 80 + 1 + 4 + 2 + 1 + 32
        check(data[start:start + 4] == b"\xff\xff\xff\xff", "the coinbase's null input")
        return start, start + 1
    return offset


# --- steps of this file's rows ---

class RefusedBeforeTheLog:
    """As Refused, for a file read before the log is opened (its options may
    change the log): the texts are on stderr, and no log was written."""

    def __init__(self, texts, more=()):
        self.texts, self.more = texts, more

    def __call__(self, run):
        node = run.node()
        result = node.run(self.more, timeout=LOAD_TIMEOUT)
        _check_no_crash(run, result, node.read_log())
        run.check(result.returncode == 1, f"refusal status: {result!r}")
        for text in self.texts:
            run.check(text in result.stderr, f"stderr lacks {text!r}: {result.stderr!r}")


class Mend:
    """Puts the reference's copy of a file back, as the message tells an
    operator to."""

    def __init__(self, relative):
        self.relative, self.more = relative, ()

    def __call__(self, run):
        source = os.path.join(run.reference.datadir, "regtest", self.relative)
        shutil.copyfile(source, os.path.join(run.datadir, "regtest", self.relative))


def block_hash_at(height):
    def call(rpc, reference):
        return rpc.getblock(rpc.getblockhash(height))
    return call


class PeerGetsNotFound:
    """A peer asking for the damaged block gets "notfound" for it, never the
    block; the node names the damage in its log and runs on."""

    more = ()

    def __call__(self, run):
        node, rpc = _start_loaded(run, self.more)
        block = rpc.getblockhash(DAMAGED_HEIGHT)
        peer = run.test.track(P2PConnection.connect("127.0.0.1", node.p2p_port))
        peer.handshake()
        peer.send("getdata", inv_payload([(INV_WITNESS_BLOCK, block)]))
        payload, seen = peer.wait_for("notfound", timeout=30)
        run.check("block" not in seen, f"the block was sent: {seen}")
        run.check(parse_inv(payload) == [(INV_WITNESS_BLOCK, block)], "notfound for the block")
        peer.close()
        run.check(rpc.getblockcount() == run.reference.state["height"], "the node runs on")
        line = f"Not serving block {block} to peer="
        run.check(line in node.read_log() and NOT_THE_ROOT in node.read_log(),
                  f"the log lacks {line!r} and the damage")
        _stop(run, node, rpc)


class VerifyChainNamesTheBlock:
    more = ()

    def __call__(self, run):
        node, rpc = _start_loaded(run, self.more)
        run.check(rpc.verifychain(4, 0) is False, "verifychain 4 0 is true")
        block = rpc.getblockhash(DAMAGED_HEIGHT)
        line = (f"VerifyDB(): *** ReadBlockFromDisk failed at {DAMAGED_HEIGHT}, hash={block}: "
                + NOT_THE_ROOT)
        run.check(line in node.read_log(), f"the log lacks {line!r}")
        _stop(run, node, rpc)


class WithReferencePeer:
    """`step` with a node over a copy of the reference data directory
    listening beside it, which the row's node connects to: a block that is
    damaged on disk comes back from it."""

    def __init__(self, step_class, more=()):
        self.step_class, self.more = step_class, more

    def __call__(self, run):
        datadir = run.datadir + "-peer"
        shutil.copytree(run.reference.datadir, datadir)
        peer = run.test.node(extra_args=run.reference.args, datadir=datadir)
        peer_rpc = run.test.track(peer.start_with_rpc([f"-bind=127.0.0.1:{peer.p2p_port}"]))
        try:
            self.step_class((*self.more, f"-connect=127.0.0.1:{peer.p2p_port}"))(run)
        finally:
            peer_rpc.stop()
            peer.finish()
            shutil.rmtree(datadir, ignore_errors=True)


class BansSurviveARestart:
    """setban takes each subnet and lists it again after a restart; lifted,
    the node is back at the reference's bans."""

    def __init__(self, subnets, more=()):
        self.subnets, self.more = subnets, more

    def __call__(self, run):
        node, rpc = _start_loaded(run, self.more)
        for subnet in self.subnets:
            rpc.setban(subnet, "add")
        listed = sorted(entry["address"] for entry in rpc.listbanned())
        _stop(run, node, rpc)
        node, rpc = _start_loaded(run, self.more)
        again = sorted(entry["address"] for entry in rpc.listbanned())
        run.check(again == listed, f"after a restart {again}, before {listed}")
        run.check("Dropped the ban" not in node.read_log(), "a ban was dropped")
        for subnet in self.subnets:
            rpc.setban(subnet, "remove")
        _stop(run, node, rpc)


def add_invalid_ban(regtest, reference):
    """A second entry in banlist.dat: the reference's ban with another
    network and its valid byte 0 (no subnet setban makes)."""
    path = os.path.join(regtest, "banlist.dat")
    with open(path, "rb") as f:
        data = f.read()
    magic, payload = data[:4], data[4:-32]
    check(payload[0] == 1 and len(payload) == 1 + 54, "one ban of 54 bytes")
    entry = bytearray(payload[1:])
    entry[12:16] = bytes([198, 51, 100, 0])  # 198.51.100.0, the reference's /24 mask
    entry[32] = 0
    body = magic + bytes([2]) + payload[1:] + bytes(entry)
    with open(path, "wb") as f:
        f.write(body + hash256(body))


class LogNames:
    """The node starts, and its log has each text (the copy's paths for
    {datadir}); a clean stop."""

    def __init__(self, texts, more=()):
        self.texts, self.more = texts, more

    def __call__(self, run):
        node, rpc = _start_loaded(run, self.more)
        log = node.read_log()
        for text in self.texts:
            wanted = text.format(datadir=os.path.join(run.datadir, "regtest"))
            run.check(wanted in log, f"the log lacks {wanted!r}")
        run.check(sorted(entry["address"] for entry in rpc.listbanned()) == sorted(BANS),
                  "the reference's bans alone")
        _stop(run, node, rpc)


def settings_rows():
    rows = []
    # A whole file that is no object is refused as it is read, before the
    # log; a value its reader does not take, where it is read, after the
    # threads started.
    cases = [
        # As the whole file.
        ('{"wallet": [1, 2]}', Refused, ("Found value 1 for wallet in settings file",)),
        ("7", RefusedBeforeTheLog, ("Found non-object value 7 in settings file",)),
        ("-0", RefusedBeforeTheLog, ("Found non-object value -0 in settings file",)),
        ('["alice", 7]', RefusedBeforeTheLog,
         ('Found non-object value ["alice",7] in settings file',)),
        ('{"reindex": 1}', Refused, ("Found value 1 for reindex in settings file",
                                     "where -reindex takes true, false or a text")),
        # As the wallets' value.
        ('{"wallet": 7}', Refused, ("Found value 7 for wallet in settings file",)),
        ('{"wallet": -0}', Refused, ("Found value -0 for wallet in settings file",)),
        ('{"wallet": ["alice", 7]}', Refused, ("Found value 7 for wallet in settings file",
                                               "where -wallet takes texts")),
    ]
    for text, refusal, texts in cases:
        rows.append(Row(f"settings.json {text}", write_settings(text),
                        [refusal((*texts, "regtest/settings.json")),
                         Mend("settings.json"), Recovers()]))
    return rows


def rows():
    lost_blocks = [
        Refused(("blk00000.dat", REINDEX)),
        ComesUp(0, (BLOCKS_MISSING,), more=("-reindex-chainstate",)),
        ComesUp(0, (BLOCKS_MISSING,), more=("-reindex",)),
    ]
    undo = "blocks/rev00000.dat"
    undo_steps = [
        Refused(("rev00000.dat", REINDEX_CHAINSTATE)),
        Recovers(("-reindex-chainstate",)),
    ]
    return [
        Row("intact", lambda regtest, reference: None, [Recovers()]),
        Row("blk00000.dat removed", remove("blocks/blk00000.dat"), lost_blocks),
        Row("blk00000.dat cut to 0 bytes", cut("blocks/blk00000.dat", 0), lost_blocks),
        Row("blocks/index/CURRENT removed",
            compacted("blocks/index", remove("blocks/index/CURRENT")),
            [Refused(("blocks/index", REINDEX)),
             Refused(("blocks/index", REINDEX), more=("-reindex-chainstate",)),
             Recovers(("-reindex",))]),
        Row("rev00000.dat last record changed",
            change_bytes(undo, inside_record(-1, checksum=UNDO_CHECKSUM_SIZE), flip),
            undo_steps),
        Row("rev00000.dat last record changed, no indexes",
            change_bytes(undo, inside_record(-1, checksum=UNDO_CHECKSUM_SIZE), flip),
            [undo_steps[0], Recovers(("-reindex-chainstate",), without=("indexes",))],
            args=NO_INDEXES),
        Row("rev00000.dat a record header zeroed",
            change_bytes(undo, record_header(-3, checksum=UNDO_CHECKSUM_SIZE), zero),
            undo_steps),
        Row("a coin record cut short", leveldb("chainstate", cut_reference_coin),
            [StopsOnCall(lambda rpc, reference: rpc.gettxout(*reference.coin),
                         ("Error reading from database, shutting down.",
                          "Corrupted record in chainstate", REINDEX_CHAINSTATE)),
             Recovers(("-reindex-chainstate",))]),
        Row("chainstate/CURRENT removed",
            compacted("chainstate", remove("chainstate/CURRENT")), [Recovers()]),
        Row("block index: an old table block only a compaction reads",
            stale_block_index_versions_damaged,
            [StopsOnCall(lambda rpc, reference: rpc.gettxoutsetinfo(),
                         ("System error while flushing: Fatal LevelDB error: Corruption: block "
                          "checksum mismatch", "blocks/index)"),
                         more=("-reindex-chainstate", "-forcecompactdb")),
             Recovers(("-reindex",))]),
        Row("txindex: its manifest flipped",
            one_file("indexes/txindex/MANIFEST-*", flip_middle),
            [Refused(("Error opening an index database", "indexes/txindex",
                      "Please restart with -reindex")),
             Recovers(("-reindex",))]),
        Row("txindex: its log flipped",
            one_file("indexes/txindex/*.log", flip_middle),
            [Refused(("Error opening an index database", "indexes/txindex",
                      "Please restart with -reindex")),
             Recovers(("-reindex",))]),
        Row("filter index: a table removed",
            compacted("indexes/blockfilter/basic/db",
                      one_file("indexes/blockfilter/basic/db/*.ldb", os.remove)),
            [Refused(("Error opening an index database", "indexes/blockfilter/basic/db",
                      "Please restart with -reindex")),
             Recovers(("-reindex",))]),
        *settings_rows(),
        Row(f"blk00000.dat: the coinbase input of block {DAMAGED_HEIGHT}",
            change_bytes("blocks/blk00000.dat", coinbase_input_index(DAMAGED_HEIGHT), flip),
            [CallRefused(block_hash_at(DAMAGED_HEIGHT), -1, (DAMAGED_BLOCK + NOT_THE_ROOT,
                                                             "restart with -reindex")),
             CallRefused(lambda rpc, reference: rpc.getblockstats(DAMAGED_HEIGHT), -1,
                         (DAMAGED_BLOCK + NOT_THE_ROOT,)),
             PeerGetsNotFound(),
             VerifyChainNamesTheBlock(),
             # The pool is loaded when the reindex ends, before the block
             # comes back from the peer: its payment is not taken then. The
             # wallet offers it again at the next start.
             WithReferencePeer(lambda more: Recovers(more, without=("mempool", "balances")),
                               ("-reindex",)),
             Recovers()]),
        Row("bans on networks that are no peer address",
            lambda regtest, reference: None,
            [BansSurviveARestart(("2001:db8::/32", "0.0.0.0/8", "255.255.255.255/32")),
             Recovers()]),
        Row("banlist.dat: an entry that is no valid subnet", add_invalid_ban,
            [LogNames(("Dropped the ban of 198.51.100.0/24 from {datadir}/banlist.dat: the "
                       "entry is marked as not a valid subnet",)),
             Recovers()]),
        Row("anchors.dat flipped", one_file("anchors.dat", flip_middle),
            [LogNames(("Ignoring damaged {datadir}/anchors.dat: no anchors are tried",)),
             Recovers()]),
    ]

class DamagedDatadirTest(Test):
    time_limit = 600

    def run_test(self):
        reference = build_reference(self)
        run_rows(self, reference, rows())


if __name__ == "__main__":
    DamagedDatadirTest().main()
