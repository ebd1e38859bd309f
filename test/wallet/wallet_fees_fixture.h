// A wallet over a chain whose fee answers the test sets: estimate, mempool
// minimum, relay minimum, dust and incremental relay rates, with the last
// estimate request recorded.
#ifndef TARNVALE_TEST_WALLET_WALLET_FEES_FIXTURE_H
#define TARNVALE_TEST_WALLET_WALLET_FEES_FIXTURE_H

#include <gtest/gtest.h>
#include <lib/stub_chain.h>
#include <policy/fees.h>
#include <wallet/wallet.h>

#include <memory>

#include "wallet/memory_db.h"

namespace wallettest {

class FeeChain : public testlib::StubChain {
public:
    FeeRate estimate{0};
    FeeRate mempool_min{0};
    FeeRate relay_min{0};
    FeeRate dust{0};
    FeeRate incremental{0};
    int asked_target{-1};
    bool asked_conservative{false};

    FeeRate EstimateFeeRate(int target, bool conservative, FeeEstimateInfo* detail) override {
        asked_target = target;
        asked_conservative = conservative;
        if (detail) detail->reason = FeeReasonCode::FullEstimate;
        return estimate;
    }
    unsigned int MaxFeeTarget() override { return 1008; }
    FeeRate MempoolMinFeeRate() override { return mempool_min; }
    FeeRate RelayMinFeeRate() override { return relay_min; }
    FeeRate RelayDustFeeRate() override { return dust; }
    FeeRate RelayIncrementalFeeRate() override { return incremental; }
};

class WalletFees : public testing::Test {
protected:
    FeeChain chain;
    CWallet wallet{&chain, "fees", std::make_unique<wallettest::MemoryDatabase>()};

    void SetUp() override {
        wallet.m_min_fee_rate = FeeRate(1000);
        WITH_LOCK(wallet.cs_wallet, wallet.m_pay_fee_rate = FeeRate(0));
        wallet.m_confirm_target_blocks = 6;
        wallet.m_signal_replaceable = false;
        wallet.m_fallback_fee_rate = FeeRate(20000);
        wallet.m_discard_fee_rate = FeeRate(10000);
        // The rules are checked against estimates changed within one tip;
        // keeping an estimate per tip is checked on its own.
        wallet.m_keep_spend_answers = false;
    }
};

}  // namespace wallettest

#endif  // TARNVALE_TEST_WALLET_WALLET_FEES_FIXTURE_H
