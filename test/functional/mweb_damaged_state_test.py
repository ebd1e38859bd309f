#!/usr/bin/env python3
"""Start-up over damaged extension-block state. A chain through the
extension block's activation (a peg-in, a transfer, a peg-out) is stopped;
each copy of its data directory gets one damage: a one-byte latest MMR info
record, a leaf-set file that counts 2^40 leaves, or a prune list that adds
a whole MMR's worth of positions. Each copy stops tarnvaled with the block
database's error and the advice to rebuild the chain state, and leaves the
extension-block files as they were (none removed, none made); the advised
"-reindex-chainstate" then brings the node back to its tip with the same
extension block. The intact copy starts."""

import glob
import os
import shutil

import plyvel

from test_framework.mweb import build_mweb_chain
from test_framework.node import Test, check, wait_until

ERROR = ": Error opening block database: "
ADVICE = ".\nPlease restart with -reindex-chainstate to recover."
OBFUSCATE_KEY = b"\x0e\x00obfuscate_key"
LATEST_MMR_INFO = b"\x0bM4294967295"
HASH_SIZE = 32


def mmr_sizes():
    """Node counts of whole MMRs: 2n - popcount(n) for n leaves."""
    n = 0
    while True:
        yield 2 * n - bin(n).count("1")
        n += 1


def extension_files(regtest):
    """{name: bytes} of the leaf-set, hash and prune-list files."""
    files = {}
    for pattern in ("leaf*.dat", "O*.dat", "prun*.dat"):
        for path in glob.glob(os.path.join(regtest, pattern)):
            with open(path, "rb") as f:
                files[os.path.basename(path)] = f.read()
    return files


def one_byte_latest_mmr_info(regtest):
    db = plyvel.DB(os.path.join(regtest, "chainstate"))
    try:
        mask = db.get(OBFUSCATE_KEY)[1:]
        check(db.get(LATEST_MMR_INFO) is not None, "the latest MMR info record")
        # Unmasked: a length of 5 with nothing after it.
        db.put(LATEST_MMR_INFO, bytes([0x05 ^ mask[0]]))
    finally:
        db.close()


def leaf_set_of_many_leaves(regtest):
    (path,) = glob.glob(os.path.join(regtest, "leaf*.dat"))
    with open(path, "r+b") as f:
        f.write((1 << 40).to_bytes(8, "little"))


def prune_list_of_more_nodes(regtest):
    (path,) = glob.glob(os.path.join(regtest, "O*.dat"))
    entries = os.path.getsize(path) // HASH_SIZE
    # As many compacted positions as make the hash file a larger whole MMR,
    # which the check of whole MMRs alone lets through.
    extra = next(size for size in mmr_sizes() if size > entries) - entries
    bits = "1" * extra + "0" * (-extra % 8)
    with open(os.path.join(regtest, "prun000000.dat"), "wb") as f:
        f.write(int(bits, 2).to_bytes(len(bits) // 8, "big"))


class MwebDamagedStateTest(Test):
    time_limit = 240

    def run_test(self):
        source = self.node()
        rpc = source.start_with_rpc()
        build_mweb_chain(rpc, self.binary, 2)
        rpc.stop()
        check(source.finish().returncode == 0, "stop after mining")

        intact = self.copy(source)
        rpc = intact.start_with_rpc()
        tip = rpc.getbestblockhash()
        extension = rpc.getblock(tip, 1)["mweb"]
        rpc.stop()
        check(intact.finish().returncode == 0, "the intact copy")

        for damage in (one_byte_latest_mmr_info, leaf_set_of_many_leaves,
                       prune_list_of_more_nodes):
            node = self.copy(source)
            regtest = os.path.join(node.datadir, "regtest")
            damage(regtest)
            before = extension_files(regtest)
            result = node.run()
            where = damage.__name__
            check(result.returncode != 0, f"{where}: {result!r}")
            check(ERROR in result.stderr and ADVICE in result.stderr, f"{where}: {result.stderr!r}")
            check(extension_files(regtest) == before, f"{where}: the files stay as they were")
            rpc = node.start_with_rpc(["-reindex-chainstate"])
            wait_until(lambda: rpc.getbestblockhash() == tip, f"{where}: the rebuilt tip")
            check(rpc.getblock(tip, 1)["mweb"] == extension, f"{where}: the extension block")
            rpc.stop()
            check(node.finish().returncode == 0, f"{where}: stop after the rebuild")

    def copy(self, source):
        node = self.node()
        os.rmdir(node.datadir)
        shutil.copytree(source.datadir, node.datadir)
        return node


if __name__ == "__main__":
    MwebDamagedStateTest().main()
