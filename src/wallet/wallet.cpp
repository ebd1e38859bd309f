#include <crypto/common.h>
#include <key_io.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cassert>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

const std::map<uint64_t, std::string> WalletFlagCaveats{
    {WALLET_FLAG_AVOID_REUSE,
     "You need to rescan the blockchain in order to correctly mark used destinations in the "
     "past. Until this is done, some destinations may be considered unused, even if the "
     "opposite is the case."},
};

// ===== storage face, flags, versions ========================================

CWallet::CWallet(interfaces::Chain* chain, const std::string& name,
                 std::unique_ptr<WalletDatabase> database)
    : m_chain(chain),
      m_wallet_name(name),
      m_database(std::move(database)),
      m_mweb_wallet(std::make_shared<MWEB::Wallet>(*this)),
      m_notify_worker("walletnotify") {}

CWallet::~CWallet() {
    // Every holder lets go of its listener before the last reference goes.
    assert(NotifyUnload.empty());
    WriteCarriedRecords();
}

std::string CWallet::DisplayName() const {
    return "[" + (m_wallet_name.empty() ? std::string("default wallet") : m_wallet_name) + "]";
}

bool CWallet::IsWalletFlagSet(uint64_t mask) const { return (m_flag_word.load() & mask) != 0; }

void CWallet::ClearBlankFlag(WalletRecordBatch& batch) {
    UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK_WALLET);
}

bool CWallet::CanSupportFeature(enum WalletFeature feature) const {
    return WalletVersionAtLeast(m_wallet_version.load(), feature);
}

void CWallet::RaiseMinVersion(enum WalletFeature feature, WalletRecordBatch* batch) {
    LOCK(cs_wallet);
    if (m_wallet_version >= feature) return;
    std::optional<WalletRecordBatch> own_batch;
    if (batch == nullptr) batch = &own_batch.emplace(*m_database);
    UpdateWalletVersion(feature, batch);
}

void CWallet::UpdateWalletVersion(int version, WalletRecordBatch* batch) {
    m_wallet_version = version;
    if (batch != nullptr && version > FEATURE_WALLET_ENCRYPTION) {
        (void)batch->WriteMinVersion(version);
    }
}

bool CWallet::HasMasterKeys() const {
    return m_has_master_keys.load() || m_encrypting_thread.load() == std::this_thread::get_id();
}

bool CWallet::IsKeyMaterialLocked() const {
    if (!HasMasterKeys()) return false;
    LOCK(cs_wallet);
    return m_master_key_material.empty();
}

void CWallet::SetWalletFlag(uint64_t flag) {
    LOCK(cs_wallet);
    WalletRecordBatch batch(*m_database);
    UpdateFlagWord(batch, flag, 0, "SetWalletFlag");
}

void CWallet::UpdateFlagWord(WalletRecordBatch& batch, uint64_t set, uint64_t clear,
                             const char* caller) {
    const uint64_t word = (m_flag_word.load() | set) & ~clear;
    // Memory follows the file: a refused write leaves the word as it was.
    if (!batch.WriteWalletFlags(word)) {
        throw std::runtime_error(std::string(caller) + ": writing wallet flags failed");
    }
    m_flag_word = word;
}

void CWallet::UnsetWalletFlagWithDB(WalletRecordBatch& batch, uint64_t flag) {
    LOCK(cs_wallet);
    UpdateFlagWord(batch, 0, flag, "UnsetWalletFlagWithDB");
}

void CWallet::ClearWalletFlag(uint64_t flag) {
    WalletRecordBatch batch(*m_database);
    UnsetWalletFlagWithDB(batch, flag);
}

bool CWallet::StoreFlagWord(uint64_t flags) {
    if (!IsAcceptableWalletFlagWord(flags)) return false;
    m_flag_word.store(flags);
    return true;
}

bool CWallet::LoadWalletFlagWord(uint64_t flags) {
    LOCK(cs_wallet);
    return StoreFlagWord(flags);
}

bool CWallet::AddWalletFlags(uint64_t flags) {
    LOCK(cs_wallet);
    assert(IsAcceptableWalletFlagWord(flags));
    WalletRecordBatch batch(*m_database);
    if (!batch.WriteWalletFlags(flags)) {
        throw std::runtime_error("AddWalletFlags: writing wallet flags failed");
    }
    return StoreFlagWord(flags);
}

int CWallet::GetVersion() const { return m_wallet_version.load(); }

void CWallet::SetWalletVersion(int version) {
    LOCK(cs_wallet);
    // The version a load read: its record is already in the file.
    UpdateWalletVersion(version, nullptr);
}

void CWallet::FlushDatabase() {
    WriteCarriedRecords();
    m_database->Flush();
}
void CWallet::CloseDatabase() {
    WriteCarriedRecords();
    m_database->Close();
}
bool CWallet::BackupDatabaseTo(const std::string& path) {
    WriteCarriedRecords();
    return m_database->Backup(path);
}

interfaces::Chain& CWallet::chain() const {
    assert(m_chain != nullptr);
    return *m_chain;
}

uint256 CWallet::GetLastBlockHash() const {
    LOCK(cs_wallet);
    return m_last_block_processed;
}

int CWallet::GetLastBlockHeight() const {
    LOCK(cs_wallet);
    return m_last_block_processed_height;
}

void CWallet::SetLastBlockProcessed(int height, const uint256& hash) {
    LOCK(cs_wallet);
    m_last_block_processed_height = height;
    m_last_block_processed = hash;
    m_tip_epoch.fetch_add(1, std::memory_order_release);
}

bool CWallet::LastProcessedBlockTime(int64_t& time) const {
    if (!m_connected_block_hash.IsNull() && m_connected_block_hash == m_last_block_processed) {
        time = m_connected_block_time;
        return true;
    }
    return chain().findBlock(m_last_block_processed, interfaces::FoundBlock().time(time));
}

// ===== stored records and the best block ====================================

void CWallet::NoteRecordWrite(const std::string& type, const uint256& key, bool written) {
    LOCK(cs_wallet);
    if (written) {
        m_unwritten_records.erase({type, key});
    } else {
        m_unwritten_records.insert({type, key});
    }
}

bool CWallet::WriteTxRecord(WalletRecordBatch& batch, const CWalletTx& wtx) {
    LOCK(cs_wallet);
    if (WritesHeld()) {
        // Serialized now: a later change to the record in memory is written
        // only when it is written again, as without a hold.
        CDataStream& scratch = m_held_writes->scratch;
        scratch.clear();
        wtx.SerializeRecord(scratch);
        m_held_writes->txs.insert_or_assign(
            wtx.GetHash(),
            CDataStream(std::span<const unsigned char>(scratch.data(), scratch.size()),
                        scratch.GetType(), scratch.GetVersion()));
        return true;
    }
    const bool written = batch.WriteTxRecord(wtx);
    NoteRecordWrite(DBKeys::TX, wtx.GetHash(), written);
    return written;
}

bool CWallet::WriteMwebCoinRecord(WalletRecordBatch& batch, const mw::Coin& coin) {
    LOCK(cs_wallet);
    if (WritesHeld()) {
        // A copy now, as a held "tx" record is serialized now.
        m_held_writes->coins.insert_or_assign(coin.output_id, coin);
        return true;
    }
    const bool written = batch.WriteMWEBCoin(coin);
    NoteRecordWrite(DBKeys::MWEB_COIN, MwebHashToUint256(coin.output_id), written);
    return written;
}

CWallet::RecordWriteHold::RecordWriteHold(CWallet& wallet, Held held, bool carry)
    : m_wallet(wallet), m_carry(carry) {
    m_wallet.EnterRecordWriteHold(held);
}

CWallet::RecordWriteHold::~RecordWriteHold() { m_wallet.LeaveRecordWriteHold(m_carry); }

void CWallet::EnterRecordWriteHold(Held held) {
    LOCK(cs_wallet);
    // Writes carried by the last hold stay held in this one, unless this
    // one's transaction begins now.
    if (held == Held::EVERY_WRITE) WriteCarriedRecords();
    if (m_write_hold_depth++ != 0) return;
    if (m_held_writes) return;
    m_held_writes = std::make_unique<HeldRecordWrites>(*m_database);
    if (held == Held::EVERY_WRITE) {
        m_held_writes->every_write = true;
        m_held_writes->in_transaction = m_held_writes->batch.BeginDbTxn();
    }
}

void CWallet::LeaveRecordWriteHold(bool carry) {
    LOCK(cs_wallet);
    if (--m_write_hold_depth != 0) return;
    if (carry && !m_held_writes->every_write && m_chain &&
        m_chain->HasPendingBlockNotifications()) {
        return;
    }
    WriteCarriedRecords();
}

void CWallet::WriteCarriedRecords() {
    LOCK(cs_wallet);
    if (!m_held_writes || m_write_hold_depth != 0) return;
    (void)WriteHeldRecords();
    m_held_writes.reset();
}

bool CWallet::WritesHeld() {
    LOCK(cs_wallet);
    WriteCarriedRecords();
    return m_held_writes != nullptr;
}

WalletRecordBatch& CWallet::BatchForWrites(std::optional<WalletRecordBatch>& own,
                                           bool flush_on_close) {
    LOCK(cs_wallet);
    if (WritesHeld()) return m_held_writes->batch;
    if (own) return *own;
    return own.emplace(*m_database, flush_on_close);
}

bool CWallet::WriteHeldNow() {
    LOCK(cs_wallet);
    if (!m_held_writes) return true;
    const bool written = WriteHeldRecords();
    HeldRecordWrites& held = *m_held_writes;
    if (held.every_write) held.in_transaction = held.batch.BeginDbTxn();
    return written;
}

bool CWallet::WriteHeldRecords() {
    HeldRecordWrites& held = *m_held_writes;
    // A hold of every write commits what joined its transaction even when
    // it holds no record.
    if (held.txs.empty() && held.coins.empty() && !held.order_pos_next && !held.in_transaction) {
        return true;
    }
    WalletRecordBatch& batch = held.batch;
    // Without a transaction (one could not be started) each record is its
    // own commit and its own outcome, as without a hold.
    const bool in_transaction = held.in_transaction || batch.BeginDbTxn();
    held.in_transaction = false;
    // A block's records are all written or none. A send's transaction also
    // carries the keys it took and made, which a refused record must not
    // take back: it is committed with what was written.
    const bool all_or_none = !held.every_write;
    bool all_written = true;
    struct Outcome {
        const std::string& type;
        uint256 key;
        bool written;
    };
    std::vector<Outcome> outcomes;
    // A coin's record before the records that credit it, for the writes
    // that are each their own commit.
    for (const auto& [id, coin] : held.coins) {
        const bool written =
            (!in_transaction || !all_or_none || all_written) && batch.WriteMWEBCoin(coin);
        all_written &= written;
        outcomes.push_back({DBKeys::MWEB_COIN, MwebHashToUint256(id), written});
    }
    for (auto& [id, value] : held.txs) {
        if (!value) {
            if (!batch.EraseTxRecord(id)) {
                all_written = false;
                LogWithWalletName("Erasing record %s failed; it is merged again at the next load\n",
                                  id.ToHex());
            }
            continue;
        }
        const bool written = (!in_transaction || !all_or_none || all_written) &&
                             batch.WriteTxRecordValue(id, *value);
        all_written &= written;
        outcomes.push_back({DBKeys::TX, id, written});
    }
    if (held.order_pos_next) all_written &= batch.WriteOrderPosNext(*held.order_pos_next);
    const size_t held_count = held.txs.size() + held.coins.size();
    held.txs.clear();
    held.coins.clear();
    held.order_pos_next.reset();
    if (in_transaction) {
        const bool committed =
            all_written || !all_or_none ? batch.CommitDbTxn() : (batch.AbortDbTxn(), false);
        if (!committed) {
            LogWithWalletName("Writing %u records together failed; the best block waits for them\n",
                              static_cast<unsigned int>(held_count));
        }
        for (Outcome& outcome : outcomes) outcome.written = outcome.written && committed;
        all_written &= committed;
    }
    for (const Outcome& outcome : outcomes)
        NoteRecordWrite(outcome.type, outcome.key, outcome.written);
    return all_written;
}

size_t CWallet::RecordsAwaitingWrite() const {
    size_t count = m_unwritten_records.size();
    if (m_held_writes) count += m_held_writes->txs.size() + m_held_writes->coins.size();
    return count;
}

bool CWallet::IsBestBlockHeld() const {
    LOCK(cs_wallet);
    return RecordsAwaitingWrite() != 0;
}

bool CWallet::StoreBestBlock(const CBlockLocator& locator) {
    LOCK(cs_wallet);
    WriteCarriedRecords();
    // Still held here only while a hold lives: its records reach the file
    // at its end, after a best block written now.
    if (const size_t waiting = RecordsAwaitingWrite()) {
        LogWithWalletName("Best block not stored: %u records wait to be written\n",
                          static_cast<unsigned int>(waiting));
        return false;
    }
    WalletRecordBatch batch(*m_database);
    return batch.WriteBestBlock(locator);
}

// ===== ownership, amounts, look-ups =========================================

namespace {

// A sum that stays within the money limit, else the operation's error.
void AddChecked(CAmount& sum, CAmount value, const char* error) {
    sum += value;
    if (sum < 0 || sum > WALLET_MONEY_LIMIT) throw std::runtime_error(error);
}

CScript PegOutScript(const PegOutCoin& pegout) {
    const std::vector<uint8_t>& bytes = pegout.GetScriptPubKey();
    return CScript(bytes.begin(), bytes.end());
}

// Every peg-out of the transaction's extension-block part, kernels in order.
std::vector<const PegOutCoin*> PegOutsOf(const CTransaction& tx) {
    std::vector<const PegOutCoin*> pegouts;
    if (!tx.m_mwebTx) return pegouts;
    for (const Kernel& kernel : tx.m_mwebTx->GetKernels()) {
        for (const PegOutCoin& pegout : kernel.GetPegOuts()) pegouts.push_back(&pegout);
    }
    return pegouts;
}

std::set<mw::Hash> KernelIdsOf(const std::vector<Kernel>& kernels) {
    std::set<mw::Hash> ids;
    for (const Kernel& kernel : kernels) ids.insert(kernel.GetKernelID());
    return ids;
}

bool IsUnspendableScript(const CScript& script) {
    return (!script.empty() && script[0] == 0x6a) || script.size() > 10000;
}

}  // namespace

Ownership CWallet::IsMineForScript(const ScriptOrStealth& target) const {
    LOCK(cs_wallet);
    Ownership best = Ownership::NO;
    for (const auto& [id, manager] : m_all_spk_managers) {
        const Ownership mine = manager->IsMine(target);
        if (static_cast<uint8_t>(mine) > static_cast<uint8_t>(best)) best = mine;
    }
    return best;
}

Ownership CWallet::IsMineForDestination(const CTxDestination& dest) const {
    return IsMineForScript(ScriptOrStealth::FromDestination(dest));
}

Ownership CWallet::IsMineOutput(const TxOutputRef& output) const {
    if (output.IsMWEB()) {
        mw::Coin coin;
        return FindMWEBCoin(output.AsMwebHash(), coin) &&
                       coin.address_index != mw::AddressIndex::Unknown
                   ? Ownership::SPENDABLE
                   : Ownership::NO;
    }
    return IsMineForScript(ScriptOrStealth(output.GetScript()));
}

Ownership CWallet::IsMineInput(const TxInputRef& input) const {
    if (input.IsMWEB()) return IsMineOutput(TxOutputRef(input.AsMwebHash()));
    LOCK(cs_wallet);
    const CWalletTx* prev = FindSpentOutputTx(input);
    const uint32_t n = input.AsTxIn().prevout.n;
    if (prev == nullptr || !prev->tx || n >= prev->tx->vout.size()) return Ownership::NO;
    return IsMineOutput(prev->tx->OutputAt(n));
}

bool CWallet::TxPaysWallet(const CTransaction& tx, const std::optional<MwebTxInfo>& info) const {
    for (const TxOutputRef& output : tx.ListOutputRefs()) {
        if (IsMineOutput(output) != Ownership::NO) return true;
    }
    for (const PegOutCoin* pegout : PegOutsOf(tx)) {
        if (IsMineForScript(ScriptOrStealth(PegOutScript(*pegout))) != Ownership::NO) return true;
    }
    return info && info->received_coin &&
           info->received_coin->address_index != mw::AddressIndex::Unknown;
}

bool CWallet::AllInputsFromWallet(const CTransaction& tx, Ownership filter) const {
    // Outer lock: holds the inputs' ownership answers (IsMineInput takes
    // cs_wallet itself for each) together: one state, taken once.
    LOCK(cs_wallet);
    for (const TxInputRef& input : tx.ListInputRefs()) {
        if (!OwnershipMatches(IsMineInput(input), filter)) return false;
    }
    return true;
}

bool CWallet::GetOutputDestination(const TxOutputRef& output, CTxDestination& dest) const {
    if (output.IsMWEB()) {
        mw::Coin coin;
        StealthAddress address;
        if (!FindMWEBCoin(output.AsMwebHash(), coin) ||
            !m_mweb_wallet->GetCoinAddress(coin, address)) {
            return false;
        }
        dest = address;
        return true;
    }
    return OutputScriptToDestination(output.GetScript(), dest);
}

bool CWallet::GetOutputRecipient(const TxOutputRef& output, ScriptOrStealth& target) const {
    if (output.IsMWEB()) {
        mw::Coin coin;
        StealthAddress address;
        if (!FindMWEBCoin(output.AsMwebHash(), coin) ||
            !m_mweb_wallet->GetCoinAddress(coin, address)) {
            return false;
        }
        target = ScriptOrStealth(address);
        return true;
    }
    target = ScriptOrStealth(output.GetScript());
    return true;
}

CAmount CWallet::GetOutputValue(const TxOutputRef& output) const {
    if (!output.IsMWEB()) return output.AsTxOut().nValue;
    mw::Coin coin;
    return FindMWEBCoin(output.AsMwebHash(), coin) ? static_cast<CAmount>(coin.amount) : 0;
}

CAmount CWallet::GetCredit(const TxOutputRef& output, Ownership filter) const {
    const CAmount value = GetOutputValue(output);
    if (value < 0 || value > WALLET_MONEY_LIMIT)
        throw std::runtime_error("GetCredit: value out of range");
    return OwnershipMatches(IsMineOutput(output), filter) ? value : 0;
}

CAmount CWallet::GetTxCredit(const CTransaction& tx, const std::optional<MwebTxInfo>& info,
                             Ownership filter) const {
    static const char* const error = "GetCredit: value out of range";
    CAmount credit = 0;
    for (const TxOutputRef& output : tx.ListOutputRefs()) {
        AddChecked(credit, GetCredit(output, filter), error);
    }
    if (info && info->received_coin) {
        AddChecked(credit, GetCredit(TxOutputRef(info->received_coin->output_id), filter), error);
    }
    // Peg-outs count only when none of the inputs is the wallet's: a
    // wallet that pegs out its own coins sees them as sent.
    for (const TxInputRef& input : tx.ListInputRefs()) {
        if (IsMineInput(input) != Ownership::NO) return credit;
    }
    for (const PegOutCoin* pegout : PegOutsOf(tx)) {
        if (OwnershipMatches(IsMineForScript(ScriptOrStealth(PegOutScript(*pegout))), filter)) {
            AddChecked(credit, pegout->GetAmount(), error);
        }
    }
    return credit;
}

CAmount CWallet::GetInputDebitValue(const TxInputRef& input, Ownership filter) const {
    LOCK(cs_wallet);
    if (input.IsMWEB()) {
        if (!OwnershipMatches(Ownership::SPENDABLE, filter)) return 0;
        mw::Coin coin;
        if (!FindMWEBCoin(input.AsMwebHash(), coin) ||
            coin.address_index == mw::AddressIndex::Unknown) {
            return 0;
        }
        return static_cast<CAmount>(coin.amount);
    }
    const CWalletTx* prev = FindSpentOutputTx(input);
    const uint32_t n = input.AsTxIn().prevout.n;
    if (prev == nullptr || !prev->tx || n >= prev->tx->vout.size()) return 0;
    if (!OwnershipMatches(IsMineOutput(prev->tx->OutputAt(n)), filter)) return 0;
    return prev->tx->vout[n].nValue;
}

CAmount CWallet::GetDebit(const CTransaction& tx, const std::optional<MwebTxInfo>& info,
                          Ownership filter) const {
    static const char* const error = "GetDebit: value out of range";
    CAmount debit = 0;
    for (const TxInputRef& input : tx.ListInputRefs()) {
        AddChecked(debit, GetInputDebitValue(input, filter), error);
    }
    if (info && info->spent_input) {
        AddChecked(debit, GetInputDebitValue(TxInputRef(*info->spent_input), filter), error);
    }
    return debit;
}

bool CWallet::SpendsFromWallet(const CTransaction& tx,
                               const std::optional<MwebTxInfo>& info) const {
    return GetDebit(tx, info, Ownership::ALL) > 0;
}

bool CWallet::IsChangeScript(const ScriptOrStealth& target) const {
    if (target.IsStealthAddress()) return m_mweb_wallet->IsChangeAddress(target.AsStealthAddress());
    if (IsMineForScript(target) == Ownership::NO) return false;
    CTxDestination dest;
    if (!target.ToDestination(dest)) return true;
    LOCK(cs_wallet);
    // Only a labelled entry makes an own address a receiving one.
    return LookupAddressBookEntry(dest, false) == nullptr;
}

bool CWallet::IsChangeOutput(const TxOutputRef& output) const {
    if (output.IsMWEB()) {
        mw::Coin coin;
        return FindMWEBCoin(output.AsMwebHash(), coin) && coin.address_index == 0;
    }
    return IsChangeScript(ScriptOrStealth(output.GetScript()));
}

CAmount CWallet::GetChange(const TxOutputRef& output) const {
    const CAmount value = GetOutputValue(output);
    if (value < 0 || value > WALLET_MONEY_LIMIT)
        throw std::runtime_error("GetChange: value out of range");
    return IsChangeOutput(output) ? value : 0;
}

CAmount CWallet::GetTxChange(const CTransaction& tx, const std::optional<MwebTxInfo>& info) const {
    static const char* const error = "GetChange: value out of range";
    // Outer lock: holds the outputs' and the peg-outs' change answers
    // (IsChangeOutput and IsChangeScript take cs_wallet themselves for each,
    // the extension-block coin look-ups too) together: one state, taken
    // once.
    LOCK(cs_wallet);
    CAmount change = 0;
    for (const TxOutputRef& output : tx.ListOutputRefs())
        AddChecked(change, GetChange(output), error);
    if (info && info->received_coin) {
        AddChecked(change, GetChange(TxOutputRef(info->received_coin->output_id)), error);
    }
    for (const PegOutCoin* pegout : PegOutsOf(tx)) {
        if (IsChangeScript(ScriptOrStealth(PegOutScript(*pegout)))) {
            AddChecked(change, pegout->GetAmount(), error);
        }
    }
    return change;
}

TxOutputRef CWallet::TraceChangeToOrigin(const CTransaction& tx, const OutputRef& ref) const {
    LOCK(cs_wallet);
    const CTransaction* current = &tx;
    OutputRef current_ref = ref;
    // Each step goes to another record, unless the records go round: an
    // extension-block output's id does not depend on the inputs, so a
    // file can hold a transaction that spends its own output.
    for (size_t steps = 0; steps <= mapWallet.size(); ++steps) {
        const TxOutputRef output = current->OutputFor(current_ref);
        if (!IsChangeOutput(output)) return output;
        const std::vector<TxInputRef> inputs = current->ListInputRefs();
        if (inputs.empty()) return output;
        const CWalletTx* prev = FindSpentOutputTx(inputs.front());
        if (prev == nullptr || !prev->tx) return output;
        const OutputRef spent = inputs.front().SpentOutputRef();
        // A parent lacking the spent output cannot occur with valid
        // transactions; the walk stops there.
        if (spent.index() == 0 && std::get<0>(spent).n >= prev->tx->vout.size()) return output;
        if (IsMineOutput(prev->tx->OutputFor(spent)) == Ownership::NO) return output;
        current = prev->tx.get();
        current_ref = spent;
    }
    return current->OutputFor(current_ref);
}

void CWallet::InvalidateAllTxCaches() {
    LOCK(cs_wallet);
    for (auto& [hash, wtx] : mapWallet) wtx.ClearAmountCache();
    m_listable.stale = true;
}

void CWallet::ClearCachesOfSpentTxs(const CWalletTx& wtx) {
    ClearCachesOfSpentTxs(wtx.tx, wtx.m_mweb_info);
}

void CWallet::ClearCachesOfSpentTxs(const CTransactionRef& tx,
                                    const std::optional<MwebTxInfo>& mweb_info) {
    for (const TxInputRef& input : CWalletTx::InputsOf(tx, mweb_info)) {
        NoteSpendListable(input.SpentOutputRef());
        if (CWalletTx* prev = FindSpentOutputTx(input)) prev->ClearAmountCache();
    }
}

const CWalletTx* CWallet::FindWalletTx(const uint256& hash) const {
    const auto it = mapWallet.find(hash);
    return it == mapWallet.end() ? nullptr : &it->second;
}

CWalletTx* CWallet::FindWalletTx(const uint256& hash) {
    const auto it = mapWallet.find(hash);
    return it == mapWallet.end() ? nullptr : &it->second;
}

const CWalletTx* CWallet::FindSpentOutputTx(const TxInputRef& input) const {
    if (input.IsMWEB()) {
        const auto it = m_mweb_output_index.find(input.AsMwebHash());
        return it == m_mweb_output_index.end() ? nullptr : FindWalletTx(it->second);
    }
    return FindWalletTx(input.AsTxIn().prevout.hash);
}

CWalletTx* CWallet::FindSpentOutputTx(const TxInputRef& input) {
    return const_cast<CWalletTx*>(static_cast<const CWallet&>(*this).FindSpentOutputTx(input));
}

const CWalletTx* CWallet::FindOutputTx(const TxOutputRef& output) const {
    if (output.IsMWEB()) {
        const auto it = m_mweb_output_index.find(output.AsMwebHash());
        return it == m_mweb_output_index.end() ? nullptr : FindWalletTx(it->second);
    }
    return FindWalletTx(std::get<0>(output.m_ref).hash);
}

CWalletTx* CWallet::FindOutputTx(const TxOutputRef& output) {
    return const_cast<CWalletTx*>(static_cast<const CWallet&>(*this).FindOutputTx(output));
}

const CWalletTx* CWallet::FindTxByKernelId(const mw::Hash& kernel_id) const {
    const auto it = m_mweb_kernel_index.find(kernel_id);
    return it == m_mweb_kernel_index.end() ? nullptr : FindWalletTx(it->second);
}

CWalletTx* CWallet::FindTxByKernelId(const mw::Hash& kernel_id) {
    return const_cast<CWalletTx*>(static_cast<const CWallet&>(*this).FindTxByKernelId(kernel_id));
}

bool CWallet::FindMWEBCoin(const mw::Hash& output_id, mw::Coin& coin) const {
    return m_mweb_wallet->FindCoin(output_id, coin);
}

std::vector<mw::Hash> ListSpentMwebOutputIds(const mw::Transaction::CPtr& mweb_tx) {
    std::vector<mw::Hash> ids;
    if (!mweb_tx) return ids;
    for (const Input& input : mweb_tx->GetInputs()) ids.push_back(input.GetOutputID());
    return ids;
}

std::vector<mw::Hash> ListSpentMwebOutputIds(const mw::Block::CPtr& mweb_block) {
    std::vector<mw::Hash> ids;
    if (!mweb_block) return ids;
    for (const Input& input : mweb_block->GetInputs()) ids.push_back(input.GetOutputID());
    return ids;
}

std::set<mw::Hash> CollectMwebKernelIds(const mw::Transaction::CPtr& mweb_tx) {
    return mweb_tx ? KernelIdsOf(mweb_tx->GetKernels()) : std::set<mw::Hash>();
}

std::set<mw::Hash> CollectMwebKernelIds(const mw::Block& mweb_block) {
    return KernelIdsOf(mweb_block.GetKernels());
}

std::string COutput::Describe() const {
    return StringFormat("COutput(%s, %d, %d) [%s]", wtx->GetHash().ToHex(), index, depth,
                        FormatAmount(wtx->tx->vout[index].nValue));
}

SelectionCoin::SelectionCoin(const CTransactionRef& tx, uint32_t index) {
    if (!tx) throw std::invalid_argument("tx should not be null");
    if (index >= tx->vout.size()) throw std::out_of_range("The output index is out of range");
    coin = tx->vout[index];
    ref = COutPoint(tx->GetHash(), index);
    effective_value = tx->vout[index].nValue;
}

SelectionCoin::SelectionCoin(const mw::Coin& mweb_coin)
    : SelectionCoin(std::make_shared<const mw::Coin>(mweb_coin)) {}

SelectionCoin::SelectionCoin(std::shared_ptr<const mw::Coin> mweb_coin)
    : effective_value(static_cast<CAmount>(mweb_coin->amount)),
      input_bytes(0),
      ref(mweb_coin->output_id) {
    coin = std::move(mweb_coin);
}

CAmount SelectionCoin::Value() const {
    if (IsMWEB()) return static_cast<CAmount>(MwebCoin().amount);
    return TxOut().nValue;
}

MWOutput::MWOutput(mw::Coin coin, int depth, StealthAddress address, const CWalletTx* wtx)
    : depth(depth),
      wtx(wtx),
      m_held(std::make_shared<const Held>(Held{std::move(coin), std::move(address)})) {}

// --- per-record amounts ----------------------------------------------------

namespace {

bool RecordHasInputs(const CWalletTx& wtx) {
    if (wtx.m_mweb_info && wtx.m_mweb_info->spent_input) return true;
    if (!wtx.tx) return false;
    return !wtx.tx->vin.empty() || (wtx.tx->m_mwebTx && !wtx.tx->m_mwebTx->GetInputs().empty());
}

}  // namespace

// The caches' operations: a record's callers hold its wallet's lock (clang
// cannot tie pwallet->cs_wallet to the lock they name).
void CWalletTx::ClearAmountCache() {
    AssertLockHeld(pwallet->cs_wallet);
    for (AmountCache& cache : m_amount_caches) cache.valid.reset();
    m_change_cached = false;
    m_cache_empty = true;
}

bool CWalletTx::HasCachedAmounts() const {
    AssertLockHeld(pwallet->cs_wallet);
    return !m_cache_empty;
}

bool CWalletTx::IsAmountCached(AmountKind kind, Ownership filter) const {
    AssertLockHeld(pwallet->cs_wallet);
    return m_amount_caches[kind].valid.test(static_cast<size_t>(filter));
}

CAmount CWalletTx::GetCachedAmount(AmountKind kind, Ownership filter, bool recalculate) const {
    AssertLockHeld(pwallet->cs_wallet);
    AmountCache& cache = m_amount_caches[kind];
    const size_t slot = static_cast<size_t>(filter);
    if (recalculate || !cache.valid.test(slot)) {
        cache.value[slot] = kind == DEBIT ? pwallet->GetDebit(*tx, m_mweb_info, filter)
                                          : pwallet->GetTxCredit(*tx, m_mweb_info, filter);
        cache.valid.set(slot);
        m_cache_empty = false;
    }
    return cache.value[slot];
}

CAmount CWalletTx::GetCachedDebit(Ownership filter) const {
    if (!RecordHasInputs(*this)) return 0;
    CAmount debit = 0;
    if (OwnershipMatches(filter, Ownership::SPENDABLE))
        debit += GetCachedAmount(DEBIT, Ownership::SPENDABLE);
    if (OwnershipMatches(filter, Ownership::WATCH_ONLY)) {
        debit += GetCachedAmount(DEBIT, Ownership::WATCH_ONLY);
    }
    return debit;
}

CAmount CWalletTx::GetCachedCredit(Ownership filter) const {
    if (BlocksUntilMature() > 0) return 0;
    CAmount credit = 0;
    if (OwnershipMatches(filter, Ownership::SPENDABLE)) {
        credit += GetCachedAmount(CREDIT, Ownership::SPENDABLE);
    }
    if (OwnershipMatches(filter, Ownership::WATCH_ONLY)) {
        credit += GetCachedAmount(CREDIT, Ownership::WATCH_ONLY);
    }
    return credit;
}

CAmount CWalletTx::GetImmatureSpendableCredit(bool use_cache) const {
    if (BlocksUntilMature() > 0 && GetConfirmationDepth() > 0) {
        return GetCachedAmount(IMMATURE_CREDIT, Ownership::SPENDABLE, !use_cache);
    }
    return 0;
}

CAmount CWalletTx::GetImmatureWatchCredit(bool use_cache) const {
    if (BlocksUntilMature() > 0 && GetConfirmationDepth() > 0) {
        return GetCachedAmount(IMMATURE_CREDIT, Ownership::WATCH_ONLY, !use_cache);
    }
    return 0;
}

CAmount CWalletTx::GetFeePaid(Ownership filter) const {
    const CAmount debit = GetCachedDebit(filter);
    if (debit <= 0) return 0;
    CAmount fee = debit;
    for (const TxOutputRef& output : ListOutputs()) {
        if (!output.IsMWEB() && PaysToPegInScript(output)) continue;
        fee -= pwallet->GetOutputValue(output);
    }
    for (const PegOutCoin* pegout : PegOutsOf(*tx)) fee -= pegout->GetAmount();
    return fee;
}

CAmount CWalletTx::GetChangeTotal() const {
    AssertLockHeld(pwallet->cs_wallet);
    if (!m_change_cached) {
        m_change_amount = pwallet->GetTxChange(*tx, m_mweb_info);
        m_change_cached = true;
    }
    return m_change_amount;
}

void CWalletTx::GetAmounts(std::vector<TxAmountEntry>& received, std::vector<TxAmountEntry>& sent,
                           CAmount& fee, Ownership filter) const {
    fee = GetFeePaid(filter);
    received.clear();
    sent.clear();
    const CAmount debit = GetCachedDebit(filter);
    // Outer lock: holds the outputs' and the peg-outs' ownership and change
    // answers (IsMineOutput, IsChangeOutput, IsMineForScript and
    // IsChangeScript take cs_wallet themselves for each, the extension-block
    // coin look-ups too) together: one state, taken once.
    LOCK(pwallet->cs_wallet);
    for (const TxOutputRef& output : tx->ListOutputRefs()) {
        if (!output.IsMWEB() && PaysToPegInScript(output)) continue;
        const Ownership mine = pwallet->IsMineOutput(output);
        if (debit > 0) {
            if (pwallet->IsChangeOutput(output)) continue;
        } else if (!OwnershipMatches(mine, filter)) {
            continue;
        }
        TxAmountEntry entry{CNoDestination(), pwallet->GetOutputValue(output), output.m_ref};
        if (!pwallet->GetOutputDestination(output, entry.destination)) {
            entry.destination = CNoDestination();
            if (output.IsMWEB() || !IsUnspendableScript(output.GetScript())) {
                pwallet->LogWithWalletName(
                    "CWalletTx::GetAmounts: Unknown transaction type found, txid %s\n",
                    GetHash().ToHex());
            }
        }
        if (debit > 0) sent.push_back(entry);
        if (OwnershipMatches(mine, filter)) received.push_back(entry);
    }
    for (const PegOutCoin* pegout : PegOutsOf(*tx)) {
        const CScript script = PegOutScript(*pegout);
        const Ownership mine = pwallet->IsMineForScript(ScriptOrStealth(script));
        if (debit <= 0) {
            if (!OwnershipMatches(mine, filter)) continue;
        } else if (pwallet->IsChangeScript(ScriptOrStealth(script))) {
            continue;
        }
        TxAmountEntry entry{CNoDestination(), pegout->GetAmount(), OutputRef(mw::Hash())};
        if (!OutputScriptToDestination(script, entry.destination))
            entry.destination = CNoDestination();
        if (debit > 0) sent.push_back(entry);
        if (OwnershipMatches(mine, filter)) received.push_back(entry);
    }
}

bool CWalletTx::SameTxIgnoringScriptSigs(const CWalletTx& other) const {
    CMutableTransaction a(*tx);
    CMutableTransaction b(*other.tx);
    for (CTxIn& in : a.vin) in.scriptSig.clear();
    for (CTxIn& in : b.vin) in.scriptSig.clear();
    return a.GetHash() == b.GetHash();
}

// ===== trust and balances ===================================================

bool CWallet::IsTxTrusted(const CWalletTx& wtx, std::set<uint256>& trusted_parents) const {
    if (!chain().IsFinalTransaction(*wtx.tx)) return false;
    const int depth = wtx.GetConfirmationDepth();
    if (depth > 0) return true;
    if (depth < 0) return false;
    if (wtx.IsHogEx()) return false;
    if (!m_spend_unconfirmed_change) return false;
    if (wtx.GetCachedDebit(Ownership::ALL) <= 0) return false;
    if (!wtx.InMempool()) return false;
    // Each input in place: a listing asks this of every unconfirmed record,
    // and a copy of the inputs would copy their witnesses.
    const auto parent_trusted = [&](const OutputRef& spent) REQUIRES(cs_wallet) {
        const CWalletTx* parent = spent.index() == 0
                                      ? FindWalletTx(std::get<0>(spent).hash)
                                      : FindOutputTx(TxOutputRef(std::get<1>(spent)));
        if (parent == nullptr) return false;
        Ownership mine = Ownership::NO;
        if (spent.index() == 0) {
            const uint32_t n = std::get<0>(spent).n;
            if (n >= parent->tx->vout.size()) return false;
            // The parents are the wallet's own: their scripts' answers are
            // kept, most of them also by output.
            mine = OutputSpendFacts(std::get<0>(spent).hash, *parent->tx, n).mine;
        } else {
            mine = IsMineOutput(TxOutputRef(std::get<1>(spent)));
        }
        if (mine != Ownership::SPENDABLE) return false;
        const uint256 parent_hash = parent->GetHash();
        if (trusted_parents.count(parent_hash)) return true;
        if (!IsTxTrusted(*parent, trusted_parents)) return false;
        trusted_parents.insert(parent_hash);
        return true;
    };
    for (const CTxIn& input : wtx.tx->vin) {
        if (!parent_trusted(OutputRef(std::in_place_index<0>, input.prevout))) return false;
    }
    if (wtx.tx->m_mwebTx) {
        for (const auto& input : wtx.tx->m_mwebTx->GetInputs()) {
            if (!parent_trusted(OutputRef(std::in_place_index<1>, input.GetOutputID()))) {
                return false;
            }
        }
    }
    return true;
}

bool CWalletTx::IsTrustedToSpend() const {
    LOCK(pwallet->cs_wallet);
    std::set<uint256> trusted_parents;
    return pwallet->IsTxTrusted(*this, trusted_parents);
}

CAmount CWalletTx::GetAvailableCredit(bool use_cache, Ownership filter) const {
    if (pwallet == nullptr) return 0;
    // A record's callers hold its wallet's lock (clang cannot tie
    // pwallet->cs_wallet to the lock they name).
    AssertLockHeld(pwallet->cs_wallet);
    const uint8_t low_bits = static_cast<uint8_t>(filter) & 3;
    const bool cacheable = low_bits == 1 || low_bits == 2;
    if (BlocksUntilMature() > 0) return 0;
    AmountCache& cache = m_amount_caches[AVAILABLE_CREDIT];
    const size_t slot = static_cast<size_t>(filter);
    if (cacheable && use_cache && cache.valid.test(slot)) return cache.value[slot];

    const bool allow_used = OwnershipMatches(filter, Ownership::USED) ||
                            !pwallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE);
    CAmount credit = 0;
    for (const TxOutputRef& output : ListOutputs()) {
        if (pwallet->IsOutputSpent(output.m_ref)) continue;
        if (!allow_used && pwallet->PaysUsedDestination(output)) continue;
        AddChecked(credit, pwallet->GetCredit(output, filter),
                   "GetAvailableCredit : value out of range");
    }
    if (cacheable) {
        cache.value[slot] = credit;
        cache.valid.set(slot);
        m_cache_empty = false;
    }
    return credit;
}

WalletBalanceTotals CWallet::ComputeBalances(int min_depth, bool avoid_reuse) const {
    const Ownership reuse = avoid_reuse ? Ownership::NO : Ownership::USED;
    WalletBalanceTotals totals;
    LOCK(cs_wallet);
    std::set<uint256> trusted_parents;
    for (const auto& [hash, wtx] : mapWallet) {
        const bool trusted = IsTxTrusted(wtx, trusted_parents);
        const int depth = wtx.GetConfirmationDepth();
        const CAmount own = wtx.GetAvailableCredit(true, Ownership::SPENDABLE | reuse);
        const CAmount watch = wtx.GetAvailableCredit(true, Ownership::WATCH_ONLY | reuse);
        if (trusted && depth >= min_depth) {
            totals.own_trusted += own;
            totals.watch_trusted += watch;
        }
        if (!trusted && depth == 0 && wtx.InMempool()) {
            totals.own_pending += own;
            totals.watch_pending += watch;
        }
        totals.own_immature += wtx.GetImmatureSpendableCredit(true);
        totals.watch_immature += wtx.GetImmatureWatchCredit(true);
    }
    return totals;
}

// ===== chain notifications ==================================================

namespace {

constexpr int REMOVAL_REASON_MINED = 3;
constexpr int REMOVAL_REASON_CONFLICT = 4;

// Peg-outs ordered by amount, then script length, then script bytes.
struct PegOutKeyLess {
    bool operator()(const std::pair<CAmount, CScript>& a,
                    const std::pair<CAmount, CScript>& b) const {
        if (a.first != b.first) return a.first < b.first;
        if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
        return std::lexicographical_compare(a.second.begin(), a.second.end(), b.second.begin(),
                                            b.second.end());
    }
};

// The outputs a block's transactions spend (its coinbase spends none) and
// the extension-block outputs `mweb_spent` its inputs spend.
std::vector<OutputRef> OutputsSpentBy(const std::vector<CTransactionRef>& txs,
                                      const std::vector<mw::Hash>& mweb_spent) {
    std::vector<OutputRef> spent;
    for (const CTransactionRef& tx : txs) {
        if (tx->IsCoinBase()) continue;
        for (const CTxIn& input : tx->vin) spent.emplace_back(input.prevout);
    }
    for (const mw::Hash& id : mweb_spent) spent.emplace_back(id);
    return spent;
}

}  // namespace

void CWallet::OnMempoolTxAdded(const CTransactionRef& tx) {
    LOCK(cs_wallet);
    ProcessChainTx(tx, std::nullopt, ChainPosition::Unconfirmed());
    if (CWalletTx* wtx = FindWalletTx(tx->GetHash())) wtx->m_in_mempool = true;
}

void CWallet::OnMempoolTxRemoved(const CTransactionRef& tx, int reason, uint64_t) {
    LOCK(cs_wallet);
    if (CWalletTx* wtx = FindWalletTx(tx->GetHash())) wtx->m_in_mempool = false;
    if (tx->m_mwebTx) {
        std::set<mw::Hash> output_ids;
        for (const Output& output : tx->m_mwebTx->GetOutputs())
            output_ids.insert(output.GetOutputID());
        for (const mw::Hash& id : output_ids) {
            const auto it = m_mweb_output_index.find(id);
            if (it == m_mweb_output_index.end()) continue;
            if (CWalletTx* holder = FindWalletTx(it->second)) holder->m_in_mempool = false;
        }
    }
    if (reason == REMOVAL_REASON_CONFLICT) {
        ProcessChainTx(tx, std::nullopt, ChainPosition::Unconfirmed());
    }
}

void CWallet::OnBlockConnected(const CBlock& block, int height) {
    LOCK(cs_wallet);
    const RecordWriteHold hold(*this, Held::TX_RECORDS, true);
    const uint256 block_hash = block.GetHash();
    // First, so that depths computed while this block is applied count it.
    m_last_block_processed_height = height;
    m_last_block_processed = block_hash;
    m_tip_epoch.fetch_add(1, std::memory_order_release);
    m_connected_block_hash = block_hash;
    m_connected_block_time = static_cast<int64_t>(block.nTime);

    for (size_t i = 0; i < block.vtx.size(); ++i) {
        ProcessChainTx(block.vtx[i], std::nullopt,
                       ChainPosition::Confirmed(height, block_hash, static_cast<int32_t>(i)));
        OnMempoolTxRemoved(block.vtx[i], REMOVAL_REASON_MINED, 0);
    }
    if (!block.mweb_block) return;

    if (!block.vtx.empty()) {
        if (CWalletTx* hogex_wtx = FindWalletTx(block.vtx.back()->GetHash())) {
            hogex_wtx->pegout_indices.clear();
            hogex_wtx->pegout_indices.emplace_back(mw::Hash(), 0);
            std::multimap<std::pair<CAmount, CScript>, std::pair<mw::Hash, uint64_t>, PegOutKeyLess>
                pegouts;
            for (const Kernel& kernel : block.mweb_block->GetKernels()) {
                const std::vector<PegOutCoin>& kernel_pegouts = kernel.GetPegOuts();
                for (size_t i = 0; i < kernel_pegouts.size(); ++i) {
                    pegouts.emplace(std::make_pair(kernel_pegouts[i].GetAmount(),
                                                   PegOutScript(kernel_pegouts[i])),
                                    std::make_pair(kernel.GetKernelID(), static_cast<uint64_t>(i)));
                }
            }
            const std::vector<CTxOut>& vout = hogex_wtx->tx->vout;
            for (size_t i = 1; i < vout.size(); ++i) {
                const auto key = std::make_pair(vout[i].nValue, vout[i].scriptPubKey);
                // Of equal peg-outs the first in block order is used.
                const auto it = pegouts.lower_bound(key);
                if (it == pegouts.end() || PegOutKeyLess()(key, it->first)) InternalCheck(false);
                hogex_wtx->pegout_indices.push_back(it->second);
                pegouts.erase(it);
            }
            InternalCheck(hogex_wtx->tx->vout.size() == hogex_wtx->pegout_indices.size());
            std::optional<WalletRecordBatch> own_batch;
            (void)WriteTxRecord(BatchForWrites(own_batch, true), *hogex_wtx);
        }
    }

    ScanMwebBlockPart(*block.mweb_block, height, block_hash, BlockSource::CONNECTED, true);
}

void CWallet::ScanMwebBlockPart(const mw::Block& mweb_block, int height, const uint256& block_hash,
                                BlockSource source, bool allow_update) {
    const auto confirm = [&](const CWalletTx& wtx) REQUIRES(cs_wallet) {
        const CTransactionRef tx = ReprocessRecord(
            wtx, ChainPosition::Confirmed(height, block_hash, wtx.m_confirm.index), allow_update);
        if (source == BlockSource::CONNECTED) OnMempoolTxRemoved(tx, REMOVAL_REASON_MINED, 0);
    };
    for (const Kernel& kernel : mweb_block.GetKernels()) {
        if (const CWalletTx* wtx = FindTxByKernelId(kernel.GetKernelID())) confirm(*wtx);
    }
    for (const Output& output : mweb_block.GetOutputs()) {
        mw::Coin coin;
        if (!m_mweb_wallet->RewindAndStoreOutput(output, coin)) continue;
        if (const CWalletTx* wtx = FindOutputTx(TxOutputRef(output.GetOutputID()))) {
            confirm(*wtx);
        } else {
            // Held by the caller's RecordWriteHold: no batch of its own opens.
            AddToWallet(MakeEmptyTransactionRef(), MwebTxInfo::FromReceivedCoin(coin),
                        ChainPosition::Confirmed(height, block_hash, 0), nullptr, false);
        }
    }
    // After the outputs: a coin the block makes and spends is known by now.
    ApplyMwebSpends(mweb_block, height, block_hash, allow_update);
}

void CWallet::OnBlockDisconnected(const CBlock& block, int height) {
    LOCK(cs_wallet);
    const RecordWriteHold hold(*this, Held::TX_RECORDS, true);
    const uint256 block_hash = block.GetHash();
    m_last_block_processed = block.hashPrevBlock;
    m_last_block_processed_height = height - 1;
    m_tip_epoch.fetch_add(1, std::memory_order_release);

    const std::set<mw::Hash> kernel_ids =
        block.mweb_block ? CollectMwebKernelIds(*block.mweb_block) : std::set<mw::Hash>();
    const std::vector<mw::Hash> mweb_spent = ListSpentMwebOutputIds(block.mweb_block);
    // The node puts the block's transactions back in its pool, but not
    // those of its extension block, which keeps no transaction apart, nor
    // those its spends had conflicted: the wallet sends its own again, as
    // a reload would. Found while they are still confirmed.
    std::set<uint256> again = MwebRecordsConfirmedIn(kernel_ids, block_hash);
    for (const CTransactionRef& tx : block.vtx) {
        ProcessChainTx(tx, std::nullopt, ChainPosition::Unconfirmed());
    }
    // What the block spent: the records it conflicted are unconfirmed again.
    UndoBlockConflicts(block_hash, OutputsSpentBy(block.vtx, mweb_spent), again);
    if (block.mweb_block) {
        UnconfirmMwebSpends(mweb_spent, block_hash);
        UnconfirmMwebRecords(*block.mweb_block, kernel_ids);
    }
    SubmitRecordsAgain(again);
}

std::set<uint256> CWallet::MwebRecordsConfirmedIn(const std::set<mw::Hash>& kernel_ids,
                                                  const uint256& block_hash) const {
    std::set<uint256> confirmed;
    for (const mw::Hash& kernel_id : kernel_ids) {
        const CWalletTx* wtx = FindTxByKernelId(kernel_id);
        if (wtx != nullptr && wtx->IsConfirmed() && wtx->m_confirm.hashBlock == block_hash) {
            confirmed.insert(wtx->GetHash());
        }
    }
    return confirmed;
}

void CWallet::UnconfirmMwebSpends(const std::vector<mw::Hash>& spent, const uint256& block_hash) {
    for (const mw::Hash& id : spent) {
        // Collected first: processing a spender may take the records it
        // takes over out of the spends index.
        std::vector<uint256> confirmed_here;
        for (auto [it, end] = m_spends.equal_range(OutputRef(id)); it != end; ++it) {
            const CWalletTx* spender = FindWalletTx(it->second);
            if (spender != nullptr && spender->IsConfirmed() &&
                spender->m_confirm.hashBlock == block_hash) {
                confirmed_here.push_back(it->second);
            }
        }
        for (const uint256& spender_id : confirmed_here) {
            if (const CWalletTx* spender = FindWalletTx(spender_id)) {
                ReprocessRecord(*spender, ChainPosition::Unconfirmed());
            }
        }
    }
}

void CWallet::UnconfirmMwebRecords(const mw::Block& mweb_block,
                                   const std::set<mw::Hash>& kernel_ids) {
    for (const mw::Hash& kernel_id : kernel_ids) {
        if (const CWalletTx* wtx = FindTxByKernelId(kernel_id)) {
            ReprocessRecord(*wtx, ChainPosition::Unconfirmed());
        }
    }
    for (const Output& output : mweb_block.GetOutputs()) {
        mw::Coin coin;
        if (!m_mweb_wallet->RewindAndStoreOutput(output, coin)) continue;
        if (const CWalletTx* wtx = FindOutputTx(TxOutputRef(output.GetOutputID()))) {
            ReprocessRecord(*wtx, ChainPosition::Unconfirmed());
        }
    }
}

void CWallet::OnTipUpdated() { m_tip_update_time = CurrentTimeSeconds(); }

void CWallet::OnChainStateFlushed(const CBlockLocator& locator) { (void)StoreBestBlock(locator); }

void CWallet::transactionAddedToMempool(const CTransactionRef& tx, uint64_t) {
    OnMempoolTxAdded(tx);
}
void CWallet::transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                            uint64_t mempool_sequence) {
    OnMempoolTxRemoved(tx, static_cast<int>(reason), mempool_sequence);
}
void CWallet::blockConnected(const CBlock& block, int height) { OnBlockConnected(block, height); }
void CWallet::blockDisconnected(const CBlock& block, int height) {
    OnBlockDisconnected(block, height);
}
void CWallet::updatedBlockTip() { OnTipUpdated(); }
void CWallet::chainStateFlushed(const CBlockLocator& locator) { OnChainStateFlushed(locator); }

void CWallet::SyncToLastProcessedBlock() {
    const uint256 last_block = GetLastBlockHash();
    chain().SyncNotificationsIfTipMoved(last_block);
}

// ===== adding records =======================================================

CWalletTx* CWallet::AddToWallet(CTransactionRef tx, const std::optional<MwebTxInfo>& mweb_info,
                                const ChainPosition& position, const UpdateWalletTxFn& update_wtx,
                                bool flush_on_close, bool* changed) {
    LOCK(cs_wallet);
    if (changed != nullptr) *changed = false;
    std::optional<WalletRecordBatch> own_batch;
    WalletRecordBatch& batch = BatchForWrites(own_batch, flush_on_close);
    const uint256 hash = CWalletTx::IdOf(tx, mweb_info);

    if (IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
        std::set<CTxDestination> newly_used;
        for (const CTxIn& txin : tx->vin) {
            MarkSpentKeyUsed(batch, txin.prevout.hash, txin.prevout.n, true, newly_used);
        }
        ClearCachesPayingTo(newly_used);
    }

    const auto [it, is_new] = mapWallet.try_emplace(hash, this, tx, mweb_info);
    CWalletTx& wtx = it->second;
    bool updated = update_wtx ? update_wtx(wtx, is_new) : false;
    std::vector<uint256> taken_over;
    if (is_new) {
        wtx.m_confirm = position;
        wtx.m_time_received = m_chain ? static_cast<uint32_t>(m_chain->AdjustedTime()) : 0;
        wtx.m_order_pos = TakeNextOrderPos(&batch);
        wtx.m_ordered_entry = m_ordered_txs.emplace(wtx.m_order_pos, &wtx);
        wtx.m_smart_time = ComputeTimeSmart(wtx);
        IndexTxSpends(wtx, hash);
        taken_over = TakeOverMwebOnlyRecords(wtx, RecordOrigin::NEW);
        IndexMwebParts(wtx);
    } else {
        if (!(wtx.m_confirm == position)) {
            wtx.m_confirm = position;
            updated = true;
        }
        if (tx->HasWitness() && !wtx.tx->HasWitness()) {
            wtx.tx = tx;
            updated = true;
        } else if (wtx.tx->vin.empty() && wtx.tx->vout.empty() &&
                   (!tx->vin.empty() || !tx->vout.empty())) {
            // An MWEB-only record meets its full transaction: its inputs and
            // extension-block parts are indexed from now on.
            wtx.tx = tx;
            wtx.m_mweb_info = mweb_info;
            for (const TxInputRef& input : tx->ListInputRefs())
                IndexSpend(input.SpentOutputRef(), hash);
            IndexMwebParts(wtx);
            updated = true;
        }
        // A record of MWEB parts alone may have been made for one of its
        // coins since (a block whose transaction's spender was abandoned).
        taken_over = TakeOverMwebOnlyRecords(wtx, RecordOrigin::ALREADY_HELD);
        if (!taken_over.empty()) {
            IndexMwebParts(wtx);
            updated = true;
        }
    }

    LogWithWalletName("AddToWallet %s  %s%s\n", hash.ToHex(), is_new ? "new" : "",
                      updated ? "update" : "");
    // Its outputs, its spends or its position may have changed; so, then,
    // what the records it spends have left.
    if (is_new || updated) {
        NoteListableChange(hash);
        NoteSpentRecordsListable(wtx.tx, wtx.m_mweb_info);
    }
    if ((is_new || updated) && !WriteTxRecord(batch, wtx)) return nullptr;
    EraseTakenOverRecords(batch, taken_over);

    // A rescan meets every known record again; one it leaves as it was
    // keeps its amounts, so the next balance query does not recompute them
    // all. Spends of its outputs and key changes clear them where they happen.
    if (is_new || updated) wtx.ClearAmountCache();
    if (changed != nullptr) *changed = is_new || updated;
    NotifyTransactionChanged(this, hash, is_new ? ChangeType::NEW : ChangeType::UPDATED);
    QueueWalletNotify(hash);
    return &wtx;
}

bool CWallet::AddToWalletIfMine(const CTransactionRef& tx,
                                const std::optional<MwebTxInfo>& mweb_info,
                                const ChainPosition& position, bool allow_update, bool* changed) {
    LOCK(cs_wallet);
    if (changed != nullptr) *changed = false;
    const uint256 hash = CWalletTx::IdOf(tx, mweb_info);
    if (!position.hashBlock.IsNull()) {
        for (const TxInputRef& input : CWalletTx::InputsOf(tx, mweb_info)) {
            const OutputRef ref = input.SpentOutputRef();
            // Collected first: marking conflicts does not touch m_spends,
            // but stays clear of the iterators all the same.
            std::vector<uint256> others;
            for (auto [it, end] = m_spends.equal_range(ref); it != end; ++it) {
                if (it->second != hash) others.push_back(it->second);
            }
            for (const uint256& other : others) {
                LogWithWalletName(
                    "Transaction %s (in block %s) conflicts with wallet transaction %s\n",
                    hash.ToHex(), position.hashBlock.ToHex(), other.ToHex());
                MarkConflictedByBlock(position.hashBlock, position.block_height, other);
            }
        }
    }

    (void)m_mweb_wallet->RewindTxOutputs(*tx);

    const bool exists = mapWallet.count(hash) != 0;
    if (exists && !allow_update) return false;
    if (!exists && !TxPaysWallet(*tx, mweb_info) && GetDebit(*tx, mweb_info, Ownership::ALL) <= 0) {
        return false;
    }

    for (const TxOutputRef& output : CWalletTx::OutputsOf(tx, mweb_info)) {
        ScriptOrStealth target;
        if (!GetOutputRecipient(output, target)) continue;
        MarkUsedByChain(target);
    }
    for (const PegOutCoin* pegout : PegOutsOf(*tx))
        MarkUsedByChain(ScriptOrStealth(PegOutScript(*pegout)));

    // The chain's own transaction is kept: it never changes, and a copy
    // would only cost its allocations and its hashes again.
    return AddToWallet(tx, mweb_info, position, nullptr, false, changed) != nullptr;
}

void CWallet::MarkUsedByChain(const ScriptOrStealth& target) {
    for (const auto& [id, manager] : m_all_spk_managers) {
        // A top-up the database refused must not cost the record that
        // paid the key, nor the rest of its block: the keys the chain used
        // are retired before the top-up, and the next top-up makes the
        // pool whole again.
        try {
            manager->MarkUnusedAddresses(target);
        } catch (const std::runtime_error& e) {
            LogWithWalletName("Topping up keypool failed: %s\n", e.what());
        }
    }
}

void CWallet::ProcessChainTx(const CTransactionRef& tx, const std::optional<MwebTxInfo>& mweb_info,
                             const ChainPosition& position, bool allow_update) {
    LOCK(cs_wallet);
    bool changed = false;
    if (!AddToWalletIfMine(tx, mweb_info, position, allow_update, &changed)) return;
    // The spent records' available amounts only move when this one is new
    // or changed its position (a conflicted spend frees them again).
    if (changed) ClearCachesOfSpentTxs(tx, mweb_info);
}

CTransactionRef CWallet::ReprocessRecord(const CWalletTx& wtx, const ChainPosition& position,
                                         bool allow_update) {
    const CTransactionRef tx = wtx.tx;
    const std::optional<MwebTxInfo> info = wtx.m_mweb_info;
    ProcessChainTx(tx, info, position, allow_update);
    return tx;
}

bool CWallet::LoadTxIntoMap(const FillWalletTxFn& fill_wtx) {
    LOCK(cs_wallet);
    // Built in a node of its own, so that it is filled in place and moved
    // into the map without copying the record.
    std::map<uint256, CWalletTx> scratch;
    CWalletTx& loaded = scratch.try_emplace(uint256(), this, nullptr).first->second;
    const bool filled = fill_wtx(loaded, true);
    if (!filled) return false;
    const uint256 hash = loaded.GetHash();
    m_listable.stale = true;
    if (loaded.tx && loaded.tx->vin.empty() && loaded.tx->vout.empty()) {
        EnterDeferredTxs();
        if (mapWallet.count(hash)) {
            LogWithWalletName("%s already exists\n", hash.ToHex());
            return filled;
        }
    }
    auto node = scratch.extract(scratch.begin());
    node.key() = hash;
    CWalletTx& wtx = node.mapped();
    // Queued, the node moves into the map later and the record keeps its
    // address. A record of a transaction already in the map goes the
    // usual way, which refuses it here and now.
    // Its place in the display order comes with it: a file walked in id
    // order gives the positions in no order, and one random insertion per
    // record into that index is what a large load would spend most on.
    const bool queued = m_entries_deferred && (mapWallet.empty() || mapWallet.count(hash) == 0);
    if (queued) {
        m_deferred_txs.push_back(std::move(node));
    } else {
        // Berkeley DB walks its records in id order: the end is the usual
        // place.
        mapWallet.insert(mapWallet.end(), std::move(node));
        // A refused insertion leaves the node with its owner.
        InternalCheck(node.empty());
    }

    if (m_chain) {
        const std::optional<int> height = m_chain->HeightOfBlock(wtx.m_confirm.hashBlock);
        if (height) {
            wtx.m_confirm.block_height = *height;
        } else if (wtx.IsConfirmed() || wtx.IsConflicted()) {
            wtx.m_confirm = ChainPosition::Unconfirmed();
        }
    }
    if (!queued) wtx.m_ordered_entry = m_ordered_txs.emplace(wtx.m_order_pos, &wtx);
    IndexTxSpends(wtx, hash);
    IndexMwebParts(wtx);
    // A conflict marks only in a block already processed (block heights
    // are never negative): before the first one, as at start-up, there is
    // nothing to look up for each input.
    if (m_last_block_processed_height < 0) return filled;
    EnterDeferredEntries();
    for (const TxInputRef& input : wtx.ListInputs()) {
        const CWalletTx* prev = FindSpentOutputTx(input);
        if (prev != nullptr && prev->IsConflicted()) {
            MarkConflictedByBlock(prev->m_confirm.hashBlock, prev->m_confirm.block_height, hash);
        }
    }
    return filled;
}

bool CWallet::BlockTimeOf(const uint256& block_hash, int64_t& time) const {
    LOCK(cs_wallet);
    // The chain would answer the connected block's own time after waiting
    // for the main lock, which the node holds while it connects the next.
    if (!m_connected_block_hash.IsNull() && block_hash == m_connected_block_hash) {
        time = m_connected_block_time;
        return true;
    }
    if (m_last_block_time && m_last_block_time->first == block_hash) {
        time = m_last_block_time->second;
        return true;
    }
    if (!m_chain || !m_chain->findBlock(block_hash, interfaces::FoundBlock().time(time))) {
        return false;
    }
    m_last_block_time.emplace(block_hash, time);
    return true;
}

uint32_t CWallet::ComputeTimeSmart(const CWalletTx& wtx) const {
    const int64_t received = wtx.m_time_received;
    if (!wtx.IsConfirmed() && !wtx.IsConflicted()) return wtx.m_time_received;
    int64_t block_time = 0;
    if (!BlockTimeOf(wtx.m_confirm.hashBlock, block_time)) {
        LogWithWalletName("%s: found %s in block %s not in index\n", "ComputeTimeSmart",
                          wtx.GetHash().ToHex(), wtx.m_confirm.hashBlock.ToHex());
        return wtx.m_time_received;
    }
    // Tolerance for records stamped a little in the future.
    constexpr int64_t LATEST_TOLERANCE = 300;
    int64_t latest_now = received;
    int64_t latest_entry = 0;
    for (auto it = m_ordered_txs.rbegin(); it != m_ordered_txs.rend(); ++it) {
        const CWalletTx* other = it->second;
        if (other == &wtx) continue;
        const int64_t t = other->m_smart_time != 0 ? other->m_smart_time : other->m_time_received;
        if (t > received + LATEST_TOLERANCE) continue;
        latest_entry = t;
        latest_now = std::max(latest_now, t);
        break;
    }
    return static_cast<uint32_t>(std::max(latest_entry, std::min(block_time, latest_now)));
}

int64_t CWallet::TakeNextOrderPos(WalletRecordBatch* batch) {
    LOCK(cs_wallet);
    const int64_t position = m_next_order_position++;
    if (WritesHeld()) {
        m_held_writes->order_pos_next = m_next_order_position;
    } else if (batch != nullptr) {
        (void)batch->WriteOrderPosNext(m_next_order_position);
    } else {
        WalletRecordBatch own_batch(*m_database, true);
        (void)own_batch.WriteOrderPosNext(m_next_order_position);
    }
    return position;
}

WalletLoadResult CWallet::RenumberOrderPositions() {
    LOCK(cs_wallet);
    WriteCarriedRecords();
    WalletRecordBatch batch(*m_database, true);
    std::multimap<int64_t, CWalletTx*> by_time;
    for (auto& [hash, wtx] : mapWallet) by_time.emplace(wtx.m_time_received, &wtx);

    m_next_order_position = 0;
    std::vector<int64_t> assigned;
    WalletLoadResult result = WalletLoadResult::Loaded;
    for (auto& [time, wtx] : by_time) {
        if (wtx->m_order_pos == -1) {
            wtx->m_order_pos = m_next_order_position++;
            assigned.push_back(wtx->m_order_pos);
            if (!WriteTxRecord(batch, *wtx)) {
                result = WalletLoadResult::Failed;
                break;
            }
            continue;
        }
        int64_t shift = 0;
        for (const int64_t p : assigned) {
            if (p <= wtx->m_order_pos) ++shift;
        }
        wtx->m_order_pos += shift;
        m_next_order_position = std::max(m_next_order_position, wtx->m_order_pos + 1);
        if (shift != 0 && !WriteTxRecord(batch, *wtx)) {
            result = WalletLoadResult::Failed;
            break;
        }
    }
    // The display index follows the new positions.
    m_ordered_txs.clear();
    for (auto& [hash, wtx] : mapWallet)
        wtx.m_ordered_entry = m_ordered_txs.emplace(wtx.m_order_pos, &wtx);
    if (result != WalletLoadResult::Loaded) return result;
    (void)batch.WriteOrderPosNext(m_next_order_position);
    return WalletLoadResult::Loaded;
}

void CWallet::IndexTxSpends(const CWalletTx& wtx, const uint256& wtxid) {
    if (wtx.IsCoinBase()) return;
    if (wtx.tx) {
        for (const TxInputRef& input : wtx.tx->ListInputRefs())
            IndexSpend(input.SpentOutputRef(), wtxid);
    }
    if (wtx.m_mweb_info && wtx.m_mweb_info->spent_input) {
        IndexSpend(OutputRef(*wtx.m_mweb_info->spent_input), wtxid);
    }
}

void CWallet::IndexSpend(const OutputRef& ref, const uint256& wtxid) {
    if (m_entries_deferred) {
        m_deferred_spends.push_back({ref, wtxid, static_cast<uint32_t>(m_deferred_spends.size())});
        return;
    }
    const auto spend = m_spends.emplace(ref, wtxid);
    m_locked_outputs.erase(ref);
    // The new entry goes after the others of its output: with none before
    // it, it is the lone spender and there is nothing to share.
    if (spend == m_spends.begin() || m_spends.key_comp()(std::prev(spend)->first, ref)) return;
    ShareSpenderMetadata(ref);
}

void CWallet::ShareSpenderMetadata(const OutputRef& ref) {
    const auto [begin, end] = m_spends.equal_range(ref);
    ShareSpenderMetadata(begin, end);
}

void CWallet::ShareSpenderMetadata(std::multimap<OutputRef, uint256>::const_iterator begin,
                                   std::multimap<OutputRef, uint256>::const_iterator end) {
    // A lone spender has nobody to share with: no look-ups (loading calls
    // this once per input of every record).
    if (begin == end || std::next(begin) == end) return;
    int64_t lowest = std::numeric_limits<int32_t>::max();
    const CWalletTx* source = nullptr;
    for (auto it = begin; it != end; ++it) {
        const CWalletTx& wtx = mapWallet.at(it->second);
        if (wtx.m_order_pos < lowest) {
            lowest = wtx.m_order_pos;
            source = &wtx;
        }
    }
    if (source == nullptr) return;
    for (auto it = begin; it != end; ++it) {
        CWalletTx& wtx = mapWallet.at(it->second);
        if (&wtx == source || !wtx.SameTxIgnoringScriptSigs(*source)) continue;
        wtx.mapValue = source->mapValue;
        wtx.vOrderForm = source->vOrderForm;
        wtx.m_smart_time = source->m_smart_time;
        wtx.m_from_me = source->m_from_me;
    }
}

namespace {

// The first eight bytes of an id as a big-endian number: ordered as memcmp
// orders the ids, so that sorting random ids mostly compares numbers.
uint64_t OrderPrefix(const unsigned char* bytes) { return ReadBE64(bytes); }

// A queued record's place in a sort: `prefix` first, the full id when
// they tie, then the place in the queue.
struct SortEntry {
    uint64_t prefix;
    uint32_t index;
};

}  // namespace

void CWallet::DeferLoadedEntries() { m_entries_deferred = true; }

void CWallet::FlushDeferredEntries() {
    m_entries_deferred = false;
    EnterDeferredEntries();
}

void CWallet::EnterDeferredEntries() {
    // The records first: sharing spender metadata looks them up.
    EnterDeferredTxs();
    EnterDeferredSpends();
}

void CWallet::EnterDeferredTxs() {
    if (m_deferred_txs.empty()) return;
    m_listable.stale = true;
    std::vector<std::map<uint256, CWalletTx>::node_type> queued;
    queued.swap(m_deferred_txs);
    // Sorted by id in a table of their own (the records lie all over the
    // heap), then entered in that order, each beside the one before.
    std::vector<SortEntry> order;
    order.reserve(queued.size());
    for (size_t i = 0; i < queued.size(); ++i) {
        order.push_back({OrderPrefix(queued[i].key().data()), static_cast<uint32_t>(i)});
    }
    std::sort(order.begin(), order.end(), [&](const SortEntry& a, const SortEntry& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int by_id = queued[a.index].key().Compare(queued[b.index].key());
        return by_id != 0 ? by_id < 0 : a.index < b.index;
    });
    // The display index gets the entered records in position order, equal
    // positions in load order (where one insertion each in load order would
    // put them), each at its end.
    struct OrderedEntry {
        int64_t position;
        uint32_t index;
        CWalletTx* wtx;
    };
    std::vector<OrderedEntry> ordered;
    ordered.reserve(queued.size());
    auto hint = mapWallet.end();
    for (const SortEntry& sorted : order) {
        const uint32_t i = sorted.index;
        const uint256& id = queued[i].key();
        const auto position = mapWallet.insert(hint, std::move(queued[i]));
        // A refused insertion leaves the node with its owner. Two queued
        // records of one transaction: the loader's check for a record stored
        // twice lets none through; should one come, it stays out of the maps
        // rather than end the load.
        if (!queued[i].empty()) {
            LogWithWalletName("Transaction %s is loaded twice; one of its records is dropped\n",
                              id.ToHex());
            continue;
        }
        ordered.push_back({position->second.m_order_pos, i, &position->second});
        hint = std::next(position);
    }
    std::sort(ordered.begin(), ordered.end(), [](const OrderedEntry& a, const OrderedEntry& b) {
        return a.position != b.position ? a.position < b.position : a.index < b.index;
    });
    for (const OrderedEntry& entry : ordered) {
        entry.wtx->m_ordered_entry =
            m_ordered_txs.emplace_hint(m_ordered_txs.end(), entry.position, entry.wtx);
    }
}

void CWallet::EnterDeferredSpends() {
    std::vector<DeferredSpend> queued;
    queued.swap(m_deferred_spends);
    if (queued.empty()) return;
    m_listable.stale = true;
    // In output order, equal outputs in entry order: entered so, each entry
    // goes at the end of the map's entries for its output (and, into an
    // empty map, at its very end, without a search).
    const auto less = m_spends.key_comp();
    const auto prefix = [](const OutputRef& ref) -> uint64_t {
        const auto* outpoint = std::get_if<COutPoint>(&ref);
        return outpoint ? OrderPrefix(outpoint->hash.data()) : 0;
    };
    std::sort(queued.begin(), queued.end(), [&](const DeferredSpend& a, const DeferredSpend& b) {
        if (a.ref.index() != b.ref.index()) return a.ref.index() < b.ref.index();
        const uint64_t prefix_a = prefix(a.ref), prefix_b = prefix(b.ref);
        if (prefix_a != prefix_b) return prefix_a < prefix_b;
        if (less(a.ref, b.ref)) return true;
        if (less(b.ref, a.ref)) return false;
        return a.entry < b.entry;
    });
    // A spender entered beside earlier spenders of its output shared
    // their metadata at its entry, with those entered before it: replayed
    // in entry order over the same spenders.
    struct Share {
        uint32_t entry;
        std::multimap<OutputRef, uint256>::const_iterator first;
        size_t count;
    };
    std::vector<Share> shares;
    const bool was_empty = m_spends.empty();
    for (size_t i = 0; i < queued.size();) {
        const OutputRef& ref = queued[i].ref;
        auto first = m_spends.end();
        size_t before = 0;
        if (!was_empty) {
            const auto [begin, end] = m_spends.equal_range(ref);
            first = begin;
            before = static_cast<size_t>(std::distance(begin, end));
        }
        size_t entered = before;
        for (; i < queued.size() && !less(ref, queued[i].ref); ++i) {
            const auto spend = m_spends.emplace_hint(m_spends.end(), ref, queued[i].wtxid);
            if (entered == 0) first = spend;
            if (!m_locked_outputs.empty()) m_locked_outputs.erase(ref);
            ++entered;
            if (entered > 1) shares.push_back({queued[i].entry, first, entered});
        }
    }
    std::sort(shares.begin(), shares.end(),
              [](const Share& a, const Share& b) { return a.entry < b.entry; });
    for (const Share& share : shares) {
        ShareSpenderMetadata(share.first, std::next(share.first, share.count));
    }
}

void CWallet::IndexMwebParts(const CWalletTx& wtx) {
    const uint256 hash = wtx.GetHash();
    if (wtx.tx && wtx.tx->m_mwebTx) {
        for (const Output& output : wtx.tx->m_mwebTx->GetOutputs()) {
            m_mweb_output_index.emplace(output.GetOutputID(), hash);
        }
    }
    if (wtx.m_mweb_info && wtx.m_mweb_info->received_coin) {
        m_mweb_output_index.emplace(wtx.m_mweb_info->received_coin->output_id, hash);
    }
    if (wtx.tx && wtx.tx->m_mwebTx) {
        for (const Kernel& kernel : wtx.tx->m_mwebTx->GetKernels()) {
            m_mweb_kernel_index.emplace(kernel.GetKernelID(), hash);
        }
    }
}

namespace {

bool IsMwebOnlyRecord(const CWalletTx& wtx) {
    return wtx.tx && wtx.tx->vin.empty() && wtx.tx->vout.empty() && !wtx.tx->m_mwebTx &&
           wtx.m_mweb_info;
}

}  // namespace

bool CWallet::IsRecordedSpend(const CWalletTx& wtx, const CWalletTx& spend_record,
                              RecordOrigin origin) {
    // A spend a block placed is this transaction's only when the
    // transaction is in that same block; else the block decides between
    // the two.
    if (spend_record.IsConfirmed() || spend_record.IsConflicted()) {
        return wtx.IsConfirmed() && spend_record.IsConfirmed() &&
               wtx.m_confirm.hashBlock == spend_record.m_confirm.hashBlock;
    }
    // Unplaced, it is left by a block taken away, which held neither the
    // transactions the wallet held then nor one it makes since: it may be
    // a transaction new to the wallet that the wallet did not make, or one
    // that already holds its place in the history (it took that place
    // before, and the erase of the record failed).
    const bool new_and_not_own = origin == RecordOrigin::NEW && !wtx.m_from_me;
    return new_and_not_own || wtx.m_order_pos == spend_record.m_order_pos;
}

std::vector<uint256> CWallet::TakeOverMwebOnlyRecords(CWalletTx& wtx, RecordOrigin origin) {
    std::vector<uint256> taken;
    if (!wtx.tx || !wtx.tx->m_mwebTx) return taken;
    const uint256 own_id = wtx.GetHash();
    // A received coin's record goes by the coin's output id, a spend's by
    // the id derived from the spent output's.
    std::set<uint256> covered;
    for (const Output& output : wtx.tx->m_mwebTx->GetOutputs()) {
        const CWalletTx* other = FindWalletTx(MwebHashToUint256(output.GetOutputID()));
        if (other != nullptr && IsMwebOnlyRecord(*other) && other->m_mweb_info->received_coin &&
            other->m_mweb_info->received_coin->output_id == output.GetOutputID()) {
            covered.insert(other->GetHash());
        }
    }
    for (const Input& input : wtx.tx->m_mwebTx->GetInputs()) {
        const CWalletTx* other =
            FindWalletTx(MwebHashToUint256(SpentInputRecordId(input.GetOutputID())));
        if (other != nullptr && IsMwebOnlyRecord(*other) && other->m_mweb_info->spent_input &&
            *other->m_mweb_info->spent_input == input.GetOutputID() &&
            IsRecordedSpend(wtx, *other, origin)) {
            covered.insert(other->GetHash());
        }
    }
    covered.erase(own_id);
    for (const uint256& id : covered) {
        const CWalletTx& other = mapWallet.at(id);
        // The user met the payment when its part was first seen.
        if (other.m_order_pos >= 0 &&
            (wtx.m_order_pos < 0 || other.m_order_pos < wtx.m_order_pos)) {
            wtx.m_order_pos = other.m_order_pos;
            wtx.m_time_received = other.m_time_received;
            wtx.m_smart_time = other.m_smart_time;
            if (wtx.m_ordered_entry) m_ordered_txs.erase(*wtx.m_ordered_entry);
            wtx.m_ordered_entry = m_ordered_txs.emplace(wtx.m_order_pos, &wtx);
        }
        // Its coin is in a block, and so is the transaction that made it.
        if (wtx.IsUnconfirmed() && other.IsConfirmed()) wtx.m_confirm = other.m_confirm;
        for (const auto& [key, value] : other.mapValue) wtx.mapValue.try_emplace(key, value);
        LogWithWalletName("Transaction %s takes the place of record %s of its MWEB part\n",
                          own_id.ToHex(), id.ToHex());
        ForgetTxInMemory(id, true);
        taken.push_back(id);
    }
    return taken;
}

void CWallet::EraseTakenOverRecords(WalletRecordBatch& batch, const std::vector<uint256>& ids) {
    LOCK(cs_wallet);
    for (const uint256& id : ids) {
        if (WritesHeld()) {
            m_held_writes->txs.insert_or_assign(id, std::nullopt);
            continue;
        }
        if (!batch.EraseTxRecord(id)) {
            LogWithWalletName("Erasing record %s failed; it is merged again at the next load\n",
                              id.ToHex());
        }
    }
}

void CWallet::MergeMwebOnlyRecords(WalletRecordBatch& batch) {
    EnterDeferredEntries();
    std::vector<uint256> holders;
    for (const auto& [id, wtx] : mapWallet) {
        if (wtx.tx && wtx.tx->m_mwebTx) holders.push_back(id);
    }
    for (const uint256& id : holders) {
        const auto it = mapWallet.find(id);
        if (it == mapWallet.end()) continue;
        CWalletTx& wtx = it->second;
        const std::vector<uint256> taken = TakeOverMwebOnlyRecords(wtx, RecordOrigin::ALREADY_HELD);
        if (taken.empty()) continue;
        IndexMwebParts(wtx);
        wtx.ClearAmountCache();
        NoteListableChange(id);
        // Kept on file until the record that takes their place is written.
        if (WriteTxRecord(batch, wtx)) EraseTakenOverRecords(batch, taken);
    }
}

void CWallet::MarkSpentKeyUsed(WalletRecordBatch& batch, const uint256& hash, unsigned int n,
                               bool used, std::set<CTxDestination>& tx_destinations) {
    const CWalletTx* prev = FindWalletTx(hash);
    if (prev == nullptr || !prev->tx || n >= prev->tx->vout.size()) return;
    CTxDestination dest;
    if (!OutputScriptToDestination(prev->tx->vout[n].scriptPubKey, dest)) return;
    if (IsMineForDestination(dest) == Ownership::NO) return;
    const bool marked = FindDestData(dest, "used", nullptr);
    if (used && !marked) {
        if (StoreDestData(batch, dest, "used", "p")) tx_destinations.insert(dest);
    } else if (!used && marked) {
        (void)RemoveDestData(batch, dest, "used");
    }
}

void CWallet::ClearCachesPayingTo(const std::set<CTxDestination>& destinations) {
    if (destinations.empty()) return;
    for (auto& [hash, wtx] : mapWallet) {
        if (!wtx.tx || !wtx.HasCachedAmounts()) continue;
        for (const CTxOut& txout : wtx.tx->vout) {
            CTxDestination dest;
            if (OutputScriptToDestination(txout.scriptPubKey, dest) && destinations.count(dest)) {
                wtx.ClearAmountCache();
                break;
            }
        }
    }
}

void CWallet::QueueWalletNotify(const uint256& wtxid) {
    const std::string command = gArgs.GetStringArg("-walletnotify", DEFAULT_WALLETNOTIFY);
    if (command.empty()) return;
    m_notify_worker.Queue(command, {{"%s", wtxid.ToHex()}, {"%w", m_wallet_name}});
}

// ===== conflicts, abandon, replace, remove ==================================

void CWallet::MarkConflictedByBlock(const uint256& block_hash, int conflicting_height,
                                    const uint256& wtxid) {
    LOCK(cs_wallet);
    const int conflict_depth = conflicting_height - (m_last_block_processed_height + 1);
    // A conflict in a block the wallet has not processed yet waits for it.
    if (conflict_depth >= 0) return;
    std::optional<WalletRecordBatch> own_batch;
    WalletRecordBatch& batch = BatchForWrites(own_batch, false);
    MarkWithSpenders(wtxid, [&](const uint256&, CWalletTx& wtx) {
        if (conflict_depth >= wtx.GetConfirmationDepth()) return false;
        wtx.m_confirm = {ChainStatus::Conflicted, conflicting_height, block_hash, 0};
        wtx.ClearAmountCache();
        (void)WriteTxRecord(batch, wtx);
        return true;
    });
}

void CWallet::ApplyMwebSpends(const mw::Block& mweb_block, int height, const uint256& block_hash,
                              bool allow_update) {
    const std::set<mw::Hash> kernel_ids = CollectMwebKernelIds(mweb_block);
    const auto held_by_block = [&](const CWalletTx& wtx) {
        if (!wtx.tx || !wtx.tx->m_mwebTx) return false;
        for (const Kernel& kernel : wtx.tx->m_mwebTx->GetKernels()) {
            if (kernel_ids.count(kernel.GetKernelID()) != 0) return true;
        }
        return false;
    };
    const ChainPosition position = ChainPosition::Confirmed(height, block_hash, 0);
    for (const Input& input : mweb_block.GetInputs()) {
        const mw::Hash& id = input.GetOutputID();
        const OutputRef ref(id);
        std::vector<uint256> others;
        bool spent_by_held = false;
        for (auto [it, end] = m_spends.equal_range(ref); it != end && !spent_by_held; ++it) {
            const CWalletTx* spender = FindWalletTx(it->second);
            spent_by_held = spender != nullptr && held_by_block(*spender);
            others.push_back(it->second);
        }
        // Confirming the spender the block holds conflicted the others.
        if (spent_by_held) continue;
        if (IsMineInput(TxInputRef(id)) != Ownership::NO) {
            // The spend is the chain's, whatever the wallet made of the coin:
            // its record, confirmed here, conflicts every other spender.
            ProcessChainTx(MakeEmptyTransactionRef(), MwebTxInfo::FromSpentInput(id), position,
                           allow_update);
        } else {
            // A payment to the wallet from a coin that the block spends
            // elsewhere.
            for (const uint256& other : others) {
                LogWithWalletName(
                    "The spend of %s in block %s conflicts with wallet transaction %s\n",
                    id.Format(), block_hash.ToHex(), other.ToHex());
                MarkConflictedByBlock(block_hash, height, other);
            }
        }
        NoteSpendListable(ref);
        if (CWalletTx* coin_record = FindSpentOutputTx(TxInputRef(id))) {
            coin_record->ClearAmountCache();
        }
    }
}

void CWallet::UndoBlockConflicts(const uint256& block_hash, const std::vector<OutputRef>& spent,
                                 std::set<uint256>& undone) {
    std::set<uint256> conflicted;
    for (const OutputRef& ref : spent) {
        for (auto [it, end] = m_spends.equal_range(ref); it != end; ++it) {
            const CWalletTx* spender = FindWalletTx(it->second);
            if (spender != nullptr && spender->IsConflicted() &&
                spender->m_confirm.hashBlock == block_hash) {
                conflicted.insert(it->second);
            }
        }
    }
    if (conflicted.empty()) return;
    std::optional<WalletRecordBatch> own_batch;
    WalletRecordBatch& batch = BatchForWrites(own_batch, false);
    for (const uint256& id : conflicted) {
        // The descendants this block conflicted with it come back with it;
        // one conflicted by another block stays.
        MarkWithSpenders(id, [&](const uint256& record_id, CWalletTx& wtx) REQUIRES(cs_wallet) {
            if (!wtx.IsConflicted() || wtx.m_confirm.hashBlock != block_hash) return false;
            wtx.m_confirm = ChainPosition::Unconfirmed();
            wtx.ClearAmountCache();
            NoteListableChange(record_id);
            (void)WriteTxRecord(batch, wtx);
            undone.insert(record_id);
            return true;
        });
    }
}

void CWallet::MarkWithSpenders(const uint256& wtxid,
                               const std::function<bool(const uint256&, CWalletTx&)>& mark) {
    EnterDeferredEntries();
    std::set<uint256> todo{wtxid};
    std::set<uint256> done;
    while (!todo.empty()) {
        const uint256 now = *todo.begin();
        todo.erase(todo.begin());
        done.insert(now);
        const auto it = mapWallet.find(now);
        InternalCheck(it != mapWallet.end());
        CWalletTx& wtx = it->second;
        if (!mark(now, wtx)) continue;
        // Every spender: which of them came first says nothing of the chain.
        for (const TxOutputRef& output : wtx.ListOutputs()) {
            for (auto [spend, end] = m_spends.equal_range(output.m_ref); spend != end; ++spend) {
                if (!done.count(spend->second)) todo.insert(spend->second);
            }
        }
        ClearCachesOfSpentTxs(wtx);
    }
}

bool CWallet::AbandonWalletTx(const uint256& wtxid) {
    LOCK(cs_wallet);
    WalletRecordBatch batch(*m_database, true);
    const auto origin = mapWallet.find(wtxid);
    if (origin == mapWallet.end()) return false;
    if (origin->second.GetConfirmationDepth() != 0 || origin->second.InMempool()) return false;

    // A descendant still marked in the mempool has its removal queued; it
    // and what it leads to are left for the mempool to settle.
    const auto abandons = [&](const CWalletTx& wtx) REQUIRES(cs_wallet) {
        return wtx.GetConfirmationDepth() == 0 && !wtx.IsAbandoned() && !wtx.InMempool();
    };
    // A descendant in a block says the transaction is in the chain after
    // all (a file can hold them so): refused before anything is marked.
    bool confirmed_descendant = false;
    MarkWithSpenders(wtxid, [&](const uint256&, CWalletTx& wtx) REQUIRES(cs_wallet) {
        if (wtx.GetConfirmationDepth() > 0) confirmed_descendant = true;
        return !confirmed_descendant && abandons(wtx);
    });
    if (confirmed_descendant) {
        LogWithWalletName("Not abandoning %s: a transaction spending from it is in a block\n",
                          wtxid.ToHex());
        return false;
    }

    MarkWithSpenders(wtxid, [&](const uint256& id, CWalletTx& wtx) REQUIRES(cs_wallet) {
        if (!abandons(wtx)) return false;
        wtx.m_confirm = {ChainStatus::Abandoned, 0, uint256(), 0};
        wtx.ClearAmountCache();
        (void)WriteTxRecord(batch, wtx);
        NotifyTransactionChanged(this, id, ChangeType::UPDATED);
        return true;
    });
    return true;
}

bool CWallet::CanAbandonTx(const uint256& wtxid) const {
    LOCK(cs_wallet);
    const CWalletTx* wtx = FindWalletTx(wtxid);
    return wtx != nullptr && !wtx->IsAbandoned() && wtx->GetConfirmationDepth() == 0 &&
           !wtx->InMempool();
}

bool CWallet::MarkReplaced(const uint256& original_id, const uint256& replacement_id) {
    LOCK(cs_wallet);
    const auto mi = mapWallet.find(original_id);
    InternalCheck(mi != mapWallet.end());
    CWalletTx& wtx = mi->second;
    InternalCheck(wtx.mapValue.count("replaced_by_txid") == 0);
    wtx.mapValue["replaced_by_txid"] = replacement_id.ToHex();
    WalletRecordBatch batch(*m_database, true);
    if (!WriteTxRecord(batch, wtx)) {
        // Memory follows the file: the record is not marked replaced.
        wtx.mapValue.erase("replaced_by_txid");
        LogWithWalletName("%s: Updating batch tx %s failed\n", "MarkReplaced", original_id.ToHex());
        return false;
    }
    NotifyTransactionChanged(this, original_id, ChangeType::UPDATED);
    return true;
}

std::set<uint256> CWallet::SpendersSharingInputs(const uint256& wtxid) const {
    std::set<uint256> result;
    const CWalletTx* wtx = FindWalletTx(wtxid);
    if (wtx == nullptr) return result;
    for (const TxInputRef& input : wtx->ListInputs()) {
        const auto [begin, end] = m_spends.equal_range(input.SpentOutputRef());
        if (std::distance(begin, end) < 2) continue;
        for (auto it = begin; it != end; ++it) result.insert(it->second);
    }
    return result;
}

std::set<uint256> CWallet::ConflictingTxIds(const CWalletTx& wtx) const {
    if (wtx.pwallet == nullptr) return {};
    const uint256 hash = wtx.GetHash();
    std::set<uint256> result = SpendersSharingInputs(hash);
    result.erase(hash);
    return result;
}

bool CWallet::SpenderCounts(const uint256& spender_id) const {
    const CWalletTx* spender = FindWalletTx(spender_id);
    if (spender == nullptr) return false;
    const int depth = spender->GetConfirmationDepth();
    return depth > 0 || (depth == 0 && !spender->IsAbandoned());
}

bool CWallet::IsOutputSpent(const OutputRef& ref) const {
    for (auto [it, end] = m_spends.equal_range(ref); it != end; ++it) {
        if (SpenderCounts(it->second)) return true;
    }
    return false;
}

bool CWallet::HasSpendOfTxOutputs(const uint256& txid) const {
    const auto it = m_spends.lower_bound(OutputRef(COutPoint(txid, 0)));
    return it != m_spends.end() && it->first.index() == 0 && std::get<0>(it->first).hash == txid;
}

WalletLoadResult CWallet::RemoveSelectedTxs(std::vector<uint256>& ids_to_remove,
                                            std::vector<uint256>& ids_removed) {
    WriteCarriedRecords();
    WalletRecordBatch batch(*m_database, true);
    const WalletLoadResult result = batch.EraseSelectedTxs(ids_to_remove, ids_removed);
    ForgetRemovedTxs(ids_removed);
    if (result == WalletLoadResult::RewriteRequired) {
        if (m_database->RewriteCompacted("\x04pool")) {
            for (const auto& [id, manager] : m_all_spk_managers) manager->ResetPoolAfterRewrite();
        }
    }
    if (result == WalletLoadResult::Loaded) InvalidateAllTxCaches();
    return result;
}

void CWallet::ForgetRemovedTxs(const std::vector<uint256>& ids_removed) {
    LOCK(cs_wallet);
    for (const uint256& id : ids_removed) ForgetTxInMemoryUnderMutex(id, true);
}

void CWallet::ForgetTxInMemory(const uint256& id, bool announce) {
    LOCK(cs_wallet);
    ForgetTxInMemoryUnderMutex(id, announce);
}

void CWallet::ForgetTxInMemoryUnderMutex(const uint256& id, bool announce) {
    EnterDeferredEntries();
    const auto it = mapWallet.find(id);
    if (it == mapWallet.end()) return;
    CWalletTx& wtx = it->second;
    if (wtx.m_ordered_entry) m_ordered_txs.erase(*wtx.m_ordered_entry);
    // What it spent may be left unspent.
    NoteSpentRecordsListable(wtx.tx, wtx.m_mweb_info);
    m_listable.records.erase(id);
    m_listable.dirty_records.erase(id);
    // Only this record's own entries: another record spending the same
    // output still spends it.
    for (const TxInputRef& input : wtx.ListInputs()) {
        for (auto [spend, end] = m_spends.equal_range(input.SpentOutputRef()); spend != end;) {
            spend = spend->second == id ? m_spends.erase(spend) : std::next(spend);
        }
    }
    for (auto* index : {&m_mweb_output_index, &m_mweb_kernel_index}) {
        std::erase_if(*index, [&](const auto& entry) { return entry.second == id; });
    }
    m_unwritten_records.erase({DBKeys::TX, id});
    m_output_spend_facts.erase(id);
    mapWallet.erase(it);
    if (announce) NotifyTransactionChanged(this, id, ChangeType::DELETED);
}
