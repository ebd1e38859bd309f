#!/usr/bin/env python3
"""The server's commands through the framework's JSON-RPC client: ids of
every type, batches, named parameters, argument counts, help and uptime."""

import json

from test_framework.node import Test, check, free_port
from test_framework.rpc import expect_error


class RpcClientTest(Test):
    def run_test(self):
        node = self.node()
        port = free_port()
        node.start(["-server", f"-rpcport={port}", "-rpcthreads=2"])
        client = node.rpc(port)
        node.wait_for_rpc(client)

        # Every JSON type of id comes back unchanged; so does no id at all.
        for request_id in ["text", 7, -2.5, True, None, [1, "a"], {"k": [None]}]:
            status, _, data = client.raw(
                body=json.dumps({"method": "uptime", "id": request_id}))
            reply = json.loads(data)
            check(status == 200 and reply["id"] == request_id, f"id {request_id!r}: {reply}")
        status, _, data = client.raw(body='{"method":"uptime"}')
        check(json.loads(data)["id"] is None, f"no id: {data!r}")

        status, _, data = client.raw(body="[]")
        check((status, data) == (200, b"[]\n"), f"empty batch: {status} {data!r}")
        replies = client.batch([("uptime", [], 0), 5, ("help", ["uptime"], 2)])
        check(len(replies) == 3, f"batch: {replies}")
        check([r["id"] for r in replies] == [0, None, 2], f"batch ids: {replies}")
        check(replies[0]["error"] is None and replies[2]["result"].startswith("uptime\n"),
              f"batch results: {replies}")
        check(replies[1]["error"] == {"code": -32600, "message": "Invalid Request object"},
              f"batch middle: {replies[1]}")

        # Named parameters, and a name the command does not have.
        check(client.call("help", command="uptime") == client.help("uptime"), "named help")
        expect_error(lambda: client.call("help", topic="uptime"), -8,
                     "Unknown named parameter topic", 500)

        # Argument counts: the command's help text as error -1.
        uptime_help = client.help("uptime")
        expect_error(lambda: client.uptime(1), -1, uptime_help)
        expect_error(lambda: client.help("a", "b"), -1, client.help("help"))
        expect_error(lambda: client.help(5), -1, "JSON value is not a string as expected")
        expect_error(lambda: client.nosuch(), -32601, "Method not found", 404)

        listing = client.help()
        check(listing.startswith("== Blockchain ==\n"), listing)
        sections = listing.split("\n\n")
        control = next(s for s in sections if s.startswith("== Control ==\n"))
        # The server's own rows, sorted among the node's control commands.
        check(control.split("\n")[1:] == ["getmemoryinfo ( \"mode\" )", "getrpcinfo",
                                              'help ( "command" )',
                                              'logging ( ["include_category",...] ["exclude_category",...] )',
                                              "stop", "uptime"], listing)
        # Every command table joins the listing, ZeroMQ's whether or not it is on.
        check("== Zmq ==\ngetzmqnotifications" in sections, listing)
        check("wait" not in client.help("stop"), client.help("stop"))
        check(client.help("nosuch") == "help: unknown command: nosuch", "unknown help")
        check("1. command    (string, optional, default=all commands)" in client.help("help"),
              client.help("help"))

        info = client.getrpcinfo()
        check([c["method"] for c in info["active_commands"]] == ["getrpcinfo"], f"{info}")
        check(info["logpath"] == node.log_path(), f"{info}")
        check(0 <= client.uptime() < 60, "uptime")

        check(client.stop() == "Tarnvale Core stopping", "stop")
        result = node.finish()
        check(result.returncode == 0, f"exit: {result!r}")
        check("Shutdown requested, shutting down" in node.read_log(), "shutdown not logged")


if __name__ == "__main__":
    RpcClientTest().main()
