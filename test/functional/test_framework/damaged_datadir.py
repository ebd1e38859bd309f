"""A table of damaged data directories: one reference chain is built and
stopped, each row copies its data directory, damages one file class, starts
a real tarnvaled on the copy and walks through its steps.

    reference = build_reference(test)
    rows = [Row("blk00000.dat removed", remove("blocks/blk00000.dat"),
                [Refused(("blk00000.dat", "-reindex to recover")),
                 Recovers(("-reindex",))])]
    run_rows(test, reference, rows)

The reference (build_reference) is a regtest chain through the extension
block's activation with a peg-in, a transfer and a peg-out, then coinbases
to wallet "alice", 100 blocks on, a payment to "bob" confirmed and one left
in the pool; "-txindex" and "-blockfilterindex" on, both wallets in the
start-up list of settings.json, the bans of BANS, and a mature coinbase
to OP_TRUE (Reference.coin) that nothing spends. Reference.state is what a recovered
node must show again (state()): tip, coin-set hash, wallet balances, bans,
the pool, the indexes' heights.

A damage is a function of (the copy's regtest directory, the Reference);
remove, cut and change_bytes name their file relative to that directory,
also by a glob pattern that matches one file ("blocks/index/*.ldb"), and
an offset function such as inside_record(85) picks the bytes to change.
A step is a function of a StepRun (the row's node, arguments and names);
each raises TestFailure when its outcome differs, and run_rows names the
row and the step:
- Refused(texts): start-up ends with status 1, each text on stderr and in
  the log, and no assertion, abort or signal.
- CallRefused(call, code, texts): the node starts; call(rpc, reference)
  fails with that RPC code and the texts in its message; the node still
  answers.
- StopsOnCall(call, texts): the node starts; call(rpc, reference) ends it
  with status 1 and the texts on stderr and in the log.
- ComesUp(height, texts): the node starts, loads its blocks and stands at
  `height`; the texts are on stderr after a clean stop.
- Recovers(without): the node starts, loads its blocks and shows the
  reference state (but the parts named in `without`); "verifychain 4 0" is
  true; a clean stop.
Every step takes the options of its run (`more`).

run_rows() runs the rows side by side (a few at a time) and fails with the
names and failures of every row that failed; "--row TEXT" on the test's
command line runs only the rows whose names hold TEXT.
"""

import concurrent.futures
import glob
import os
import shutil
import sys
import time

from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.mweb import build_mweb_chain
from test_framework.node import TestFailure, check, wait_until
from test_framework.rpc import HttpError, RpcError

REFERENCE_ARGS = ("-regtest", "-txindex", "-blockfilterindex")
WALLETS = ("alice", "bob")
BANS = ("192.0.2.0/24",)
# A row's start-up, reindex and checks on 540 blocks take a few seconds;
# under the sanitizers the framework's waits grow by its time scale.
LOAD_TIMEOUT = 120
# Rows at once: each node runs its own script-check threads.
WORKERS = 4
# What no start-up on damaged files may print.
CRASH_TEXTS = ("Assertion '", "Assertion `", "terminate called", "Segmentation fault")


class Reference:
    def __init__(self, datadir, args, state, coin):
        self.datadir = datadir
        self.args = args
        self.state = state
        # (txid, n) of a mature OP_TRUE coinbase output nothing spends.
        self.coin = coin


def state(rpc):
    """What recovery must bring back."""
    tip = rpc.getbestblockhash()
    return {
        "tip": tip,
        "height": rpc.getblockcount(),
        "coins": rpc.gettxoutsetinfo()["hash_serialized_2"],
        "balances": {name: rpc.wallet(name).getbalances()["mine"] for name in WALLETS},
        "banned": sorted(entry["address"] for entry in rpc.listbanned()),
        "mempool": sorted(rpc.getrawmempool()),
        "indexes": {name: info["best_block_height"]
                    for name, info in sorted(rpc.getindexinfo().items())},
    }


def build_reference(test, args=REFERENCE_ARGS):
    node = test.node(extra_args=args)
    rpc = node.start_with_rpc()
    for name in WALLETS:
        rpc.createwallet(wallet_name=name, load_on_startup=True)
    alice, bob = rpc.wallet("alice"), rpc.wallet("bob")
    build_mweb_chain(rpc, test.binary, 0)
    coin_height = rpc.getblockcount() - 100
    coin = (rpc.getblock(rpc.getblockhash(coin_height))["tx"][0], 0)
    rpc.generatetoaddress(5, alice.getnewaddress())
    rpc.generatetodescriptor(100, OP_TRUE_DESCRIPTOR)
    alice.sendtoaddress(bob.getnewaddress(), 3)
    rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
    alice.sendtoaddress(bob.getnewaddress(), 1)
    for subnet in BANS:
        rpc.setban(subnet, "add")
    reference_state = state(rpc)
    check(len(reference_state["mempool"]) == 1, "one payment left in the pool")
    check(rpc.gettxout(*coin) is not None, "the reference coin is unspent")
    rpc.stop()
    result = node.finish()
    check(result.returncode == 0, f"reference node: {result!r}")
    return Reference(node.datadir, tuple(args), reference_state, coin)


# --- damages ---

def the_file(regtest, relative):
    """The one file `relative` names under the regtest directory; it may be
    a glob pattern ("blocks/index/*.ldb")."""
    found = glob.glob(os.path.join(regtest, relative))
    check(len(found) == 1, f"one file named {relative}, not {found}")
    return found[0]


def remove(relative):
    def damage(regtest, reference):
        os.remove(the_file(regtest, relative))
    return damage


def cut(relative, size):
    def damage(regtest, reference):
        os.truncate(the_file(regtest, relative), size)
    return damage


def change_bytes(relative, offset, change):
    """The bytes at `offset(data, reference)` replaced by `change(old)`."""
    def damage(regtest, reference):
        path = the_file(regtest, relative)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        at = offset(data, reference)
        old = bytes(data[at[0]:at[1]])
        data[at[0]:at[1]] = change(old)
        with open(path, "wb") as f:
            f.write(data)
    return damage


def flip(old):
    return bytes(b ^ 0xff for b in old)


def zero(old):
    return bytes(len(old))


UNDO_CHECKSUM_SIZE = 32


def block_file_records(data, checksum=0):
    """(payload offset, size) of each record of a block file (checksum 0)
    or an undo file (checksum UNDO_CHECKSUM_SIZE): the message start, the
    size (u32 little-endian), the payload and the checksum."""
    records, at = [], 0
    while at + 8 <= len(data) and any(data[at:at + 4]):
        size = int.from_bytes(data[at + 4:at + 8], "little")
        records.append((at + 8, size))
        at += 8 + size + checksum
    return records


def inside_record(index, length=1, checksum=0):
    """An offset function: `length` bytes in the middle of the payload of
    record `index` (negative from the end)."""
    def offset(data, reference):
        at, size = block_file_records(data, checksum)[index]
        start = at + size // 2
        return start, start + length
    return offset


def record_header(index, checksum=0):
    """An offset function: the message start and size of record `index`."""
    def offset(data, reference):
        at, size = block_file_records(data, checksum)[index]
        return at - 8, at
    return offset


def leveldb(relative, edit):
    """`edit(db, reference)` on the LevelDB store at `relative` (plyvel)."""
    def damage(regtest, reference):
        import plyvel
        db = plyvel.DB(os.path.join(regtest, relative))
        try:
            edit(db, reference)
        finally:
            db.close()
    return damage


def compacted(relative, then):
    """The LevelDB store compacted first (its records in table files, as
    in a longer-lived store), then `then`."""
    def damage(regtest, reference):
        leveldb(relative, lambda db, ref: db.compact_range())(regtest, reference)
        then(regtest, reference)
    return damage


def coin_key(txid, n):
    # Output indexes below 128 are one byte.
    check(n < 128, "a small output index")
    return b"C" + bytes.fromhex(txid)[::-1] + bytes([n])


def cut_reference_coin(db, reference):
    key = coin_key(*reference.coin)
    value = db.get(key)
    check(value is not None, "the reference coin's record")
    db.put(key, value[:len(value) // 2])


# --- steps ---

class StepRun:
    """What a step runs on: the row's name, the copy's data directory and
    the row's node options."""

    def __init__(self, test, reference, name, datadir, args):
        self.test = test
        self.reference = reference
        self.name = name
        self.datadir = datadir
        self.args = args

    def node(self):
        return self.test.node(extra_args=self.args, datadir=self.datadir)

    def fail(self, what):
        raise TestFailure(what)

    def check(self, condition, what):
        if not condition:
            self.fail(what)


def brief(result):
    """A run's status and standard error (its standard output repeats the
    log)."""
    return f"status {result.returncode}, stderr {result.stderr[-2000:]!r}"


def _check_texts(run, where, text, texts):
    for wanted in texts:
        run.check(wanted in text, f"{where} lacks {wanted!r}: {text[-3000:]}")


def _check_no_crash(run, result, log):
    run.check(result.returncode >= 0, f"ended by signal {-result.returncode}: {brief(result)}")
    for text in CRASH_TEXTS:
        run.check(text not in result.stderr and text not in log, f"{text!r}: {brief(result)}")


def _wait_loaded(run, node, rpc):
    """Until the import thread (reindex, activation, pool) is done."""
    deadline = time.monotonic() + LOAD_TIMEOUT
    while "loadblk thread exit" not in node.read_log():
        if node.process.poll() is not None:
            run.fail(f"exited while loading: {node.exit_report()}")
        if time.monotonic() > deadline:
            run.fail(f"blocks still loading after {LOAD_TIMEOUT} s")
        time.sleep(0.1)
    rpc.uptime()


def _start_loaded(run, more):
    """A node on the copy with its RPC server, once its blocks are loaded."""
    node = run.node()
    rpc = run.test.track(node.start_with_rpc(more))
    _wait_loaded(run, node, rpc)
    return node, rpc


def _stop(run, node, rpc):
    rpc.stop()
    result = node.finish()
    log = node.read_log()
    _check_no_crash(run, result, log)
    run.check(result.returncode == 0, f"stop: {brief(result)}")
    return result


def _check_stopped(run, node, result, texts):
    """An orderly stop for an error: status 1, the texts on stderr and in
    the log."""
    log = node.read_log()
    _check_no_crash(run, result, log)
    run.check(result.returncode == 1, f"status: {brief(result)}")
    _check_texts(run, "stderr", result.stderr, texts)
    _check_texts(run, "debug.log", log, texts)


class Refused:
    def __init__(self, texts, more=()):
        self.texts, self.more = texts, more

    def __call__(self, run):
        node = run.node()
        _check_stopped(run, node, node.run(self.more, timeout=LOAD_TIMEOUT), self.texts)


class CallRefused:
    def __init__(self, call, code, texts, more=()):
        self.call, self.code, self.texts, self.more = call, code, texts, more

    def __call__(self, run):
        node, rpc = _start_loaded(run, self.more)
        try:
            self.call(rpc, run.reference)
        except RpcError as e:
            run.check(e.code == self.code, f"call refused with {e.code}: {e.message}")
            _check_texts(run, "the refusal", e.message, self.texts)
        else:
            run.fail("the call was not refused")
        # The report waits for the exit: asked for only once there is one.
        if node.process.poll() is not None:
            run.fail(f"exited: {node.exit_report()}")
        _stop(run, node, rpc)


class StopsOnCall:
    def __init__(self, call, texts, more=()):
        self.call, self.texts, self.more = call, texts, more

    def __call__(self, run):
        node, rpc = _start_loaded(run, self.more)
        try:
            self.call(rpc, run.reference)
        except (OSError, HttpError, RpcError):
            pass
        _check_stopped(run, node, node.finish(), self.texts)


class ComesUp:
    def __init__(self, height, texts=(), more=()):
        self.height, self.texts, self.more = height, texts, more

    def __call__(self, run):
        node, rpc = _start_loaded(run, self.more)
        height = rpc.getblockcount()
        run.check(height == self.height, f"at height {height}, not {self.height}")
        result = _stop(run, node, rpc)
        _check_texts(run, "stderr", result.stderr, self.texts)


class Recovers:
    def __init__(self, more=(), without=()):
        # `without`: parts of the state a row's options leave out.
        self.more, self.without = more, without

    def __call__(self, run):
        node, rpc = _start_loaded(run, self.more)
        wanted = {k: v for k, v in run.reference.state.items() if k not in self.without}
        seen = {}

        def same():
            seen.update({k: v for k, v in state(rpc).items() if k not in self.without})
            return seen == wanted
        try:
            wait_until(same, "the reference state", timeout=LOAD_TIMEOUT)
        except TestFailure:
            differ = {k: (seen.get(k), v) for k, v in wanted.items() if seen.get(k) != v}
            run.fail(f"not the reference state (seen, wanted): {differ}")
        run.check(rpc.verifychain(4, 0) is True, "verifychain 4 0 is false")
        _stop(run, node, rpc)


class Row:
    def __init__(self, name, damage, steps, args=None):
        self.name = name
        self.damage = damage
        self.steps = steps
        # The node options of every step (the reference's by default).
        self.args = args


def _run_row(test, reference, row):
    datadir = os.path.join(test.tmpdir, "row-" + "".join(c if c.isalnum() else "_"
                                                         for c in row.name))
    shutil.copytree(reference.datadir, datadir)
    row.damage(os.path.join(datadir, "regtest"), reference)
    run = StepRun(test, reference, row.name, datadir, row.args or reference.args)
    for number, step in enumerate(row.steps, 1):
        try:
            step(run)
        except Exception as e:
            raise TestFailure(f"step {number} ({type(step).__name__} {step.more}): {e}") from e
    shutil.rmtree(datadir, ignore_errors=True)


def run_rows(test, reference, rows, workers=WORKERS):
    names = [row.name for row in rows]
    check(len(set(names)) == len(names), "row names are unique")
    # --row TEXT on the test's command line runs the rows whose names hold it.
    if "--row" in sys.argv:
        wanted = sys.argv[sys.argv.index("--row") + 1]
        rows = [row for row in rows if wanted in row.name]
        check(rows, f"no row named like {wanted!r}")
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(_run_row, test, reference, row): row for row in rows}
        for future in concurrent.futures.as_completed(futures):
            error = future.exception()
            if error is not None:
                failures.append(f"{futures[future].name}: {error}")
            else:
                print(f"row passed: {futures[future].name}")
    if failures:
        raise TestFailure(f"{len(failures)} of {len(rows)} rows failed:\n" + "\n".join(failures))
