#!/usr/bin/env python3
"""-?, -h, -help, -help-debug and -version print to stdout and exit at once."""

import os
import pwd

from test_framework.node import Test, check

HEADINGS = ["Options:", "Connection options:", "Wallet options:", "ZeroMQ notification options:",
            "Debugging/Testing options:", "Chain selection options:", "Node relay options:",
            "Block creation options:", "RPC server options:"]
# The wallet's debugging options are listed only with -help-debug.
DEBUG_HEADINGS = HEADINGS[:3] + ["Wallet debugging/testing options:"] + HEADINGS[3:]
# Listed only with -help-debug.
DEBUG_ONLY = ["-dbbatchsize", "-feefilter", "-minimumchainwork=<hex>", "-peertimeout=<n>",
              "-checkblocks=<n>", "-checklevel=<n>", "-checkblockindex", "-checkmempool=<n>",
              "-checkpoints", "-deprecatedrpc=<method>", "-limitancestorcount=<n>",
              "-logtimemicros", "-mocktime=<n>", "-maxtipage=<n>", "-acceptnonstdtxn",
              "-incrementalrelayfee=<amt>", "-dustrelayfee=<amt>", "-blockversion=<n>",
              "-rpcservertimeout=<n>", "-rpcworkqueue=<n>", "-regtest", "-segwitheight=<n>"]
# Accepted, never listed.
HIDDEN = ["-h", "-help", "-dbcrashratio", "-forcecompactdb", "-choosedatadir", "-lang=<lang>",
          "-lang", "-min", "-resetguisettings", "-splash", "-uiplatform", "-sysperms",
          "-logthreadnames", "-daemon"]


def option_help(lines, option):
    """The help text of one option, its wrapped lines joined."""
    start = lines.index(f"  {option}") + 1
    text = []
    while start < len(lines) and lines[start].startswith("       "):
        text.append(lines[start].strip())
        start += 1
    return " ".join(text)


def headings(lines):
    return [line for line in lines if line.endswith("options:") or line == "Options:"]


class HelpTest(Test):
    def run_test(self):
        node = self.node(extra_args=())
        texts = {}
        for flag in ["-?", "-h", "-help", "/?", "--help", "-nohelp"]:
            result = node.run([flag])
            check(result.returncode == 0 and result.stderr == "", f"{flag}: {result!r}")
            texts[flag] = result.stdout
        check(len(set(texts.values())) == 1, "the help spellings print different texts")
        text = texts["-?"]
        lines = text.splitlines()
        check(lines[0] == "Tarnvale Core version v0.21.3.0-f906299", lines[0])
        check(lines[2].startswith("Usage:  tarnvaled [options]"), lines[2])

        # Headings in category order, each followed by an empty line.
        positions = [lines.index(h) for h in HEADINGS]
        check(positions == sorted(positions), f"headings out of order: {positions}")
        for p in positions:
            check(lines[p + 1] == "", f"no empty line after {lines[p]}")
        for option in ["-?", "-version", "-datadir=<dir>", "-conf=<file>", "-settings=<file>",
                       "-debuglogfile=<file>", "-printtoconsole", "-logtimestamps",
                       "-shrinkdebugfile", "-debug=<category>", "-debugexclude=<category>",
                       "-logips", "-chain=<chain>", "-testnet", "-signet"]:
            check(f"  {option}" in lines, f"{option} missing from the help")
        for hidden in ["-h", "-help", "-logthreadnames", "-daemon", "-logtimemicros",
                       "-regtest"]:
            check(f"  {hidden}" not in lines, f"{hidden} listed in the help")

        # The data directory's default and the per-network subdirectories.
        flat = " ".join(line.strip() for line in lines)
        home = os.environ.get("HOME") or pwd.getpwuid(os.getuid()).pw_dir
        check(f"(default: {os.path.join(home, '.tarnvale')})" in flat, "datadir default")
        check("(test: testnet4, signet: signet, regtest: regtest)" in flat,
              "per-network subdirectories")
        check("(default: tarnvale.conf)" in flat and "(default: settings.json)" in flat,
              "file defaults")

        debug = node.run(["-help-debug"])
        check(debug.returncode == 0, f"{debug!r}")
        debug_lines = debug.stdout.splitlines()
        for option in ["-logtimemicros", "-regtest", "-segwitheight=<n>"]:
            check(f"  {option}" in debug_lines, f"{option} missing with -help-debug")

        # Both list the groups in category order; -help-debug as well is
        # under the debugging options.
        check(headings(lines) == HEADINGS, headings(lines))
        check(headings(debug_lines) == DEBUG_HEADINGS, headings(debug_lines))
        debugging = lines.index("Debugging/Testing options:")
        check(debugging < lines.index("  -help-debug") < lines.index("Chain selection options:"),
              "-help-debug is not among the debugging options")
        for option in DEBUG_ONLY:
            check(f"  {option}" not in lines, f"{option} listed without -help-debug")
            check(f"  {option}" in debug_lines, f"{option} missing with -help-debug")
        for option in HIDDEN:
            check(f"  {option}" not in lines and f"  {option}" not in debug_lines,
                  f"hidden {option} listed")
        # Options sorted by name within a group.
        group = lines[lines.index("Connection options:"):lines.index("Wallet options:")]
        names = [line.strip() for line in group if line.startswith("  -")]
        check(names == sorted(names), f"connection options out of order: {names}")

        # The per-network defaults.
        check("(default: 25034, testnet: 59498, signet: 62890, regtest: 19443)" in
              option_help(lines, "-rpcport=<port>"), option_help(lines, "-rpcport=<port>"))
        check("(default: 25035, testnet: 19335, signet: 19335, regtest: 19444)" in
              option_help(lines, "-port=<port>"), option_help(lines, "-port=<port>"))
        check("(default: 127.0.0.1:25035=onion, testnet: 127.0.0.1:19335=onion, signet: "
              "127.0.0.1:39335=onion, regtest: 127.0.0.1:19444=onion)" in
              option_help(lines, "-bind=<addr>[:<port>][=onion]"), "-bind onion defaults")
        check("(default: 0, regtest: 1)" in option_help(debug_lines, "-checkblockindex"),
              option_help(debug_lines, "-checkblockindex"))
        check(option_help(debug_lines, "-checkpoints") == "Enable rejection of any forks from "
              "the known historical chain until block 0 (default: 1)",
              option_help(debug_lines, "-checkpoints"))
        cores = os.cpu_count()
        check(f"(-{cores} to 15, 0 = auto, <0 = leave that many cores free, default: 0)" in
              option_help(lines, "-par=<n>"), option_help(lines, "-par=<n>"))
        check(option_help(lines, "-minrelaytxfee=<amt>").endswith(
              "(in TARNV/kB) smaller than this are considered zero fee for relaying, mining and "
              "transaction creation (default: 0.00001)"), option_help(lines, "-minrelaytxfee=<amt>"))
        check(option_help(debug_lines, "-dustrelayfee=<amt>").endswith("(default: 0.0003)"),
              option_help(debug_lines, "-dustrelayfee=<amt>"))
        check(option_help(debug_lines, "-mocktime=<n>") ==
              "Replace actual time with UNIX epoch time (default: 0)",
              option_help(debug_lines, "-mocktime=<n>"))
        check("<category> can be: net, tor, mempool, http, bench, zmq, walletdb, rpc, "
              "estimatefee, addrman, selectcoins, reindex, cmpctblock, rand, prune, proxy, "
              "mempoolrej, libevent, coindb, qt, leveldb, validation." in
              option_help(lines, "-debug=<category>"), option_help(lines, "-debug=<category>"))
        check("Allowed permissions: bloomfilter (allow requesting BIP37 filtered blocks and "
              "transactions), noban (do not ban for misbehavior; implies download)," in
              option_help(lines, "-whitebind=<[permissions@]addr>"), "-whitebind permissions")

        version = node.run(["-version"])
        check(version.returncode == 0, f"{version!r}")
        check(version.stdout.startswith("Tarnvale Core version v0.21.3.0-f906299\nCopyright (C) "),
              f"{version!r}")
        check("Usage:" not in version.stdout, "version prints the help")

        check(os.listdir(node.datadir) == [], "help or version wrote files")


if __name__ == "__main__":
    HelpTest().main()
