// Keys, stealth addresses and spending transactions for the signing tests.
#ifndef TARNVALE_TEST_SCRIPT_SIGN_TEST_UTIL_H
#define TARNVALE_TEST_SCRIPT_SIGN_TEST_UTIL_H

#include <key.h>
#include <lib/hex.h>
#include <mw/models/wallet/StealthAddress.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/sigchecker.h>
#include <script/sign.h>
#include <uint256.h>

#include <vector>

namespace signtest {

using Bytes = std::vector<unsigned char>;

inline Bytes H(std::string_view hex) { return testlib::FromHex(hex); }

// The secret n (a small scalar): key 1's public key is the generator.
inline CKey SmallKey(unsigned char n, bool compressed = true) {
    unsigned char secret[32] = {};
    secret[31] = n;
    CKey key;
    key.Set(secret, secret + 32, compressed);
    return key;
}

inline Bytes PubBytes(const CPubKey& pubkey) { return Bytes(pubkey.begin(), pubkey.end()); }
inline Bytes ScriptBytes(const CScript& script) { return Bytes(script.begin(), script.end()); }
inline CScript ScriptOf(const Bytes& bytes) { return CScript(bytes.begin(), bytes.end()); }

// A stealth address whose spend key is `spend`'s public key.
inline StealthAddress StealthFor(const CKey& spend) {
    const CPubKey scan = SmallKey(99).DerivePubKey();
    return StealthAddress(PublicKey(PubBytes(scan)), PublicKey(PubBytes(spend.DerivePubKey())));
}

// A transaction with one input per entry (outpoints (hash n, 0)) and
// `outputs` outputs of 1000 units each.
inline CMutableTransaction SpendingTx(size_t inputs, size_t outputs = 2) {
    CMutableTransaction tx;
    for (size_t i = 0; i < inputs; ++i) {
        uint256 hash;
        hash.data()[0] = static_cast<unsigned char>(i + 1);
        tx.vin.emplace_back(COutPoint(hash, 0));
    }
    for (size_t i = 0; i < outputs; ++i) {
        CScript script;
        script << OP_TRUE;
        tx.vout.emplace_back(1000, script);
    }
    return tx;
}

// Whether input i of `tx` satisfies the output it spends under the signing
// flags.
inline bool InputVerifies(const CMutableTransaction& tx, size_t i, const CTxOut& spent) {
    const CTransaction final_tx(tx);
    const TransactionSignatureChecker checker(final_tx, static_cast<uint32_t>(i), spent.nValue);
    return VerifyInputScript(tx.vin[i].scriptSig, spent.scriptPubKey, &tx.vin[i].witness,
                             SIGNING_VERIFY_FLAGS, checker);
}

}  // namespace signtest

#endif  // TARNVALE_TEST_SCRIPT_SIGN_TEST_UTIL_H
