/*
 * Builds the texts that exceptions carry. The base class joins function and message into one line,
 * and ValidationException supplies it with a fixed type name and a message made from the failure
 * code. BAD_STATE raised in a function named Check reads "Check: Consensus Error: BAD_STATE".
 */
#include <mw/common/Format.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/exceptions/ValidationException.h>

// what() and m_fullText hold the same joined text, while the type appears in neither and is kept
// only in m_type.
TARNVException::TARNVException(const std::string& type, const std::string& message,
                               const std::string& function)
    : std::runtime_error(function + ": " + message),
      m_type(type),
      m_message(message),
      m_function(function),
      m_fullText(function + ": " + message) {}

TARNVException::~TARNVException() = default;

// CodeName runs before the base class is constructed, so it must work from the code alone and not
// touch the object.
ValidationException::ValidationException(Code code, const std::string& function)
    : TARNVException("ValidationException", FormatPrintable("Consensus Error: {}", CodeName(code)),
                     function) {}

// A value without a case falls out of the switch and yields UNKNOWN instead of failing while an
// error is being reported. A new code therefore needs its own case here to be named in messages.
std::string ValidationException::CodeName(Code code) {
    switch (code) {
        case Code::HASH_MISMATCH:
            return "HASH_MISMATCH";
        case Code::DUPLICATES:
            return "DUPLICATES";
        case Code::BLOCK_WEIGHT:
            return "BLOCK_WEIGHT";
        case Code::BLOCK_SUMS:
            return "BLOCK_SUMS";
        case Code::STEALTH_SUMS:
            return "STEALTH_SUMS";
        case Code::INVALID_SIG:
            return "INVALID_SIG";
        case Code::BULLETPROOF:
            return "BULLETPROOF";
        case Code::PEGIN_MISMATCH:
            return "PEGIN_MISMATCH";
        case Code::PEGOUT_MISMATCH:
            return "PEGOUT_MISMATCH";
        case Code::MMR_MISMATCH:
            return "MMR_MISMATCH";
        case Code::UTXO_MISSING:
            return "UTXO_MISSING";
        case Code::UTXO_MISMATCH:
            return "UTXO_MISMATCH";
        case Code::NOT_SORTED:
            return "NOT_SORTED";
        case Code::BAD_STATE:
            return "BAD_STATE";
    }
    return "UNKNOWN";
}
