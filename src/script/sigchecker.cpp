/*
 * Answers whether a signature, an absolute lock time or a relative one holds for one input of a
 * transaction. Both signature paths check encodings first, then hash the transaction under the
 * signature's hash type, and last pass the digest to a virtual method, so a subclass replaces only
 * the elliptic-curve step. The two lock-time answers compare the script's number with the
 * transaction's own fields and need no hashing.
 */
#include <script/sigchecker.h>

#include <cassert>

namespace {

constexpr int64_t LOCKTIME_THRESHOLD = 500000000;  // below: block height; at or above: time
constexpr uint32_t SEQUENCE_FINAL = 0xFFFFFFFFU;
constexpr uint32_t SEQUENCE_LOCKTIME_DISABLE_FLAG = 1U << 31;
constexpr uint32_t SEQUENCE_LOCKTIME_TYPE_FLAG = 1U << 22;
constexpr uint32_t SEQUENCE_LOCKTIME_MASK = 0x0000FFFFU;

// The prefix is read only after the length is known, and it has to fit that length: a 33-byte key
// that starts with 04 is refused, and so is a 65-byte key that starts with 02.
bool IsUsableKeyEncoding(const std::vector<unsigned char>& key) {
    if (key.empty()) return false;
    if (key.size() == 33) return key[0] == 0x02 || key[0] == 0x03;
    if (key.size() == 65) return key[0] == 0x04 || key[0] == 0x06 || key[0] == 0x07;
    return false;
}

bool SetError(ScriptErrorCode* error, ScriptErrorCode code) {
    if (error) *error = code;
    return false;
}

}  // namespace

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyEcdsaDigest(
    const std::vector<unsigned char>& sig_body, const CPubKey& pubkey,
    const uint256& digest) const {
    return pubkey.VerifyEcdsa(digest, sig_body);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifySchnorrDigest(std::span<const unsigned char> sig,
                                                                const XOnlyKey& pubkey,
                                                                const uint256& digest) const {
    return pubkey.VerifySchnorr(sig, digest);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::EcdsaSignatureValid(
    const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey_bytes,
    const CScript& script_code, SigVersion sigversion) const {
    if (!IsUsableKeyEncoding(pubkey_bytes)) return false;
    CPubKey pubkey;
    pubkey.AssignBytes(pubkey_bytes);
    if (!pubkey.IsValid()) return false;
    if (sig.empty()) return false;

    // The last byte is the hash type, not part of the DER body: a 71-byte item gives a 70-byte
    // body. The empty check above has to come first, since back() on an empty vector is undefined.
    const int32_t hash_type = sig.back();
    const std::vector<unsigned char> body(sig.begin(), sig.end() - 1);
    const uint256 digest =
        ComputeSignatureHash(script_code, txTo, nIn, hash_type, amount, sigversion, txdata);
    return VerifyEcdsaDigest(body, pubkey, digest);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::SchnorrSignatureValid(
    std::span<const unsigned char> sig, std::span<const unsigned char> pubkey_in,
    SigVersion sigversion, const ScriptExecData& execdata, ScriptErrorCode* error) const {
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    assert(pubkey_in.size() == 32);

    if (sig.size() != 64 && sig.size() != 65) {
        return SetError(error, ScriptErrorCode::SCHNORR_SIG_SIZE);
    }
    const XOnlyKey pubkey(pubkey_in);
    // Zero is the default type that a 64-byte signature implies. A 65th byte must name another
    // type, so the default has one encoding only; the span is then cut to the 64 bytes the curve
    // check takes.
    uint8_t hash_type = 0;
    if (sig.size() == 65) {
        hash_type = sig.back();
        if (hash_type == 0) return SetError(error, ScriptErrorCode::SCHNORR_HASH_TYPE);
        sig = sig.first(64);
    }
    // A checker made without precomputed data (the signer's final check)
    // cannot hash for taproot; refuse instead of stopping the process.
    if (!txdata || !txdata->m_bip341_taproot_ready || !txdata->m_spent_outputs_ready) {
        return SetError(error, ScriptErrorCode::SCHNORR_SIG_INVALID);
    }
    uint256 digest;
    if (!ComputeSchnorrSignatureHash(digest, execdata, txTo, nIn, hash_type, sigversion, *txdata)) {
        return SetError(error, ScriptErrorCode::SCHNORR_HASH_TYPE);
    }
    if (!VerifySchnorrDigest(sig, pubkey, digest)) {
        return SetError(error, ScriptErrorCode::SCHNORR_SIG_INVALID);
    }
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::LockTimeSatisfied(const ScriptNumber& lock_time) const {
    // With nLockTime 600000 an argument of 590000 passes and 600001 fails. 500000000 fails too,
    // because it is a time while the field holds a height.
    const int64_t n = lock_time.GetInt64();
    const int64_t tx_lock_time = txTo.nLockTime;
    // Heights and times are not comparable.
    if ((tx_lock_time < LOCKTIME_THRESHOLD) != (n < LOCKTIME_THRESHOLD)) return false;
    if (n > tx_lock_time) return false;
    // A final input would let the transaction ignore its lock time.
    if (txTo.vin[nIn].nSequence == SEQUENCE_FINAL) return false;
    return true;
}

template <class T>
bool GenericTransactionSignatureChecker<T>::SequenceSatisfied(const ScriptNumber& sequence) const {
    const uint32_t tx_sequence = txTo.vin[nIn].nSequence;
    // The cast makes a negative version count as a large one, so it passes.
    if (static_cast<uint32_t>(txTo.nVersion) < 2) return false;
    if (tx_sequence & SEQUENCE_LOCKTIME_DISABLE_FLAG) return false;

    // Bits outside the type flag and the low 16 are ignored on both sides. With a transaction
    // sequence of 0x400010, an argument of 0x40000A passes (same unit, 10 <= 16), while 0x00000A
    // fails because it counts blocks, not time.
    constexpr uint32_t mask = SEQUENCE_LOCKTIME_TYPE_FLAG | SEQUENCE_LOCKTIME_MASK;
    const int64_t tx_masked = tx_sequence & mask;
    const int64_t n_masked = sequence.GetInt64() & mask;
    if ((tx_masked < SEQUENCE_LOCKTIME_TYPE_FLAG) != (n_masked < SEQUENCE_LOCKTIME_TYPE_FLAG)) {
        return false;
    }
    if (n_masked > tx_masked) return false;
    return true;
}

// The header declares both instantiations extern and the member bodies are visible only here, so
// dropping either line breaks the link of its users.
template class GenericTransactionSignatureChecker<CTransaction>;
template class GenericTransactionSignatureChecker<CMutableTransaction>;
