// Check states: the mode rules of recording failures and errors, and the
// text form that log lines and error messages use.
#include <consensus/validation.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// One table runs through both state types, so block and transaction states are held to the same
// text rules.
TEST(CheckState, TextForm) {
    BlockCheckState valid;
    EXPECT_EQ(valid.ToString(), "Valid");

    // The comma and the debug text appear when the debug text is non-empty. With both strings
    // empty the text is empty too, not "Valid", although the state is invalid.
    const struct {
        const char* reason;
        const char* debug;
        const char* text;
    } cases[] = {
        {"high-hash", "", "high-hash"},
        {"high-hash", "proof of work failed", "high-hash, proof of work failed"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        BlockCheckState block;
        // Invalid() returns false, so a check can record its failure and return it in one
        // statement.
        EXPECT_FALSE(block.Invalid(BlockCheckResult::BLOCK_INVALID, c.reason, c.debug));
        EXPECT_EQ(block.ToString(), c.text);
        TxCheckState tx;
        tx.Invalid(TxValidationResult::TX_CONSENSUS, c.reason, c.debug);
        EXPECT_EQ(tx.ToString(), c.text);
    }
}

TEST(CheckState, FailuresAndErrors) {
    BlockCheckState state;
    EXPECT_TRUE(state.IsValid());
    state.Invalid(BlockCheckResult::BLOCK_DATA_MISMATCH, "bad-txnmrklroot",
                  "hashMerkleRoot mismatch");
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetResult(), BlockCheckResult::BLOCK_DATA_MISMATCH);
    EXPECT_EQ(state.GetRejectReason(), "bad-txnmrklroot");
    EXPECT_EQ(state.GetDebugMessage(), "hashMerkleRoot mismatch");

    // An error after a failure keeps the failure's reason.
    EXPECT_FALSE(state.Error("disk full"));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "bad-txnmrklroot");

    // A failure after an error records its details but stays an error.
    state.Invalid(BlockCheckResult::BLOCK_INVALID, "bad-cb-amount");
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetResult(), BlockCheckResult::BLOCK_INVALID);
    EXPECT_EQ(state.GetRejectReason(), "bad-cb-amount");
    // The second Invalid() passed no debug text, which cleared the earlier "hashMerkleRoot
    // mismatch"; otherwise it would follow the reason here after a comma.
    EXPECT_EQ(state.ToString(), "bad-cb-amount");

    // A fresh state has no earlier reason to keep, so the error's own text becomes the reason.
    // Error() takes no result code, which leaves TX_RESULT_NONE.
    TxCheckState tx;
    tx.Error("out of memory");
    EXPECT_TRUE(tx.IsError());
    EXPECT_EQ(tx.GetRejectReason(), "out of memory");
    EXPECT_EQ(tx.GetResult(), TxValidationResult::TX_RESULT_NONE);
}

// Pins the numeric values of some enumerators, so inserting or reordering entries ahead of them
// fails here.
TEST(CheckState, ResultCodes) {
    EXPECT_EQ(static_cast<int>(BlockCheckResult::BLOCK_INVALID), 1);
    EXPECT_EQ(static_cast<int>(BlockCheckResult::BLOCK_DATA_MISMATCH), 5);
    EXPECT_EQ(static_cast<int>(BlockCheckResult::BLOCK_BEFORE_CHECKPOINT), 9);
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_CONSENSUS), 1);
    EXPECT_EQ(static_cast<int>(TxValidationResult::TX_POOL_POLICY), 10);
    EXPECT_EQ(static_cast<int>(BlockCheckState::Mode::ERROR), 2);
}

}  // namespace
