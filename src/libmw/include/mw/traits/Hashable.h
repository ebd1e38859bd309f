// Records identified by a 32-byte BLAKE3 hash, computed once when the record
// is built or read and cached in it.

#ifndef TARNVALE_MW_TRAITS_HASHABLE_H
#define TARNVALE_MW_TRAITS_HASHABLE_H

#include <mw/models/crypto/BigInteger.h>

namespace Traits {

class IHashable {
public:
    virtual ~IHashable() = default;

    // The cached hash; valid as long as the object lives.
    virtual const mw::Hash& GetHash() const = 0;
};

}  // namespace Traits

#endif  // TARNVALE_MW_TRAITS_HASHABLE_H
