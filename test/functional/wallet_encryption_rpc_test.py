#!/usr/bin/env python3
"""Wallet encryption and timed unlocking on a real node: encryptwallet's
reply and the lock after it, no plain secret left in the wallet's files, a
restart after kill -9, the relock timer (expiry, replacement, the cap, a
wallet unloaded while it waits), passphrase changes, sethdseed and
keypoolrefill with each error code and text, passphrases holding NUL, and no
passphrase or seed in debug.log under -debug=1."""

import os
import time

from test_framework.address import REGTEST
from test_framework.node import Test, check, wait_until
from test_framework.rpc import expect_error

PASS = "correct horse battery"
NEW_PASS = "staple of the mountain"
MADE_PASS = "made with a passphrase"
ENCRYPTED_REPLY = ("wallet encrypted; The keypool has been flushed and a new HD seed was "
                   "generated (if you are using HD). You need to make a new backup.")
LOCKED = "Error: Please enter the wallet passphrase with walletpassphrase first."
INCORRECT = "Error: The wallet passphrase entered was incorrect."
EMPTY = "passphrase can not be empty"
NUL = "Passphrase must not contain a NUL character"
# The seed the wallet holds before encryption: its raw bytes must not stay
# in any file of the wallet afterwards.
SEED_SECRET = int.from_bytes(bytes.fromhex("5eed" * 16), "big")
OTHER_SECRET = int.from_bytes(bytes.fromhex("0ddba11" + "0" * 57), "big")


def unencrypted(command):
    return f"Error: running with an unencrypted wallet, but {command} was called."


class WalletEncryptionRpcTest(Test):
    time_limit = 240

    def files_holding(self, wallet_dir, needle):
        found = []
        for root, _, files in os.walk(wallet_dir):
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    if needle in f.read():
                        found.append(os.path.relpath(path, wallet_dir))
        return found

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=20", "-debug=1"))
        rpc = self.track(node.start_with_rpc())
        wallet_dir = os.path.join(node.datadir, "regtest", "wallets", "enc")

        # Commands of an encrypted wallet on a plain one, and the reverse.
        rpc.createwallet("plain")
        plain = rpc.wallet("plain")
        for method, args in [("walletpassphrase", [PASS, 10]), ("walletlock", []),
                             ("walletpassphrasechange", [PASS, NEW_PASS])]:
            expect_error(lambda: plain.call(method, *args), -15, unencrypted(method))
        check("unlocked_until" not in plain.getwalletinfo(), "unlocked_until when plain")
        rpc.createwallet(wallet_name="watch", disable_private_keys=True)
        watch = rpc.wallet("watch")
        for method, args, code, message in [
            ("encryptwallet", [PASS], -16,
             "Error: wallet does not contain private keys, nothing to encrypt."),
            ("sethdseed", [], -4, "Cannot set a HD seed to a wallet with private keys disabled"),
            ("keypoolrefill", [], -4, "Error: Private keys are disabled for this wallet"),
        ]:
            expect_error(lambda: watch.call(method, *args), code, message)
        # Refused before the passphrase is read.
        expect_error(lambda: watch.encryptwallet(5), -16,
                     "Error: wallet does not contain private keys, nothing to encrypt.")
        for args, message in [([""], EMPTY), (["a\u0000b"], NUL)]:
            expect_error(lambda: plain.encryptwallet(*args), -8, message)
        expect_error(lambda: rpc.createwallet(wallet_name="nul", passphrase="x\u0000y"), -8, NUL)
        check("nul" not in rpc.listwallets(), "a wallet made with a NUL passphrase")

        # Made encrypted: locked with keys ready, or blank without a seed.
        check(rpc.createwallet(wallet_name="made", passphrase=MADE_PASS) ==
              {"name": "made", "warning": ""}, "createwallet with a passphrase")
        info = rpc.wallet("made").getwalletinfo()
        check(info["unlocked_until"] == 0 and info["keypoolsize"] == 20 and "hdseedid" in info,
              f"{info}")
        expect_error(rpc.wallet("made").keypoolrefill, -13, LOCKED)
        rpc.wallet("made").walletpassphrase(MADE_PASS, 30)
        rpc.wallet("made").walletlock()
        rpc.createwallet(wallet_name="blankenc", blank=True, passphrase=MADE_PASS)
        info = rpc.wallet("blankenc").getwalletinfo()
        check("hdseedid" not in info and info["keypoolsize"] == 0 and info["unlocked_until"] == 0,
              f"{info}")

        # A known seed, then encryption: the reply, locked, the old secret
        # gone from every file of the wallet.
        rpc.createwallet("enc")
        enc = rpc.wallet("enc")
        seed_wif = REGTEST.wif(SEED_SECRET)
        enc.sethdseed(True, seed_wif)
        seed_bytes = SEED_SECRET.to_bytes(32, "big")
        enc.unloadwallet()
        check(self.files_holding(wallet_dir, seed_bytes), "the seed is not in the plain wallet")
        rpc.loadwallet("enc")
        check(enc.encryptwallet(PASS) == ENCRYPTED_REPLY, "encryptwallet reply")
        info = enc.getwalletinfo()
        check(info["unlocked_until"] == 0, f"{info}")
        expect_error(lambda: enc.encryptwallet(PASS), -15,
                     "Error: running with an encrypted wallet, but encryptwallet was called.")
        expect_error(enc.keypoolrefill, -13, LOCKED)
        expect_error(lambda: enc.sethdseed(), -13, LOCKED)
        enc.unloadwallet()
        found = self.files_holding(wallet_dir, seed_bytes)
        check(found == [], f"the old seed's secret is still in {found}")

        # Killed and restarted: the passphrase still decides.
        rpc.loadwallet("enc", True)
        node.kill()
        rpc.close()
        rpc = self.track(node.start_with_rpc())
        enc = rpc.wallet("enc")
        for args, code, message in [
            ([PASS + "x", 10], -14, INCORRECT),
            (["", 10], -8, EMPTY),
            (["", -1], -8, "Timeout cannot be negative."),
            ([PASS, "10"], -1, "JSON value is not an integer as expected"),
        ]:
            expect_error(lambda: enc.walletpassphrase(*args), code, message)
        error = expect_error(lambda: enc.walletpassphrase(PASS), -1)
        check(error.message == rpc.help("walletpassphrase"), "walletpassphrase without timeout")
        # New passphrases holding NUL are refused; an old one still reads up
        # to its NUL.
        expect_error(lambda: enc.walletpassphrasechange(PASS, "new\u0000"), -8, NUL)

        # Timed relock: 2 seconds, then locked and "unlocked_until" 0.
        check(enc.walletpassphrase(PASS + "\u0000ignored", 2) is None, "walletpassphrase")
        unlocked = time.monotonic()
        until = enc.getwalletinfo()["unlocked_until"]
        check(abs(until - (time.time() + 2)) < 5, f"unlocked_until {until}")
        # Polled: on a loaded machine the timer runs late, never early.
        wait_until(lambda: enc.getwalletinfo()["unlocked_until"] == 0, "not relocked", timeout=30)
        check(time.monotonic() - unlocked > 1, "relocked before its time")
        expect_error(enc.keypoolrefill, -13, LOCKED)
        # What an unlocked wallet does, under an unlock long enough for a
        # loaded machine; locked again, it refuses.
        enc.walletpassphrase(PASS, 600)
        enc.keypoolrefill(25)
        check(enc.getwalletinfo()["keypoolsize"] == 25, "keypoolrefill 25")
        legacy = enc.getnewaddress("", "legacy")
        check(len(enc.signmessage(legacy, "m")) == 88, "signmessage while unlocked")
        enc.walletlock()
        expect_error(enc.keypoolrefill, -13, LOCKED)
        expect_error(lambda: enc.signmessage(legacy, "m"), -13, LOCKED)

        # A timeout of 0 relocks at once.
        enc.walletpassphrase(PASS, 0)
        wait_until(lambda: enc.getwalletinfo()["unlocked_until"] == 0, "no relock", timeout=10)
        expect_error(enc.keypoolrefill, -13, LOCKED)

        # A later unlock replaces the pending one: 600, then 1. The wallet
        # reports the second's time, and relocks about 1 s later (polled, with
        # room for a loaded machine, yet far from 600 s and never early).
        enc.walletpassphrase(PASS, 600)
        started = time.monotonic()
        enc.walletpassphrase(PASS, 1)
        until = enc.getwalletinfo()["unlocked_until"]
        check(abs(until - (time.time() + 1)) < 3, f"unlocked_until {until}: not the 1 s unlock")
        wait_until(lambda: enc.getwalletinfo()["unlocked_until"] == 0, "no relock", timeout=30)
        elapsed = time.monotonic() - started
        check(0.9 < elapsed < 10, f"relocked after {elapsed:.1f} s, not about 1 s")
        # And an earlier lock does not shorten a later unlock.
        enc.walletpassphrase(PASS, 1)
        enc.walletlock()
        enc.walletpassphrase(PASS, 600)
        time.sleep(2)
        check(enc.getwalletinfo()["unlocked_until"] > time.time() + 500, "locked by an old timer")
        # The cap.
        enc.walletpassphrase(PASS, 200000000)
        until = enc.getwalletinfo()["unlocked_until"]
        check(abs(until - (time.time() + 100000000)) < 5, f"capped unlocked_until {until}")
        enc.walletlock()
        check(enc.getwalletinfo()["unlocked_until"] == 0, "walletlock")

        # Unloaded while its relock waits: nothing breaks, reloaded locked.
        enc.walletpassphrase(PASS, 1)
        enc.unloadwallet()
        time.sleep(2)
        rpc.uptime()
        rpc.loadwallet("enc")
        check(enc.getwalletinfo()["unlocked_until"] == 0, "reloaded unlocked")
        expect_error(enc.keypoolrefill, -13, LOCKED)

        # Changing the passphrase keeps the lock state.
        for args, code, message in [([PASS + "x", NEW_PASS], -14, INCORRECT),
                                    (["", NEW_PASS], -8, EMPTY), ([PASS, ""], -8, EMPTY)]:
            expect_error(lambda: enc.walletpassphrasechange(*args), code, message)
        enc.walletpassphrasechange(PASS, NEW_PASS)
        check(enc.getwalletinfo()["unlocked_until"] == 0, "unlocked by a change")
        expect_error(lambda: enc.walletpassphrase(PASS, 10), -14, INCORRECT)
        enc.walletpassphrase(NEW_PASS, 600)
        enc.walletpassphrasechange(NEW_PASS, PASS)
        check(enc.getwalletinfo()["unlocked_until"] > 0, "locked by a change")

        # sethdseed and keypoolrefill, unlocked.
        seed_id = enc.getwalletinfo()["hdseedid"]
        for args, code, message in [
            ([True, "notakey"], -5, "Invalid private key"),
            ([True, seed_wif], -5,
             "Already have this key (either as an HD seed or as a loose private key)"),
            ([True, REGTEST.wif(SEED_SECRET, compressed=False)], -5,
             "Already have this key (either as an HD seed or as a loose private key)"),
            (["yes"], -1, "JSON value is not a boolean as expected"),
        ]:
            expect_error(lambda: enc.sethdseed(*args), code, message)
        enc.sethdseed(False, REGTEST.wif(OTHER_SECRET))
        check(enc.getwalletinfo()["hdseedid"] != seed_id, "sethdseed kept the seed")
        enc.sethdseed()
        for args, code, message in [([-1], -8, "Invalid parameter, expected valid size."),
                                    (["x"], -1, "JSON value is not an integer as expected")]:
            expect_error(lambda: enc.keypoolrefill(*args), code, message)
        enc.keypoolrefill(0)
        enc.keypoolrefill(30)
        info = enc.getwalletinfo()
        check((info["keypoolsize"], info["keypoolsize_hd_internal"]) == (30, 30), f"{info}")
        enc.walletlock()
        expect_error(lambda: enc.keypoolrefill(-1), -8, "Invalid parameter, expected valid size.")
        expect_error(lambda: enc.keypoolrefill(10), -13, LOCKED)

        # Nothing secret in the log.
        rpc.close()
        node.stop()
        log = node.read_log(whole=True)
        for secret in [PASS, NEW_PASS, MADE_PASS, seed_wif, REGTEST.wif(OTHER_SECRET), seed_bytes.hex(),
                       OTHER_SECRET.to_bytes(32, "big").hex()]:
            check(secret not in log, f"debug.log holds {secret!r}")
        check("walletpassphrase" in log, "the calls were not logged at all")


if __name__ == "__main__":
    WalletEncryptionRpcTest().main()
