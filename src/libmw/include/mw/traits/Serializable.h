// Records that can write themselves as bytes.
//
// Thread safety: implementations are immutable once built, so Serialized may
// be called from several threads at once.

#ifndef TARNVALE_MW_TRAITS_SERIALIZABLE_H
#define TARNVALE_MW_TRAITS_SERIALIZABLE_H

#include <cstdint>
#include <vector>

namespace Traits {

class ISerializable {
public:
    virtual ~ISerializable() = default;

    // A new vector holding the object's wire bytes (network type, version
    // 70017; no layout of this library depends on either).
    virtual std::vector<uint8_t> Serialized() const = 0;
};

}  // namespace Traits

#endif  // TARNVALE_MW_TRAITS_SERIALIZABLE_H
