// Reasons a script evaluation or an input verification fails.
//
// Every script operation that can fail reports one ScriptErrorCode through an
// optional out-parameter (null: nothing is written). The numbering is fixed:
// the texts end up in rejection reasons and signing results.
#ifndef TARNVALE_SCRIPT_SCRIPT_ERROR_H
#define TARNVALE_SCRIPT_SCRIPT_ERROR_H

#include <string>

enum class ScriptErrorCode {
    SUCCESS = 0,
    UNKNOWN = 1,
    FALSE_RESULT = 2,
    RETURN_OPCODE = 3,
    SCRIPT_TOO_LARGE = 4,
    PUSH_TOO_LARGE = 5,
    TOO_MANY_OPS = 6,
    STACK_TOO_LARGE = 7,
    BAD_SIG_COUNT = 8,
    BAD_KEY_COUNT = 9,
    VERIFY_FAILED = 10,
    EQUALVERIFY_FAILED = 11,
    CHECKMULTISIGVERIFY_FAILED = 12,
    CHECKSIGVERIFY_FAILED = 13,
    NUMEQUALVERIFY_FAILED = 14,
    UNREADABLE_OPCODE = 15,
    OPCODE_DISABLED = 16,
    STACK_UNDERFLOW = 17,
    ALTSTACK_UNDERFLOW = 18,
    UNBALANCED_IF = 19,
    NEGATIVE_LOCK_TIME = 20,
    LOCK_TIME_UNMET = 21,
    BAD_HASH_TYPE = 22,
    BAD_DER = 23,
    NON_MINIMAL_PUSH = 24,
    NON_PUSH_SCRIPTSIG = 25,
    HIGH_S = 26,
    NON_NULL_DUMMY = 27,
    BAD_KEY_FORMAT = 28,
    UNCLEAN_STACK = 29,
    NON_MINIMAL_IF = 30,
    NON_NULL_FAILED_SIG = 31,
    RESERVED_NOP = 32,
    RESERVED_WITNESS_VERSION = 33,
    RESERVED_LEAF_VERSION = 34,
    RESERVED_SUCCESS_OPCODE = 35,
    RESERVED_KEY_TYPE = 36,
    WITNESS_BAD_LENGTH = 37,
    WITNESS_EMPTY = 38,
    WITNESS_MISMATCH = 39,
    WITNESS_WITH_SCRIPTSIG = 40,
    WITNESS_P2SH_SCRIPTSIG = 41,
    UNEXPECTED_WITNESS = 42,
    WITNESS_UNCOMPRESSED_KEY = 43,
    SCHNORR_SIG_SIZE = 44,
    SCHNORR_HASH_TYPE = 45,
    SCHNORR_SIG_INVALID = 46,
    CONTROL_BLOCK_SIZE = 47,
    SIGOP_BUDGET_EXCEEDED = 48,
    MULTISIG_IN_TAPSCRIPT = 49,
    TAPSCRIPT_NON_MINIMAL_IF = 50,
    CODESEPARATOR_IN_LEGACY = 51,
    SIG_IN_SCRIPT_CODE = 52,
};

// Number of defined codes (0 to 52).
constexpr int SCRIPT_ERROR_CODE_COUNT = 53;

// The fixed English message of a code. UNKNOWN and any value outside the
// enumeration give "unknown error". Never fails; thread-safe.
std::string ScriptErrorText(ScriptErrorCode code);

#endif  // TARNVALE_SCRIPT_SCRIPT_ERROR_H
