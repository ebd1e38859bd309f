// HMAC (RFC 2104) over any of the block hashers here: Hmac<Sha256Hasher> is
// HmacSha256 (crypto/hmac_sha256.h), Hmac<Sha512Hasher> is HmacSha512
// (crypto/hmac_sha512.h). The hasher needs OUTPUT_SIZE and BLOCK_SIZE, a
// default constructor, and Update, Finish and Cleanse as the hashers here
// have them.
//
// One object computes one MAC: construct with the key, Update, Finish. It is a
// plain value with no lock; a copy continues independently. Nothing here fails.
// The key is secret by definition: the padded copy made while keying is wiped
// at once, and the two hasher states (from which the key's MACs, and with
// them whatever was derived, could be recomputed) when the object goes; so
// the hasher also needs Cleanse.
#ifndef TARNVALE_CRYPTO_HMAC_H
#define TARNVALE_CRYPTO_HMAC_H

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <cstdint>
#include <cstring>

template <typename Hasher>
class Hmac {
public:
    static constexpr size_t OUTPUT_SIZE = Hasher::OUTPUT_SIZE;
    static constexpr size_t BLOCK_SIZE = Hasher::BLOCK_SIZE;
    static_assert(OUTPUT_SIZE <= BLOCK_SIZE);

    // key may have any length, 0 included; keys longer than BLOCK_SIZE are
    // hashed first.
    Hmac(const unsigned char* key, size_t keylen);
    ~Hmac() {
        m_outer.Cleanse();
        m_inner.Cleanse();
    }
    Hmac(const Hmac&) = default;
    Hmac& operator=(const Hmac&) = default;

    // Appends len message bytes at data (len may be 0).
    Hmac& Update(const unsigned char* data, size_t len) {
        m_inner.Update(data, len);
        return *this;
    }

    // Writes the MAC of the message. The object is spent afterwards; a new MAC
    // needs a new object.
    void Finish(unsigned char hash[OUTPUT_SIZE]);

private:
    Hasher m_outer;
    Hasher m_inner;
};

template <typename Hasher>
Hmac<Hasher>::Hmac(const unsigned char* key, size_t keylen) {
    unsigned char rkey[BLOCK_SIZE] = {};
    if (keylen <= BLOCK_SIZE) {
        if (keylen) std::memcpy(rkey, key, keylen);
    } else {
        Hasher().Update(key, keylen).Finish(rkey);
    }

    for (unsigned char& b : rkey) b ^= 0x5c;
    m_outer.Update(rkey, BLOCK_SIZE);

    // 0x5c ^ 0x6a == 0x36: the outer pad becomes the inner pad.
    for (unsigned char& b : rkey) b ^= 0x5c ^ 0x36;
    m_inner.Update(rkey, BLOCK_SIZE);
    explicit_bzero(rkey, sizeof(rkey));
}

template <typename Hasher>
void Hmac<Hasher>::Finish(unsigned char hash[OUTPUT_SIZE]) {
    unsigned char inner[OUTPUT_SIZE];
    m_inner.Finish(inner);
    m_outer.Update(inner, sizeof(inner)).Finish(hash);
    explicit_bzero(inner, sizeof(inner));
}

#endif  // TARNVALE_CRYPTO_HMAC_H
