#!/usr/bin/env python3
"""The UTXO set of a running node through RPC: the snapshot file of
dumptxoutset read back here (header, records, packed amounts and scripts),
its safety against a full file system, planted symbolic links, two dumps
at once and a kill in the middle; scantxoutset over an address and its
status; gettxoutsetinfo across a restart; the block statistics of a block
with only its coinbase."""

import concurrent.futures
import os
import tempfile

from test_framework import blocktools as bt
from test_framework.address import REGTEST
from test_framework.descriptors import descsum_create
from test_framework.node import Test, check, namespace_refusal
from test_framework.rpc import RpcError, expect_error
from test_framework.utxo_snapshot import kill_during_dump, read_snapshot

KILLED_DUMP_OUTPUTS = 20000


class UtxoSnapshotTest(Test):
    time_limit = 240

    def run_test(self):
        self.node_ = self.node()
        self.rpc = self.node_.start_with_rpc()
        self.address = REGTEST.witness_address(0, bytes(range(20)))
        self.rpc.generatetoaddress(101, self.address)
        self.datadir = os.path.join(self.node_.datadir, "regtest")

        self.scan()
        self.snapshot_file()
        self.links()
        self.two_dumps_at_once()
        self.block_statistics()
        self.restart_keeps_the_hash()
        self.kill_mid_dump()
        self.full_file_system()

    def scan(self):
        rpc = self.rpc
        check(rpc.scantxoutset("status") is None, "status when idle")
        check(rpc.scantxoutset("abort") is False, "abort when idle")
        found = rpc.scantxoutset("start", [descsum_create(f"addr({self.address})")])
        check(found["success"] and len(found["unspents"]) == 101, f"{found}")
        check(found["height"] == 101 and found["bestblock"] == rpc.getbestblockhash(), f"{found}")
        check(sorted(u["height"] for u in found["unspents"]) == list(range(1, 102)), "heights")
        check(all(u["desc"].startswith(f"addr({self.address})") for u in found["unspents"]),
              f"{found['unspents'][0]}")
        check(found["total_amount"] == 5050, f"{found['total_amount']}")
        every = rpc.scantxoutset("start", [])
        info = rpc.gettxoutsetinfo("none")
        check(every["txouts"] == info["txouts"] and every["unspents"] == [], f"{every} {info}")
        expect_error(lambda: rpc.scantxoutset("Start", []), -8, "Invalid command")
        # A stealth address is no script of the canonical set.
        stealth = REGTEST.stealth_address(bytes([2]) + bytes(32) + bytes([3]) + bytes(32))
        try:
            nothing = rpc.scantxoutset("start", [descsum_create(f"addr({stealth})")])
            check(nothing["unspents"] == [], f"{nothing}")
        except RpcError as e:
            check(e.code == -5, f"{e.code} {e.message}")
        check(rpc.scantxoutset("status") is None, "idle again")

    def snapshot_file(self):
        rpc = self.rpc
        result = rpc.dumptxoutset("utxo.dat")
        path = os.path.join(self.datadir, "utxo.dat")
        check(list(result) == ["coins_written", "base_hash", "base_height", "path"], f"{result}")
        check(result["path"] == path, f"{result['path']} {path}")
        check(not os.path.exists(path + ".incomplete"), "temporary file left")
        base, count, chain_tx, records = read_snapshot(path)
        info = rpc.gettxoutsetinfo()
        check(base == result["base_hash"] == rpc.getbestblockhash(), "base")
        check(result["base_height"] == 101, f"{result}")
        check(count == result["coins_written"] == info["txouts"] == len(records),
              f"{count} {result} {info['txouts']} {len(records)}")
        check(chain_tx == 102, f"{chain_tx}")
        check(sum(r[4] for r in records) == 5050 * 10 ** 8, "amounts")
        program = bytes([0, 20]) + bytes(range(20))
        paid = [r for r in records if r[6] == program]
        check(len(paid) == 101, f"{len(paid)} records pay the address")
        for txid, index, code, packed, amount, tag, script in paid:
            # A version-0 key hash is no special form: its length + 6, then
            # its 22 bytes.
            check(tag == 28 and len(script) == 22, f"{tag} {len(script)}")
            check(code & 1 == 1 and code < 2 ** 31, f"{code}")
            check(packed == 50 and amount == 5000000000, f"{packed}")
            # The coinbase at height 100: 2 * 100 + 1.
            out = rpc.gettxout(txid, index)
            check(out is not None and out["coinbase"], f"{out}")
            if code >> 1 == 100:
                check(code == 201 and out["confirmations"] == 2, f"{code} {out}")
        check(any(r[2] == 201 for r in paid), "no coin of height 100")
        expect_error(lambda: rpc.dumptxoutset("utxo.dat"), -8,
                     f"{path} already exists. If you are sure this is what you want, move it "
                     "out of the way first")
        self.coin_count = count

    def links(self):
        rpc = self.rpc
        victim = os.path.join(self.node_.datadir, "victim")
        with open(victim, "w") as f:
            f.write("keep")
        os.symlink(victim, os.path.join(self.datadir, "l1.dat.incomplete"))
        result = rpc.dumptxoutset("l1.dat")
        check(result["coins_written"] == self.coin_count, f"{result}")
        check(not os.path.islink(os.path.join(self.datadir, "l1.dat")), "target a link")
        os.symlink(victim, os.path.join(self.datadir, "l2.dat"))
        expect_error(lambda: rpc.dumptxoutset("l2.dat"), -8)
        with open(victim) as f:
            check(f.read() == "keep", "the link's target was written")
        check(not os.path.exists(os.path.join(self.datadir, "l2.dat.incomplete")), "l2 temporary")

    def two_dumps_at_once(self):
        port = self.rpc.port
        clients = [self.node_.rpc(port) for _ in range(2)]

        def dump(client):
            try:
                return client.dumptxoutset("same.dat")
            except RpcError as e:
                return e

        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            answers = list(pool.map(dump, clients))
        for client in clients:
            client.close()
        good = [a for a in answers if isinstance(a, dict)]
        refused = [a for a in answers if isinstance(a, RpcError)]
        check(len(good) == 1 and len(refused) == 1, f"{answers}")
        check(refused[0].code == -8, f"{refused[0].code} {refused[0].message}")
        check(refused[0].message == "A UTXO set dump is already in progress"
              or refused[0].message.endswith(" already exists. If you are sure this is what you "
                                             "want, move it out of the way first"),
              refused[0].message)
        _, count, _, records = read_snapshot(os.path.join(self.datadir, "same.dat"))
        check(count == len(records) == self.coin_count, f"{count} {len(records)}")

    def block_statistics(self):
        rpc = self.rpc
        expect_error(lambda: rpc.getblockstats(0), -1, "Can't read undo data from disk")
        stats = rpc.getblockstats(50)
        for key in ("avgfee", "avgtxsize", "avgfeerate", "medianfee", "mediantxsize", "minfee",
                    "minfeerate", "mintxsize", "ins"):
            check(stats[key] == 0, f"{key} {stats[key]}")
        check(stats["feerate_percentiles"] == [0, 0, 0, 0, 0], f"{stats}")
        check(stats["txs"] == 1 and stats["subsidy"] == 5000000000, f"{stats}")
        check(list(rpc.getblockstats(50, ["minfeerate", "avgfeerate"])) ==
              ["avgfeerate", "minfeerate"], "selection order")
        expect_error(lambda: rpc.getblockstats(50, ["height", "nope"]), -8,
                     "Invalid selected statistic nope")
        # A flipped byte in the undo file.
        rev = os.path.join(self.datadir, "blocks", "rev00000.dat")
        rpc.gettxoutsetinfo("none")  # flushes the files
        with open(rev, "r+b") as f:
            f.seek(200)
            byte = f.read(1)
            f.seek(200)
            f.write(bytes([byte[0] ^ 0xFF]))
        failed = 0
        for height in range(1, 102):
            try:
                rpc.getblockstats(height, ["totalfee"])
            except RpcError as e:
                check(e.code == -1 and e.message == "Can't read undo data from disk", e.message)
                failed += 1
        check(failed == 1, f"{failed} blocks fail")
        with open(rev, "r+b") as f:
            f.seek(200)
            f.write(byte)

    def restart_keeps_the_hash(self):
        before = self.rpc.gettxoutsetinfo()
        check("hash_serialized_2" in before, f"{before}")
        none = self.rpc.gettxoutsetinfo("none")
        check("hash_serialized_2" not in none, f"{none}")
        expect_error(lambda: self.rpc.gettxoutsetinfo("sha256"), -8,
                     "sha256 is not a valid hash_type")
        self.rpc.close()
        check(self.node_.stop().returncode == 0, "stop")
        self.rpc = self.node_.start_with_rpc()
        after = self.rpc.gettxoutsetinfo()
        for key in ("height", "bestblock", "transactions", "txouts", "bogosize",
                    "hash_serialized_2", "total_amount"):
            check(after[key] == before[key], f"{key}: {before[key]} {after[key]}")

    def kill_mid_dump(self):
        # Enough coins that the dump takes a while: one mature coinbase
        # spent into KILLED_DUMP_OUTPUTS outputs.
        rpc = self.rpc
        hashes = rpc.generatetodescriptor(101, bt.OP_TRUE_DESCRIPTOR)
        coinbase = rpc.getblock(hashes[0])["tx"][0]
        value = int(round(rpc.gettxout(coinbase, 0)["value"] * bt.COIN))
        each = (value - 100000) // KILLED_DUMP_OUTPUTS
        tx = bt.spend([(coinbase, 0)], [(each, None)] * KILLED_DUMP_OUTPUTS)
        rpc.generateblock(bt.OP_TRUE_DESCRIPTOR, [tx.hex()])
        client = self.track(self.node_.rpc(rpc.port))
        target, temporary = kill_during_dump(self.node_, client, "killed.dat")
        check(not os.path.exists(target), "the killed dump left its target")
        check(os.path.exists(temporary), "no temporary file")
        self.rpc = self.node_.start_with_rpc()
        result = self.rpc.dumptxoutset("killed.dat")
        _, count, _, records = read_snapshot(target)
        check(count == len(records) == result["coins_written"], f"{count} {len(records)}")
        check(count > KILLED_DUMP_OUTPUTS, f"{count}")
        check(not os.path.exists(temporary), "temporary file after the second dump")

    def full_file_system(self):
        refusal = namespace_refusal("-rm")
        if refusal is not None:
            self.skip_case(f"full file system, namespaces refused: {refusal}")
            return
        self.rpc.close()
        check(self.node_.stop().returncode == 0, "stop before the small file system")
        small = tempfile.mkdtemp(dir=self.tmpdir)
        # 1 MiB, nearly all of it taken before the node starts.
        prefix = ["unshare", "-rm", "sh", "-c",
                  f"mount -t tmpfs -o size=1m tmpfs '{small}' && "
                  f"dd if=/dev/zero of='{small}/filler' bs=4096 count=255 2>/dev/null; "
                  "exec \"$@\"", "sh"]
        self.node_.command_prefix = prefix
        rpc = self.node_.start_with_rpc()
        target = os.path.join(small, "full.dat")
        error = expect_error(lambda: rpc.dumptxoutset(target), -1)
        check(error.message.startswith("CAutoFile::write: write failed"), error.message)
        # Inside the node's namespace only: ask the node itself what is
        # there by dumping again, which must find no target.
        error = expect_error(lambda: rpc.dumptxoutset(target), -1)
        check(error.message.startswith("CAutoFile::write: write failed"), error.message)
        rpc.close()
        check(self.node_.stop().returncode == 0, "stop")
        self.node_.command_prefix = []


if __name__ == "__main__":
    UtxoSnapshotTest().main()
