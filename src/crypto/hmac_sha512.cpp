/*
 * Supplies the Hmac<Sha512Hasher> members that including files leave to the linker.
 */
#include <crypto/hmac_sha512.h>

template class Hmac<Sha512Hasher>;
