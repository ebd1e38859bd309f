// Texts of the extension-block exceptions.
#include <gtest/gtest.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/exceptions/ValidationException.h>

// Pins the number behind each code as well as its text. Codes 14 and -1 lie just outside the named
// range 0 to 13 and must come out as UNKNOWN.
TEST(MwExceptions, ValidationCodeNames) {
    struct Case {
        int32_t code;
        std::string name;
    };
    const Case cases[] = {
        {0, "HASH_MISMATCH"},   {1, "DUPLICATES"},   {2, "BLOCK_WEIGHT"},  {3, "BLOCK_SUMS"},
        {4, "STEALTH_SUMS"},    {5, "INVALID_SIG"},  {6, "BULLETPROOF"},   {7, "PEGIN_MISMATCH"},
        {8, "PEGOUT_MISMATCH"}, {9, "MMR_MISMATCH"}, {10, "UTXO_MISSING"}, {11, "UTXO_MISMATCH"},
        {12, "NOT_SORTED"},     {13, "BAD_STATE"},   {14, "UNKNOWN"},      {-1, "UNKNOWN"},
    };
    for (const Case& c : cases) {
        // The cast lets the table feed in numbers that have no name. Code 12, for instance, must
        // read "ApplyBlock: Consensus Error: NOT_SORTED".
        const ValidationException e(static_cast<EConsensusError>(c.code), "ApplyBlock");
        EXPECT_EQ(std::string(e.what()), "ApplyBlock: Consensus Error: " + c.name) << c.code;
    }
}

// Catches by reference to a base class, so the derived object stays whole and the full text and
// type name must still come through.
TEST(MwExceptions, FullTextThroughEveryBase) {
    try {
        throw CryptoException("Failed to create commitment.", "Commit");
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Commit: Failed to create commitment.");
    }
    try {
        throw NotFoundException("", "GetLeaf");
    } catch (const TARNVException& e) {
        // An empty message keeps the separator, so the text ends in a colon and a space.
        EXPECT_STREQ(e.what(), "GetLeaf: ");
        EXPECT_EQ(e.GetType(), "NotFoundException");
    }
    try {
        throw ValidationException(EConsensusError::NOT_SORTED, "Validate");
    } catch (const TARNVException& e) {
        EXPECT_STREQ(e.what(), "Validate: Consensus Error: NOT_SORTED");
        EXPECT_EQ(e.GetType(), "ValidationException");
    }
    const InsufficientFundsException funds("Total amount mismatch", "BuildTx");
    EXPECT_EQ(funds.GetType(), "InsufficientFundsException");
    EXPECT_EQ(FileException("x", "f").GetType(), "FileException");
}
