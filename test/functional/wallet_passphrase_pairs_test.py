#!/usr/bin/env python3
"""Passphrases with characters beyond U+FFFF on a real node: set through a
client that escapes them as surrogate pairs (json.dumps does by default),
they unlock and change sent escaped, as raw UTF-8, by name and in a batch;
a wallet encrypted through the reading that joined the halves of a pair by
OR (the passphrase it read then) still unlocks and changes with the same
escaped request, keeping its lock state, while no other text opens it: not
the raw form, nor the raw form with the escaped one elsewhere in the request
(its id, "jsonrpc", another member, another parameter, an earlier member of
the same name, unread params, another call of the batch)."""

import json

from test_framework.node import Test, check
from test_framework.rpc import RpcError, expect_error

INCORRECT = "Error: The wallet passphrase entered was incorrect."
# U+20000 is "\ud840\udc00" escaped, U+10FFFF "\udbff\udfff"; the OR
# joining read them as U+10000 and U+FFFFF. U+1F600 reads alike either way.
PASS = "pass \U00020000 and \U0010FFFF \U0001F600"
OR_READ = "pass \U00010000 and \U000FFFFF \U0001F600"
NEW_PASS = "new \U00020000"


def unlocked(wallet):
    """Whether the wallet holds its keys: keypoolrefill needs them (the relock
    time alone outlives a lock)."""
    try:
        wallet.keypoolrefill()
        return True
    except RpcError as e:
        if e.code != -13:
            raise
        return False


class WalletPassphrasePairsTest(Test):
    time_limit = 180

    def send(self, endpoint, body):
        """Posts `body` as it is to the wallet's endpoint; the result, or
        raises the error as the client does."""
        status, _, data = self.rpc.raw(path=endpoint.path, body=body.encode("utf-8"))
        reply = json.loads(data)
        if reply["error"] is not None:
            raise RpcError(reply["error"]["code"], reply["error"]["message"], status)
        return reply["result"]

    def raw_call(self, endpoint, method, *params):
        """The call with its texts as raw UTF-8, nothing escaped."""
        return self.send(endpoint, json.dumps({"method": method, "params": list(params), "id": 1},
                                              ensure_ascii=False))

    def run_test(self):
        node = self.node(extra_args=("-regtest", "-listen=0", "-keypool=5"))
        rpc = self.rpc = self.track(node.start_with_rpc())

        # Set escaped, then every way of sending opens it: the character is
        # the one JSON means.
        rpc.createwallet("pairs")
        w = rpc.wallet("pairs")
        check('\\ud840\\udc00' in json.dumps(PASS), "the client does not escape the pair")
        w.encryptwallet(PASS)
        for how, unlock in [
            ("raw UTF-8", lambda: self.raw_call(w, "walletpassphrase", PASS, 60)),
            ("escaped", lambda: w.walletpassphrase(PASS, 60)),
            ("escaped, by name", lambda: w.walletpassphrase(passphrase=PASS, timeout=60)),
        ]:
            check(unlock() is None and unlocked(w), f"{how}: not unlocked")
            w.walletlock()
        # The text the OR joining gave is another passphrase.
        for sent in (lambda: w.walletpassphrase(OR_READ, 60),
                     lambda: self.raw_call(w, "walletpassphrase", OR_READ, 60)):
            expect_error(sent, -14, INCORRECT)
        self.raw_call(w, "walletpassphrasechange", PASS, NEW_PASS)
        w.walletpassphrase(NEW_PASS, 60)
        w.walletlock()

        # A wallet encrypted through the old reading holds OR_READ.
        rpc.createwallet("old")
        old = rpc.wallet("old")
        old.encryptwallet(OR_READ)
        check(old.walletpassphrase(PASS, 60) is None and unlocked(old), "escaped: not unlocked")
        old.walletlock()
        old.walletpassphrase(passphrase=PASS, timeout=60)
        old.walletlock()
        replies = old.batch([("getwalletinfo", []), ("walletpassphrase", [PASS, 60])])
        check(replies[1]["error"] is None and unlocked(old), f"in a batch: {replies}")
        old.walletlock()
        # Its own text still opens it; a wrong passphrase with a pair, or the
        # right one as raw UTF-8 (which the old reading read as it is), does
        # not.
        old.walletpassphrase(OR_READ, 60)
        old.walletlock()
        for sent in (lambda: old.walletpassphrase(PASS + "x", 60),
                     lambda: old.walletpassphrase("pass \U00020000", 60),
                     lambda: self.raw_call(old, "walletpassphrase", PASS, 60)):
            expect_error(sent, -14, INCORRECT)
            check(not unlocked(old), "unlocked by a wrong passphrase")
        # The old reading is of the passphrase's own text: sent raw, it does
        # not open however the request escapes the same text elsewhere.
        raw, escaped = json.dumps(PASS, ensure_ascii=False), json.dumps(PASS)
        call = '{"method":"walletpassphrase","params":[%s,60],"id":1}' % raw
        for where, body in [
            ("the id", '{"id":%s,"method":"walletpassphrase","params":[%s,60]}' % (escaped, raw)),
            ("jsonrpc", '{"jsonrpc":%s,"id":1,"method":"walletpassphrase","params":[%s,60]}'
             % (escaped, raw)),
            ("another member", call[:-1] + ',"x":%s}' % escaped),
            ("another parameter",
             '{"method":"walletpassphrasechange","params":[%s,%s],"id":1}' % (raw, escaped)),
            ("a named request's id",
             '{"id":%s,"method":"walletpassphrase","params":{"passphrase":%s,"timeout":60}}'
             % (escaped, raw)),
            ("the same name before it",
             '{"method":"walletpassphrase","params":{"passphrase":%s,"passphrase":%s,'
             '"timeout":60},"id":1}' % (escaped, raw)),
            ("params that are not read",
             '{"method":"walletpassphrase","params":[%s,60],"params":[%s,60],"id":1}'
             % (raw, escaped)),
        ]:
            expect_error(lambda: self.send(old, body), -14, INCORRECT)
            check(not unlocked(old), f"escaped in {where}: unlocked")
        # Another call of the batch, before or after; its own escaped
        # passphrase is read (it is refused for its timeout).
        negative = '{"method":"walletpassphrase","params":[%s,-1],"id":2}' % escaped
        for calls in ([negative, call], [call, negative]):
            status, _, data = self.rpc.raw(path=old.path, body="[%s]" % ",".join(calls))
            replies = {reply["id"]: reply["error"] for reply in json.loads(data)}
            check(replies[1]["code"] == -14 and replies[2]["code"] == -8, f"{replies}")
            check(not unlocked(old), "escaped in another call of the batch: unlocked")
        # The genuine escaped passphrase, by name under its last name and with
        # raw texts around it, still opens.
        body = ('{"id":%s,"method":"walletpassphrase","params":{"passphrase":%s,'
                '"passphrase":%s,"timeout":60}}' % (raw, raw, escaped))
        check(self.send(old, body) is None and unlocked(old), "escaped, last by name: locked")
        old.walletlock()
        # Only the pairs that were escaped were read by OR: a raw U+20000
        # beside an escaped U+10FFFF was U+20000 and U+FFFFF.
        rpc.createwallet("mixed")
        mixed = rpc.wallet("mixed")
        mixed.encryptwallet("\U00020000 \U000FFFFF")
        body = json.dumps({"method": "walletpassphrase", "params": ["\U00020000 \U0010FFFF", 60],
                           "id": 1}, ensure_ascii=False).replace("\U0010FFFF", "\\udbff\\udfff")
        check(self.send(mixed, body) is None and unlocked(mixed), "mixed: not unlocked")

        # A change through the old reading: unlocked stays unlocked, locked
        # stays locked, and the new passphrase is read as JSON means.
        old.walletpassphrase(OR_READ, 600)
        old.walletpassphrasechange(PASS, NEW_PASS)
        check(unlocked(old), "the change locked the wallet")
        old.walletlock()
        old.walletpassphrasechange(NEW_PASS, OR_READ)
        old.walletpassphrasechange(PASS, NEW_PASS)
        check(not unlocked(old), "the change unlocked the wallet")
        self.raw_call(old, "walletpassphrase", NEW_PASS, 60)
        expect_error(lambda: old.walletpassphrase(OR_READ, 60), -14, INCORRECT)
        rpc.close()
        node.stop()


if __name__ == "__main__":
    WalletPassphrasePairsTest().main()
