// Records that carry a Pedersen commitment.

#ifndef TARNVALE_MW_TRAITS_COMMITTED_H
#define TARNVALE_MW_TRAITS_COMMITTED_H

#include <mw/models/crypto/Commitment.h>

namespace Traits {

class ICommitted {
public:
    virtual ~ICommitted() = default;

    virtual const Commitment& GetCommitment() const = 0;
};

}  // namespace Traits

#endif  // TARNVALE_MW_TRAITS_COMMITTED_H
