#!/usr/bin/env python3
"""Clients that wait for blocks: a long-polling getblocktemplate and the
block waiters return promptly when another client mines, a long poll on an
old tip returns at once, and "stop" ends a long poll with -9."""

import concurrent.futures
import time

from test_framework.blocktools import OP_TRUE_DESCRIPTOR, TEMPLATE_RULES, get_template
from test_framework.node import Test, check, free_port
from test_framework.rpc import RpcError

# Seconds within which a waiting call must return after the block.
WAKE_LIMIT = 1.0


class MiningLongPollTest(Test):
    def run_test(self):
        node = self.node()
        port = free_port()
        node.start(["-server", f"-rpcport={port}", "-rpcthreads=8"])
        rpc = self.track(node.rpc(port))
        node.wait_for_rpc(rpc)
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)
        try:
            self.waiting_calls(node, port, rpc, pool)
        finally:
            pool.shutdown(wait=False)  # a hanging call ends with the node

    def waiting_calls(self, node, port, rpc, pool):
        def timed(call, *args):
            client = node.rpc(port, timeout=120)
            try:
                result = getattr(client, call)(*args)
                return time.monotonic(), result
            finally:
                client.close()

        # Each waiting call against a block that another client mines.
        waits = [
            ("getblocktemplate", lambda: [{**TEMPLATE_RULES,
                                           "longpollid": get_template(rpc)["longpollid"]}]),
            ("waitfornewblock", lambda: [60000]),
            ("waitforblockheight", lambda: [rpc.getblockcount() + 1, 60000]),
        ]
        for call, args in waits:
            waiter = pool.submit(timed, call, *args())
            time.sleep(0.5)
            check(not waiter.done(), f"{call} returned before any block: {waiter}")
            mined_at = time.monotonic()
            mined = rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)[0]
            woke_at, result = waiter.result(timeout=30)
            check(woke_at - mined_at < WAKE_LIMIT, f"{call} woke {woke_at - mined_at:.3f}s late")
            if call == "getblocktemplate":
                check(result["previousblockhash"] == mined and
                      result["height"] == rpc.getblockcount() + 1, "the long poll's new template")
                check(result["longpollid"].startswith(mined), f"longpollid {result['longpollid']}")
            else:
                check(result == {"hash": mined, "height": rpc.getblockcount()}, f"{call} {result}")

        # A long-poll id of a block that is no longer the tip answers at once.
        stale = get_template(rpc)["longpollid"]
        rpc.generatetodescriptor(1, OP_TRUE_DESCRIPTOR)
        started = time.monotonic()
        fresh = rpc.getblocktemplate({**TEMPLATE_RULES, "longpollid": stale})
        check(time.monotonic() - started < WAKE_LIMIT, "a stale long poll waited")
        check(fresh["previousblockhash"] == rpc.getbestblockhash(), "template on the new tip")

        # "stop" ends a long poll with -9.
        poll = pool.submit(timed, "getblocktemplate",
                           {**TEMPLATE_RULES, "longpollid": get_template(rpc)["longpollid"]})
        time.sleep(0.5)
        check(not poll.done(), "the long poll returned before the stop")
        rpc.stop()
        try:
            poll.result(timeout=30)
            raise AssertionError("the long poll answered a template after the stop")
        except RpcError as e:
            check((e.code, e.message) == (-9, "Shutting down"), f"{e.code} {e.message}")
        check(node.finish().returncode == 0, "the node stopped")


if __name__ == "__main__":
    MiningLongPollTest().main()
