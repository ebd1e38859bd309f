#!/usr/bin/env python3
"""Secrets do not outlive their requests in the node's memory. The writable
memory of the running node (its heap, stacks and anonymous maps, read
through /proc/<pid>/mem), freed buffers included, holds after dumpwallet
none of the dump's private keys (WIF) nor its extended private master key,
also once importwallet has read the dump back; and after createwallet,
walletpassphrase, walletpassphrasechange and encryptwallet (positional,
named, in a batch, with the body sent in pieces on a kept-alive connection,
and through the old reading of a surrogate pair) and importprivkey, none of
their passphrases nor the imported key; and once a Berkeley DB wallet is
encrypted and locked, none of the private keys it held before, as their raw
32 bytes in any layout (the database library's pages, its log, a record's
bytes). Skipped where this process may not read the node's memory.

And no heap block the node frees holds a raw private key that was imported
into or read by it, from getdescriptorinfo and importdescriptors of texts
with extended and WIF private keys (into SQLite descriptor wallets), through
encryptwallet of such a wallet, to the node's stop: a watch loaded into the
node (LD_PRELOAD, test/lib/freed_block_preload.c) searches every block it
frees, which a look at its memory misses once malloc has handed a block out
again. Skipped on nodes built with a sanitizer, whose runtime wraps free."""

import json
import os
import re
import secrets
import socket
import time

from test_framework import base58
from test_framework.address import REGTEST
from test_framework.descriptors import descsum_create
from test_framework.secp256k1 import N
from test_framework.node import Test, TestSkipped, check, create_wallet_file, sanitized
from test_framework.rpc import basic_auth, read_cookie

# Runs of Base58 characters; the keys' texts are looked for inside them.
BASE58_RUN = re.compile(rb"[1-9A-HJ-NP-Za-km-z]{24,}")
# A freed heap block's first 16 bytes hold the allocator's links: a text at
# the start of a block is still found by its tail.
TAIL = 24


BASE58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"


def passphrase():
    """A passphrase of Base58 characters, found as the keys are."""
    return "".join(secrets.choice(BASE58) for _ in range(40))


def writable_regions(pid):
    with open(f"/proc/{pid}/maps") as maps:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            name = fields[5] if len(fields) > 5 else ""
            if fields[1].startswith("rw") and name not in ("[vvar]", "[vsyscall]"):
                yield start, end


# Regions are read in pieces of this size, each overlapping the next by
# more than a tail, so that a tail across two pieces is whole in one.
PIECE = 64 << 20
OVERLAP = 4096
# The address sanitizer's shadow of all memory is one writable map of many
# terabytes, nearly all of it never touched: a node built with it is read
# without maps that large. No map of the node's own comes near.
SHADOW_SIZE = 1 << 36


def memory_pieces(pid, sanitized_node):
    """The writable memory of process `pid`, in overlapping pieces."""
    with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for start, end in writable_regions(pid):
            if sanitized_node and end - start > SHADOW_SIZE:
                continue
            for piece in range(start, end, PIECE):
                try:
                    mem.seek(piece)
                    data = mem.read(min(PIECE + OVERLAP, end - piece))
                except (OSError, ValueError, OverflowError):
                    continue
                yield data


def secrets_in_memory(pid, secrets, sanitized_node):
    """The secrets (texts) of which a tail of TAIL characters is found in the
    writable memory of process `pid`."""
    tails = {}
    for secret in secrets:
        tails[secret[-TAIL:].encode()] = secret
    found = set()
    for data in memory_pieces(pid, sanitized_node):
        for match in BASE58_RUN.finditer(data):
            run = match.group()
            for i in range(len(run) - TAIL + 1):
                secret = tails.get(run[i:i + TAIL])
                if secret is not None:
                    found.add(secret)
    return found


# A word of 8 bytes, as memory is read in aligned words.
WORD = 8


def raw_keys_in_memory(pid, keys, sanitized_node):
    """The keys (bytes, at least 3 words long) found whole anywhere in the
    writable memory of process `pid`. Wherever a key lies, some aligned
    word of memory is a word of it at one of its offsets: memory is looked
    up a word at a time, and only the keys of words that match are looked
    for byte by byte."""
    by_word = {}
    for key in keys:
        assert len(key) >= 3 * WORD
        for i in range(len(key) - WORD + 1):
            by_word.setdefault(key[i:i + WORD], set()).add(key)
    wanted = {int.from_bytes(word, "little"): held for word, held in by_word.items()}
    found = set()
    for data in memory_pieces(pid, sanitized_node):
        whole = len(data) - len(data) % WORD
        for word in wanted.keys() & set(memoryview(data)[:whole].cast("Q")):
            found.update(key for key in wanted[word] if key in data)
    return found


def dumped_keys(rpc_wallet, path):
    """The raw private keys of a wallet's dump: those of its WIF lines, then
    that of its extended private master key (which the wallet derives from
    its seed when it needs it)."""
    rpc_wallet.dumpwallet(path)
    with open(path) as f:
        text = f.read()
    os.remove(path)
    wifs = re.findall(r"^(c[1-9A-HJ-NP-Za-km-z]{51}) ", text, re.M)
    master = re.search(r"^# extended private masterkey: (\S+)$", text, re.M).group(1)
    # A WIF: version byte, 32 bytes of key, the compression flag. An
    # extended key ends with a zero byte and the key's 32.
    return [base58.decode_check(wif)[1:33] for wif in wifs] + [base58.decode_check(master)[-32:]]


# The version bytes of a regtest extended private key.
REGTEST_EXTENDED_PRIVATE = bytes.fromhex("02378192")
# The watch of the blocks a node frees, beside tarnvaled.
FREED_BLOCK_PRELOAD = "freed_block_preload.so"


def private_key():
    """A raw private key: 32 random bytes that are a valid secret."""
    while True:
        key = os.urandom(32)
        if 0 < int.from_bytes(key, "big") < N:
            return key


def extended_private_text(key):
    """A regtest extended private master key of `key` and a random chain code."""
    return base58.encode_check(REGTEST_EXTENDED_PRIVATE + bytes(9) + os.urandom(32) + b"\0" + key)


class WalletSecretMemoryTest(Test):
    time_limit = 180

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=200"))
        rpc = self.track(node.start_with_rpc())
        pid = node.process.pid
        try:
            with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
                mem.seek(next(writable_regions(pid))[0])
                mem.read(1)
        except OSError as e:
            raise TestSkipped(f"the node's memory cannot be read here: {e}")
        self.shadow = sanitized(self.binary)

        rpc.createwallet("w")
        w = rpc.wallet("w")
        w.getnewaddress("a label", "bech32")
        path = os.path.join(self.tmpdir, "dump.txt")
        w.dumpwallet(path)
        with open(path) as f:
            text = f.read()
        keys = [line.split(" ")[0] for line in text.splitlines()
                if re.match(r"^c[1-9A-HJ-NP-Za-km-z]{51} ", line)]
        master = re.search(r"^# extended private masterkey: (\S+)$", text, re.M).group(1)
        # The seed and both pools of 200.
        check(len(keys) > 400, f"{len(keys)} key lines")
        found = secrets_in_memory(pid, keys + [master], self.shadow)
        check(not found, f"{len(found)} of the {len(keys) + 1} key texts of the dump are still "
              f"in the node's memory")
        # Read back by importwallet: still none.
        rpc.createwallet("restored", False, True)
        rpc.wallet("restored").importwallet(path)
        found = secrets_in_memory(pid, keys + [master], self.shadow)
        check(not found, f"{len(found)} key texts are in the node's memory after importwallet")
        self.passphrases_and_imports(rpc, pid)
        rpc.close()
        node.stop()
        self.descriptor_keys_in_freed_blocks()

    def passphrases_and_imports(self, rpc, pid):
        names = ["created", "unlock", "changed", "named", "batch", "encrypted"]
        words = {name: passphrase() for name in names}
        imported = REGTEST.wif(int.from_bytes(os.urandom(31), "big") + 1)
        rpc.createwallet("enc", False, False, words["created"])
        enc = rpc.wallet("enc")
        enc.walletpassphrase(words["created"], 600)
        enc.walletpassphrasechange(words["created"], words["changed"])
        enc.walletlock()
        enc.call("walletpassphrase", passphrase=words["changed"], timeout=600)
        enc.call("walletpassphrasechange", oldpassphrase=words["changed"],
                 newpassphrase=words["named"])
        replies = enc.batch([("walletpassphrasechange", [words["named"], words["batch"]]),
                             ("walletpassphrase", [words["batch"], 600])])
        check(all(reply["error"] is None for reply in replies), f"{replies}")
        enc.walletlock()
        words["pieces"] = passphrase()
        self.change_in_pieces(rpc, words["batch"], words["pieces"])
        # A wallet encrypted through the reading that joined surrogate pairs
        # by OR, opened and changed with the escaped request: its texts of
        # either reading go too.
        words["pair head"], words["pair tail"], words["from pair"] = (passphrase(), passphrase(),
                                                                      passphrase())
        rpc.createwallet("oldpair", False, False,
                         words["pair head"] + "\U00010000" + words["pair tail"])
        oldpair = rpc.wallet("oldpair")
        escaped = words["pair head"] + "\U00020000" + words["pair tail"]
        oldpair.walletpassphrase(escaped, 600)
        oldpair.walletpassphrasechange(escaped, words["from pair"])
        oldpair.walletlock()
        del words["unlock"]
        rpc.createwallet("plain")
        plain = rpc.wallet("plain")
        check(plain.getwalletinfo()["format"] == "bdb", "the wallet is not a Berkeley DB one")
        plain.importprivkey(imported, "", False)
        # The seed, both pools of 200 and the imported key.
        keys = dumped_keys(plain, os.path.join(self.tmpdir, "plain.txt"))
        check(len(keys) > 400, f"{len(keys)} keys in the dump")
        # Seen while the wallet holds them: the look-up finds them.
        held = keys[:-1]
        found = raw_keys_in_memory(pid, held, self.shadow)
        check(len(found) == len(held), f"{len(found)} of {len(held)} keys found before encryption")
        plain.encryptwallet(words["encrypted"])
        plain.walletlock()
        texts = list(words.values()) + [imported]
        found = secrets_in_memory(pid, texts, self.shadow)
        named = [name for name, word in words.items() if word in found]
        if imported in found:
            named.append("the imported key")
        check(not found, f"still in the node's memory: {', '.join(named)}")
        found = raw_keys_in_memory(pid, keys, self.shadow)
        check(not found, f"{len(found)} of the {len(keys)} private keys of the wallet before "
              f"encryption are still in the node's memory")

    def descriptor_keys_in_freed_blocks(self):
        preload = os.path.join(os.path.dirname(self.binary), FREED_BLOCK_PRELOAD)
        if sanitized(self.binary) or self.thread_sanitized:
            self.skip_case("the freed-block watch: the node's sanitizer wraps free")
            return
        check(os.path.exists(preload), f"no {preload}")
        # The watch must see: a wallet's name is in many blocks freed as they are.
        control = "watch-control-" + os.urandom(8).hex()
        keys = {"getdescriptorinfo": private_key(), "importdescriptors": private_key(),
                "WIF": private_key(), "encryptwallet": private_key()}
        watched = [control.encode()] + list(keys.values())
        names = ["the control"] + [f"the {what} key" for what in keys]
        keys_file = os.path.join(self.tmpdir, "watched.txt")
        report = os.path.join(self.tmpdir, "freed.txt")
        with open(keys_file, "w") as f:
            f.write("".join(key.hex() + "\n" for key in watched))
        node = self.node(extra_args=("-regtest", "-listen=0"),
                         command_prefix=("env", f"LD_PRELOAD={preload}",
                                         f"TARNVALE_FREED_WATCH_KEYS={keys_file}",
                                         f"TARNVALE_FREED_WATCH_REPORT={report}"))
        # Blank descriptor wallets: the node makes none itself.
        walletdir = os.path.join(node.datadir, "regtest", "wallets")
        os.makedirs(walletdir)
        for name in (control, "encrypted"):
            create_wallet_file(self.binary, os.path.join(walletdir, name), "-descriptors", "-blank")
        rpc = self.track(node.start_with_rpc())

        def ranged(key, path):
            return descsum_create(f"wpkh({extended_private_text(key)}/{path}/*)")

        def found_so_far():
            try:
                with open(report) as f:
                    return {int(line.split()[0]) for line in f}
            except FileNotFoundError:
                return set()

        def imports(wallet, requests):
            replies = wallet.importdescriptors(requests)
            check(all(reply["success"] for reply in replies), f"{replies}")

        described = rpc.getdescriptorinfo(ranged(keys["getdescriptorinfo"], 0))
        check(described["hasprivatekeys"], f"{described}")
        steps = [("getdescriptorinfo", found_so_far())]
        rpc.loadwallet(control)
        imported = rpc.wallet(control)
        check(imported.getwalletinfo()["format"] == "sqlite", "not an SQLite wallet")
        wif = REGTEST.wif(int.from_bytes(keys["WIF"], "big"))
        imports(imported, [
            {"desc": ranged(keys["importdescriptors"], 1), "timestamp": "now", "range": [0, 4]},
            {"desc": descsum_create(f"pkh({wif})"), "timestamp": "now"}])
        steps.append(("importdescriptors", found_so_far()))
        rpc.loadwallet("encrypted")
        encrypted = rpc.wallet("encrypted")
        imports(encrypted, [{"desc": ranged(keys["encryptwallet"], 2), "timestamp": "now",
                             "range": [0, 4]}])
        steps.append(("importdescriptors into the wallet to encrypt", found_so_far()))
        encrypted.encryptwallet(passphrase())
        steps.append(("encryptwallet", found_so_far()))
        rpc.close()
        check(node.stop().returncode == 0, "the node did not stop cleanly")
        steps.append(("the stop", found_so_far()))

        check(0 in steps[-1][1], "the watch saw nothing: the control text was in no freed block")
        faults = []
        seen = {0}
        for name, by_then in steps:
            if by_then - seen:
                faults.append(f"by {name}: " + ", ".join(names[i] for i in sorted(by_then - seen)))
            seen |= by_then
        check(not faults, "freed blocks held raw private keys: " + "; ".join(faults))

    def change_in_pieces(self, rpc, old, new):
        """walletpassphrasechange on a kept-alive connection whose body comes
        in three writes, the last carrying the next call too: the server's
        buffers see the passphrases split and followed by more bytes."""
        body = json.dumps({"method": "walletpassphrasechange", "params": [old, new],
                           "id": 1}).encode()
        follow = json.dumps({"method": "getwalletinfo", "id": 2}).encode()
        auth = basic_auth(read_cookie(self.nodes[0].cookie_path()))

        def request(payload):
            return (f"POST /wallet/enc HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    f"Authorization: {auth}\r\nContent-Type: application/json\r\n"
                    f"Content-Length: {len(payload)}\r\n\r\n").encode() + payload

        first = request(body)
        cut = [len(first) - len(body) + len(body) // 3, len(first) - 10]
        with socket.create_connection(("127.0.0.1", rpc.port), timeout=60) as conn:
            conn.sendall(first[:cut[0]])
            time.sleep(0.2)
            conn.sendall(first[cut[0]:cut[1]])
            time.sleep(0.2)
            conn.sendall(first[cut[1]:] + request(follow))
            replies = b""
            while replies.count(b'"id":') < 2:
                data = conn.recv(65536)
                if not data:
                    break
                replies += data
        check(b'"error":null,"id":1' in replies and b'"id":2' in replies, f"{replies!r}")


if __name__ == "__main__":
    WalletSecretMemoryTest().main()
