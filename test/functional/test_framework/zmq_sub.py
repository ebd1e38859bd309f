"""A ZeroMQ subscriber of a real node's publishers that checks the framing
of every message it takes: three frames, the body size of its topic and a
counter that starts at 00000000 and goes up by one per topic (each topic
is its own notifier on the node)."""

import struct
import time

import zmq
from zmq.utils.monitor import recv_monitor_message

from test_framework.node import TestFailure, check

BODY_SIZES = {"hashblock": (32,), "hashtx": (32,), "sequence": (33, 41)}
TOPICS = ("hashblock", "hashtx", "rawblock", "rawtx", "sequence")


def publisher_args(address):
    """The options that publish every topic on one address (with the ZeroMQ
    log, which holds why a publisher could not start)."""
    return [f"-zmqpub{t}={address}" for t in TOPICS] + ["-debug=zmq"]


class Subscriber:
    def __init__(self, context, address, topics=(b"",), gapless=True, hwm=None, rcvbuf=None,
                 timeout=30, node=None):
        self.socket = context.socket(zmq.SUB)
        self.socket.setsockopt(zmq.LINGER, 0)
        self.socket.setsockopt(zmq.RCVTIMEO, int(timeout * 1000))
        if hwm is not None:
            self.socket.setsockopt(zmq.RCVHWM, hwm)
        if rcvbuf is not None:
            self.socket.setsockopt(zmq.RCVBUF, rcvbuf)
        for topic in topics:
            self.socket.setsockopt(zmq.SUBSCRIBE, topic)
        self.gapless = gapless
        self.next_counter = {}
        self.counters = {}
        monitor = self.socket.get_monitor_socket(zmq.EVENT_HANDSHAKE_SUCCEEDED)
        self.socket.connect(address)
        try:
            monitor.setsockopt(zmq.RCVTIMEO, int(timeout * 1000))
            recv_monitor_message(monitor)
        except zmq.Again:
            errors = []
            if node is not None:
                errors = [line for line in node.read_log().splitlines() if "zmq: Error" in line]
            raise TestFailure(f"no connection to {address}" +
                              (": " + " | ".join(errors) if errors else ""))
        finally:
            self.socket.disable_monitor()
            monitor.close()
        # The subscription travels after the handshake; give the publisher
        # a moment to take it before the caller makes the node publish.
        time.sleep(0.3)

    def close(self):
        self.socket.close()

    def recv(self):
        """(topic, body, counter) of the next message."""
        try:
            frames = self.socket.recv_multipart()
        except zmq.Again:
            raise TestFailure("no ZeroMQ message in time")
        check(len(frames) == 3, f"{len(frames)} frames")
        topic, body, counter = frames[0].decode(), frames[1], frames[2]
        check(len(counter) == 4, f"{topic}: a counter of {len(counter)} bytes")
        number, = struct.unpack("<I", counter)
        if topic in BODY_SIZES:
            check(len(body) in BODY_SIZES[topic], f"{topic}: a body of {len(body)} bytes")
        if self.gapless:
            expected = self.next_counter.get(topic, 0)
            check(number == expected, f"{topic}: counter {number}, expected {expected}")
        self.next_counter[topic] = number + 1
        self.counters.setdefault(topic, []).append(number)
        return topic, body, number

    def quiet(self, seconds=0.5):
        """True when nothing arrives for `seconds`."""
        return not self.socket.poll(int(seconds * 1000))

    def take_block(self):
        """The messages of one connected block, up to its "rawblock", as
        (topic, body) pairs."""
        messages = []
        while True:
            topic, body, _ = self.recv()
            messages.append((topic, body))
            if topic == "rawblock":
                return messages


def sequence_fields(body):
    """(hash hex as displayed, label, pool sequence or None)."""
    label = chr(body[32])
    pool = struct.unpack("<Q", body[33:])[0] if len(body) == 41 else None
    return body[:32].hex(), label, pool


def tx_messages(block, serialize=lambda tx: tx.serialize()):
    """The hashtx and rawtx messages of a block's transactions, in block
    order, as a connection or disconnection publishes them."""
    messages = []
    for tx in block.vtx:
        messages += [("hashtx", tx.txid()[::-1]), ("rawtx", serialize(tx))]
    return messages
