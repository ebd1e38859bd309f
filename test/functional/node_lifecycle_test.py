#!/usr/bin/env python3
"""A node's life: start-up to "Done loading" with its lock and PID files, the
tip commands at height 0, "stop" and SIGTERM each ending in a clean shutdown
that writes the node's state files and removes the PID file, a refused second
instance that leaves the first's PID file alone, a stale PID file after a
kill overwritten, a start that fails before the fee estimates are read
writing neither those nor the mempool, and "-startupnotify" finished before
the process ends."""

import os
import signal
import time

from test_framework import node as framework
from test_framework.node import Test, check, free_port
from test_framework.rpc import RpcError, expect_error

DONE = "init message: Done loading"
STATE_FILES = ["mempool.dat", "fee_estimates.dat", "peers.dat", "banlist.dat", "anchors.dat"]


def wait_for_log(node, text, timeout=60):
    deadline = time.monotonic() + timeout * framework.time_scale
    while time.monotonic() < deadline:
        if text in node.read_log():
            return
        if node.process.poll() is not None:
            raise AssertionError(f"node exited: {node.finish()}")
        time.sleep(0.05)
    raise AssertionError(f"no {text!r} in time")


class NodeLifecycleTest(Test):
    def run_test(self):
        node = self.node()
        regtest = os.path.join(node.datadir, "regtest")
        pid_path = os.path.join(regtest, "tarnvaled.pid")
        port = free_port()
        args = ["-server", f"-rpcport={port}"]

        node.start(args)
        rpc = node.rpc(port)
        # Until "Done loading" every call is answered with the warm-up error.
        deadline = time.monotonic() + 60 * framework.time_scale
        while time.monotonic() < deadline:
            try:
                rpc.getblockcount()
                break
            except RpcError as e:
                check(e.code == -28, f"during start-up: {e.code} {e.message}")
            except OSError:
                rpc.close()
            check(node.process.poll() is None, "the node exited during start-up")
            time.sleep(0.01)
        # The warm-up ends just before the line is written.
        wait_for_log(node, DONE)
        check(os.path.getsize(os.path.join(regtest, ".lock")) == 0, ".lock not empty")
        with open(pid_path) as f:
            check(f.read() == f"{node.process.pid}\n", "PID file")

        check(rpc.getblockcount() == 0, "height")
        best = rpc.getbestblockhash()
        check(rpc.getblockhash(0) == best, "genesis hash")
        expect_error(lambda: rpc.getblockhash(1), -8, "Block height out of range")
        check(rpc.getdifficulty() == 4.6565423739069247e-10, f"{rpc.getdifficulty()!r}")

        # A second instance is refused and leaves the first's PID file.
        second = self.node(datadir=node.datadir)
        result = second.run(args)
        check(result.returncode != 0, f"second instance: {result!r}")
        check("Cannot obtain a lock on data directory" in result.stderr, f"{result!r}")
        with open(pid_path) as f:
            check(f.read() == f"{node.process.pid}\n", "PID file after the refused instance")

        # "stop", then SIGTERM: both end cleanly and write the state files.
        check(rpc.stop() == "Tarnvale Core stopping", "stop reply")
        rpc.close()
        self.check_clean_exit(node, node.finish(), regtest, pid_path)

        node.start(args)
        node.wait_for_start()
        wait_for_log(node, DONE)
        self.check_clean_exit(node, node.stop(signal.SIGTERM), regtest, pid_path)

        # A kill leaves its PID file behind; the next start writes its own.
        node.start(args)
        wait_for_log(node, DONE)
        node.kill()
        check(os.path.exists(pid_path), "no stale PID file after the kill")
        node.start(args)
        wait_for_log(node, DONE)
        with open(pid_path) as f:
            check(f.read() == f"{node.process.pid}\n", "stale PID file not overwritten")
        check(node.stop().returncode == 0, "stop after the stale PID file")

        # A start that fails before the fee estimates are read writes no
        # fee-estimate or mempool file.
        fresh = self.node()
        result = fresh.run(["-uacomment=bad<comment>"])
        check(result.returncode != 0, f"{result!r}")
        check("User Agent comment (bad<comment>) contains unsafe characters." in result.stderr,
              f"{result!r}")
        fresh_dir = os.path.join(fresh.datadir, "regtest")
        for name in ["fee_estimates.dat", "mempool.dat", "tarnvaled.pid"]:
            check(not os.path.exists(os.path.join(fresh_dir, name)), f"{name} written")
        check(fresh.read_log().rstrip().endswith("Shutdown: done"), fresh.read_log())

        # "-startupnotify" runs once start-up is done, and a stop right away
        # still waits for it (the command's worker is joined, not left).
        notified = self.node()
        out = os.path.join(notified.datadir, "notified")
        notified.start([f"-startupnotify=sleep 1; echo started > '{out}'"])
        notified.wait_for_start()
        result = notified.stop()
        check(result.returncode == 0, f"{result!r}")
        with open(out) as f:
            check(f.read() == "started\n", "the start-up command did not finish")

    def check_clean_exit(self, node, result, regtest, pid_path):
        check(result.returncode == 0, f"{result!r}")
        check(node.read_log().rstrip().endswith("Shutdown: done"), node.read_log()[-2000:])
        check(not os.path.exists(pid_path), "PID file left")
        for name in STATE_FILES:
            check(os.path.exists(os.path.join(regtest, name)), f"{name} missing")


if __name__ == "__main__":
    NodeLifecycleTest().main()
