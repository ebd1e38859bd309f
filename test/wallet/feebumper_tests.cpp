// The fee-rate rules of a replacement transaction: the rate chosen when the
// caller gives none, and the four tests of a rate the caller gives, each
// at its boundary.
#include <gtest/gtest.h>
#include <wallet/feebumper.h>

#include <string>
#include <vector>

#include "wallet/wallet_fees_fixture.h"

namespace {

// Tests two ways to a replacement's fee rate: BumpedFeeRate picks one from the old fee and the
// node's rates, and CheckRequestedFeeRate judges a given one by result code and message. Both
// tests walk a table and set the fixture's `chain` and `wallet` from the row just before the call,
// so no row leans on the one before it. The old transaction is 225 vB throughout, so its fee of
// 2250 is a rate of 10000.
class FeeBump : public wallettest::WalletFees {};

}  // namespace

TEST_F(FeeBump, RateWithoutRequest) {
    struct Case {
        std::string name;
        CAmount old_fee;
        uint64_t mweb_weight;
        FeeRate node_incremental, estimate;
        FeeRate rate;
    };
    // The expected rate is the larger of the bumped rate and `estimate`. In node_increment_higher
    // 10000 + 1 + 8000 gives 18001, which beats 1000; in minimum_rate_higher the bumped rate is
    // 15001 and 20000 wins.
    const std::vector<Case> cases = {
        // 2250 over 225 vB is 10000; plus 1, plus the wallet's 5000 that
        // beats the node's 1000.
        {"wallet_increment", 2250, 0, FeeRate(1000), FeeRate(1000), FeeRate(15001)},
        {"node_increment_higher", 2250, 0, FeeRate(8000), FeeRate(1000), FeeRate(18001)},
        // The MWEB weight's 100 per unit is not part of the old rate.
        {"mweb_weight_left_out", 2250 + 3900, 39, FeeRate(1000), FeeRate(1000), FeeRate(15001)},
        {"minimum_rate_higher", 2250, 0, FeeRate(1000), FeeRate(20000), FeeRate(20000)},
        {"tie_is_the_bumped_rate", 2250, 0, FeeRate(1000), FeeRate(15001), FeeRate(15001)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chain.incremental = c.node_incremental;
        chain.estimate = c.estimate;
        const FeeRate rate =
            BumpedFeeRate(wallet, c.old_fee, 225, c.mweb_weight, CoinControlSettings());
        EXPECT_EQ(rate, c.rate);
    }
    chain.incremental = FeeRate(1000);
    chain.estimate = FeeRate(1000);
    // 15001 over 225 vB is 3375.225, which comes out as 3375: just the 2250 + 1125 that the next
    // test demands, so the chosen rate meets that minimum.
    EXPECT_EQ(BumpedFeeRate(wallet, 2250, 225, 0, CoinControlSettings()).FeeForSize(225), 3375);
}

TEST_F(FeeBump, RequestedRateTests) {
    // Old fee 2250 at 225 vB; a replacement of 225 vB needs 2250 + 1125.
    struct Case {
        std::string name;
        CAmount rate;
        FeeRate mempool_min;
        FeeRate wallet_min;
        CAmount max_tx_fee;
        FeeBumpResult result;
        // An empty text means that no error may be reported at all.
        std::string error;
    };
    // Fees are cut to whole units: 14999 over 225 vB is 3374.775 and counts as 3374, one short of
    // 3375. In below_required 20000 over 225 vB is 4500, the 0.000045 of the message.
    const std::vector<Case> cases = {
        {"exactly_old_plus_increment", 15000, FeeRate(0), FeeRate(1000), 10000000,
         FeeBumpResult::OK, ""},
        {"one_below_old_plus_increment", 14999, FeeRate(0), FeeRate(1000), 10000000,
         FeeBumpResult::INVALID_PARAMETER,
         "Insufficient total fee 0.00003374, must be at least 0.00003375 (oldFee 0.0000225 + "
         "incrementalFee 0.00001125)"},
        {"below_mempool_minimum", 15000, FeeRate(15001), FeeRate(1000), 10000000,
         FeeBumpResult::WALLET_ERROR,
         "New fee rate (0.00015) is lower than the minimum fee rate (0.00015001) to get into "
         "the mempool -- "},
        {"at_mempool_minimum", 15000, FeeRate(15000), FeeRate(1000), 10000000, FeeBumpResult::OK,
         ""},
        {"below_required", 15000, FeeRate(0), FeeRate(20000), 10000000,
         FeeBumpResult::INVALID_PARAMETER,
         "Insufficient total fee (cannot be less than required fee 0.000045)"},
        {"at_maxtxfee", 15000, FeeRate(0), FeeRate(1000), 3375, FeeBumpResult::OK, ""},
        {"above_maxtxfee", 15000, FeeRate(0), FeeRate(1000), 3374, FeeBumpResult::WALLET_ERROR,
         "Specified or calculated fee 0.00003375 is too high (cannot be higher than -maxtxfee "
         "0.00003374)"},
    };
    // Kept below the wallet's own increment of 5000, which therefore sets the 1125 for 225 vB.
    chain.incremental = FeeRate(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chain.mempool_min = c.mempool_min;
        wallet.m_min_fee_rate = c.wallet_min;
        wallet.m_max_tx_fee = c.max_tx_fee;
        std::vector<bilingual_str> errors;
        EXPECT_EQ(CheckRequestedFeeRate(wallet, FeeRate(c.rate), 2250, 225, 0, 225, errors),
                  c.result);
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            // Stops here on a wrong count, since the next line would read past an empty list.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].m_original, c.error);
        }
    }
}
