// Texts of transaction result codes and of bad address and amount options.
#include <gtest/gtest.h>
#include <util/error.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The table must stay in the order of the enum, because a row's index is compared with the numeric
// value of its code. A code inserted in the middle shifts all later rows and fails here.
TEST(ErrorTexts, TransactionErrors) {
    const std::vector<std::pair<TxErrorCode, std::string>> texts = {
        {TxErrorCode::Ok, "No error"},
        {TxErrorCode::InputsMissing, "Inputs missing or spent"},
        {TxErrorCode::AlreadyInChain, "Transaction already in block chain"},
        {TxErrorCode::PeerToPeerDisabled, "Peer-to-peer functionality missing or disabled"},
        {TxErrorCode::MempoolRejected, "Transaction rejected by AcceptToMemoryPool"},
        {TxErrorCode::MempoolFailed, "AcceptToMemoryPool failed"},
        {TxErrorCode::PsbtMalformed, "PSBT is not well-formed"},
        {TxErrorCode::PsbtsIncompatible, "PSBTs not compatible (different transactions)"},
        {TxErrorCode::SighashMismatch,
         "Specified sighash value does not match value stored in PSBT"},
        {TxErrorCode::FeeAboveMaximum,
         "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"},
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        const auto& [code, text] = texts[i];
        // The RPC layer relies on the numbering.
        EXPECT_EQ(static_cast<size_t>(code), i);
        // Both halves of the result are compared, the original text and the translated one, and
        // they must be equal in this binary.
        EXPECT_EQ(TransactionErrorText(code), (bilingual_str{text, text}));
    }
    // The rows cover 0 to 9, so 10 is the first value without a text. The call runs in a child
    // process that must die with "false" in its error output; a new code needs a new row and a
    // higher number here.
    EXPECT_DEATH(TransactionErrorText(static_cast<TxErrorCode>(10)), "false");
}

TEST(ErrorTexts, OptionErrors) {
    // The test binaries' translation hook leaves these texts as they are.
    EXPECT_EQ(CannotResolveAddressText("bind", "x:y"),
              (bilingual_str{"Cannot resolve -bind address: 'x:y'",
                             "Cannot resolve -bind address: 'x:y'"}));
    // The option name is passed without its dash here and for the address text, which add it
    // themselves, whereas AmountTooHighText takes the name with the dash and prints it as given.
    EXPECT_EQ(InvalidAmountText("paytxfee", "abc").m_original,
              "Invalid amount for -paytxfee=<amount>: 'abc'");
    EXPECT_EQ(AmountTooHighText("-maxtxfee").m_original, "-maxtxfee is set very high!");
    EXPECT_EQ(AmountTooHighText("-maxtxfee").m_translated, "-maxtxfee is set very high!");
    // Values are inserted, never read as formats.
    EXPECT_EQ(CannotResolveAddressText("%s", "%d").m_original, "Cannot resolve -%s address: '%d'");
}

}  // namespace
