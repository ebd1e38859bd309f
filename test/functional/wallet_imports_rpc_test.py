#!/usr/bin/env python3
"""The wallet's key and watch-only imports on a real regtest node: a key
moved between wallets with importprivkey and dumpprivkey; a wallet without
private keys watching another wallet's address, public key and script with
the same balance; abortrescan stopping a long rescan; pruned funds imported
with their proof and removed again; and every refusal with its code and
text."""

import threading
import time

from test_framework import base58
from test_framework.blocktools import OP_TRUE_DESCRIPTOR
from test_framework.node import Test, check
from test_framework.rpc import RpcError, expect_error
from test_framework.wallet_funding import COIN, pay_from_coinbase



class WalletImportsRpcTest(Test):
    time_limit = 300

    def run_test(self):
        self.node_ = self.node(extra_args=("-regtest", "-keypool=5", "-debug=1", "-listen=0"))
        self.rpc = self.track(self.node_.start_with_rpc())
        rpc = self.rpc
        for name in ("a", "b"):
            rpc.createwallet(name)
        rpc.createwallet("watch", True)
        self.a, self.b, self.watch = (rpc.wallet(n) for n in ("a", "b", "watch"))
        rpc.generatetodescriptor(120, OP_TRUE_DESCRIPTOR)
        self.next_coinbase = 1
        self.secrets = []

        self.key_moves()
        self.watch_only()
        self.pruned_funds()
        self.abort_rescan()
        log = self.node_.read_log(whole=True)
        for secret in self.secrets:
            check(secret not in log, "a private key reached debug.log")
        self.rpc.close()
        self.node_.stop()

    def pay(self, address, value):
        """A confirmed payment from the next unused coinbase, seen by every
        wallet (they hear of blocks through a queue: a key imported without
        a rescan before its wallet heard of the block would find the coins
        all the same)."""
        self.next_coinbase += 1
        paid = pay_from_coinbase(self.rpc, self.next_coinbase - 1, address, value)
        self.rpc.syncwithvalidationinterfacequeue()
        return paid

    def key_moves(self):
        a, b = self.a, self.b
        address = a.getnewaddress("", "bech32")
        self.pay(address, 3 * COIN)
        key = a.dumpprivkey(address)
        self.secrets.append(key)
        check(b.importprivkey(key, "moved", False) is None, "importprivkey answers null")
        check(b.dumpprivkey(address) == key, "the same key, the same compressed flag")
        check(b.getaddressinfo(address)["ismine"], "b owns the address")
        # Every destination of the key is labelled: key hash, both witness
        # forms and its stealth address.
        labelled = b.getaddressesbylabel("moved")
        check(address in labelled and len(labelled) == 4 and
              any(a.startswith("tmweb") for a in labelled), f"{labelled}")
        check(b.getbalance() == 0, "no rescan, no coins yet")
        # Again with a rescan: the payment is found; the label stays without
        # a "label" argument.
        b.importprivkey(key)
        check(b.getbalance() == 3, f"after the rescan: {b.getbalance()}")
        check(b.getaddressinfo(address)["labels"] == ["moved"], "the label was replaced")
        b.importprivkey(key, "", False)
        check(b.getaddressinfo(address)["labels"] == [""], "an explicit empty label clears it")

        script_address = b.addmultisigaddress(1, [b.getaddressinfo(address)["pubkey"]])["address"]
        mainnet = base58.encode_check(b"\x80" + bytes(range(1, 33)) + b"\x01")
        for call, code, message in [
            (lambda: b.importprivkey("not a key"), -5, "Invalid private key encoding"),
            (lambda: b.importprivkey(mainnet), -5, "Invalid private key encoding"),
            (lambda: b.importprivkey(key, 5), -1, None),
            (lambda: self.watch.importprivkey(key), -4,
             "Cannot import private keys to a wallet with private keys disabled"),
            (lambda: b.dumpprivkey("nonsense"), -5, "Invalid Tarnvale address"),
            (lambda: b.dumpprivkey(script_address), -3, "Address does not refer to a key"),
        ]:
            expect_error(call, code, message)
        other = b.getnewaddress()
        expect_error(lambda: a.dumpprivkey(other), -4, f"Private key for address {other} is not known")

    def watch_only(self):
        a, watch = self.a, self.watch
        by_address = a.getnewaddress("", "legacy")
        by_pubkey = a.getnewaddress("", "bech32")
        by_script = a.getnewaddress("", "legacy")
        script_hex = a.getaddressinfo(by_script)["scriptPubKey"]
        watch.importaddress(by_address, "watched", False)
        watch.importpubkey(a.getaddressinfo(by_pubkey)["pubkey"], "", False)
        watch.importaddress(script_hex, "", False)
        before = a.getbalance()
        for address, value in ((by_address, COIN), (by_pubkey, 2 * COIN), (by_script, 4 * COIN)):
            self.pay(address, value)
        check(a.getbalance() - before == 7, f"{a.getbalance()} after {before}")
        check(watch.getbalance() == 7, f"the watch-only wallet sees {watch.getbalance()}")
        info = watch.getaddressinfo(by_pubkey)
        check(info["iswatchonly"] and info["solvable"] and not info["ismine"], f"{info}")
        check(watch.getaddressesbylabel("watched") == {by_address: {"purpose": "receive"}},
              "the label of importaddress")
        # With a rescan the wallet finds earlier payments too.
        late = a.getnewaddress("", "bech32")
        self.pay(late, 5 * COIN)
        watch.importaddress(late)
        check(watch.getbalance() == 12, f"after the rescan: {watch.getbalance()}")

        for call, code, message in [
            (lambda: watch.importaddress(by_address, "", False, True), -5,
             "Cannot use the p2sh flag with an address - use a script instead"),
            (lambda: watch.importaddress("abc", "", False), -5,
             "Invalid Tarnvale address or script"),
            (lambda: watch.importaddress("zz", "", False), -5,
             "Invalid Tarnvale address or script"),
            (lambda: watch.importpubkey("abc", "", False), -5, "Pubkey must be a hex string"),
            (lambda: watch.importpubkey("04" + "00" * 32, "", False), -5,
             "Pubkey is not a valid public key"),
            (lambda: watch.importpubkey("05" + "11" * 32, "", False), -5,
             "Pubkey is not a valid public key"),
            (lambda: watch.importaddress(late, 7), -1, None),
        ]:
            expect_error(call, code, message)

    def pruned_funds(self):
        self.rpc.createwallet("p")
        p = self.rpc.wallet("p")
        address = p.getnewaddress()
        raw, txid, block = self.pay(address, 6 * COIN)
        # The wallet saw the payment: drop it first, then bring it back by
        # its proof.
        check(p.getbalance() == 6, "paid")
        check(p.removeprunedfunds(txid) is None, "removeprunedfunds answers null")
        check(p.getbalance() == 0, "removed")
        expect_error(lambda: p.removeprunedfunds(txid), -8, "Transaction does not exist in wallet.")
        expect_error(lambda: p.removeprunedfunds("ab" * 31 + "a"), -8)
        proof = self.rpc.gettxoutproof([txid], block)
        check(p.importprunedfunds(raw, proof) is None, "importprunedfunds answers null")
        check(p.getbalance() == 6, f"imported: {p.getbalance()}")
        check(p.importprunedfunds(raw, proof) is None, "a second import")

        flipped = bytearray(bytes.fromhex(proof))
        flipped[36] ^= 1
        other_raw, other_txid, other_block = self.pay(self.b.getnewaddress(), COIN)
        other_proof = self.rpc.gettxoutproof([other_txid], other_block)
        # importprunedfunds does not wait for the wallet to see the newest
        # block; getbalance does.
        check(p.getbalance() == 6, "the wallet caught up")
        for args, code, message in [
            ((raw, flipped.hex()), -5, "Something wrong with merkleblock"),
            ((raw, other_proof), -5, "Transaction given doesn't exist in proof"),
            ((other_raw, other_proof), -5,
             "No addresses in wallet correspond to included transaction"),
            (("00", proof), -22, "TX decode failed. Make sure the tx has at least one input."),
            ((raw, "zz"), -8, None),
            ((raw, proof[:100]), -1, None),
        ]:
            expect_error(lambda: p.importprunedfunds(*args), code, message)
        check(p.getbalance() == 6, "a refused import changes nothing")
        p.removeprunedfunds(txid)
        check(p.getbalance() == 0, "removed again")

    def abort_rescan(self):
        """A rescan over 3000 blocks, stopped from a second client."""
        rpc = self.rpc
        check(self.b.abortrescan() is False, "no rescan runs")
        # In batches: one call making them all can outlast the client's
        # timeout on a loaded machine.
        while rpc.getblockcount() < 3000:
            rpc.generatetodescriptor(min(250, 3000 - rpc.getblockcount()), OP_TRUE_DESCRIPTOR)
        address = self.a.getnewaddress()
        key = self.a.dumpprivkey(address)
        self.secrets.append(key)
        aborted = False
        for attempt in range(5):
            outcome = {}
            importer = self.node_.rpc(rpc.port, timeout=120)

            def run():
                try:
                    importer.wallet("b").importprivkey(key)
                    outcome["result"] = None
                except RpcError as e:
                    outcome["error"] = e

            thread = threading.Thread(target=run)
            thread.start()
            stopped = False
            # An abort before the scan has begun is cleared by its start:
            # give the import a moment to reach it.
            time.sleep(0.02 * attempt)
            while thread.is_alive() and not stopped:
                stopped = self.b.abortrescan()
            thread.join()
            importer.close()
            if stopped and "error" in outcome:
                error = outcome.get("error")
                check(error is not None and error.code == -1 and
                      error.message == "Rescan aborted by user.", f"{outcome}")
                aborted = True
                break
        check(aborted, "no rescan was caught running")
        check(self.b.dumpprivkey(address) == key, "the aborted import kept its key")
        check(self.b.abortrescan() is False, "nothing runs after the abort")


if __name__ == "__main__":
    WalletImportsRpcTest().main()
