// The shared records of a transaction build: the fee share of recipients
// that pay the fee, and the refusal type.
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <util/check.h>
#include <wallet/txassembler.h>

#include <string>
#include <vector>

TEST(TxAssembler, SubtractedFeeShares) {
    struct Case {
        CAmount fee;
        uint32_t payers;
        CAmount first, others;
    };
    const std::vector<Case> cases = {
        {1001, 2, 501, 500}, {1000, 3, 334, 333}, {1000, 1, 1000, 1000}, {5, 7, 5, 0}, {0, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fee) + " over " + std::to_string(c.payers));
        EXPECT_EQ(SubtractedFeeShare(c.fee, c.payers, true), c.first);
        EXPECT_EQ(SubtractedFeeShare(c.fee, c.payers, false), c.others);
        EXPECT_EQ(c.first + (c.payers - 1) * c.others, c.fee);
    }
    EXPECT_NE(testlib::WhatOf<NonFatalCheckError>([] {
                  SubtractedFeeShare(1, 0, true);
              }).find("payers != 0"),
              std::string::npos);
}

TEST(TxAssembler, CreateTxErrorCarriesBothTexts) {
    const CreateTxError error(bilingual_str{"Insufficient funds", "Fonds insuffisants"});
    EXPECT_EQ(std::string(error.what()), "Insufficient funds");
    EXPECT_EQ(error.Text().m_translated, "Fonds insuffisants");
}
