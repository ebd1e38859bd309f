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
"""

from test_framework.damaged_datadir import (
    UNDO_CHECKSUM_SIZE, ComesUp, Recovers, Refused, Row, StopsOnCall, build_reference,
    change_bytes, compacted, cut, cut_reference_coin, flip, inside_record, leveldb,
    record_header, remove, run_rows, zero)
from test_framework.node import Test

REINDEX = "Please restart with -reindex to recover."
REINDEX_CHAINSTATE = "Please restart with -reindex-chainstate to recover."
BLOCKS_MISSING = "Blocks 1 to 540 are missing from the block files (blk00000.dat)"
NO_INDEXES = ("-regtest",)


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
    ]


class DamagedDatadirTest(Test):
    time_limit = 300

    def run_test(self):
        reference = build_reference(self)
        run_rows(self, reference, rows())


if __name__ == "__main__":
    DamagedDatadirTest().main()
