#!/usr/bin/env python3
"""The wallet's part of the start-up: "-walletdir" and "-wallet" checked and
loaded, the wallet options and their interactions, and their help texts."""

import os

from test_framework.node import Test, check, create_wallet_file

ERROR, WARNING, CLEAN = "Error", "Warning", None


class WalletStartupTest(Test):
    time_limit = 240

    def make_wallet(self, path):
        """A new wallet at `path`, made by the wallet tool."""
        create_wallet_file(self.binary, path)

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=20"))
        netdir = os.path.join(node.datadir, "regtest")
        walletdir = os.path.join(netdir, "wallets")
        os.makedirs(walletdir)
        self.make_wallet(os.path.join(walletdir, "w1"))
        a_file = os.path.join(node.datadir, "a_file")
        open(a_file, "w").close()
        missing_path = os.path.join(walletdir, "nowhere")

        cases = [
            # (arguments, kind, the stderr line)
            (["-walletdir=."], ERROR, 'Specified -walletdir "." is a relative path'),
            (["-walletdir=/nonexistent/wallets"], ERROR,
             'Specified -walletdir "/nonexistent/wallets" does not exist'),
            ([f"-walletdir={a_file}"], ERROR, f'Specified -walletdir "{a_file}" is not a directory'),
            ([f"-walletdir={walletdir}", "-wallet=w1"], CLEAN, None),
            (["-wallet=w1", "-wallet=w1"], WARNING, "Ignoring duplicate -wallet w1."),
            # One wallet however it is spelled.
            (["-wallet=w1", "-wallet=./w1"], WARNING, "Ignoring duplicate -wallet ./w1."),
            (["-wallet=nowhere"], WARNING,
             "Skipping -wallet path that doesn't exist. Failed to load database path "
             f"'{missing_path}'. Path does not exist.\n"),
            (["-zapwallettxes=0"], ERROR,
             "-zapwallettxes has been removed. If you are attempting to remove a stuck "
             "transaction from your wallet, please use abandontransaction instead."),
            (["-sysperms"], ERROR,
             "-sysperms is not allowed in combination with enabled wallet functionality"),
            (["-disablewallet", "-sysperms", "-zapwallettxes"], CLEAN, None),
            (["-wallet=w1", "-mintxfee=0"], ERROR, "Invalid amount for -mintxfee=<amount>: '0'"),
            (["-wallet=w1", "-paytxfee=0.000001"], ERROR,
             "Invalid amount for -paytxfee=<amount>: '0.000001' (must be at least "
             "0.00001000 TARNV/kvB)"),
            (["-wallet=w1", "-maxtxfee=0.00001"], CLEAN, None),
            (["-wallet=w1", "-fallbackfee=0", "-maxapsfee=-1"], CLEAN, None),
            (["-wallet=w1", "-addresstype=bogus"], ERROR, "Unknown address type 'bogus'"),
            (["-wallet=w1", "-mintxfee=0.02"], WARNING,
             "-mintxfee is set very high! This is the minimum transaction fee you pay on every "
             "transaction."),
        ]
        for args, kind, line in cases:
            label = f"{args}"
            if kind == ERROR:
                result = node.run(args)
                check(result.returncode == 1, f"{label}: {result!r}")
                check(result.stderr == f"Error: {line}\n", f"{label}: {result!r}")
            else:
                result, text = node.run_started(args)
                log = text.splitlines()
                check(result.returncode == 0, f"{label}: {result!r}")
                expected = "" if kind == CLEAN else f"Warning: {line}\n"
                check(result.stderr == expected, f"{label}: {result!r}")
                if "-wallet=w1" in args:
                    check(sum("[w1] Wallet completed loading in" in l for l in log) == 1,
                          f"{label}: w1 not loaded once: {log}")

        # The unnamed wallet is loaded without "-wallet" when there is one.
        log = node.run_started([])[1].splitlines()
        check(not any("Wallet completed loading" in l for l in log), f"{log}")
        self.make_wallet(walletdir)
        log = node.run_started([])[1].splitlines()
        check(any("[default wallet] Wallet completed loading in" in l for l in log), f"{log}")

        # "-disablewallet" logs each "-wallet" it ignores, in order.
        result, text = node.run_started(["-disablewallet", "-wallet=c", "-wallet=a", "-wallet=b"])
        log = text.splitlines()
        check(result.returncode == 0 and result.stderr == "", f"{result!r}")
        ignored = [l.split(" ", 1)[1] for l in log if "-disablewallet ->" in l]
        check(ignored == [f"ParameterInteraction: parameter interaction: -disablewallet -> "
                          f"ignoring -wallet={v}" for v in "cab"], f"{ignored}")
        check(any(l.endswith("Wallet disabled!") for l in log), f"{log}")

        # "-blocksonly" turns the broadcast off unless it was given.
        forced = "ParameterInteraction: parameter interaction: -blocksonly=1 -> setting " \
                 "-walletbroadcast=0"
        for args, lines in [(["-blocksonly"], 1), (["-blocksonly", "-walletbroadcast=1"], 0)]:
            result, text = node.run_started(args)
            log = text.splitlines()
            check(result.returncode == 0, f"{args}: {result!r}")
            check(sum(l.endswith(forced) for l in log) == lines, f"{args}: {log}")

        self.check_help()

    def check_help(self):
        node = self.node(extra_args=())
        lines = node.run(["-help"]).stdout.splitlines()
        debug_lines = node.run(["-help-debug"]).stdout.splitlines()
        for listing in (lines, debug_lines):
            start = listing.index("Debugging/Testing options:")
            end = next(i for i in range(start + 1, len(listing))
                       if listing[i].endswith("options:"))
            check("  -maxtxfee=<amt>" in listing[start:end], "-maxtxfee not a debugging option")
            check("  -zapwallettxes" not in listing, "-zapwallettxes listed")
        check("Wallet options:" in lines, "no wallet options")
        for option in ["-dblogsize=<n>", "-flushwallet", "-privdb", "-walletrejectlongchains"]:
            check(f"  {option}" not in lines, f"{option} listed without -help-debug")
            check(f"  {option}" in debug_lines, f"{option} missing with -help-debug")
        check(debug_lines.index("Wallet debugging/testing options:") <
              debug_lines.index("  -dblogsize=<n>"), "-dblogsize not among the wallet debugging")


if __name__ == "__main__":
    WalletStartupTest().main()
