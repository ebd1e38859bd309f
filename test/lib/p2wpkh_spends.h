// A transaction spending many pay-to-witness-key-hash outputs of one key,
// every input signed, with the deferred script check of each input: real
// signature work for the script-check queue's tests and benchmarks. The
// signing context must be running.
#ifndef TARNVALE_TEST_LIB_P2WPKH_SPENDS_H
#define TARNVALE_TEST_LIB_P2WPKH_SPENDS_H

#include <checkqueue.h>
#include <hash.h>
#include <key.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace testlib {

// One compressed key from a 32-byte secret of zeros but its last byte, with
// its pay-to-witness-key-hash output script and the script code its
// signatures commit to.
struct P2wpkhKey {
    CKey key;
    std::vector<unsigned char> pub_bytes;
    CScript script_pubkey;
    CScript code;

    explicit P2wpkhKey(unsigned char secret_byte) {
        unsigned char secret[32] = {};
        secret[31] = secret_byte;
        key.Set(secret, secret + 32, true);
        const CPubKey pub = key.DerivePubKey();
        pub_bytes.assign(pub.begin(), pub.end());
        const uint160 id = Hash160OfBytes(pub_bytes);
        const std::vector<unsigned char> id_bytes(id.begin(), id.end());
        script_pubkey << OP_0;
        script_pubkey.PushBytes(id_bytes);
        code << OP_DUP << OP_HASH160;
        code.PushBytes(id_bytes);
        code << OP_EQUALVERIFY << OP_CHECKSIG;
    }

    // Signs input `n` of `mtx`, spending `amount` (sighash all), into its
    // witness. Throws std::runtime_error when signing fails.
    void SignInput(CMutableTransaction& mtx, uint32_t n, CAmount amount,
                   const TxSighashCache& cache) const {
        const uint256 digest =
            ComputeSignatureHash(code, mtx, n, 1, amount, SigVersion::WITNESS_V0, &cache);
        std::vector<unsigned char> sig;
        if (!key.SignEcdsa(digest, sig)) throw std::runtime_error("signing failed");
        sig.push_back(1);
        mtx.vin[n].witness.stack = {sig, pub_bytes};
    }
};

class P2wpkhSpends {
public:
    static constexpr uint32_t FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS |
                                      SCRIPT_VERIFY_STRICT_ENCODING | SCRIPT_VERIFY_LOW_S_VALUES |
                                      SCRIPT_VERIFY_NULL_ON_FAILURE;

    // `inputs` inputs, each spending 10000 + i units.
    explicit P2wpkhSpends(size_t inputs, unsigned char secret_byte = 3) {
        const P2wpkhKey signer(secret_byte);
        const CScript& script_pubkey = signer.script_pubkey;

        CMutableTransaction mtx;
        for (size_t i = 0; i < inputs; ++i) {
            uint256 prev;
            for (int b = 0; b < 8; ++b) prev.data()[b] = static_cast<unsigned char>(i >> (8 * b));
            mtx.vin.emplace_back(COutPoint(prev, 0));
            m_spent.emplace_back(static_cast<CAmount>(10000 + i), script_pubkey);
        }
        mtx.vout.emplace_back(1000, CScript() << OP_TRUE);

        TxSighashCache signing_cache;
        signing_cache.Init(mtx, std::vector<CTxOut>(m_spent));
        for (size_t i = 0; i < inputs; ++i) {
            signer.SignInput(mtx, static_cast<uint32_t>(i), m_spent[i].nValue, signing_cache);
        }
        m_tx = std::make_unique<CTransaction>(mtx);
        m_cache.Init(*m_tx, std::vector<CTxOut>(m_spent));
    }
    P2wpkhSpends(const P2wpkhSpends&) = delete;
    P2wpkhSpends& operator=(const P2wpkhSpends&) = delete;

    size_t Size() const { return m_spent.size(); }
    const CTransaction& Tx() const { return *m_tx; }
    // The output each input spends, in input order.
    const std::vector<CTxOut>& Spent() const { return m_spent; }

    // The check of input i; with `corrupt` it claims another amount, so the
    // signature no longer verifies. Successes are never stored in the
    // signature cache.
    ScriptCheck Check(size_t i, bool corrupt = false) const {
        CTxOut spent = m_spent[i];
        if (corrupt) spent.nValue += 1;
        return ScriptCheck(spent, *m_tx, static_cast<uint32_t>(i), FLAGS, false, &m_cache);
    }

private:
    std::vector<CTxOut> m_spent;
    std::unique_ptr<CTransaction> m_tx;
    TxSighashCache m_cache;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_P2WPKH_SPENDS_H
