#!/usr/bin/env python3
"""The block waiters on a running node: a time-out answers the current tip,
"stop" wakes a waiter without time-out, and with one HTTP worker and a queue
of depth one a long waiter holds the worker, one request queues behind it and
the next is refused with 500 "Work queue depth exceeded"."""

import concurrent.futures
import json
import time

from test_framework.node import Test, check, free_port


class BlockWaitersTest(Test):
    def run_test(self):
        node = self.node()
        port = free_port()
        node.start(["-server", f"-rpcport={port}", "-rpcthreads=1", "-rpcworkqueue=1"])
        rpc = node.rpc(port)
        node.wait_for_rpc(rpc)
        tip = {"hash": rpc.getbestblockhash(), "height": 0}

        started = time.monotonic()
        check(rpc.waitfornewblock(100) == tip, "time-out answer")
        check(time.monotonic() - started >= 0.09, "returned before its time-out")
        check(rpc.waitforblockheight(0) == tip, "a height reached already")
        check(rpc.waitforblock(tip["hash"], 0) == tip, "the tip itself")

        with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
            holder = pool.submit(node.rpc(port).waitfornewblock, 5000)
            time.sleep(0.5)
            queued = pool.submit(node.rpc(port).getblockcount)
            time.sleep(0.5)
            status, _, body = node.rpc(port).raw(
                body=json.dumps({"method": "getblockcount", "params": [], "id": 1}))
            check(status == 500 and body == b"Work queue depth exceeded", f"{status} {body!r}")
            check(holder.result(timeout=30) == tip, "holder's answer")
            check(queued.result(timeout=30) == 0, "queued request")

        # "stop" wakes a waiter that has no time-out.
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            node2 = self.node()
            port2 = free_port()
            node2.start(["-server", f"-rpcport={port2}"])
            waiting_rpc = node2.rpc(port2)
            node2.wait_for_rpc(waiting_rpc)
            waiter = pool.submit(waiting_rpc.waitforblockheight, 100)
            time.sleep(0.5)
            check(not waiter.done(), "the waiter returned early")
            node2.rpc(port2).stop()
            answer = waiter.result(timeout=30)
            check(answer["height"] == 0, f"{answer}")
            check(node2.finish().returncode == 0, "node2 did not stop cleanly")
        rpc.stop()
        check(node.finish().returncode == 0, "node did not stop cleanly")


if __name__ == "__main__":
    BlockWaitersTest().main()
