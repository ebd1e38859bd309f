// Amounts of the transparent layer and the money range.
#ifndef TARNVALE_CONSENSUS_AMOUNT_H
#define TARNVALE_CONSENSUS_AMOUNT_H

#include <cstdint>

// A count of the smallest unit (the same alias as util/moneystr.h).
using CAmount = int64_t;

static constexpr CAmount COIN = 100000000;
// 84,000,000 coins. Not the supply: a sanity bound that every amount and
// every sum of amounts must respect.
static constexpr CAmount MAX_MONEY = 84000000 * COIN;

inline bool MoneyRange(CAmount value) { return value >= 0 && value <= MAX_MONEY; }

#endif  // TARNVALE_CONSENSUS_AMOUNT_H
