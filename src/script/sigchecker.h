// Signature checkers over a transaction: they bind one input of one
// transaction and answer the interpreter's questions about signatures, lock
// times and sequence numbers.
//
// Ownership: a checker refers to the transaction and to its TxSighashCache
// without owning them; both must outlive the checker and stay unchanged
// while it is used. A checker is used by one thread; the checkers of the
// inputs of one transaction may run on different threads at once.
//
// Errors: only SchnorrSignatureValid reports a reason (SCHNORR_SIG_SIZE,
// SCHNORR_HASH_TYPE, SCHNORR_SIG_INVALID); everything else answers false.
// Nothing throws.
#ifndef TARNVALE_SCRIPT_SIGCHECKER_H
#define TARNVALE_SCRIPT_SIGCHECKER_H

#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <uint256.h>

#include <span>
#include <vector>

// T is CTransaction or CMutableTransaction; both behave identically.
template <class T>
class GenericTransactionSignatureChecker : public BaseSignatureChecker {
public:
    GenericTransactionSignatureChecker(const T& tx_to, uint32_t n_in, CAmount amount)
        : txTo(tx_to), nIn(n_in), amount(amount), txdata(nullptr) {}
    GenericTransactionSignatureChecker(const T& tx_to, uint32_t n_in, CAmount amount,
                                       const TxSighashCache& cache)
        : txTo(tx_to), nIn(n_in), amount(amount), txdata(&cache) {}

    bool EcdsaSignatureValid(const std::vector<unsigned char>& sig,
                             const std::vector<unsigned char>& pubkey, const CScript& script_code,
                             SigVersion sigversion) const override;
    // Without a TxSighashCache the signature cannot be hashed and is refused
    // with SCHNORR_SIG_INVALID. The interpreter passes only the two taproot
    // sigversions and 32-byte keys (assertion "pubkey_in.size() == 32").
    bool SchnorrSignatureValid(std::span<const unsigned char> sig,
                               std::span<const unsigned char> pubkey_in, SigVersion sigversion,
                               const ScriptExecData& execdata,
                               ScriptErrorCode* error) const override;
    bool LockTimeSatisfied(const ScriptNumber& lock_time) const override;
    bool SequenceSatisfied(const ScriptNumber& sequence) const override;

protected:
    // The elliptic-curve checks; the caching checker puts the signature cache in front.
    virtual bool VerifyEcdsaDigest(const std::vector<unsigned char>& sig_body,
                                   const CPubKey& pubkey, const uint256& digest) const;
    virtual bool VerifySchnorrDigest(std::span<const unsigned char> sig, const XOnlyKey& pubkey,
                                     const uint256& digest) const;

    const T& txTo;
    const uint32_t nIn;
    const CAmount amount;
    const TxSighashCache* const txdata;
};

using TransactionSignatureChecker = GenericTransactionSignatureChecker<CTransaction>;
using MutableTransactionSignatureChecker = GenericTransactionSignatureChecker<CMutableTransaction>;

extern template class GenericTransactionSignatureChecker<CTransaction>;
extern template class GenericTransactionSignatureChecker<CMutableTransaction>;

#endif  // TARNVALE_SCRIPT_SIGCHECKER_H
