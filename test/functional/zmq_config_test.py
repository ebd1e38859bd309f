#!/usr/bin/env python3
"""The ZeroMQ options on a real node: getzmqnotifications for a table of
configurations (a mark alone, two topics on one address, two addresses of
one topic, the default and negative marks, an address the test already
holds, a failing second of three notifiers), the node answering on after a
failed start of ZeroMQ, the log lines under "-debug=zmq", and the option
help."""

import socket

from test_framework.node import Test, check, free_port


def tcp():
    return f"tcp://127.0.0.1:{free_port()}"


class ZmqConfigTest(Test):
    def run_test(self):
        self.help_texts()
        self.configurations()

    def help_texts(self):
        result = self.node().run(["-help"])
        check(result.returncode == 0, repr(result))
        for text in ["ZeroMQ notification options:",
                     "-zmqpubsequence=<address>",
                     "Enable publish hash block and tx sequence in <address>",
                     "Set publish hash sequence message high water mark (default: 1000)",
                     "Set publish raw transaction outbound message high water mark"]:
            check(text in result.stdout, f"{text!r} not in the help")

    def configurations(self):
        shared = tcp()
        first, third = tcp(), tcp()
        a, b = tcp(), tcp()
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
            held.bind(("127.0.0.1", 0))
            held.listen(1)
            held_address = f"tcp://127.0.0.1:{held.getsockname()[1]}"
            cases = [
                ("mark alone", ["-zmqpubhashblockhwm=5"], [], None),
                ("two topics on one address, by key",
                 [f"-zmqpubrawtx={shared}", f"-zmqpubhashblock={shared}"],
                 [{"type": "pubhashblock", "address": shared, "hwm": 1000},
                  {"type": "pubrawtx", "address": shared, "hwm": 1000}],
                 f"zmq: Reusing socket for address {shared}"),
                ("two addresses of one topic",
                 [f"-zmqpubhashtx={a}", f"-zmqpubhashtx={b}", "-zmqpubhashtxhwm=7"],
                 [{"type": "pubhashtx", "address": a, "hwm": 7},
                  {"type": "pubhashtx", "address": b, "hwm": 7}],
                 f"zmq: Notifier pubhashtx ready (address = {b})"),
                ("negative mark",
                 [f"-zmqpubsequence={a}", "-zmqpubsequencehwm=-1"],
                 [{"type": "pubsequence", "address": a, "hwm": 1000}],
                 f"zmq: Outbound message high water mark for pubsequence at {a} is 1000"),
                ("address already held", [f"-zmqpubhashblock={held_address}"], [],
                 f"zmq: Notifier pubhashblock failed (address = {held_address})"),
                ("second of three fails",
                 [f"-zmqpubhashblock={first}", "-zmqpubhashtx=tcp://127.0.0.1:port",
                  f"-zmqpubrawblock={third}"], [],
                 "zmq: Error: Failed to bind address, errno="),
            ]
            node = self.node()
            for name, options, expected, log_line in cases:
                port = free_port()
                node.start(["-server", f"-rpcport={port}", "-debug=zmq", *options])
                node.wait_for_start()
                client = node.rpc(port)
                node.wait_for_rpc(client)
                listed = client.call("getzmqnotifications")
                check(listed == expected, f"{name}: {listed!r}")
                # The node runs on, with or without ZeroMQ.
                check(client.call("uptime") >= 0, f"{name}: uptime")
                client.close()
                log = node.read_log()
                if log_line is not None:
                    check(log_line in log, f"{name}: {log_line!r} not logged")
                if name == "mark alone":
                    check("zmq:" not in log, f"{name}: ZeroMQ logged {log!r}")
                if name == "second of three fails":
                    check("Notifier pubrawblock" not in log, f"{name}: third started")
                    check(f"zmq: Close socket at address {first}" in log, f"{name}: first kept")
                check(node.stop().returncode == 0, f"{name}: stop")
                if name == "two topics on one address, by key":
                    check(f"zmq: Close socket at address {shared}" in node.read_log(),
                          f"{name}: socket not closed at shutdown")


if __name__ == "__main__":
    ZmqConfigTest().main()
