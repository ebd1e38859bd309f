// Secret-scalar arithmetic modulo the group order, constant time
// (libsecp256k1's key tweaks). Chains: SecretKeyOps::From(a).Mul(b).Add(c)
// gives a*b + c; Total() reads the accumulator.
//
// Errors: CryptoException "secp256k1_ec_seckey_verify failed" ("From") when
// the start value is zero or not below the order; "secp256k1_ec_privkey_
// tweak_add failed" ("Add") / "..._tweak_mul failed" ("Mul") when the
// argument is not below the order or the result would be zero (Mul also
// refuses a zero argument). After an error the accumulator must not be used.
// Thread safety: an accumulator is a plain value; Add and Mul run under the
// secret-key context's shared lock, From under its exclusive lock, which it
// takes to re-randomise the context before a chain of secret work.

#ifndef TARNVALE_MW_CRYPTO_SECRETKEYS_H
#define TARNVALE_MW_CRYPTO_SECRETKEYS_H

#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/BlindingFactor.h>
#include <mw/models/crypto/SecretKey.h>

class SecretKeyOps {
public:
    static SecretKeyOps From(const BigInt<32>& secret);
    static SecretKeyOps From(const secret_key_t<32>& secret) { return From(secret.GetBigInt()); }
    static SecretKeyOps From(const BlindingFactor& secret) { return From(secret.GetBigInt()); }

    SecretKeyOps& Add(const BigInt<32>& secret);
    SecretKeyOps& Add(const secret_key_t<32>& secret) { return Add(secret.GetBigInt()); }
    SecretKeyOps& Add(const BlindingFactor& secret) { return Add(secret.GetBigInt()); }
    SecretKeyOps& Mul(const BigInt<32>& secret);
    SecretKeyOps& Mul(const secret_key_t<32>& secret) { return Mul(secret.GetBigInt()); }
    SecretKeyOps& Mul(const BlindingFactor& secret) { return Mul(secret.GetBigInt()); }

    const secret_key_t<32>& Total() const { return m_total; }

private:
    explicit SecretKeyOps(secret_key_t<32> total) : m_total(std::move(total)) {}

    secret_key_t<32> m_total;
};

#endif  // TARNVALE_MW_CRYPTO_SECRETKEYS_H
