// Result codes of transaction and PSBT operations with their texts, and the
// texts of bad address and amount options.
//
// Thread safety: every function is re-entrant.
// Errors: a TxErrorCode outside the enumeration is a programming error that
// stops the program on an assertion.
#ifndef TARNVALE_UTIL_ERROR_H
#define TARNVALE_UTIL_ERROR_H

#include <util/translation.h>

#include <string>

// The RPC layer maps these values to its own error numbers: never renumber.
enum class TxErrorCode {
    Ok = 0,
    InputsMissing = 1,
    AlreadyInChain = 2,
    PeerToPeerDisabled = 3,
    MempoolRejected = 4,
    MempoolFailed = 5,
    PsbtMalformed = 6,
    PsbtsIncompatible = 7,
    SighashMismatch = 8,
    FeeAboveMaximum = 9,
};

// The name the transaction and PSBT code uses for the same codes.
using TransactionErrorCode = TxErrorCode;

// The code's English text as both parts: these texts are never translated.
bilingual_str TransactionErrorText(TxErrorCode code);

// "Cannot resolve -<option> address: '<value>'"; option without its '-'.
bilingual_str CannotResolveAddressText(const std::string& option, const std::string& value);

// "Invalid amount for -<option>=<amount>: '<value>'"; option without its '-'.
bilingual_str InvalidAmountText(const std::string& option, const std::string& value);

// "<option> is set very high!"; option with its '-'.
bilingual_str AmountTooHighText(const std::string& option);

#endif  // TARNVALE_UTIL_ERROR_H
