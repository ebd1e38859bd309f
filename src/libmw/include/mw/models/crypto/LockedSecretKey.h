// LockedSecretKey: a long-lived 32-byte secret in the locked (non-swappable)
// memory pool, changed and wiped where it lies. For secrets that outlive one
// computation (a keychain's scan and spend secrets, a private key fetched
// from a key store); the arithmetic works on a SecretKey copy, which is wiped
// when released.
//
// Ownership: the object owns its 32 bytes; it cannot be copied, so no second
// buffer of the secret exists unless a caller asks for one with Copy(). The
// bytes are wiped before they go back to the pool.
// Errors: construction throws std::bad_alloc when the locked pool cannot
// give 32 bytes.
// Thread safety: plain data; a caller that changes it while others read
// guards it itself.

#ifndef TARNVALE_MW_MODELS_CRYPTO_LOCKEDSECRETKEY_H
#define TARNVALE_MW_MODELS_CRYPTO_LOCKEDSECRETKEY_H

#include <lockedpool.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/SecretKey.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

class LockedSecretKey {
public:
    static constexpr size_t SIZE = 32;

    // 32 zero bytes: the null secret.
    LockedSecretKey() = default;
    explicit LockedSecretKey(const secret_key_t<32>& key) { Set(key); }
    LockedSecretKey(const LockedSecretKey&) = delete;
    LockedSecretKey& operator=(const LockedSecretKey&) = delete;

    uint8_t* data() { return m_bytes.data(); }
    const uint8_t* data() const { return m_bytes.data(); }
    static constexpr size_t size() { return SIZE; }

    // All 32 bytes zero; looks at every byte.
    bool IsNull() const { return m_bytes.IsZero(); }

    // Overwrites the bytes in place.
    void Set(const secret_key_t<32>& key) { std::copy_n(key.data(), SIZE, m_bytes.data()); }
    void Wipe() { CleanseMemory(m_bytes.data(), SIZE); }

    // The secret as a SecretKey for the key arithmetic.
    SecretKey Copy() const {
        BigInt<32> bytes;
        std::copy_n(m_bytes.data(), SIZE, bytes.data());
        return SecretKey(std::move(bytes));
    }

private:
    BigInt<SIZE, SecureAllocator<uint8_t>> m_bytes;
};

#endif  // TARNVALE_MW_MODELS_CRYPTO_LOCKEDSECRETKEY_H
