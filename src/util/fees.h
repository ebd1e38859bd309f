// Names of the fee-estimate modes and texts of the reasons behind a fee.
//
// Thread safety: the tables are built once on first use, under the
// language's thread-safe initialisation, and only read afterwards.
#ifndef TARNVALE_UTIL_FEES_H
#define TARNVALE_UTIL_FEES_H

#include <string>
#include <vector>

enum class FeeMode {
    Unset = 0,
    Economical = 1,
    Conservative = 2,
    // Not a name of the table: asks fee-rate texts for drimlets per virtual
    // byte instead of coins per 1000 virtual bytes.
    DlmPerVByte = 4,
};

struct FeeModeEntry {
    std::string name;
    FeeMode mode;
};

// "unset", "economical", "conservative", in this order; lives to the end of
// the process.
const std::vector<FeeModeEntry>& FeeModeTable();

// The mode names in table order with separator between neighbours.
std::string JoinFeeModeNames(const std::string& separator);

// The error text for an unknown mode name, listing the names quoted.
std::string InvalidFeeModeText();

// Case-insensitive (ASCII) exact match of name against the table. Returns
// true and writes mode on a match; mode is untouched otherwise.
[[nodiscard]] bool ParseFeeMode(const std::string& name, FeeMode& mode);

// Why a fee rate was chosen.
enum class FeeReasonCode {
    None = 0,
    HalfEstimate = 1,
    FullEstimate = 2,
    DoubleEstimate = 3,
    Conservative = 4,
    MempoolMin = 5,
    PayTxFee = 6,
    Fallback = 7,
    Required = 8,
};

// The reason's text; "Unknown" for a value outside the enumeration.
std::string FeeReasonText(FeeReasonCode reason);

#endif  // TARNVALE_UTIL_FEES_H
