/*
 * Turns recipients and coin-control settings into a transaction by growing a fee until it covers
 * the size that the chosen inputs and outputs produce. BuildTransaction validates the request,
 * fills a TxAssemblyState under cs_wallet through CalculateFeeAndChange, then signs, checks and
 * hands out the result. The steps communicate through that one state record, so their order
 * matters: the change address comes before the fee rates, the rates before the outputs, and the
 * real inputs are written last. Refusals travel as CreateTxError, which AssembleTransaction and
 * SignBuilt turn into a return value. Listing and change key can be carried over to a later build
 * by the same object.
 */
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <interfaces/chain.h>
#include <mweb/mweb_transact.h>
#include <policy/policy.h>
#include <random.h>
#include <util/check.h>
#include <util/error.h>
#include <util/system.h>
#include <util/time.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/txassembler.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cassert>

namespace {

constexpr int64_t MAX_ANTI_FEE_SNIPING_TIP_AGE = 8 * 60 * 60;

}  // namespace

// The shares add up to exactly `fee` when one payer is marked first: a fee of 1000 over 3 payers
// gives 334, 333 and 333. Marking none would lose the remainder, marking two would charge it
// twice.
CAmount SubtractedFeeShare(CAmount fee, uint32_t payers, bool first_payer) {
    InternalCheck(payers != 0);
    const CAmount share = fee / payers;
    return first_payer ? share + fee % payers : share;
}

bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash) {
    if (chain.InInitialBlockDownload()) return false;
    int64_t block_time = 0;
    // The lookup writes the time into block_time through FoundBlock, so block_time means something
    // only after findBlock has returned true.
    if (!chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time))) {
        throw NonFatalCheckError(FormatInternalBugText(
            "wallet/txassembler", 531, "IsCurrentForAntiFeeSniping",
            "chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time))"));
    }
    return block_time >= CurrentTimeSeconds() - MAX_ANTI_FEE_SNIPING_TIP_AGE;
}

uint32_t AntiFeeSnipingLockTime(const CWallet& wallet) {
    assert(wallet.m_last_block_processed_height >= 0);
    assert(wallet.HaveChain());
    if (!IsCurrentForAntiFeeSniping(wallet.chain(), wallet.m_last_block_processed)) return 0;
    int64_t locktime = wallet.m_last_block_processed_height;
    // The clamp matters near the start of a chain: at height 30 a draw of 50 would give -20, which
    // becomes 0 instead of wrapping to a huge unsigned value in the cast below.
    if (RandomIntBelow(10) == 0) locktime = std::max<int64_t>(0, locktime - RandomIntBelow(100));
    // A lock time under LOCKTIME_THRESHOLD is read as a block height, one at or above it as a
    // timestamp, so a height must stay below it.
    assert(locktime < LOCKTIME_THRESHOLD);
    return static_cast<uint32_t>(locktime);
}

OutputType ChangeOutputType(const CWallet& wallet, const CoinControlSettings& coin_control,
                            const std::vector<TxRecipient>& recipients) {
    OutputType type = wallet.m_receive_address_type;
    if (coin_control.change_type) {
        type = *coin_control.change_type;
    } else if (wallet.m_change_address_type) {
        type = *wallet.m_change_address_type;
    } else if (wallet.m_receive_address_type != OutputType::LEGACY) {
        // One recipient with a witness program is enough to settle on bech32. Stealth addresses
        // are passed over because they have no script to inspect, and if no recipient matches, the
        // wallet's receive type stands.
        for (const TxRecipient& recipient : recipients) {
            if (recipient.receiver.IsStealthAddress()) continue;
            int version = 0;
            std::vector<unsigned char> program;
            if (recipient.receiver.AsScript().GetWitnessProgram(version, program)) {
                type = OutputType::BECH32;
                break;
            }
        }
    }
    // An MWEB change key would give no output script for the canonical
    // change output.
    return type == OutputType::MWEB ? OutputType::BECH32 : type;
}

// --- the build -------------------------------------------------------------

namespace {

// The size of an input with an empty unlocking script: outpoint, script
// length, sequence.
constexpr int EMPTY_INPUT_BYTES = 41;
// The input of a change output the wallet cannot sign for is counted this
// big.
constexpr int UNKNOWN_CHANGE_INPUT_BYTES = 91;
// The transaction without inputs and outputs, counted by selection when the
// recipients do not pay the fee.
constexpr uint64_t TX_OVERHEAD_BYTES = 11;
// The input sequence that signals replaceability, and the one that does not
// (but still enables the lock time).
constexpr uint32_t RBF_SIGNAL_SEQUENCE = 0xfffffffd;

bool AnyCanonicalCoin(const SelectionCoinSet& coins) {
    return std::any_of(coins.begin(), coins.end(),
                       [](const SelectionCoin& coin) { return !coin.IsMWEB(); });
}
bool AnyMwebCoin(const SelectionCoinSet& coins) {
    return std::any_of(coins.begin(), coins.end(),
                       [](const SelectionCoin& coin) { return coin.IsMWEB(); });
}

// An empty bucket yields 0 rather than a division by zero. With 90 within target, 95 confirmed, 5
// in the mempool and 0 that left it, the result is 90 percent.
double BucketPercent(const EstimateBucketStats& bucket) {
    const double total = bucket.totalconfirmed + bucket.inmempool + bucket.leftmempool;
    return total > 0 ? 100 * bucket.withintarget / total : 0.0;
}

}  // namespace

std::optional<AssembledTx> TransactionAssembler::AssembleTransaction(
    const std::vector<TxRecipient>& recipients, const CoinControlSettings& coin_control,
    int change_position, bool sign, bilingual_str& error) {
    try {
        return BuildTransaction(recipients, coin_control, change_position, sign);
    } catch (const CreateTxError& refusal) {
        error = Refused(refusal);
        return std::nullopt;
    }
}

bilingual_str TransactionAssembler::Refused(const CreateTxError& refusal) const {
    m_wallet.LogWithWalletName("%s\n", refusal.what());
    return refusal.Text();
}

bool TransactionAssembler::SignBuilt(AssembledTx& built, bilingual_str& error) {
    if (!built.awaiting_signatures) return true;
    try {
        // Signing happens on a copy, and `built` is assigned only after the signed copy has passed
        // its checks, so a throw anywhere before that leaves the caller's build as it was.
        CMutableTransaction mtx(*built.transaction);
        {
            LOCK(m_wallet.cs_wallet);
            SignOrRefuse(mtx);
        }
        const CTransactionRef tx = MakeTransactionRef(CTransaction(std::move(mtx)));
        // The checks run again here because BuildTransaction saw this build with dummy signatures,
        // not with the real ones.
        if (std::optional<bilingual_str> refusal = RefusalOfBuilt(tx, built.fee)) {
            throw CreateTxError(*refusal);
        }
        built.transaction = tx;
        built.awaiting_signatures = false;
        return true;
    } catch (const CreateTxError& refusal) {
        error = Refused(refusal);
        return false;
    }
}

void TransactionAssembler::SignOrRefuse(CMutableTransaction& tx) const {
    if (!m_wallet.SignWithWalletKeys(tx)) {
        throw CreateTxError(Translate("Signing transaction failed"));
    }
}

std::optional<bilingual_str> TransactionAssembler::RefusalOfBuilt(const CTransactionRef& tx,
                                                                  CAmount fee) const {
    // A weight of exactly MAX_ASSEMBLED_TX_WEIGHT still passes. The mempool query comes last and
    // is skipped altogether unless the flag is set.
    if (TxWeight(*tx) > MAX_ASSEMBLED_TX_WEIGHT) return Translate("Transaction too large");
    TxCheckState state;
    if (!CheckTransactionStructure(*tx, state)) return Translate("Transaction is invalid");
    if (fee > m_wallet.m_max_tx_fee) return TransactionErrorText(TxErrorCode::FeeAboveMaximum);
    if (gArgs.GetFlagArg("-walletrejectlongchains", false) &&
        !m_wallet.chain().CheckPackageLimits(tx)) {
        return Translate("Transaction has too long of a mempool chain");
    }
    return std::nullopt;
}

void TransactionAssembler::VerifyRecipients(const std::vector<TxRecipient>& recipients) {
    if (recipients.empty()) {
        throw CreateTxError(Translate("Transaction must have at least one recipient"));
    }
    CAmount sum = 0;
    for (const TxRecipient& recipient : recipients) {
        // Because a stealth recipient is always alone, SelectInputs can decide between its MWEB
        // and canonical strategies by looking at the first recipient only.
        if (recipient.receiver.IsStealthAddress() && recipients.size() > 1) {
            throw CreateTxError(Translate("Only one MWEB recipient supported at this time"));
        }
        // A negative amount and a sum that overflows CAmount both end here, with the same message.
        if (!AddRecipientAmount(sum, recipient.amount)) {
            throw CreateTxError(Translate("Transaction amounts must not be negative"));
        }
    }
}

AssembledTx TransactionAssembler::BuildTransaction(const std::vector<TxRecipient>& recipients,
                                                   const CoinControlSettings& coin_control,
                                                   int change_position, bool sign) {
    VerifyRecipients(recipients);
    if (std::holds_alternative<StealthAddress>(coin_control.change_dest)) {
        throw CreateTxError(Translate("Custom MWEB change addresses not yet supported"));
    }

    // This record owns the reserved change key. A throw before Keep() below destroys it and so
    // returns the key to the pool.
    TxAssemblyState new_tx;
    new_tx.recipients = recipients;
    for (const TxRecipient& recipient : recipients) {
        // The same sum passed VerifyRecipients.
        const bool added = AddRecipientAmount(new_tx.recipient_amount, recipient.amount);
        InternalCheck(added);
        // This count also selects the fee mode: 0 means the sender pays the fee on top of the
        // amounts, anything else means it is taken out of the marked recipients' outputs.
        if (recipient.subtract_fee) ++new_tx.subtract_fee_from_amount;
    }
    new_tx.coin_control = coin_control;
    // A deferred signature is stood in for by a dummy one: the checks below
    // then see the build as it will be once signed.
    std::optional<CMutableTransaction> dummy_signed;
    {
        LOCK(m_wallet.cs_wallet);
        CalculateFeeAndChange(new_tx, change_position);
        if (sign && m_defer_signing) {
            // The dummy signatures go on a copy, since new_tx.tx has to stay unsigned for
            // SignBuilt. If they cannot be made, the copy is dropped and the build is signed for
            // real just below.
            dummy_signed = new_tx.tx;
            if (!SignWithDummySignatures(*dummy_signed, m_wallet,
                                         new_tx.coin_control.allow_watch_only)) {
                dummy_signed.reset();
            }
        }
        if (sign && !dummy_signed) SignOrRefuse(new_tx.tx);
    }
    bool awaiting_signatures = false;
    if (dummy_signed) {
        const CTransactionRef sized = MakeTransactionRef(CTransaction(std::move(*dummy_signed)));
        awaiting_signatures = !RefusalOfBuilt(sized, new_tx.fee);
        // Refused as sized: whether the build stands is up to its real
        // signatures, as in a build that signs.
        if (!awaiting_signatures) {
            LOCK(m_wallet.cs_wallet);
            SignOrRefuse(new_tx.tx);
        }
    }

    // This moves the transaction out of new_tx, so new_tx.tx must not be read from here on; the
    // other fields are still valid.
    const CTransactionRef tx = MakeTransactionRef(CTransaction(std::move(new_tx.tx)));
    // A build awaiting signatures has already passed these checks in its dummy-signed form. One
    // that is signed, or was never asked to be, is checked here.
    if (!awaiting_signatures) {
        if (std::optional<bilingual_str> refusal = RefusalOfBuilt(tx, new_tx.fee)) {
            throw CreateTxError(*refusal);
        }
    }
    // The key is kept only once nothing can refuse the build any more. It is kept even when the
    // build ended up without a change output. A build that pays a custom address or the shared
    // change key has no reservation to keep.
    if (new_tx.reserve_dest) {
        new_tx.reserve_dest->Keep();
        // One send's builds are alternatives: at most one of them is ever
        // committed, so they may pay their change to one key.
        if (m_share_listing && !new_tx.change_addr.IsEmpty()) {
            m_shared_change = SharedChange{new_tx.change_type, new_tx.change_addr.AsScript()};
        }
    }

    const FeeEstimateInfo& calc = new_tx.fee_calc;
    const EstimateBucketStats& pass = calc.est.pass;
    const EstimateBucketStats& fail = calc.est.fail;
    m_wallet.LogWithWalletName(
        "Fee Calculation: Fee:%d Bytes:%u Needed:%d Tgt:%d (requested %d) Reason:\"%s\" Decay "
        "%.5f: Estimation: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) Fail: (%g - %g) %.2f%% "
        "%.1f/(%.1f %d mem %.1f out)\n",
        new_tx.fee, new_tx.bytes, new_tx.fee_needed, calc.returnedTarget, calc.desiredTarget,
        FeeReasonText(calc.reason), calc.est.decay, pass.startrange, pass.endrange,
        BucketPercent(pass), pass.withintarget, pass.totalconfirmed, pass.inmempool,
        pass.leftmempool, fail.startrange, fail.endrange, BucketPercent(fail), fail.withintarget,
        fail.totalconfirmed, fail.inmempool, fail.leftmempool);

    AssembledTx result;
    result.transaction = tx;
    result.fee = new_tx.fee;
    result.fee_calc = new_tx.fee_calc;
    result.change_position = new_tx.change_position;
    result.awaiting_signatures = awaiting_signatures;
    result.mweb_coins = std::move(new_tx.mweb_coins);
    return result;
}

// Finds a fee that pays for the transaction it is part of. The fee starts at 0; each pass rebuilds
// the outputs for the current fee, selects coins if needed, measures the result and either stops
// or retries with the fee just found necessary. If the first pass needs 2000, the second selects
// for 2000 more, and any inputs this adds may raise the need again.
void TransactionAssembler::CalculateFeeAndChange(TxAssemblyState& new_tx, int change_position) {
    new_tx.tx.nLockTime = ::AntiFeeSnipingLockTime(m_wallet);
    const uint64_t answers_generation = m_wallet.SpendAnswersGeneration();
    // A listing is reused only if the wallet's generation counter still has the value noted when
    // the coins were collected; otherwise they are collected afresh.
    if (m_shared_listing && m_shared_listing->answers_generation == answers_generation) {
        new_tx.listing = m_shared_listing;
    } else {
        new_tx.listing = std::make_shared<TxListing>();
        new_tx.listing->answers_generation = answers_generation;
        m_wallet.CollectAvailableOutputs(new_tx.listing->coins, true, &new_tx.coin_control, 1,
                                         WALLET_MONEY_LIMIT, WALLET_MONEY_LIMIT, 0);
        if (m_share_listing) m_shared_listing = new_tx.listing;
    }
    // The address must be known first, because SetFeeRates derives the size of a change output
    // from its script.
    UpdateChangeAddress(new_tx);
    SetFeeRates(new_tx);
    const FeeRate& rate = new_tx.selection_params.effective_rate;

    bool pick_new_inputs = true;
    while (true) {
        // AddChangeOutput overwrites the position, so each pass starts again from the one the
        // caller asked for, with -1 leaving the choice open.
        new_tx.change_position = change_position;
        new_tx.tx.vin.clear();
        new_tx.tx.vout.clear();
        AddRecipientOutputs(new_tx);
        // For a recipient amount of 100000 and a current fee of 2000 the target is 102000 when the
        // sender pays. When recipients pay it stays 100000 and their outputs shrink instead.
        CAmount value_to_select = new_tx.recipient_amount;
        if (new_tx.subtract_fee_from_amount == 0) value_to_select += new_tx.fee;

        if (pick_new_inputs) {
            if (!SelectInputs(new_tx, value_to_select)) {
                throw CreateTxError(Translate("Insufficient funds"));
            }
            // Branch and bound is thus offered to the first successful selection only. It has to
            // be switched off on the state itself, because SelectInputs hands copies of these
            // parameters to its attempts.
            new_tx.selection_params.try_branch_and_bound = false;
        }

        new_tx.mweb_type = MwebTxTypeFor(new_tx.recipients, new_tx.selected_coins);
        // A peg-out does not pay its recipient through a canonical output, so the one added above
        // is removed; EstimateSignedSize counts the recipient through PegOutSizeFor.
        if (new_tx.mweb_type == MwebTxType::PegOut) new_tx.tx.vout.clear();
        new_tx.change_on_mweb = ChangeGoesToMweb(new_tx.mweb_type, new_tx.coin_control);
        new_tx.mweb_weight =
            MwebWeightFor(new_tx.mweb_type, new_tx.change_on_mweb, new_tx.recipients);
        if (NeedsPegInOutput(new_tx.mweb_type, new_tx.selected_coins)) {
            // With two outputs present the slot is 0, 1 or 2. This insertion has to precede
            // AddChangeOutput, since inserting in front of the change later would make the
            // recorded change_position point at the wrong output.
            const auto position =
                static_cast<size_t>(RandomIntBelow(static_cast<int>(new_tx.tx.vout.size()) + 1));
            new_tx.tx.vout.insert(new_tx.tx.vout.begin() + position,
                                  CTxOut(new_tx.value_selected, PegInOutputScript(mw::Hash())));
        }
        AddChangeOutput(new_tx, new_tx.value_selected - value_to_select);
        new_tx.bytes = EstimateSignedSize(new_tx);
        new_tx.fee_needed =
            rate.FeeForSizeAndMwebWeight(static_cast<uint64_t>(new_tx.bytes), new_tx.mweb_weight);
        new_tx.mweb_fee =
            MwebFeeFor(rate, new_tx.mweb_type, new_tx.change_on_mweb, new_tx.recipients);

        if (new_tx.fee >= new_tx.fee_needed) {
            ReduceFeeToNeeded(new_tx);
            break;
        }
        // With the inputs fixed, a second shortfall cannot be met by selecting more, so the build
        // is refused here. This also keeps the loop from repeating the same pass forever.
        if (!pick_new_inputs) {
            throw CreateTxError(Translate("Transaction fee and change calculation failed"));
        }
        // No canonical change to draw on: a paying sender needs a new selection for the higher
        // fee, while paying recipients can absorb it with the same inputs. Change on the MWEB side
        // lands here too, as its position is -1.
        if (new_tx.change_position == -1) {
            pick_new_inputs = new_tx.subtract_fee_from_amount == 0;
        } else if (new_tx.subtract_fee_from_amount != 0) {
            pick_new_inputs = false;
        } else {
            const CAmount additional_fee = new_tx.fee_needed - new_tx.fee;
            CTxOut& change = new_tx.tx.vout[new_tx.change_position];
            // For a shortfall of 1200 and change of 600000 the bound is 501200, so the change
            // drops to 598800 and the loop ends. An output's amount has a fixed width, so the size
            // and the needed fee stay as measured. Smaller change leads to another pass with fresh
            // inputs.
            if (change.nValue >= additional_fee + CHANGE_COVERS_FEE_MARGIN) {
                change.nValue -= additional_fee;
                new_tx.fee = new_tx.fee_needed;
                break;
            }
        }
        new_tx.fee = new_tx.fee_needed;
    }

    // An empty change address is tolerated until this point, so a wallet with no key available can
    // still send when no canonical change output results.
    if (new_tx.change_addr.IsEmpty() && new_tx.change_position != -1) {
        throw CreateTxError(
            Translate("Transaction needs a change address, but we can't generate it. Please call "
                      "keypoolrefill first."));
    }
    // tx.vin has been empty through the whole loop; sizes were estimated on copies. The MWEB part
    // follows last, when fee, change and canonical inputs are settled.
    FillInputs(new_tx);
    if (new_tx.mweb_type != MwebTxType::Canonical) AddMwebPart(m_wallet, new_tx);
}

// Places `change` in the canonical outputs, or gives it to the fee when it is dust or the
// selection came from branch and bound. In those two cases a change of 300 raises new_tx.fee by
// 300 and leaves the position at -1, which callers read as "no canonical change".
void TransactionAssembler::AddChangeOutput(TxAssemblyState& new_tx, CAmount change) {
    if (change > 0 && !new_tx.change_on_mweb && !new_tx.change_addr.IsStealthAddress()) {
        const CTxOut output(change, new_tx.change_addr.AsScript());
        if (OutputIsDust(output, new_tx.selection_params.discard_rate) || new_tx.bnb_used) {
            new_tx.fee += change;
            new_tx.change_position = -1;
            return;
        }
        const int outputs = static_cast<int>(new_tx.tx.vout.size());
        if (new_tx.change_position == -1) {
            // A position equal to the number of outputs appends. A requested position is checked
            // only when a change output is really added, so one that is out of range goes
            // unnoticed otherwise.
            new_tx.change_position = RandomIntBelow(outputs + 1);
        } else if (new_tx.change_position > outputs) {
            throw CreateTxError(Translate("Change index out of range"));
        }
        new_tx.tx.vout.insert(new_tx.tx.vout.begin() + new_tx.change_position, output);
        return;
    }
    // Change on the MWEB side is paid out by the MWEB part.
    new_tx.change_position = -1;
}

int TransactionAssembler::EstimateSignedSize(const TxAssemblyState& new_tx) const {
    CMutableTransaction copy = new_tx.tx;
    for (const SelectionCoin& coin : new_tx.selected_coins) {
        // MWEB coins are not outpoints, and std::get would throw on them. The sequence used for
        // the copy need not match the final one, since the field has a fixed size.
        if (coin.IsMWEB()) continue;
        copy.vin.emplace_back(std::get<COutPoint>(coin.ref), CScript(), CTxIn::SEQUENCE_FINAL);
    }
    int64_t bytes = 0;
    // Without a canonical part the signed size counts as 0 and the fee comes from the MWEB weight
    // plus the peg-out bytes added below.
    const bool no_canonical_part = new_tx.mweb_type == MwebTxType::MwebToMweb ||
                                   (new_tx.mweb_type == MwebTxType::PegOut && copy.vin.empty());
    if (!no_canonical_part) {
        bytes = EstimateSignedTxSize(CTransaction(copy), m_wallet,
                                     new_tx.coin_control.allow_watch_only);
        // A negative estimate is reported as a signing failure already here, before any signature
        // is attempted.
        if (bytes < 0) throw CreateTxError(Translate("Signing transaction failed"));
    }
    if (NeedsPegInOutput(new_tx.mweb_type, new_tx.selected_coins)) bytes += EMPTY_INPUT_BYTES;
    bytes += PegOutSizeFor(new_tx.mweb_type, new_tx.recipients);
    return static_cast<int>(bytes);
}

// Runs once the fee is at least fee_needed and hands back the excess where something can take it.
// When recipients pay the fee, the excess stays in the fee, because their outputs were already
// reduced by it.
void TransactionAssembler::ReduceFeeToNeeded(TxAssemblyState& new_tx) {
    const FeeRate& rate = new_tx.selection_params.effective_rate;
    if (new_tx.change_position == -1) {
        if (new_tx.subtract_fee_from_amount != 0) return;
        if (new_tx.change_on_mweb) {
            if (new_tx.fee_needed < new_tx.fee) new_tx.fee = new_tx.fee_needed;
            return;
        }
        const uint64_t bytes_with_change =
            static_cast<uint64_t>(new_tx.bytes) + new_tx.selection_params.change_output_bytes + 2;
        const CAmount fee_with_change =
            rate.FeeForSizeAndMwebWeight(bytes_with_change, new_tx.mweb_weight);
        const CScript change_script =
            new_tx.change_addr.IsStealthAddress() ? CScript() : new_tx.change_addr.AsScript();
        const CAmount minimum_change =
            DustThresholdForOutput(CTxOut(0, change_script), new_tx.selection_params.discard_rate);
        // The excess must pay for the larger transaction and still leave non-dust change. With a
        // fee of 10000, 3000 needed with change and a minimum of 1000, the fee becomes 3000 and
        // the change 7000. After a branch and bound selection AddChangeOutput adds the 7000 back
        // to the fee, so nothing changes in the end.
        if (new_tx.fee >= fee_with_change + minimum_change) {
            const CAmount old_fee = new_tx.fee;
            new_tx.fee_needed = fee_with_change;
            new_tx.fee = fee_with_change;
            AddChangeOutput(new_tx, old_fee - fee_with_change);
            new_tx.bytes = EstimateSignedSize(new_tx);
        }
    }
    if (new_tx.fee > new_tx.fee_needed && new_tx.subtract_fee_from_amount == 0) {
        // With a fee of 5000 and 3200 needed, the change output gains 1800, so inputs still equal
        // outputs plus fee.
        if (new_tx.change_position != -1) {
            new_tx.tx.vout[new_tx.change_position].nValue += new_tx.fee - new_tx.fee_needed;
            new_tx.fee = new_tx.fee_needed;
        } else if (new_tx.change_on_mweb) {
            new_tx.fee = new_tx.fee_needed;
        }
    }
}

void TransactionAssembler::FillInputs(TxAssemblyState& new_tx) const {
    new_tx.tx.vin.clear();
    std::vector<SelectionCoin> coins(new_tx.selected_coins.begin(), new_tx.selected_coins.end());
    FastRng rng;
    // The shuffle keeps the input order from following the order of the selection set.
    ShuffleWithRng(coins.begin(), coins.end(), rng);
    // The coin control's choice wins when it has one; the wallet's setting is only the fallback.
    const bool signal_rbf = new_tx.coin_control.signal_rbf.value_or(m_wallet.m_signal_replaceable);
    const uint32_t sequence = signal_rbf ? RBF_SIGNAL_SEQUENCE : 0xfffffffe;
    for (const SelectionCoin& coin : coins) {
        if (coin.IsMWEB()) continue;
        new_tx.tx.vin.emplace_back(std::get<COutPoint>(coin.ref), CScript(), sequence);
    }
}

// Tries the selection that avoids crossing between the canonical and MWEB sides first, and a mixed
// one only if that fails. Each attempt works on its own copy of the parameters, so sizes set for
// one, or branch and bound switched off in it, do not affect the next.
bool TransactionAssembler::SelectInputs(TxAssemblyState& new_tx, CAmount value_to_select) {
    new_tx.value_selected = 0;
    new_tx.selected_coins.clear();
    const CScript change_script =
        new_tx.change_addr.IsStealthAddress() ? CScript() : new_tx.change_addr.AsScript();
    // -1 means that the wallet has no size for spending this script; it must be caught before the
    // cast, which would make it an enormous unsigned number.
    const int32_t change_input = m_wallet.SpendInputBytes(CTxOut(0, change_script), false);
    SelectionParams& base = new_tx.selection_params;
    base.change_input_bytes =
        change_input == -1 ? UNKNOWN_CHANGE_INPUT_BYTES : static_cast<uint64_t>(change_input);
    const uint64_t recipients_mweb_weight =
        MWEB_OUTPUT_WEIGHT * new_tx.recipients.size() + MWEB_KERNEL_WEIGHT;

    if (new_tx.recipients.front().receiver.IsStealthAddress()) {
        SelectionParams mweb_only = base;
        // Nothing canonical appears in this attempt, so the byte sizes are zeroed and change is
        // priced by MWEB weight instead.
        mweb_only.change_output_bytes = 0;
        mweb_only.change_output_mweb_weight = MWEB_OUTPUT_WEIGHT;
        mweb_only.change_input_bytes = 0;
        mweb_only.base_bytes = 0;
        mweb_only.base_mweb_weight = recipients_mweb_weight;
        mweb_only.input_preference = InputPreference::MWEB_ONLY;
        if (TrySelectCoins(new_tx, value_to_select, mweb_only)) return true;

        SelectionParams pegin = base;
        pegin.base_mweb_weight = recipients_mweb_weight;
        pegin.input_preference = InputPreference::ANY;
        if (ChangeGoesToMweb(MwebTxType::PegIn, new_tx.coin_control)) {
            pegin.change_output_bytes = 0;
            pegin.change_output_mweb_weight = MWEB_OUTPUT_WEIGHT;
            pegin.change_input_bytes = 0;
        } else {
            pegin.change_output_mweb_weight = 0;
        }
        // The sizes above assume a peg-in, so a selection made up of MWEB coins alone is rejected
        // even if it reaches the target.
        return TrySelectCoins(new_tx, value_to_select, pegin) &&
               AnyCanonicalCoin(new_tx.selected_coins);
    }

    SelectionParams canonical = base;
    canonical.change_output_mweb_weight = 0;
    canonical.base_mweb_weight = 0;
    canonical.input_preference = InputPreference::CANONICAL_ONLY;
    if (TrySelectCoins(new_tx, value_to_select, canonical)) return true;
    // The peg-out attempt below prices a single recipient, so several recipients can be funded
    // from canonical coins only.
    if (new_tx.recipients.size() > 1) return false;

    SelectionParams pegout = base;
    pegout.change_output_bytes = 0;
    pegout.change_output_mweb_weight = MWEB_OUTPUT_WEIGHT;
    pegout.change_input_bytes = 0;
    const uint64_t script_bytes = new_tx.recipients.front().receiver.AsScript().size();
    // The division rounds up to whole units of 42 bytes: a 22-byte script gives 63 / 42 = 1, a
    // 43-byte one 84 / 42 = 2.
    pegout.base_mweb_weight = MWEB_KERNEL_WEIGHT + (script_bytes + 41) / 42;
    pegout.input_preference = InputPreference::ANY;
    new_tx.tx.vout.clear();
    return TrySelectCoins(new_tx, value_to_select, pegout) && AnyMwebCoin(new_tx.selected_coins);
}

// Makes up to two attempts. A failure with bnb_used set means branch and bound found no match,
// which does not prove a lack of funds, so the selection is repeated without it.
bool TransactionAssembler::TrySelectCoins(TxAssemblyState& new_tx, CAmount value_to_select,
                                          SelectionParams& params) {
    new_tx.value_selected = 0;
    bool found = m_wallet.SelectCoinsForTx(
        new_tx.listing->coins, value_to_select, new_tx.selected_coins, new_tx.value_selected,
        new_tx.coin_control, params, new_tx.bnb_used, &new_tx.listing->scratch);
    if (!found) {
        new_tx.value_selected = 0;
        if (new_tx.bnb_used) {
            params.try_branch_and_bound = false;
            found = m_wallet.SelectCoinsForTx(new_tx.listing->coins, value_to_select,
                                              new_tx.selected_coins, new_tx.value_selected,
                                              new_tx.coin_control, params, new_tx.bnb_used,
                                              &new_tx.listing->scratch);
        }
    }
    return found;
}

void TransactionAssembler::UpdateChangeAddress(TxAssemblyState& new_tx) {
    if (!std::holds_alternative<CNoDestination>(new_tx.coin_control.change_dest)) {
        new_tx.change_addr = ScriptOrStealth::FromDestination(new_tx.coin_control.change_dest);
        return;
    }
    const OutputType type = ::ChangeOutputType(m_wallet, new_tx.coin_control, new_tx.recipients);
    new_tx.change_type = type;
    // The shared key fits only if this build would generate the same output type. Taking it leaves
    // reserve_dest empty, so no further key leaves the pool.
    if (m_shared_change && m_shared_change->type == type) {
        new_tx.change_addr = ScriptOrStealth(m_shared_change->script);
        return;
    }
    new_tx.reserve_dest = std::make_unique<ReserveDestination>(&m_wallet, type);
    CTxDestination dest;
    // An empty pool leaves no destination: refused later, and only when a
    // change output is needed. A pool that cannot store its new keys (a
    // full disk) refuses the build with the key manager's text.
    try {
        (void)new_tx.reserve_dest->Reserve(dest, true);
    } catch (const NonFatalCheckError&) {
        throw;
    } catch (const std::runtime_error& failure) {
        throw CreateTxError(bilingual_str{failure.what(), failure.what()});
    }
    new_tx.change_addr = ScriptOrStealth(DestinationToOutputScript(dest));
    // The two sides are equal exactly when they disagree: a valid destination without a script, or
    // an invalid one with a script.
    if (IsValidDestination(dest) == new_tx.change_addr.IsEmpty()) {
        throw NonFatalCheckError(
            FormatInternalBugText("wallet/txassembler", 627, "UpdateChangeAddress",
                                  "IsValidDestination(dest) != new_tx.change_addr.IsEmpty()"));
    }
}

void TransactionAssembler::SetFeeRates(TxAssemblyState& new_tx) {
    SelectionParams& params = new_tx.selection_params;
    const CScript change_script =
        new_tx.change_addr.IsStealthAddress() ? CScript() : new_tx.change_addr.AsScript();
    // The amount of 0 does not distort the size, because an amount takes the same space whatever
    // its value.
    params.change_output_bytes = OutputSerializedSize(CTxOut(0, change_script));
    params.discard_rate = DiscardFeeRate(m_wallet);
    params.effective_rate = MinimumFeeRate(m_wallet, new_tx.coin_control, &new_tx.fee_calc);
    // The effective rate exceeds the requested one when a minimum has raised it. The build is
    // refused rather than sent at a higher rate than the user chose.
    if (new_tx.coin_control.fee_rate &&
        params.effective_rate.PerKvB() > new_tx.coin_control.fee_rate->PerKvB()) {
        throw CreateTxError(
            TranslateAndFormat("Fee rate (%s) is lower than the minimum fee rate setting (%s)",
                               new_tx.coin_control.fee_rate->ToString(FeeMode::DlmPerVByte),
                               params.effective_rate.ToString(FeeMode::DlmPerVByte)));
    }
    if (new_tx.fee_calc.reason == FeeReasonCode::Fallback && !m_wallet.m_fallback_fee_enabled) {
        throw CreateTxError(
            Translate("Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or "
                      "enable -fallbackfee."));
    }
    CoinControlSettings long_term;
    long_term.confirm_target = m_wallet.chain().MaxFeeTarget();
    // The long-term rate comes from default settings with the longest confirmation target. Passing
    // nullptr leaves new_tx.fee_calc describing the rate this transaction really uses.
    params.long_term_rate = MinimumFeeRate(m_wallet, long_term, nullptr);
    params.try_branch_and_bound = true;
    params.fee_from_outputs = new_tx.subtract_fee_from_amount != 0;
}

void TransactionAssembler::AddRecipientOutputs(TxAssemblyState& new_tx) {
    // The count restarts on each pass, as the function runs once per pass and would otherwise pile
    // up sizes. Two outputs of 34 bytes give 11 + 34 + 34 = 79.
    if (!new_tx.selection_params.fee_from_outputs) {
        new_tx.selection_params.base_bytes = TX_OVERHEAD_BYTES;
    }
    const FeeRate dust_rate = m_wallet.chain().RelayDustFeeRate();
    bool first_payer = true;
    for (const TxRecipient& recipient : new_tx.recipients) {
        if (recipient.receiver.IsStealthAddress()) continue;
        CTxOut output(recipient.amount, recipient.receiver.AsScript());
        if (recipient.subtract_fee) {
            InternalCheck(new_tx.subtract_fee_from_amount != 0);
            // The fee is still 0 on the first pass, so nothing is deducted until a needed fee is
            // known.
            output.nValue -=
                SubtractedFeeShare(new_tx.fee, new_tx.subtract_fee_from_amount, first_payer);
            first_payer = false;
        }
        if (!new_tx.selection_params.fee_from_outputs) {
            new_tx.selection_params.base_bytes += OutputSerializedSize(output);
        }
        // Dust is judged after the deduction. An amount of 1000 with a share of 1500 becomes -500
        // and gets the "too small to pay the fee" text; a small positive remainder gets the next
        // one. With a fee of 0 the amount itself was too small.
        if (OutputIsDust(output, dust_rate)) {
            if (recipient.subtract_fee && new_tx.fee > 0) {
                if (output.nValue < 0) {
                    throw CreateTxError(
                        Translate("The transaction amount is too small to pay the fee"));
                }
                throw CreateTxError(Translate(
                    "The transaction amount is too small to send after the fee has been deducted"));
            }
            throw CreateTxError(Translate("Transaction amount too small"));
        }
        new_tx.tx.vout.push_back(std::move(output));
    }
}
