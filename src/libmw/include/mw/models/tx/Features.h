// Feature bits of inputs, output messages and kernels: which optional fields
// a record carries on the wire. Bits without a meaning are kept, written and
// hashed as they are.

#ifndef TARNVALE_MW_MODELS_TX_FEATURES_H
#define TARNVALE_MW_MODELS_TX_FEATURES_H

#include <cstdint>

namespace InputFeature {
enum : uint8_t {
    InputPubKey = 0x01,
    ExtraData = 0x02,
};
}  // namespace InputFeature

namespace MessageFeature {
enum : uint8_t {
    StandardFields = 0x01,
    ExtraData = 0x02,
};
}  // namespace MessageFeature

namespace KernelFeature {
enum : uint8_t {
    Fee = 0x01,
    PegIn = 0x02,
    PegOut = 0x04,
    HeightLock = 0x08,
    StealthExcess = 0x10,
    ExtraData = 0x20,
};
}  // namespace KernelFeature

#endif  // TARNVALE_MW_MODELS_TX_FEATURES_H
