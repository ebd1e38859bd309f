// Text form of money amounts: decimal coins with up to eight decimals.
//
// Thread safety: both functions are re-entrant. Neither throws.
#ifndef TARNVALE_UTIL_MONEYSTR_H
#define TARNVALE_UTIL_MONEYSTR_H

#include <cstdint>
#include <string>

// A count of the smallest unit; one coin is COIN units. No range check
// against the money limit is made by these functions.
using CAmount = int64_t;

// "1.00", "0.12345678", "-1.50": 2 to 8 decimals, a '-' for negative
// amounts. Every amount, the most negative included, has a text.
std::string FormatAmount(CAmount amount);

// Reads "12", "12.", ".5" or "12.345", optionally surrounded by whitespace,
// with at most 10 integer digits and 8 decimals and no sign. Returns true
// and writes amount on success; amount is written only on success.
[[nodiscard]] bool ParseAmountText(const std::string& text, CAmount& amount);

#endif  // TARNVALE_UTIL_MONEYSTR_H
