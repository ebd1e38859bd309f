"""Threads that drive a node together with the test's own thread.

    worker = Worker("getpeerinfo", lambda: node.rpc(port), lambda c: c.getpeerinfo())
    worker.start()
    ...
    worker.stop(timeout=60)      # TestFailure if a call hung or one raised

    peer = DrainedPeer(relay_peer(node.p2p_port, wtxid=True))
    peer.send("tx", payload)     # from any thread
    peer.announced               # witness ids the node announced to it
    peer.close()

A Worker calls its step on a client of its own until stopped (or until the
step returns False); what the step raises is kept and raised by stop(). A
DrainedPeer reads everything the node sends on a thread of its own,
answering pings and keeping the witness ids of "inv" messages, so that the
node never stalls on a full socket while the test does something else.
"""

import socket
import struct
import threading

from test_framework.compact import MSG_WTX
from test_framework import node as framework
from test_framework.blocktools import OP_TRUE_DESCRIPTOR, spend_with_fee
from test_framework.node import TestFailure
from test_framework.p2p import P2PError, read_compact_size


# A split is large: its fee pays for its size.
SPLIT_FEE = 100_000


def split_coins(rpc, splits, outputs_per_split):
    """Coins for many small spends: mines 100 + splits blocks to OP_TRUE,
    splits each of the first `splits` coinbases into `outputs_per_split`
    outputs and confirms the splits; returns [((txid, n), value)]."""
    hashes = rpc.generatetodescriptor(100 + splits, OP_TRUE_DESCRIPTOR)
    outputs = []
    for block_hash in hashes[:splits]:
        coinbase = rpc.getblock(block_hash, 2)["tx"][0]
        value = round(coinbase["vout"][0]["value"] * 100_000_000)
        tx = spend_with_fee([(coinbase["txid"], 0)], value, SPLIT_FEE, outputs_per_split)
        rpc.sendrawtransaction(tx.hex())
        outputs += [((tx.txid(), n), out.value) for n, out in enumerate(tx.vout)]
    rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
    if rpc.getmempoolinfo()["size"] != 0:
        raise TestFailure("the splits are not confirmed")
    return outputs


class Worker:
    def __init__(self, name, make_client, step):
        self.name = name
        self.client = make_client()
        self.step = step
        self.calls = 0
        self.error = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        try:
            while not self.stopping.is_set():
                if self.step(self.client) is False:
                    break
                self.calls += 1
        except Exception as e:  # reported by stop(), on the test's thread
            self.error = e

    def stop(self, timeout):
        """Waits `timeout` seconds (grown under the sanitizers) for the call
        under way to end."""
        self.stopping.set()
        self.thread.join(timeout=timeout * framework.time_scale)
        if self.client is not None:
            self.client.close()
        if self.thread.is_alive():
            raise TestFailure(f"{self.name}: a call was not answered")
        if self.error is not None:
            raise TestFailure(f"{self.name}: {self.error!r}")


def stop_all(workers, timeout):
    """Stops every worker, then raises the first failure among them."""
    failures = []
    for worker in workers:
        try:
            worker.stop(timeout)
        except TestFailure as e:
            failures.append(e)
    if failures:
        raise failures[0]


class DrainedPeer:
    def __init__(self, connection):
        self.connection = connection
        self.send_lock = threading.Lock()
        self.announced = set()
        self.closed = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def send(self, command, payload=b""):
        with self.send_lock:
            self.connection.send(command, payload)

    def _read(self):
        try:
            while not self.closed.is_set():
                try:
                    command, payload = self.connection.receive(timeout=0.5)
                except P2PError as e:
                    if "timed out" in str(e):
                        continue
                    raise
                if command == "ping":
                    self.send("pong", payload)
                elif command == "inv":
                    count, pos = read_compact_size(payload, 0)
                    for i in range(count):
                        at = pos + 36 * i
                        if struct.unpack_from("<I", payload, at)[0] == MSG_WTX:
                            self.announced.add(payload[at + 4:at + 36])
        except (P2PError, OSError) as e:
            if not self.closed.is_set():
                self.error = e

    def close(self):
        self.closed.set()
        sock = self.connection.sock
        if sock is None:
            return
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(timeout=10)
        self.connection.close()
