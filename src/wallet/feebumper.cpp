/*
 * Replaces an unconfirmed wallet transaction in separate calls: CreateFeeBumpTransaction builds an
 * unsigned replacement, SignFeeBumpTransaction signs it in place and CommitFeeBumpTransaction
 * hands it to the wallet. The caller carries the mutable transaction and the error list from one
 * call to the next, and each call takes cs_wallet for itself, so commit repeats the precondition
 * checks that create ran. The fee rate comes from BumpedFeeRate, or from the caller once
 * CheckRequestedFeeRate accepts it. The link between the two transactions is kept in the wallet
 * records' mapValue.
 */
#include <policy/policy.h>
#include <util/moneystr.h>
#include <util/rbf.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/txassembler.h>
#include <wallet/wallet.h>

#include <utility>

FeeRate IncrementalFeeRate(const CWallet& wallet) {
    const FeeRate node = wallet.chain().RelayIncrementalFeeRate();
    const FeeRate own(WALLET_INCREMENTAL_RELAY_FEE);
    return node > own ? node : own;
}

// CreateFeeBumpTransaction calls this with no fee rate in coin_control, so MinimumFeeRate chooses
// from the target, the pay rate or an estimate. An old fee of 2000 for 200 virtual bytes without
// MWEB weight is a rate of 10000; an incremental rate of 5000 makes 15001, unless the minimum is
// higher. MinimumFeeRate locks cs_wallet while the caller already holds it, so that mutex has to
// be recursive.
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
    // The old fee becomes a rate and is charged again on the replacement's size, so that a change
    // in size does not distort the comparison. Without MWEB weight, 2000 paid for 200 virtual
    // bytes is 2100 at 210 bytes; an incremental rate of 5000 adds 1050, so a new total of 3150 is
    // just enough.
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

// The input check and the debit sum in CreateFeeBumpTransaction must use the same filter. A legacy
// wallet without private keys only watches its coins, so a filter for spendable ones would not
// match them.
Ownership FeeBumpOwnershipFilter(const CWallet& wallet) {
    return wallet.FindLegacyKeyManager() && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)
               ? Ownership::WATCH_ONLY
               : Ownership::SPENDABLE;
}

FeeBumpResult CheckFeeBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx,
                                        std::vector<bilingual_str>& errors) {
    const uint256 id = wtx.GetHash();
    // Replacing a transaction removes its outputs, so a wallet transaction that spends one of them
    // would become invalid too.
    if (wallet.HasSpendOfTxOutputs(id)) {
        errors.push_back(_("Transaction has descendants in the wallet"));
        return FeeBumpResult::INVALID_PARAMETER;
    }
    // Asked separately because a recipient may have spent an output in a transaction that the
    // wallet does not hold.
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
    // The old fee is computed as the wallet's debit minus the outputs. An input from elsewhere
    // would be absent from the debit and make that fee too low.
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

// Clears errors on entry, so after a success the same list can go on to CommitFeeBumpTransaction,
// which refuses a non-empty one. old_fee is set before a requested rate is checked and may be
// filled on failure; new_fee and mtx are written only after the build succeeds.
FeeBumpResult CreateFeeBumpTransaction(CWallet& wallet, const uint256& txid,
                                       const CoinControlSettings& coin_control,
                                       std::vector<bilingual_str>& errors, CAmount& old_fee,
                                       CAmount& new_fee, CMutableTransaction& mtx) {
    CoinControlSettings new_coin_control(coin_control);
    LOCK(wallet.cs_wallet);
    errors.clear();
    const CWalletTx* wtx = wallet.FindWalletTx(txid);
    if (wtx == nullptr) {
        errors.push_back(_("Invalid or non-wallet transaction id"));
        return FeeBumpResult::INVALID_ADDRESS_OR_KEY;
    }
    const FeeBumpResult checked = CheckFeeBumpPreconditions(wallet, *wtx, errors);
    if (checked != FeeBumpResult::OK) return checked;

    // Only canonical outputs reach here: MWEB transactions were refused.
    const CTransaction& tx = *wtx->tx;
    std::vector<TxRecipient> recipients;
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const TxOutputRef output = tx.OutputAt(i);
        CTxDestination dest;
        if (!wallet.GetOutputDestination(output, dest)) {
            errors.push_back(TranslateAndFormat(
                "Cannot bump transaction %s: its output %u pays no address", txid.ToHex(), i));
            return FeeBumpResult::INVALID_ADDRESS_OR_KEY;
        }
        // Change is not passed on as a recipient: its address is reused but its amount is left to
        // the builder, so the higher fee can come out of it. If several outputs count as change,
        // the last one's address is kept.
        if (wallet.IsChangeOutput(output)) {
            new_coin_control.change_dest = dest;
        } else {
            recipients.push_back(
                {ScriptOrStealth::FromDestination(dest), tx.vout[i].nValue, false});
        }
    }

    const Ownership filter = FeeBumpOwnershipFilter(wallet);
    // Inputs worth 100000 with outputs of 60000 and 38000 give an old fee of 2000.
    old_fee = wtx->GetCachedDebit(filter) - tx.GetValueOut();
    const int64_t vsize = TxVirtualSize(tx, 0, 0);
    const uint64_t mweb_weight = 0;

    if (!coin_control.fee_rate) {
        new_coin_control.fee_rate =
            BumpedFeeRate(wallet, old_fee, vsize, mweb_weight, new_coin_control);
    } else {
        const int64_t signed_size = EstimateSignedTxSize(tx, wallet);
        const FeeBumpResult rate_checked = CheckRequestedFeeRate(
            wallet, *coin_control.fee_rate, old_fee, vsize, mweb_weight, signed_size, errors);
        if (rate_checked != FeeBumpResult::OK) return rate_checked;
    }

    // Spending the original's inputs is what makes the two transactions conflict. If the builder
    // could leave them all out, both might confirm and the recipients would be paid twice.
    for (const TxInputRef& input : tx.ListInputRefs()) new_coin_control.Select(input.GetIndex());
    new_coin_control.allow_other_inputs = true;
    // BIP 125 does not let a replacement bring in unconfirmed inputs that the original lacked, so
    // coins added to cover the fee need a confirmation.
    new_coin_control.min_depth = 1;

    CTransactionRef built;
    CAmount fee = 0;
    int change_position = -1;
    bilingual_str error;
    FeeEstimateInfo fee_calc;
    if (!wallet.CreateTransactionBothWays(recipients, built, fee, change_position, error,
                                          new_coin_control, fee_calc, /*sign=*/false)) {
        errors.push_back(ConcatBilingual(_("Unable to create transaction."),
                                         ConcatBilingual(bilingual_str{" ", " "}, error)));
        return FeeBumpResult::WALLET_ERROR;
    }

    new_fee = fee;
    mtx = CMutableTransaction(*built);
    // The caller's wish wins over the wallet's default. Without signalling, sequences up to
    // 0xfffffffd are raised to 0xfffffffe: no longer replaceable, yet below the final value, so a
    // lock time still applies. This must happen before signing, because signatures cover the
    // sequence numbers.
    if (!coin_control.signal_rbf.value_or(wallet.m_signal_replaceable)) {
        for (CTxIn& input : mtx.vin) {
            if (input.nSequence < MAX_BIP125_RBF_SEQUENCE + 1) {
                input.nSequence = MAX_BIP125_RBF_SEQUENCE + 1;
            }
        }
    }
    return FeeBumpResult::OK;
}

bool SignFeeBumpTransaction(CWallet& wallet, CMutableTransaction& mtx) {
    LOCK(wallet.cs_wallet);
    return wallet.SignWithWalletKeys(mtx);
}

FeeBumpResult CommitFeeBumpTransaction(CWallet& wallet, const uint256& txid,
                                       CMutableTransaction&& mtx,
                                       std::vector<bilingual_str>& errors, uint256& bumped_txid) {
    LOCK(wallet.cs_wallet);
    if (!errors.empty()) return FeeBumpResult::MISC_ERROR;
    const CWalletTx* old = txid.IsNull() ? nullptr : wallet.FindWalletTx(txid);
    if (old == nullptr) {
        errors.push_back(_("Invalid or non-wallet transaction id"));
        return FeeBumpResult::MISC_ERROR;
    }
    // Mined or spent since it was built?
    const FeeBumpResult checked = CheckFeeBumpPreconditions(wallet, *old, errors);
    if (checked != FeeBumpResult::OK) return checked;

    const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
    // The copy cannot contain "replaced_by_txid", as the preconditions refuse such a record, so
    // the replacement can itself be bumped later. An older "replaces_txid" is overwritten: after a
    // first bump, the second replacement names the first one, not the original.
    std::map<std::string, std::string> value_map = old->mapValue;
    value_map["replaces_txid"] = txid.ToHex();
    // Marking the original replaced by a transaction that was neither
    // recorded nor broadcast would hide it from the wallet for good.
    if (!wallet.CommitTransaction(tx, std::move(value_map), old->vOrderForm)) {
        errors.push_back(_("Could not store the new bumpfee transaction; it was not broadcast"));
        return FeeBumpResult::WALLET_ERROR;
    }
    bumped_txid = tx->GetHash();
    // The replacement is already committed here, so returning a failure would wrongly tell the
    // caller that nothing had happened.
    if (!wallet.MarkReplaced(txid, bumped_txid)) {
        errors.push_back(
            _("Created new bumpfee transaction but could not mark the original transaction as "
              "replaced"));
    }
    return FeeBumpResult::OK;
}
