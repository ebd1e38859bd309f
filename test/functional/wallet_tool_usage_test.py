#!/usr/bin/env python3
"""tarnvale-wallet's command line, as a table: -help lists the commands,
their options and the exit statuses, -version the licence; every usage
error ends with status 1 and names its option or command and what is wrong
with it (a directory, a device, a file where a directory belongs), a wallet
that is not there with 2; a -conf that names no file is warned about as the
node warns, and the run goes on; the node's configuration file is read (its
wallet directory, its own options skipped, its "wallet=" lines ignored),
and a wallet given by its absolute path needs no data directory at all.
Names, paths and configuration lines are printed with their control
characters escaped, a configuration error names its file, and output that
cannot be written (/dev/full) ends the run with status 1.
A Berkeley DB directory's lock file is made private, as the node makes it,
and a write that fails (here: past a file size limit) names its cause in
every command. A wallet name with the staging prefix is refused, and so is
a place for a new wallet that every user may write or that holds another
database's journal; a wallet no one holds the lock of is never "in use":
on a read-only mount, or where this user may not write, the reason is
named."""

import os
import resource
import shutil
import stat
import subprocess

from test_framework.node import Test, check, create_wallet_file, namespace_refusal, wallet_tool


# A name with a control sequence and a line feed that would forge a line.
FORGED = "a\x1b[31m\nError: forged line"


class WalletToolUsageTest(Test):
    time_limit = 120

    def run_test(self):
        datadir = os.path.join(self.tmpdir, "data")
        walletdir = os.path.join(datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        create_wallet_file(self.binary, os.path.join(walletdir, "w"), "-keypool=1")
        dumpfile = os.path.join(self.tmpdir, "w.dump")
        open(dumpfile, "w").close()
        bad_conf = os.path.join(self.tmpdir, "bad.conf")
        with open(bad_conf, "w") as f:
            f.write("regtest=1\n\x1b[2Jbad\n")
        # Places no new wallet goes: one every user may write, one beside a
        # killed writer's journal.
        os.makedirs(os.path.join(walletdir, "open"))
        os.chmod(os.path.join(walletdir, "open"), 0o777)
        os.makedirs(os.path.join(walletdir, "journal"))
        open(os.path.join(walletdir, "journal", "wallet.dat-journal"), "w").close()

        def run(*args):
            return wallet_tool(self.binary, f"-datadir={datadir}", "-regtest", *args)

        help_text = run("-help").stdout
        for text in ("Usage:  tarnvale-wallet [options] <command>", "Exit status:", "-dumpfile=",
                     "-walletdir=", "-keypool=", "-format=", "-descriptors", "-printtoconsole"):
            check(text in help_text, f"-help lacks {text!r}")
        for command in ("info", "create", "dump", "createfromdump", "salvage"):
            check(f"\n  {command}\n" in help_text, f"-help lacks the command {command}")
        for status in ("0", "1", "2", "3"):
            check(f"\n  {status}\n" in help_text, f"-help lacks the exit status {status}")
        check(run("-?").stdout == help_text, "-? is -help")
        version = run("-version")
        check(version.returncode == 0 and "wallet tool version" in version.stdout and
              "Usage:" not in version.stdout, f"{version!r}")

        cases = [
            # (arguments, status, a text of standard error)
            ([], 1, "no command: one of info, create, dump, createfromdump, salvage"),
            (["-wallet=w", "inspect"], 1, "unknown command 'inspect'"),
            (["-wallet=w", "info", "dump"], 1, "one command at a time"),
            (["-wallet=w", "info", "-dumpfile=x"], 1, "one command at a time"),
            (["-nosuchoption", "info"], 1, "Invalid parameter -nosuchoption"),
            (["info"], 1, "info needs -wallet=<name>"),
            (["-nowallet", "info"], 1, "info needs -wallet=<name>"),
            (["-wallet=w", "dump"], 1, "dump needs -dumpfile=<file>"),
            ([f"-dumpfile={dumpfile}", "createfromdump"], 1, "createfromdump needs -wallet=<name>"),
            (["-wallet=w", "createfromdump"], 1, "createfromdump needs -dumpfile=<file>"),
            (["-wallet=w", f"-dumpfile={dumpfile}", "info"], 1, "-dumpfile is not an option of info"),
            (["-wallet=w", "-descriptors", "dump", f"-dumpfile={dumpfile}"], 1,
             "one command at a time"),
            (["-wallet=w", "-descriptors", f"-dumpfile={dumpfile}", "dump"], 1,
             "-descriptors is not an option of dump"),
            (["-wallet=w", "-format=sqlite", "salvage"], 1, "-format is not an option of salvage"),
            (["-wallet=new", "-format=lmdb", "create"], 1, "-format=lmdb: bdb or sqlite"),
            (["-wallet=../w", "info"], 1, "cannot go up"),
            (["-wallet=w", "create"], 1, "exists already; create makes a new wallet only"),
            (["-wallet=w", f"-dumpfile={dumpfile}", "dump"], 1, "exists already: a dump never"),
            (["-wallet=new", f"-dumpfile={dumpfile}.missing", "createfromdump"], 1,
             "cannot be read: does not exist"),
            (["-wallet=new", f"-dumpfile={self.tmpdir}", "createfromdump"], 1,
             "cannot be read: is a directory"),
            (["-wallet=new", "-dumpfile=/dev/null", "createfromdump"], 1,
             "-dumpfile=/dev/null cannot be read: is a device, not a file"),
            (["-wallet=w", f"-dumpfile={self.tmpdir}/missing/w.dump", "dump"], 1,
             f"cannot be written: cannot create a file in {self.tmpdir}/missing: No such file"),
            (["-wallet=w", "-walletdir=/nonexistent", "info"], 1,
             "-walletdir=/nonexistent does not exist"),
            (["-wallet=w", f"-walletdir={dumpfile}", "info"], 1,
             f"-walletdir={dumpfile} is not a directory"),
            (["-wallet=w", "-debug=nosuchcategory", "info"], 1, "unknown log category"),
            (["-wallet=.tarnvale-staging-mine", f"-dumpfile={dumpfile}", "createfromdump"], 1,
             "-wallet=.tarnvale-staging-mine: a name or path with a part that begins with "
             "\".tarnvale-staging-\" is refused"),
            (["-wallet=sub/.tarnvale-staging-x/w", "info"], 1,
             "working directories of the wallet tool"),
            (["-wallet=open/w", "create"], 2, "may be written by every user (mode 0777)"),
            (["-wallet=journal", "-descriptors", "create"], 2, "holds wallet.dat-journal"),
            (["-wallet=nowhere", "info"], 2, "no wallet at "),
            ([f"-wallet={FORGED}", "info"], 2, "/a\\x1b[31m\\x0aError: forged line"),
            ([f"-conf={bad_conf}", "-wallet=w", "info"], 1,
             f"Error: Cannot parse configuration file: {bad_conf}: parse error on line 2: "
             "\\x1b[2Jbad\n"),
            (["-wallet=nowhere", "salvage"], 2, "no wallet file at "),
        ]
        for args, status, text in cases:
            result = run(*args)
            check(result.returncode == status and text in result.stderr and result.stdout == "",
                  f"{args}: {result!r}")
        check(not os.path.exists(os.path.join(walletdir, "new")), "a wallet was made")
        check(os.listdir(os.path.join(walletdir, "open")) == [] and
              os.listdir(os.path.join(walletdir, "journal")) == ["wallet.dat-journal"],
              "a wallet was made where none goes")
        self.check_true_reasons(walletdir)
        missing = wallet_tool(self.binary, "-datadir=/nonexistent", "-wallet=w", "info")
        check(missing.returncode == 1 and "-datadir=/nonexistent does not exist" in missing.stderr,
              f"{missing!r}")
        not_dir = wallet_tool(self.binary, f"-datadir={dumpfile}", "-wallet=w", "info")
        check(not_dir.returncode == 1 and f"-datadir={dumpfile} is not a directory" in
              not_dir.stderr, f"{not_dir!r}")

        # A -conf that names no file: the node's warning, and the run goes on.
        for conf, text in ((os.path.join(self.tmpdir, "missing.conf"), "does not exist"),
                           (self.tmpdir, "is a directory; it is not read")):
            result = run(f"-conf={conf}", "-wallet=w", "info")
            check(result.returncode == 0 and "Wallet: w" in result.stdout and
                  f"Warning: The specified config file {conf} {text}" in result.stderr,
                  f"-conf={conf}: {result!r}")
        check("does not exist is warned about and skipped" in help_text or
              "is warned about and skipped" in help_text, "-help does not say what -conf does")

        # Names, paths and configuration lines reach the terminal escaped: no
        # control sequence, and no line feed that forges a line; a
        # configuration error names its file.
        for args in ([f"-wallet={FORGED}", "info"], [f"-conf={bad_conf}", "-wallet=w", "info"],
                     [f"-wallet={FORGED}", f"-dumpfile={self.tmpdir}/{FORGED}", "dump"]):
            result = run(*args)
            check(result.stderr.count("\n") == 1 and "\x1b" not in result.stderr,
                  f"{args}: {result!r}")

        # Output that cannot be written is a failure, and says so; what the
        # command did stands.
        full_dump = os.path.join(self.tmpdir, "to-full.dump")
        for args in (["-wallet=w", "info"], ["-wallet=w", f"-dumpfile={full_dump}", "dump"],
                     ["-help"]):
            with open("/dev/full", "w") as full:
                result = subprocess.run(
                    [os.path.join(os.path.dirname(self.binary), "tarnvale-wallet"),
                     f"-datadir={datadir}", "-regtest", *args],
                    stdout=full, stderr=subprocess.PIPE, text=True, timeout=60)
            check(result.returncode == 1 and
                  "Error: the output cannot be written: No space left on device" in result.stderr,
                  f"{args}: {result.returncode} {result.stderr!r}")
        check(os.path.exists(full_dump), "the dump was not written")

        # The lock file of a Berkeley DB directory, where there was none.
        lock = os.path.join(walletdir, "w", ".walletlock")
        os.remove(lock)
        check(run("-wallet=w", "info").returncode == 0, "info")
        check(stat.S_IMODE(os.stat(lock).st_mode) == 0o600, f"{oct(os.stat(lock).st_mode)}")

        # A write past the file size limit: each command names the cause.
        sound_dump = os.path.join(self.tmpdir, "sound.dump")
        check(run("-wallet=w", f"-dumpfile={sound_dump}", "dump").returncode == 0, "dump")
        tool = os.path.join(os.path.dirname(self.binary), "tarnvale-wallet")

        def limited(*args):
            def limit():
                resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))
            return subprocess.run([tool, f"-datadir={datadir}", "-regtest", *args],
                                  capture_output=True, text=True, preexec_fn=limit, timeout=60)

        for args in (["-keypool=100", "-wallet=full", "create"],
                     ["-wallet=full", f"-dumpfile={sound_dump}", "createfromdump"],
                     ["-wallet=full", "-format=sqlite", f"-dumpfile={sound_dump}",
                      "createfromdump"],
                     ["-wallet=w", f"-dumpfile={self.tmpdir}/full.dump", "dump"],
                     ["-wallet=w", "info"],
                     ["-wallet=w", "salvage"]):
            result = limited(*args)
            check(result.returncode in (1, 2) and "File too large" in result.stderr,
                  f"{args}: {result.returncode} {result.stderr!r}")
            check(not os.path.exists(os.path.join(walletdir, "full")) and
                  not os.path.exists(os.path.join(self.tmpdir, "full.dump")),
                  f"{args}: something was left")
        with open(dumpfile) as f:
            check(f.read() == "", "the existing dump file was written")

        # The node's configuration file: its wallet directory and network
        # apply, the node's own options are skipped, and its "wallet=" lines
        # (the node's wallets to load) name no wallet for the tool.
        other = os.path.join(self.tmpdir, "other wallets")
        os.makedirs(other)
        with open(os.path.join(datadir, "tarnvale.conf"), "w") as f:
            f.write(f"regtest=1\nserver=1\n[regtest]\nwalletdir={other}\nwallet=w\n")
        made = wallet_tool(self.binary, f"-datadir={datadir}", "-keypool=1", "-wallet=o", "create")
        check(made.returncode == 0 and os.path.isdir(os.path.join(other, "o")), f"{made!r}")
        check(wallet_tool(self.binary, f"-datadir={datadir}", "info").returncode == 1,
              "a wallet= line of the node's file was taken")

        # By its absolute path: no data directory is read or made.
        home = os.path.join(self.tmpdir, "home")
        os.makedirs(home)
        env_path = os.path.join(self.tmpdir, "absolute")
        old_home = os.environ.get("HOME")
        os.environ["HOME"] = home
        try:
            made = wallet_tool(self.binary, "-regtest", "-keypool=1", f"-wallet={env_path}",
                               "-descriptors", "create")
            info = wallet_tool(self.binary, "-regtest", f"-wallet={env_path}", "info")
        finally:
            if old_home is None:
                del os.environ["HOME"]
            else:
                os.environ["HOME"] = old_home
        check(made.returncode == 0 and "Format: sqlite" in info.stdout, f"{made!r} {info!r}")
        check(os.listdir(home) == [], f"the tool made {os.listdir(home)} in the home")

    def check_true_reasons(self, walletdir):
        """A Berkeley DB wallet on a read-only mount, or in a directory this
        user may not write: no one holds its lock, so info, dump and
        salvage never say "in use"; each says what stops it."""
        tool = os.path.join(os.path.dirname(self.binary), "tarnvale-wallet")
        place = os.path.join(self.tmpdir, "places")
        os.makedirs(place)
        shutil.copytree(os.path.join(walletdir, "w"), os.path.join(place, "w"))
        wallet = os.path.join(place, "w")

        def commands(label):
            dump = os.path.join(self.tmpdir, f"{label}.dump")
            return [["info"], [f"-dumpfile={dump}", "dump"], ["salvage"]]

        def expect(label, run, reason):
            for command in commands(label):
                result = run([tool, "-regtest", f"-wallet={wallet}", *command])
                check(result.returncode == 2 and reason in result.stderr and
                      "in use" not in result.stderr, f"{label} {command}: {result!r}")

        refusal = namespace_refusal("-rm")
        if refusal:
            self.skip_case(f"a read-only mount: no mount namespace here: {refusal}")
        else:
            def read_only(args):
                script = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && '
                          'shift && exec "$@"')
                return subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", wallet, *args],
                                      capture_output=True, text=True, timeout=60)
            expect("read-only", read_only, "Read-only file system")

        # Root writes everywhere: its run goes as another user, to whom the
        # places above are only readable.
        if os.geteuid() == 0:
            os.chmod(self.tmpdir, 0o711)
            for path in (place, wallet):
                os.chmod(path, 0o755)
            os.chmod(os.path.join(wallet, "wallet.dat"), 0o644)

            def as_other(args):
                return subprocess.run(["setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", *args],
                                      capture_output=True, text=True, timeout=60)
            expect("another user", as_other, "Permission denied")
        else:
            os.chmod(wallet, 0o555)
            expect("unwritable", lambda args: subprocess.run(
                args, capture_output=True, text=True, timeout=60), "Permission denied")
            os.chmod(wallet, 0o700)


if __name__ == "__main__":
    WalletToolUsageTest().main()
