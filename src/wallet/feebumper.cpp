#include <util/moneystr.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/wallet.h>

FeeRate IncrementalFeeRate(const CWallet& wallet) {
    const FeeRate node = wallet.chain().RelayIncrementalFeeRate();
    const FeeRate own(WALLET_INCREMENTAL_RELAY_FEE);
    return node > own ? node : own;
}

FeeRate BumpedFeeRate(const CWallet& wallet, CAmount old_fee, int64_t vsize, uint64_t mweb_weight,
                      const CoinControlSettings& coin_control) {
    const FeeRate old_rate(old_fee, static_cast<uint64_t>(vsize), mweb_weight);
    const FeeRate bumped(old_rate.PerKvB() + 1 + IncrementalFeeRate(wallet).PerKvB());
    const FeeRate minimum = MinimumFeeRate(wallet, coin_control, nullptr);
    return minimum > bumped ? minimum : bumped;
}

FeeBumpResult CheckRequestedFeeRate(const CWallet& wallet, const FeeRate& new_rate, CAmount old_fee,
                                    int64_t vsize, uint64_t mweb_weight, int64_t signed_size,
                                    std::vector<bilingual_str>& errors) {
    const uint64_t size = static_cast<uint64_t>(signed_size);
    const CAmount new_total_fee = new_rate.FeeForSizeAndMwebWeight(size, mweb_weight);

    const FeeRate mempool_min = wallet.chain().MempoolMinFeeRate();
    if (new_rate.PerKvB() < mempool_min.PerKvB()) {
        errors.push_back(TranslateAndFormat(
            "New fee rate (%s) is lower than the minimum fee rate (%s) to get into the mempool -- ",
            FormatAmount(new_rate.PerKvB()), FormatAmount(mempool_min.PerKvB())));
        return FeeBumpResult::WALLET_ERROR;
    }

    const CAmount incremental_fee = IncrementalFeeRate(wallet).FeeForSize(size);
    const CAmount old_part = FeeRate(old_fee, static_cast<uint64_t>(vsize), mweb_weight)
                                 .FeeForSizeAndMwebWeight(size, mweb_weight);
    if (new_total_fee < old_part + incremental_fee) {
        errors.push_back(TranslateAndFormat(
            "Insufficient total fee %s, must be at least %s (oldFee %s + incrementalFee %s)",
            FormatAmount(new_total_fee), FormatAmount(old_part + incremental_fee),
            FormatAmount(old_part), FormatAmount(incremental_fee)));
        return FeeBumpResult::INVALID_PARAMETER;
    }

    const CAmount required = RequiredFeeForSize(wallet, static_cast<uint32_t>(size), mweb_weight);
    if (new_total_fee < required) {
        errors.push_back(
            TranslateAndFormat("Insufficient total fee (cannot be less than required fee %s)",
                               FormatAmount(required)));
        return FeeBumpResult::INVALID_PARAMETER;
    }

    if (new_total_fee > wallet.m_max_tx_fee) {
        errors.push_back(TranslateAndFormat(
            "Specified or calculated fee %s is too high (cannot be higher than -maxtxfee %s)",
            FormatAmount(new_total_fee), FormatAmount(wallet.m_max_tx_fee)));
        return FeeBumpResult::WALLET_ERROR;
    }
    return FeeBumpResult::OK;
}
