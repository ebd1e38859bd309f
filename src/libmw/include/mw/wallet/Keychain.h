// mw::Keychain: a wallet's two MWEB secrets, the scan secret a and the spend
// secret b, and the key arithmetic of the stealth-address scheme. It derives
// the spend key and the stealth address of an address index, recognises
// (rewinds) an output paying one of the wallet's addresses and recovers its
// amount, blinding factor and keys, and computes the private key that spends
// an owned output.
//
// Notation: G is the secp256k1 generator, n its order; H_x(data) is BLAKE3 of
// the tag byte x followed by data (mw/crypto/Hasher.h). For address index i:
//   m_i = BLAKE3('A' || i as 4 bytes little-endian || a)
//   spend key b_i = b + m_i mod n, B_i = b_i*G, scan key A_i = a*B_i;
//   the stealth address of i is (A_i, B_i).
// An output (commitment C, receiver key Ko, key-exchange key Ke, view tag,
// masked value and nonce) is the wallet's when, with P = a*Ke and the shared
// secret t = H_D(P): the view tag is the first byte of H_T(P); B = Ko/H_O(t)
// and A = a*B name a key of the owner; C commits to v = masked value XOR
// H_Y(t)[0..8] with the blinding factor H_B(t) (switched); and
// B*BLAKE3('S' || A || B || v as 8 bytes little-endian || nonce) = Ke, the
// nonce being the masked nonce XOR H_X(t)[0..16]. Its private key is
// b_i*H_O(t), or k*H_O(t) when its address's spend key is an ordinary
// wallet key k.
//
// Ownership and lifecycle: the legacy key manager that owns the keychain
// builds it from its HD seed and holds it by shared pointer; the wallet's
// MWEB part shares that pointer. There is one keychain object per key
// manager and it cannot be copied: its spend secret is set in place when the
// wallet is unlocked (SetSpendSecret) and wiped in place when it locks
// (WipeSpendSecret), so that every holder sees the change and no earlier
// copy keeps a spend secret alive. An owner that must build a keychain with
// another scan secret (a new HD seed) wipes the spend secret of the old one
// before it lets the old one go. Both secrets live in locked memory and are
// wiped when the keychain is destroyed; every temporary holding a secret,
// blinding factor or hash of a secret is wiped before it is released.
//
// The key source (KeychainKeySource, implemented by the legacy key manager)
// is not owned and must outlive every use of the keychain.
//
// Errors:
// - A null spend secret in DeriveSpendKey or DeriveStealthAddress, and a
//   null scan secret in TryRewindOutput, are internal errors (assertions
//   "!m_spendSecret.IsNull()" and "!GetScanSecret().IsNull()"); callers
//   check HasSpendSecret first.
// - Failing key arithmetic on the keychain's own values (an invalid scalar,
//   a private key from the source that is no valid secret) throws the
//   CryptoException of the operation; nothing here catches it.
// - TryRewindOutput answers false, not an exception, for an output whose
//   key-exchange key or receiver key is no point: those bytes come from the
//   output's sender unchecked, and such an output pays none of the wallet's
//   addresses.
// - DeriveOutputKey reports every missing ingredient as an empty result.
//
// Thread safety: every operation may run on any thread, concurrently with
// the others. The scan secret never changes. The spend secret is read and
// replaced under the keychain's own mutex, below every wallet lock (the key
// arithmetic under it takes only the key contexts' and the secure memory
// pool's locks): it is never held while the key source is called, so
// callers may hold the key manager's cs_KeyStore or the wallet's cs_wallet
// around any call, and the source's look-ups take cs_KeyStore themselves.
// A caller that checks HasSpendSecret and then derives must hold the lock
// under which the owner wipes the spend secret (cs_wallet), or the
// assertion may fire between the two; DeriveOutputKey and TryRewindOutput
// need no such care.

#ifndef TARNVALE_MW_WALLET_KEYCHAIN_H
#define TARNVALE_MW_WALLET_KEYCHAIN_H

#include <mw/models/crypto/LockedSecretKey.h>
#include <mw/models/crypto/SecretKey.h>
#include <mw/models/tx/Output.h>
#include <mw/models/wallet/Coin.h>
#include <mw/models/wallet/StealthAddress.h>
#include <sync.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace mw {

// What a keychain asks of the key manager that owns it. The wallet's legacy
// key manager implements both look-ups over its key store, each taking its
// key-store lock (cs_KeyStore) itself. They are called on the thread of the
// keychain operation, with no keychain lock held, possibly while that thread
// already holds cs_KeyStore (it is recursive).
class KeychainKeySource {
public:
    virtual ~KeychainKeySource() = default;

    // The metadata look-up of a stealth address's key (its spend key).
    // Returns false when the manager has no metadata for it; otherwise true,
    // with mweb_index set to the metadata's MWEB address index, or to
    // nullopt when the metadata records none.
    virtual bool GetKeyMetadataFor(const StealthAddress& address,
                                   std::optional<uint32_t>& mweb_index) const = 0;

    // The private key of the key whose id is key_id (HASH160 of the public
    // key's bytes), decrypted when the wallet is encrypted. Returns true and
    // writes the key into `key`, or false, leaving `key` as it was, when the
    // key is not held or cannot be decrypted.
    virtual bool GetPrivateKey(const uint160& key_id, LockedSecretKey& key) const = 0;
};

class Keychain {
public:
    using Ptr = std::shared_ptr<Keychain>;

    // Copies both secrets; a null spend secret makes a keychain that
    // recognises outputs but derives no spend keys.
    Keychain(const KeychainKeySource& key_manager, const SecretKey& scan_secret,
             const SecretKey& spend_secret);
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    // The scan secret a, as a copy wiped on release.
    SecretKey GetScanSecret() const;
    // Whether the spend secret is present (not all zero) at this moment.
    bool HasSpendSecret() const REQUIRES(!m_spendMutex);

    // b + m_i mod n, for every 32-bit index. Asserts a spend secret; throws
    // the CryptoException of SecretKeyOps when b is no valid secret or the
    // sum is zero.
    SecretKey DeriveSpendKey(uint32_t index) const REQUIRES(!m_spendMutex);
    // (a*B_i, B_i). Asserts a spend secret.
    StealthAddress DeriveStealthAddress(uint32_t index) const REQUIRES(!m_spendMutex);

    // The private key of an owned coin; the first rule that applies decides:
    // the coin's spend_key when it has one; none without a spend secret, a
    // shared_secret, or with address_index AddressIndex::Unknown; with
    // AddressIndex::WalletKey, k*H_O(t) for the key k the source holds for
    // the address's spend key (none without an address, for a spend key
    // that is not a compressed key, or when the source has no key);
    // otherwise DeriveSpendKey(address_index)*H_O(t).
    std::optional<SecretKey> DeriveOutputKey(const Coin& coin) const REQUIRES(!m_spendMutex);

    // Whether `output` pays one of this wallet's addresses. On true the coin
    // is filled: address_index (the metadata's MWEB index, else
    // AddressIndex::WalletKey), blind (before switching), amount,
    // output_id, address (A, B), shared_secret, and spend_key from
    // DeriveOutputKey (empty when that gives none). On false, or
    // when an exception leaves, the coin is untouched. An output whose
    // message lacks the standard fields fails before any key work; one for
    // another wallet normally fails at the view tag, after one point
    // multiplication and one hash, and otherwise at the metadata look-up.
    bool TryRewindOutput(const Output& output, Coin& coin) const REQUIRES(!m_spendMutex);

    // The owner's: the spend secret replaced or wiped in place, for every
    // holder of this keychain at once. Thread-safe against every operation
    // above.
    void SetSpendSecret(const SecretKey& spend_secret) REQUIRES(!m_spendMutex);
    void WipeSpendSecret() REQUIRES(!m_spendMutex);

private:
    SecretKey DeriveSpendKeyLocked(uint32_t index) const REQUIRES(m_spendMutex);
    std::optional<SecretKey> DeriveIndexOutputKey(uint32_t index, const SecretKey& t) const
        REQUIRES(!m_spendMutex);
    std::optional<SecretKey> DeriveWalletKeyOutputKey(const Coin& coin) const;

    const KeychainKeySource& m_keyManager;
    const LockedSecretKey m_scanSecret;
    mutable Mutex m_spendMutex;
    LockedSecretKey m_spendSecret GUARDED_BY(m_spendMutex);
};

}  // namespace mw

#endif  // TARNVALE_MW_WALLET_KEYCHAIN_H
