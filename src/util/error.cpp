/*
 * Turns result codes and rejected option values into user-facing texts. TransactionErrorText picks
 * a fixed English text by code, while the three option functions fill a template through
 * TranslateAndFormat. None of them keeps any state.
 */
#include <tinyformat.h>
#include <util/error.h>

#include <cassert>

bilingual_str TransactionErrorText(TxErrorCode code) {
    // Stays null for a value without a case, which the assertion after the switch catches. There
    // is no default label, so compilers that check switches over enumerations can report a new
    // code without a text.
    const char* text = nullptr;
    switch (code) {
        case TxErrorCode::Ok:
            text = "No error";
            break;
        case TxErrorCode::InputsMissing:
            text = "Inputs missing or spent";
            break;
        case TxErrorCode::AlreadyInChain:
            text = "Transaction already in block chain";
            break;
        case TxErrorCode::PeerToPeerDisabled:
            text = "Peer-to-peer functionality missing or disabled";
            break;
        case TxErrorCode::MempoolRejected:
            text = "Transaction rejected by AcceptToMemoryPool";
            break;
        case TxErrorCode::MempoolFailed:
            text = "AcceptToMemoryPool failed";
            break;
        case TxErrorCode::PsbtMalformed:
            text = "PSBT is not well-formed";
            break;
        case TxErrorCode::PsbtsIncompatible:
            text = "PSBTs not compatible (different transactions)";
            break;
        case TxErrorCode::SighashMismatch:
            text = "Specified sighash value does not match value stored in PSBT";
            break;
        case TxErrorCode::FeeAboveMaximum:
            text = "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)";
            break;
    }
    // Only values of the enumeration reach here.
    if (text == nullptr) assert(false);
    return bilingual_str{text, text};
}

bilingual_str CannotResolveAddressText(const std::string& option, const std::string& value) {
    // The template supplies the dash: option "bind" with value "x" gives "Cannot resolve -bind
    // address: 'x'".
    return TranslateAndFormat("Cannot resolve -%s address: '%s'", option, value);
}

bilingual_str InvalidAmountText(const std::string& option, const std::string& value) {
    return TranslateAndFormat("Invalid amount for -%s=<amount>: '%s'", option, value);
}

bilingual_str AmountTooHighText(const std::string& option) {
    // Here the dash comes from the caller: "-maxtxfee" gives "-maxtxfee is set very high!".
    return TranslateAndFormat("%s is set very high!", option);
}
