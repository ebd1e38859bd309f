/*
 * Turns a script error code into its fixed English message by using the number of the code as an
 * index into a table. The texts must therefore stand in the order of ScriptErrorCode: code 5,
 * PUSH_TOO_LARGE, reads the sixth one. Because SCRIPT_ERROR_CODE_COUNT sets the array size, one
 * text too many fails to compile, while one too few compiles and leaves a null pointer at the end.
 * A new code thus needs its enumerator, its text and the count changed together.
 */
#include <script/script_error.h>

namespace {

// Indexed by code; the texts appear verbatim in rejection reasons.
constexpr const char* ERROR_TEXTS[SCRIPT_ERROR_CODE_COUNT] = {
    "No error",
    "unknown error",
    "Script evaluated without error but finished with a false/empty top stack element",
    "OP_RETURN was encountered",
    "Script is too big",
    "Push value size limit exceeded",
    "Operation limit exceeded",
    "Stack size limit exceeded",
    "Signature count negative or greater than pubkey count",
    "Pubkey count negative or limit exceeded",
    "Script failed an OP_VERIFY operation",
    "Script failed an OP_EQUALVERIFY operation",
    "Script failed an OP_CHECKMULTISIGVERIFY operation",
    "Script failed an OP_CHECKSIGVERIFY operation",
    "Script failed an OP_NUMEQUALVERIFY operation",
    "Opcode missing or not understood",
    "Attempted to use a disabled opcode",
    "Operation not valid with the current stack size",
    "Operation not valid with the current altstack size",
    "Invalid OP_IF construction",
    "Negative locktime",
    "Locktime requirement not satisfied",
    "Signature hash type missing or not understood",
    "Non-canonical DER signature",
    "Data push larger than necessary",
    "Only push operators allowed in signatures",
    "Non-canonical signature: S value is unnecessarily high",
    "Dummy CHECKMULTISIG argument must be zero",
    "Public key is neither compressed or uncompressed",
    "Stack size must be exactly one after execution",
    "OP_IF/NOTIF argument must be minimal",
    "Signature must be zero for failed CHECK(MULTI)SIG operation",
    "NOPx reserved for soft-fork upgrades",
    "Witness version reserved for soft-fork upgrades",
    "Taproot version reserved for soft-fork upgrades",
    "OP_SUCCESSx reserved for soft-fork upgrades",
    "Public key version reserved for soft-fork upgrades",
    "Witness program has incorrect length",
    "Witness program was passed an empty witness",
    "Witness program hash mismatch",
    "Witness requires empty scriptSig",
    "Witness requires only-redeemscript scriptSig",
    "Witness provided for non-witness script",
    "Using non-compressed keys in segwit",
    "Invalid Schnorr signature size",
    "Invalid Schnorr signature hash type",
    "Invalid Schnorr signature",
    "Invalid Taproot control block size",
    "Too much signature validation relative to witness weight",
    "OP_CHECKMULTISIG(VERIFY) is not available in tapscript",
    "OP_IF/NOTIF argument must be minimal in tapscript",
    "Using OP_CODESEPARATOR in non-witness script",
    "Signature is found in scriptCode",
};

}  // namespace

// Returns a string of its own, so the caller can extend or keep it without touching the table.
std::string ScriptErrorText(ScriptErrorCode code) {
    // A scoped enumeration has int underneath, so a cast can bring in a number that has no
    // enumerator.
    const int index = static_cast<int>(code);
    // Both ends are tested because the index is signed: -1 and 53 each get the text of UNKNOWN
    // instead of reading outside the table.
    if (index < 0 || index >= SCRIPT_ERROR_CODE_COUNT) return ERROR_TEXTS[1];
    return ERROR_TEXTS[index];
}
