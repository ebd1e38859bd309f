/*
 * Splits wallet transactions into display records, keeps the status of those records in step with
 * the chain tip, and renders them as text or RPC JSON. TxRecordLister::Decompose chooses the form
 * of the records from the net amount, who funded the transaction and who is paid. A record refers
 * back to its transaction by wallet pointer and id, so later work starts with FindRecordTx and
 * must cope with null. Listing and RPC output expect the caller to hold cs_wallet, while the two
 * status updaters only try to take it and give up when it is busy. Credits are stored as positive
 * amounts, debits and fees as negative ones.
 */
#include <core_io.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <mw/models/tx/Kernel.h>
#include <mw/models/tx/PegOutCoin.h>
#include <script/standard.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/time.h>
#include <wallet/transaction.h>
#include <wallet/txrecord.h>
#include <wallet/wallet.h>

#include <cassert>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace {

// A record that stands for an extension-block coin received or an output
// spent, with no transparent inputs or outputs.
bool IsMwebOnlyRecord(const CWalletTx& wtx) {
    // RecordTxHash and DescribeRecordTransaction dereference m_mweb_info on the strength of this
    // test alone, so the first condition must stay.
    return wtx.m_mweb_info && wtx.tx->vin.empty() && wtx.tx->vout.empty();
}

// Rebuilds a CScript from the raw bytes a peg-out carries, so that peg-outs can go through the
// same ownership and address functions as ordinary output scripts.
CScript PegOutScriptOf(const PegOutCoin& pegout) {
    const std::vector<uint8_t>& bytes = pegout.GetScriptPubKey();
    return CScript(bytes.begin(), bytes.end());
}

// Calls `fn` (kernel id, position, peg-out) for every peg-out of the
// transaction's extension-block part, kernels in their order.
template <typename Fn>
void ForEachPegOut(const CWalletTx& wtx, Fn&& fn) {
    // Transactions without an extension-block part have no peg-outs here, and callers need no
    // check of their own.
    if (!wtx.tx->m_mwebTx) return;
    for (const Kernel& kernel : wtx.tx->m_mwebTx->GetKernels()) {
        const std::vector<PegOutCoin>& pegouts = kernel.GetPegOuts();
        // Positions restart at 0 for each kernel, so a peg-out is identified only by kernel id and
        // position together. The callback cannot stop the loop: a return inside it merely moves on
        // to the next peg-out, which is why callers that want a yes or no accumulate a flag.
        for (uint64_t i = 0; i < pegouts.size(); ++i) fn(kernel.GetKernelID(), i, pegouts[i]);
    }
}

// Accepts a peg-in to any kernel, unlike IsPegInToOwnPart, which also wants the kernel to be in
// the same transaction.
bool IsCanonicalPegIn(const TxOutputRef& output) {
    return !output.IsMWEB() && output.GetScript().IsPegInScript();
}

// A peg-in output funding a kernel of the same transaction.
bool IsPegInToOwnPart(const TxOutputRef& output, const std::set<mw::Hash>& kernel_ids) {
    // A peg-in whose kernel is elsewhere is not matched, so IsAllToMe and ListDebits go on to
    // treat it like any other output and check who owns it.
    if (output.IsMWEB()) return false;
    mw::Hash kernel_id;
    return output.GetScript().IsPegInScript(&kernel_id) && kernel_ids.count(kernel_id) > 0;
}

// Looks the key up with find because operator[] would need a mutable map and would insert the
// missing key.
std::string ValueOr(const std::map<std::string, std::string>& values, const std::string& key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

// The address-book label of `address` when it is an address with an entry
// (change entries do not count).
std::optional<std::string> LabelOf(const CWallet& wallet, const CTxDestination& dest)
    REQUIRES(wallet.cs_wallet) {
    // Callers pass whatever AddressTextToDestination made of a record's address text, which may be
    // free text rather than an address, so an invalid destination simply means no label.
    if (!IsValidDestination(dest)) return std::nullopt;
    const AddressBookEntry* entry = wallet.LookupAddressBookEntry(dest);
    if (entry == nullptr) return std::nullopt;
    return entry->label;
}

// Builds the last part of the sort key. The leading digit groups ordinary outputs (0) before
// extension-block outputs (1) and peg-outs (2), and zero padding makes text order follow number
// order: output 2 gives "0002", which sorts before "0010" for output 10. A record without a
// component gets the same key as output 0.
std::string ComponentSortKey(const std::optional<ComponentIndex>& index) {
    if (!index) return StringFormat("0%03d", 0);
    if (const int32_t* n = std::get_if<int32_t>(&*index)) return StringFormat("0%03d", *n);
    if (const mw::Hash* id = std::get_if<mw::Hash>(&*index)) return "1" + id->Format();
    const PegoutIndex& pegout = std::get<PegoutIndex>(*index);
    return "2" + pegout.kernel_id.Format() +
           StringFormat("%03d", static_cast<unsigned long long>(pegout.position));
}

}  // namespace

// ---------------------------------------------------------------------------
// TxRecord

const CWalletTx* FindRecordTx(const CWallet& wallet, const TxRecord& record) {
    // Compares wallet identity by address, so a record made for one wallet is never looked up in
    // another, even if both hold the transaction. Null therefore means either a foreign record or
    // a transaction the wallet does not have.
    if (record.m_pWallet != &wallet) return nullptr;
    return wallet.FindWalletTx(record.m_wtx_id);
}

std::optional<uint256> RecordTxHash(const CWallet& wallet, const TxRecord& record) {
    const CWalletTx* wtx = FindRecordTx(wallet, record);
    if (wtx == nullptr) return std::nullopt;
    // With no transparent inputs or outputs to describe it, such a record is known by the id in
    // its extension-block info rather than by the hash of its transaction object.
    if (IsMwebOnlyRecord(*wtx)) return MwebHashToUint256(wtx->m_mweb_info->id);
    return wtx->tx->GetHash();
}

std::optional<int64_t> RecordTxTime(const CWallet& wallet, const TxRecord& record) {
    const CWalletTx* wtx = FindRecordTx(wallet, record);
    if (wtx == nullptr) return std::nullopt;
    return wtx->GetEffectiveTime();
}

// These names are also the "type" value in the RPC output, so changing one changes what RPC
// clients receive. The switch has no default, which lets compilers that warn about unhandled
// enumerators point here when a type is added.
std::string TxRecord::TypeName(TxRecordType type) {
    switch (type) {
        case TxRecordType::Other:
            return "Other";
        case TxRecordType::Generated:
            return "Generated";
        case TxRecordType::SendToAddress:
            return "SendToAddress";
        case TxRecordType::SendToOther:
            return "SendToOther";
        case TxRecordType::RecvWithAddress:
            return "RecvWithAddress";
        case TxRecordType::RecvFromOther:
            return "RecvFromOther";
        case TxRecordType::SendToSelf:
            return "SendToSelf";
    }
    // Reached only if the value is none of the enumerators above.
    assert(false);
    return {};
}

std::optional<std::string> DescribeRecordTransaction(const CWallet& wallet,
                                                     const TxRecord& record) {
    const CWalletTx* found = FindRecordTx(wallet, record);
    if (found == nullptr) return std::nullopt;
    const CWalletTx& wtx = *found;
    if (IsMwebOnlyRecord(wtx)) {
        const MwebTxInfo& info = *wtx.m_mweb_info;
        // A received coin takes precedence over a spent input. If the info holds neither, control
        // falls through to the plain transaction text.
        if (info.received_coin) {
            return StringFormat("MWEB Output(ID=%s, amount=%d)",
                                info.received_coin->output_id.Format(),
                                static_cast<unsigned long long>(info.received_coin->amount));
        }
        if (info.spent_input)
            return StringFormat("MWEB Input(ID=%s)\n", info.spent_input->Format());
    }
    return wtx.tx->ToString();
}

// Gives text for people to read, such as "5" for output 5 or "Pegout (<kernel id>:0)" for a
// kernel's first peg-out. The RPC entry formats the same index differently, with a separate key
// for each kind.
std::string TxRecord::FormatComponentIndex() const {
    if (!m_output_index) return "";
    if (const int32_t* n = std::get_if<int32_t>(&*m_output_index)) return StringFormat("%d", *n);
    if (const mw::Hash* id = std::get_if<mw::Hash>(&*m_output_index)) {
        return "MWEB Output (" + id->Format() + ")";
    }
    const PegoutIndex& pegout = std::get<PegoutIndex>(*m_output_index);
    return "Pegout (" + pegout.kernel_id.Format() + ":" +
           StringFormat("%llu", static_cast<unsigned long long>(pegout.position)) + ")";
}

namespace {

// The time of the wallet's last processed block; throws where the chain
// does not know that block.
int64_t LastBlockTimeOrThrow(const CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    // The -1 never reaches a caller: either the lookup succeeds or the function throws. Both
    // status updaters catch the exception and mark the record for another try.
    int64_t block_time = -1;
    if (!wallet.LastProcessedBlockTime(block_time)) {
        throw NonFatalCheckError(
            FormatInternalBugText("wallet/txrecord", 33, "UpdateStatusIfNeeded",
                                  "m_pWallet->chain().findBlock(m_pWallet->GetLastBlockHash(), "
                                  "interfaces::FoundBlock().time(block_time))"));
    }
    return block_time;
}

}  // namespace

// Works on a copy and leaves the record untouched, so an exception on the way cannot leave a
// half-updated status. Callers assign the result to m_status only once it is complete.
TxRecordStatus TxRecord::ComputeStatus(const CWalletTx& wtx, const uint256& block_hash,
                                       int64_t block_time) const {
    // Both callers hold the record's wallet's lock.
    AssertLockHeld(m_pWallet->cs_wallet);
    const int height = m_pWallet->m_last_block_processed_height;
    // Status needs at least one processed block. This is an assertion and not an exception, so the
    // callers' catch blocks do not soften it.
    assert(height >= 0);

    // Starts from the present status, so a field that no branch below sets keeps its earlier
    // value.
    TxRecordStatus status = m_status;
    const int32_t block_height = wtx.m_confirm.block_height;
    // Fixed-width fields let plain string comparison order records by height, then coinbase flag,
    // then time received, then component. Output 2 of an ordinary transaction at height 120,
    // received at 1700000000, gives "0000000120-0-1700000000-0002". Heights of zero or below are
    // replaced by UNCONFIRMED_SORT_HEIGHT. SettledStatusFollowsTip compares the leading height, so
    // both formats must change together.
    status.sort_key = StringFormat(
        "%010d-%01d-%010u-%s", block_height > 0 ? block_height : UNCONFIRMED_SORT_HEIGHT,
        wtx.IsCoinBase() ? 1 : 0, wtx.m_time_received, ComponentSortKey(m_output_index));
    const int blocks_to_maturity = wtx.BlocksUntilMature();
    // Trust alone is not enough: a coinbase with blocks still to wait stays out of the balance
    // until the count reaches zero.
    status.counts_for_balance = wtx.IsTrustedToSpend() && blocks_to_maturity <= 0;
    status.depth = wtx.GetConfirmationDepth();
    status.cur_block_hash = block_hash;
    if (status.depth > 0) status.matures_in = blocks_to_maturity;

    // The open states are tested first and win over all the others. The chain is queried only when
    // the tip is recent enough, because && stops at an old tip, and the record is then classed by
    // maturity and depth instead.
    if (CurrentTimeSeconds() - block_time <= MAX_TIP_AGE_FOR_FINALITY && !wtx.QueryChainForTx()) {
        const uint32_t lock_time = wtx.tx->nLockTime;
        // By the consensus rule for nLockTime, values from 500000000 up are Unix times and smaller
        // ones are block heights. A lock time of 1700000000 is thus passed on as a date.
        if (lock_time >= 500000000) {
            status.state = TxRecordState::OpenUntilDate;
            status.open_for = lock_time;
        } else {
            status.state = TxRecordState::OpenForBlocks;
            status.open_for = static_cast<uint32_t>(lock_time - static_cast<uint32_t>(height));
        }
    } else if (m_type == TxRecordType::Generated || wtx.IsHogEx()) {
        // Rewards and HogEx transactions are judged by maturity instead of CONFIRMED_DEPTH. With
        // blocks still to wait, depth 5 gives Immature and depth 0 gives NotAccepted; with none
        // left the state goes straight to Confirmed.
        if (blocks_to_maturity > 0) {
            status.state = wtx.GetConfirmationDepth() <= 0 ? TxRecordState::NotAccepted
                                                           : TxRecordState::Immature;
        } else {
            status.state = TxRecordState::Confirmed;
        }
    } else if (status.depth < 0) {
        // A negative depth marks a conflict with the chain, so it has to be separated before zero
        // is read as merely unconfirmed.
        status.state = TxRecordState::Conflicted;
    } else if (status.depth == 0) {
        status.state = wtx.IsAbandoned() ? TxRecordState::Abandoned : TxRecordState::Unconfirmed;
    } else if (status.depth < CONFIRMED_DEPTH) {
        // Covers depths from 1 up to one below CONFIRMED_DEPTH.
        status.state = TxRecordState::Confirming;
    } else {
        status.state = TxRecordState::Confirmed;
    }
    status.needs_update = false;
    return status;
}

// Returns true only when a new status was stored. False covers an already current record, a busy
// wallet lock, a transaction the wallet does not have and a failed computation, so it does not by
// itself mean that the status is current.
bool TxRecord::UpdateStatusIfNeeded(const uint256& block_hash) {
    assert(!block_hash.IsNull());
    if (m_status.cur_block_hash == block_hash && !m_status.needs_update) return false;
    // Trying instead of waiting keeps the calling thread from stalling while the wallet is busy.
    // The status stays outdated, so a later call tries again.
    TRY_LOCK(m_pWallet->cs_wallet, locked);
    if (!locked) return false;
    // A forgotten transaction's record waits for the deletion notice.
    const CWalletTx* wtx = FindRecordTx(*m_pWallet, *this);
    if (wtx == nullptr) return false;
    // The GUI asks on its own thread, where an escaping exception would end
    // the program: the record keeps what it showed and is asked again.
    try {
        m_status = ComputeStatus(*wtx, block_hash, LastBlockTimeOrThrow(*m_pWallet));
    } catch (const std::exception& e) {
        // Without this flag the next call with the same block hash could take the early return
        // above and the retry would not happen.
        m_status.needs_update = true;
        m_pWallet->LogWithWalletName("Status of transaction %s not updated: %s\n", m_wtx_id.ToHex(),
                                     e.what());
        return false;
    }
    return true;
}

// Cheap path for records that were already settled: when nothing but the depth can have changed,
// it moves depth and block hash forward and skips the full computation. False means that nothing
// was touched and ComputeStatus must run. The caller must hold the wallet's lock.
bool TxRecord::SettledStatusFollowsTip(const CWalletTx& wtx, const uint256& block_hash) {
    const TxRecordStatus& old = m_status;
    // A null block hash marks a status that was never computed, so there is nothing to carry
    // forward.
    if (old.needs_update || old.cur_block_hash.IsNull()) return false;
    // Requiring counts_for_balance as well as Confirmed means that the earlier computation found
    // the transaction trusted and past its maturity wait.
    if (old.state != TxRecordState::Confirmed || !old.counts_for_balance) return false;
    // Below this depth a reorg may have taken the block away; the full
    // computation decides.
    const int depth = wtx.GetConfirmationDepth();
    if (depth < CONFIRMED_DEPTH) return false;
    // A transaction mined again elsewhere sorts by its new height.
    char height_key[16];
    const int key_size =
        std::snprintf(height_key, sizeof(height_key), "%010d", wtx.m_confirm.block_height);
    // Compares only the height at the front of the stored key. A key starting "0000000120" no
    // longer matches once the transaction sits at height 121, and the full computation then
    // rebuilds the key.
    if (key_size <= 0 || old.sort_key.compare(0, key_size, height_key) != 0) return false;
    m_status.depth = depth;
    m_status.cur_block_hash = block_hash;
    return true;
}

// Updates many records under one lock and returns how many were brought up to date. Null entries,
// other wallets' records and unknown transactions are passed over, and a record listed twice is
// counted once because its hash already matches the second time.
size_t UpdateTxRecordStatuses(const CWallet& wallet, const std::vector<TxRecord*>& records,
                              const uint256& block_hash, bool* locked) {
    assert(!block_hash.IsNull());
    TRY_LOCK(wallet.cs_wallet, held);
    // Lets the caller tell a busy wallet from a pass that found nothing to update, since both
    // return 0.
    if (locked != nullptr) *locked = static_cast<bool>(held);
    if (!held) return 0;
    // Asked of the chain at most once per pass, and only when some record
    // needs more than its depth.
    std::optional<int64_t> block_time;
    // Remembers a failed block-time lookup so that it is not repeated for every record. Once
    // either this or block_time is set, the lookup below is skipped for the rest of the pass.
    std::optional<std::string> failure;
    size_t updated = 0;
    for (TxRecord* record : records) {
        if (record == nullptr) continue;
        const CWalletTx* wtx = FindRecordTx(wallet, *record);
        if (wtx == nullptr) continue;
        TxRecordStatus& status = record->m_status;
        if (status.cur_block_hash == block_hash && !status.needs_update) continue;
        if (record->SettledStatusFollowsTip(*wtx, block_hash)) {
            ++updated;
            continue;
        }
        if (!block_time && !failure) {
            try {
                block_time = LastBlockTimeOrThrow(wallet);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        try {
            // Rethrows the remembered failure so that each affected record is flagged and logged
            // by the same handler. It also guards the dereference of block_time on the next line.
            // Records on the cheap path still succeed.
            if (failure) throw NonFatalCheckError(*failure);
            status = record->ComputeStatus(*wtx, block_hash, *block_time);
            ++updated;
        } catch (const std::exception& e) {
            // The loop carries on after a failure, so one record's error does not hold back the
            // others.
            status.needs_update = true;
            wallet.LogWithWalletName("Status of transaction %s not updated: %s\n",
                                     record->m_wtx_id.ToHex(), e.what());
        }
    }
    return updated;
}

// ---------------------------------------------------------------------------
// Decomposition

std::vector<TxRecord> TxRecordLister::ListAll(Ownership filter) const {
    AssertLockHeld(m_wallet->cs_wallet);
    std::vector<TxRecord> records;
    // Appends to one shared vector, so the records of one transaction stay together, in the order
    // of mapWallet.
    for (const auto& [id, wtx] : m_wallet->mapWallet) Decompose(records, wtx, filter);
    return records;
}

// Lists one transaction's records and then filters them. The minimum depth applies only to records
// with a positive credit, so outgoing payments are kept at any depth. Asking for a label drops
// every record without a credit.
std::vector<TxRecord> TxRecordLister::List(const CWalletTx& wtx, Ownership filter,
                                           std::optional<int> min_depth,
                                           const std::optional<std::string>& label) const {
    AssertLockHeld(m_wallet->cs_wallet);
    std::vector<TxRecord> decomposed;
    Decompose(decomposed, wtx, filter);
    std::vector<TxRecord> kept;
    for (TxRecord& record : decomposed) {
        if (record.m_credit <= 0) {
            if (label) continue;
        } else if (min_depth && wtx.GetConfirmationDepth() < *min_depth) {
            continue;
        }
        if (label &&
            LabelOf(*m_wallet, AddressTextToDestination(record.m_address)).value_or("") != *label) {
            continue;
        }
        kept.push_back(std::move(record));
    }
    return kept;
}

void TxRecordLister::Decompose(std::vector<TxRecord>& records, const CWalletTx& wtx,
                               Ownership filter) const {
    const CAmount credit = wtx.GetCachedCredit(filter);
    const CAmount debit = wtx.GetCachedDebit(filter);
    // Keeps out transactions that do not touch the wallet at all, which could otherwise end in the
    // last branch below and leave an empty record.
    if (!InvolvesWallet(wtx)) return;
    const CAmount net = credit - debit;
    // A net gain is listed output by output, and so are coinbase and HogEx transactions whatever
    // their net. Spending 100 and getting 39 back as change nets -61 and moves on to the funding
    // test instead.
    if (net > 0 || wtx.IsCoinBase() || wtx.IsHogEx()) {
        ListCredits(records, wtx, filter);
    } else if (IsAllFromMe(wtx)) {
        if (IsAllToMe(wtx)) {
            ListSelfSend(records, wtx, filter);
        } else {
            ListDebits(records, wtx, filter);
        }
    } else {
        // Some inputs belong to others, so the amounts cannot be tied to single outputs. One
        // record carries the net, which is zero or negative here because gains were handled above.
        TxRecord record(m_wallet, wtx.GetHash());
        record.m_debit = net;
        records.push_back(std::move(record));
    }
}

bool TxRecordLister::InvolvesWallet(const CWalletTx& wtx) const {
    for (const TxInputRef& input : wtx.ListInputs()) {
        if (m_wallet->IsMineInput(input) != Ownership::NO) return true;
    }
    for (const TxOutputRef& output : wtx.ListOutputs()) {
        if (m_wallet->IsMineOutput(output) != Ownership::NO) return true;
    }
    // Peg-outs are checked separately through their scripts, so a transaction paying the wallet
    // only by peg-out still counts as involving it.
    bool pays_wallet = false;
    ForEachPegOut(wtx, [&](const mw::Hash&, uint64_t, const PegOutCoin& pegout) {
        pays_wallet =
            pays_wallet || m_wallet->IsMineForScript(PegOutScriptOf(pegout)) != Ownership::NO;
    });
    return pays_wallet;
}

// Any degree of ownership other than NO counts, watch-only included. A transaction with no listed
// inputs passes, since nothing contradicts it.
bool TxRecordLister::IsAllFromMe(const CWalletTx& wtx) const {
    for (const TxInputRef& input : wtx.ListInputs()) {
        if (m_wallet->IsMineInput(input) == Ownership::NO) return false;
    }
    return true;
}

bool TxRecordLister::IsAllToMe(const CWalletTx& wtx) const {
    const std::set<mw::Hash> kernel_ids = CollectMwebKernelIds(wtx.tx->m_mwebTx);
    for (const TxOutputRef& output : wtx.ListOutputs()) {
        // A peg-in into the same transaction merely moves value into its extension-block part. It
        // is not a recipient, and counting it would make self-sends look like payments to others.
        if (IsPegInToOwnPart(output, kernel_ids)) continue;
        if (m_wallet->IsMineOutput(output) == Ownership::NO) return false;
    }
    bool all_mine = true;
    ForEachPegOut(wtx, [&](const mw::Hash&, uint64_t, const PegOutCoin& pegout) {
        all_mine = all_mine && m_wallet->IsMineForScript(PegOutScriptOf(pegout)) != Ownership::NO;
    });
    return all_mine;
}

ScriptOrStealth TxRecordLister::OutputRecipient(const TxOutputRef& output) const {
    if (!output.IsMWEB()) return ScriptOrStealth(output.GetScript());
    ScriptOrStealth recipient;
    // An empty result stands for an unknown recipient, and ListDebits relies on that to choose
    // SendToOther.
    if (!m_wallet->GetOutputRecipient(output, recipient)) return ScriptOrStealth();
    return recipient;
}

Ownership TxRecordLister::PaysOwnAddress(const TxOutputRef& output) const {
    CTxDestination dest;
    if (!m_wallet->GetOutputDestination(output, dest)) return Ownership::NO;
    return m_wallet->IsMineForDestination(dest);
}

// Adds the transparent fee, inputs minus outputs, to the fees of the extension-block kernels. With
// inputs of 100, a peg-in of 60, change of 39 and kernel fees of 2, the result is 100 - 99 + 2 =
// 3. It is meaningful only when the wallet funded every input, which Decompose ensures before
// ListDebits asks.
CAmount TxRecordLister::FeeOf(const CWalletTx& wtx, Ownership filter) const {
    if (wtx.GetCachedDebit(filter) <= 0) return 0;
    CAmount fee = 0;
    if (!wtx.tx->vin.empty()) {
        for (const CTxIn& txin : wtx.tx->vin) {
            // Inputs are valued with Ownership::ALL whatever the filter, because the outputs below
            // are subtracted in full and a partly counted input side would give too small a fee.
            fee += m_wallet->GetInputDebitValue(TxInputRef(txin), Ownership::ALL);
        }
        for (const CTxOut& txout : wtx.tx->vout) fee -= txout.nValue;
    }
    if (wtx.tx->m_mwebTx) fee += wtx.tx->m_mwebTx->GetBody().SumFees();
    return fee;
}

// Makes one record for each output and peg-out whose ownership matches the filter.
void TxRecordLister::ListCredits(std::vector<TxRecord>& records, const CWalletTx& wtx,
                                 Ownership filter) const {
    AssertLockHeld(m_wallet->cs_wallet);
    const std::vector<TxOutputRef> outputs = wtx.ListOutputs();
    for (size_t i = 0; i < outputs.size(); ++i) {
        const TxOutputRef& output = outputs[i];
        // A peg-in only carries value into the extension block and is not a receipt in itself.
        if (IsCanonicalPegIn(output)) continue;
        const Ownership mine = m_wallet->IsMineOutput(output);
        if (!OwnershipMatches(mine, filter)) continue;
        // A peg-out the wallet holds the pegging-out transaction of shows
        // there, not here.
        if (wtx.IsHogEx() && i < wtx.pegout_indices.size() &&
            m_wallet->FindTxByKernelId(wtx.pegout_indices[i].first) != nullptr) {
            continue;
        }
        TxRecord record(m_wallet, wtx.GetHash(), output);
        record.m_credit = m_wallet->GetOutputValue(output);
        record.m_watch_only = OwnershipMatches(mine, Ownership::WATCH_ONLY);
        if (PaysOwnAddress(output) != Ownership::NO) {
            record.m_type = TxRecordType::RecvWithAddress;
            record.m_address = ScriptOrStealthToText(OutputRecipient(output));
        } else {
            record.m_type = TxRecordType::RecvFromOther;
            record.m_address = ValueOr(wtx.mapValue, "from");
        }
        // Comes after the address choice so that mined rewards keep their address and change only
        // their type.
        if (wtx.IsCoinBase()) record.m_type = TxRecordType::Generated;
        records.push_back(std::move(record));
    }
    ForEachPegOut(wtx, [&](const mw::Hash& kernel_id, uint64_t position, const PegOutCoin& pegout) {
        const CScript script = PegOutScriptOf(pegout);
        if (!OwnershipMatches(m_wallet->IsMineForScript(script), filter)) return;
        TxRecord record(m_wallet, wtx.GetHash(), ComponentIndex(PegoutIndex{kernel_id, position}));
        record.m_type = TxRecordType::RecvWithAddress;
        record.m_credit = pegout.GetAmount();
        record.m_address = ScriptOrStealthToText(script);
        records.push_back(std::move(record));
    });
}

// Makes one record for each output or peg-out that is not the wallet's, leaving out change.
// Decompose calls it only when IsAllToMe is false, and the skips match that test, so at least one
// record results and can take the fee.
void TxRecordLister::ListDebits(std::vector<TxRecord>& records, const CWalletTx& wtx,
                                Ownership filter) const {
    CAmount fee_left = FeeOf(wtx, filter);
    // Puts the whole fee on the first record and none on the rest, so that summing the records
    // counts it once. With a fee of 3 and two recipients, the first gets m_fee = -3 and the second
    // is left alone.
    const auto take_fee = [&fee_left](TxRecord& record) {
        if (fee_left <= 0) return;
        record.m_fee = -fee_left;
        fee_left = 0;
    };
    const std::set<mw::Hash> kernel_ids = CollectMwebKernelIds(wtx.tx->m_mwebTx);
    for (const TxOutputRef& output : wtx.ListOutputs()) {
        if (IsPegInToOwnPart(output, kernel_ids)) continue;
        if (m_wallet->IsMineOutput(output) != Ownership::NO) continue;
        TxRecord record(m_wallet, wtx.GetHash(), output);
        record.m_debit = -m_wallet->GetOutputValue(output);
        const ScriptOrStealth recipient = OutputRecipient(output);
        // A stealth address is tested first, so that AsScript is consulted only for a recipient
        // that is not one.
        if (recipient.IsStealthAddress() || !recipient.AsScript().empty()) {
            record.m_type = TxRecordType::SendToAddress;
            record.m_address = ScriptOrStealthToText(recipient);
        } else {
            record.m_type = TxRecordType::SendToOther;
            record.m_address = ValueOr(wtx.mapValue, "to");
        }
        take_fee(record);
        records.push_back(std::move(record));
    }
    ForEachPegOut(wtx, [&](const mw::Hash& kernel_id, uint64_t position, const PegOutCoin& pegout) {
        const CScript script = PegOutScriptOf(pegout);
        if (m_wallet->IsMineForScript(script) != Ownership::NO) return;
        TxRecord record(m_wallet, wtx.GetHash(), ComponentIndex(PegoutIndex{kernel_id, position}));
        record.m_type = TxRecordType::SendToAddress;
        record.m_debit = -pegout.GetAmount();
        record.m_address = ScriptOrStealthToText(script);
        take_fee(record);
        records.push_back(std::move(record));
    });
}

// Sums the transaction up in a single record whose address field joins all recipients, change
// included, with commas. Such text describes the record and is not one address to look up.
void TxRecordLister::ListSelfSend(std::vector<TxRecord>& records, const CWalletTx& wtx,
                                  Ownership filter) const {
    std::string recipients;
    const auto append = [&recipients](const std::string& text) {
        if (!recipients.empty()) recipients += ", ";
        recipients += text;
    };
    for (const TxOutputRef& output : wtx.ListOutputs()) {
        if (IsCanonicalPegIn(output)) continue;
        append(ScriptOrStealthToText(OutputRecipient(output)));
    }
    ForEachPegOut(wtx, [&](const mw::Hash&, uint64_t, const PegOutCoin& pegout) {
        append(ScriptOrStealthToText(PegOutScriptOf(pegout)));
    });
    const CAmount credit = wtx.GetCachedCredit(filter);
    const CAmount debit = wtx.GetCachedDebit(filter);
    const CAmount change = wtx.GetChangeTotal();
    TxRecord record(m_wallet, wtx.GetHash());
    record.m_type = TxRecordType::SendToSelf;
    record.m_address = recipients;
    // Change is taken out of both sides so that the record shows what was moved on purpose. With a
    // debit of 100 and a credit of 97, of which 7 is change, the credit becomes 90 and the debit 7
    // - 100 = -93. Their sum, -3, is still the cost, so m_fee is not set here.
    record.m_credit = credit - change;
    record.m_debit = change - debit;
    records.push_back(std::move(record));
}

// ---------------------------------------------------------------------------
// RPC entry

UniValue DescribeWalletTxRecordsForRpc(const TxRecord& record) {
    const CWallet& wallet = *record.m_pWallet;
    AssertLockHeld(wallet.cs_wallet);
    const CWalletTx* found = FindRecordTx(wallet, record);
    // A null value, not an empty object, tells the caller that the transaction was not found.
    if (found == nullptr) return UniValue();
    const CWalletTx& wtx = *found;
    UniValue entry(UniValue::VOBJ);
    entry.pushKV("type", TxRecord::TypeName(record.m_type));
    entry.pushKV("amount",
                 AmountToJsonNumber(record.m_credit > 0 ? record.m_credit : record.m_debit));
    // Fee and debit are already negative, so plain addition gives the net. A payment of 500 with a
    // fee of 10 shows amount -500 and net -510, and "fee" below turns the sign round to give 10.
    entry.pushKV("net", AmountToJsonNumber(record.m_credit + record.m_debit + record.m_fee));
    const CTxDestination dest = AddressTextToDestination(record.m_address);
    const bool valid = IsValidDestination(dest);
    // Two separate grounds suffice: watch-only coins were spent, or the record's address is itself
    // watch-only. The key is left out otherwise, so clients must read its absence as false.
    if (wtx.GetCachedDebit(Ownership::WATCH_ONLY) > 0 ||
        (valid && OwnershipMatches(wallet.IsMineForDestination(dest), Ownership::WATCH_ONLY))) {
        entry.pushKV("involvesWatchonly", true);
    }
    if (const std::optional<std::string> label = LabelOf(wallet, dest)) {
        entry.pushKV("label", *label);
    }
    if (!record.m_address.empty()) entry.pushKV("address", record.m_address);
    if (record.m_output_index) {
        const ComponentIndex& index = *record.m_output_index;
        // Exactly one of "vout", "mweb_out" and "pegout" is written for a record tied to a
        // component, and none for records that cover a whole transaction.
        if (const int32_t* n = std::get_if<int32_t>(&index)) {
            entry.pushKV("vout", *n);
        } else if (const mw::Hash* id = std::get_if<mw::Hash>(&index)) {
            entry.pushKV("mweb_out", id->Format());
        } else {
            const PegoutIndex& pegout = std::get<PegoutIndex>(index);
            entry.pushKV(
                "pegout",
                pegout.kernel_id.Format() + ":" +
                    StringFormat("%llu", static_cast<unsigned long long>(pegout.position)));
        }
    }
    // The fee and the abandoned flag are reported only for records with a debit, which includes
    // self-sends and mixed transactions with a net loss.
    if (record.m_debit < 0) {
        entry.pushKV("fee", AmountToJsonNumber(-record.m_fee));
        entry.pushKV("abandoned", wtx.IsAbandoned());
    }
    return entry;
}
