#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <mweb/mweb_node.h>
#include <node/ui_interface.h>
#include <node_warnings.h>
#include <pow.h>
#include <random.h>
#include <shutdown_request.h>
#include <signet.h>
#include <streams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>

const std::vector<std::string> CheckLevelDescriptions = {
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

bool g_check_block_index = false;
bool g_checkpoints_enabled = DEFAULT_CHECKPOINTS_ENABLED;
uint256 g_assumed_valid_block;
arith_uint256 nMinimumChainWork;
bool fPruneMode = false;
uint64_t g_prune_target_bytes = 0;
int64_t g_max_tip_age = DEFAULT_MAX_TIP_AGE;
bool g_require_standard = true;
FeeRate g_min_relay_fee_rate{DEFAULT_MIN_RELAY_TX_FEE};

// ---------------------------------------------------------------------------
// Block checks

namespace {

bool BlockInvalid(BlockCheckState& state, const std::string& reason, const std::string& debug) {
    return state.Invalid(BlockCheckResult::BLOCK_INVALID, reason, debug);
}

bool BlockMismatch(BlockCheckState& state, const std::string& reason, const std::string& debug) {
    return state.Invalid(BlockCheckResult::BLOCK_DATA_MISMATCH, reason, debug);
}

}  // namespace

bool CheckBlockHeader(const BlockHeader& header, BlockCheckState& state,
                      const Consensus::Params& params, bool check_pow) {
    if (check_pow && !ProofOfWorkSatisfied(header.ComputePowHash(), header.nBits, params)) {
        return state.Invalid(BlockCheckResult::BLOCK_BAD_HEADER, "high-hash",
                             "proof of work failed");
    }
    return true;
}

uint64_t BlockSerializedSize(const CBlock& block, int version) {
    return SerializedSize(block, version);
}

uint64_t BlockWeight(const CBlock& block) {
    const uint64_t stripped = BlockSerializedSize(
        block, BLOCK_CHECK_STREAM_VERSION | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB);
    const uint64_t with_witness =
        BlockSerializedSize(block, BLOCK_CHECK_STREAM_VERSION | SERIALIZE_NO_MWEB);
    return stripped * (WITNESS_SCALE_FACTOR - 1) + with_witness;
}

bool CheckBlock(const CBlock& block, BlockCheckState& state, const Consensus::Params& params,
                bool check_pow, bool check_merkle_root) {
    if (block.fChecksPassed) return true;

    if (!CheckBlockHeader(block, state, params, check_pow)) return false;

    if (params.fSignetBlocks && check_pow && !CheckSignetBlockSolution(block, params)) {
        return BlockInvalid(state, "bad-signet-blksig",
                            "signet block signature validation failure");
    }

    if (check_merkle_root) {
        bool mutated = false;
        const uint256 root = MerkleRootOfBlockTxs(block, &mutated);
        if (block.hashMerkleRoot != root) {
            return BlockMismatch(state, "bad-txnmrklroot", "hashMerkleRoot mismatch");
        }
        // A repeated tail gives the same root as the list without it.
        if (mutated) return BlockMismatch(state, "bad-txns-duplicate", "duplicate transaction");
    }

    if (block.vtx.empty() || block.vtx.size() * WITNESS_SCALE_FACTOR > MAX_BLOCK_WEIGHT ||
        BlockSerializedSize(block,
                            BLOCK_CHECK_STREAM_VERSION | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB) *
                WITNESS_SCALE_FACTOR >
            MAX_BLOCK_WEIGHT) {
        return BlockInvalid(state, "bad-blk-length", "size limits failed");
    }

    if (!block.vtx[0]->IsCoinBase()) {
        return BlockInvalid(state, "bad-cb-missing", "first tx is not coinbase");
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        if (block.vtx[i]->IsCoinBase()) {
            return BlockInvalid(state, "bad-cb-multiple", "more than one coinbase");
        }
    }

    for (const CTransactionRef& tx : block.vtx) {
        TxCheckState tx_state;
        if (!CheckTransactionStructure(*tx, tx_state)) {
            return BlockInvalid(state, tx_state.GetRejectReason(),
                                StringFormat("Transaction check failed (tx hash %s) %s",
                                             tx->GetHash().ToHex(), tx_state.GetDebugMessage()));
        }
    }

    uint64_t sigops = 0;
    for (const CTransactionRef& tx : block.vtx) sigops += LegacySigOpCount(*tx);
    if (sigops * WITNESS_SCALE_FACTOR > static_cast<uint64_t>(MAX_BLOCK_SIGOPS_COST)) {
        return BlockInvalid(state, "bad-blk-sigops", "out-of-bounds SigOpCount");
    }

    if (!MWEB::Node::CheckNoMwebData(block, state)) return false;

    if (check_pow && check_merkle_root) block.fChecksPassed = true;
    return true;
}

namespace {

// The coinbase's unlocking script must start with these bytes.
CScript CoinbaseHeightPrefix(int height) {
    CScript prefix;
    prefix.PushInt64(height);
    return prefix;
}

bool AnyWitnessData(const CBlock& block) {
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxIn& in : tx->vin) {
            if (!in.witness.IsNull()) return true;
        }
    }
    return false;
}

uint256 WitnessCommitment(const uint256& witness_root, const std::vector<unsigned char>& nonce) {
    Hash256Hasher hasher;
    hasher.Write(std::span<const unsigned char>(witness_root.data(), witness_root.size()));
    hasher.Write(nonce);
    uint256 out;
    hasher.Finish(std::span<unsigned char>(out.data(), out.size()));
    return out;
}

}  // namespace

bool ContextualCheckBlock(const CBlock& block, BlockCheckState& state,
                          const Consensus::Params& params, const CBlockIndex* prev) {
    const int height = prev == nullptr ? 0 : prev->nHeight + 1;

    // Only the genesis block comes without a parent.
    const int64_t cutoff = (height >= params.nCSVHeight && prev != nullptr)
                               ? prev->MedianPastTime()
                               : static_cast<int64_t>(block.nTime);
    for (const CTransactionRef& tx : block.vtx) {
        if (!IsTxFinal(*tx, height, cutoff)) {
            return BlockInvalid(state, "bad-txns-nonfinal", "non-final transaction");
        }
    }

    if (height >= params.nBIP34Height) {
        const CScript prefix = CoinbaseHeightPrefix(height);
        const CScript& script_sig = block.vtx.empty() || block.vtx[0]->vin.empty()
                                        ? CScript()
                                        : block.vtx[0]->vin[0].scriptSig;
        if (script_sig.size() < prefix.size() ||
            !std::equal(prefix.begin(), prefix.end(), script_sig.begin())) {
            return BlockInvalid(state, "bad-cb-height", "block height mismatch in coinbase");
        }
    }

    bool commitment_checked = false;
    if (height >= params.nSegwitHeight) {
        const int commitment_index = WitnessCommitmentIndex(block);
        if (commitment_index != -1) {
            const uint256 witness_root = WitnessMerkleRootOfBlock(block);
            // A first transaction without inputs is no coinbase (CheckBlock
            // refuses it); it has no reserved value either.
            const std::vector<CTxIn>& coinbase_vin = block.vtx[0]->vin;
            if (coinbase_vin.empty() || coinbase_vin[0].witness.stack.size() != 1 ||
                coinbase_vin[0].witness.stack[0].size() != 32) {
                return BlockMismatch(state, "bad-witness-nonce-size",
                                     StringFormat("%s : invalid witness reserved value size",
                                                  "ContextualCheckBlock"));
            }
            const uint256 commitment =
                WitnessCommitment(witness_root, coinbase_vin[0].witness.stack[0]);
            const CScript& script = block.vtx[0]->vout[commitment_index].scriptPubKey;
            if (!std::equal(commitment.begin(), commitment.end(), script.begin() + 6)) {
                return BlockMismatch(state, "bad-witness-merkle-match",
                                     StringFormat("%s : witness merkle commitment mismatch",
                                                  "ContextualCheckBlock"));
            }
            commitment_checked = true;
        }
    }
    if (!commitment_checked && AnyWitnessData(block)) {
        return BlockMismatch(
            state, "unexpected-witness",
            StringFormat("%s : unexpected witness data found", "ContextualCheckBlock"));
    }

    if (BlockWeight(block) > MAX_BLOCK_WEIGHT) {
        return BlockInvalid(state, "bad-blk-weight",
                            StringFormat("%s : weight limit failed", "ContextualCheckBlock"));
    }

    return MWEB::Node::ValidateExtensionBlock(block, params, prev, state);
}

void FillWitnessNonce(CBlock& block, const CBlockIndex* prev, const Consensus::Params& params) {
    if (WitnessCommitmentIndex(block) == -1 || !WitnessRulesApply(prev, params)) return;
    // A submitted block may start with a transaction without inputs.
    if (block.vtx[0]->vin.empty()) return;
    for (const CTxIn& in : block.vtx[0]->vin) {
        if (!in.witness.IsNull()) return;
    }
    CMutableTransaction coinbase(*block.vtx[0]);
    coinbase.vin[0].witness.stack = {std::vector<unsigned char>(32, 0)};
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
}

std::vector<unsigned char> AddWitnessCommitment(CBlock& block, const CBlockIndex* prev,
                                                const Consensus::Params& params) {
    std::vector<unsigned char> script_bytes;
    if (params.nSegwitHeight != Consensus::Params::SEGWIT_NEVER && !block.vtx.empty() &&
        WitnessCommitmentIndex(block) == -1) {
        const uint256 commitment =
            WitnessCommitment(WitnessMerkleRootOfBlock(block), std::vector<unsigned char>(32, 0));
        script_bytes.assign(std::begin(WITNESS_COMMITMENT_HEADER),
                            std::end(WITNESS_COMMITMENT_HEADER));
        script_bytes.insert(script_bytes.end(), commitment.begin(), commitment.end());
        CMutableTransaction coinbase(*block.vtx[0]);
        coinbase.vout.emplace_back(0, CScript::FromBytes(script_bytes));
        block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    }
    FillWitnessNonce(block, prev, params);
    return script_bytes;
}

CAmount BlockSubsidyAtHeight(int height, const Consensus::Params& params) {
    const int halvings = height / params.nHalvingInterval;
    // A shift by 64 or more is undefined; the subsidy is long gone by then.
    if (halvings >= 64) return 0;
    return INITIAL_BLOCK_SUBSIDY >> halvings;
}

uint32_t ScriptVerifyFlagsAt(int height, const CBlockIndex* prev, const Consensus::Params& params) {
    uint32_t flags = SCRIPT_VERIFY_NONE;
    if (height >= params.nP2SHHeight) flags |= SCRIPT_VERIFY_P2SH;
    if (height >= params.nBIP66Height) flags |= SCRIPT_VERIFY_DER_SIGNATURES;
    if (height >= params.nBIP65Height) flags |= SCRIPT_VERIFY_LOCK_TIME_OPCODE;
    if (height >= params.nCSVHeight) flags |= SCRIPT_VERIFY_SEQUENCE_OPCODE;
    if (DeploymentActiveAfter(prev, params, Consensus::DEPLOYMENT_TAPROOT)) {
        flags |= SCRIPT_VERIFY_TAPROOT_RULES;
    }
    if (WitnessRulesApply(prev, params)) flags |= SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_ZERO_DUMMY;
    return flags;
}

uint32_t BlockScriptVerifyFlags(const CBlockIndex* index, const Consensus::Params& params) {
    return ScriptVerifyFlagsAt(index->nHeight, index->pprev, params);
}

// ---------------------------------------------------------------------------
// Script checks

ScriptExecutionCache::ScriptExecutionCache() {
    const uint256 salt = RandomHash256();
    m_salted.Update(salt.data(), salt.size());
    m_salted.Update(salt.data(), salt.size());
}

uint256 ScriptExecutionCache::KeyFor(const uint256& wtxid, uint32_t flags) const {
    Sha256Hasher hasher = m_salted;
    unsigned char flag_bytes[4];
    WriteLE32(flag_bytes, flags);
    hasher.Update(wtxid.data(), wtxid.size());
    hasher.Update(flag_bytes, sizeof(flag_bytes));
    uint256 key;
    hasher.Finish(key.data());
    return key;
}

ScriptExecutionCache& GetScriptExecutionCache() {
    static ScriptExecutionCache cache;
    return cache;
}

std::string ScriptExecutionCacheSetUpText(size_t bytes, size_t slots) {
    return StringFormat(
        "Using %zu MiB out of %zu/2 requested for script execution cache, able to store %zu "
        "elements\n",
        (slots * 32) >> 20, (bytes * 2) >> 20, slots);
}

void SetUpScriptExecutionCache() {
    // The same half of "-maxsigcachesize" that the signature cache takes.
    const size_t bytes =
        SignatureCacheBytes(gArgs.GetIntegerArg("-maxsigcachesize", DEFAULT_MAX_SIG_CACHE_SIZE));
    const size_t slots = GetScriptExecutionCache().Resize(bytes / 32);
    LogPrintf("%s", ScriptExecutionCacheSetUpText(bytes, slots));
}

bool CheckInputScripts(const CTransaction& tx, TxCheckState& state, const CCoinsViewCache& view,
                       uint32_t flags, bool cache_sig_store, bool cache_full_script_store,
                       TxSighashCache& txdata, std::vector<InputScriptCheck>* checks_out) {
    if (tx.IsCoinBase()) return true;
    if (checks_out) checks_out->reserve(checks_out->size() + tx.vin.size());

    ScriptExecutionCache& cache = GetScriptExecutionCache();
    const uint256 key = cache.KeyFor(tx.GetWitnessHash(), flags);
    if (cache.Lookup(key, !cache_full_script_store)) return true;

    if (!txdata.m_spent_outputs_ready) {
        std::vector<CTxOut> spent;
        spent.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            const Coin& coin = view.CoinOrEmpty(in.prevout);
            assert(!coin.IsSpent());
            spent.push_back(coin.out);
        }
        txdata.Init(tx, std::move(spent));
    }
    assert(txdata.m_spent_outputs.size() == tx.vin.size());

    for (uint32_t i = 0; i < tx.vin.size(); ++i) {
        InputScriptCheck check(txdata.m_spent_outputs[i], tx, i, flags, cache_sig_store, &txdata);
        if (checks_out) {
            checks_out->emplace_back();
            checks_out->back().swap(check);
            continue;
        }
        if (check.Run()) continue;
        const std::string error = ScriptErrorText(check.GetScriptError());
        if (flags & STANDARD_NOT_MANDATORY_VERIFY_FLAGS) {
            // Only a standard flag may have made it fail: then it is merely
            // non-standard, and the sender is not to blame for consensus.
            InputScriptCheck mandatory_only(txdata.m_spent_outputs[i], tx, i,
                                            flags & ~STANDARD_NOT_MANDATORY_VERIFY_FLAGS,
                                            cache_sig_store, &txdata);
            if (mandatory_only.Run()) {
                return state.Invalid(TxValidationResult::TX_NONSTANDARD,
                                     StringFormat("non-mandatory-script-verify-flag (%s)", error));
            }
        }
        return state.Invalid(TxValidationResult::TX_CONSENSUS,
                             StringFormat("mandatory-script-verify-flag-failed (%s)", error));
    }

    if (cache_full_script_store && !checks_out) cache.Insert(key);
    return true;
}

// ---------------------------------------------------------------------------
// Block index

CBlockIndex* g_best_header = nullptr;
CBlockIndex* g_best_invalid = nullptr;
CBlockIndex* g_best_fork_tip = nullptr;
CBlockIndex* g_best_fork_base = nullptr;
std::set<CBlockIndex*> g_dirty_block_index;

BlockHashHasher::BlockHashHasher()
    : m_k0(RandomBelow(std::numeric_limits<uint64_t>::max())),
      m_k1(RandomBelow(std::numeric_limits<uint64_t>::max())) {}

size_t BlockHashHasher::operator()(const uint256& hash) const noexcept {
    return static_cast<size_t>(SipHashOfUint256(m_k0, m_k1, hash));
}

bool CandidateWorkOrder::operator()(const CBlockIndex* a, const CBlockIndex* b) const {
    if (a->nChainWork != b->nChainWork) return a->nChainWork < b->nChainWork;
    if (a->nSequenceId != b->nSequenceId) return a->nSequenceId > b->nSequenceId;
    return std::greater<const CBlockIndex*>()(a, b);
}

CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash) {
    const auto it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

const CBlockIndex* BlockManager::LookupBlockIndex(const uint256& hash) const {
    const auto it = m_block_index.find(hash);
    return it == m_block_index.end() ? nullptr : &it->second;
}

namespace {

void RaiseValidity(CBlockIndex& entry, uint32_t level) {
    if (entry.nStatus & BLOCK_FAILED_MASK) return;
    if ((entry.nStatus & BLOCK_VALID_MASK) >= level) return;
    entry.nStatus = (entry.nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | level;
}

}  // namespace

CBlockIndex* BlockManager::AddHeaderToIndex(const BlockHeader& header) {
    const uint256 hash = header.GetHash();
    auto [it, inserted] = m_block_index.try_emplace(hash, header);
    CBlockIndex* entry = &it->second;
    if (!inserted) return entry;

    entry->phashBlock = &it->first;
    CBlockIndex* parent = LookupBlockIndex(header.hashPrevBlock);
    if (parent != nullptr) {
        entry->pprev = parent;
        entry->nHeight = parent->nHeight + 1;
        entry->SetSkipPointer();
    }
    entry->nMaxTime = parent != nullptr ? std::max(parent->nMaxTime, entry->nTime) : entry->nTime;
    entry->nChainWork =
        (parent != nullptr ? parent->nChainWork : arith_uint256(0)) + BlockWork(*entry);
    RaiseValidity(*entry, BLOCK_VALID_TREE);
    if (g_best_header == nullptr || g_best_header->nChainWork < entry->nChainWork) {
        g_best_header = entry;
    }
    g_dirty_block_index.insert(entry);
    return entry;
}

CBlockIndex* BlockManager::EntryForHash(const uint256& hash) {
    if (hash.IsNull()) return nullptr;
    auto [it, inserted] = m_block_index.try_emplace(hash);
    if (inserted) it->second.phashBlock = &it->first;
    return &it->second;
}

// ---------------------------------------------------------------------------
// Chainstates

ChainstateCoinsViews::ChainstateCoinsViews(const fs::path& db_path, size_t cache_bytes,
                                           bool in_memory, bool wipe, leveldb::Env* env)
    : m_dbview(db_path, cache_bytes, in_memory, wipe, env), m_catcherview(&m_dbview) {}

Chainstate::Chainstate(CTxMemPool& mempool, BlockManager& blockman,
                       const uint256& snapshot_base_hash)
    : m_blockman(blockman), m_pool(mempool), m_snapshot_base_hash(snapshot_base_hash) {}

void Chainstate::OpenCoinsDatabase(size_t cache_bytes, bool in_memory, bool wipe,
                                   const std::string& folder, const fs::path& datadir,
                                   std::function<void()> read_error_callback) {
    const fs::path dir = datadir.empty() ? GetDataDirectory() : datadir;
    auto views = std::make_unique<ChainstateCoinsViews>(dir / folder, cache_bytes, in_memory, wipe);
    // The extension-block state stands at the best block's extension
    // header, which the block index keeps with the entry.
    mw::Header::CPtr header;
    const uint256 best = views->m_dbview.GetBestBlock();
    if (const CBlockIndex* entry = m_blockman.LookupBlockIndex(best)) header = entry->mweb_header;
    views->m_dbview.SetMwebView(
        mw::CoinsViewDB::Open(FilePath(dir), header, views->m_dbview.MwebDatabase()));
    if (read_error_callback)
        views->m_catcherview.AddReadErrorCallback(std::move(read_error_callback));
    m_coinsdb_cache_bytes = cache_bytes;
    m_coins_views = std::move(views);
}

void Chainstate::CreateCoinsCache(size_t cache_bytes) {
    assert(m_coins_views != nullptr);
    m_coinstip_cache_bytes = cache_bytes;
    m_coins_views->m_cacheview.reset();
    m_coins_views->m_cacheview = std::make_unique<CCoinsViewCache>(&m_coins_views->m_catcherview);
}

std::string Chainstate::ToString() const {
    const CBlockIndex* tip = m_chain.Tip();
    return StringFormat("Chainstate [%s] @ height %d (%s)",
                        m_snapshot_base_hash.IsNull() ? "ibd" : "snapshot", tip ? tip->nHeight : -1,
                        tip ? tip->GetBlockHash().ToHex() : "null");
}

bool Chainstate::LoadTipFromCoinsDb(const CChainParams& chainparams) {
    assert(CanFlushToDisk());
    const uint256 best = CoinsTip().GetBestBlock();
    assert(!best.IsNull());
    if (m_chain.Tip() != nullptr && m_chain.Tip()->GetBlockHash() == best) return true;

    CBlockIndex* entry = m_blockman.LookupBlockIndex(best);
    if (entry == nullptr) return false;
    m_chain.SetTip(entry);
    TrimCandidatesBelowTip();

    const CBlockIndex* tip = m_chain.Tip();
    LogPrintf("Loaded best chain: hashBestChain=%s height=%d date=%s progress=%f\n",
              tip->GetBlockHash().ToHex(), m_chain.Height(), FormatIsoDateTime(tip->GetBlockTime()),
              EstimateVerificationProgress(chainparams.TxStats(), tip));
    return true;
}

void Chainstate::TrimCandidatesBelowTip() {
    const CBlockIndex* tip = m_chain.Tip();
    auto it = setBlockIndexCandidates.begin();
    while (it != setBlockIndexCandidates.end() && CandidateWorkOrder()(*it, tip)) {
        it = setBlockIndexCandidates.erase(it);
    }
    assert(!setBlockIndexCandidates.empty());
}

bool Chainstate::IsMwebActiveAtTip() const {
    if (m_chain.Tip() == nullptr) return false;
    return IsMwebDeploymentActive(m_chain.Tip(), ActiveChainParams().GetConsensus());
}

void Chainstate::RecordBlockData(const CBlock& block, CBlockIndex* entry, const FlatFilePos& pos,
                                 const Consensus::Params& params) {
    entry->nTx = static_cast<uint32_t>(block.vtx.size());
    entry->nChainTx = 0;
    entry->nFile = pos.nFile;
    entry->nDataPos = pos.nPos;
    entry->nUndoPos = 0;
    entry->nStatus |= BLOCK_HAVE_DATA;
    if (WitnessRulesApply(entry->pprev, params)) entry->nStatus |= BLOCK_WITNESS_DATA;
    RaiseValidity(*entry, BLOCK_VALID_TRANSACTIONS);
    g_dirty_block_index.insert(entry);

    if (entry->pprev != nullptr && !entry->pprev->HaveTxsDownloaded()) {
        if (entry->pprev->IsValid(BLOCK_VALID_TREE)) {
            m_blockman.m_blocks_unlinked.emplace(entry->pprev, entry);
        }
        return;
    }

    // First in, first out: a parent is linked before its children.
    std::deque<CBlockIndex*> queue{entry};
    while (!queue.empty()) {
        CBlockIndex* linked = queue.front();
        queue.pop_front();
        linked->nChainTx = (linked->pprev ? linked->pprev->nChainTx : 0) + linked->nTx;
        {
            LOCK(m_sequence_id_mutex);
            linked->nSequenceId = m_next_sequence_id++;
        }
        if (m_chain.Tip() == nullptr || !CandidateWorkOrder()(linked, m_chain.Tip())) {
            setBlockIndexCandidates.insert(linked);
        }
        const auto range = m_blockman.m_blocks_unlinked.equal_range(linked);
        for (auto it = range.first; it != range.second; ++it) queue.push_back(it->second);
        m_blockman.m_blocks_unlinked.erase(range.first, range.second);
    }
}

void Chainstate::ForgetBlockData(CBlockIndex* index) {
    assert(!m_chain.Contains(index));
    index->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA | BLOCK_UNDO_STORED);
    if ((index->nStatus & BLOCK_VALID_MASK) > BLOCK_VALID_TREE) {
        index->nStatus =
            (index->nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | BLOCK_VALID_TREE;
    }
    index->nFile = 0;
    index->nDataPos = 0;
    index->nUndoPos = 0;
    index->nTx = 0;
    index->nChainTx = 0;
    index->nSequenceId = 0;
    g_dirty_block_index.insert(index);
    setBlockIndexCandidates.erase(index);

    auto& unlinked = m_blockman.m_blocks_unlinked;
    for (auto it = unlinked.begin(); it != unlinked.end();) {
        it = it->second == index ? unlinked.erase(it) : std::next(it);
    }

    CBlockIndex* parent = index->pprev;
    if (parent != nullptr && parent->IsValid(BLOCK_VALID_TRANSACTIONS) &&
        parent->HaveTxsDownloaded()) {
        setBlockIndexCandidates.insert(parent);
    }
}

Chainstate& ChainstateManager::CreateChainstate(CTxMemPool& mempool,
                                                const uint256& snapshot_base_hash) {
    std::unique_ptr<Chainstate>& slot =
        snapshot_base_hash.IsNull() ? m_ibd_chainstate : m_snapshot_based_chainstate;
    slot = std::make_unique<Chainstate>(mempool, m_blockman, snapshot_base_hash);
    m_active_chainstate = slot.get();
    return *slot;
}

Chainstate& ChainstateManager::GetActiveChainstate() const {
    assert(m_active_chainstate);
    return *m_active_chainstate;
}

std::vector<Chainstate*> ChainstateManager::ListChainstates() const {
    std::vector<Chainstate*> out;
    if (m_ibd_chainstate && !m_snapshot_verified) out.push_back(m_ibd_chainstate.get());
    if (m_snapshot_based_chainstate) out.push_back(m_snapshot_based_chainstate.get());
    return out;
}

ChainstateManager g_chainman;

Chainstate& GetActiveChainstate() {
    LOCK(cs_main);
    assert(g_chainman.m_active_chainstate);
    return *g_chainman.m_active_chainstate;
}

CChain& ChainActive() { return GetActiveChainstate().m_chain; }

CBlockIndex* FindBlockIndexByHash(const uint256& hash) {
    return g_chainman.m_blockman.LookupBlockIndex(hash);
}

const CBlockIndex* FindLocatorForkInChain(const CChain& chain, const CBlockLocator& locator) {
    for (const uint256& hash : locator.vHave) {
        const CBlockIndex* entry = FindBlockIndexByHash(hash);
        if (entry == nullptr) continue;
        if (chain.Contains(entry)) return entry;
        if (entry->GetAncestor(chain.Height()) == chain.Tip()) return chain.Tip();
    }
    return chain.Genesis();
}

int NextHeightAfterViewTip(const CCoinsView& view) {
    LOCK(cs_main);
    const CBlockIndex* entry = FindBlockIndexByHash(view.GetBestBlock());
    assert(entry != nullptr);
    return entry->nHeight + 1;
}

double EstimateVerificationProgress(const ChainTxStats& data, const CBlockIndex* index) {
    if (index == nullptr) return 0.0;
    const int64_t now = CurrentTimeSeconds();
    const double count = static_cast<double>(index->nChainTx);
    double expected;
    if (index->nChainTx <= data.nStatsTxCount) {
        expected = static_cast<double>(data.nStatsTxCount) +
                   static_cast<double>(now - data.nStatsTime) * data.dStatsTxRate;
    } else {
        expected = count + static_cast<double>(now - index->GetBlockTime()) * data.dStatsTxRate;
    }
    // Without statistics (no transactions expected) there is nothing left
    // to verify once the block has any; a clock before the statistics'
    // time can make the expectation negative.
    if (!(expected > 0)) return index->nChainTx > 0 ? 1.0 : 0.0;
    return std::clamp(count / expected, 0.0, 1.0);
}

// ---------------------------------------------------------------------------
// Tip update, download state and warnings

std::atomic<bool> g_importing{false};
std::atomic<bool> g_reindexing{false};
Mutex g_best_block_mutex;
std::condition_variable g_best_block_cv;
uint256 g_best_block;
WarningBitCaches g_warning_caches;

namespace {

// The unknown-rules alert command runs once per process.
bool g_unknown_rules_alerted = false;

double Log2Work(const CBlockIndex& entry) { return std::log2(entry.nChainWork.Arith256ToDouble()); }

// Versions up to this one predate version bits; they count as expected.
constexpr int32_t LAST_PRE_VERSIONBITS_VERSION = 4;

}  // namespace

bool Chainstate::InInitialBlockDownload() const {
    if (m_finished_initial_download.load(std::memory_order_relaxed)) return false;
    LOCK(cs_main);
    if (m_finished_initial_download.load(std::memory_order_relaxed)) return false;
    if (g_importing || g_reindexing) return true;
    const CBlockIndex* tip = m_chain.Tip();
    if (tip == nullptr) return true;
    if (tip->nChainWork < nMinimumChainWork) return true;
    if (tip->GetBlockTime() < CurrentTimeSeconds() - g_max_tip_age) return true;
    LogPrintf("Leaving InitialBlockDownload (latching to false)\n");
    m_finished_initial_download.store(true, std::memory_order_relaxed);
    return false;
}

void Chainstate::UpdateTip(const CBlockIndex* new_tip) {
    const Consensus::Params& params = ActiveChainParams().GetConsensus();
    // Block assembly notices the new tip by the pool's counter.
    m_pool.BumpUpdateCounter(1);
    {
        LOCK(g_best_block_mutex);
        g_best_block = new_tip->GetBlockHash();
        g_best_block_cv.notify_all();
    }

    std::vector<std::string> warnings;
    int unexpected_versions = 0;
    // The warnings follow the node's own download state, the active
    // chainstate's, also while a background chainstate moves.
    const Chainstate& active =
        g_chainman.m_active_chainstate != nullptr ? *g_chainman.m_active_chainstate : *this;
    if (!active.InInitialBlockDownload()) {
        const std::array<ThresholdState, VERSIONBITS_NUM_BITS> states =
            UnknownBitStates(new_tip, params, g_warning_caches, g_deploymentCaches);
        for (int bit = 0; bit < VERSIONBITS_NUM_BITS; ++bit) {
            if (states[bit] != ThresholdState::ACTIVE && states[bit] != ThresholdState::LOCKED_IN) {
                continue;
            }
            const bilingual_str warning =
                TranslateAndFormat("Warning: unknown new rules activated (versionbit %i)", bit);
            if (states[bit] == ThresholdState::ACTIVE) {
                SetGeneralWarning(warning);
                if (!g_unknown_rules_alerted) {
                    g_unknown_rules_alerted = true;
                    RunAlertNotifyCommand(warning.m_original);
                }
            } else {
                warnings.push_back(warning.m_original);
            }
        }
        const CBlockIndex* walk = new_tip;
        for (int i = 0; i < 100 && walk != nullptr; ++i, walk = walk->pprev) {
            const int32_t expected = ComputeNextBlockVersion(walk->pprev, params);
            if (walk->nVersion > LAST_PRE_VERSIONBITS_VERSION &&
                (walk->nVersion & ~expected) != 0) {
                ++unexpected_versions;
            }
        }
    }

    std::string warning_text;
    for (const std::string& warning : warnings) {
        if (!warning_text.empty()) warning_text += ", ";
        warning_text += warning;
    }
    const size_t cache_bytes = CanFlushToDisk() ? CoinsTip().MemoryUsage() : 0;
    const size_t cache_coins = CanFlushToDisk() ? CoinsTip().CachedCoinCount() : 0;
    LogPrintf(
        "%s: new best=%s height=%d version=0x%08x log2_work=%f tx=%lu date='%s' progress=%f "
        "cache=%.1fMiB(%utxo)%s\n",
        "UpdateTip", new_tip->GetBlockHash().ToHex(), new_tip->nHeight, new_tip->nVersion,
        Log2Work(*new_tip), static_cast<unsigned long>(new_tip->nChainTx),
        FormatIsoDateTime(new_tip->GetBlockTime()),
        EstimateVerificationProgress(ActiveChainParams().TxStats(), new_tip),
        cache_bytes * (1.0 / (1 << 20)), cache_coins,
        warning_text.empty() ? std::string() : StringFormat(" warning='%s'", warning_text));
    if (unexpected_versions > 0) {
        LogPrint(LogCategory::VALIDATION, "%d of last 100 blocks have unexpected version\n",
                 unexpected_versions);
    }
}

void Chainstate::RecordInvalidBlock(CBlockIndex* entry, const BlockCheckState& state) {
    if (state.GetResult() == BlockCheckResult::BLOCK_DATA_MISMATCH) return;
    entry->nStatus |= BLOCK_FAILED_VALID;
    m_blockman.m_failed_blocks.insert(entry);
    g_dirty_block_index.insert(entry);
    setBlockIndexCandidates.erase(entry);
    InvalidChainFound(entry);
}

void Chainstate::InvalidChainFound(CBlockIndex* entry) {
    if (g_best_invalid == nullptr || entry->nChainWork > g_best_invalid->nChainWork) {
        g_best_invalid = entry;
    }
    if (g_best_header != nullptr && g_best_header->GetAncestor(entry->nHeight) == entry) {
        g_best_header = m_chain.Tip();
    }
    LogPrintf("%s: invalid block=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound",
              entry->GetBlockHash().ToHex(), entry->nHeight, Log2Work(*entry),
              FormatIsoDateTime(entry->GetBlockTime()));
    const CBlockIndex* tip = m_chain.Tip();
    assert(tip);
    LogPrintf("%s:  current best=%s  height=%d  log2_work=%f  date=%s\n", "InvalidChainFound",
              tip->GetBlockHash().ToHex(), m_chain.Height(), Log2Work(*tip),
              FormatIsoDateTime(tip->GetBlockTime()));
    CheckForkWarningConditions();
}

void Chainstate::CheckForkWarningConditions() {
    if (InInitialBlockDownload()) return;
    const CBlockIndex* tip = m_chain.Tip();
    if (g_best_fork_tip != nullptr &&
        m_chain.Height() - g_best_fork_tip->nHeight >= FORK_WARNING_MAX_DEPTH) {
        g_best_fork_tip = nullptr;
    }
    const bool invalid_chain_ahead =
        g_best_invalid != nullptr && tip != nullptr &&
        g_best_invalid->nChainWork >
            tip->nChainWork + BlockWork(*tip) * arith_uint256(INVALID_CHAIN_WARNING_BLOCKS);
    if (g_best_fork_tip == nullptr && !invalid_chain_ahead) {
        SetLargeWorkForkFlag(false);
        SetLargeWorkInvalidChainFlag(false);
        return;
    }
    if (!LargeWorkForkFlag() && g_best_fork_base != nullptr) {
        RunAlertNotifyCommand("'Warning: Large-work fork detected, forking after block " +
                              g_best_fork_base->GetBlockHash().ToHex() + "'");
    }
    if (g_best_fork_tip != nullptr && g_best_fork_base != nullptr) {
        LogPrintf(
            "%s: Warning: Large valid fork found\n  forking the chain at height %d (%s)\n  lasting "
            "to height %d (%s).\nChain state database corruption likely.\n",
            "CheckForkWarningConditions", g_best_fork_base->nHeight,
            g_best_fork_base->GetBlockHash().ToHex(), g_best_fork_tip->nHeight,
            g_best_fork_tip->GetBlockHash().ToHex());
        SetLargeWorkForkFlag(true);
    } else {
        LogPrintf(
            "%s: Warning: Found invalid chain at least ~6 blocks longer than our best "
            "chain.\nChain "
            "state database corruption likely.\n",
            "CheckForkWarningConditions");
        SetLargeWorkInvalidChainFlag(true);
    }
}

CBlockIndex* Chainstate::FindBestCandidate() {
    while (!setBlockIndexCandidates.empty()) {
        CBlockIndex* candidate = *setBlockIndexCandidates.rbegin();
        CBlockIndex* test = candidate;
        bool failed = false;
        bool missing_data = false;
        while (test != nullptr && !m_chain.Contains(test)) {
            assert(test->HaveTxsDownloaded() || test->nHeight == 0);
            failed = (test->nStatus & BLOCK_FAILED_MASK) != 0;
            missing_data = !(test->nStatus & BLOCK_HAVE_DATA);
            if (failed || missing_data) break;
            test = test->pprev;
        }
        if (!failed && !missing_data) return candidate;

        if (failed &&
            (g_best_invalid == nullptr || candidate->nChainWork > g_best_invalid->nChainWork)) {
            g_best_invalid = candidate;
        }
        for (CBlockIndex* entry = candidate; entry != test; entry = entry->pprev) {
            if (failed) {
                entry->nStatus |= BLOCK_FAILED_ANCESTOR;
                g_dirty_block_index.insert(entry);
            } else {
                // It comes back once the missing data arrives.
                m_blockman.m_blocks_unlinked.emplace(entry->pprev, entry);
            }
            setBlockIndexCandidates.erase(entry);
        }
        setBlockIndexCandidates.erase(test);
    }
    return nullptr;
}

void Chainstate::ClearFailureFlags(CBlockIndex* entry) {
    const int height = entry->nHeight;
    for (auto& [hash, index] : m_blockman.m_block_index) {
        if (index.IsValid(BLOCK_VALID_TRANSACTIONS) || index.GetAncestor(height) != entry) continue;
        index.nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_MASK);
        g_dirty_block_index.insert(&index);
        if (index.IsValid(BLOCK_VALID_TRANSACTIONS) && index.HaveTxsDownloaded() &&
            m_chain.Tip() != nullptr && CandidateWorkOrder()(m_chain.Tip(), &index)) {
            setBlockIndexCandidates.insert(&index);
        }
        if (&index == g_best_invalid) g_best_invalid = nullptr;
        m_blockman.m_failed_blocks.erase(&index);
    }
    for (CBlockIndex* walk = entry; walk != nullptr; walk = walk->pprev) {
        if (!(walk->nStatus & BLOCK_FAILED_MASK)) continue;
        walk->nStatus &= ~static_cast<uint32_t>(BLOCK_FAILED_MASK);
        g_dirty_block_index.insert(walk);
        m_blockman.m_failed_blocks.erase(walk);
    }
}

void InvalidChainFound(CBlockIndex* entry) { GetActiveChainstate().InvalidChainFound(entry); }

void CheckForkWarningConditions() { GetActiveChainstate().CheckForkWarningConditions(); }

void ClearBlockFailureFlags(CBlockIndex* entry) {
    LOCK(cs_main);
    GetActiveChainstate().ClearFailureFlags(entry);
}

namespace {

// Runs alert commands in the order queued, on one thread of its own that
// starts with the first alert and ends when stopped.
class AlertCommandWorker {
public:
    AlertCommandWorker() = default;
    AlertCommandWorker(const AlertCommandWorker&) = delete;
    AlertCommandWorker& operator=(const AlertCommandWorker&) = delete;
    ~AlertCommandWorker() { Stop(); }

    void Queue(std::string command_template, std::string text) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.emplace_back(std::move(command_template), std::move(text));
        if (!m_thread.joinable()) {
            m_stopping = false;
            m_thread = std::thread([this] { RunNamedThread("alertnotify", [this] { Run(); }); });
        }
        m_cv.notify_one();
    }

    void Stop() {
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_cv.notify_one();
            thread = std::move(m_thread);
        }
        if (thread.joinable()) thread.join();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return;
            const auto [command_template, text] = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            RunNotifyCommand(command_template, {{"%s", text}});
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::pair<std::string, std::string>> m_queue;
    bool m_stopping{false};
    std::thread m_thread;
};

AlertCommandWorker& AlertWorker() {
    static AlertCommandWorker worker;
    return worker;
}

}  // namespace

void RunAlertNotifyCommand(const std::string& message) {
    g_node_ui_signals.EmitAlertChanged();
    const std::string command = gArgs.GetStringArg("-alertnotify", "");
    if (command.empty()) return;
    // The runner hands the text to the shell as one quoted word; keeping
    // only safe characters still keeps odd bytes away from the command.
    AlertWorker().Queue(command, KeepSafeCharacters(message));
}

void StopAlertNotifications() { AlertWorker().Stop(); }

bool ShutdownOnFatalError(const std::string& message, const bilingual_str& user_message) {
    SetGeneralWarning(bilingual_str{message, message});
    LogPrintf("*** %s\n", message);
    g_node_ui_signals.EmitMessageBox(
        user_message.empty() ? _("A fatal internal error occurred, see debug.log for details")
                             : user_message,
        "", StyleError);
    RequestShutdown();
    return false;
}

bool ShutdownOnFatalError(BlockCheckState& state, const std::string& message,
                          const bilingual_str& user_message) {
    ShutdownOnFatalError(message, user_message);
    return state.Error(message);
}

ThresholdState DeploymentStateAtTip(const Consensus::Params& params, Consensus::DeploymentPos pos) {
    LOCK(cs_main);
    return DeploymentThresholdState(ChainActive().Tip(), params, pos, g_deploymentCaches);
}

DeploymentStats DeploymentStatisticsAtTip(const Consensus::Params& params,
                                          Consensus::DeploymentPos pos) {
    LOCK(cs_main);
    return DeploymentStatistics(ChainActive().Tip(), params, pos);
}

int DeploymentSinceHeightAtTip(const Consensus::Params& params, Consensus::DeploymentPos pos) {
    LOCK(cs_main);
    return DeploymentStateSinceHeight(ChainActive().Tip(), params, pos, g_deploymentCaches);
}

void ThrottleSignalQueue() {
    if (GlobalMainSignals().PendingCallbackCount() > MAX_PENDING_SIGNAL_CALLBACKS) {
        SyncWithValidationInterfaceQueue();
    }
}
