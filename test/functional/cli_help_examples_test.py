#!/usr/bin/env python3
"""Every "> tarnvale-cli ..." line of every command's help runs as shown:
split as a shell splits it and given to the built tarnvale-cli (with only
the options that find this test's regtest node), each reaches the node and
gets its answer. A result or an error of the command itself passes; the
client refusing the line (a parameter the conversion table misses, a text
that is not the JSON its parameter takes), a type error of a parameter the
node expected as JSON, or a wrong count of arguments fails. The node has one
wallet and sends through a proxy that refuses, so no example reaches
anything beyond loopback. The curl line of the help names the main
network's local endpoint, and run against this node's port it is
answered."""

import json
import os
import shlex
import subprocess

from test_framework.cli import OK, RPC_ERROR, Cli
from test_framework.node import Test, check, free_port

# Examples that change which wallets are loaded, run after the others so
# that those find the one wallet they assume.
WALLET_SET_COMMANDS = {"createwallet", "loadwallet", "unloadwallet"}
CURL_URL = "http://127.0.0.1:25034/"
# The messages of a parameter of the wrong JSON type, by error code.
TYPE_ERRORS = {-3: ("Expected type ", "Amount is not a number or string"),
               -1: ("JSON value is not ",)}


def examples(help_text, prefix):
    return [line[2:] for line in help_text.splitlines() if line.startswith(prefix)]


class CliHelpExamplesTest(Test):
    time_limit = 240

    def run_test(self):
        # backupwallet and dumpwallet write beside the node's working directory.
        os.chdir(self.tmpdir)
        node = self.node()
        rpc = node.start_with_rpc([f"-proxy=127.0.0.1:{free_port()}"])
        cli = Cli.for_node(self, node, rpc.port)
        rpc.createwallet("w")
        rpc.generatetoaddress(101, rpc.wallet("w").getnewaddress())

        commands = [line.split()[0] for line in rpc.help().splitlines()
                    if line and not line.startswith("==")]
        helps = {command: rpc.help(command) for command in commands}
        lines = [(command, line) for command, text in helps.items()
                 for line in examples(text, "> tarnvale-cli ")]
        check(len(lines) > 150, f"only {len(lines)} examples")
        lines.sort(key=lambda entry: entry[0] in WALLET_SET_COMMANDS)

        answered = 0
        faults = []
        for command, line in lines:
            words = shlex.split(line)
            check(words[0] == "tarnvale-cli", line)
            result = cli.run(*words[1:])
            if result.returncode == OK:
                answered += 1
                continue
            if result.returncode != RPC_ERROR or not result.stderr.startswith("error code: "):
                faults.append(f"{line}: {result!r}")
                continue
            code = int(result.stderr.split("\n")[0][len("error code: "):])
            message = result.stderr.split("\n", 2)[2]
            # A parameter of the wrong JSON type (one the table should convert,
            # or one it should leave a text); -1 with the help text: the wrong
            # number of arguments.
            if any(message.startswith(text) for text in TYPE_ERRORS.get(code, ())):
                faults.append(f"{line}: a parameter of the wrong type: {message!r}")
            elif code == -1 and message.startswith(helps[command].split("\n")[0] + "\n"):
                faults.append(f"{line}: the wrong number of arguments")
        check(not faults, "examples that do not run as shown:\n" + "\n".join(faults))
        check(answered > 60, f"only {answered} examples answered without an error")

        # The curl lines: the main network's local endpoint, and a body the
        # node answers.
        curl_lines = [line for text in helps.values() for line in examples(text, "> curl ")]
        check(len(curl_lines) > 100, f"only {len(curl_lines)} curl examples")
        for line in curl_lines:
            check(line.endswith(" " + CURL_URL), line)
        with open(node.cookie_path()) as f:
            cookie = f.read()
        for command in ["getblockcount", "getblockhash", "getwalletinfo", "validateaddress"]:
            line = examples(helps[command], "> curl ")[0]
            words = shlex.split(line.replace("--user myusername", "--user " + shlex.quote(cookie))
                                .replace(CURL_URL, f"http://127.0.0.1:{rpc.port}/"))
            done = subprocess.run(["curl", "--silent", "--max-time", "30", *words[1:]],
                                  capture_output=True, timeout=60)
            reply = json.loads(done.stdout)
            check(reply["id"] == "curltest" and ("result" in reply), f"{line}: {reply}")
            check(reply["error"] is None or reply["error"]["code"] not in (-3, -32700),
                  f"{line}: {reply}")


if __name__ == "__main__":
    CliHelpExamplesTest().main()
