/*
 * Works out the wallet's fee rates by comparing candidates from coin control, the wallet's
 * settings and the node. MinimumFeeRate tries its sources in a fixed order and then lifts the
 * result to RequiredFeeRate, while the two functions for a size multiply such a rate out.
 * DiscardFeeRate stands apart and does not use that floor.
 */
#include <wallet/fees.h>
#include <wallet/wallet.h>

namespace {

void SetReason(FeeEstimateInfo* fee_calc, FeeReasonCode reason) {
    if (fee_calc) fee_calc->reason = reason;
}

}  // namespace

FeeRate RequiredFeeRate(const CWallet& wallet) {
    const FeeRate relay = wallet.chain().RelayMinFeeRate();
    return relay > wallet.m_min_fee_rate ? relay : wallet.m_min_fee_rate;
}

CAmount RequiredFeeForSize(const CWallet& wallet, uint32_t bytes, uint64_t mweb_weight) {
    return RequiredFeeRate(wallet).FeeForSizeAndMwebWeight(bytes, mweb_weight);
}

FeeRate MinimumFeeRate(const CWallet& wallet, const CoinControlSettings& coin_control,
                       FeeEstimateInfo* fee_calc) {
    FeeRate rate;
    // settxfee changes it while the wallet is in use.
    const FeeRate pay_rate = WITH_LOCK(wallet.cs_wallet, wallet.m_pay_fee_rate);
    if (coin_control.fee_rate) {
        rate = *coin_control.fee_rate;
        SetReason(fee_calc, FeeReasonCode::PayTxFee);
        // Returning here skips the required floor below, which a rate without the override still
        // has to meet.
        if (coin_control.override_fee_rate) return rate;
    } else if (!coin_control.confirm_target && pay_rate != FeeRate(0)) {
        rate = pay_rate;
        SetReason(fee_calc, FeeReasonCode::PayTxFee);
    } else {
        const unsigned int target =
            coin_control.confirm_target.value_or(wallet.m_confirm_target_blocks);
        // A replaceable transaction can be bumped later, so it gets the economical estimate by
        // default; an explicit fee_mode overrides this either way.
        bool conservative = !coin_control.signal_rbf.value_or(wallet.m_signal_replaceable);
        if (coin_control.fee_mode == FeeMode::Conservative) conservative = true;
        if (coin_control.fee_mode == FeeMode::Economical) conservative = false;
        rate = wallet.TipFeeEstimate(static_cast<int>(target), conservative, fee_calc);
        if (rate == FeeRate(0)) {
            rate = wallet.m_fallback_fee_rate;
            SetReason(fee_calc, FeeReasonCode::Fallback);
            // Estimation failed and the fallback is off: the caller refuses.
            if (rate == FeeRate(0)) return rate;
        }
        // Only an estimated or fallback rate is lifted to the mempool minimum. With an estimate of
        // 800, a mempool minimum of 1000 and a required rate of 1200, the rate becomes 1000 and
        // then 1200, and the last reason written is Required.
        const FeeRate mempool_min = wallet.chain().MempoolMinFeeRate();
        if (rate < mempool_min) {
            rate = mempool_min;
            SetReason(fee_calc, FeeReasonCode::MempoolMin);
        }
    }
    const FeeRate required = RequiredFeeRate(wallet);
    if (required > rate) {
        rate = required;
        SetReason(fee_calc, FeeReasonCode::Required);
    }
    return rate;
}

CAmount MinimumFeeForSize(const CWallet& wallet, uint32_t bytes, uint64_t mweb_weight,
                          const CoinControlSettings& coin_control, FeeEstimateInfo* fee_calc) {
    return MinimumFeeRate(wallet, coin_control, fee_calc)
        .FeeForSizeAndMwebWeight(bytes, mweb_weight);
}

FeeRate DiscardFeeRate(const CWallet& wallet) {
    const FeeRate estimate =
        wallet.TipFeeEstimate(static_cast<int>(wallet.chain().MaxFeeTarget()), false, nullptr);
    FeeRate rate = wallet.m_discard_fee_rate;
    // A zero estimate means none was found and leaves the wallet's rate in place. With a wallet
    // rate of 10000 and a dust rate of 3000, an estimate of 4000 gives 4000 and one of 2000 gives
    // 3000.
    if (estimate != FeeRate(0) && estimate < rate) rate = estimate;
    const FeeRate dust = wallet.chain().RelayDustFeeRate();
    return dust > rate ? dust : rate;
}
