#!/usr/bin/env python3
"""tarnvale-wallet salvage of a damaged Berkeley DB wallet: a wallet paid
at thirty addresses, copied twice after the node's stop, one copy with the
pages that hold three of its keys and its HD seed overwritten, the other
cut off at the page of a key. A sound copy's salvage reads and keeps every
record the file holds and warns of nothing. The node refuses each damaged
copy with the message that names the tool;
salvage keeps the damaged file beside the new one, byte for byte; the node
loads the salvaged wallet, every key whose page survived signs again, the
keys on the lost pages are gone, and a rescan brings back the balance of
the coins the surviving keys hold."""

import os
import random
import re
import shutil

from test_framework.node import Test, check, wallet_tool
from test_framework.rpc import expect_error
from test_framework.wallet_files import sha256_of

PAGE = 4096
MESSAGE = "signed after the salvage"


class WalletToolSalvageTest(Test):
    time_limit = 240

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-keypool=100", "-listen=0"))
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        rpc = self.track(node.start_with_rpc())
        rpc.createwallet("miner")
        rpc.createwallet("w")
        miner, w = rpc.wallet("miner"), rpc.wallet("w")
        rpc.generatetoaddress(110, miner.getnewaddress())
        addresses = [w.getnewaddress(f"label {i}", "legacy") for i in range(30)]
        amounts = {}
        for i, address in enumerate(addresses):
            amounts[address] = round(1 + i / 100, 2)
            miner.sendtoaddress(address, amounts[address])
        rpc.generatetoaddress(1, miner.getnewaddress())
        check(w.getbalance() == round(sum(amounts.values()), 8), f"{w.getbalance()}")
        pubkeys = {a: bytes.fromhex(w.getaddressinfo(a)["pubkey"]) for a in addresses}
        # The HD seed's key, by the address dumpwallet gives it.
        dump = os.path.join(self.tmpdir, "keys.txt")
        w.dumpwallet(dump)
        with open(dump) as f:
            seed_line = next(line for line in f if " hdseed=1 " in line)
        seed_address = re.search(r"addr=(\S+)", seed_line).group(1)
        seed_pubkey = bytes.fromhex(w.getaddressinfo(seed_address)["pubkey"])
        rpc.unloadwallet("w")

        source = os.path.join(walletdir, "w", "wallet.dat")
        with open(source, "rb") as f:
            data = f.read()
        # The pages of each address's key record ("key" and the public key):
        # the record in the tree, and older copies a split left on pages
        # now free.
        def pages_of(pubkey):
            pattern = b"\x03key\x21" + pubkey
            found, at = set(), data.find(pattern)
            while at >= 0:
                found.add(at // PAGE)
                at = data.find(pattern, at + 1)
            check(found, f"no key record of {pubkey.hex()}")
            return found

        key_pages = {address: pages_of(pubkey) for address, pubkey in pubkeys.items()}

        # The pages of three keys and of the HD seed's key overwritten (the
        # HD chain then derives nothing); a copy cut off at a key's page.
        # Every page of a lost key is gone; no page of a kept key is.
        rng = random.Random(20240817)
        chosen = rng.sample(addresses, 3)
        damaged_pages = set().union(pages_of(seed_pubkey), *(key_pages[a] for a in chosen))
        cut_page = sorted(min(p) for p in key_pages.values())[len(addresses) // 2]
        variants = {
            "overwritten": lambda d: b"".join(
                bytes(rng.randrange(256) for _ in range(PAGE)) if p in damaged_pages else
                d[p * PAGE:(p + 1) * PAGE] for p in range(len(d) // PAGE)),
            "cut": lambda d: d[:cut_page * PAGE],
        }
        lost_by = {
            "overwritten": set(chosen),
            "cut": {a for a in addresses if min(key_pages[a]) >= cut_page},
        }
        kept_by = {
            "overwritten": {a for a in addresses if not key_pages[a] & damaged_pages},
            "cut": {a for a in addresses if max(key_pages[a]) < cut_page},
        }
        for name, damage in variants.items():
            shutil.copytree(os.path.join(walletdir, "w"), os.path.join(walletdir, name))
            with open(os.path.join(walletdir, name, "wallet.dat"), "wb") as f:
                f.write(damage(data))

        # A sound copy: every record the file holds is read and kept, and
        # nothing is said to be lost.
        shutil.copytree(os.path.join(walletdir, "w"), os.path.join(walletdir, "sound"))
        tool_args = ("-regtest", f"-datadir={node.datadir}", "-wallet=sound")
        info = wallet_tool(self.binary, *tool_args, "info")
        held = int(re.search(r"^Records: (\d+)$", info.stdout, re.M).group(1))
        result = wallet_tool(self.binary, *tool_args, "salvage")
        check(result.returncode == 0 and
              f": kept {held} of the {held} records the Berkeley DB library read\n" in
              result.stdout and f"hold {held} records; the library read {held}\n" in
              result.stdout and "Warning" not in result.stdout, f"{held}: {result!r}")

        for name in variants:
            path = os.path.join(walletdir, name, "wallet.dat")
            error = expect_error(lambda: rpc.loadwallet(name), -4)
            check(f'"{path}" corrupt. Try using the wallet tool tarnvale-wallet to salvage or '
                  "restoring a backup." in error.message, f"{name}: {error.message}")
            info = wallet_tool(self.binary, "-regtest", f"-datadir={node.datadir}",
                               f"-wallet={name}", "info")
            check(info.returncode == 3 and "is damaged" in info.stderr, f"{name}: {info!r}")

            damaged_hash = sha256_of(path)
            result = wallet_tool(self.binary, "-regtest", f"-datadir={node.datadir}",
                                 f"-wallet={name}", "salvage")
            check(result.returncode == 0 and result.stdout.startswith(f"Salvaged {path}: kept "),
                  f"{name}: {result!r}")
            backups = [f for f in os.listdir(os.path.dirname(path)) if f.endswith(".bak")]
            check(len(backups) == 1 and backups[0].startswith("wallet.dat.") and
                  f"kept as {os.path.join(os.path.dirname(path), backups[0])}" in result.stdout,
                  f"{name}: {backups} {result!r}")
            check(sha256_of(os.path.join(os.path.dirname(path), backups[0])) == damaged_hash,
                  f"{name}: the backup is not the damaged file")
            # How much of the file was read, by its pages, and the warning
            # that lost keys take their coins with them.
            pages = len(data) // PAGE
            missing = pages - cut_page if name == "cut" else 0
            check(re.search(rf"The file: {pages} pages of {PAGE} bytes by its header; "
                            rf"{missing} missing \(cut off\), \d+ damaged", result.stdout),
                  f"{name}: {result.stdout}")
            if name == "overwritten":
                damaged = int(re.search(r"(\d+) damaged", result.stdout).group(1))
                check(damaged >= len(damaged_pages), f"{name}: {result.stdout}")
            check("Warning: a large part of the file could not be read" in result.stdout and
                  "no rescan finds the coins they hold" in result.stdout,
                  f"{name}: {result.stdout}")
            check(re.search(r"^Kept: .*\bkey \d+", result.stdout, re.M),
                  f"{name}: {result.stdout}")

            rpc.loadwallet(name)
            salvaged = rpc.wallet(name)
            if name == "overwritten":
                # Its HD seed is lost: no MWEB address, for that reason,
                # keypoolrefill or not.
                for _ in range(2):
                    expect_error(lambda: salvaged.getnewaddress("", "mweb"), -12,
                                 "Error: This wallet cannot make MWEB addresses: it has no HD "
                                 "seed to derive them from")
                    salvaged.keypoolrefill()
            lost, kept = lost_by[name], kept_by[name]
            check(lost and kept, f"{name}: lost {lost}, kept {kept}")
            mine = {a for a in addresses if salvaged.getaddressinfo(a)["ismine"]}
            check(kept <= mine and not lost & mine, f"{name}: mine {mine}, lost {lost}")
            for address in mine:
                signature = salvaged.signmessage(address, MESSAGE)
                check(rpc.verifymessage(address, signature, MESSAGE), f"{name}: {address}")
            salvaged.rescanblockchain()
            expected = round(sum(amounts[a] for a in mine), 8)
            check(salvaged.getbalance() == expected,
                  f"{name}: balance {salvaged.getbalance()} after the rescan, {expected} expected")

        for client in self.closing:
            client.close()
        check(node.stop().returncode == 0, "stopped")


if __name__ == "__main__":
    WalletToolSalvageTest().main()
