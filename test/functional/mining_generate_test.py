#!/usr/bin/env python3
"""Mining inside a running node: the generation commands return the hashes
the chain then holds, refuse bad destinations, wake block waiters of other
clients, and a restarted node holds every block it mined."""

import concurrent.futures

from test_framework.address import REGTEST
from test_framework.descriptors import descsum_create
from test_framework.node import Test, check, free_port
from test_framework.rpc import expect_error


class MiningGenerateTest(Test):
    def run_test(self):
        node = self.node()
        port = free_port()
        args = ["-server", f"-rpcport={port}"]
        node.start(args)
        rpc = node.rpc(port)
        node.wait_for_rpc(rpc)

        address = REGTEST.witness_address(0, bytes(range(20)))
        hashes = rpc.generatetoaddress(101, address)
        check(len(hashes) == 101, f"{len(hashes)} hashes")
        check(hashes == [rpc.getblockhash(h) for h in range(1, 102)], "hashes by height")
        check(rpc.getblockcount() == 101 and rpc.getbestblockhash() == hashes[-1], "tip")

        descriptor = descsum_create(f"addr({address})")
        more = rpc.generatetodescriptor(3, descriptor)
        check(more == [rpc.getblockhash(h) for h in range(102, 105)], "descriptor hashes")

        expect_error(lambda: rpc.generatetoaddress(1, "notanaddress"), -5,
                     "Error: Invalid address")
        expect_error(lambda: rpc.generateblock("notanaddress", []), -5,
                     "Error: Invalid address or descriptor")
        chosen = rpc.generateblock(address, [])
        check(chosen["hash"] == rpc.getbestblockhash(), f"{chosen}")

        # Another client's block wakes a waiter.
        with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
            waiter = pool.submit(node.rpc(port).waitforblockheight, 106, 60000)
            mined = rpc.generatetoaddress(1, address)
            check(waiter.result(timeout=60) == {"hash": mined[0], "height": 106},
                  "waitforblockheight")

        last = rpc.generatetoaddress(5, address)[-1]
        rpc.close()
        check(node.stop().returncode == 0, "first stop")
        node.start(args)
        rpc = node.rpc(port)
        node.wait_for_rpc(rpc)
        check(rpc.getblockcount() == 111 and rpc.getbestblockhash() == last,
              f"after the restart: {rpc.getblockcount()} {rpc.getbestblockhash()}")
        rpc.close()
        result = node.stop()
        check(result.returncode == 0, f"{result!r}")


if __name__ == "__main__":
    MiningGenerateTest().main()
