/*
 * Holds the instantiation that the header's extern template declaration relies on.
 */
#include <crypto/hmac_sha256.h>

template class Hmac<Sha256Hasher>;
