#!/usr/bin/env python3
"""The start-up checks: each argument set either stops tarnvaled with one
exact "Error:" line and a failure status, or lets it start (with its
"Warning:" lines, if any) and stop cleanly."""

import os

from test_framework.node import Test, check

MAXINT64 = 2**63 - 1

# (arguments, configuration file text or None, network, the stderr line or
# None for a clean start, whether the line is a warning).
ERROR, WARNING, CLEAN = "Error", "Warning", None
CASES = [
    # Mempool size against the descendant package limit.
    (["-maxmempool=3"], None, ERROR, "-maxmempool must be at least 5 MB"),
    (["-maxmempool=4", "-limitdescendantsize=10"], None, CLEAN, None),
    (["-maxmempool=-1"], None, ERROR, "-maxmempool must be at least 5 MB"),
    # Pruning, and the filter index that is on by default.
    (["-prune=549", "-blockfilterindex=0", "-peerblockfilters=0"], None, ERROR,
     "Prune configured below the minimum of 550 MiB.  Please use a higher number."),
    (["-prune=600"], None, ERROR, "Prune mode is incompatible with -blockfilterindex."),
    (["-prune=600", "-blockfilterindex=0"], None, ERROR,
     "Cannot set -peerblockfilters without -blockfilterindex."),
    (["-prune=600", "-blockfilterindex=0", "-peerblockfilters=0"], None, CLEAN, None),
    (["-prune=-1"], None, ERROR, "Prune mode is incompatible with -blockfilterindex."),
    (["-prune=-1", "-blockfilterindex=0", "-peerblockfilters=0"], None, ERROR,
     "Prune cannot be configured with a negative value."),
    (["-txindex", "-prune=600", "-blockfilterindex=0", "-peerblockfilters=0"], None, ERROR,
     "Prune mode is incompatible with -txindex."),
    (["-reindex-chainstate", "-prune=600"], None, CLEAN, None),
    (["-reindex-chainstate", "-peerblockfilters=1"], None, ERROR,
     "Cannot set -peerblockfilters without -blockfilterindex."),
    (["-blockfilterindex=foo"], None, ERROR, "Unknown -blockfilterindex value foo."),
    (["-blockfilterindex=basic"], None, CLEAN, None),
    # Binding while not listening.
    (["-bind=127.0.0.1", "-listen=0"], None, ERROR,
     "Cannot set -bind or -whitebind together with -listen=0"),
    (["-whitebind=127.0.0.1:1234", "-listen=0"], None, ERROR,
     "Cannot set -bind or -whitebind together with -listen=0"),
    # A test option the peer manager divides by.
    (["-dropmessagestest=0"], None, ERROR,
     "Invalid -dropmessagestest value '0': it must be at least 1."),
    (["-dropmessagestest=-3"], None, ERROR,
     "Invalid -dropmessagestest value '-3': it must be at least 1."),
    (["-dropmessagestest=1000000"], None, CLEAN, None),
    # "-noasmap" is no map at all, not a file named "0".
    (["-noasmap"], None, CLEAN, None),
    # Timeouts.
    (["-peertimeout=0"], None, ERROR, "peertimeout cannot be configured with a negative value."),
    (["-peertimeout=-5"], None, ERROR,
     "peertimeout cannot be configured with a negative value."),
    (["-timeout=0"], None, CLEAN, None),
    # Minimum chain work.
    (["-minimumchainwork=xyz"], None, ERROR,
     "Invalid non-hex (xyz) minimum chain work value specified"),
    (["-minimumchainwork=0x"], None, ERROR,
     "Invalid non-hex (0x) minimum chain work value specified"),
    (["-minimumchainwork=0x00ff"], None, CLEAN, None),
    # Fee rates.
    (["-minrelaytxfee=abc"], None, ERROR, "Invalid amount for -minrelaytxfee=<amount>: 'abc'"),
    (["-incrementalrelayfee=-1"], None, ERROR,
     "Invalid amount for -incrementalrelayfee=<amount>: '-1'"),
    (["-dustrelayfee=0.123456789"], None, ERROR,
     "Invalid amount for -dustrelayfee=<amount>: '0.123456789'"),
    (["-blockmintxfee=1e3"], None, ERROR, "Invalid amount for -blockmintxfee=<amount>: '1e3'"),
    (["-minrelaytxfee=0.0002", "-incrementalrelayfee=0.0001"], None, CLEAN, None),
    # RPC serialisation.
    (["-rpcserialversion=3"], None, ERROR, "Unknown rpcserialversion requested."),
    (["-rpcserialversion=-1"], None, ERROR, "rpcserialversion must be non-negative."),
    (["-rpcserialversion=2"], None, CLEAN, None),
    # Proxy.
    (["-proxy="], None, ERROR,
     "No proxy server specified. Use -proxy=<ip> or -proxy=<ip:port>."),
    (["-noproxy"], None, CLEAN, None),
    # Log categories: a warning, and start-up goes on.
    (["-debug=bogus"], None, WARNING, "Unsupported logging category -debug=bogus."),
    (["-debug=net", "-debugexclude=nope"], None, WARNING,
     "Unsupported logging category -debugexclude=nope."),
    (["-debug=bogus", "-debug=none"], None, CLEAN, None),
    # The configuration file: network-only options outside their section
    # (all in one message) and sections of no network.
    ([], "port=12345\nbind=127.0.0.1\n", ERROR,
     "Config setting for -bind only applied on regtest network when in [regtest] section.\n"
     "Config setting for -port only applied on regtest network when in [regtest] section.\n"),
    ([], "[regtest]\nport=12345\n", CLEAN, None),
    ([], "[bogus]\nlisten=1\n", WARNING, "tarnvale.conf:1 Section [bogus] is not recognized.\n"),
    # The blocks directory must exist.
    (["-blocksdir=/nonexistent/blocks"], None, ERROR,
     "Specified blocks directory \"/nonexistent/blocks\" does not exist."),
    # Mock time.
    (["-mocktime=-1"], None, ERROR, "-mocktime cannot be negative: -1."),
    # Integer options whose products or narrowed values would not be exact.
    (["-dbcache=8796093022208"], None, ERROR,
     "Invalid value 8796093022208 for -dbcache: it must lie between -8796093022208 and "
     "8796093022207."),
    (["-dbcache=8796093022207"], None, CLEAN, None),
    ([f"-maxmempool={MAXINT64}"], None, ERROR,
     f"Invalid value {MAXINT64} for -maxmempool: it must lie between -9223372036854 and "
     "9223372036854."),
    (["-prune=99999999999999", "-blockfilterindex=0", "-peerblockfilters=0"], None, ERROR,
     "Invalid value 99999999999999 for -prune: the largest it can be is 8796093022207."),
    (["-maxuploadtarget=99999999999999999"], None, ERROR,
     "Invalid value 99999999999999999 for -maxuploadtarget: it must lie between "
     "-8796093022208 and 8796093022207."),
    (["-maxconnections=4294967296"], None, ERROR,
     "Invalid value 4294967296 for -maxconnections: it must lie between -2147483648 and "
     "2147483647."),
    (["-par=2147483648"], None, ERROR,
     "Invalid value 2147483648 for -par: it must lie between -2147483648 and 2147483647."),
    (["-timeout=-2147483649"], None, ERROR,
     "Invalid value -2147483649 for -timeout: it must lie between -2147483648 and "
     "2147483647."),
    # A saturated text is named as written.
    (["-timeout=99999999999999999999"], None, ERROR,
     "Invalid value 99999999999999999999 for -timeout: it must lie between -2147483648 and "
     "2147483647."),
]


class StartupChecksTest(Test):
    def run_test(self):
        for args, conf, kind, line in CASES:
            # No listening: a case's own -port (file or command line) must
            # stand, and no two cases may want one port.
            node = self.node(extra_args=("-regtest", "-listen=0"))
            if conf is not None:
                with open(os.path.join(node.datadir, "tarnvale.conf"), "w") as f:
                    f.write(conf)
            label = f"{args} {conf!r}"
            if kind == ERROR:
                result = node.run(args)
                check(result.returncode != 0, f"{label}: exit status 0: {result!r}")
                check(result.stderr == f"Error: {line}\n", f"{label}: {result!r}")
                check(not os.path.exists(node.log_path(name=".lock")),
                      f"{label}: the data directory was locked")
            else:
                result, _ = node.run_started(args)
                check(result.returncode == 0, f"{label}: {result!r}")
                expected = "" if kind == CLEAN else f"Warning: {line}\n"
                check(result.stderr == expected, f"{label}: {result!r}")

        # Test networks may relay non-standard transactions; the main one
        # may not.
        node = self.node(extra_args=())
        result = node.run(["-acceptnonstdtxn"])
        check(result.returncode != 0 and result.stderr ==
              "Error: acceptnonstdtxn is not currently supported for main chain\n",
              f"{result!r}")
        node = self.node(extra_args=("-testnet",))
        result, _ = node.run_started(["-acceptnonstdtxn"], network="testnet4")
        check(result.returncode == 0 and result.stderr == "", f"{result!r}")

        # A negated option that takes no negation, and hidden options that
        # are accepted.
        node = self.node()
        result = node.run(["-nomempoolreplacement"])
        check(result.stderr == "Error: Error parsing command line arguments: Negating of "
              "-mempoolreplacement is meaningless and therefore forbidden.\n", f"{result!r}")
        result, _ = node.run_started(["-mempoolreplacement=1", "-nonetworkactive",
                                      "-norpcwhitelistdefault", "-daemon=0",
                                      "-logthreadnames", "-dbcrashratio=0", "-forcecompactdb",
                                      "-lang=de", "-splash=0"])
        check(result.returncode == 0 and result.stderr == "", f"{result!r}")


if __name__ == "__main__":
    StartupChecksTest().main()
