#include <key_io.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>
#include <wallet/wallet.h>

#include <cassert>
#include <stdexcept>

namespace {

[[noreturn]] void NotBuiltYet(const char* operation) {
    throw std::logic_error(std::string(operation) + ": not built yet");
}

}  // namespace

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
}

std::string CWallet::DisplayName() const {
    return "[" + (m_wallet_name.empty() ? std::string("default wallet") : m_wallet_name) + "]";
}

bool CWallet::IsWalletFlagSet(uint64_t mask) const { return (m_flag_word.load() & mask) != 0; }

void CWallet::ClearBlankFlag(WalletRecordBatch& batch) {
    UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK_WALLET);
}

bool CWallet::CanSupportFeature(enum WalletFeature feature) const {
    return WalletVersionAtLeast(m_wallet_version, feature);
}

void CWallet::RaiseMinVersion(enum WalletFeature feature, WalletRecordBatch* batch) {
    LOCK(cs_wallet);
    std::optional<WalletRecordBatch> own_batch;
    if (batch == nullptr) batch = &own_batch.emplace(*m_database);
    if (m_wallet_version >= feature) return;
    m_wallet_version = feature;
    if (feature > FEATURE_WALLET_ENCRYPTION) (void)batch->WriteMinVersion(m_wallet_version);
}

bool CWallet::HasMasterKeys() const { return !m_master_keys.empty(); }

bool CWallet::IsKeyMaterialLocked() const {
    if (!HasMasterKeys()) return false;
    LOCK(cs_wallet);
    return m_master_key_material.empty();
}

void CWallet::SetWalletFlag(uint64_t flag) {
    LOCK(cs_wallet);
    m_flag_word.fetch_or(flag);
    WalletRecordBatch batch(*m_database);
    if (!batch.WriteWalletFlags(m_flag_word.load())) {
        throw std::runtime_error("SetWalletFlag: writing wallet flags failed");
    }
}

void CWallet::UnsetWalletFlagWithDB(WalletRecordBatch& batch, uint64_t flag) {
    LOCK(cs_wallet);
    m_flag_word.fetch_and(~flag);
    if (!batch.WriteWalletFlags(m_flag_word.load())) {
        throw std::runtime_error("UnsetWalletFlagWithDB: writing wallet flags failed");
    }
}

void CWallet::ClearWalletFlag(uint64_t flag) {
    WalletRecordBatch batch(*m_database);
    UnsetWalletFlagWithDB(batch, flag);
}

bool CWallet::LoadWalletFlagWord(uint64_t flags) {
    LOCK(cs_wallet);
    if (!IsAcceptableWalletFlagWord(flags)) return false;
    m_flag_word.store(flags);
    return true;
}

bool CWallet::AddWalletFlags(uint64_t flags) {
    LOCK(cs_wallet);
    assert(IsAcceptableWalletFlagWord(flags));
    WalletRecordBatch batch(*m_database);
    if (!batch.WriteWalletFlags(flags)) {
        throw std::runtime_error("AddWalletFlags: writing wallet flags failed");
    }
    return LoadWalletFlagWord(flags);
}

int CWallet::GetVersion() const {
    LOCK(cs_wallet);
    return m_wallet_version;
}

void CWallet::SetWalletVersion(int version) {
    LOCK(cs_wallet);
    m_wallet_version = version;
}

void CWallet::FlushDatabase() { m_database->Flush(); }
void CWallet::CloseDatabase() { m_database->Close(); }
bool CWallet::BackupDatabaseTo(const std::string& path) { return m_database->Backup(path); }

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
    const bool written = batch.WriteTxRecord(wtx);
    NoteRecordWrite(DBKeys::TX, wtx.GetHash(), written);
    return written;
}

bool CWallet::WriteMwebCoinRecord(WalletRecordBatch& batch, const mw::Coin& coin) {
    const bool written = batch.WriteMWEBCoin(coin);
    NoteRecordWrite(DBKeys::MWEB_COIN, MwebHashToUint256(coin.output_id), written);
    return written;
}

bool CWallet::IsBestBlockHeld() const {
    LOCK(cs_wallet);
    return !m_unwritten_records.empty();
}

bool CWallet::StoreBestBlock(const CBlockLocator& locator) {
    LOCK(cs_wallet);
    if (!m_unwritten_records.empty()) {
        LogWithWalletName("Best block not stored: %u records wait to be written\n",
                          static_cast<unsigned int>(m_unwritten_records.size()));
        return false;
    }
    WalletRecordBatch batch(*m_database);
    return batch.WriteBestBlock(locator);
}

// ===== not built yet ========================================================

void CWallet::OnMempoolTxAdded(const CTransactionRef&) { NotBuiltYet("OnMempoolTxAdded"); }
void CWallet::OnBlockConnected(const CBlock&, int) { NotBuiltYet("OnBlockConnected"); }
void CWallet::OnBlockDisconnected(const CBlock&, int) { NotBuiltYet("OnBlockDisconnected"); }
void CWallet::OnTipUpdated() { m_tip_update_time = CurrentTimeSeconds(); }
void CWallet::OnMempoolTxRemoved(const CTransactionRef&, int, uint64_t) {
    NotBuiltYet("OnMempoolTxRemoved");
}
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
void CWallet::SyncToLastProcessedBlock() { NotBuiltYet("SyncToLastProcessedBlock"); }

Ownership CWallet::IsMineForScript(const ScriptOrStealth&) const { NotBuiltYet("IsMineForScript"); }
Ownership CWallet::IsMineForDestination(const CTxDestination&) const {
    NotBuiltYet("IsMineForDestination");
}
Ownership CWallet::IsMineOutput(const TxOutputRef&) const { NotBuiltYet("IsMineOutput"); }
Ownership CWallet::IsMineInput(const TxInputRef&) const { NotBuiltYet("IsMineInput"); }
bool CWallet::TxPaysWallet(const CTransaction&, const std::optional<MwebTxInfo>&) const {
    NotBuiltYet("TxPaysWallet");
}
bool CWallet::AllInputsFromWallet(const CTransaction&, Ownership) const {
    NotBuiltYet("AllInputsFromWallet");
}
bool CWallet::GetOutputDestination(const TxOutputRef&, CTxDestination&) const {
    NotBuiltYet("GetOutputDestination");
}
bool CWallet::GetOutputRecipient(const TxOutputRef&, ScriptOrStealth&) const {
    NotBuiltYet("GetOutputRecipient");
}
CAmount CWallet::GetOutputValue(const TxOutputRef&) const { NotBuiltYet("GetOutputValue"); }
CAmount CWallet::GetCredit(const TxOutputRef&, Ownership) const { NotBuiltYet("GetCredit"); }
CAmount CWallet::GetTxCredit(const CTransaction&, const std::optional<MwebTxInfo>&,
                             Ownership) const {
    NotBuiltYet("GetTxCredit");
}
CAmount CWallet::GetInputDebitValue(const TxInputRef&, Ownership) const {
    NotBuiltYet("GetInputDebitValue");
}
CAmount CWallet::GetDebit(const CTransaction&, const std::optional<MwebTxInfo>&, Ownership) const {
    NotBuiltYet("GetDebit");
}
bool CWallet::SpendsFromWallet(const CTransaction&, const std::optional<MwebTxInfo>&) const {
    NotBuiltYet("SpendsFromWallet");
}
bool CWallet::IsChangeScript(const ScriptOrStealth&) const { NotBuiltYet("IsChangeScript"); }
bool CWallet::IsChangeOutput(const TxOutputRef&) const { NotBuiltYet("IsChangeOutput"); }
CAmount CWallet::GetChange(const TxOutputRef&) const { NotBuiltYet("GetChange"); }
CAmount CWallet::GetTxChange(const CTransaction&, const std::optional<MwebTxInfo>&) const {
    NotBuiltYet("GetTxChange");
}
TxOutputRef CWallet::TraceChangeToOrigin(const CTransaction&, const OutputRef&) const {
    NotBuiltYet("TraceChangeToOrigin");
}
void CWallet::InvalidateAllTxCaches() { NotBuiltYet("InvalidateAllTxCaches"); }
void CWallet::ClearCachesOfSpentTxs(const CWalletTx&) { NotBuiltYet("ClearCachesOfSpentTxs"); }
const CWalletTx* CWallet::FindWalletTx(const uint256& hash) const {
    const auto it = mapWallet.find(hash);
    return it == mapWallet.end() ? nullptr : &it->second;
}
CWalletTx* CWallet::FindWalletTx(const uint256& hash) {
    const auto it = mapWallet.find(hash);
    return it == mapWallet.end() ? nullptr : &it->second;
}
const CWalletTx* CWallet::FindSpentOutputTx(const TxInputRef&) const {
    NotBuiltYet("FindSpentOutputTx");
}
CWalletTx* CWallet::FindSpentOutputTx(const TxInputRef&) { NotBuiltYet("FindSpentOutputTx"); }
const CWalletTx* CWallet::FindOutputTx(const TxOutputRef&) const { NotBuiltYet("FindOutputTx"); }
CWalletTx* CWallet::FindOutputTx(const TxOutputRef&) { NotBuiltYet("FindOutputTx"); }
const CWalletTx* CWallet::FindTxByKernelId(const mw::Hash&) const {
    NotBuiltYet("FindTxByKernelId");
}
CWalletTx* CWallet::FindTxByKernelId(const mw::Hash&) { NotBuiltYet("FindTxByKernelId"); }
bool CWallet::FindMWEBCoin(const mw::Hash& output_id, mw::Coin& coin) const {
    return m_mweb_wallet->FindCoin(output_id, coin);
}
bool CWallet::IsTxTrusted(const CWalletTx&, std::set<uint256>&) const {
    NotBuiltYet("IsTxTrusted");
}
WalletBalanceTotals CWallet::ComputeBalances(int, bool) const { NotBuiltYet("ComputeBalances"); }
CWalletTx* CWallet::AddToWallet(CTransactionRef, const std::optional<MwebTxInfo>&,
                                const ChainPosition&, const UpdateWalletTxFn&, bool) {
    NotBuiltYet("AddToWallet");
}
bool CWallet::AddToWalletIfMine(const CTransactionRef&, const std::optional<MwebTxInfo>&,
                                const ChainPosition&, bool) {
    NotBuiltYet("AddToWalletIfMine");
}
void CWallet::ProcessChainTx(const CTransactionRef&, const std::optional<MwebTxInfo>&,
                             const ChainPosition&, bool) {
    NotBuiltYet("ProcessChainTx");
}
bool CWallet::LoadTxIntoMap(const FillWalletTxFn&) { NotBuiltYet("LoadTxIntoMap"); }
uint32_t CWallet::ComputeTimeSmart(const CWalletTx&) const { NotBuiltYet("ComputeTimeSmart"); }
int64_t CWallet::TakeNextOrderPos(WalletRecordBatch*) { NotBuiltYet("TakeNextOrderPos"); }
WalletLoadResult CWallet::RenumberOrderPositions() { NotBuiltYet("RenumberOrderPositions"); }
void CWallet::IndexTxSpends(const uint256&) { NotBuiltYet("IndexTxSpends"); }
void CWallet::IndexSpend(const OutputRef&, const uint256&) { NotBuiltYet("IndexSpend"); }
void CWallet::ShareSpenderMetadata(const OutputRef&) { NotBuiltYet("ShareSpenderMetadata"); }
void CWallet::IndexMwebParts(const CWalletTx&) { NotBuiltYet("IndexMwebParts"); }
void CWallet::MarkSpentKeyUsed(WalletRecordBatch&, const uint256&, unsigned int, bool,
                               std::set<CTxDestination>&) {
    NotBuiltYet("MarkSpentKeyUsed");
}
void CWallet::ClearCachesPayingTo(const std::set<CTxDestination>&) {
    NotBuiltYet("ClearCachesPayingTo");
}
void CWallet::MarkConflictedByBlock(const uint256&, int, const uint256&) {
    NotBuiltYet("MarkConflictedByBlock");
}
bool CWallet::AbandonWalletTx(const uint256&) { NotBuiltYet("AbandonWalletTx"); }
bool CWallet::CanAbandonTx(const uint256&) const { NotBuiltYet("CanAbandonTx"); }
bool CWallet::MarkReplaced(const uint256&, const uint256&) { NotBuiltYet("MarkReplaced"); }
std::set<uint256> CWallet::ConflictingTxIds(const CWalletTx&) const {
    NotBuiltYet("ConflictingTxIds");
}
std::set<uint256> CWallet::SpendersSharingInputs(const uint256&) const {
    NotBuiltYet("SpendersSharingInputs");
}
bool CWallet::IsOutputSpent(const OutputRef&) const { NotBuiltYet("IsOutputSpent"); }
bool CWallet::HasSpendOfTxOutputs(const uint256&) const { NotBuiltYet("HasSpendOfTxOutputs"); }
WalletLoadResult CWallet::RemoveSelectedTxs(std::vector<uint256>&, std::vector<uint256>&) {
    NotBuiltYet("RemoveSelectedTxs");
}
void CWallet::QueueWalletNotify(const uint256&) { NotBuiltYet("QueueWalletNotify"); }

void CWalletTx::ClearAmountCache() { NotBuiltYet("ClearAmountCache"); }
CAmount CWalletTx::GetCachedAmount(AmountKind, Ownership, bool) const {
    NotBuiltYet("GetCachedAmount");
}
CAmount CWalletTx::GetCachedDebit(Ownership) const { NotBuiltYet("GetCachedDebit"); }
CAmount CWalletTx::GetCachedCredit(Ownership) const { NotBuiltYet("GetCachedCredit"); }
CAmount CWalletTx::GetImmatureSpendableCredit(bool) const {
    NotBuiltYet("GetImmatureSpendableCredit");
}
CAmount CWalletTx::GetImmatureWatchCredit(bool) const { NotBuiltYet("GetImmatureWatchCredit"); }
CAmount CWalletTx::GetFeePaid(Ownership) const { NotBuiltYet("GetFeePaid"); }
CAmount CWalletTx::GetChangeTotal() const { NotBuiltYet("GetChangeTotal"); }
void CWalletTx::GetAmounts(std::vector<TxAmountEntry>&, std::vector<TxAmountEntry>&, CAmount&,
                           Ownership) const {
    NotBuiltYet("GetAmounts");
}
CAmount CWalletTx::GetAvailableCredit(bool, Ownership) const { NotBuiltYet("GetAvailableCredit"); }
bool CWalletTx::IsTrustedToSpend() const { NotBuiltYet("IsTrustedToSpend"); }
bool CWalletTx::SameTxIgnoringScriptSigs(const CWalletTx&) const {
    NotBuiltYet("SameTxIgnoringScriptSigs");
}

std::string COutput::Describe() const { NotBuiltYet("COutput::Describe"); }
SelectionCoin::SelectionCoin(const CTransactionRef&, uint32_t) { NotBuiltYet("SelectionCoin"); }
SelectionCoin::SelectionCoin(const mw::Coin&) { NotBuiltYet("SelectionCoin"); }
CAmount SelectionCoin::Value() const { NotBuiltYet("SelectionCoin::Value"); }

std::vector<mw::Hash> ListSpentMwebOutputIds(const mw::Transaction::CPtr&) {
    NotBuiltYet("ListSpentMwebOutputIds");
}
std::vector<mw::Hash> ListSpentMwebOutputIds(const mw::Block::CPtr&) {
    NotBuiltYet("ListSpentMwebOutputIds");
}
