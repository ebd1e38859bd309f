// HMAC-SHA256 (RFC 2104).
//
// One object computes one MAC: construct with the key, Update, Finish. It is a
// plain value with no lock; a copy continues independently. Nothing here fails.
#ifndef TARNVALE_CRYPTO_HMAC_SHA256_H
#define TARNVALE_CRYPTO_HMAC_SHA256_H

#include <crypto/sha256.h>

#include <cstddef>
#include <cstdint>

class HmacSha256 {
public:
    static constexpr size_t OUTPUT_SIZE = 32;
    static constexpr size_t BLOCK_SIZE = 64;

    // key may have any length, 0 included; keys longer than BLOCK_SIZE are
    // hashed first.
    HmacSha256(const unsigned char* key, size_t keylen);

    // Appends len message bytes at data (len may be 0).
    HmacSha256& Update(const unsigned char* data, size_t len);

    // Writes the MAC of the message. The object is spent afterwards; a new MAC
    // needs a new object.
    void Finish(unsigned char hash[OUTPUT_SIZE]);

private:
    Sha256Hasher m_outer;
    Sha256Hasher m_inner;
};

#endif  // TARNVALE_CRYPTO_HMAC_SHA256_H
