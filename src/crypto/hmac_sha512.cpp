#include <crypto/hmac_sha512.h>

#include <cstring>

HmacSha512::HmacSha512(const unsigned char* key, size_t keylen) {
    unsigned char rkey[BLOCK_SIZE] = {};
    if (keylen <= BLOCK_SIZE) {
        if (keylen) std::memcpy(rkey, key, keylen);
    } else {
        Sha512Hasher().Update(key, keylen).Finish(rkey);
    }

    for (unsigned char& b : rkey) b ^= 0x5c;
    m_outer.Update(rkey, BLOCK_SIZE);

    // 0x5c ^ 0x6a == 0x36: the outer pad becomes the inner pad.
    for (unsigned char& b : rkey) b ^= 0x5c ^ 0x36;
    m_inner.Update(rkey, BLOCK_SIZE);
}

HmacSha512& HmacSha512::Update(const unsigned char* data, size_t len) {
    m_inner.Update(data, len);
    return *this;
}

void HmacSha512::Finish(unsigned char hash[OUTPUT_SIZE]) {
    unsigned char inner[Sha512Hasher::OUTPUT_SIZE];
    m_inner.Finish(inner);
    m_outer.Update(inner, sizeof(inner)).Finish(hash);
}
