// The wallet's fee rates over a chain whose answers the test sets: the
// floor, the rate a build aims for with its reason, and the discard rate.
#include <gtest/gtest.h>
#include <wallet/fees.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>
#include <vector>

#include "wallet/wallet_fees_fixture.h"

using wallettest::WalletFees;

// The fixture sets the wallet's own minimum to 1000 and leaves the chain's relay minimum at zero,
// so the wallet's figure wins until the relay minimum passes it.
TEST_F(WalletFees, RequiredRateIsTheLargerFloor) {
    EXPECT_EQ(RequiredFeeRate(wallet), FeeRate(1000));
    chain.relay_min = FeeRate(1500);
    EXPECT_EQ(RequiredFeeRate(wallet), FeeRate(1500));
    // 250 bytes at 1500 and 3 weight units at 100 each.
    EXPECT_EQ(RequiredFeeForSize(wallet, 250, 3), 375 + 300);
}

// Each case gives the expected rate together with the reason, because a wrong source can still
// yield a plausible rate. An explicit coin control rate comes first, then the wallet's pay rate,
// then the estimate, then the fallback, and the floors act on what was picked.
TEST_F(WalletFees, MinimumRateSourcesAndReasons) {
    struct Case {
        std::string name;
        std::optional<FeeRate> cc_rate;
        // When set, the coin control rate stands even below the floor: 500 stays 500 instead of
        // becoming 1000.
        bool override_rate;
        // A target given here makes the wallet's pay rate give way to the estimate, so 3000 loses
        // to 4000.
        std::optional<unsigned int> cc_target;
        // A zero pay rate counts as unset, and a zero estimate as no answer from the chain.
        FeeRate pay_rate, estimate, fallback, mempool_min, relay_min;
        FeeRate rate;
        FeeReasonCode reason;
    };
    const FeeRate Z(0);
    // The reason names the last step that changed the rate. In the final case the fallback of 2000
    // is raised to the mempool minimum of 3000 and then to the relay minimum of 5000, which
    // reports Required. With neither estimate nor fallback the result stays zero, although the
    // mempool and relay minimums are 4500 and 3000, so zero tells the caller that no rate was
    // found.
    const std::vector<Case> cases = {
        {"cc_rate",
         FeeRate(5000),
         false,
         {},
         Z,
         Z,
         FeeRate(20000),
         Z,
         Z,
         FeeRate(5000),
         FeeReasonCode::PayTxFee},
        {"cc_rate_below_floor_raised",
         FeeRate(500),
         false,
         {},
         Z,
         Z,
         FeeRate(20000),
         Z,
         Z,
         FeeRate(1000),
         FeeReasonCode::Required},
        {"cc_rate_overridden_kept",
         FeeRate(500),
         true,
         {},
         Z,
         Z,
         FeeRate(20000),
         Z,
         Z,
         FeeRate(500),
         FeeReasonCode::PayTxFee},
        {"paytxfee",
         {},
         false,
         {},
         FeeRate(3000),
         FeeRate(4000),
         FeeRate(20000),
         Z,
         Z,
         FeeRate(3000),
         FeeReasonCode::PayTxFee},
        {"cc_target_ignores_paytxfee",
         {},
         false,
         2u,
         FeeRate(3000),
         FeeRate(4000),
         FeeRate(20000),
         Z,
         Z,
         FeeRate(4000),
         FeeReasonCode::FullEstimate},
        {"estimate_below_mempool_min",
         {},
         false,
         {},
         Z,
         FeeRate(4000),
         FeeRate(20000),
         FeeRate(4500),
         Z,
         FeeRate(4500),
         FeeReasonCode::MempoolMin},
        {"no_estimate_fallback",
         {},
         false,
         {},
         Z,
         Z,
         FeeRate(20000),
         Z,
         Z,
         FeeRate(20000),
         FeeReasonCode::Fallback},
        {"no_estimate_no_fallback_no_floor",
         {},
         false,
         {},
         Z,
         Z,
         Z,
         FeeRate(4500),
         FeeRate(3000),
         Z,
         FeeReasonCode::Fallback},
        {"fallback_raised_to_mempool_min",
         {},
         false,
         {},
         Z,
         Z,
         FeeRate(2000),
         FeeRate(3000),
         Z,
         FeeRate(3000),
         FeeReasonCode::MempoolMin},
        {"mempool_min_raised_to_required",
         {},
         false,
         {},
         Z,
         Z,
         FeeRate(2000),
         FeeRate(3000),
         FeeRate(5000),
         FeeRate(5000),
         FeeReasonCode::Required},
    };
    // The wallet and chain are shared by all cases, so each pass must set every input it depends
    // on or the previous case's value would leak in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WITH_LOCK(wallet.cs_wallet, wallet.m_pay_fee_rate = c.pay_rate);
        wallet.m_fallback_fee_rate = c.fallback;
        chain.estimate = c.estimate;
        chain.mempool_min = c.mempool_min;
        chain.relay_min = c.relay_min;
        CoinControlSettings cc;
        cc.fee_rate = c.cc_rate;
        cc.override_fee_rate = c.override_rate;
        cc.confirm_target = c.cc_target;
        FeeEstimateInfo info;
        EXPECT_EQ(MinimumFeeRate(wallet, cc, &info), c.rate);
        EXPECT_EQ(info.reason, c.reason);
        // The detail pointer is optional, and leaving it out must not alter the rate.
        EXPECT_EQ(MinimumFeeRate(wallet, cc, nullptr), c.rate);
    }
}

// An explicit fee mode decides whether the estimate is conservative. With the mode unset,
// signalling replacement asks for an economical one and not signalling asks for a conservative
// one.
TEST_F(WalletFees, EstimateTargetAndMode) {
    struct Case {
        std::string name;
        std::optional<unsigned int> cc_target;
        // When empty, the wallet's own signalling setting is used; a value here overrides it.
        std::optional<bool> cc_signal;
        bool wallet_signal;
        FeeMode mode;
        int target;
        bool conservative;
    };
    const std::vector<Case> cases = {
        {"wallet_defaults", {}, {}, false, FeeMode::Unset, 6, true},
        {"wallet_signals", {}, {}, true, FeeMode::Unset, 6, false},
        {"cc_signal_overrides", 3u, true, false, FeeMode::Unset, 3, false},
        {"conservative_mode", {}, true, true, FeeMode::Conservative, 6, true},
        {"economical_mode", {}, false, false, FeeMode::Economical, 6, false},
    };
    // This lies above the 1000 floor, so the estimate comes back unraised whichever target and
    // mode were asked for.
    chain.estimate = FeeRate(4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wallet.m_signal_replaceable = c.wallet_signal;
        CoinControlSettings cc;
        cc.confirm_target = c.cc_target;
        cc.signal_rbf = c.cc_signal;
        cc.fee_mode = c.mode;
        EXPECT_EQ(MinimumFeeRate(wallet, cc, nullptr), FeeRate(4000));
        EXPECT_EQ(chain.asked_target, c.target);
        EXPECT_EQ(chain.asked_conservative, c.conservative);
    }
    // 250 bytes at 4000 and 39 weight units.
    EXPECT_EQ(MinimumFeeForSize(wallet, 250, 39, CoinControlSettings(), nullptr), 1000 + 3900);
}

TEST_F(WalletFees, DiscardRate) {
    struct Case {
        FeeRate estimate, dust, rate;
    };
    // In the last case the estimate first lowers 10000 to 5000, then dust lifts it to 30000, so
    // dust also overrides the wallet's own cap.
    const std::vector<Case> cases = {
        {FeeRate(0), FeeRate(0), FeeRate(10000)},         // no estimate: the wallet's
        {FeeRate(5000), FeeRate(0), FeeRate(5000)},       // a lower estimate
        {FeeRate(20000), FeeRate(0), FeeRate(10000)},     // never above the wallet's
        {FeeRate(5000), FeeRate(30000), FeeRate(30000)},  // never below dust
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.estimate.PerKvB());
        chain.estimate = c.estimate;
        chain.dust = c.dust;
        EXPECT_EQ(DiscardFeeRate(wallet), c.rate);
        // The request uses the chain's longest target, which FeeChain reports as 1008, and not the
        // wallet's confirm target of 6.
        EXPECT_EQ(chain.asked_target, 1008);
        EXPECT_FALSE(chain.asked_conservative);
    }
}
