// Consensus failures. The message names the failure code; the exception
// keeps only its texts, not the code.

#ifndef TARNVALE_MW_EXCEPTIONS_VALIDATIONEXCEPTION_H
#define TARNVALE_MW_EXCEPTIONS_VALIDATIONEXCEPTION_H

#include <mw/exceptions/TARNVException.h>

#include <cstdint>
#include <string>

enum class EConsensusError : int32_t {
    HASH_MISMATCH = 0,
    DUPLICATES = 1,
    BLOCK_WEIGHT = 2,
    BLOCK_SUMS = 3,
    STEALTH_SUMS = 4,
    INVALID_SIG = 5,
    BULLETPROOF = 6,
    PEGIN_MISMATCH = 7,
    PEGOUT_MISMATCH = 8,
    MMR_MISMATCH = 9,
    UTXO_MISSING = 10,
    UTXO_MISMATCH = 11,
    NOT_SORTED = 12,
    BAD_STATE = 13,
};

class ValidationException : public TARNVException {
public:
    using Code = EConsensusError;

    ValidationException(Code code, const std::string& function);

    // The code's name, or "UNKNOWN" for a value outside the table.
    static std::string CodeName(Code code);
};

#endif  // TARNVALE_MW_EXCEPTIONS_VALIDATIONEXCEPTION_H
