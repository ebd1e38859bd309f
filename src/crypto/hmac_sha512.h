// HMAC-SHA512 (RFC 2104): see crypto/hmac.h.
#ifndef TARNVALE_CRYPTO_HMAC_SHA512_H
#define TARNVALE_CRYPTO_HMAC_SHA512_H

#include <crypto/hmac.h>
#include <crypto/sha512.h>

using HmacSha512 = Hmac<Sha512Hasher>;

// Compiled once, in crypto/hmac_sha512.cpp.
extern template class Hmac<Sha512Hasher>;

#endif  // TARNVALE_CRYPTO_HMAC_SHA512_H
