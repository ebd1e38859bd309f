#!/usr/bin/env python3
"""What tarnvale-cli sends and prints, against a real regtest node:
positional arguments converted by the console's table (numbers, booleans,
objects and arrays where a parameter takes them, a text that looks like a
number kept a string where it is one) and -named pairs; -stdin; -rpcwallet
with two wallets, one whose name needs URL encoding; an RPC error's code
and message; -getinfo with and without a wallet; a reply of several
megabytes (getblock at verbosity 2 of a full block) printed intact; help,
-help and -version; and bad input refused with its own message and status,
never a crash."""

import json

from test_framework.blocktools import (OP_TRUE_DESCRIPTOR, OP_TRUE_P2WSH, block_from_hex,
                                       block_from_template, get_template, solve, spend)
from test_framework.cli import OK, RPC_ERROR, USAGE, Cli, check_failure
from test_framework.node import Test, check

ODD_WALLET = "my wallet & ü?#%+"
# A coinbase split into this many outputs of 43 bytes each: a block of
# about 0.95 MB, all but full.
FULL_BLOCK_OUTPUTS = 22000
MAX_STDIN_LINE = 0x2000000


class CliCallsTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node()
        rpc = node.start_with_rpc()
        cli = Cli.for_node(self, node, rpc.port)

        self.check_bad_input(cli)
        self.check_help(cli)

        # Conversions: echojson converts every argument, echo none.
        check(cli.echojson("1", "true", '{"a":[1,2.5]}', '["x",null]', "null", '"s"', "-0.5") ==
              [1, True, {"a": [1, 2.5]}, ["x", None], None, "s", -0.5], "echojson")
        check(cli.echo("1", "true", "[]", "{}") == ["1", "true", "[]", "{}"], "echo")
        check(cli.call("-named", "echojson", "arg1=false", 'arg0={"k":"v"}') ==
              [{"k": "v"}, False], "named echojson")
        check(cli.call("-named", "echo", "arg0=12", "arg3=") == ["12", None, None, ""],
              "named echo")
        check(cli.call("-stdin", "echojson", input="[1]\n{}\n  7\n") == [[1], {}, 7], "-stdin")
        check(cli.call("-stdin", "-named", input="echo\narg0=a b\narg1=\n") == ["a b", ""],
              "-stdin with the command and -named")

        # An RPC error: its code and message, and status 2.
        check_failure(cli.run("getblockhash", "1000"), RPC_ERROR,
                      "error code: -8\nerror message:\nBlock height out of range\n")
        result = cli.run("getblockhash", "1000")
        check(result.stderr == "error code: -8\nerror message:\nBlock height out of range\n",
              f"{result!r}")
        check_failure(cli.run("nosuchcommand"), RPC_ERROR,
                      "error code: -32601\nerror message:\nMethod not found\n")

        # -getinfo before any wallet.
        info = cli.call("-getinfo")
        check(info["chain"] == "regtest" and info["blocks"] == 0 and info["headers"] == 0,
              f"-getinfo: {info}")
        check(info["connections"] == {"in": 0, "out": 0, "total": 0} and info["proxy"] == "",
              f"-getinfo: {info}")
        check("balance" not in info and "wallet" not in info, f"-getinfo without a wallet: {info}")
        check(set(info) == {"version", "chain", "blocks", "headers", "verificationprogress",
                            "difficulty", "connections", "proxy", "warnings"}, f"{info}")

        # Two wallets; -rpcwallet picks one, its name URL-encoded.
        check(cli.createwallet("w1")["name"] == "w1", "createwallet w1")
        check(cli.call("-named", "createwallet", f"wallet_name={ODD_WALLET}",
                       "avoid_reuse=true")["name"] == ODD_WALLET, "createwallet, named")
        w1 = cli.with_options("-rpcwallet=w1")
        odd = cli.with_options(f"-rpcwallet={ODD_WALLET}")
        check(w1.getwalletinfo()["walletname"] == "w1", "w1's endpoint")
        check(odd.getwalletinfo()["walletname"] == ODD_WALLET, "the odd name's endpoint")
        check(odd.getwalletinfo()["avoid_reuse"] is True, "the named boolean")
        check_failure(cli.run("getwalletinfo"), RPC_ERROR, "error code: -19\n",
                      "Wallet file not specified")
        check_failure(cli.run("-rpcwallet=nosuch", "getwalletinfo"), RPC_ERROR,
                      "error code: -18\n")

        # Numbers where the table says so: a count, an amount, a target.
        address = w1.getnewaddress()
        hashes = cli.generatetoaddress("101", address)
        check(len(hashes) == 101, f"generatetoaddress: {len(hashes)}")
        odd_address = odd.getnewaddress()
        txid = w1.sendtoaddress(odd_address, "0.1")
        check(len(txid) == 64, f"sendtoaddress: {txid}")
        check(isinstance(cli.getrawmempool("true"), dict), "getrawmempool verbose")
        check(cli.getrawmempool("false") == [txid], "getrawmempool")
        cli.generatetoaddress("1", address)
        check(odd.getreceivedbyaddress(odd_address, "1") == 0.1, "received, minconf 1")
        check(odd.getbalance() == 0.1 and w1.getbalance() > 50, "balances")
        # A label that looks like a number stays a text.
        w1.setlabel(address, "123")
        check(w1.getaddressinfo(address)["labels"] == ["123"], "numeric label")
        check(w1.call("-named", "getnewaddress", "label=456") in
              w1.getaddressesbylabel("456"), "named label")

        # -getinfo with a wallet: named, or the only one left loaded.
        info = w1.call("-getinfo")
        check(info["wallet"] == "w1" and info["balance"] == w1.getbalance(), f"{info}")
        check(info["blocks"] == 102, f"{info}")
        check("balance" not in cli.call("-getinfo"), "two wallets and none named")
        cli.unloadwallet(ODD_WALLET)
        check(cli.call("-getinfo")["wallet"] == "w1", "the one wallet loaded")
        check_failure(odd.run("-getinfo"), RPC_ERROR, "error code: -18\n")

        self.check_large_reply(cli, rpc)

    def check_large_reply(self, cli, rpc):
        height = rpc.getblockcount()
        rpc.generatetodescriptor(101, OP_TRUE_DESCRIPTOR)
        coinbase = block_from_hex(rpc.getblock(rpc.getblockhash(height + 1), 0)).vtx[0]
        value = coinbase.vout[0].value
        outputs = [(1000, None)] * FULL_BLOCK_OUTPUTS
        outputs.append((value - 1000 * FULL_BLOCK_OUTPUTS - 1000000, OP_TRUE_P2WSH))
        tx = spend([(coinbase.txid(), 0)], outputs)
        tmpl = get_template(rpc)
        block = solve(block_from_template(tmpl, txs=[tx]), int(tmpl["target"], 16))
        check(rpc.submitblock(block.hex()) is None, "the full block")
        block_hash = rpc.getbestblockhash()
        check(rpc.getblock(block_hash)["weight"] > 3_700_000, "the block is all but full")

        result = cli.run("getblock", block_hash, "2")
        check(result.returncode == OK and result.stderr == "", f"getblock: {result.stderr!r}")
        check(len(result.stdout) > 5_000_000, f"a reply of {len(result.stdout)} bytes")
        check(result.stdout.endswith("}\n"), "the reply ends whole")
        check(json.loads(result.stdout) == rpc.getblock(block_hash, 2), "the reply intact")
        # The same as hex: the raw block, byte for byte.
        check(cli.call("-named", "getblock", f"blockhash={block_hash}", "verbosity=0") ==
              block.hex(), "the block's hex")

    def check_bad_input(self, cli):
        for args, message in [
            (["-nosuchoption", "getblockcount"],
             "Error parsing command line arguments: Invalid parameter -nosuchoption\n"),
            (["-rpcport=x", "getblockcount"], "error: Invalid port provided in -rpcport: x\n"),
            ([], "error: too few parameters (need at least command)\n"),
            (["-named", "getblock", "blockhash"],
             "error: No '=' in named argument 'blockhash', this needs to be present for every "
             "argument (even if it is empty)\n"),
            (["getblock", "00", "notjson"], "error: Error parsing JSON: notjson\n"),
            (["-named", "echojson", "arg0=[1,"], "error: Error parsing JSON: [1,\n"),
            (["-regtest", "-testnet", "getblockcount"],
             "Error: Invalid combination of -regtest, -signet, -testnet and -chain. Can use at "
             "most one.\n"),
        ]:
            result = cli.run(*args)
            check(result.returncode == USAGE and result.stdout == "" and
                  result.stderr == message, f"{args}: {result!r}")
        # A line of standard input longer than any request the node takes.
        result = cli.run("-stdin", "echo", input=b"a" * (MAX_STDIN_LINE + 1))
        check_failure(result, USAGE, "error: a line on standard input is longer than 33554432 "
                                     "bytes\n")
        result = cli.run("-stdinrpcpass", "echo", input=b"p" * (MAX_STDIN_LINE + 1) + b"\n")
        check_failure(result, USAGE, "longer than 33554432 bytes")
        # Bytes that are no UTF-8 reach the node, whose reader refuses them.
        check_failure(cli.run("-stdin", "echo", input=b"\xff\xfe\n"), RPC_ERROR,
                      "error code: -32700\nerror message:\nParse error\n")

    def check_help(self, cli):
        listing = cli.call("help")
        check(listing.startswith("== Blockchain =="), listing[:100])
        check(cli.call("help", "getblockcount").startswith("getblockcount\n"), "help command")
        for flag in ["-help", "-?", "-h"]:
            result = cli.run(flag)
            check(result.returncode == OK and result.stderr == "", f"{flag}: {result!r}")
        text = cli.run("-help").stdout
        lines = text.splitlines()
        check(lines[0] == "Tarnvale Core RPC client version v0.21.3.0-f906299", lines[0])
        check(lines[2].startswith("Usage:  tarnvale-cli [options] <command> [params]"), lines[2])
        for status in range(1, 8):
            check(f"  {status}" in lines, f"exit status {status} not listed")
        for option in ["-conf=<file>", "-datadir=<dir>", "-chain=<chain>", "-testnet", "-signet",
                       "-rpcconnect=<ip>", "-rpcport=<port>", "-rpcuser=<user>",
                       "-rpcpassword=<pw>", "-rpccookiefile=<loc>", "-rpcwallet=<walletname>",
                       "-rpcclienttimeout=<n>", "-named", "-stdin", "-stdinrpcpass", "-rpcwait",
                       "-rpcwaittimeout=<n>", "-getinfo", "-version"]:
            check(f"  {option}" in lines, f"{option} not in -help")
        check("  -regtest" not in lines, "-regtest is a debugging option")
        check("  -regtest" in cli.run("-help-debug").stdout.splitlines(), "-help-debug")
        check("(default: 25034, testnet: 59498, signet: 62890, regtest: 19443)" in
              " ".join(line.strip() for line in lines), "-rpcport's defaults")
        # The node's own options are not the client's.
        check("  -server" not in lines and "  -txindex" not in lines, "node options listed")
        version = cli.run("-version")
        check(version.returncode == OK and version.stdout.startswith(
            "Tarnvale Core RPC client version v0.21.3.0-f906299\nCopyright (C) "), f"{version!r}")


if __name__ == "__main__":
    CliCallsTest().main()
