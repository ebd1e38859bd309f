#!/usr/bin/env python3
"""ZeroMQ on a mining node: each block the node mines is published as
"hashblock" and as "rawblock", whose body is the block as stored (its
header hashes to the announced hash), each topic with its own counter."""

import hashlib
import struct

import zmq

from test_framework.address import REGTEST
from test_framework.node import Test, check, free_port


class ZmqBlocksTest(Test):
    def run_test(self):
        address = f"tcp://127.0.0.1:{free_port()}"
        node = self.node()
        port = free_port()
        node.start(["-server", f"-rpcport={port}", f"-zmqpubhashblock={address}",
                    f"-zmqpubrawblock={address}"])
        rpc = node.rpc(port)
        node.wait_for_rpc(rpc)

        context = zmq.Context()
        subscriber = context.socket(zmq.SUB)
        subscriber.setsockopt(zmq.RCVTIMEO, 30000)
        subscriber.setsockopt(zmq.LINGER, 0)
        subscriber.setsockopt(zmq.SUBSCRIBE, b"hashblock")
        subscriber.setsockopt(zmq.SUBSCRIBE, b"rawblock")
        subscriber.connect(address)
        try:
            # A subscription takes effect some time after connecting: mine
            # until the first notification arrives, then take three more.
            payee = REGTEST.witness_address(0, bytes(20))
            subscriber.setsockopt(zmq.RCVTIMEO, 200)
            while True:
                rpc.generatetoaddress(1, payee)
                try:
                    first = subscriber.recv_multipart()
                    break
                except zmq.Again:
                    continue
            subscriber.setsockopt(zmq.RCVTIMEO, 30000)
            pending = [first]
            hashes = rpc.generatetoaddress(3, payee)
            # Each topic's block hashes in the order published: hashblock
            # carries the hash as displayed, rawblock the stored block.
            seen = {"hashblock": [], "rawblock": []}
            counters = {"hashblock": [], "rawblock": []}
            while not all(set(hashes) <= set(seen[t]) for t in seen):
                topic, body, counter = pending.pop() if pending else subscriber.recv_multipart()
                topic = topic.decode()
                if topic == "hashblock":
                    seen[topic].append(body.hex())
                else:
                    header_hash = hashlib.sha256(hashlib.sha256(body[:80]).digest()).digest()
                    seen[topic].append(header_hash[::-1].hex())
                counters[topic].append(struct.unpack("<I", counter)[0])
            for topic in seen:
                check(seen[topic][-3:] == hashes, f"{topic} {seen[topic]} != {hashes}")
            for topic, numbers in counters.items():
                check(numbers == list(range(numbers[0], numbers[0] + len(numbers))),
                      f"{topic} counters {numbers}")
        finally:
            subscriber.close()
            context.term()
        rpc.close()
        check(node.stop().returncode == 0, "stop")


if __name__ == "__main__":
    ZmqBlocksTest().main()
