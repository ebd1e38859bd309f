// HMAC-SHA256 (RFC 2104): see crypto/hmac.h.
#ifndef TARNVALE_CRYPTO_HMAC_SHA256_H
#define TARNVALE_CRYPTO_HMAC_SHA256_H

#include <crypto/hmac.h>
#include <crypto/sha256.h>

using HmacSha256 = Hmac<Sha256Hasher>;

// Compiled once, in crypto/hmac_sha256.cpp.
extern template class Hmac<Sha256Hasher>;

#endif  // TARNVALE_CRYPTO_HMAC_SHA256_H
