// Available outputs and their groups, locked outputs, the coin selection
// driver, the two-way build, funding given transactions and the address
// reports.
#include <crypto/siphash.h>
#include <random.h>
#include <script/sign.h>
#include <util/check.h>
#include <util/system.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/txassembler.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

namespace {

bool RejectLongChains() { return gArgs.GetFlagArg("-walletrejectlongchains", false); }

// Narrows [low, high] to processed heights at which `spender` counts or
// not as it does at `height`, by GetConfirmationDepth's rule: an
// unconfirmed spender always counts and an abandoned one never; below the
// first processed block every one does; above it, one confirmed at h from
// h - 1 up, one conflicted at h up to h - 1.
void NarrowToSameCounting(const CWalletTx& spender, int height, int& low, int& high) {
    if (!spender.IsConfirmed() && !spender.IsConflicted()) return;
    if (height < 0) {
        high = std::min(high, -1);
        return;
    }
    const int h = spender.m_confirm.block_height;
    const int boundary = spender.IsConfirmed() ? h - 1 : h;
    if (height >= boundary) {
        low = std::max(low, std::max(0, boundary));
    } else {
        low = std::max(low, 0);
        high = std::min(high, boundary - 1);
    }
}

}  // namespace

CAmount WalletOutputValue(const SpendableOutput& output) {
    if (IsMWOutputAlternative(output)) {
        return static_cast<CAmount>(std::get<MWOutput>(output).coin().amount);
    }
    const COutput& out = std::get<COutput>(output);
    return out.wtx->tx->vout.at(out.index).nValue;
}

OutputRef OutputRefOf(const SpendableOutput& output) {
    if (IsMWOutputAlternative(output)) return std::get<MWOutput>(output).coin().output_id;
    const COutput& out = std::get<COutput>(output);
    return COutPoint(out.wtx->tx->GetHash(), static_cast<uint32_t>(out.index));
}

SelectionCoin MakeSelectionInput(const SpendableOutput& output) {
    if (IsMWOutputAlternative(output))
        return SelectionCoin(std::get<MWOutput>(output).SharedCoin());
    const COutput& out = std::get<COutput>(output);
    SelectionCoin coin(out.wtx->tx, static_cast<uint32_t>(out.index));
    coin.input_bytes = out.input_bytes;
    return coin;
}

// --- spend facts, the tip's fee estimates ---------------------------------

CWallet::SaltedScriptHasher::SaltedScriptHasher() {
    GetRandomBytes(reinterpret_cast<unsigned char*>(&k0), sizeof(k0));
    GetRandomBytes(reinterpret_cast<unsigned char*>(&k1), sizeof(k1));
}

size_t CWallet::SaltedScriptHasher::operator()(const CScript& script) const {
    return SipHasher24(k0, k1).AddBytes(script.data(), script.size()).Finish();
}

void CWallet::RefreshSpendFacts() const {
    // Compared in place: this runs once per fact asked. The stamp holds the
    // lock epoch, then each manager's removal version and version.
    const uint64_t epoch = m_key_lock_epoch.load(std::memory_order_acquire);
    bool same_managers = m_spend_facts_stamp.size() == 1 + 2 * m_all_spk_managers.size() &&
                         m_spend_facts_stamp[0] == epoch;
    bool only_added = false;
    size_t i = 1;
    for (auto it = m_all_spk_managers.begin(); same_managers && it != m_all_spk_managers.end();
         ++it, i += 2) {
        same_managers = m_spend_facts_stamp[i] == it->second->ScriptsRemovalVersion();
        only_added |= m_spend_facts_stamp[i + 1] != it->second->ScriptsVersion();
    }
    if (same_managers && !only_added) return;
    // The stamp is read before any fact is taken: a manager changed while
    // they are taken leaves a stamp the next call finds out of date.
    m_spend_facts_stamp.assign(1, epoch);
    for (const auto& [id, manager] : m_all_spk_managers) {
        m_spend_facts_stamp.push_back(manager->ScriptsRemovalVersion());
        m_spend_facts_stamp.push_back(manager->ScriptsVersion());
    }
    if (!same_managers) {
        m_output_spend_facts.clear();
        m_spend_facts.clear();
        m_partial_spend_facts.clear();
        ++m_spend_answers_generation;
        return;
    }
    // New keys and scripts (a pool top-up at every send's change) take
    // nothing from a script the wallet can already spend and solve, and may
    // change any other answer: those few are taken again in place (kept
    // pointers to them stay good), and only a changed one counts as a
    // change of the answers.
    bool changed = false;
    for (auto& [script, facts] : m_partial_spend_facts) {
        ScriptSpendFacts fresh;
        DeriveSpendFacts(script, fresh);
        for (int max_sig = 0; max_sig < 2; ++max_sig) {
            if (facts.input_bytes[max_sig] == ScriptSpendFacts::UNASKED) continue;
            fresh.input_bytes[max_sig] = MaxSignedInputSize(CTxOut(0, script), *this, max_sig != 0);
        }
        if (fresh.mine == facts.mine && fresh.solvable == facts.solvable &&
            fresh.input_bytes[0] == facts.input_bytes[0] &&
            fresh.input_bytes[1] == facts.input_bytes[1]) {
            continue;
        }
        facts = fresh;
        changed = true;
    }
    if (changed) ++m_spend_answers_generation;
}

void CWallet::DeriveSpendFacts(const CScript& script, ScriptSpendFacts& facts) const {
    facts = ScriptSpendFacts();
    facts.mine = IsMineForScript(ScriptOrStealth(script));
    const std::unique_ptr<SigningProvider> provider = CollectSolvingData(script);
    facts.solvable = provider && IsSolvable(*provider, script);
}

uint64_t CWallet::SpendAnswersGeneration() const {
    // Unkept answers are new at every ask: nothing listed from them may be
    // taken as still right.
    if (!m_keep_spend_answers) return ++m_spend_answers_generation;
    RefreshSpendFacts();
    return m_spend_answers_generation;
}

const CWallet::ScriptSpendFacts& CWallet::SpendFactsFor(const CScript& script) const {
    if (!m_keep_spend_answers) {
        DeriveSpendFacts(script, m_unkept_facts);
        return m_unkept_facts;
    }
    RefreshSpendFacts();
    if (const auto it = m_spend_facts.find(script); it != m_spend_facts.end()) return it->second;
    if (const auto it = m_partial_spend_facts.find(script); it != m_partial_spend_facts.end()) {
        return it->second;
    }
    ScriptSpendFacts facts;
    DeriveSpendFacts(script, facts);
    auto& kept = facts.mine == Ownership::SPENDABLE && facts.solvable ? m_spend_facts
                                                                      : m_partial_spend_facts;
    return kept.emplace(script, facts).first->second;
}

const CWallet::ScriptSpendFacts& CWallet::OutputSpendFacts(const uint256& record_id,
                                                           const CTransaction& tx,
                                                           uint32_t n) const {
    if (m_keep_spend_answers) {
        RefreshSpendFacts();
        const auto found = m_output_spend_facts.find(record_id);
        if (found != m_output_spend_facts.end() && n < found->second.size() &&
            found->second[n] != nullptr) {
            return *found->second[n];
        }
    }
    return SpendFactsFor(tx.vout[n].scriptPubKey);
}

int32_t CWallet::SpendInputBytes(const CTxOut& spent_output, bool use_max_sig) const {
    if (!m_keep_spend_answers) return MaxSignedInputSize(spent_output, *this, use_max_sig);
    return InputBytesOf(SpendFactsFor(spent_output.scriptPubKey), spent_output, use_max_sig);
}

int32_t CWallet::InputBytesOf(const ScriptSpendFacts& facts, const CTxOut& spent_output,
                              bool use_max_sig) const {
    if (!m_keep_spend_answers) return MaxSignedInputSize(spent_output, *this, use_max_sig);
    // The entry stays put until the next refresh.
    int32_t& bytes = const_cast<ScriptSpendFacts&>(facts).input_bytes[use_max_sig ? 1 : 0];
    if (bytes == ScriptSpendFacts::UNASKED) {
        bytes = MaxSignedInputSize(spent_output, *this, use_max_sig);
    }
    return bytes;
}

FeeRate CWallet::TipFeeEstimate(int target, bool conservative, FeeEstimateInfo* detail) const {
    const auto ask = [&](FeeEstimateInfo& fresh) {
        return chain().EstimateFeeRate(target, conservative, &fresh);
    };
    if (!m_keep_spend_answers) {
        FeeEstimateInfo fresh;
        const FeeRate rate = ask(fresh);
        if (detail) *detail = fresh;
        return rate;
    }
    const uint64_t epoch = m_tip_epoch.load(std::memory_order_acquire);
    {
        LOCK(m_fee_estimates_mutex);
        if (m_fee_estimates_epoch != epoch) {
            m_fee_estimates.clear();
            m_fee_estimates_epoch = epoch;
        }
        for (const KeptFeeEstimate& kept : m_fee_estimates) {
            if (kept.target == target && kept.conservative == conservative) {
                if (detail) *detail = kept.detail;
                return kept.rate;
            }
        }
    }
    // Asked without the lock: the estimator takes the node's own.
    FeeEstimateInfo fresh;
    const FeeRate rate = ask(fresh);
    if (detail) *detail = fresh;
    LOCK(m_fee_estimates_mutex);
    // A tip processed meanwhile may have made the answer old.
    if (m_fee_estimates_epoch == epoch) {
        m_fee_estimates.push_back(KeptFeeEstimate{target, conservative, rate, fresh});
    }
    return rate;
}

// --- available outputs -----------------------------------------------------

void CWallet::MarkSpentOutputs(const uint256& txid, std::vector<char>& spent_at, int* low,
                               int* high) const {
    // Spenders that do not count, of outputs not yet found spent: while the
    // output stays unspent, none of them may start to count.
    std::vector<std::pair<uint32_t, const CWalletTx*>> idle;
    for (auto it = m_spends.lower_bound(OutputRef(COutPoint(txid, 0)));
         it != m_spends.end() && it->first.index() == 0 &&
         std::get<COutPoint>(it->first).hash == txid;
         ++it) {
        const uint32_t n = std::get<COutPoint>(it->first).n;
        if (n >= spent_at.size() || spent_at[n] != 0) continue;
        if (!SpenderCounts(it->second)) {
            const CWalletTx* spender = low != nullptr ? FindWalletTx(it->second) : nullptr;
            if (spender != nullptr) idle.emplace_back(n, spender);
            continue;
        }
        spent_at[n] = 1;
        if (low != nullptr) {
            NarrowToSameCounting(*FindWalletTx(it->second), m_last_block_processed_height, *low,
                                 *high);
        }
    }
    for (const auto& [n, spender] : idle) {
        if (spent_at[n] == 0) {
            NarrowToSameCounting(*spender, m_last_block_processed_height, *low, *high);
        }
    }
}

bool CWallet::OutputSpentWithin(const OutputRef& ref, int& low, int& high) const {
    const auto [begin, end] = m_spends.equal_range(ref);
    for (auto it = begin; it != end; ++it) {
        if (!SpenderCounts(it->second)) continue;
        NarrowToSameCounting(*FindWalletTx(it->second), m_last_block_processed_height, low, high);
        return true;
    }
    for (auto it = begin; it != end; ++it) {
        if (const CWalletTx* spender = FindWalletTx(it->second)) {
            NarrowToSameCounting(*spender, m_last_block_processed_height, low, high);
        }
    }
    return false;
}

bool CWallet::IsListableOwner(const uint256& id, const CWalletTx& wtx, uint32_t n) const {
    if (m_keep_spend_answers) {
        const auto found = m_output_spend_facts.find(id);
        if (found != m_output_spend_facts.end() && n < found->second.size() &&
            found->second[n] != nullptr) {
            return found->second[n]->mine != Ownership::NO;
        }
    }
    return SpendFactsFor(wtx.tx->vout[n].scriptPubKey).mine != Ownership::NO;
}

bool CWallet::EvaluateListable(const uint256& id, const CWalletTx& wtx, ListableRecord& entry,
                               int& low, int& high) const {
    entry.wtx = &wtx;
    entry.spent.assign(wtx.tx->vout.size(), 0);
    entry.open = 0;
    entry.mweb_open = false;
    MarkSpentOutputs(wtx.tx->GetHash(), entry.spent, &low, &high);
    for (uint32_t n = 0; n < entry.spent.size(); ++n) {
        if (entry.spent[n] == 0 && IsListableOwner(id, wtx, n)) ++entry.open;
    }
    // An extension-block coin is the wallet's by what its own store holds,
    // which no version follows: an unspent one keeps the record listed.
    if (wtx.tx->m_mwebTx || (wtx.m_mweb_info && wtx.m_mweb_info->received_coin)) {
        for (const TxOutputRef& output : wtx.ListOutputs()) {
            if (output.IsMWEB() && !OutputSpentWithin(output.m_ref, low, high)) {
                entry.mweb_open = true;
            }
        }
    }
    return entry.open != 0 || entry.mweb_open;
}

void CWallet::NoteListableChange(const uint256& id) const {
    if (!m_listable.stale) m_listable.dirty_records.insert(id);
}

void CWallet::NoteSpendListable(const OutputRef& ref) const {
    if (m_listable.stale) return;
    if (const auto* outpoint = std::get_if<COutPoint>(&ref)) {
        m_listable.dirty_outputs.insert(*outpoint);
        return;
    }
    const auto holder = m_mweb_output_index.find(std::get<mw::Hash>(ref));
    if (holder != m_mweb_output_index.end()) NoteListableChange(holder->second);
}

void CWallet::NoteSpentRecordsListable(const CTransactionRef& tx,
                                       const std::optional<MwebTxInfo>& mweb_info) const {
    if (m_listable.stale) return;
    for (const TxInputRef& input : CWalletTx::InputsOf(tx, mweb_info)) {
        NoteSpendListable(input.SpentOutputRef());
    }
}

void CWallet::RefreshListableRecords() const {
    ListableRecords& listable = m_listable;
    const int height = m_last_block_processed_height;
    // Looks at record `it` afresh: in or out.
    const auto evaluate = [&](std::map<uint256, CWalletTx>::const_iterator it) REQUIRES(cs_wallet) {
        ListableRecord entry;
        if (EvaluateListable(it->first, it->second, entry, listable.low, listable.high)) {
            listable.records.insert_or_assign(it->first, std::move(entry));
        } else {
            listable.records.erase(it->first);
            m_output_spend_facts.erase(it->first);
        }
    };
    if (listable.stale || listable.generation != m_spend_answers_generation ||
        height < listable.low || height > listable.high) {
        listable.records.clear();
        listable.dirty_records.clear();
        listable.dirty_outputs.clear();
        listable.low = std::numeric_limits<int>::min();
        listable.high = std::numeric_limits<int>::max();
        for (auto it = mapWallet.begin(); it != mapWallet.end(); ++it) evaluate(it);
        listable.stale = false;
        listable.generation = m_spend_answers_generation;
        return;
    }
    for (const uint256& id : listable.dirty_records) {
        const auto it = mapWallet.find(id);
        if (it != mapWallet.end()) {
            evaluate(it);
        } else {
            listable.records.erase(id);
        }
    }
    // A spent output of a listed record is looked at alone; another's
    // record, which may come in, whole.
    for (const COutPoint& outpoint : listable.dirty_outputs) {
        if (listable.dirty_records.count(outpoint.hash) != 0) continue;
        const auto listed = listable.records.find(outpoint.hash);
        if (listed == listable.records.end()) {
            const auto it = mapWallet.find(outpoint.hash);
            if (it != mapWallet.end()) evaluate(it);
            continue;
        }
        ListableRecord& entry = listed->second;
        if (outpoint.n >= entry.spent.size()) continue;
        const char spent = OutputSpentWithin(OutputRef(outpoint), listable.low, listable.high);
        if (spent == entry.spent[outpoint.n]) continue;
        entry.spent[outpoint.n] = spent;
        if (!IsListableOwner(outpoint.hash, *entry.wtx, outpoint.n)) continue;
        entry.open += spent != 0 ? -1 : 1;
        if (entry.open == 0 && !entry.mweb_open) {
            m_output_spend_facts.erase(outpoint.hash);
            listable.records.erase(listed);
        }
    }
    listable.dirty_records.clear();
    listable.dirty_outputs.clear();
}

void CWallet::CollectAvailableOutputs(std::vector<SpendableOutput>& outputs, bool only_safe,
                                      const CoinControlSettings* coin_control, CAmount min_amount,
                                      CAmount max_amount, CAmount min_sum_amount,
                                      uint64_t max_count) const {
    outputs.clear();
    ++m_listings;
    const bool allow_used = !IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE) ||
                            (coin_control != nullptr && !coin_control->avoid_address_reuse);
    const int min_depth = coin_control ? coin_control->min_depth : 0;
    const int max_depth = coin_control ? coin_control->max_depth : DEFAULT_MAX_DEPTH;
    const bool stop_at_sum = min_sum_amount != WALLET_MONEY_LIMIT;
    std::set<uint256> trusted_parents;
    CAmount total = 0;
    // Brought up to date once here: nothing below adds or removes a key.
    if (m_keep_spend_answers) RefreshSpendFacts();
    std::vector<char> spent_at;

    // Whether the list is complete after the record `wtx`; `known_spent`:
    // its outputs' spent flags, when kept.
    const auto list_record = [&](const uint256& id, const CWalletTx& wtx,
                                 const std::vector<char>* known_spent) REQUIRES(cs_wallet) {
        if (!wtx.QueryChainForTx()) return false;
        if (wtx.BlocksUntilMature() > 0) return false;
        const int depth = wtx.GetConfirmationDepth();
        if (depth < 0 || (depth == 0 && !wtx.InMempool())) {
            if (m_keep_spend_answers) m_output_spend_facts.erase(id);
            return false;
        }
        bool safe = IsTxTrusted(wtx, trusted_parents);
        if (depth == 0 && (wtx.mapValue.count("replaces_txid") != 0 ||
                           wtx.mapValue.count("replaced_by_txid") != 0)) {
            safe = false;
        }
        if (only_safe && !safe) return false;
        if (depth < min_depth || depth > max_depth) return false;

        const uint256& txid = wtx.tx->GetHash();
        if (known_spent == nullptr) {
            spent_at.assign(wtx.tx->vout.size(), 0);
            MarkSpentOutputs(txid, spent_at);
        }
        const std::vector<char>& spent_flags = known_spent ? *known_spent : spent_at;
        // Made at the first output that needs facts: most records of a big
        // wallet are wholly spent and never get one.
        std::vector<const ScriptSpendFacts*>* kept_facts = nullptr;
        if (m_keep_spend_answers) {
            const auto found = m_output_spend_facts.find(id);
            if (found != m_output_spend_facts.end()) kept_facts = &found->second;
        }
        // Outputs found spent: when that is all of them, the record's kept
        // facts go (it is listed no more unless a spender leaves).
        size_t spent_outputs = 0;
        // Whether the list is complete. A transparent output is read in
        // place (`txout`), not copied into a generic reference: a record
        // may have thousands.
        const auto offer = [&](const OutputRef& ref, const CTxOut* txout) REQUIRES(cs_wallet) {
            const bool is_mweb = txout == nullptr;
            if (coin_control) {
                if (is_mweb ? coin_control->exclude_mweb : coin_control->exclude_canonical) {
                    return false;
                }
                if (!coin_control->add_inputs && !coin_control->IsSelected(ref)) return false;
            }
            const CAmount value =
                is_mweb ? GetOutputValue(TxOutputRef(std::get<mw::Hash>(ref))) : txout->nValue;
            if (value < min_amount || value > max_amount) return false;
            if (coin_control && coin_control->HasSelected() && !coin_control->allow_other_inputs &&
                !coin_control->IsSelected(ref)) {
                return false;
            }
            if (m_locked_outputs.count(ref) != 0) return false;
            const auto* outpoint = std::get_if<COutPoint>(&ref);
            const bool spent = outpoint != nullptr && outpoint->hash == txid
                                   ? spent_flags[outpoint->n] != 0
                                   : IsOutputSpent(ref);
            if (spent) {
                ++spent_outputs;
                return false;
            }
            const ScriptSpendFacts* facts = nullptr;
            if (!is_mweb) {
                const uint32_t n = outpoint->n;
                facts = kept_facts ? (*kept_facts)[n] : nullptr;
                if (facts == nullptr) {
                    facts = &SpendFactsFor(txout->scriptPubKey);
                    if (m_keep_spend_answers) {
                        if (kept_facts == nullptr) {
                            kept_facts = &m_output_spend_facts[id];
                            kept_facts->resize(wtx.tx->vout.size(), nullptr);
                        }
                        (*kept_facts)[n] = facts;
                    }
                }
            }
            const Ownership mine =
                facts ? facts->mine : IsMineOutput(TxOutputRef(std::get<mw::Hash>(ref)));
            if (mine == Ownership::NO) return false;
            if (!allow_used && PaysUsedDestination(is_mweb ? TxOutputRef(std::get<mw::Hash>(ref))
                                                           : TxOutputRef(ref, *txout))) {
                return false;
            }

            if (is_mweb) {
                mw::Coin coin;
                StealthAddress address;
                if (!m_mweb_wallet->FindCoin(std::get<mw::Hash>(ref), coin) ||
                    coin.address_index == mw::AddressIndex::Unknown ||
                    !m_mweb_wallet->GetCoinAddress(coin, address)) {
                    return false;
                }
                outputs.emplace_back(MWOutput(std::move(coin), depth, std::move(address), &wtx));
            } else {
                const bool solvable = facts->solvable;
                const bool allow_watch = coin_control && coin_control->allow_watch_only;
                const bool spendable =
                    (mine & Ownership::SPENDABLE) != Ownership::NO ||
                    (allow_watch && (mine & Ownership::WATCH_ONLY) != Ownership::NO && solvable);
                COutput out;
                out.wtx = &wtx;
                out.index = static_cast<int>(outpoint->n);
                out.depth = depth;
                out.use_max_sig = allow_watch;
                out.input_bytes = spendable ? InputBytesOf(*facts, *txout, out.use_max_sig) : -1;
                out.spendable = spendable;
                out.solvable = solvable;
                out.safe = safe;
                outputs.emplace_back(out);
            }
            if (stop_at_sum) {
                total += value;
                if (total >= min_sum_amount) return true;
            }
            return max_count != 0 && outputs.size() >= max_count;
        };
        // The record's outputs in the order ListOutputs gives them: the
        // transparent ones, then the extension-block ones.
        size_t record_output_count = wtx.tx->vout.size();
        for (uint32_t n = 0; n < wtx.tx->vout.size(); ++n) {
            if (offer(OutputRef(std::in_place_index<0>, COutPoint(txid, n)), &wtx.tx->vout[n])) {
                return true;
            }
        }
        if (wtx.tx->m_mwebTx || (wtx.m_mweb_info && wtx.m_mweb_info->received_coin)) {
            const std::vector<TxOutputRef> record_outputs = wtx.ListOutputs();
            record_output_count = record_outputs.size();
            for (const TxOutputRef& output : record_outputs) {
                if (output.IsMWEB() && offer(output.m_ref, nullptr)) return true;
            }
        }
        if (kept_facts && spent_outputs == record_output_count) m_output_spend_facts.erase(id);
        return false;
    };
    if (!m_keep_spend_answers) {
        // Nothing kept: the listable set is made again once answers are.
        m_listable = ListableRecords();
    } else if (!m_list_every_record) {
        RefreshListableRecords();
        for (const auto& [id, entry] : m_listable.records) {
            if (list_record(id, *entry.wtx, &entry.spent)) return;
        }
        return;
    }
    for (const auto& [id, wtx] : mapWallet) {
        if (list_record(id, wtx, nullptr)) return;
    }
}

namespace {

// The grouping destination of a listed output, as grouping by address takes
// it.
bool GroupingDestination(const SpendableOutput& output, CTxDestination& dest) {
    if (const auto* mweb = std::get_if<MWOutput>(&output)) {
        dest = mweb->address();
        return true;
    }
    const COutput& out = std::get<COutput>(output);
    return OutputScriptToDestination(out.wtx->tx->vout.at(out.index).scriptPubKey, dest);
}

// Starts `scratch` afresh over `count` listed entries, `listed_at(i)` the
// i-th in list order: one entry per spendable output.
template <typename ListedAt>
void PrepareScratch(const CWallet& wallet, size_t count, const ListedAt& listed_at,
                    SelectionScratch& scratch) {
    scratch.entry_of.assign(count, -1);
    scratch.entries.clear();
    scratch.entries.reserve(count);
    scratch.ranked = false;
    scratch.rank_count = 0;
    scratch.made.clear();
    // A transaction's coins come together: its chain counts and whether it
    // is from the wallet are asked once for the run of them (a wallet paid
    // by one transaction of many outputs would ask the mempool per coin).
    const CWalletTx* last_wtx = nullptr;
    size_t ancestors = 0;
    size_t descendants = 0;
    bool from_me = false;
    for (size_t i = 0; i < count; ++i) {
        const SpendableOutput& output = listed_at(i);
        const CWalletTx* wtx = nullptr;
        int depth = 0;
        if (const auto* out = std::get_if<COutput>(&output)) {
            if (!out->spendable) continue;
            wtx = out->wtx;
            depth = out->depth;
        } else {
            wtx = std::get<MWOutput>(output).wtx;
            depth = std::get<MWOutput>(output).depth;
        }
        if (wtx != last_wtx) {
            ancestors = 0;
            descendants = 0;
            wallet.chain().TransactionAncestry(wtx->GetHash(), ancestors, descendants);
            from_me = wtx->GetCachedDebit(Ownership::ALL) > 0;
            last_wtx = wtx;
        }
        scratch.entry_of[i] = static_cast<int32_t>(scratch.entries.size());
        scratch.entries.push_back(SelectionScratch::Entry{depth, from_me, ancestors, descendants,
                                                          static_cast<uint32_t>(i)});
    }
}

// The alternatives of CTxDestination that hold a hash, and the hash's size.
constexpr size_t PKHASH_KIND = 1;
constexpr size_t SCRIPTHASH_KIND = 2;
constexpr size_t WITNESS_SCRIPTHASH_KIND = 3;
constexpr size_t WITNESS_KEYHASH_KIND = 4;
static_assert(std::is_same_v<std::variant_alternative_t<PKHASH_KIND, CTxDestination>, PKHash>);
static_assert(
    std::is_same_v<std::variant_alternative_t<SCRIPTHASH_KIND, CTxDestination>, ScriptHash>);
static_assert(std::is_same_v<std::variant_alternative_t<WITNESS_SCRIPTHASH_KIND, CTxDestination>,
                             WitnessV0ScriptHash>);
static_assert(std::is_same_v<std::variant_alternative_t<WITNESS_KEYHASH_KIND, CTxDestination>,
                             WitnessV0KeyHash>);
size_t HashSizeOfKind(size_t kind) {
    if (kind == PKHASH_KIND || kind == SCRIPTHASH_KIND || kind == WITNESS_KEYHASH_KIND) return 20;
    return kind == WITNESS_SCRIPTHASH_KIND ? 32 : 0;
}

// The hash bytes of a hash destination, else null.
const unsigned char* DestinationHash(const CTxDestination& dest) {
    if (const auto* hash = std::get_if<WitnessV0KeyHash>(&dest)) return hash->begin();
    if (const auto* hash = std::get_if<PKHash>(&dest)) return hash->begin();
    if (const auto* hash = std::get_if<ScriptHash>(&dest)) return hash->begin();
    if (const auto* hash = std::get_if<WitnessV0ScriptHash>(&dest)) return hash->begin();
    return nullptr;
}

// The destination kind and hash bytes (in place) of a script of the four
// hash forms, as OutputScriptToDestination reads them; false for any other
// script.
bool HashFormOf(const CScript& script, size_t& kind, const unsigned char*& hash) {
    const unsigned char* s = script.data();
    switch (script.size()) {
        case 22:
            if (s[0] != OP_0 || s[1] != 20) return false;
            kind = WITNESS_KEYHASH_KIND;
            hash = s + 2;
            return true;
        case 34:
            if (s[0] != OP_0 || s[1] != 32) return false;
            kind = WITNESS_SCRIPTHASH_KIND;
            hash = s + 2;
            return true;
        case 23:
            if (!script.IsScriptHashForm()) return false;
            kind = SCRIPTHASH_KIND;
            hash = s + 2;
            return true;
        case 25:
            if (s[0] != OP_DUP || s[1] != OP_HASH160 || s[2] != 20 || s[23] != OP_EQUALVERIFY ||
                s[24] != OP_CHECKSIG) {
                return false;
            }
            kind = PKHASH_KIND;
            hash = s + 3;
            return true;
        default:
            return false;
    }
}

// Gives each entry with a destination its place among the list's distinct
// destinations in destination order (equal: neither orders before the
// other, as in an ordered map). That order is the kind first, then the
// hash's bytes for a hash kind: read in place from an output script of a
// hash form, so that a large wallet's destinations are not each made and
// moved about the sort; the others are made.
template <typename ListedAt>
void RankDestinations(const ListedAt& listed_at, SelectionScratch& scratch) {
    if (scratch.ranked) return;
    struct Keyed {
        size_t kind;
        // The first eight hash bytes as a number (0 for other kinds): a
        // cheap first key that orders as the bytes do.
        uint64_t prefix;
        const unsigned char* hash;  // null: compare made[dest]
        uint32_t dest;
        uint32_t entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(scratch.entries.size());
    std::vector<CTxDestination> made;
    for (uint32_t e = 0; e < scratch.entries.size(); ++e) {
        SelectionScratch::Entry& entry = scratch.entries[e];
        const SpendableOutput& output = listed_at(entry.listed);
        Keyed key{0, 0, nullptr, 0, e};
        const auto* out = std::get_if<COutput>(&output);
        entry.has_dest =
            out != nullptr &&
            HashFormOf(out->wtx->tx->vout.at(out->index).scriptPubKey, key.kind, key.hash);
        if (!entry.has_dest) {
            CTxDestination dest;
            entry.has_dest = GroupingDestination(output, dest);
            if (!entry.has_dest) continue;
            key.kind = dest.index();
            key.dest = static_cast<uint32_t>(made.size());
            made.push_back(std::move(dest));
        }
        keyed.push_back(key);
    }
    // Made destinations stay put from here on.
    for (Keyed& key : keyed) {
        if (key.hash == nullptr && HashSizeOfKind(key.kind) != 0) {
            key.hash = DestinationHash(made[key.dest]);
        }
        if (key.hash != nullptr) {
            for (int i = 0; i < 8; ++i) key.prefix = (key.prefix << 8) | key.hash[i];
        }
    }
    const auto before = [&made](const Keyed& a, const Keyed& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        if (a.hash != nullptr) return std::memcmp(a.hash, b.hash, HashSizeOfKind(a.kind)) < 0;
        return made[a.dest] < made[b.dest];
    };
    std::sort(keyed.begin(), keyed.end(), before);
    uint32_t rank = 0;
    for (size_t i = 0; i < keyed.size(); ++i) {
        if (i != 0 && before(keyed[i - 1], keyed[i])) ++rank;
        scratch.entries[keyed[i].entry].rank = rank;
    }
    scratch.rank_count = keyed.empty() ? 0 : rank + 1;
    scratch.ranked = true;
}

// The groups of the entries `order` (indexes into the entries), in that
// order: one group each with `separate_coins`, else by destination rank.
// Each destination's coins fill groups of OUTPUT_GROUP_MAX_ENTRIES in
// order, a full one joining the list when the next coin arrives, among the
// single groups of entries without a destination; the remainders follow in
// destination order. The coins are made from the listed entries here, not
// kept with the entries: a large wallet's coins would be copied twice.
template <typename ListedAt>
std::vector<SelectionGroup> GroupEntries(const SelectionScratch& scratch, const ListedAt& listed_at,
                                         const std::vector<uint32_t>& order, bool separate_coins,
                                         unsigned int max_ancestors) {
    std::vector<SelectionGroup> groups;
    if (separate_coins) groups.reserve(order.size());
    std::vector<SelectionGroup> open(separate_coins ? 0 : scratch.rank_count);
    std::vector<char> full(open.size(), 0);
    for (const uint32_t e : order) {
        const SelectionScratch::Entry& entry = scratch.entries[e];
        SelectionCoin coin = MakeSelectionInput(listed_at(entry.listed));
        if (separate_coins || !entry.has_dest) {
            SelectionGroup group;
            group.coins.reserve(1);
            group.Insert(std::move(coin), entry.depth, entry.from_me, entry.ancestors,
                         entry.descendants);
            groups.push_back(std::move(group));
            continue;
        }
        SelectionGroup& group = open[entry.rank];
        if (group.coins.size() >= OUTPUT_GROUP_MAX_ENTRIES) {
            groups.push_back(std::move(group));
            group = SelectionGroup();
            full[entry.rank] = 1;
        }
        group.Insert(std::move(coin), entry.depth, entry.from_me, entry.ancestors,
                     entry.descendants);
    }
    for (size_t rank = 0; rank < open.size(); ++rank) {
        if (open[rank].coins.empty()) continue;
        // Only passes that admit long chains take the remainder of an
        // address whose coins fill several groups.
        if (full[rank] != 0) open[rank].ancestors = max_ancestors - 1;
        groups.push_back(std::move(open[rank]));
    }
    return groups;
}

// Whether grouping the entries of `order` by destination (GroupEntries)
// can give other groups for another order of them. The order shows only
// through an entry without a destination and a destination with more
// entries than one group holds: else the groups are each destination's
// entries in destination order, and only the order of coins within a group
// varies, which nothing that reads a group depends on (its sums, the first
// coin's kind, which coins it holds). Needs the destinations ranked.
bool GroupsFollowOrder(const SelectionScratch& scratch, const std::vector<uint32_t>& order) {
    std::vector<uint32_t> per_rank(scratch.rank_count, 0);
    for (const uint32_t i : order) {
        if (scratch.entry_of[i] < 0) continue;
        const SelectionScratch::Entry& entry = scratch.entries[scratch.entry_of[i]];
        if (!entry.has_dest || ++per_rank[entry.rank] > OUTPUT_GROUP_MAX_ENTRIES) return true;
    }
    return false;
}

}  // namespace

std::vector<SelectionGroup> CWallet::BuildOutputGroups(const std::vector<SpendableOutput>& outputs,
                                                       bool separate_coins,
                                                       unsigned int max_ancestors) const {
    std::vector<const SpendableOutput*> pointers;
    pointers.reserve(outputs.size());
    for (const SpendableOutput& output : outputs) pointers.push_back(&output);
    return BuildOutputGroups(pointers, separate_coins, max_ancestors);
}

std::vector<SelectionGroup> CWallet::BuildOutputGroups(
    const std::vector<const SpendableOutput*>& outputs, bool separate_coins,
    unsigned int max_ancestors) const {
    const auto listed_at = [&](size_t i) -> const SpendableOutput& { return *outputs[i]; };
    SelectionScratch scratch;
    PrepareScratch(*this, outputs.size(), listed_at, scratch);
    if (!separate_coins) RankDestinations(listed_at, scratch);
    std::vector<uint32_t> order(scratch.entries.size());
    for (uint32_t e = 0; e < order.size(); ++e) order[e] = e;
    return GroupEntries(scratch, listed_at, order, separate_coins, max_ancestors);
}

std::map<CTxDestination, std::vector<SpendableOutput>> CWallet::ListOutputsByAddress() const {
    std::map<CTxDestination, std::vector<SpendableOutput>> result;
    std::vector<SpendableOutput> available;
    CollectAvailableOutputs(available, true, nullptr, 1, WALLET_MONEY_LIMIT, WALLET_MONEY_LIMIT, 0);
    const bool watch_only_wallet = IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const auto origin_destination = [&](const CWalletTx& wtx, const OutputRef& ref,
                                        CTxDestination& dest) {
        return GetOutputDestination(TraceChangeToOrigin(*wtx.tx, ref), dest);
    };
    for (const SpendableOutput& output : available) {
        const auto* out = std::get_if<COutput>(&output);
        if (out && !out->spendable && !(watch_only_wallet && out->solvable)) continue;
        const CWalletTx& wtx = out ? *out->wtx : *std::get<MWOutput>(output).wtx;
        CTxDestination dest;
        if (origin_destination(wtx, OutputRefOf(output), dest)) result[dest].push_back(output);
    }

    const Ownership wanted = GetLegacyKeyManager() != nullptr && watch_only_wallet
                                 ? Ownership::WATCH_ONLY
                                 : Ownership::SPENDABLE;
    for (const OutputRef& ref : m_locked_outputs) {
        const CWalletTx* wtx = nullptr;
        if (const auto* outpoint = std::get_if<COutPoint>(&ref)) {
            wtx = FindWalletTx(outpoint->hash);
            if (wtx && outpoint->n >= wtx->tx->vout.size()) wtx = nullptr;
        } else {
            wtx = FindOutputTx(TxOutputRef(std::get<mw::Hash>(ref)));
        }
        if (wtx == nullptr) continue;
        const int depth = wtx->GetConfirmationDepth();
        if (depth < 0) continue;
        const TxOutputRef output = std::holds_alternative<COutPoint>(ref)
                                       ? wtx->tx->OutputFor(ref)
                                       : TxOutputRef(std::get<mw::Hash>(ref));
        if (IsMineOutput(output) != wanted) continue;
        CTxDestination dest;
        if (!origin_destination(*wtx, ref, dest)) continue;
        if (output.IsMWEB()) {
            mw::Coin coin;
            StealthAddress address;
            if (!m_mweb_wallet->FindCoin(output.AsMwebHash(), coin) ||
                coin.address_index == mw::AddressIndex::Unknown || !coin.spend_key ||
                !m_mweb_wallet->GetCoinAddress(coin, address)) {
                continue;
            }
            result[dest].emplace_back(MWOutput(std::move(coin), depth, std::move(address), wtx));
        } else {
            COutput out;
            out.wtx = wtx;
            out.index = static_cast<int>(std::get<COutPoint>(ref).n);
            out.depth = depth;
            out.input_bytes = SpendInputBytes(output.AsTxOut(), false);
            out.spendable = true;
            out.solvable = true;
            result[dest].emplace_back(out);
        }
    }
    return result;
}

void CWallet::LockOutput(const OutputRef& ref) { m_locked_outputs.insert(ref); }
size_t CWallet::UnlockOutput(const OutputRef& ref) { return m_locked_outputs.erase(ref); }
void CWallet::UnlockAllOutputs() { m_locked_outputs.clear(); }
bool CWallet::IsOutputLocked(const OutputRef& ref) const {
    return m_locked_outputs.count(ref) != 0;
}
void CWallet::ListLockedOutputs(std::vector<OutputRef>& refs) const {
    refs.insert(refs.end(), m_locked_outputs.begin(), m_locked_outputs.end());
}

// --- the selection driver --------------------------------------------------

bool CWallet::SelectCoinsForTx(const std::vector<SpendableOutput>& available, CAmount target,
                               SelectionCoinSet& selected, CAmount& selected_value,
                               const CoinControlSettings& coin_control,
                               const SelectionParams& params, bool& bnb_used,
                               SelectionScratch* scratch) const {
    bnb_used = false;

    if (coin_control.HasSelected() && !coin_control.allow_other_inputs) {
        for (const SpendableOutput& output : available) {
            const auto* out = std::get_if<COutput>(&output);
            if (out && !out->spendable) continue;
            selected_value += WalletOutputValue(output);
            selected.insert(MakeSelectionInput(output));
        }
        return selected_value >= target;
    }

    CAmount value_to_select = target;
    CAmount preset_value = 0;
    SelectionCoinSet preset;
    for (const OutputRef& ref : coin_control.selected) {
        if (const auto* output_id = std::get_if<mw::Hash>(&ref)) {
            mw::Coin coin;
            if (!m_mweb_wallet->FindCoin(*output_id, coin) ||
                coin.address_index == mw::AddressIndex::Unknown) {
                return false;
            }
            SelectionCoin input(coin);
            value_to_select -= input.effective_value;
            preset_value += input.Value();
            preset.insert(std::move(input));
            continue;
        }
        const COutPoint& outpoint = std::get<COutPoint>(ref);
        const CWalletTx* wtx = FindWalletTx(outpoint.hash);
        if (wtx == nullptr || outpoint.n >= wtx->tx->vout.size()) return false;
        SelectionCoin input(wtx->tx, outpoint.n);
        input.input_bytes = SpendInputBytes(wtx->tx->vout[outpoint.n], false);
        preset_value += input.Value();
        if (input.input_bytes < 1) return false;
        input.effective_value = input.Value() - params.effective_rate.FeeForSize(
                                                    static_cast<uint64_t>(input.input_bytes));
        value_to_select -= params.try_branch_and_bound ? input.effective_value : input.Value();
        preset.insert(std::move(input));
    }
    // What grouping asks of each coin is asked once per list, however many
    // selections a build makes over it.
    SelectionScratch local_scratch;
    SelectionScratch& memo = scratch != nullptr ? *scratch : local_scratch;
    const auto listed_at = [&](size_t i) -> const SpendableOutput& { return available[i]; };
    if (memo.list != &available || memo.listing != m_listings) {
        PrepareScratch(*this, available.size(), listed_at, memo);
        memo.list = &available;
        memo.listing = m_listings;
    }
    if (coin_control.avoid_partial_spends) RankDestinations(listed_at, memo);

    // The preset inputs leave, and the shuffle below reorders, indexes into
    // the list: a large wallet's list is large to copy.
    std::vector<uint32_t> order;
    order.reserve(available.size());
    for (uint32_t i = 0; i < available.size(); ++i) order.push_back(i);
    if (coin_control.HasSelected()) {
        // By reference, in the presets' own order: no coin is made for the
        // look-up.
        std::vector<OutputRef> preset_refs;
        preset_refs.reserve(preset.size());
        for (const SelectionCoin& coin : preset) preset_refs.push_back(coin.ref);
        std::erase_if(order, [&](uint32_t i) {
            return std::binary_search(preset_refs.begin(), preset_refs.end(),
                                      OutputRefOf(available[i]));
        });
    }

    unsigned int ancestor_limit = 0;
    unsigned int descendant_limit = 0;
    chain().PackageLimits(ancestor_limit, descendant_limit);
    const uint64_t limit_a = std::max(1u, ancestor_limit);
    const uint64_t limit_d = std::max(1u, descendant_limit);

    // The permutation depends only on the list's size and the generator:
    // the same draws as a shuffle of the outputs themselves. Where it
    // cannot change the groups, the groups are made once for the list, and
    // the generator is still keyed as the shuffle would key it: later draws
    // stay what they were.
    bool shuffled = coin_control.avoid_partial_spends && order.size() > OUTPUT_GROUP_MAX_ENTRIES;
    if (shuffled) {
        FastRng rng;
        if (GroupsFollowOrder(memo, order)) {
            ShuffleWithRng(order.begin(), order.end(), rng);
        } else {
            rng.Reseed();
            shuffled = false;
        }
    }
    const bool separate_coins = !coin_control.avoid_partial_spends;
    const auto max_ancestors = static_cast<unsigned int>(limit_a);
    const std::vector<SelectionGroup>* made = nullptr;
    if (!shuffled) {
        for (const SelectionScratch::Grouping& grouping : memo.made) {
            if (grouping.separate_coins == separate_coins &&
                grouping.max_ancestors == max_ancestors) {
                made = &grouping.groups;
            }
        }
    }
    std::vector<SelectionGroup> fresh_groups;
    if (made == nullptr) {
        std::vector<uint32_t> entries;
        entries.reserve(order.size());
        for (const uint32_t i : order) {
            if (memo.entry_of[i] >= 0) entries.push_back(static_cast<uint32_t>(memo.entry_of[i]));
        }
        fresh_groups = GroupEntries(memo, listed_at, entries, separate_coins, max_ancestors);
        if (shuffled) {
            made = &fresh_groups;
        } else {
            memo.made.push_back(
                SelectionScratch::Grouping{separate_coins, max_ancestors, std::move(fresh_groups)});
            made = &memo.made.back().groups;
        }
    }
    const std::vector<SelectionGroup>& groups = *made;

    bool result = true;
    if (value_to_select > 0) {
        result = false;
        BranchAndBoundPasses passes(groups, params);
        for (const EligibilityFilter& filter :
             EligibilityPasses(limit_a, limit_d, m_spend_unconfirmed_change, RejectLongChains())) {
            if (SelectCoinsWithFilter(value_to_select, filter, groups, selected, selected_value,
                                      params, bnb_used, &passes)) {
                result = true;
                break;
            }
        }
    }
    selected.insert(preset.begin(), preset.end());
    selected_value += preset_value;
    return result;
}

// --- building --------------------------------------------------------------

bool CWallet::CreateTransactionBothWays(const std::vector<TxRecipient>& recipients,
                                        CTransactionRef& tx, CAmount& fee, int& change_position,
                                        bilingual_str& error,
                                        const CoinControlSettings& coin_control,
                                        FeeEstimateInfo& fee_calc, bool sign,
                                        std::vector<mw::Coin>* mweb_coins) {
    const int requested_position = change_position;
    // Held across both builds: the second may then take the first's coins.
    LOCK(cs_wallet);
    TransactionAssembler assembler(*this);
    assembler.ShareListingBetweenBuilds(*this);
    // Only the kept build is signed, where the first build could not fail
    // to sign while the grouped one signs: every input then is a coin whose
    // keys the unlocked wallet holds. Watch-only coins, inputs given in
    // advance (which may be anyone's) and a locked wallet sign each build.
    const bool sign_once = sign && !coin_control.allow_watch_only && !coin_control.HasSelected() &&
                           !IsKeyMaterialLocked();
    if (sign_once) assembler.DeferSigning();
    std::optional<AssembledTx> first =
        assembler.AssembleTransaction(recipients, coin_control, requested_position, sign, error);
    if (!first) return false;
    AssembledTx* kept = &*first;

    std::optional<AssembledTx> grouped;
    bilingual_str grouped_error;
    if (first->fee > 0 && m_max_partial_spend_fee >= 0 && !coin_control.avoid_partial_spends) {
        CoinControlSettings grouped_control = coin_control;
        grouped_control.avoid_partial_spends = true;
        grouped = assembler.AssembleTransaction(recipients, grouped_control, requested_position,
                                                sign, grouped_error);
        if (grouped) {
            const bool use_grouped = grouped->fee <= first->fee + m_max_partial_spend_fee;
            LogWithWalletName("Fee non-grouped = %lld, grouped = %lld, using %s\n", first->fee,
                              grouped->fee, use_grouped ? "grouped" : "non-grouped");
            if (use_grouped) kept = &*grouped;
        }
    }
    // A grouped build its signing refuses is refused, and the first kept,
    // as when every build signs.
    if (kept != &*first && !assembler.SignBuilt(*kept, grouped_error)) kept = &*first;
    if (!assembler.SignBuilt(*kept, error)) return false;
    tx = kept->transaction;
    fee = kept->fee;
    change_position = kept->change_position;
    fee_calc = kept->fee_calc;
    if (mweb_coins) *mweb_coins = std::move(kept->mweb_coins);
    return true;
}

bool CWallet::AddFundingInputs(CMutableTransaction& tx, CAmount& fee, int& change_position,
                               bilingual_str& error, bool lock_unspents,
                               const std::set<int>& fee_paying_outputs,
                               CoinControlSettings coin_control) {
    std::vector<TxRecipient> recipients;
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        recipients.push_back(TxRecipient{ScriptOrStealth(tx.vout[i].scriptPubKey),
                                         tx.vout[i].nValue,
                                         fee_paying_outputs.count(static_cast<int>(i)) != 0});
    }
    coin_control.allow_other_inputs = true;
    for (const CTxIn& input : tx.vin) coin_control.Select(input.prevout);

    LOCK(cs_wallet);
    CTransactionRef built;
    FeeEstimateInfo fee_calc;
    if (!CreateTransactionBothWays(recipients, built, fee, change_position, error, coin_control,
                                   fee_calc, false)) {
        return false;
    }
    if (change_position != -1) {
        tx.vout.insert(tx.vout.begin() + change_position, built->vout[change_position]);
    }
    for (size_t i = 0; i < tx.vout.size() && i < built->vout.size(); ++i) {
        tx.vout[i].nValue = built->vout[i].nValue;
    }
    for (const CTxIn& input : built->vin) {
        if (!coin_control.IsSelected(input.prevout)) tx.vin.push_back(input);
        if (lock_unspents) LockOutput(input.prevout);
    }
    return true;
}

CAmount CWallet::GetAvailableBalanceFor(const CoinControlSettings* coin_control) const {
    LOCK(cs_wallet);
    std::vector<SpendableOutput> outputs;
    CollectAvailableOutputs(outputs, /*only_safe=*/true, coin_control, 1, WALLET_MONEY_LIMIT,
                            WALLET_MONEY_LIMIT, 0);
    CAmount total = 0;
    for (const SpendableOutput& output : outputs) {
        // An extension-block coin has no spendable flag: it counts.
        if (!IsMWOutputAlternative(output) && !std::get<COutput>(output).spendable) continue;
        total += WalletOutputValue(output);
    }
    return total;
}

// --- address reports -------------------------------------------------------

std::map<CTxDestination, CAmount> CWallet::BalancesByAddress() const {
    LOCK(cs_wallet);
    std::map<CTxDestination, CAmount> balances;
    std::set<uint256> trusted_parents;
    for (const auto& [id, wtx] : mapWallet) {
        if (!IsTxTrusted(wtx, trusted_parents) || wtx.BlocksUntilMature() > 0) continue;
        const int depth = wtx.GetConfirmationDepth();
        const bool funded = wtx.GetCachedDebit(Ownership::ALL) > 0;
        if (depth < (funded ? 0 : 1)) continue;
        for (const TxOutputRef& output : wtx.ListOutputs()) {
            CTxDestination dest;
            if (IsMineOutput(output) == Ownership::NO || !GetOutputDestination(output, dest)) {
                continue;
            }
            balances[dest] += IsOutputSpent(output.m_ref) ? 0 : GetOutputValue(output);
        }
    }
    return balances;
}

std::set<std::set<CTxDestination>> CWallet::GroupAddressesBySpending() const {
    std::vector<std::set<CTxDestination>> raw;
    for (const auto& [id, wtx] : mapWallet) {
        const std::vector<TxInputRef> inputs = wtx.tx->ListInputRefs();
        if (!inputs.empty()) {
            std::set<CTxDestination> grouping;
            bool any_mine = false;
            for (const TxInputRef& input : inputs) {
                if (IsMineInput(input) == Ownership::NO) continue;
                const CWalletTx* prev = FindSpentOutputTx(input);
                if (prev == nullptr) continue;
                CTxDestination dest;
                if (!GetOutputDestination(prev->tx->OutputFor(input.SpentOutputRef()), dest)) {
                    continue;
                }
                grouping.insert(dest);
                any_mine = true;
            }
            if (any_mine) {
                for (const TxOutputRef& output : wtx.ListOutputs()) {
                    CTxDestination dest;
                    if (IsChangeOutput(output) && GetOutputDestination(output, dest)) {
                        grouping.insert(dest);
                    }
                }
            }
            if (!grouping.empty()) raw.push_back(std::move(grouping));
        }
        for (const TxOutputRef& output : wtx.ListOutputs()) {
            CTxDestination dest;
            if (IsMineOutput(output) != Ownership::NO && GetOutputDestination(output, dest)) {
                raw.push_back({dest});
            }
        }
    }

    std::set<std::shared_ptr<std::set<CTxDestination>>> merged;
    std::map<CTxDestination, std::shared_ptr<std::set<CTxDestination>>> holder;
    for (const std::set<CTxDestination>& grouping : raw) {
        auto joined = std::make_shared<std::set<CTxDestination>>(grouping);
        for (const CTxDestination& dest : grouping) {
            const auto it = holder.find(dest);
            if (it == holder.end() || merged.count(it->second) == 0) continue;
            joined->insert(it->second->begin(), it->second->end());
            merged.erase(it->second);
        }
        merged.insert(joined);
        for (const CTxDestination& dest : *joined) holder[dest] = joined;
    }
    std::set<std::set<CTxDestination>> result;
    for (const auto& group : merged) result.insert(*group);
    return result;
}
