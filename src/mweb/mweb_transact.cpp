/*
 * Works out the kind, weight, fee and amounts of a wallet transaction's MWEB part, then builds
 * that part and writes it into the transaction. The kind follows from the first recipient and the
 * selected coins, so a changed selection means deriving the kind, weight and fee again.
 * AddMwebPart comes last: it takes the settled fees and change choice from TxAssemblyState, gets
 * the peg-in from PegInAmountFor and the change from MwebChangeFor, and passes both to TxBuilder.
 * Amounts that do not work out end in CreateTxError, broken preconditions in InternalCheck.
 */
#include <mweb/mweb_transact.h>
#include <policy/policy.h>
#include <script/standard.h>
#include <util/check.h>
#include <wallet/wallet.h>

#include <exception>

namespace {

// False for an empty selection, as is AnyMweb; a mixed selection makes both true, so neither is
// the negation of the other.
bool AnyCanonical(const SelectionCoinSet& selected) {
    for (const SelectionCoin& coin : selected) {
        if (!coin.IsMWEB()) return true;
    }
    return false;
}

bool AnyMweb(const SelectionCoinSet& selected) {
    for (const SelectionCoin& coin : selected) {
        if (coin.IsMWEB()) return true;
    }
    return false;
}

// The builtin detects overflow without performing it, since signed overflow is undefined. Only the
// sum is range-checked: 5 plus -7 throws, but 10 plus -3 passes, so a caller that must refuse
// negative amounts tests them beforehand.
CAmount AddInRange(CAmount total, CAmount amount) {
    CAmount sum;
    if (__builtin_add_overflow(total, amount, &sum) || !MoneyRange(sum)) {
        throw CreateTxError(Translate("Transaction amounts must not be negative"));
    }
    return sum;
}

}  // namespace

// Mixed coins give PegIn for a stealth address and PegOut for a script. With no coins selected
// yet, a script recipient counts as Canonical and can become PegOut once an MWEB coin is picked.
MwebTxType MwebTxTypeFor(const std::vector<TxRecipient>& recipients,
                         const SelectionCoinSet& selected) {
    InternalCheck(!recipients.empty());
    if (recipients.front().receiver.IsStealthAddress()) {
        return AnyCanonical(selected) ? MwebTxType::PegIn : MwebTxType::MwebToMweb;
    }
    return AnyMweb(selected) ? MwebTxType::PegOut : MwebTxType::Canonical;
}

bool ChangeGoesToMweb(MwebTxType type, const CoinControlSettings& coin_control) {
    switch (type) {
        case MwebTxType::MwebToMweb:
        case MwebTxType::PegOut:
            return true;
        // A canonical change destination set in coin control keeps the change of a peg-in out of
        // MWEB.
        case MwebTxType::PegIn:
            return std::holds_alternative<CNoDestination>(coin_control.change_dest) ||
                   std::holds_alternative<StealthAddress>(coin_control.change_dest);
        case MwebTxType::Canonical:
            break;
    }
    return false;
}

uint64_t MwebWeightFor(MwebTxType type, bool change_on_mweb,
                       const std::vector<TxRecipient>& recipients) {
    uint64_t weight = 0;
    if (type == MwebTxType::MwebToMweb || type == MwebTxType::PegIn) weight += MWEB_OUTPUT_WEIGHT;
    if (change_on_mweb) weight += MWEB_OUTPUT_WEIGHT;
    if (type != MwebTxType::Canonical) weight += MWEB_KERNEL_WEIGHT;
    if (type == MwebTxType::PegOut) {
        InternalCheck(!recipients.empty());
        const uint64_t script_bytes = recipients.front().receiver.AsScript().size();
        // Adding 41 before the division rounds up: 25 bytes give 66 / 42 = 1, 42 bytes still give
        // 1, and 43 bytes give 84 / 42 = 2. A peg-out to a 25-byte script with MWEB change thus
        // weighs 18 + 3 + 1 = 22.
        weight += (script_bytes + MWEB_PEGOUT_SCRIPT_BYTES_PER_WEIGHT - 1) /
                  MWEB_PEGOUT_SCRIPT_BYTES_PER_WEIGHT;
    }
    return weight;
}

int64_t PegOutSizeFor(MwebTxType type, const std::vector<TxRecipient>& recipients) {
    if (type != MwebTxType::PegOut) return 0;
    InternalCheck(!recipients.empty());
    const TxRecipient& first = recipients.front();
    const CTxOut output(first.amount, first.receiver.AsScript());
    const int64_t bytes = static_cast<int64_t>(OutputSerializedSize(output));
    // The output has no witness data, so each byte weighs 4 and the virtual size equals the byte
    // count: a 25-byte script gives 8 + 1 + 25 = 34. The sigop cost passed is 0, so sigops cannot
    // raise it.
    return VirtualSizeFromWeight(4 * bytes, 0, DEFAULT_BYTES_PER_SIGOP);
}

bool NeedsPegInOutput(MwebTxType type, const SelectionCoinSet& selected) {
    if (type == MwebTxType::PegIn) return true;
    return type == MwebTxType::PegOut && AnyCanonical(selected);
}

// Leaves out the signed size of the canonical transaction; that share is fee - mweb_fee, which
// PegInAmountFor takes from the canonical inputs.
CAmount MwebFeeFor(const FeeRate& rate, MwebTxType type, bool change_on_mweb,
                   const std::vector<TxRecipient>& recipients) {
    return rate.FeeForSizeAndMwebWeight(PegOutSizeFor(type, recipients),
                                        MwebWeightFor(type, change_on_mweb, recipients));
}

// With inputs of 1000, fee 100, mweb_fee 30 and change 200, the canonical share is 70 and the
// peg-in 730. With change 950 the result would be -20 and is refused. A result of exactly 0 is
// returned as an amount, distinct from nullopt.
std::optional<CAmount> PegInAmountFor(CAmount canonical_input_total, CAmount fee, CAmount mweb_fee,
                                      CAmount canonical_change) {
    if (canonical_input_total <= 0) return std::nullopt;
    const CAmount tarnv_fee = fee - mweb_fee;
    const CAmount tarnv_input_amount = canonical_input_total;
    InternalCheck(tarnv_fee <= tarnv_input_amount);
    const CAmount pegin_amount = tarnv_input_amount - tarnv_fee - canonical_change;
    // The builder must never be handed a negative peg-in; the caller gets a
    // refusal it can show.
    if (pegin_amount < 0) throw CreateTxError(Translate("Peg-in amount calculation failed"));
    return pegin_amount;
}

CAmount MwebChangeAmount(const std::vector<TxRecipient>& recipients, CAmount fee,
                         const SelectionCoinSet& selected, const std::optional<CAmount>& pegin,
                         CAmount mweb_fee, CAmount canonical_change) {
    CAmount recipient_total = 0;
    for (const TxRecipient& recipient : recipients) {
        // AddMwebPart repeats this reduction when it fills the builder's recipients; the two must
        // stay alike, or the change computed here no longer balances the amounts built.
        const CAmount amount = recipient.subtract_fee ? recipient.amount - fee : recipient.amount;
        if (amount < 0) {
            throw CreateTxError(Translate("The transaction amount is too small to pay the fee"));
        }
        recipient_total = AddInRange(recipient_total, amount);
    }
    CAmount mweb_input_total = 0;
    for (const SelectionCoin& coin : selected) {
        if (coin.IsMWEB()) mweb_input_total = AddInRange(mweb_input_total, coin.Value());
    }
    if (pegin) mweb_input_total = AddInRange(mweb_input_total, *pegin);
    const CAmount change = mweb_input_total - (recipient_total + mweb_fee + canonical_change);
    if (change < 0) throw CreateTxError(Translate("MWEB change calculation failed"));
    return change;
}

MwebRecipient MwebChangeFor(const CWallet& wallet, const TxAssemblyState& new_tx,
                            const std::optional<CAmount>& pegin, CAmount canonical_change) {
    MwebRecipient change;
    change.amount = MwebChangeAmount(new_tx.recipients, new_tx.fee, new_tx.selected_coins, pegin,
                                     new_tx.mweb_fee, canonical_change);
    if (!wallet.m_mweb_wallet->GetStealthAddress(0, change.address)) {
        throw CreateTxError(Translate("Failed to retrieve change stealth address"));
    }
    return change;
}

// Up to the assignment of m_mwebTx, new_tx is only read, so a refusal or builder failure leaves it
// unchanged.
void AddMwebPart(const CWallet& wallet, TxAssemblyState& new_tx) {
    // A locked wallet's coins have no spend key: asked first, since a
    // locked wallet cannot form its change address either, and an unlock
    // mends both.
    std::vector<mw::Coin> input_coins;
    for (const SelectionCoin& coin : new_tx.selected_coins) {
        if (!coin.IsMWEB()) continue;
        const mw::Coin& mweb_coin = coin.MwebCoin();
        if (!TxBuilder::CanSpend(mweb_coin)) {
            throw CreateTxError(Translate(
                "Error: Please enter the wallet passphrase with walletpassphrase first."));
        }
        input_coins.push_back(mweb_coin);
    }

    std::vector<MwebRecipient> recipients;
    std::vector<PegOutCoin> pegouts;
    for (const TxRecipient& recipient : new_tx.recipients) {
        const CAmount amount =
            recipient.subtract_fee ? recipient.amount - new_tx.fee : recipient.amount;
        if (amount < 0) {
            throw CreateTxError(Translate("The transaction amount is too small to pay the fee"));
        }
        if (recipient.receiver.IsStealthAddress()) {
            recipients.push_back(MwebRecipient{amount, recipient.receiver.AsStealthAddress()});
        } else {
            const CScript& script = recipient.receiver.AsScript();
            pegouts.emplace_back(amount, std::vector<uint8_t>(script.begin(), script.end()));
        }
    }

    CAmount canonical_change = 0;
    // A position of -1 means there is no canonical change output, and the amount stays 0. The
    // bounds check has to come before the indexing.
    if (new_tx.change_position != -1) {
        InternalCheck(new_tx.tx.vout.size() > static_cast<size_t>(new_tx.change_position));
        canonical_change = new_tx.tx.vout[new_tx.change_position].nValue;
    }
    CAmount canonical_input_total = 0;
    for (const SelectionCoin& coin : new_tx.selected_coins) {
        if (!coin.IsMWEB()) canonical_input_total = AddInRange(canonical_input_total, coin.Value());
    }
    // Refuses a negative peg-in here: the builder must never be handed one.
    const std::optional<CAmount> pegin =
        PegInAmountFor(canonical_input_total, new_tx.fee, new_tx.mweb_fee, canonical_change);
    // MWEB change is simply one more recipient to the builder, placed after the real ones.
    if (new_tx.change_on_mweb) {
        recipients.push_back(MwebChangeFor(wallet, new_tx, pegin, canonical_change));
    }

    std::vector<mw::Coin> output_coins;
    mw::Transaction::CPtr mweb_tx;
    try {
        mweb_tx = TxBuilder::BuildTx(input_coins, recipients, pegouts, pegin, new_tx.mweb_fee,
                                     output_coins);
    } catch (const std::exception& error) {
        // The builder's text serves as both the original and the translated message.
        throw CreateTxError(bilingual_str{error.what(), error.what()});
    }
    new_tx.tx.m_mwebTx = mweb_tx;
    new_tx.mweb_coins = std::move(output_coins);

    // The kernel id exists only once the MWEB transaction is built, so the placeholder's final
    // amount and script are written here. This alters a canonical output, so signatures covering
    // the outputs must be made afterwards.
    const std::vector<PegInCoin> pegins = mweb_tx->GetBody().CollectPegIns();
    if (pegins.empty()) return;
    for (CTxOut& output : new_tx.tx.vout) {
        if (!output.scriptPubKey.IsPegInScript()) continue;
        output.nValue = pegins.front().GetAmount();
        output.scriptPubKey = PegInOutputScript(pegins.front().GetKernelID());
        // Only the first peg-in output is filled, from the first peg-in; a second one would keep
        // its placeholder values.
        break;
    }
}
