#include <util/moneystr.h>
#include <util/rbf.h>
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

Ownership FeeBumpOwnershipFilter(const CWallet& wallet) {
    return wallet.FindLegacyKeyManager() && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)
               ? Ownership::WATCH_ONLY
               : Ownership::SPENDABLE;
}

FeeBumpResult CheckFeeBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx,
                                        std::vector<bilingual_str>& errors) {
    const uint256 id = wtx.GetHash();
    if (wallet.HasSpendOfTxOutputs(id)) {
        errors.push_back(_("Transaction has descendants in the wallet"));
        return FeeBumpResult::INVALID_PARAMETER;
    }
    if (wallet.chain().HasMempoolDescendants(id)) {
        errors.push_back(_("Transaction has descendants in the mempool"));
        return FeeBumpResult::INVALID_PARAMETER;
    }
    if (wtx.GetConfirmationDepth() != 0) {
        errors.push_back(
            _("Transaction has been mined, or is conflicted with a mined transaction"));
        return FeeBumpResult::WALLET_ERROR;
    }
    // A replacement would lose stealth change and peg-outs and miscount the
    // kernels' fee; an MWEB-only record has no transaction to replace.
    if (wtx.tx->m_mwebTx || wtx.m_mweb_info) {
        errors.push_back(_("Cannot bump a transaction with MWEB inputs or outputs"));
        return FeeBumpResult::WALLET_ERROR;
    }
    if (!SignalsReplacement(*wtx.tx)) {
        errors.push_back(_("Transaction is not BIP 125 replaceable"));
        return FeeBumpResult::WALLET_ERROR;
    }
    if (const auto it = wtx.mapValue.find("replaced_by_txid"); it != wtx.mapValue.end()) {
        errors.push_back(TranslateAndFormat(
            "Cannot bump transaction %s which was already bumped by transaction %s", id.ToHex(),
            it->second));
        return FeeBumpResult::WALLET_ERROR;
    }
    if (!wallet.AllInputsFromWallet(*wtx.tx, FeeBumpOwnershipFilter(wallet))) {
        errors.push_back(_("Transaction contains inputs that don't belong to this wallet"));
        return FeeBumpResult::WALLET_ERROR;
    }
    return FeeBumpResult::OK;
}

bool CanBumpFeeOfTransaction(const CWallet& wallet, const uint256& txid) {
    LOCK(wallet.cs_wallet);
    const CWalletTx* wtx = wallet.FindWalletTx(txid);
    if (wtx == nullptr) return false;
    std::vector<bilingual_str> errors;
    return CheckFeeBumpPreconditions(wallet, *wtx, errors) == FeeBumpResult::OK;
}
