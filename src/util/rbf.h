// BIP 125 opt-in replaceability as a transaction signals it.
//
// Thread safety: a pure function of its argument.
#ifndef TARNVALE_UTIL_RBF_H
#define TARNVALE_UTIL_RBF_H

#include <cstdint>

// Inputs with a sequence number above this do not signal replaceability.
static constexpr uint32_t MAX_BIP125_RBF_SEQUENCE = 0xfffffffd;

// True when any input's sequence number is at most 0xfffffffd. Works on
// CTransaction and CMutableTransaction alike (anything with `vin` whose
// elements carry `nSequence`).
template <typename Tx>
bool SignalsReplacement(const Tx& tx) {
    for (const auto& input : tx.vin) {
        if (input.nSequence <= MAX_BIP125_RBF_SEQUENCE) return true;
    }
    return false;
}

#endif  // TARNVALE_UTIL_RBF_H
