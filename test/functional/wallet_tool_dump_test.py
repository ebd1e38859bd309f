#!/usr/bin/env python3
"""tarnvale-wallet createfromdump refuses a damaged dump, line by line: each
line of a real dump changed in turn, and a table of headers, record lines
(CR LF line ends among them) and checksums, refused with status 3, the line
the fault was found on and its reason, and no wallet left behind. A record
that does not load, in a dump whose checksum is right, is named by its line
and type; info names its type in a wallet file. Record lines that are wrong but
carry a checksum made over them (a hand-made dump) are refused by line as
well, and so are sealed dumps that hold no wallet (no records, or none
that make one) and, for a Berkeley DB file, a record with an empty value,
each naming the dump. The sound dump makes a wallet whose dump is the same
text."""

import hashlib
import os
import sqlite3

from test_framework.node import Test, check, create_wallet_file, wallet_tool


def with_checksum(lines):
    """The dump text of these lines before the checksum, with a checksum
    made over them."""
    body = "".join(line + "\n" for line in lines)
    return body + "checksum," + hashlib.sha256(body.encode()).hexdigest() + "\n"


class WalletToolDumpTest(Test):
    time_limit = 240

    def tool(self, *args):
        return wallet_tool(self.binary, "-regtest", f"-datadir={self.datadir}", *args)

    def expect_refused(self, text, line, reason, label):
        dumpfile = os.path.join(self.tmpdir, "damaged.dump")
        with open(dumpfile, "wb") as f:
            f.write(text.encode("latin-1") if isinstance(text, str) else text)
        before = sorted(os.listdir(self.walletdir))
        result = self.tool("-wallet=copy", f"-dumpfile={dumpfile}", "createfromdump")
        check(result.returncode == 3, f"{label}: {result!r}")
        check(f"damaged.dump, line {line}: " in result.stderr and reason in result.stderr,
              f"{label}: expected line {line} ({reason}): {result!r}")
        check(sorted(os.listdir(self.walletdir)) == before, f"{label}: a wallet was left")
        os.remove(dumpfile)

    def run_test(self):
        self.datadir = os.path.join(self.tmpdir, "data")
        self.walletdir = os.path.join(self.datadir, "regtest", "wallets")
        os.makedirs(self.walletdir)
        create_wallet_file(self.binary, os.path.join(self.walletdir, "w"), "-keypool=2",
                           f"-datadir={self.datadir}")
        dumpfile = os.path.join(self.tmpdir, "w.dump")
        check(self.tool("-wallet=w", f"-dumpfile={dumpfile}", "dump").returncode == 0, "dump")
        with open(dumpfile) as f:
            sound = f.read()
        lines = sound.splitlines()
        last = len(lines)
        check(lines[0] == "TARNVALE_WALLET_DUMP,1" and lines[1] == "format,bdb" and
              lines[-1].startswith("checksum,") and last > 10, f"{lines[:3]} ... {lines[-1]}")

        # Each record line in turn: a digit changed is found by the
        # checksum, a character that is no hex digit on its own line.
        for n in range(3, last):
            i = n - 1
            digit = lines[i].index(",") - 1
            changed = list(lines)
            changed[i] = lines[i][:digit] + ("1" if lines[i][digit] == "0" else "0") + \
                lines[i][digit + 1:]
            self.expect_refused("\n".join(changed) + "\n", last, "wrong checksum",
                                f"line {n} changed")
            changed[i] = lines[i][:digit] + "g" + lines[i][digit + 1:]
            self.expect_refused("\n".join(changed) + "\n", n, "not lower-case hex",
                                f"line {n} not hex")

        records = lines[2:-1]
        cases = [
            # (label, text, the line reported, the reason)
            ("empty file", "", 1, "empty"),
            ("another magic", sound.replace("TARNVALE_WALLET_DUMP", "OTHER_DUMP", 1), 1,
             "not a wallet dump"),
            ("version missing", sound.replace("TARNVALE_WALLET_DUMP,1", "TARNVALE_WALLET_DUMP", 1),
             1, "version is missing"),
            ("version empty", sound.replace("TARNVALE_WALLET_DUMP,1", "TARNVALE_WALLET_DUMP,", 1),
             1, "version is missing"),
            ("unknown version", sound.replace("TARNVALE_WALLET_DUMP,1", "TARNVALE_WALLET_DUMP,2",
                                              1), 1, "unknown dump version 2"),
            ("version not a number",
             sound.replace("TARNVALE_WALLET_DUMP,1", "TARNVALE_WALLET_DUMP,one", 1), 1,
             "not a number"),
            ("unknown format", sound.replace("format,bdb", "format,lmdb", 1), 2,
             "unknown format 'lmdb'"),
            ("format line missing", sound.replace("format,bdb\n", "", 1), 2,
             "format line is missing"),
            ("cut off in the header", "TARNVALE_WALLET_DUMP,1", 1, "cut off"),
            ("a record line removed", "\n".join(lines[:5] + lines[6:]) + "\n", last - 1,
             "wrong checksum"),
            ("cut off at a line's end", "\n".join(lines[:6]) + "\n", 7, "checksum line is missing"),
            ("cut off inside a line", sound[:sound.index("\n", 200) - 3], 0, "cut off"),
            ("checksum changed", sound[:-2] + ("0" if sound[-2] != "0" else "1") + "\n", last,
             "wrong checksum"),
            ("checksum without its line end", sound[:-1], last, "cut off"),
            ("text after the checksum", sound + "00,00\n", last + 1, "after the checksum"),
            ("carriage returns", sound.replace("\n", "\r\n"), 1,
             "the line ends in a carriage return (CR LF line ends)"),
            ("a carriage return on a record line",
             "\n".join(lines[:4] + [lines[4] + "\r"] + lines[5:]) + "\n", 5,
             "the line ends in a carriage return"),
            # Made by hand, checksum and all.
            ("upper-case hex", with_checksum(lines[:2] + [records[0].upper()] + records[1:]), 3,
             "not lower-case hex"),
            ("odd length", with_checksum(lines[:2] + ["0" + records[0]] + records[1:]), 3,
             "not lower-case hex"),
            ("no comma", with_checksum(lines[:2] + [records[0].replace(",", "")] + records[1:]),
             3, "not a record"),
            ("empty key", with_checksum(lines[:2] + [",00"] + records), 3, "empty key"),
            ("a key twice", with_checksum(lines[:2] + records[:2] + records[1:]), 5,
             "the key of line 4 stands twice"),
        ]
        for label, text, line, reason in cases:
            if line == 0:
                line = sound[:len(text)].count("\n") + 1
            self.expect_refused(text, line, reason, label)

        # A record damaged inside a dump whose checksum is right: the line
        # and the type of the record that does not load, and no wallet.
        key_line = next(i for i, line in enumerate(lines) if line.startswith("036b6579"))
        key, value = lines[key_line].split(",")
        cut = lines[:key_line] + [f"{key},{value[:20]}"] + lines[key_line + 1:-1]
        dumpfile_cut = os.path.join(self.tmpdir, "cut.dump")
        with open(dumpfile_cut, "w") as f:
            f.write(with_checksum(cut))
        result = self.tool("-wallet=copy", f"-dumpfile={dumpfile_cut}", "createfromdump")
        check(result.returncode == 3 and f"Error loading {dumpfile_cut}: Wallet corrupted" in
              result.stderr and
              f"line {key_line + 1}: the record of type 'key' does not load" in result.stderr and
              "no wallet was made" in result.stderr, f"{result!r}")
        check(not os.path.exists(os.path.join(self.walletdir, "copy")), "a wallet was left")

        # Sealed dumps that hold no wallet, and a record a Berkeley DB file
        # cannot hold: refused with the dump named, and no wallet left
        # (the node would load an empty file as a new wallet with a fresh
        # seed).
        version_line = next(line for line in records if line.startswith("0776657273696f6e,"))
        fresh_key = key[:-2] + ("00" if key[-2:] != "00" else "01")
        check(not any(line.startswith(fresh_key + ",") for line in records), "not a fresh key")
        cases = [
            # (label, record lines, format, texts of the refusal)
            ("no records", [], "bdb", ["holds no records"]),
            ("no records", [], "sqlite", ["holds no records"]),
            ("a version alone", [version_line], "bdb", ["its 1 records hold no wallet"]),
            ("a version alone", [version_line], "sqlite", ["its 1 records hold no wallet"]),
            ("an empty value", records[:4] + [fresh_key + ","] + records[4:], "bdb",
             ["line 7: the record of type 'key' has an empty value", "no wallet was made"]),
        ]
        for label, body, fmt, texts in cases:
            sealed = os.path.join(self.tmpdir, "sealed.dump")
            with open(sealed, "w") as f:
                f.write(with_checksum(lines[:2] + body))
            before = sorted(os.listdir(self.walletdir))
            result = self.tool("-wallet=copy", f"-dumpfile={sealed}", f"-format={fmt}",
                               "createfromdump")
            check(result.returncode == 3 and f"Error: {sealed}" in result.stderr and
                  all(text in result.stderr for text in texts) and
                  ".tarnvale-staging" not in result.stderr, f"{label} ({fmt}): {result!r}")
            check(sorted(os.listdir(self.walletdir)) == before, f"{label}: a wallet was left")

        # The same record damaged in a wallet file: info names its type.
        check(self.tool("-wallet=sq", "-format=sqlite", f"-dumpfile={dumpfile}",
                        "createfromdump").returncode == 0, "sqlite copy")
        database = sqlite3.connect(os.path.join(self.walletdir, "sq", "wallet.dat"))
        database.execute("UPDATE main SET value = substr(value, 1, 10) WHERE key = ?",
                         (bytes.fromhex(key),))
        database.commit()
        database.close()
        info = self.tool("-wallet=sq", "info")
        check(info.returncode == 3 and "Wallet corrupted" in info.stderr and
              "the record of type 'key' does not load" in info.stderr, f"{info!r}")

        # The sound dump, whole.
        result = self.tool("-wallet=copy", f"-dumpfile={dumpfile}", "createfromdump")
        check(result.returncode == 0, f"{result!r}")
        redump = os.path.join(self.tmpdir, "copy.dump")
        check(self.tool("-wallet=copy", f"-dumpfile={redump}", "dump").returncode == 0, "redump")
        with open(redump) as f:
            check(f.read() == sound, "the copy's dump differs")


if __name__ == "__main__":
    WalletToolDumpTest().main()
