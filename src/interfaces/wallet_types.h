// The small values the wallet and the GUI's door to it share: how a script
// belongs to a wallet, the kind of a change the wallet announces, and one
// recipient of a transaction to build. They sit below both, so the GUI
// uses them without including a wallet header.
#ifndef TARNVALE_INTERFACES_WALLET_TYPES_H
#define TARNVALE_INTERFACES_WALLET_TYPES_H

#include <consensus/amount.h>
#include <script/address.h>

#include <cstdint>

// IsMine answers NO, WATCH_ONLY or SPENDABLE, and the wallet keeps the
// highest answer of its managers. As a bit set the values are the filter of
// the wallet's credit and balance code: USED, ALL and ALL_USED are filters
// only.
enum class Ownership : uint8_t {
    NO = 0,
    WATCH_ONLY = 1,
    SPENDABLE = 2,
    ALL = 3,
    USED = 4,
    ALL_USED = 7,
};

constexpr Ownership operator|(Ownership a, Ownership b) {
    return static_cast<Ownership>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr Ownership operator&(Ownership a, Ownership b) {
    return static_cast<Ownership>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}
// Whether `value` has any bit of `filter`.
constexpr bool OwnershipMatches(Ownership value, Ownership filter) {
    return (value & filter) != Ownership::NO;
}

// Carried by the address-book and transaction signals.
enum class ChangeType : int {
    NEW = 0,
    UPDATED = 1,
    DELETED = 2,
};

struct TxRecipient {
    ScriptOrStealth receiver;
    CAmount amount{0};
    bool subtract_fee{false};  // pays a share of the fee out of its amount
};

#endif  // TARNVALE_INTERFACES_WALLET_TYPES_H
