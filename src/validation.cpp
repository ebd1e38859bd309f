#include <checked_block_records.h>
#include <consensus/merkle.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <crypto/common.h>
#include <crypto/scrypt.h>
#include <hash.h>
#include <logging.h>
#include <mweb/mweb_node.h>
#include <node/ui_interface.h>
#include <node_warnings.h>
#include <policy/policy.h>
#include <pow.h>
#include <random.h>
#include <shutdown_request.h>
#include <signet.h>
#include <streams.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <unistd.h>
#include <util/chunk_memory.h>
#include <util/datadir.h>
#include <util/files.h>
#include <util/moneystr.h>
#include <util/notify_worker.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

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

namespace {

bool CheckPowHash(const uint256& pow_hash, uint32_t bits, BlockCheckState& state,
                  const Consensus::Params& params) {
    if (!ProofOfWorkSatisfied(pow_hash, bits, params)) {
        return state.Invalid(BlockCheckResult::BLOCK_BAD_HEADER, "high-hash",
                             "proof of work failed");
    }
    return true;
}

}  // namespace

bool CheckBlockHeader(const BlockHeader& header, BlockCheckState& state,
                      const Consensus::Params& params, bool check_pow) {
    return !check_pow || CheckPowHash(header.ComputePowHash(), header.nBits, state, params);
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

bool HeaderPowChecked(const CBlockIndex* entry, const BlockHeader& header) {
    if (entry == nullptr || !entry->m_pow_checked) return false;
    unsigned char checked[BlockHeader::SERIALIZED_SIZE];
    unsigned char bytes[BlockHeader::SERIALIZED_SIZE];
    entry->ToBlockHeader().SerializeTo(checked);
    header.SerializeTo(bytes);
    return std::memcmp(checked, bytes, sizeof(bytes)) == 0;
}

bool CheckBlock(const CBlock& block, BlockCheckState& state, const Consensus::Params& params,
                bool check_pow, bool check_merkle_root, const CBlockIndex* entry) {
    if (block.fChecksPassed) return true;

    // The header check, with the hash a read from disk may have left, unless
    // header acceptance checked this very header.
    if (check_pow && !HeaderPowChecked(entry, block) &&
        !CheckPowHash(block.PowHash(), block.nBits, state, params)) {
        return false;
    }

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

enum class WitnessCommitmentCheck { ABSENT, MATCHES, BAD_NONCE, MISMATCH };

// The coinbase's commitment (when it has one) against the block's witness
// data.
WitnessCommitmentCheck CheckWitnessCommitment(const CBlock& block) {
    const int commitment_index = WitnessCommitmentIndex(block);
    if (commitment_index == -1) return WitnessCommitmentCheck::ABSENT;
    // A first transaction without inputs is no coinbase (CheckBlock refuses
    // it); it has no reserved value either.
    const std::vector<CTxIn>& coinbase_vin = block.vtx[0]->vin;
    if (coinbase_vin.empty() || coinbase_vin[0].witness.stack.size() != 1 ||
        coinbase_vin[0].witness.stack[0].size() != 32) {
        return WitnessCommitmentCheck::BAD_NONCE;
    }
    const uint256 commitment =
        WitnessCommitment(WitnessMerkleRootOfBlock(block), coinbase_vin[0].witness.stack[0]);
    const CScript& script = block.vtx[0]->vout[commitment_index].scriptPubKey;
    if (!std::equal(commitment.begin(), commitment.end(), script.begin() + 6)) {
        return WitnessCommitmentCheck::MISMATCH;
    }
    return WitnessCommitmentCheck::MATCHES;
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
        switch (CheckWitnessCommitment(block)) {
            case WitnessCommitmentCheck::ABSENT:
                break;
            case WitnessCommitmentCheck::MATCHES:
                commitment_checked = true;
                break;
            case WitnessCommitmentCheck::BAD_NONCE:
                return BlockMismatch(state, "bad-witness-nonce-size",
                                     StringFormat("%s : invalid witness reserved value size",
                                                  "ContextualCheckBlock"));
            case WitnessCommitmentCheck::MISMATCH:
                return BlockMismatch(state, "bad-witness-merkle-match",
                                     StringFormat("%s : witness merkle commitment mismatch",
                                                  "ContextualCheckBlock"));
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
        // The record's own buffer, when it has one (reused from block to
        // block), saves an allocation per transaction.
        std::vector<CTxOut> spent = std::move(txdata.m_spent_outputs);
        spent.clear();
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

bool CandidateWorkOrder::operator()(const CBlockIndex* a, const CBlockIndex* b) const {
    // One pass over the limbs: testing unequal and then less walked them twice.
    if (const int work = a->nChainWork.CompareArith256(b->nChainWork); work != 0) return work < 0;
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

void RaiseValidity(CBlockIndex& entry, uint32_t level) REQUIRES(cs_main) {
    if (entry.nStatus & BLOCK_FAILED_MASK) return;
    if ((entry.nStatus & BLOCK_VALID_MASK) >= level) return;
    entry.nStatus = (entry.nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | level;
}

// The entry's extension-block fields from its block (which carries one).
void SetExtensionFields(CBlockIndex& entry, const CBlock& block) REQUIRES(cs_main) {
    const CTransactionRef hogex = block.FindIntegratingTx();
    entry.nStatus |= BLOCK_MWEB_STORED;
    entry.mweb_header = block.mweb_block->GetHeader();
    entry.hogex_hash = hogex ? hogex->GetHash() : uint256();
    entry.mweb_amount = hogex && !hogex->vout.empty() ? hogex->vout[0].nValue : 0;
}

}  // namespace

CBlockIndex* BlockManager::AddHeaderToIndex(const BlockHeader& header, bool pow_checked) {
    const uint256 hash = header.GetHash();
    auto [it, inserted] = m_block_index.try_emplace(hash, header);
    CBlockIndex* entry = &it->second;
    if (!inserted) return entry;

    entry->m_pow_checked = pow_checked;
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
    : m_blockman(blockman), m_pool(mempool), m_snapshot_base_hash(snapshot_base_hash) {
    for (BlockReadAhead& reader : m_received_ahead) {
        reader.SetOnParsed([this, &reader] { GiveCoinsFromWrittenTip(reader); });
    }
}

struct Chainstate::ConnectScratch {
    std::vector<TxSighashCache> txsdata;
    BlockUndoRecord undo;
    std::vector<Coin> coinbase_undo;
    std::vector<ScriptCheck> checks;
    std::vector<int> prev_heights;
    std::vector<std::pair<size_t, size_t>> started_ahead;
    bool in_use = false;

    // Ready for a block of `tx_count` transactions; the buffers keep their
    // capacity. Records past the count are kept too, for a larger block.
    void Prepare(size_t tx_count) {
        if (txsdata.size() < tx_count) txsdata.resize(tx_count);
        for (size_t i = 0; i < tx_count; ++i) txsdata[i].Reset();
        const size_t undos = tx_count > 0 ? tx_count - 1 : 0;
        if (undo.m_tx_undos.size() > undos) {
            undo.m_tx_undos.erase(undo.m_tx_undos.begin() + static_cast<ptrdiff_t>(undos),
                                  undo.m_tx_undos.end());
        }
        for (TxUndoRecord& tx_undo : undo.m_tx_undos) tx_undo.m_spent_coins.clear();
        undo.m_tx_undos.resize(undos);
        undo.m_ext_undo = nullptr;
        coinbase_undo.clear();
        checks.clear();
        started_ahead.clear();
    }
};

Chainstate::~Chainstate() = default;

mw::Header::CPtr ExtensionHeaderOf(const CBlockIndex* entry) {
    if (entry == nullptr) return nullptr;
    if (entry->nStatus & BLOCK_MWEB_STORED) return entry->mweb_header;
    // Blocks before the activation carry no extension block, and a block
    // without stored data has none we could know of.
    const Consensus::Params& params = ActiveChainParams().GetConsensus();
    if (!(entry->nStatus & BLOCK_HAVE_DATA) || !IsMwebDeploymentActive(entry->pprev, params)) {
        return nullptr;
    }
    // Opening without the header would put the extension-block state at
    // the start while the coins stand at this block.
    CBlock block;
    if (!ReadBlockFromDisk(block, entry, params)) {
        throw std::runtime_error(StringFormat(
            "Failed to read block %s (height %d) for the extension-block state of the coins "
            "database",
            entry->GetBlockHash().ToHex(), entry->nHeight));
    }
    return block.mweb_block ? block.mweb_block->GetHeader() : nullptr;
}

void Chainstate::OpenCoinsDatabase(size_t cache_bytes, bool in_memory, bool wipe,
                                   const std::string& folder, const fs::path& datadir,
                                   std::function<void(const std::string&)> read_error_callback,
                                   leveldb::Env* env) {
    const fs::path dir = datadir.empty() ? GetDataDirectory() : datadir;
    // A read ahead may be looking outputs up in the old store.
    StopReadAhead();
    // The old views hold the store's lock: release it before reopening.
    WITH_LOCK(cs_main, m_coins_views.reset());
    std::string directory = folder;
    if (!m_snapshot_base_hash.IsNull()) directory += "_" + m_snapshot_base_hash.ToHex();
    auto views =
        std::make_unique<ChainstateCoinsViews>(dir / directory, cache_bytes, in_memory, wipe, env);
    // The extension-block tables are written in the last batch of a coins
    // write, so while one is unfinished they still stand at its old tip.
    const std::vector<uint256> heads = views->m_dbview.ReadHeadBlocks();
    const uint256 standing = heads.size() == 2 ? heads[1] : views->m_dbview.GetBestBlock();
    const mw::Header::CPtr header =
        WITH_LOCK(cs_main, ExtensionHeaderOf(m_blockman.LookupBlockIndex(standing)));
    views->m_dbview.SetMwebView(
        mw::CoinsViewDB::Open(FilePath(dir), header, views->m_dbview.MwebDatabase()));
    if (read_error_callback)
        views->m_catcherview.AddReadErrorCallback(std::move(read_error_callback));
    m_coinsdb_cache_bytes = cache_bytes;
    LOCK(cs_main);
    m_coins_views = std::move(views);
}

void Chainstate::CreateCoinsCache(size_t cache_bytes) {
    LOCK(cs_main);
    assert(m_coins_views != nullptr);
    m_coinstip_cache_bytes = cache_bytes;
    m_coins_views->m_cacheview.reset();
    // A pool counts in whole chunks: worth it once a chunk is a small part
    // of the budget.
    m_coins_views->m_cacheview =
        cache_bytes >= COINS_POOL_MIN_BYTES
            ? std::make_unique<CCoinsViewCache>(&m_coins_views->m_catcherview,
                                                CCoinsViewCache::OwnPool())
            : std::make_unique<CCoinsViewCache>(&m_coins_views->m_catcherview);
}

std::string Chainstate::ToString() const {
    const CBlockIndex* tip = m_chain.Tip();
    return StringFormat("Chainstate [%s] @ height %d (%s)",
                        m_snapshot_base_hash.IsNull() ? "ibd" : "snapshot", tip ? tip->nHeight : -1,
                        tip ? tip->GetBlockHash().ToHex() : "null");
}

bool Chainstate::LoadTipFromCoinsDb(const CChainParams& chainparams, std::string* why) {
    assert(CanFlushToDisk());
    const uint256 best = CoinsTip().GetBestBlock();
    assert(!best.IsNull());
    if (m_chain.Tip() != nullptr && m_chain.Tip()->GetBlockHash() == best) return true;

    const auto fail = [&](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return LogErrorReturnFalse("%s: %s", "LoadTipFromCoinsDb", reason);
    };
    CBlockIndex* entry = m_blockman.LookupBlockIndex(best);
    if (entry == nullptr) {
        return fail(StringFormat("the chain state's best block %s is not in the block index",
                                 best.ToHex()));
    }
    // A block the coins include went missing from its file: what the node
    // would need to serve or undo it is gone, as on a pruned node.
    if (!entry->HaveTxsDownloaded()) {
        const CBlockIndex* lowest = entry;
        for (const CBlockIndex* up = entry; up != nullptr; up = up->pprev) {
            if (!(up->nStatus & BLOCK_HAVE_DATA)) lowest = up;
        }
        const std::string files =
            BlockFilesHoldingHeights(BlockFileRecords(), lowest->nHeight, entry->nHeight);
        return fail(StringFormat(
            "blocks %d to %d of the chain state's best chain are missing from the block files%s",
            lowest->nHeight, entry->nHeight, files.empty() ? "" : " (" + files + ")"));
    }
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

namespace {

// The entry as if only its header had arrived: no data, no undo data, no
// transactions; marked for the next index write.
void ResetToHeaderOnly(CBlockIndex& entry) REQUIRES(cs_main) {
    entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA | BLOCK_UNDO_STORED);
    if ((entry.nStatus & BLOCK_VALID_MASK) > BLOCK_VALID_TREE) {
        entry.nStatus =
            (entry.nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | BLOCK_VALID_TREE;
    }
    entry.nFile = 0;
    entry.nDataPos = 0;
    entry.nUndoPos = 0;
    entry.nTx = 0;
    entry.nChainTx = 0;
    entry.nSequenceId = 0;
    g_dirty_block_index.insert(&entry);
}

}  // namespace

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
    // Out of the candidate set before its sequence id (part of the set's
    // order) changes, or the set could no longer find it.
    setBlockIndexCandidates.erase(index);
    ResetToHeaderOnly(*index);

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

void Chainstate::DropStoredCopy(CBlockIndex* index) {
    const bool was_linked = index->HaveTxsDownloaded();
    ForgetBlockData(index);
    if (!was_linked) return;
    // Its linked descendants lose their ancestry's transactions: they wait
    // again, each under its parent, until the entry has data once more.
    auto& unlinked = m_blockman.m_blocks_unlinked;
    for (auto& [hash, entry] : m_blockman.m_block_index) {
        if (entry.nHeight <= index->nHeight || !entry.HaveTxsDownloaded() ||
            entry.GetAncestor(index->nHeight) != index) {
            continue;
        }
        // Out of the candidates before the sequence id changes, as above.
        setBlockIndexCandidates.erase(&entry);
        entry.nChainTx = 0;
        entry.nSequenceId = 0;
        if (entry.nStatus & BLOCK_HAVE_DATA) unlinked.emplace(entry.pprev, &entry);
    }
}

Chainstate& ChainstateManager::CreateChainstate(CTxMemPool& mempool,
                                                const uint256& snapshot_base_hash) {
    const bool from_snapshot = !snapshot_base_hash.IsNull();
    std::unique_ptr<Chainstate>& slot =
        from_snapshot ? m_snapshot_based_chainstate : m_ibd_chainstate;
    if (slot) throw std::logic_error("should not be overwriting a chainstate");
    if (!from_snapshot && m_active_chainstate != nullptr) {
        throw std::logic_error("unexpected chainstate activation");
    }
    slot = std::make_unique<Chainstate>(mempool, m_blockman, snapshot_base_hash);
    LogPrintf("Switching active chainstate to %s\n", slot->ToString());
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

// The unknown-rules alert command runs once per process. Main lock.
bool g_unknown_rules_alerted = false;

double Log2Work(const CBlockIndex& entry) { return std::log2(entry.nChainWork.Arith256ToDouble()); }

// Versions up to this one predate version bits; they count as expected.
constexpr int32_t LAST_PRE_VERSIONBITS_VERSION = 4;

}  // namespace

void ResetUnknownRulesAlertForTests() { g_unknown_rules_alerted = false; }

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

namespace {

void AppendUnsigned(std::string& out, uint64_t value, int base = 10, size_t width = 0) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value, base).ptr;
    const size_t n = static_cast<size_t>(end - digits);
    if (n < width) out.append(width - n, '0');
    out.append(digits, n);
}

void AppendFixed(std::string& out, double value, int precision) {
    // Room for any double in fixed notation (up to 309 integer digits).
    char digits[400];
    const auto end =
        std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::fixed, precision)
            .ptr;
    out.append(digits, end);
}

}  // namespace

std::string FormatTipLine(const TipLineFields& fields) {
    std::string out;
    out.reserve(200 + fields.hash.size() + fields.date.size() + fields.warnings.size());
    out += "UpdateTip: new best=";
    out += fields.hash;
    out += " height=";
    if (fields.height < 0) out += '-';
    AppendUnsigned(out, fields.height < 0 ? 0 - static_cast<uint64_t>(fields.height)
                                          : static_cast<uint64_t>(fields.height));
    out += " version=0x";
    AppendUnsigned(out, static_cast<uint32_t>(fields.version), 16, 8);
    out += " log2_work=";
    AppendFixed(out, fields.log2_work, 6);
    out += " tx=";
    AppendUnsigned(out, fields.tx);
    out += " date='";
    out += fields.date;
    out += "' progress=";
    AppendFixed(out, fields.progress, 6);
    out += " cache=";
    AppendFixed(out, static_cast<double>(fields.cache_bytes) * (1.0 / (1 << 20)), 1);
    out += "MiB(";
    AppendUnsigned(out, fields.cache_coins);
    out += "txo)";
    if (!fields.warnings.empty()) {
        out += " warning='";
        out += fields.warnings;
        out += '\'';
    }
    out += '\n';
    return out;
}

void Chainstate::UpdateTip(const CBlockIndex* new_tip) REQUIRES(!g_best_block_mutex) {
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
        // The count is only logged: it costs a version computation per
        // block of the last 100 at every tip.
        const CBlockIndex* walk =
            GetDebugLogger().IsCategoryEnabled(LogCategory::VALIDATION) ? new_tip : nullptr;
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
    // Its arguments alone take longer than the rest of the tip update.
    if (!GetDebugLogger().HasOutput()) return;
    const size_t cache_bytes = CanFlushToDisk() ? CoinsTip().MemoryUsage() : 0;
    const size_t cache_coins = CanFlushToDisk() ? CoinsTip().CachedCoinCount() : 0;
    TipLineFields line;
    line.hash = new_tip->GetBlockHash().ToHex();
    line.height = new_tip->nHeight;
    line.version = new_tip->nVersion;
    line.log2_work = Log2Work(*new_tip);
    line.tx = new_tip->nChainTx;
    line.date = FormatIsoDateTime(new_tip->GetBlockTime());
    line.progress = EstimateVerificationProgress(ActiveChainParams().TxStats(), new_tip);
    line.cache_bytes = cache_bytes;
    line.cache_coins = cache_coins;
    line.warnings = std::move(warning_text);
    GetDebugLogger().LogString(FormatTipLine(line));
    if (unexpected_versions > 0) {
        LogPrint(LogCategory::VALIDATION, "%d of last 100 blocks have unexpected version\n",
                 unexpected_versions);
    }
}

void Chainstate::RecordInvalidBlock(CBlockIndex* entry, const BlockCheckState& state) {
    if (state.GetResult() == BlockCheckResult::BLOCK_DATA_MISMATCH) {
        // The stored copy may not be the block its hash names, so the block
        // is not judged; but the copy must go, or the block stays the best
        // candidate and is connected again and again. Another copy is
        // stored and connected when one comes.
        LogPrintf("%s: dropped the stored copy of block %s (%s)\n", "RecordInvalidBlock",
                  entry->GetBlockHash().ToHex(), state.ToString());
        DropStoredCopy(entry);
        return;
    }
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
        CBlockIndex* pindexTest = candidate;
        bool failed = false;
        bool missing_data = false;
        while (pindexTest != nullptr && !m_chain.Contains(pindexTest)) {
            assert(pindexTest->HaveTxsDownloaded() || pindexTest->nHeight == 0);
            failed = (pindexTest->nStatus & BLOCK_FAILED_MASK) != 0;
            missing_data = !(pindexTest->nStatus & BLOCK_HAVE_DATA);
            if (failed || missing_data) break;
            pindexTest = pindexTest->pprev;
        }
        if (!failed && !missing_data) return candidate;

        if (failed &&
            (g_best_invalid == nullptr || candidate->nChainWork > g_best_invalid->nChainWork)) {
            g_best_invalid = candidate;
        }
        for (CBlockIndex* entry = candidate; entry != pindexTest; entry = entry->pprev) {
            if (failed) {
                entry->nStatus |= BLOCK_FAILED_ANCESTOR;
                g_dirty_block_index.insert(entry);
            } else {
                // It comes back once the missing data arrives.
                m_blockman.m_blocks_unlinked.emplace(entry->pprev, entry);
            }
            setBlockIndexCandidates.erase(entry);
        }
        setBlockIndexCandidates.erase(pindexTest);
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

NotifyCommandWorker& AlertWorker() {
    static NotifyCommandWorker worker("alertnotify");
    return worker;
}

}  // namespace

void RunAlertNotifyCommand(const std::string& message) {
    g_node_ui_signals.EmitAlertChanged();
    const std::string command = gArgs.GetStringArg("-alertnotify", "");
    if (command.empty()) return;
    // The runner hands the text to the shell as one quoted word; keeping
    // only safe characters still keeps odd bytes away from the command.
    AlertWorker().Queue(command, {{"%s", KeepSafeCharacters(message)}});
}

void StopAlertNotifications() { AlertWorker().Stop(); }

bool ShutdownOnFatalError(const std::string& message, const bilingual_str& user_message) {
    SetGeneralWarning(bilingual_str{message, message});
    LogPrintf("*** %s\n", message);
    g_node_ui_signals.EmitMessageBox(
        user_message.empty() ? _("A fatal internal error occurred, see debug.log for details")
                             : user_message,
        "", StyleError);
    RequestShutdownAfterError();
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
    if (GlobalMainSignals().PendingCallbackCount() <= MAX_PENDING_SIGNAL_CALLBACKS) return;
    // The time the validating thread stands here is time the notification
    // thread is behind: the "bench" line shows it.
    static std::atomic<int64_t> waits{0};
    static std::atomic<int64_t> waited_micros{0};
    const auto start = std::chrono::steady_clock::now();
    SyncWithValidationInterfaceQueue();
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    const int64_t total = waited_micros.fetch_add(micros) + micros;
    const int64_t count = waits.fetch_add(1) + 1;
    LogPrint(LogCategory::BENCH, "- Wait for the notification queue: %.2fms [%.2fs, %d waits]\n",
             micros * 0.001, total * 0.000001, count);
}

// ---------------------------------------------------------------------------
// Block and undo files

RecursiveMutex g_last_block_file_mutex;
std::vector<CBlockFileInfo> g_block_file_infos;
int g_last_block_file = 0;
std::set<int> g_dirty_file_infos;
bool fHavePruned = false;
bool g_prune_check_pending = false;
std::unique_ptr<CBlockTreeDB> g_block_tree_db;

namespace {

// Undo files older than the current block file holding records that may
// not be on disk yet: records of blocks connected after their file was
// left, and those written before it was left without closing its undo
// file. Each is committed with the current file, before an index write
// that names their records. g_last_block_file_mutex.
std::set<int> g_older_undo_files;

// What connecting blocks changed since the index was last written, apart
// from everything else: an entry's validity, undo position and
// extension-block fields, and the undo bytes of a file record. A restart
// connects the blocks above the coins' best block again and makes all of
// it anew, so a tip whose blocks and entries are already on disk can be
// shown before these changes are. Each entry keeps its status from before
// its first such change and each file its record: any other change since
// (a failure mark, block data stored or pruned) shows as a difference
// outside what a connection touches. Main lock (the files also under
// g_last_block_file_mutex).
struct ConnectionChanges {
    std::map<CBlockIndex*, uint32_t> entries;
    std::map<int, CBlockFileInfo> files;
};
ConnectionChanges g_connection_changes;
// Some batch since the last synchronous one went to the index without a
// sync (during initial download): the next tip shown syncs it.
bool g_index_sync_owed = false;

constexpr uint32_t CONNECTION_STATUS_BITS =
    BLOCK_VALID_MASK | BLOCK_UNDO_STORED | BLOCK_MWEB_STORED;
// Connection changes left unwritten at most: the check below walks them
// once per activation step.
constexpr size_t MAX_UNWRITTEN_CONNECTIONS = 256;

// Marks `entry` changed by its connection; called before the change.
void NoteConnectionChange(CBlockIndex& entry) REQUIRES(cs_main) {
    if (g_dirty_block_index.insert(&entry).second) {
        g_connection_changes.entries.emplace(&entry, entry.nStatus);
    }
}

// Marks `file`'s record changed by undo data; called before the change.
// g_last_block_file_mutex held.
void NoteUndoBytesChange(int file) REQUIRES(g_last_block_file_mutex) {
    if (g_dirty_file_infos.insert(file).second) {
        g_connection_changes.files.emplace(file, g_block_file_infos[file]);
    }
}

void ForgetConnectionChanges() {
    g_connection_changes.entries.clear();
    g_connection_changes.files.clear();
}

// True when everything the index has not yet written came from
// connections, and what was written is synced. Main lock and
// g_last_block_file_mutex held.
// Every entry and file noted is in its dirty set (noted only when newly
// inserted there, and the sets are emptied only together with the notes),
// so equal sizes mean nothing else is dirty.
bool OnlyConnectionChangesUnwritten() REQUIRES(cs_main, g_last_block_file_mutex) {
    if (g_index_sync_owed) return false;
    if (g_connection_changes.entries.size() > MAX_UNWRITTEN_CONNECTIONS) return false;
    if (g_connection_changes.entries.size() != g_dirty_block_index.size() ||
        g_connection_changes.files.size() != g_dirty_file_infos.size()) {
        return false;
    }
    for (const auto& [entry, status] : g_connection_changes.entries) {
        if (((entry->nStatus ^ status) & ~CONNECTION_STATUS_BITS) != 0) return false;
    }
    for (const auto& [file, record] : g_connection_changes.files) {
        CBlockFileInfo now = g_block_file_infos[file];
        now.nUndoBytes = record.nUndoBytes;
        if (!(now == record)) return false;
    }
    return true;
}

std::string EntryText(const CBlockIndex& entry) {
    return StringFormat("CBlockIndex(pprev=%p, nHeight=%d, merkle=%s, hashBlock=%s)",
                        static_cast<const void*>(entry.pprev), entry.nHeight,
                        entry.hashMerkleRoot.ToHex(), entry.GetBlockHash().ToHex());
}

FlatFilePos DataPosOf(const CBlockIndex& entry) REQUIRES(cs_main) {
    if (!(entry.nStatus & BLOCK_HAVE_DATA)) return FlatFilePos();
    return FlatFilePos(entry.nFile, entry.nDataPos);
}

// Grows the file records to hold `file`. g_last_block_file_mutex held.
void EnsureFileRecord(int file) REQUIRES(g_last_block_file_mutex) {
    if (g_block_file_infos.size() <= static_cast<size_t>(file)) {
        g_block_file_infos.resize(static_cast<size_t>(file) + 1);
    }
}

// Chooses where a block record of `add_size` bytes goes (see
// SaveBlockToDisk). Returns false when the disk is full or a left file could
// not be committed (both reported).
bool FindBlockPos(FlatFilePos& pos, unsigned int add_size, unsigned int height, uint64_t time,
                  bool known) REQUIRES(cs_main) {
    LOCK(g_last_block_file_mutex);
    int file = known ? pos.nFile : g_last_block_file;
    EnsureFileRecord(file);

    bool finalize_undo = false;
    if (!known) {
        // Reindexed data may have filled the following files too.
        while (static_cast<uint32_t>(g_block_file_infos[file].nBlockBytes + add_size) >=
               MAX_BLOCKFILE_SIZE) {
            const CBlockIndex* tip = ChainActive().Tip();
            finalize_undo = tip != nullptr && g_block_file_infos[file].nLastHeight ==
                                                  static_cast<uint32_t>(tip->nHeight);
            ++file;
            EnsureFileRecord(file);
        }
        pos.nFile = file;
        pos.nPos = g_block_file_infos[file].nBlockBytes;
    }

    if (file != g_last_block_file) {
        if (!known) {
            LogPrintf("Leaving block file %i: %s\n", g_last_block_file,
                      g_block_file_infos[g_last_block_file].ToString());
        }
        if (!CommitLastBlockFile(!known, finalize_undo)) return false;
        g_last_block_file = file;
    }

    CBlockFileInfo& info = g_block_file_infos[file];
    if (info.nBlockCount == 0 || info.nFirstHeight > height) info.nFirstHeight = height;
    if (info.nBlockCount == 0 || info.nFirstTime > time) info.nFirstTime = time;
    ++info.nBlockCount;
    info.nLastHeight = std::max(info.nLastHeight, height);
    info.nLastTime = std::max(info.nLastTime, time);

    if (known) {
        info.nBlockBytes = std::max(pos.nPos + add_size, info.nBlockBytes);
    } else {
        info.nBlockBytes += add_size;
        bool out_of_space = false;
        const size_t added =
            BlockFileSequence(GetBlocksDirectory()).Allocate(pos, add_size, out_of_space);
        if (out_of_space) {
            return ShutdownOnFatalError("Disk space is too low!", _("Disk space is too low!"));
        }
        if (added != 0 && fPruneMode) g_prune_check_pending = true;
    }
    g_dirty_file_infos.insert(file);
    return true;
}

// The block or undo file that blocks and connections write to, kept open
// from one record to the next: opening it cost about as much as writing a
// block's record. Dropped when files are pruned or block storage is reset;
// a write to another file or blocks directory opens that one. Thread
// safety: internally locked.
class KeptWriteFile {
public:
    // `sequence` names the files; `writer` names the writes in the log.
    KeptWriteFile(FlatFileSet (*sequence)(const fs::path&), const char* writer)
        : m_sequence(sequence), m_writer(writer) {}
    ~KeptWriteFile() { Forget(); }

    // Writes `bytes` at `pos` of file pos.nFile of `dir`. Returns: false
    // (logged) when the file cannot be opened or the write fails.
    bool Write(const fs::path& dir, const FlatFilePos& pos, const std::vector<unsigned char>& bytes)
        REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        if (m_stream == nullptr || m_file != pos.nFile || m_dir != dir) {
            CloseLocked();
            m_stream = m_sequence(dir).Open(FlatFilePos(pos.nFile, 0));
            if (m_stream == nullptr) return LogErrorReturnFalse("%s: open failed", m_writer);
            m_file = pos.nFile;
            m_dir = dir;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = pwrite(fileno(m_stream), bytes.data() + done, bytes.size() - done,
                                     static_cast<off_t>(pos.nPos) + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = errno;
                // Opened afresh next time: nothing is assumed of this one.
                CloseLocked();
                return LogErrorReturnFalse("%s: write failed: %s", m_writer, std::strerror(error));
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void Forget() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        CloseLocked();
    }

private:
    void CloseLocked() REQUIRES(m_mutex) {
        if (m_stream != nullptr) std::fclose(m_stream);
        m_stream = nullptr;
        m_file = -1;
        m_dir.clear();
    }

    FlatFileSet (*const m_sequence)(const fs::path&);
    const char* const m_writer;
    Mutex m_mutex;
    fs::path m_dir GUARDED_BY(m_mutex);
    int m_file GUARDED_BY(m_mutex){-1};
    FILE* m_stream GUARDED_BY(m_mutex){nullptr};
};

KeptWriteFile g_undo_write_file(UndoFileSequence, "UndoWriteToDisk");
KeptWriteFile g_block_write_file(BlockFileSequence, "WriteBlockToDisk");

// Records are made whole in memory and written at once; the buffer is kept
// per thread from one record to the next, but not when an unusually large
// record grew it. It comes back `size` bytes long holding whatever the last
// record left: the writer fills every byte, so none is cleared first.
constexpr size_t RECORD_BUFFER_KEPT = size_t{1} << 20;

std::vector<unsigned char>& RecordBuffer(size_t size) {
    static thread_local std::vector<unsigned char> record;
    if (record.capacity() > RECORD_BUFFER_KEPT) std::vector<unsigned char>().swap(record);
    record.resize(size);
    return record;
}

// The record header and the block, of serialized size `size`, at record
// start `pos`; `pos` becomes the block's own position.
bool WriteBlockToDisk(const CBlock& block, unsigned int size, FlatFilePos& pos,
                      const CChainParams::MessageStartBytes& message_start) {
    std::vector<unsigned char>& record = RecordBuffer(BLOCK_RECORD_HEADER_SIZE + size);
    try {
        SpanWriter writer(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION, record);
        writer << message_start;
        PutLE(writer, static_cast<uint32_t>(size));
        writer << block;
        if (writer.Room() != 0) throw StreamFailure("block shorter than its size");
    } catch (const std::exception& e) {
        return LogErrorReturnFalse("%s: %s", "WriteBlockToDisk", e.what());
    }
    if (!g_block_write_file.Write(GetBlocksDirectory(), pos, record)) return false;
    pos.nPos += BLOCK_RECORD_HEADER_SIZE;
    return true;
}

// Reads undo data from the file and hashes every byte read, after the
// parent hash: the record's checksum.
class UndoChecksumReader : public ObjectReader<UndoChecksumReader> {
public:
    explicit UndoChecksumReader(CAutoFile& file)
        : m_file(&file), m_hasher(SERIALIZE_TYPE_HASHING, UNDO_CHECKSUM_VERSION) {}

    int GetType() const { return m_file->GetType(); }
    int GetVersion() const { return m_file->GetVersion(); }
    void read(void* destination, size_t n) {
        m_file->read(destination, n);
        m_hasher.write(destination, n);
    }
    void Absorb(const uint256& hash) { m_hasher.write(hash.data(), hash.size()); }
    uint256 GetHash() { return m_hasher.GetHash(); }

private:
    CAutoFile* m_file;
    HashingWriter m_hasher;
};

}  // namespace

namespace {

// The commits of the block and undo files that the next durable write of
// the index waits for, started as soon as their bytes are written: outside
// initial download every tip waits for them, and they then run while its
// block connects. Each sequence has a thread of its own: a tip waits for
// both files, and two syncs under way at once cost the disk about one.
FlatFileSyncAhead& StoredBlockSyncs() {
    static FlatFileSyncAhead syncs("blocksync");
    return syncs;
}

FlatFileSyncAhead& StoredUndoSyncs() {
    static FlatFileSyncAhead syncs("undosync");
    return syncs;
}

}  // namespace

FILE* OpenBlockFile(const FlatFilePos& pos, bool read_only) {
    return BlockFileSequence(GetBlocksDirectory()).Open(pos, read_only);
}

FILE* OpenUndoFile(const FlatFilePos& pos, bool read_only) {
    return UndoFileSequence(GetBlocksDirectory()).Open(pos, read_only);
}

fs::path BlockFilePathForPos(const FlatFilePos& pos) {
    return BlockFileSequence(GetBlocksDirectory()).FileName(pos);
}

FlatFilePos SaveBlockToDisk(const CBlock& block, int height, const CChainParams& chainparams,
                            const FlatFilePos* known_pos, bool sync_ahead) {
    const auto size = static_cast<unsigned int>(BlockSerializedSize(block, BLOCK_RECORD_VERSION));
    FlatFilePos pos;
    if (known_pos) pos = *known_pos;
    if (!FindBlockPos(pos, size + BLOCK_RECORD_HEADER_SIZE, static_cast<unsigned int>(height),
                      block.nTime, known_pos != nullptr)) {
        LogErrorReturnFalse("%s: FindBlockPos failed", "SaveBlockToDisk");
        return FlatFilePos();
    }
    if (known_pos) return pos;
    if (!WriteBlockToDisk(block, size, pos, chainparams.MessageStart())) {
        ShutdownOnFatalError("Failed to write block");
        return FlatFilePos();
    }
    if (sync_ahead) {
        StoredBlockSyncs().Sync(BlockFileSequence(GetBlocksDirectory()),
                                FlatFilePos(pos.nFile, pos.nPos + size));
    }
    return pos;
}

namespace {

// Whether the undo file holds `record` at the undo position of `entry`:
// the stored record of a block connected again may have been damaged
// since it was written.
bool StoredUndoRecordIs(const CBlockIndex& entry, const std::vector<unsigned char>& record)
    REQUIRES(cs_main) {
    if (entry.nUndoPos < BLOCK_RECORD_HEADER_SIZE) return false;
    FILE* file = OpenUndoFile(FlatFilePos(entry.nFile, 0), true);
    if (file == nullptr) return false;
    std::vector<unsigned char> stored(record.size());
    const off_t at = static_cast<off_t>(entry.nUndoPos - BLOCK_RECORD_HEADER_SIZE);
    size_t done = 0;
    while (done < stored.size()) {
        const ssize_t n = pread(fileno(file), stored.data() + done, stored.size() - done,
                                at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::fclose(file);
    return done == stored.size() && stored == record;
}

}  // namespace

bool WriteUndoDataForBlock(const BlockUndoRecord& undo, BlockCheckState& state, CBlockIndex* entry,
                           const CChainParams& chainparams, bool sync_ahead) {
    // Genesis has nothing to undo.
    if (entry->pprev == nullptr) return true;
    const bool stored = (entry->nStatus & BLOCK_UNDO_STORED) && entry->nFile != -1;

    const auto size = static_cast<unsigned int>(SerializedSize(undo, BLOCK_RECORD_VERSION));
    const unsigned int add_size = size + BLOCK_RECORD_HEADER_SIZE + UNDO_RECORD_CHECKSUM_SIZE;
    // The whole record in memory, written at once: the checksum hashes the
    // parent hash and the very bytes written, as the reader does.
    std::vector<unsigned char>& record = RecordBuffer(add_size);
    bool whole = false;
    try {
        SpanWriter writer(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION, record);
        writer << chainparams.MessageStart();
        PutLE(writer, static_cast<uint32_t>(size));
        writer << undo;
        HashingWriter hasher(SERIALIZE_TYPE_HASHING, UNDO_CHECKSUM_VERSION);
        hasher << entry->pprev->GetBlockHash();
        hasher.write(record.data() + BLOCK_RECORD_HEADER_SIZE, size);
        writer << hasher.GetHash();
        whole = writer.Room() == 0;
    } catch (const std::exception& e) {
        LogErrorReturnFalse("%s: %s", "UndoWriteToDisk", e.what());
    }
    if (!whole) return ShutdownOnFatalError(state, "Failed to write undo data");
    // A block connected again keeps its record while the record is intact
    // (a chain-state rebuild connects every block again); a damaged one is
    // written anew after the file's records.
    if (stored) {
        if (StoredUndoRecordIs(*entry, record)) return true;
        LogPrintf(
            "The undo data of block %s (height %d) in rev%05u.dat is damaged: written again\n",
            entry->GetBlockHash().ToHex(), entry->nHeight, static_cast<unsigned>(entry->nFile));
    }

    FlatFilePos pos(entry->nFile, 0);
    {
        LOCK(g_last_block_file_mutex);
        EnsureFileRecord(pos.nFile);
        pos.nPos = g_block_file_infos[pos.nFile].nUndoBytes;
        NoteUndoBytesChange(pos.nFile);
        g_block_file_infos[pos.nFile].nUndoBytes += add_size;
        bool out_of_space = false;
        const size_t added =
            UndoFileSequence(GetBlocksDirectory()).Allocate(pos, add_size, out_of_space);
        if (out_of_space) {
            ShutdownOnFatalError(state, "Disk space is too low!", _("Disk space is too low!"));
            return LogErrorReturnFalse("ConnectBlock(): FindUndoPos failed");
        }
        if (added != 0 && fPruneMode) g_prune_check_pending = true;
    }
    if (!g_undo_write_file.Write(GetBlocksDirectory(), pos, record)) {
        return ShutdownOnFatalError(state, "Failed to write undo data");
    }
    const FlatFilePos record_end(pos.nFile, pos.nPos + add_size);
    pos.nPos += BLOCK_RECORD_HEADER_SIZE;

    // Undo records come in height order while blocks arrive in any order:
    // the highest block of an older file closes its undo file (and syncs
    // it, so no sync ahead is queued for it). Any other record in an older
    // file waits for the next commit of the current one.
    {
        LOCK(g_last_block_file_mutex);
        const bool older = pos.nFile < g_last_block_file;
        if (older &&
            static_cast<uint32_t>(entry->nHeight) == g_block_file_infos[pos.nFile].nLastHeight) {
            if (!CommitUndoFile(pos.nFile, true)) return state.Error("Failed to write undo data");
        } else {
            if (older) g_older_undo_files.insert(pos.nFile);
            if (sync_ahead) {
                StoredUndoSyncs().Sync(UndoFileSequence(GetBlocksDirectory()), record_end);
            }
        }
    }

    NoteConnectionChange(*entry);
    entry->nUndoPos = pos.nPos;
    entry->nStatus |= BLOCK_UNDO_STORED;
    return true;
}

namespace {

// What a block read from disk fails of the checks every read makes: null
// when it has its work (its proof-of-work hash is remembered: connecting
// the block checks it again; or `entry` shows the header checked, which
// the connection sees too) and, on signet, its solution; else "header" or
// "solution".
const char* StoredBlockFailure(CBlock& block, const Consensus::Params& params,
                               const CBlockIndex* entry) {
    if (!HeaderPowChecked(entry, block) &&
        !ProofOfWorkSatisfied(block.RememberPowHash(), block.nBits, params)) {
        return "header";
    }
    if (params.fSignetBlocks && !CheckSignetBlockSolution(block, params)) return "solution";
    return nullptr;
}

}  // namespace

bool ReadBlockFromDiskAtPos(CBlock& block, const FlatFilePos& pos, const Consensus::Params& params,
                            const CBlockIndex* entry, std::string* damage) {
    block.SetNull();
    if (damage) damage->clear();
    CAutoFile file(OpenBlockFile(pos, true), SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    if (file.IsNull()) {
        return LogErrorReturnFalse("ReadBlockFromDisk: OpenBlockFile failed for %s",
                                   pos.ToString());
    }
    try {
        file >> block;
    } catch (const std::exception& e) {
        if (damage) *damage = StringFormat("it does not decode (%s)", e.what());
        return LogErrorReturnFalse("%s: Deserialize or I/O error - %s at %s", "ReadBlockFromDisk",
                                   e.what(), pos.ToString());
    }
    if (const char* failed = StoredBlockFailure(block, params, entry)) {
        if (damage) {
            *damage = std::strcmp(failed, "header") == 0 ? "its header fails its proof of work"
                                                         : "its signet solution does not verify";
        }
        return LogErrorReturnFalse("ReadBlockFromDisk: Errors in block %s at %s", failed,
                                   pos.ToString());
    }
    return true;
}

bool ReadBlockRecordFromFile(std::FILE* file, const FlatFilePos& pos, CBlock& block,
                             const Consensus::Params& params, const CBlockIndex* entry) {
    block.SetNull();
    if (file == nullptr || pos.nPos < BLOCK_RECORD_HEADER_SIZE) return false;
    const int fd = fileno(file);
    unsigned char size_bytes[4];
    const off_t size_at = static_cast<off_t>(pos.nPos) - 4;
    if (pread(fd, size_bytes, sizeof(size_bytes), size_at) != sizeof(size_bytes)) return false;
    const uint32_t size = ReadLE32(size_bytes);
    if (size == 0 || size > MAX_SERIALIZED_SIZE) return false;
    std::vector<unsigned char> bytes(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, bytes.data() + got, size - got,
                                static_cast<off_t>(pos.nPos) + static_cast<off_t>(got));
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return DecodeBlockRecord(bytes, block, params, entry);
}

bool DecodeBlockRecord(const std::vector<unsigned char>& bytes, CBlock& block,
                       const Consensus::Params& params, const CBlockIndex* entry) {
    try {
        VectorReader reader(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION, bytes);
        reader >> block;
    } catch (const std::exception&) {
        block.SetNull();
        return false;
    }
    return StoredBlockFailure(block, params, entry) == nullptr;
}

namespace {

// The bytes of the block record at data position `pos`, read whole after
// the record's magic and size; errors are logged with `func`'s name, and
// `damage` (when given) says what of an opened file is wrong.
bool ReadBlockRecord(std::vector<uint8_t>& out, const FlatFilePos& pos,
                     const CChainParams::MessageStartBytes& message_start, const char* func,
                     std::string* damage) {
    FlatFilePos start = pos;
    if (start.nPos < BLOCK_RECORD_HEADER_SIZE)
        start.SetNull();
    else
        start.nPos -= BLOCK_RECORD_HEADER_SIZE;
    CAutoFile file(OpenBlockFile(start, true), SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    if (file.IsNull()) {
        return LogErrorReturnFalse("%s: OpenBlockFile failed for %s", func, pos.ToString());
    }
    try {
        CChainParams::MessageStartBytes magic{};
        file >> magic;
        const uint32_t size = ReadLE<uint32_t>(file);
        if (magic != message_start) {
            if (damage) *damage = "its record does not start with the network's magic";
            return LogErrorReturnFalse("%s: Block magic mismatch for %s: %s versus expected %s",
                                       func, pos.ToString(), BytesToHex(magic),
                                       BytesToHex(message_start));
        }
        if (size > MAX_SERIALIZED_SIZE) {
            if (damage) *damage = "its record's size is out of range";
            return LogErrorReturnFalse(
                "%s: Block data is larger than maximum deserialization size for %s: %s versus %s",
                func, pos.ToString(), size, MAX_SERIALIZED_SIZE);
        }
        out.resize(size);
        file.read(out.data(), size);
    } catch (const std::exception& e) {
        if (damage) *damage = "its record is cut short";
        return LogErrorReturnFalse("%s: Read from block file failed: %s for %s", func, e.what(),
                                   pos.ToString());
    }
    return true;
}

}  // namespace

const char* StoredBlockDamage(const CBlock& block, int height, const Consensus::Params& params) {
    bool mutated = false;
    if (block.vtx.empty() || MerkleRootOfBlockTxs(block, &mutated) != block.hashMerkleRoot) {
        return "its transactions do not match its merkle root";
    }
    if (mutated) return "its transactions repeat at the end";
    // Where the witness rules apply a stored block with witness data has
    // its commitment (the contextual checks passed); before, none at all.
    if (height >= params.nSegwitHeight) {
        switch (CheckWitnessCommitment(block)) {
            case WitnessCommitmentCheck::MATCHES:
                break;
            case WitnessCommitmentCheck::ABSENT:
                if (AnyWitnessData(block)) return "it has witness data but no commitment to it";
                break;
            case WitnessCommitmentCheck::BAD_NONCE:
            case WitnessCommitmentCheck::MISMATCH:
                return "its witness data does not match the coinbase's commitment";
        }
    } else if (AnyWitnessData(block)) {
        return "it has witness data before the witness rules apply";
    }
    if (block.mweb_block) {
        const CTransactionRef hogex = block.FindIntegratingTx();
        mw::Hash committed;
        if (!hogex || hogex->vout.empty() ||
            !hogex->vout[0].scriptPubKey.IsHogExAddressScript(&committed) ||
            committed != block.mweb_block->GetHash()) {
            return "its extension block's header does not match the HogEx's commitment";
        }
        if (!block.mweb_block->KernelsMatchHeader()) {
            return "its extension block's kernels do not match that block's header";
        }
    }
    return nullptr;
}

bool ReadBlockFromDisk(CBlock& block, const CBlockIndex* entry, const Consensus::Params& params,
                       std::string* damage) {
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = DataPosOf(*entry);
    }
    return ReadBlockFromDisk(block, entry, pos, params, damage);
}

namespace {

// The buffer a thread reads whole records into, kept from read to read:
// a fresh one would be allocated and faulted in for every block.
std::vector<unsigned char>& RecordReadBuffer() {
    thread_local std::vector<unsigned char> buffer;
    // An outsized record's room is not kept for the life of the thread.
    constexpr size_t KEPT = 8 << 20;
    if (buffer.capacity() > KEPT) std::vector<unsigned char>().swap(buffer);
    return buffer;
}

// The stored block of an entry from its record's bytes: decoded, its proof
// of work (unless the entry checked this header), its hash against the
// entry's and, unless the checked records hold these very bytes, its
// contents against its header (noted when they match). Logs each failure
// as ReadBlockFromDisk.
bool StoredBlockFromRecord(const std::vector<unsigned char>& bytes, CBlock& block,
                           const CBlockIndex* entry, const FlatFilePos& pos,
                           const Consensus::Params& params, std::string* damage) {
    try {
        VectorReader reader(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION, bytes);
        reader >> block;
    } catch (const std::exception& e) {
        block.SetNull();
        if (damage) *damage = StringFormat("it does not decode (%s)", e.what());
        return LogErrorReturnFalse("%s: Deserialize or I/O error - %s at %s", "ReadBlockFromDisk",
                                   e.what(), pos.ToString());
    }
    if (const char* failed = StoredBlockFailure(block, params, entry)) {
        block.SetNull();
        if (damage) {
            *damage = std::strcmp(failed, "header") == 0 ? "its header fails its proof of work"
                                                         : "its signet solution does not verify";
        }
        return LogErrorReturnFalse("ReadBlockFromDisk: Errors in block %s at %s", failed,
                                   pos.ToString());
    }
    const uint256 hash = entry->GetBlockHash();
    if (block.GetHash() != hash) {
        block.SetNull();
        if (damage) *damage = "its header is not the one the block index holds";
        return LogErrorReturnFalse(
            "ReadBlockFromDisk(CBlock&, CBlockIndex*): GetHash() doesn't match index for %s at %s",
            EntryText(*entry), pos.ToString());
    }
    // The header hashes to the entry; what it commits to must still be
    // there, or a changed block would be served (and used) as the sound one.
    const uint64_t fingerprint = CheckedBlockRecords::Fingerprint(bytes);
    if (CheckedStoredBlocks().Holds(hash, pos, fingerprint)) return true;
    if (const char* found = StoredBlockDamage(block, entry->nHeight, params)) {
        if (damage) *damage = found;
        block.SetNull();
        return LogErrorReturnFalse("%s: block %s (height %d) at %s is damaged: %s",
                                   "ReadBlockFromDisk", hash.ToHex(), entry->nHeight,
                                   pos.ToString(), found);
    }
    CheckedStoredBlocks().Note(hash, pos, fingerprint);
    return true;
}

}  // namespace

bool ReadBlockFromDisk(CBlock& block, const CBlockIndex* entry, const FlatFilePos& pos,
                       const Consensus::Params& params, std::string* damage) {
    block.SetNull();
    if (damage) damage->clear();
    std::vector<unsigned char>& bytes = RecordReadBuffer();
    if (!ReadBlockRecord(bytes, pos, ActiveChainParams().MessageStart(), "ReadBlockFromDisk",
                         damage)) {
        return false;
    }
    return StoredBlockFromRecord(bytes, block, entry, pos, params, damage);
}

bool ReadRawBlockFromDisk(std::vector<uint8_t>& out, const FlatFilePos& pos,
                          const CChainParams::MessageStartBytes& message_start) {
    return ReadBlockRecord(out, pos, message_start, "ReadRawBlockFromDisk", nullptr);
}

bool ReadRawBlockByIndex(std::vector<uint8_t>& out, const CBlockIndex* entry,
                         const CChainParams::MessageStartBytes& message_start) {
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = DataPosOf(*entry);
    }
    return ReadRawBlockFromDisk(out, pos, message_start);
}

bool ReadCheckedBlockBytes(std::vector<uint8_t>& out, const CBlockIndex* entry,
                           const CChainParams& chainparams, std::string* damage) {
    if (damage) damage->clear();
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = DataPosOf(*entry);
    }
    if (!ReadBlockRecord(out, pos, chainparams.MessageStart(), "ReadBlockFromDisk", damage)) {
        out.clear();
        return false;
    }
    // Bytes as checked before are that block: nothing to decode.
    if (CheckedStoredBlocks().Holds(entry->GetBlockHash(), pos,
                                    CheckedBlockRecords::Fingerprint(out))) {
        return true;
    }
    CBlock block;
    if (StoredBlockFromRecord(out, block, entry, pos, chainparams.GetConsensus(), damage)) {
        return true;
    }
    out.clear();
    return false;
}

bool UndoRecordStored(const CBlockIndex& entry) {
    return (entry.nStatus & BLOCK_UNDO_STORED) && entry.nFile != -1;
}

BlockFilePositions FilePositionsOf(const CBlockIndex& entry) {
    BlockFilePositions positions;
    positions.data = DataPosOf(entry);
    if (UndoRecordStored(entry)) positions.undo = FlatFilePos(entry.nFile, entry.nUndoPos);
    return positions;
}

namespace {

// Reads the undo record of `entry` from `file`, standing at the record's
// size field, and checks its checksum.
bool ReadUndoRecord(BlockUndoRecord& undo, const CBlockIndex* entry, CAutoFile& file) {
    const char* const func = "UndoReadFromDisk";
    uint256 stored;
    uint256 computed;
    try {
        const uint32_t size = ReadLE<uint32_t>(file);
        UndoChecksumReader hashed(file);
        hashed.Absorb(entry->pprev ? entry->pprev->GetBlockHash() : uint256());
        undo.m_ext_undo.reset();
        hashed >> undo;
        if (SerializedSize(undo.m_tx_undos, BLOCK_RECORD_VERSION) < size) {
            auto ext = std::make_shared<mw::BlockUndo>();
            ext->ReadFromStream(hashed);
            undo.m_ext_undo = std::move(ext);
        }
        computed = hashed.GetHash();
        file >> stored;
    } catch (const std::exception& e) {
        return LogErrorReturnFalse("%s: Deserialize or I/O error - %s", func, e.what());
    }
    if (stored != computed) return LogErrorReturnFalse("%s: Checksum mismatch", func);
    return true;
}

}  // namespace

bool UndoReadFromDisk(BlockUndoRecord& undo, const CBlockIndex* entry, const FlatFilePos& pos) {
    const char* const func = "UndoReadFromDisk";
    if (pos.IsNull()) return LogErrorReturnFalse("%s: no undo data available", func);
    if (pos.nPos < 4) return LogErrorReturnFalse("%s: OpenUndoFile failed", func);
    const FlatFilePos start(pos.nFile, pos.nPos - 4);
    CAutoFile file(OpenUndoFile(start, true), SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    if (file.IsNull()) return LogErrorReturnFalse("%s: OpenUndoFile failed", func);
    return ReadUndoRecord(undo, entry, file);
}

bool UndoReadFromDisk(BlockUndoRecord& undo, const CBlockIndex* entry) {
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = FilePositionsOf(*entry).undo;
    }
    return UndoReadFromDisk(undo, entry, pos);
}

std::string UndoDamage(const BlockUndoRecord& undo, const CBlock& block) {
    if (undo.m_tx_undos.size() + 1 != block.vtx.size()) {
        return StringFormat("it has %u transaction records for %u transactions",
                            undo.m_tx_undos.size(), block.vtx.size());
    }
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        const size_t coins = undo.m_tx_undos[i - 1].m_spent_coins.size();
        if (coins != block.vtx[i]->vin.size()) {
            return StringFormat("its record of transaction %u has %u coins for %u inputs", i, coins,
                                block.vtx[i]->vin.size());
        }
    }
    return {};
}

namespace {

// The undo record's fit with its block, after a read that succeeded.
bool UndoFitsBlock(BlockUndoRecord& undo, const CBlockIndex* entry, const CBlock& block,
                   std::string* damage) {
    std::string found = UndoDamage(undo, block);
    if (found.empty()) return true;
    undo = BlockUndoRecord();
    const bool logged = LogErrorReturnFalse(
        "%s: the undo data of block %s (height %d) does not match the block: %s",
        "UndoReadFromDisk", entry->GetBlockHash().ToHex(), entry->nHeight, found);
    if (damage) *damage = std::move(found);
    return logged;
}

}  // namespace

bool UndoReadFromDisk(BlockUndoRecord& undo, const CBlockIndex* entry, const CBlock& block,
                      std::string* damage) {
    if (damage) damage->clear();
    return UndoReadFromDisk(undo, entry) && UndoFitsBlock(undo, entry, block, damage);
}

KeptUndoFile::KeptUndoFile() = default;
KeptUndoFile::~KeptUndoFile() = default;

bool KeptUndoFile::Read(BlockUndoRecord& undo, const CBlockIndex* entry, const CBlock& block,
                        const FlatFilePos& undo_pos, std::string* damage) {
    if (damage) damage->clear();
    return ReadRecord(undo, entry, undo_pos) && UndoFitsBlock(undo, entry, block, damage);
}

bool KeptUndoFile::ReadRecord(BlockUndoRecord& undo, const CBlockIndex* entry,
                              const FlatFilePos& undo_pos) {
    LOCK(m_mutex);
    if (undo_pos.IsNull() || undo_pos.nPos < 4) return UndoReadFromDisk(undo, entry, undo_pos);
    const FlatFilePos pos(undo_pos.nFile, undo_pos.nPos - 4);
    if (m_file && m_file_number == pos.nFile) {
        // The stream may hold bytes read ahead of the last record: the zeros
        // the file was extended with, where a later record now stands. A
        // flush drops them, so the seek reads the file as it is now.
        if (std::fflush(m_file->Get()) != 0 ||
            std::fseek(m_file->Get(), static_cast<long>(pos.nPos), SEEK_SET) != 0) {
            m_file.reset();
        }
    } else {
        m_file.reset();
    }
    if (!m_file) {
        auto file = std::make_unique<CAutoFile>(OpenUndoFile(pos, true), SERIALIZE_TYPE_DISK,
                                                BLOCK_RECORD_VERSION);
        if (file->IsNull()) return UndoReadFromDisk(undo, entry, undo_pos);
        m_file = std::move(file);
        m_file_number = pos.nFile;
    }
    if (ReadUndoRecord(undo, entry, *m_file)) return true;
    // A record that does not read back through the kept handle is read as a
    // fresh open would read it, which decides.
    m_file.reset();
    return UndoReadFromDisk(undo, entry, undo_pos);
}

DisconnectOutcome RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& outpoint) {
    const bool unclean = view.HaveCoin(OutputRef(outpoint));
    if (undo.nHeight == 0) {
        // Written without height and coinbase flag: another output of the
        // same transaction still carries them.
        const Coin& alternate = view.CoinOfTxid(outpoint.hash);
        if (alternate.IsSpent()) return DisconnectOutcome::Failed;
        undo.nHeight = alternate.nHeight;
        undo.fCoinBase = alternate.fCoinBase;
    }
    view.PutCoin(outpoint, std::move(undo), unclean);
    return unclean ? DisconnectOutcome::Unclean : DisconnectOutcome::Clean;
}

DisconnectOutcome DisconnectBlock(const CBlock& block, const CBlockIndex* entry,
                                  CCoinsViewCache& view) {
    BlockUndoRecord undo;
    if (!UndoReadFromDisk(undo, entry)) {
        LogErrorReturnFalse("DisconnectBlock(): failure reading undo data");
        return DisconnectOutcome::Failed;
    }
    if (undo.m_tx_undos.size() + 1 != block.vtx.size()) {
        LogErrorReturnFalse("DisconnectBlock(): block and undo data inconsistent");
        return DisconnectOutcome::Failed;
    }

    bool clean = true;
    for (size_t i = block.vtx.size(); i-- > 0;) {
        const CTransaction& tx = *block.vtx[i];
        const uint256& txid = tx.GetHash();
        const bool coinbase = tx.IsCoinBase();
        for (size_t o = 0; o < tx.vout.size(); ++o) {
            const CTxOut& out = tx.vout[o];
            if (IsUnspendableScript(out.scriptPubKey)) continue;
            Coin coin;
            const bool had = view.TakeCoin(COutPoint(txid, static_cast<uint32_t>(o)), &coin);
            if (!had || coin.out != out || coin.nHeight != static_cast<uint32_t>(entry->nHeight) ||
                coin.IsCoinBase() != coinbase) {
                clean = false;
            }
        }
        if (i == 0) continue;
        TxUndoRecord& tx_undo = undo.m_tx_undos[i - 1];
        if (tx_undo.m_spent_coins.size() != tx.vin.size()) {
            LogErrorReturnFalse("DisconnectBlock(): transaction and undo data inconsistent");
            return DisconnectOutcome::Failed;
        }
        for (size_t j = tx.vin.size(); j-- > 0;) {
            const DisconnectOutcome restored =
                RestoreSpentCoin(std::move(tx_undo.m_spent_coins[j]), view, tx.vin[j].prevout);
            if (restored == DisconnectOutcome::Failed) return DisconnectOutcome::Failed;
            if (restored == DisconnectOutcome::Unclean) clean = false;
        }
    }

    if (undo.m_ext_undo) {
        try {
            view.MwebCache()->UndoBlock(undo.m_ext_undo);
        } catch (const std::exception& e) {
            LogErrorReturnFalse("DisconnectBlock(): Failed to disconnect MWEB block");
            return DisconnectOutcome::Failed;
        }
    }

    view.SetBestBlock(entry->pprev ? entry->pprev->GetBlockHash() : uint256());
    return clean ? DisconnectOutcome::Clean : DisconnectOutcome::Unclean;
}

const TransactionIndexReader* g_transaction_index_reader GUARDED_BY(cs_main) = nullptr;

CTransactionRef LookupTransaction(const CBlockIndex* entry, const CTxMemPool* pool,
                                  const uint256& txid, const Consensus::Params& params,
                                  uint256& block_hash) {
    LOCK(cs_main);
    if (entry) {
        CBlock block;
        if (!ReadBlockFromDisk(block, entry, params)) return nullptr;
        for (const CTransactionRef& tx : block.vtx) {
            if (tx->GetHash() == txid) {
                block_hash = entry->GetBlockHash();
                return tx;
            }
        }
        return nullptr;
    }
    if (pool) {
        if (CTransactionRef tx = pool->GetTx(txid)) return tx;
    }
    if (g_transaction_index_reader) {
        CTransactionRef tx;
        if (g_transaction_index_reader->FindTx(txid, block_hash, tx)) return tx;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Flushing and pruning

namespace {

// The last write of block files and index, and the last full coins flush,
// in mockable microseconds; 0 until the first flush.
int64_t g_last_index_write_micros = 0;
int64_t g_last_coins_flush_micros = 0;

// A store's failure stops the node: the user sees the store's error (which
// names its directory), not only the pointer to the log.
bool FlushFailed(BlockCheckState& state, const std::runtime_error& e) {
    return ShutdownOnFatalError(state, std::string("System error while flushing: ") + e.what(),
                                TranslateAndFormat("System error while flushing: %s", e.what()));
}

void LogFlushFailure(const char* func, const BlockCheckState& state) {
    LogPrintf("%s: failed to flush state (%s)\n", func, state.ToString());
}

}  // namespace

uint64_t BlockFilesDiskUsage() {
    LOCK(g_last_block_file_mutex);
    uint64_t total = 0;
    for (const CBlockFileInfo& info : g_block_file_infos) {
        total += info.nBlockBytes + info.nUndoBytes;
    }
    return total;
}

std::vector<CBlockFileInfo> BlockFileRecords() {
    LOCK(g_last_block_file_mutex);
    return g_block_file_infos;
}

std::string BlockFilesHoldingHeights(const std::vector<CBlockFileInfo>& records, int low,
                                     int high) {
    std::string names;
    for (size_t file = 0; file < records.size(); ++file) {
        const CBlockFileInfo& info = records[file];
        if (info.nBlockCount == 0 || static_cast<int64_t>(info.nFirstHeight) > high ||
            static_cast<int64_t>(info.nLastHeight) < low) {
            continue;
        }
        if (!names.empty()) names += ", ";
        names += StringFormat("blk%05u.dat", static_cast<unsigned>(file));
    }
    return names;
}

bool CommitUndoFile(int file, bool finalize) {
    LOCK(g_last_block_file_mutex);
    EnsureFileRecord(file);
    const FlatFilePos pos(file, g_block_file_infos[file].nUndoBytes);
    const FlatFileSet undo = UndoFileSequence(GetBlocksDirectory());
    if (finalize ? !undo.Flush(pos, true) : !StoredUndoSyncs().Commit(undo, pos)) {
        return ShutdownOnFatalError(
            "Flushing undo file to disk failed. This is likely the result of an I/O error.");
    }
    if (finalize) g_older_undo_files.erase(file);
    return true;
}

namespace {

// Leaving a full block file cuts it to its used size and syncs it: up to
// 128 MiB the disk may not have yet, too long to wait for under cs_main. No
// block is written to a left file again, so a thread of its own finishes
// it, and committing the current file waits for that first: whoever makes
// the current file durable before naming its blocks gets the left ones too.
FlatFileFinisher& LeftBlockFiles() {
    static FlatFileFinisher finisher("blockfiles");
    return finisher;
}

}  // namespace

bool CommitLastBlockFile(bool finalize, bool finalize_undo) {
    LOCK(g_last_block_file_mutex);
    EnsureFileRecord(g_last_block_file);
    const FlatFilePos pos(g_last_block_file, g_block_file_infos[g_last_block_file].nBlockBytes);
    const FlatFileSet blocks = BlockFileSequence(GetBlocksDirectory());
    bool committed;
    if (finalize) {
        FILE* file = blocks.Open(FlatFilePos(pos.nFile, 0));
        committed = file != nullptr ||
                    LogErrorReturnFalse("%s: failed to open file %d", "Flush", pos.nFile);
        if (committed) LeftBlockFiles().Finish(file, pos);
    } else {
        committed = LeftBlockFiles().Wait() && StoredBlockSyncs().Commit(blocks, pos);
    }
    if (!committed) {
        return ShutdownOnFatalError(
            "Flushing block file to disk failed. This is likely the result of an I/O error.");
    }
    // A finished file's undo data may still grow: it is closed later, by
    // the connection of its highest block, and committed with the current
    // file until then.
    if (finalize && !finalize_undo) {
        if (g_block_file_infos[g_last_block_file].nUndoBytes != 0) {
            g_older_undo_files.insert(g_last_block_file);
        }
        return true;
    }
    if (!finalize) {
        while (!g_older_undo_files.empty()) {
            if (!CommitUndoFile(*g_older_undo_files.begin(), false)) return false;
            g_older_undo_files.erase(g_older_undo_files.begin());
        }
    }
    return CommitUndoFile(g_last_block_file, finalize_undo);
}

void UnlinkPrunedFiles(const std::set<int>& files) {
    g_undo_write_file.Forget();
    g_block_write_file.Forget();
    StoredBlockSyncs().Forget();
    StoredUndoSyncs().Forget();
    const fs::path& dir = GetBlocksDirectory();
    for (const int file : files) {
        g_older_undo_files.erase(file);
        const FlatFilePos pos(file, 0);
        RemoveFileIfPresent(BlockFileSequence(dir).FileName(pos));
        RemoveFileIfPresent(UndoFileSequence(dir).FileName(pos));
        LogPrintf("Prune: %s deleted blk/rev (%05u)\n", "UnlinkPrunedFiles",
                  static_cast<unsigned>(file));
    }
}

void StopBlockStorageThreads() {
    LeftBlockFiles().Stop();
    StoredBlockSyncs().Stop();
    StoredUndoSyncs().Stop();
}

void ResetBlockStorageState() {
    // A reset leaves no helper thread behind, as at start: a process forked
    // afterwards has no copy of such a thread and would wait for it forever.
    StopBlockStorageThreads();
    CheckedStoredBlocks().Clear();
    g_undo_write_file.Forget();
    g_block_write_file.Forget();
    StoredBlockSyncs().Forget();
    StoredUndoSyncs().Forget();
    LOCK2(cs_main, g_last_block_file_mutex);
    LeftBlockFiles().Forget();
    g_block_file_infos.clear();
    g_last_block_file = 0;
    g_dirty_file_infos.clear();
    g_dirty_block_index.clear();
    g_older_undo_files.clear();
    ForgetConnectionChanges();
    g_index_sync_owed = false;
    fHavePruned = false;
    g_prune_check_pending = false;
    g_last_index_write_micros = 0;
    g_last_coins_flush_micros = 0;
}

void BlockManager::PruneBlockFile(int file) {
    LOCK(g_last_block_file_mutex);
    for (auto& [hash, entry] : m_block_index) {
        if (entry.nFile != file) continue;
        if (!(entry.nStatus & (BLOCK_HAVE_DATA | BLOCK_UNDO_STORED))) continue;
        entry.nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA | BLOCK_UNDO_STORED);
        entry.nFile = 0;
        entry.nDataPos = 0;
        entry.nUndoPos = 0;
        g_dirty_block_index.insert(&entry);
        for (auto it = m_blocks_unlinked.begin(); it != m_blocks_unlinked.end();) {
            it = it->second == &entry ? m_blocks_unlinked.erase(it) : std::next(it);
        }
    }
    EnsureFileRecord(file);
    g_block_file_infos[file].SetNull();
    g_dirty_file_infos.insert(file);
}

void BlockManager::SelectFilesToPrune(std::set<int>& files, uint64_t prune_after_height,
                                      int tip_height, bool in_initial_download) {
    LOCK(g_last_block_file_mutex);
    if (tip_height < 0 || g_prune_target_bytes == 0) return;
    if (static_cast<uint64_t>(tip_height) <= prune_after_height) return;

    const int limit = tip_height - BLOCKS_KEPT_BELOW_TIP;
    uint64_t usage = BlockFilesDiskUsage();
    uint64_t buffer = PRUNE_BUFFER_BYTES;
    const uint64_t target = g_prune_target_bytes;
    int count = 0;
    if (usage + buffer >= target) {
        // Downloading fills files fast: leave more room.
        if (in_initial_download) buffer += target / 10;
        for (int file = 0; file < g_last_block_file; ++file) {
            const CBlockFileInfo& info = g_block_file_infos[file];
            if (info.nBlockBytes == 0) continue;
            if (usage + buffer < target) break;
            // A negative limit (a network pruning below 288 blocks) keeps all.
            if (limit < 0 || info.nLastHeight > static_cast<uint32_t>(limit)) continue;
            const uint64_t bytes = info.nBlockBytes + info.nUndoBytes;
            PruneBlockFile(file);
            files.insert(file);
            usage -= bytes;
            ++count;
        }
    }
    LogPrint(LogCategory::PRUNE,
             "Prune: target=%dMiB actual=%dMiB diff=%dMiB max_prune_height=%d removed %d blk/rev "
             "pairs\n",
             target / 1024 / 1024, usage / 1024 / 1024,
             (static_cast<int64_t>(target) - static_cast<int64_t>(usage)) / 1024 / 1024, limit,
             count);
}

void BlockManager::SelectFilesToPruneManual(std::set<int>& files, int manual_height,
                                            int tip_height) {
    assert(fPruneMode && manual_height > 0);
    LOCK(g_last_block_file_mutex);
    if (tip_height < 0) return;
    const int limit = std::min(manual_height, tip_height - BLOCKS_KEPT_BELOW_TIP);
    int count = 0;
    for (int file = 0; file < g_last_block_file; ++file) {
        const CBlockFileInfo& info = g_block_file_infos[file];
        if (info.nBlockBytes == 0 || limit < 0 || info.nLastHeight > static_cast<uint32_t>(limit)) {
            continue;
        }
        PruneBlockFile(file);
        files.insert(file);
        ++count;
    }
    LogPrintf("Prune (Manual): prune_height=%d removed %d blk/rev pairs\n", limit, count);
}

CoinsCacheLoad Chainstate::CoinsCacheLoadState(const CTxMemPool* pool, int64_t coins_limit,
                                               int64_t pool_limit) const {
    const int64_t pool_usage = pool ? static_cast<int64_t>(pool->EstimateMemoryUsage()) : 0;
    return CoinsCacheLoadOf(static_cast<int64_t>(m_coins_views->m_cacheview->MemoryUsage()),
                            coins_limit, pool_limit - pool_usage);
}

CoinsCacheLoad CoinsCacheLoadOf(int64_t usage, int64_t coins_limit, int64_t pool_spare) {
    const int64_t total = coins_limit + std::max<int64_t>(pool_spare, 0);
    if (usage > total) {
        LogPrintf("Cache size (%s) exceeds total space (%s)\n", usage, total);
        return CoinsCacheLoad::Critical;
    }
    if (usage > std::max(9 * total / 10, total - 10 * 1024 * 1024)) return CoinsCacheLoad::Large;
    return CoinsCacheLoad::Normal;
}

CoinsCacheLoad Chainstate::CoinsCacheLoadState() const {
    const int64_t pool_limit =
        gArgs.GetIntegerArg("-maxmempool", DEFAULT_MAX_MEMPOOL_SIZE) * 1000000;
    return CoinsCacheLoadState(&m_pool, static_cast<int64_t>(m_coinstip_cache_bytes), pool_limit);
}

bool Chainstate::WriteBlockIndexToDisk(BlockCheckState& state, bool durable) {
    // The index must not name data that is not on disk. Every block and
    // undo record is handed to the kernel by one write when it is stored,
    // so the kernel holds those bytes already; only the sync is left, of
    // the current files and of the older undo files that took records
    // since. The write that skips it comes once per block: it is neither
    // checked against the free space (the block files were) nor timed.
    std::optional<LogTimer<std::chrono::milliseconds>> timer;
    if (durable) {
        if (!HasEnoughDiskSpace(GetBlocksDirectory(), 0)) {
            return ShutdownOnFatalError(state, "Disk space is too low!",
                                        _("Disk space is too low!"));
        }
        {
            LogTimer<std::chrono::milliseconds> commit_timer(
                "FlushStateToDisk", "write block and undo data to disk", LogCategory::BENCH);
            if (!CommitLastBlockFile(false, false)) {
                return state.Error("Flushing block or undo file to disk failed");
            }
        }
        timer.emplace("FlushStateToDisk", "write block index to disk", LogCategory::BENCH);
    }
    std::vector<std::pair<int, const CBlockFileInfo*>> file_infos;
    for (const int file : g_dirty_file_infos) {
        EnsureFileRecord(file);
        file_infos.emplace_back(file, &g_block_file_infos[file]);
    }
    const std::vector<const CBlockIndex*> entries(g_dirty_block_index.begin(),
                                                  g_dirty_block_index.end());
    assert(g_block_tree_db != nullptr);
    if (!g_block_tree_db->WriteBlockIndexBatch(file_infos, g_last_block_file, entries, durable)) {
        return ShutdownOnFatalError(state, "Failed to write to block index database");
    }
    // Only a committed batch makes the marks stale.
    g_dirty_file_infos.clear();
    g_dirty_block_index.clear();
    ForgetConnectionChanges();
    if (durable) {
        g_index_sync_owed = false;
    } else if (!entries.empty() || !file_infos.empty()) {
        g_index_sync_owed = true;
    }
    return true;
}

bool Chainstate::WriteConnectedBlocks(BlockCheckState& state, bool durable) {
    // The write leaves the tip's coins untouched: the next received block
    // gets them now when already parsed, else from its reader as soon as it
    // is (GiveCoinsFromWrittenTip), and its signatures are checked ahead
    // meanwhile. The readers look only once this thread's give is done.
    const CBlockIndex* const tip = g_use_script_check_queue ? m_chain.Tip() : nullptr;
    if (tip != nullptr) GiveCoinsToReceivedAhead(*tip, nullptr);
    struct WrittenTip {
        Chainstate& chainstate;
        WrittenTip(Chainstate& owner, const CBlockIndex* written) : chainstate(owner) {
            chainstate.SetWrittenTip(written);
        }
        ~WrittenTip() { chainstate.SetWrittenTip(nullptr); }
    } const written_tip(*this, tip);
    try {
        LOCK(g_last_block_file_mutex);
        if (OnlyConnectionChangesUnwritten()) return true;
        if (!WriteBlockIndexToDisk(state, durable)) return false;
    } catch (const std::runtime_error& e) {
        return FlushFailed(state, e);
    }
    return true;
}

bool Chainstate::FlushStateToDisk(const CChainParams& chainparams, BlockCheckState& state,
                                  FlushMode mode, int nManualPruneHeight) {
    LOCK(cs_main);
    assert(this->CanFlushToDisk());
    CCoinsViewCache& coins = CoinsTip();
    const size_t coin_count = coins.CachedCoinCount();
    const size_t usage = coins.MemoryUsage();
    const CoinsCacheLoad load = CoinsCacheLoadState();
    bool coins_written = false;
    try {
        LOCK(g_last_block_file_mutex);
        std::set<int> pruned;
        bool prune_flush = false;
        if (fPruneMode && !g_reindexing && (g_prune_check_pending || nManualPruneHeight > 0)) {
            if (nManualPruneHeight > 0) {
                LogTimer<std::chrono::milliseconds> timer(
                    "FlushStateToDisk", "find files to prune (manual)", LogCategory::BENCH);
                m_blockman.SelectFilesToPruneManual(pruned, nManualPruneHeight, m_chain.Height());
            } else {
                LogTimer<std::chrono::milliseconds> timer("FlushStateToDisk", "find files to prune",
                                                          LogCategory::BENCH);
                m_blockman.SelectFilesToPrune(pruned, chainparams.PruneStartHeight(),
                                              m_chain.Height(), InInitialBlockDownload());
                g_prune_check_pending = false;
            }
            if (!pruned.empty()) {
                prune_flush = true;
                if (!fHavePruned) {
                    g_block_tree_db->WriteNamedFlag("prunedblockfiles", true);
                    fHavePruned = true;
                }
            }
        }

        const int64_t now = MockableTimeMicros();
        if (g_last_index_write_micros == 0) g_last_index_write_micros = now;
        if (g_last_coins_flush_micros == 0) g_last_coins_flush_micros = now;
        const bool periodic = mode == FlushMode::Periodic;
        const bool cache_large = periodic && load >= CoinsCacheLoad::Large;
        const bool cache_critical = mode == FlushMode::IfNeeded && load >= CoinsCacheLoad::Critical;
        const bool periodic_write =
            periodic && now > g_last_index_write_micros + INDEX_WRITE_INTERVAL_MICROS;
        const bool periodic_flush =
            periodic && now > g_last_coins_flush_micros + COINS_FLUSH_INTERVAL_MICROS;
        const bool full_flush = mode == FlushMode::Always || cache_large || cache_critical ||
                                periodic_flush || prune_flush;

        if (full_flush || periodic_write) {
            if (!WriteBlockIndexToDisk(state)) return false;
            g_last_index_write_micros = now;
        }

        if (full_flush && !coins.GetBestBlock().IsNull()) {
            LogTimer<std::chrono::seconds> timer(
                "FlushStateToDisk", StringFormat("write coins cache to disk (%d coins, %.2fkB)",
                                                 coin_count, static_cast<double>(usage / 1000)));
            if (!HasEnoughDiskSpace(GetDataDirectory(), COINS_DISK_BYTES_PER_COIN * coin_count)) {
                return ShutdownOnFatalError(state, "Disk space is too low!",
                                            _("Disk space is too low!"));
            }
            if (!coins.WriteToParent()) {
                return ShutdownOnFatalError(state, "Failed to write to coin database");
            }
            g_last_coins_flush_micros = now;
            coins_written = true;
        }

        // Deleted only once no committed coins can need a replay from them.
        if (prune_flush) {
            LogTimer<std::chrono::milliseconds> timer("FlushStateToDisk", "unlink pruned files",
                                                      LogCategory::BENCH);
            UnlinkPrunedFiles(pruned);
        }
    } catch (const std::runtime_error& e) {
        return FlushFailed(state, e);
    }
    if (coins_written) GlobalMainSignals().ChainStateFlushed(m_chain.MakeLocator());
    return true;
}

void Chainstate::ForceFlushStateToDisk() {
    BlockCheckState state;
    if (!FlushStateToDisk(ActiveChainParams(), state, FlushMode::Always)) {
        LogFlushFailure("ForceFlushStateToDisk", state);
    }
}

void Chainstate::PruneAndFlush() {
    BlockCheckState state;
    {
        LOCK(cs_main);
        g_prune_check_pending = true;
    }
    if (!FlushStateToDisk(ActiveChainParams(), state, FlushMode::None)) {
        LogFlushFailure("PruneAndFlush", state);
    }
}

void PruneBlockFilesManual(int height) {
    BlockCheckState state;
    if (!GetActiveChainstate().FlushStateToDisk(ActiveChainParams(), state, FlushMode::None,
                                                height)) {
        LogFlushFailure("PruneBlockFilesManual", state);
    }
}

bool Chainstate::SetCoinsCacheSizes(size_t coinstip_bytes, size_t coinsdb_bytes) {
    if (coinstip_bytes == m_coinstip_cache_bytes && coinsdb_bytes == m_coinsdb_cache_bytes) {
        return true;
    }
    const size_t old_coinstip_bytes = m_coinstip_cache_bytes;
    m_coinstip_cache_bytes = coinstip_bytes;
    m_coinsdb_cache_bytes = coinsdb_bytes;
    // A read ahead may be looking outputs up in the store being reopened.
    StopReadAhead();
    CoinsDB().ResizeCache(coinsdb_bytes);
    LogPrintf("[%s] resized coinsdb cache to %.1f MiB\n", ToString(),
              coinsdb_bytes * (1.0 / 1024 / 1024));
    LogPrintf("[%s] resized coinstip cache to %.1f MiB\n", ToString(),
              coinstip_bytes * (1.0 / 1024 / 1024));
    BlockCheckState state;
    if (coinstip_bytes > old_coinstip_bytes) {
        return FlushStateToDisk(ActiveChainParams(), state, FlushMode::IfNeeded);
    }
    const bool flushed = FlushStateToDisk(ActiveChainParams(), state, FlushMode::Always);
    // A failed flush, or one without a best block to write the coins under,
    // leaves them in the cache: only an emptied cache gives up its storage.
    if (CoinsTip().CachedCoinCount() == 0) CoinsTip().ResetCacheMemory();
    return flushed;
}

void ChainstateManager::RebalanceCoinsCaches() {
    Chainstate* ibd = m_ibd_chainstate.get();
    Chainstate* snapshot = m_snapshot_based_chainstate.get();
    const auto tip_budget = static_cast<size_t>(m_coinstip_cache_budget);
    const auto db_budget = static_cast<size_t>(m_coinsdb_cache_budget);
    if (ibd && !snapshot) {
        LogPrintf("[snapshot] allocating all cache to the IBD chainstate\n");
        ibd->SetCoinsCacheSizes(tip_budget, db_budget);
    } else if (snapshot && !ibd) {
        LogPrintf("[snapshot] allocating all cache to the snapshot chainstate\n");
        snapshot->SetCoinsCacheSizes(tip_budget, db_budget);
    } else if (ibd && snapshot) {
        const bool snapshot_downloading = snapshot->InInitialBlockDownload();
        Chainstate* large = snapshot_downloading ? snapshot : ibd;
        Chainstate* small = snapshot_downloading ? ibd : snapshot;
        const auto share = [](size_t budget, double part) {
            return static_cast<size_t>(static_cast<double>(budget) * part);
        };
        // Shrink first, so the two never hold more than the budget.
        small->SetCoinsCacheSizes(share(tip_budget, 0.05), share(db_budget, 0.05));
        large->SetCoinsCacheSizes(share(tip_budget, 0.95), share(db_budget, 0.95));
    }
}

// ---------------------------------------------------------------------------
// Block-index loading and consistency

namespace {

// A stored entry as loaded, waiting for its parent. The parent's hash
// waits in the entry itself, in nChainWork, which the derivation by height
// overwrites once it has read it (ParkParentHash): the list then stays small
// enough that writing it, sorting it and reading it back cost little, and
// the derivation finds the hash in the entry it touches anyway.
struct LoadedEntry {
    CBlockIndex* entry;
    int32_t height;
};
static_assert(std::is_trivially_copyable_v<LoadedEntry>);

void ParkParentHash(CBlockIndex& entry, const uint256& parent_hash) {
    entry.nChainWork = HashToArith256(parent_hash);
}
uint256 ParkedParentHash(const CBlockIndex& entry) { return ArithToHash256(entry.nChainWork); }

// Items in memory straight from the system (see AllocateChunk): a million
// of them are written once and read in another order, where small pages
// would cost a translation miss at nearly every read.
template <typename T>
class LoadedList {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit LoadedList(size_t capacity = 0) { Reserve(capacity); }
    ~LoadedList() { FreeChunk(m_data, m_capacity * sizeof(T)); }
    LoadedList(const LoadedList&) = delete;
    LoadedList& operator=(const LoadedList&) = delete;

    void Reserve(size_t capacity) {
        if (capacity <= m_capacity) return;
        auto* data = static_cast<T*>(AllocateChunk(capacity * sizeof(T)));
        if (m_size > 0) std::memcpy(static_cast<void*>(data), m_data, m_size * sizeof(T));
        FreeChunk(m_data, m_capacity * sizeof(T));
        m_data = data;
        m_capacity = capacity;
    }
    void push_back(const T& item) {
        if (m_size == m_capacity) Reserve(std::max<size_t>(1024, m_capacity * 2));
        new (m_data + m_size++) T(item);
    }
    // `size` items, those past the current size to be written before they
    // are read.
    void SetSize(size_t size) {
        Reserve(size);
        m_size = size;
    }

    size_t size() const { return m_size; }
    T& operator[](size_t at) { return m_data[at]; }
    const T& operator[](size_t at) const { return m_data[at]; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_size; }
    // The memory held, for backing it ahead.
    std::pair<void*, size_t> Memory() { return {m_data, m_capacity * sizeof(T)}; }

private:
    T* m_data{nullptr};
    size_t m_size{0};
    size_t m_capacity{0};
};

// Runs work(part, parts, sync) for every part < parts, where parts is at
// most `wanted` and at least 1: part 0 on the calling thread, each other on
// a thread of its own (fewer parts where threads cannot be had). sync()
// returns once every part has called it as often. Returns when all parts
// are done. `work` must not throw and every part must call sync() equally
// often.
template <typename Work>
void RunInParts(size_t wanted, const Work& work) {
    std::optional<std::barrier<>> barrier;
    std::atomic<size_t> parts{0};  // 0 until every thread is made
    const auto run = [&](size_t part) {
        parts.wait(0);
        work(part, parts.load(), [&] { barrier->arrive_and_wait(); });
    };
    std::vector<std::thread> threads;
    threads.reserve(wanted);
    for (size_t part = 1; part < wanted; ++part) {
        try {
            threads.emplace_back(run, part);
        } catch (const std::exception&) {
            break;
        }
    }
    barrier.emplace(static_cast<std::ptrdiff_t>(threads.size() + 1));
    parts.store(threads.size() + 1);
    parts.notify_all();
    run(0);
    for (std::thread& thread : threads) thread.join();
}

// The lowest and the highest height of the loaded entries, 0 included.
struct HeightBounds {
    int64_t lowest = 0;
    int64_t highest = 0;

    void Add(int64_t height) {
        lowest = std::min(lowest, height);
        highest = std::max(highest, height);
    }
};

// The entries of `loaded` (within `bounds`) by height into `by_height`,
// equal heights in key order. Heights are dense in any real index, so a
// counting sort serves (each entry is written once, to its place: the pass
// that derives them then reads them in turn); damaged ones fall back to a
// comparison sort. The counting passes jump over memory at nearly every
// entry while the loading thread waits, so they run on a few threads, each
// over a range of heights of its own: each reads the whole list in order
// (which keeps equal heights in key order) and counts and places only the
// entries of its range, so its counts and its places stay within a slice of
// memory small enough for its core's cache. Throws std::bad_alloc.
void SortByHeight(const LoadedList<LoadedEntry>& loaded, const HeightBounds& bounds,
                  LoadedList<CBlockIndex*>& by_height) {
    by_height.SetSize(loaded.size());
    const size_t count = loaded.size();
    if (count == 0) return;
    if (bounds.lowest < 0 || bounds.highest > 2 * static_cast<int64_t>(count) + 1024) {
        std::vector<uint32_t> order(count);
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            return loaded[a].height < loaded[b].height;
        });
        for (size_t i = 0; i < order.size(); ++i) by_height[i] = loaded[order[i]].entry;
        return;
    }
    // Fewer entries a range would not repay the thread; at start-up the
    // cores are free.
    constexpr size_t RANGE_ENTRIES = 1 << 12;
    const unsigned int cores = std::thread::hardware_concurrency();
    const size_t wanted = std::clamp<size_t>(count / RANGE_ENTRIES, 1,
                                             std::clamp(cores > 2 ? cores - 1 : 1u, 1u, 6u));
    const size_t heights = static_cast<size_t>(bounds.highest) + 1;
    // First the entries of each height, then where the next one goes.
    std::vector<uint32_t> next(heights, 0);
    std::vector<uint32_t> range_entries(wanted, 0);
    RunInParts(wanted, [&](size_t part, size_t parts, const auto& sync) {
        const uint32_t lowest = static_cast<uint32_t>(heights * part / parts);
        const uint32_t span = static_cast<uint32_t>(heights * (part + 1) / parts) - lowest;
        uint32_t* const slice = next.data() + lowest;
        // Unsigned, so that one comparison tells whether a height is in range.
        for (const LoadedEntry& item : loaded) {
            const uint32_t at = static_cast<uint32_t>(item.height) - lowest;
            if (at < span) ++slice[at];
        }
        uint32_t entries = 0;
        for (uint32_t at = 0; at < span; ++at) {
            const uint32_t here = slice[at];
            slice[at] = entries;
            entries += here;
        }
        range_entries[part] = entries;
        sync();
        uint32_t first = 0;
        for (size_t before = 0; before < part; ++before) first += range_entries[before];
        CBlockIndex** const places = &by_height[0] + first;
        for (const LoadedEntry& item : loaded) {
            const uint32_t at = static_cast<uint32_t>(item.height) - lowest;
            if (at < span) places[slice[at]++] = item.entry;
        }
    });
}

// The stored entries as PlaceStoredEntries leaves them: either linked and
// sorted by height (`sorted`), or, the common case, made and filled but
// not linked yet, with `by_height` the loaded entries in height order, each
// with its parent's hash parked (then `sorted` is empty).
struct PlacedEntries {
    LoadedList<CBlockIndex*> by_height;
    std::vector<CBlockIndex*> sorted;
    bool linked = false;

    size_t size() const { return linked ? sorted.size() : by_height.size(); }
};

// What LoadBlockIndexGuts does, in fewer steps: each record's entry is made
// and filled in key order; the parents are linked later, in height order,
// where in a chain a record's parent is the record before it, so most
// entries need no second lookup (LoadIndexEntries does that as it derives
// the entries). When a hash is met twice (a duplicate record, an index that
// was not empty) the parents are linked here in key order and every entry is
// sorted by (height, address), as a key-order load would leave them. So are
// they when a record has no target (bits 0): its entry counts as never
// stored, and a child derived before it must read the chain work it had
// before the load, which the parked hash would stand in for.
// Returns: as LoadBlockIndexGuts.
bool PlaceStoredEntries(BlockManager& blockman, CBlockTreeDB& db, PlacedEntries& placed)
    REQUIRES(cs_main) {
    BlockManager::BlockMap& index = blockman.m_block_index;
    bool met_twice = !index.empty();
    bool no_target = false;
    // The chain work of the entries already there, which parking overwrites.
    std::vector<std::pair<CBlockIndex*, arith_uint256>> work_before;
    for (auto& [hash, entry] : index) work_before.emplace_back(&entry, entry.nChainWork);
    // Some 120 bytes a record on disk; a wrong guess only costs a rehash.
    const size_t expected =
        db.EstimateSize(uint8_t{DB_BLOCK_INDEX}, uint8_t{DB_BLOCK_INDEX + 1}) / 120;
    index.reserve(index.size() + expected);
    LoadedList<LoadedEntry> loaded(expected);
    HeightBounds heights;
    placed.by_height.Reserve(expected);
    // The system backs the new entries' storage, and the list of loaded
    // entries, on threads of their own while the records are read, ahead of
    // the loading thread, which then takes no page faults for them; the
    // blocks go in the order the loop reaches them. The threads stop when
    // the walk is over (storage the estimate overshot stays unbacked).
    std::vector<std::pair<void*, size_t>> ahead;
    {
        const std::vector<void*> storage = index.Storage();
        constexpr size_t BLOCK = BlockMap::STORAGE_CHUNK_BYTES;
        const auto [list_memory, list_bytes] = loaded.Memory();
        const size_t list_blocks = (list_bytes + BLOCK - 1) / BLOCK;
        char* const list = static_cast<char*>(list_memory);
        size_t chunk = 0;
        size_t block = 0;
        while (chunk < storage.size() || block < list_blocks) {
            // The one due first: chunk / storage.size() against block / list_blocks.
            if (block == list_blocks ||
                (chunk < storage.size() && chunk * list_blocks <= block * storage.size())) {
                ahead.emplace_back(storage[chunk++], BLOCK);
            } else {
                const size_t at = block++ * BLOCK;
                ahead.emplace_back(list + at, std::min(BLOCK, list_bytes - at));
            }
        }
        // Written once the walk is over.
        const auto [sorted, sorted_bytes] = placed.by_height.Memory();
        for (size_t at = 0; at < sorted_bytes; at += BLOCK) {
            ahead.emplace_back(static_cast<char*>(sorted) + at, std::min(BLOCK, sorted_bytes - at));
        }
    }
    // The first touch of fresh memory is slow enough that several threads
    // are needed to stay ahead of the loop; at start-up the cores are free.
    // They begin with the first records, once the readers' threads are made.
    const unsigned int cores = std::thread::hardware_concurrency();
    PopulatingThreads populate(std::move(ahead), std::clamp(cores / 2, 1u, 6u),
                               PopulatingThreads::Begin::HELD);
    bool populating = false;
    bool walked = db.ReadBlockIndexRuns([&](CBlockTreeDB::BlockIndexRun run) {
        // Run on this thread, under this function's main lock.
        AssertLockHeld(cs_main);
        if (!populating) {
            populate.Start();
            populating = true;
        }
        // Asking for the table slots a few records ahead lets their cache
        // misses overlap instead of following each other. The records were
        // written on a decoder's core: they are asked for further ahead still.
        constexpr size_t AHEAD = 16;
        constexpr size_t RECORDS_AHEAD = 2 * AHEAD;
        for (size_t i = 0; i < std::min(AHEAD, run.size()); ++i) index.Prefetch(run[i].first);
        for (size_t i = 0; i < run.size(); ++i) {
            if (i + RECORDS_AHEAD < run.size()) {
                const char* record = reinterpret_cast<const char*>(&run[i + RECORDS_AHEAD]);
                for (size_t at = 0; at < sizeof(run[0]); at += 64) __builtin_prefetch(record + at);
            }
            if (i + AHEAD < run.size()) index.Prefetch(run[i + AHEAD].first);
            const auto& [hash, record] = run[i];
            auto [it, inserted] = index.try_emplace(hash);
            CBlockIndex* entry = &it->second;
            if (inserted) {
                entry->phashBlock = &it->first;
            } else {
                met_twice = true;
            }
            ApplyBlockIndexRecord(*entry, record);
            ParkParentHash(*entry, record.header.hashPrevBlock);
            no_target |= record.header.nBits == 0;
            loaded.push_back({entry, record.nHeight});
            heights.Add(record.nHeight);
        }
    });
    if (!walked || met_twice || no_target) {
        // Every parked hash is read before any chain work is put back (an
        // entry loaded twice is linked twice).
        for (const LoadedEntry& item : loaded) {
            item.entry->pprev = blockman.EntryForHash(ParkedParentHash(*item.entry));
        }
        for (const LoadedEntry& item : loaded) item.entry->nChainWork = arith_uint256();
        for (const auto& [entry, work] : work_before) entry->nChainWork = work;
        if (!walked) return false;
        std::vector<std::pair<int, CBlockIndex*>> by_height;
        by_height.reserve(index.size());
        for (auto& [hash, entry] : index) by_height.emplace_back(entry.nHeight, &entry);
        std::sort(by_height.begin(), by_height.end());
        placed.sorted.clear();
        for (const auto& item : by_height) placed.sorted.push_back(item.second);
        placed.linked = true;
        return true;
    }
    SortByHeight(loaded, heights, placed.by_height);
    return true;
}

// BlockWork of a target, remembering the last one: neighbours in height
// share their target for a whole retarget period.
class WorkOfBits {
public:
    const arith_uint256& operator()(const CBlockIndex& entry) {
        if (!m_known || entry.nBits != m_bits) {
            m_bits = entry.nBits;
            m_work = BlockWork(entry);
            m_known = true;
        }
        return m_work;
    }

private:
    bool m_known{false};
    uint32_t m_bits{0};
    arith_uint256 m_work;
};

// The ancestry of the entry derived last, by height, for the skip pointers
// of a derivation in height order: an entry's skip pointer leads to an
// ancestor far below, and walking there through the entries' own pointers
// reads a chain of entries scattered over memory, one cache miss after
// another. In height order the next entry's parent is nearly always on this
// path (the chain grows at its tip; forks are short), so the ancestor is read
// from here instead.
//
// Holds: for every height in [m_base, m_top], m_line[height] is the ancestor
// (or the entry itself, at m_top) of m_line[m_top], each one the parent of
// the next. An ancestor below m_base, or an entry too high for the line, is
// left to CBlockIndex::SetSkipPointer.
class AncestorLine {
public:
    // Heights above `highest` never join (the line's memory grows with them).
    explicit AncestorLine(int64_t highest) : m_highest(highest) {}
    // A line held in `shared` (indexed by height, highest + 1 long) for one
    // of several parts deriving a range of heights each: it only reads and
    // writes heights from `lowest` to `highest`, and an entry whose parent
    // stands below `lowest` starts a line of its own.
    AncestorLine(CBlockIndex** shared, int lowest, int64_t highest)
        : m_highest(highest),
          m_shared(shared),
          m_lowest(lowest),
          m_base(lowest),
          m_top(lowest - 1) {}

    // Sets the skip pointer of `entry`, whose parent is derived and stands one
    // below it, exactly as CBlockIndex::SetSkipPointer does, and makes `entry`
    // the top of the line. Never throws: without memory for the line the
    // entry's own walk serves.
    void SetSkipPointer(CBlockIndex& entry) noexcept {
        if (!Extend(entry)) {
            entry.SetSkipPointer();
            return;
        }
        const int target = SkipHeight(entry.nHeight);
        entry.pskip = target >= m_base ? At(target) : entry.pprev->GetAncestor(target);
    }

    // Makes `entry`, whose parent stands one below it, the top of the line
    // (its skip pointer left alone); false when the line is left as it was.
    bool Extend(CBlockIndex& entry) noexcept {
        const int height = entry.nHeight;
        if (height > m_highest || !Room(height)) return false;
        CBlockIndex* parent = entry.pprev;
        if (parent->nHeight < m_lowest) {
            if (parent->nHeight < 0) return false;
            m_base = height;
        } else if (!Join(*parent)) {
            return false;
        }
        At(height) = &entry;
        m_top = height;
        return true;
    }

    // The line runs from Base() to Top(), each entry the parent of the next;
    // empty while Top() < Base().
    int Base() const { return m_base; }
    int Top() const { return m_top; }

private:
    // Entries walked down from a parent off the line before giving up on
    // meeting it: forks are short, and a longer side chain starts a line of
    // its own.
    static constexpr int MOST_STEPS = 16;

    CBlockIndex*& At(int height) { return m_shared ? m_shared[height] : m_line[height]; }
    CBlockIndex* At(int height) const { return m_shared ? m_shared[height] : m_line[height]; }

    // Room in the line up to `height` (at most m_highest); false when the
    // memory for it cannot be had.
    bool Room(int height) noexcept {
        if (m_shared || static_cast<size_t>(height) < m_line.size()) return true;
        try {
            m_line.resize(std::min<size_t>(
                std::max<size_t>({1024, 2 * m_line.size(), static_cast<size_t>(height) + 1}),
                static_cast<size_t>(m_highest) + 1));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    bool OnLine(const CBlockIndex& entry) const {
        return entry.nHeight >= m_base && entry.nHeight <= m_top && At(entry.nHeight) == &entry;
    }

    // Makes `parent` (at or above m_lowest) the top of the line; false when
    // the line is left as it was.
    bool Join(CBlockIndex& parent) noexcept {
        if (OnLine(parent)) return true;
        if (parent.nHeight < 0) return false;
        CBlockIndex* walked[MOST_STEPS];
        int steps = 0;
        bool met = false;
        for (CBlockIndex* at = &parent; at != nullptr && steps < MOST_STEPS; at = at->pprev) {
            // Heights must fall by one a step for the line to stand for the
            // entries' own walk.
            if (at->nHeight != parent.nHeight - steps || at->nHeight < m_lowest) break;
            if (OnLine(*at)) {
                met = true;
                break;
            }
            walked[steps++] = at;
        }
        if (!Room(parent.nHeight)) return false;
        for (int i = 0; i < steps; ++i) At(walked[i]->nHeight) = walked[i];
        if (!met) m_base = walked[steps - 1]->nHeight;
        m_top = parent.nHeight;
        return true;
    }

    const int64_t m_highest;
    std::vector<CBlockIndex*> m_line;
    CBlockIndex** const m_shared{nullptr};
    const int m_lowest{0};
    int m_base{0};
    int m_top{-1};
};

// The candidate set's nodes for the rest of a load: they are mapped once
// the set's first node has fixed their size, and backed on helper threads
// ahead of the inserts, as fresh memory is slow to touch first. What the load
// leaves unused goes back when this goes (after the threads stop). A set
// without a pool takes its nodes from the heap as it goes.
class CandidateNodes {
public:
    explicit CandidateNodes(CandidateSet& set) : m_pool(set.get_allocator().Pool()) {}
    ~CandidateNodes() {
        m_backing.reset();
        if (m_pool) m_pool->ReleaseReserve();
    }
    CandidateNodes(const CandidateNodes&) = delete;
    CandidateNodes& operator=(const CandidateNodes&) = delete;

    // Called after each insert, with the inserts still to come at most; acts
    // on the first. Advice only: without it the nodes come as they are asked
    // for.
    void Inserted(size_t to_come) noexcept {
        if (m_reserved || !m_pool) return;
        m_reserved = true;
        try {
            m_backing.emplace(m_pool->Reserve(to_come), 2);
        } catch (const std::exception&) {
        }
    }

private:
    NodePool* const m_pool;
    std::optional<PopulatingThreads> m_backing;
    bool m_reserved{false};
};

// The derived fields of an entry below a height range, on which the entries
// of the range build.
struct DerivedBelow {
    arith_uint256 work;
    uint32_t max_time = 0;
    uint32_t chain_tx = 0;
    bool failed = false;

    // The fields of `entry` as derived so far.
    static DerivedBelow Of(const CBlockIndex& entry) REQUIRES(cs_main) {
        return {entry.nChainWork, entry.nMaxTime, entry.nChainTx,
                (entry.nStatus & BLOCK_FAILED_MASK) != 0};
    }
    // Fields derived from a range's own entries (of an entry with `tx`
    // transactions) made whole with those of the parent below the range that
    // they build on.
    void BuildOn(const DerivedBelow& under, uint32_t tx) {
        work += under.work;
        max_time = std::max(max_time, under.max_time);
        if (tx > 0 && chain_tx != 0) chain_tx = under.chain_tx != 0 ? chain_tx + under.chain_tx : 0;
        failed |= under.failed;
    }
};

// Asks for what the derivation of `entry` reads and writes: its key (before
// the entry, read when it is the next entry's parent) and the fields derived,
// which lead the entry. The walk in height order is over scattered memory.
void PrefetchDerivedFields(const CBlockIndex* entry) {
    const uintptr_t first = (reinterpret_cast<uintptr_t>(entry) - sizeof(uint256)) & ~uintptr_t{63};
    const uintptr_t last = reinterpret_cast<uintptr_t>(&entry->nChainWork + 1) - 1;
    for (uintptr_t line = first; line <= last; line += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(line), 1);
    }
}

// One part of DeriveInRanges: its range of positions in height order and
// what it gathered there.
struct RangePart {
    size_t begin = 0;
    size_t end = 0;
    int lowest = 0;  // the height of the first entry
    // The first entry the first pass left alone: `end`, unless an entry needs
    // what only the serial derivation does (a parent that was never stored, a
    // height that does not follow its parent's), or a shutdown was asked for.
    size_t stopped = 0;
    // The parents below the range (each once, nearly always one).
    std::vector<CBlockIndex*> below;
    int line_base = 0;
    int line_top = -1;
    std::vector<CBlockIndex*> failed_ancestor;  // marked here
    std::vector<CBlockIndex*> candidates;       // in height order
    // For the thread inserting them: the first candidates.size() items at
    // `listed` whose fields are whole, with FINAL once all are listed, or
    // ABORT when none are to be inserted (the serial derivation runs).
    static constexpr uint64_t FINAL = uint64_t{1} << 62;
    static constexpr uint64_t ABORT = uint64_t{1} << 63;
    CBlockIndex* const* listed = nullptr;
    std::atomic<uint64_t> published{0};
    size_t inserted = 0;  // by the inserting thread
    std::vector<std::pair<CBlockIndex*, CBlockIndex*>> unlinked;
    std::vector<CBlockIndex*> skip_later;
    std::vector<int> files;
    CBlockIndex* best_invalid = nullptr;
    CBlockIndex* best_header = nullptr;
};

// The derivation of LoadIndexEntries for the entries left by PlaceStoredEntries
// unlinked, in height order in `by_height`, on several threads, each over a
// range of heights of its own: the walk over entries scattered in memory
// is what the loading thread waited for.
//
// A first pass links each entry and derives it from the entries of its own
// range alone: chain work, transactions and largest time as sums (a
// maximum) along the parents within the range, failed ancestors within it,
// each entry noting in its skip pointer the parent below the range it
// builds on. The lowest range builds on nothing: it is derived whole, as the
// serial derivation would. Between the passes, the fields of those few
// parents below are made whole in range order. A second pass adds them to
// every entry of the other ranges and sets the skip pointers from one line
// of ancestors the parts built together. All the while the calling thread
// puts the candidates in their set, in height order, as soon as their
// fields are whole: the inserts, one after the other, are the longest part.
// What else goes into shared sets is gathered per part and put in range
// order at the end, so that the result is exactly the serial one.
//
// Returns false when the serial derivation must run instead (an index too
// small to split, damaged entries, a shutdown asked for): then `linked`
// lists the spans of positions already linked, whose skip pointers are
// cleared, and whose failed ancestors are marked and listed as dirty; no
// other entry was changed, and the candidate set is as it was. Throws std::bad_alloc only after
// every entry is derived (then the candidate set may lack some).
bool DeriveInRanges(BlockManager& blockman, LoadedList<CBlockIndex*>& by_height,
                    CandidateSet& candidates, std::set<int>* files_with_data,
                    std::vector<std::pair<size_t, size_t>>& linked) REQUIRES(cs_main) {
    const size_t count = by_height.size();
    // Fewer entries a range would not repay the thread; at start-up the
    // cores are free.
    constexpr size_t RANGE_ENTRIES = 1 << 12;
    const unsigned int cores = std::thread::hardware_concurrency();
    const size_t ranges_wanted =
        std::min<size_t>(count / RANGE_ENTRIES, std::clamp(cores > 2 ? cores - 1 : 1u, 1u, 6u));
    if (ranges_wanted < 2) return false;
    // One part more: the inserting one.
    const size_t wanted = ranges_wanted + 1;
    const int64_t highest = by_height[count - 1]->nHeight;
    // Sorted by a counting sort only when heights are this dense (else the
    // line would not be worth its memory).
    if (by_height[0]->nHeight < 0 || highest > 2 * static_cast<int64_t>(count) + 1024) {
        return false;
    }
    std::unique_ptr<RangePart[]> ranges;
    LoadedList<CBlockIndex*> line;
    try {
        ranges = std::make_unique<RangePart[]>(ranges_wanted);
        // Only the heights a part has put on its line are read.
        line.SetSize(static_cast<size_t>(highest) + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    // A range starts where the height changes, so that a parent at or
    // above a range's lowest height is the range's own.
    const auto boundary = [&](size_t part, size_t parts) {
        size_t at = count * part / parts;
        if (at == 0 || at >= count) return std::min(at, count);
        while (at < count && by_height[at]->nHeight == by_height[at - 1]->nHeight) ++at;
        return at;
    };
    // What every entry of a range gathers once its fields are whole.
    const auto gather = [](RangePart& range, CBlockIndex* entry,
                           uint32_t parent_chain_tx) REQUIRES(cs_main) {
        CBlockIndex* parent = entry->pprev;
        if (parent != nullptr && entry->nTx > 0 && parent_chain_tx == 0) {
            range.unlinked.emplace_back(parent, entry);
        }
        if (entry->IsValid(BLOCK_VALID_TRANSACTIONS) &&
            (entry->HaveTxsDownloaded() || parent == nullptr)) {
            range.candidates.push_back(entry);
        }
        if ((entry->nStatus & BLOCK_FAILED_MASK) &&
            (range.best_invalid == nullptr || entry->nChainWork > range.best_invalid->nChainWork)) {
            range.best_invalid = entry;
        }
        if (entry->IsValid(BLOCK_VALID_TREE) &&
            (range.best_header == nullptr || CandidateWorkOrder()(range.best_header, entry))) {
            range.best_header = entry;
        }
    };
    CandidateNodes candidate_nodes(candidates);
    std::exception_ptr insert_failure;
    // The parts deriving wait for each other, not for the inserting one.
    std::optional<std::barrier<>> derivers;
    size_t used_parts = 0;
    bool second_pass = false;
    int line_valid_top = -1;
    std::unordered_map<const CBlockIndex*, DerivedBelow> below_fields;
    // The calling thread's part, range by range in height order: inserts
    // `range`'s candidates as it publishes them; false when the serial
    // derivation is to run instead. In height order work mostly grows, so
    // the entry usually belongs at the end: the hint makes that insert
    // constant time.
    const auto insert_published = [&](RangePart& range) {
        size_t& taken = range.inserted;
        for (;;) {
            const uint64_t state = range.published.load(std::memory_order_acquire);
            if (state & RangePart::ABORT) return false;
            const size_t ready = state & (RangePart::FINAL - 1);
            if (taken == ready) {
                if (state & RangePart::FINAL) return true;
                range.published.wait(state, std::memory_order_acquire);
                continue;
            }
            for (; taken < ready; ++taken) {
                // What the order compares: the work and the arrival order.
                constexpr size_t AHEAD = 8;
                if (taken + AHEAD < ready) {
                    const CBlockIndex* ahead = range.listed[taken + AHEAD];
                    __builtin_prefetch(&ahead->nSequenceId);
                    __builtin_prefetch(&ahead->nChainWork);
                }
                candidates.insert(candidates.end(), range.listed[taken]);
                candidate_nodes.Inserted(count - 1);
            }
        }
    };
    // Between the passes, on the lowest range's part: whether the second
    // pass runs, how far the shared line is whole, and the fields of the
    // parents below each range made whole.
    const auto join_ranges = [&](size_t range_count) REQUIRES(cs_main) {
        used_parts = range_count;
        second_pass = std::all_of(ranges.get(), ranges.get() + range_count,
                                  [](const RangePart& r) { return r.stopped == r.end; });
        // The line is whole from height 0 for as long as each part's line
        // spans its range and starts on the top of the one below.
        for (size_t at = 0; second_pass && at < range_count; ++at) {
            const RangePart& r = ranges[at];
            if (r.begin == r.end) continue;
            const int range_top = by_height[r.end - 1]->nHeight;
            if (r.line_base != r.lowest || line_valid_top != r.lowest - 1 ||
                r.line_top < r.line_base) {
                break;
            }
            if (r.lowest > 0 && line[r.lowest]->pprev != line[r.lowest - 1]) break;
            line_valid_top = r.line_top;
            if (r.line_top != range_top) break;
        }
        // Each parent below a range is in a lower range, and the parent
        // it builds on is one of that range's (none in the lowest): in
        // range order, each is made whole from one made whole before.
        const int whole_top =
            ranges[0].end > ranges[0].begin ? by_height[ranges[0].end - 1]->nHeight : -1;
        try {
            for (size_t at = 1; second_pass && at < range_count; ++at) {
                for (CBlockIndex* entry : ranges[at].below) {
                    DerivedBelow fields = DerivedBelow::Of(*entry);
                    // In the lowest range the skip pointer is one.
                    const CBlockIndex* base = entry->pskip;
                    if (base != nullptr && entry->nHeight > whole_top) {
                        fields.BuildOn(below_fields.at(base), entry->nTx);
                    }
                    below_fields.emplace(entry, fields);
                }
            }
        } catch (const std::exception&) {
            second_pass = false;
        }
        if (!second_pass) {
            for (size_t at = 0; at < range_count; ++at) {
                ranges[at].published.fetch_or(RangePart::ABORT, std::memory_order_release);
                ranges[at].published.notify_one();
            }
        }
    };
    // The parts run on helper threads while this one holds the main lock
    // for them and waits; each writes only its own range's entries (the
    // lowest range's part, on this thread, the shared results).
    HOLD_FOR_HELPERS(cs_main, main_held);
    RunInParts(wanted, [&](size_t part, size_t parts, const auto& sync) {
        AssertLockHeldByParent(main_held, cs_main);
        if (part == 0 && parts > 1) derivers.emplace(static_cast<std::ptrdiff_t>(parts - 1));
        sync();
        if (parts < 2) return;
        const size_t range_count = parts - 1;
        if (part == 0) {
            try {
                for (size_t at = 0; at < range_count && insert_published(ranges[at]); ++at) {
                }
            } catch (...) {
                insert_failure = std::current_exception();
            }
            return;
        }
        const size_t index = part - 1;
        RangePart& range = ranges[index];
        range.begin = boundary(index, range_count);
        range.end = boundary(index + 1, range_count);
        range.stopped = range.begin;
        const size_t size = range.end - range.begin;
        // Publishes the candidates listed so far.
        const auto publish = [&](uint64_t flags) {
            range.published.store(range.candidates.size() | flags, std::memory_order_release);
            range.published.notify_one();
        };
        bool room = true;
        try {
            // Reserved, so that the second pass cannot fail and the listed
            // candidates never move.
            range.below.reserve(size);
            range.failed_ancestor.reserve(size);
            range.candidates.reserve(size);
            range.unlinked.reserve(size);
            range.skip_later.reserve(size);
            range.files.reserve(size);
            range.listed = range.candidates.data();
        } catch (const std::bad_alloc&) {
            room = false;
        }
        if (room && size > 0) {
            range.lowest = by_height[range.begin]->nHeight;
            AncestorLine ancestors(&line[0], range.lowest, highest);
            WorkOfBits work_of;
            CBlockIndex* previous = nullptr;
            std::optional<int> last_file;
            size_t i = range.begin;
            for (; i < range.end; ++i) {
                constexpr size_t AHEAD = 8;
                if (i + AHEAD < range.end) PrefetchDerivedFields(by_height[i + AHEAD]);
                if ((i - range.begin) % 1024 == 0) {
                    if (IsShutdownPending()) break;
                    if (index == 0) publish(0);
                }
                CBlockIndex* entry = by_height[i];
                const uint256 parent_hash = ParkedParentHash(*entry);
                CBlockIndex* parent = nullptr;
                if (previous != nullptr && *previous->phashBlock == parent_hash) {
                    parent = previous;
                } else if (!parent_hash.IsNull()) {
                    // Finding only: a parent never stored is made by the
                    // serial derivation.
                    parent = blockman.LookupBlockIndex(parent_hash);
                    if (parent == nullptr) break;
                }
                // The serial derivation refuses what breaks here.
                if (parent ? parent->nBits == 0 || entry->nHeight != parent->nHeight + 1
                           : entry->nHeight != 0) {
                    break;
                }
                entry->pprev = parent;
                previous = entry;
                const arith_uint256& work = work_of(*entry);
                if (parent && parent->nHeight >= range.lowest) {
                    entry->nChainWork = parent->nChainWork + work;
                    entry->nMaxTime = std::max(parent->nMaxTime, entry->nTime);
                    if (entry->nTx > 0) {
                        entry->nChainTx = parent->nChainTx != 0 ? parent->nChainTx + entry->nTx : 0;
                    }
                    if (!(entry->nStatus & BLOCK_FAILED_MASK) &&
                        (parent->nStatus & BLOCK_FAILED_MASK)) {
                        entry->nStatus |= BLOCK_FAILED_ANCESTOR;
                        range.failed_ancestor.push_back(entry);
                    }
                } else {
                    entry->nChainWork = work;
                    entry->nMaxTime = entry->nTime;
                    if (entry->nTx > 0) entry->nChainTx = entry->nTx;
                    if (parent && (range.below.empty() || range.below.back() != parent)) {
                        range.below.push_back(parent);
                    }
                }
                if (index == 0) {
                    // Whole already: every parent is the range's own.
                    if (parent) ancestors.SetSkipPointer(*entry);
                    gather(range, entry, parent ? parent->nChainTx : 0);
                } else if (parent) {
                    entry->pskip = parent->nHeight >= range.lowest ? parent->pskip : parent;
                    ancestors.Extend(*entry);
                }
                if ((entry->nStatus & BLOCK_HAVE_DATA) && last_file != entry->nFile) {
                    range.files.push_back(entry->nFile);
                    last_file = entry->nFile;
                }
            }
            range.stopped = i;
            range.line_base = ancestors.Base();
            range.line_top = ancestors.Top();
        } else if (room) {
            range.stopped = range.end;
        }
        if (index == 0 && range.stopped == range.end) publish(RangePart::FINAL);
        derivers->arrive_and_wait();
        if (index == 0) join_ranges(range_count);
        derivers->arrive_and_wait();
        if (!second_pass || index == 0) return;
        auto fields_of = [&, last = static_cast<const CBlockIndex*>(nullptr),
                          fields = static_cast<const DerivedBelow*>(nullptr)](
                             const CBlockIndex* base) mutable -> const DerivedBelow& {
            if (base != last) {
                last = base;
                fields = &below_fields.find(base)->second;
            }
            return *fields;
        };
        for (size_t i = range.begin; i < range.end; ++i) {
            constexpr size_t AHEAD = 16;
            if (i + AHEAD < range.end) {
                const CBlockIndex* ahead = by_height[i + AHEAD];
                __builtin_prefetch(ahead, 1);
                __builtin_prefetch(reinterpret_cast<const char*>(ahead) + 64, 1);
            }
            if (i + AHEAD / 2 < range.end) {
                const int height = by_height[i + AHEAD / 2]->nHeight;
                if (height <= line_valid_top) __builtin_prefetch(&line[SkipHeight(height)]);
            }
            if ((i - range.begin) % 1024 == 0) publish(0);
            CBlockIndex* entry = by_height[i];
            CBlockIndex* parent = entry->pprev;
            if (const CBlockIndex* base = entry->pskip) {
                DerivedBelow whole = DerivedBelow::Of(*entry);
                const bool failed_here = whole.failed;
                whole.BuildOn(fields_of(base), entry->nTx);
                entry->nChainWork = whole.work;
                entry->nMaxTime = whole.max_time;
                entry->nChainTx = whole.chain_tx;
                if (whole.failed && !failed_here) {
                    entry->nStatus |= BLOCK_FAILED_ANCESTOR;
                    range.failed_ancestor.push_back(entry);
                }
            }
            uint32_t parent_chain_tx = 0;
            if (parent != nullptr) {
                parent_chain_tx =
                    parent->nHeight >= range.lowest ? parent->nChainTx : fields_of(parent).chain_tx;
            }
            gather(range, entry, parent_chain_tx);
            if (parent == nullptr) continue;
            // The ancestor at the skip height: on the way down to the line,
            // or on the line. Entries far off it wait for the entries below
            // to have theirs.
            const int target = SkipHeight(entry->nHeight);
            CBlockIndex* at = parent;
            for (int steps = 0;; ++steps) {
                if (at->nHeight == target) {
                    entry->pskip = at;
                    break;
                }
                if (at->nHeight <= line_valid_top && line[at->nHeight] == at) {
                    entry->pskip = line[target];
                    break;
                }
                if (steps == 16 || at->pprev == nullptr) {
                    range.skip_later.push_back(entry);
                    break;
                }
                at = at->pprev;
            }
        }
        publish(RangePart::FINAL);
    });
    if (!second_pass) {
        // The lowest range's candidates inserted so far go out again, with
        // their fields as they were inserted.
        for (size_t part = 0; part < used_parts; ++part) {
            const RangePart& range = ranges[part];
            for (size_t i = 0; i < range.inserted; ++i) candidates.erase(range.listed[i]);
        }
        for (size_t part = 0; part < used_parts; ++part) {
            const RangePart& range = ranges[part];
            for (size_t i = range.begin; i < range.stopped; ++i) by_height[i]->pskip = nullptr;
            if (range.stopped > range.begin) linked.emplace_back(range.begin, range.stopped);
        }
        for (size_t part = 0; part < used_parts; ++part) {
            for (CBlockIndex* entry : ranges[part].failed_ancestor)
                g_dirty_block_index.insert(entry);
        }
        return false;
    }
    // Below every entry waiting, each one has its skip pointer by now.
    for (size_t part = 0; part < used_parts; ++part) {
        for (CBlockIndex* entry : ranges[part].skip_later) entry->SetSkipPointer();
    }
    if (insert_failure) std::rethrow_exception(insert_failure);
    for (size_t part = 0; part < used_parts; ++part) {
        const RangePart& range = ranges[part];
        for (CBlockIndex* entry : range.failed_ancestor) g_dirty_block_index.insert(entry);
        for (const auto& [parent, entry] : range.unlinked) {
            blockman.m_blocks_unlinked.emplace(parent, entry);
        }
        if (files_with_data) files_with_data->insert(range.files.begin(), range.files.end());
        if (range.best_invalid != nullptr &&
            (g_best_invalid == nullptr ||
             range.best_invalid->nChainWork > g_best_invalid->nChainWork)) {
            g_best_invalid = range.best_invalid;
        }
        if (range.best_header != nullptr &&
            (g_best_header == nullptr || CandidateWorkOrder()(g_best_header, range.best_header))) {
            g_best_header = range.best_header;
        }
    }
    return true;
}

}  // namespace

namespace {

// The end of the record whose payload starts at `pos` in `file` of the
// sequence, `trailer` bytes after the payload included, when the whole
// record lies within the file's first `size` bytes.
std::optional<uint64_t> WholeRecordEnd(const FlatFileSet& files, int file, unsigned int pos,
                                       uint64_t size, uint32_t trailer) {
    if (pos < BLOCK_RECORD_HEADER_SIZE || pos > size) return std::nullopt;
    FILE* handle = files.Open(FlatFilePos(file, pos - 4), true);
    if (handle == nullptr) return std::nullopt;
    unsigned char length[4];
    const bool read = std::fread(length, 1, sizeof(length), handle) == sizeof(length);
    std::fclose(handle);
    if (!read) return std::nullopt;
    const uint64_t end = uint64_t{pos} + ReadLE32(length) + trailer;
    if (end > size) return std::nullopt;
    return end;
}

// A power cut can keep index entries and file records written after bytes
// of a block or undo file's tail that never reached the disk. Entries whose
// block record is not whole in its file go back to their header alone (the
// block is downloaded again); entries whose undo record is not whole lose
// their undo data (written again when the block connects). The file record
// shrinks to the end of the last whole record, where the next one goes.
// Runs on the stored entries before anything is derived from them, with the
// file records loaded; visits the map in its memory order (entries without
// data are passed over). g_last_block_file_mutex held.
void DropEntriesPastFileEnds(BlockManager::BlockMap& index)
    REQUIRES(cs_main, g_last_block_file_mutex) {
    struct FileCut {
        std::optional<uint64_t> block_size;  // set when shorter than the record
        std::optional<uint64_t> undo_size;
        uint64_t block_end = 0;
        uint64_t undo_end = 0;
        uint32_t blocks_dropped = 0;
        uint32_t undo_dropped = 0;
    };
    const fs::path dir = GetBlocksDirectory();
    const FlatFileSet block_files = BlockFileSequence(dir);
    const FlatFileSet undo_files = UndoFileSequence(dir);
    // The size of a file named by a record; a file that is gone is empty.
    const auto short_size = [](const fs::path& path, uint32_t needed) -> std::optional<uint64_t> {
        if (needed == 0) return std::nullopt;
        std::error_code error;
        if (!fs::exists(path, error)) return error ? std::nullopt : std::optional<uint64_t>(0);
        const uint64_t size = fs::file_size(path, error);
        if (error || size >= needed) return std::nullopt;
        return size;
    };
    std::map<int, FileCut> cuts;
    for (size_t file = 0; file < g_block_file_infos.size(); ++file) {
        const CBlockFileInfo& info = g_block_file_infos[file];
        const FlatFilePos at(static_cast<int>(file), 0);
        FileCut cut;
        cut.block_size = short_size(block_files.FileName(at), info.nBlockBytes);
        cut.undo_size = short_size(undo_files.FileName(at), info.nUndoBytes);
        if (cut.block_size || cut.undo_size) cuts.emplace(static_cast<int>(file), cut);
    }
    // Files are pre-allocated, so a lost tail can also keep the file's
    // length and read back as zeros. Only the last block file can hold
    // bytes not yet synced (a file is synced when the next one starts):
    // there, a record whose header is not the network's start and a length
    // ends what the file really holds.
    int last = -1;
    for (size_t file = 0; file < g_block_file_infos.size(); ++file) {
        if (g_block_file_infos[file].nBlockBytes != 0) last = static_cast<int>(file);
    }
    if (last >= 0) {
        const auto& start = ActiveChainParams().MessageStart();
        const auto header_whole = [&](const FlatFileSet& files, unsigned int pos) {
            if (pos < BLOCK_RECORD_HEADER_SIZE) return false;
            FILE* handle = files.Open(FlatFilePos(last, pos - BLOCK_RECORD_HEADER_SIZE), true);
            if (handle == nullptr) return false;
            unsigned char header[BLOCK_RECORD_HEADER_SIZE];
            const bool read = std::fread(header, 1, sizeof(header), handle) == sizeof(header);
            std::fclose(handle);
            return read && std::equal(start.begin(), start.end(), header) &&
                   ReadLE32(header + start.size()) != 0;
        };
        std::optional<uint64_t> block_held, undo_held;
        for (const auto& [hash, stored] : index) {
            const CBlockIndex* entry = &stored;
            if (entry->nFile != last || !(entry->nStatus & BLOCK_HAVE_DATA)) continue;
            if (!header_whole(block_files, entry->nDataPos)) {
                const uint64_t held = entry->nDataPos >= BLOCK_RECORD_HEADER_SIZE
                                          ? entry->nDataPos - BLOCK_RECORD_HEADER_SIZE
                                          : 0;
                block_held = std::min(block_held.value_or(held), held);
            }
            if ((entry->nStatus & BLOCK_UNDO_STORED) &&
                !header_whole(undo_files, entry->nUndoPos)) {
                const uint64_t held = entry->nUndoPos >= BLOCK_RECORD_HEADER_SIZE
                                          ? entry->nUndoPos - BLOCK_RECORD_HEADER_SIZE
                                          : 0;
                undo_held = std::min(undo_held.value_or(held), held);
            }
        }
        if (block_held || undo_held) {
            FileCut& cut = cuts[last];
            if (block_held)
                cut.block_size = std::min(cut.block_size.value_or(*block_held), *block_held);
            if (undo_held) cut.undo_size = std::min(cut.undo_size.value_or(*undo_held), *undo_held);
        }
    }
    if (cuts.empty()) return;

    for (auto& [hash, stored] : index) {
        CBlockIndex* entry = &stored;
        if (!(entry->nStatus & BLOCK_HAVE_DATA)) continue;
        const auto found = cuts.find(entry->nFile);
        if (found == cuts.end()) continue;
        FileCut& cut = found->second;
        if (cut.block_size) {
            const std::optional<uint64_t> end =
                WholeRecordEnd(block_files, entry->nFile, entry->nDataPos, *cut.block_size, 0);
            if (!end) {
                ++cut.blocks_dropped;
                if (entry->nStatus & BLOCK_UNDO_STORED) ++cut.undo_dropped;
                ResetToHeaderOnly(*entry);
                continue;
            }
            cut.block_end = std::max(cut.block_end, *end);
        }
        if (cut.undo_size && (entry->nStatus & BLOCK_UNDO_STORED)) {
            const std::optional<uint64_t> end =
                WholeRecordEnd(undo_files, entry->nFile, entry->nUndoPos, *cut.undo_size,
                               UNDO_RECORD_CHECKSUM_SIZE);
            if (!end) {
                ++cut.undo_dropped;
                entry->nStatus &= ~static_cast<uint32_t>(BLOCK_UNDO_STORED);
                entry->nUndoPos = 0;
                g_dirty_block_index.insert(entry);
                continue;
            }
            cut.undo_end = std::max(cut.undo_end, *end);
        }
    }

    for (const auto& [file, cut] : cuts) {
        CBlockFileInfo& info = g_block_file_infos[file];
        const FlatFilePos at(file, 0);
        if (cut.block_size) {
            LogPrintf(
                "Block file %s holds only %u of its records' %u bytes: %d blocks will be "
                "downloaded again\n",
                fs::PathToString(block_files.FileName(at)), *cut.block_size, info.nBlockBytes,
                cut.blocks_dropped);
            info.nBlockBytes = static_cast<uint32_t>(cut.block_end);
            info.nBlockCount -= std::min(info.nBlockCount, cut.blocks_dropped);
        }
        if (cut.undo_size) {
            LogPrintf(
                "Undo file %s holds only %u of its records' %u bytes: %d blocks lose their "
                "undo data\n",
                fs::PathToString(undo_files.FileName(at)), *cut.undo_size, info.nUndoBytes,
                cut.undo_dropped);
            info.nUndoBytes = static_cast<uint32_t>(cut.undo_end);
        }
        g_dirty_file_infos.insert(file);
    }
}

}  // namespace

bool BlockManager::LoadIndexEntries(const Consensus::Params&, CBlockTreeDB& db,
                                    CandidateSet& candidates, std::set<int>* files_with_data) {
    // Entries never stored (bare parents) are left out of the fast order:
    // deriving them changes nothing, as they have no parent, no work, no
    // transactions and no status.
    PlacedEntries placed;
    if (!PlaceStoredEntries(*this, db, placed)) return false;
    {
        LOCK(g_last_block_file_mutex);
        DropEntriesPastFileEnds(m_block_index);
    }
    // Spans of positions the ranged derivation linked before it handed over.
    std::vector<std::pair<size_t, size_t>> linked;
    if (!placed.linked &&
        DeriveInRanges(*this, placed.by_height, candidates, files_with_data, linked)) {
        return true;
    }
    size_t linked_span = 0;
    const auto linked_before = [&](size_t i) {
        while (linked_span < linked.size() && linked[linked_span].second <= i) ++linked_span;
        return linked_span < linked.size() && linked[linked_span].first <= i;
    };
    const auto entry_at = [&](size_t i) {
        return placed.linked ? placed.sorted[i] : placed.by_height[i];
    };

    WorkOfBits work_of;
    // Heights are dense in any real index: the line never needs more room
    // than the entries it walks.
    AncestorLine line(2 * static_cast<int64_t>(placed.size()) + 1024);
    // Entries in height order mostly share their file with the one before.
    std::optional<int> last_file;
    CBlockIndex* previous = nullptr;
    const size_t count = placed.size();
    CandidateNodes candidate_nodes(candidates);
    for (size_t i = 0; i < count; ++i) {
        constexpr size_t AHEAD = 8;
        if (i + AHEAD < count) PrefetchDerivedFields(entry_at(i + AHEAD));
        CBlockIndex* entry = entry_at(i);
        // A load cut short leaves the entries not derived yet without their
        // parked hashes, as they were before it started.
        const auto stop_here = [&] {
            if (!placed.linked) {
                for (size_t rest = i; rest < count; ++rest) entry_at(rest)->nChainWork = 0;
            }
            return false;
        };
        if (IsShutdownPending()) return stop_here();
        if (!placed.linked && linked_before(i)) {
            previous = entry;
        } else if (!placed.linked) {
            // Linked here, in the same pass: in a chain the parent is the
            // entry before.
            const uint256 parent_hash = ParkedParentHash(*entry);
            entry->pprev = previous != nullptr && *previous->phashBlock == parent_hash
                               ? previous
                               : EntryForHash(parent_hash);
            previous = entry;
        }
        CBlockIndex* parent = entry->pprev;
        // Walks by height (skip pointers, ancestors, a chain's vector) trust
        // that every entry stands one above its parent down to a root at
        // height 0: a damaged record must not break them. A parent that was
        // never stored (no header, bits 0) has no height of its own, and a
        // walk through it would run out of parents before height 0; every
        // record a node writes has its parent's beside it.
        if (parent != nullptr && parent->nBits == 0) {
            stop_here();
            return LogErrorReturnFalse(
                "%s: block index entry %s has a parent %s that is not in the index",
                "LoadIndexEntries", entry->GetBlockHash().ToHex(), parent->GetBlockHash().ToHex());
        }
        if (parent ? entry->nHeight != parent->nHeight + 1 : entry->nHeight != 0) {
            stop_here();
            return LogErrorReturnFalse("%s: block index entry %s has an inconsistent height %d",
                                       "LoadIndexEntries", entry->GetBlockHash().ToHex(),
                                       entry->nHeight);
        }
        entry->nChainWork = (parent ? parent->nChainWork : arith_uint256(0)) + work_of(*entry);
        entry->nMaxTime = parent ? std::max(parent->nMaxTime, entry->nTime) : entry->nTime;
        if (entry->nTx > 0) {
            if (parent == nullptr) {
                entry->nChainTx = entry->nTx;
            } else if (parent->HaveTxsDownloaded()) {
                entry->nChainTx = parent->nChainTx + entry->nTx;
            } else {
                entry->nChainTx = 0;
                m_blocks_unlinked.emplace(parent, entry);
            }
        }
        if (!(entry->nStatus & BLOCK_FAILED_MASK) && parent &&
            (parent->nStatus & BLOCK_FAILED_MASK)) {
            entry->nStatus |= BLOCK_FAILED_ANCESTOR;
            g_dirty_block_index.insert(entry);
        }
        if (entry->IsValid(BLOCK_VALID_TRANSACTIONS) &&
            (entry->HaveTxsDownloaded() || parent == nullptr)) {
            // In height order work mostly grows, so the entry usually belongs
            // at the end: the hint makes that insert constant time. Inserted
            // here, while the entry is in this core's cache.
            try {
                candidates.insert(candidates.end(), entry);
            } catch (...) {
                // Not in the set: it goes back with the rest.
                stop_here();
                throw;
            }
            candidate_nodes.Inserted(count - i - 1);
        }
        if ((entry->nStatus & BLOCK_FAILED_MASK) &&
            (g_best_invalid == nullptr || entry->nChainWork > g_best_invalid->nChainWork)) {
            g_best_invalid = entry;
        }
        if (parent && entry->nHeight == parent->nHeight + 1) line.SetSkipPointer(*entry);
        if (files_with_data && (entry->nStatus & BLOCK_HAVE_DATA) && last_file != entry->nFile) {
            files_with_data->insert(entry->nFile);
            last_file = entry->nFile;
        }
        if (entry->IsValid(BLOCK_VALID_TREE) &&
            (g_best_header == nullptr || CandidateWorkOrder()(g_best_header, entry))) {
            g_best_header = entry;
        }
    }
    return true;
}

void BlockManager::ClearIndex() {
    ForgetConnectionChanges();
    m_failed_blocks.clear();
    m_blocks_unlinked.clear();
    m_block_index.clear();
}

void ChainstateManager::UnloadAll() {
    // Also the one ListChainstates leaves out: its readers hold entries too.
    for (Chainstate* chainstate : {m_ibd_chainstate.get(), m_snapshot_based_chainstate.get()}) {
        if (chainstate != nullptr) chainstate->StopReadAhead();
    }
    for (Chainstate* chainstate : ListChainstates()) {
        chainstate->m_chain.SetTip(nullptr);
        {
            LOCK(chainstate->m_sequence_id_mutex);
            chainstate->m_next_sequence_id = 1;
        }
        chainstate->setBlockIndexCandidates.clear();
    }
    m_blockman.ClearIndex();
}

bool LoadBlockIndexDB(ChainstateManager& chainman, const CChainParams& chainparams) {
    assert(g_block_tree_db != nullptr);
    CBlockTreeDB& db = *g_block_tree_db;
    // The file records come first: the entries are checked against them.
    {
        LOCK(g_last_block_file_mutex);
        int last_file = g_last_block_file;
        db.ReadLastBlockFile(last_file);
        // A damaged record must not size the table (the names have five
        // digits).
        if (last_file < 0 || last_file > MAX_BLOCK_FILE_NUMBER) {
            return LogErrorReturnFalse("%s: last block file number %d is out of range",
                                       "LoadBlockIndexDB", last_file);
        }
        g_last_block_file = last_file;
        g_block_file_infos.assign(static_cast<size_t>(g_last_block_file) + 1, CBlockFileInfo());
        LogPrintf("%s: last block file = %i\n", "LoadBlockIndexDB", g_last_block_file);
        for (int file = 0; file <= g_last_block_file; ++file) {
            db.ReadBlockFileInfo(file, g_block_file_infos[file]);
        }
        LogPrintf("%s: last block file info: %s\n", "LoadBlockIndexDB",
                  g_block_file_infos[g_last_block_file].ToString());
        for (int file = g_last_block_file + 1; file <= MAX_BLOCK_FILE_NUMBER; ++file) {
            CBlockFileInfo info;
            if (!db.ReadBlockFileInfo(file, info)) break;
            g_block_file_infos.push_back(info);
        }
    }

    // Gathered while the entries are derived: a second pass over the map
    // would visit its nodes in no useful order.
    std::set<int> files_with_data;
    if (!chainman.m_blockman.LoadIndexEntries(
            chainparams.GetConsensus(), db, chainman.GetActiveChainstate().setBlockIndexCandidates,
            &files_with_data)) {
        return false;
    }

    LogPrintf("Checking all blk files are present...\n");
    for (const int file : files_with_data) {
        FILE* handle = OpenBlockFile(FlatFilePos(file, 0), true);
        if (handle == nullptr) return false;
        std::fclose(handle);
    }

    bool pruned = false;
    db.ReadNamedFlag("prunedblockfiles", pruned);
    fHavePruned = pruned;
    if (fHavePruned) LogPrintf("LoadBlockIndexDB(): Block files have previously been pruned\n");

    bool reindexing = false;
    db.ReadReindexing(reindexing);
    if (reindexing) g_reindexing = true;
    return true;
}

bool ChainstateManager::LoadBlockIndexes(const CChainParams& chainparams) {
    bool fresh = true;
    if (!g_reindexing) {
        if (!LoadBlockIndexDB(*this, chainparams)) return false;
        fresh = m_blockman.m_block_index.empty();
    }
    if (fresh) LogPrintf("Initializing databases...\n");
    return true;
}

void DiscardLoadedBlockIndex(CTxMemPool* pool, ChainstateManager& chainman) {
    LOCK(cs_main);
    chainman.UnloadAll();
    g_best_invalid = nullptr;
    g_best_header = nullptr;
    if (pool) pool->Clear();
    ResetBlockStorageState();
    g_deploymentCaches.Clear();
    for (auto& cache : g_warning_caches) cache.clear();
}

namespace {

// The walk order from the parent links alone, as the check first did on
// every call: one root, then each entry's children after it, depth first.
// Entries no root reaches are left out (the walk then counts short).
void RebuildCheckWalkOrder(BlockManager& blockman) REQUIRES(cs_main) {
    BlockManager::CheckWalkOrder& kept = blockman.m_check_walk_order;
    kept.order.clear();
    kept.depth.clear();
    kept.last_path.clear();
    std::multimap<CBlockIndex*, CBlockIndex*> children;
    for (auto& [hash, entry] : blockman.m_block_index) children.emplace(entry.pprev, &entry);
    kept.placed = blockman.m_block_index.size();
    kept.clears = blockman.m_block_index.Clears();

    auto rangeGenesis = children.equal_range(nullptr);
    assert(rangeGenesis.first != rangeGenesis.second);
    CBlockIndex* pindex = rangeGenesis.first->second;
    rangeGenesis.first++;
    assert(rangeGenesis.first == rangeGenesis.second);

    int depth = 0;
    while (pindex != nullptr) {
        kept.order.push_back(pindex);
        kept.depth.push_back(depth);
        auto range = children.equal_range(pindex);
        if (range.first != range.second) {
            pindex = range.first->second;
            depth++;
            continue;
        }
        while (pindex) {
            CBlockIndex* parent = pindex->pprev;
            auto siblings = children.equal_range(parent);
            while (siblings.first->second != pindex) {
                assert(siblings.first != siblings.second);
                siblings.first++;
            }
            siblings.first++;
            if (siblings.first != siblings.second) {
                pindex = siblings.first->second;
                break;
            }
            pindex = parent;
            depth--;
        }
    }
    for (CBlockIndex* up = kept.order.back(); up != nullptr; up = up->pprev) {
        kept.last_path.push_back(up);
    }
    std::reverse(kept.last_path.begin(), kept.last_path.end());
}

// Places the entries added to the block map since the last call; false
// when one cannot simply be appended (the order must then be rebuilt). The
// parent's height only says where on the last path to look: a parent
// found there is placed by identity, whatever its height says.
bool AppendNewEntries(BlockManager& blockman) REQUIRES(cs_main) {
    BlockManager::CheckWalkOrder& kept = blockman.m_check_walk_order;
    BlockMap& map = blockman.m_block_index;
    if (kept.clears != map.Clears() || kept.placed > map.size()) return false;
    for (; kept.placed < map.size(); ++kept.placed) {
        CBlockIndex* entry = &BlockMap::iterator(&map, kept.placed)->second;
        CBlockIndex* parent = entry->pprev;
        if (kept.order.empty()) {
            if (parent != nullptr) return false;
            kept.order.push_back(entry);
            kept.depth.push_back(0);
            kept.last_path.assign(1, entry);
            continue;
        }
        if (parent == nullptr) return false;
        const int at = parent->nHeight;
        if (at < 0 || static_cast<size_t>(at) >= kept.last_path.size() ||
            kept.last_path[at] != parent) {
            return false;
        }
        kept.last_path.resize(at + 1);
        kept.last_path.push_back(entry);
        kept.order.push_back(entry);
        kept.depth.push_back(at + 1);
    }
    return kept.order.size() == map.size();
}

}  // namespace

void Chainstate::CheckBlockIndexConsistency(const Consensus::Params& consensusParams) {
    if (!g_check_block_index) return;
    LOCK(cs_main);

    if (m_chain.Height() < 0) {
        assert(m_blockman.m_block_index.size() <= 1);
        return;
    }

    bool rebuilt = false;
    if (!AppendNewEntries(m_blockman)) {
        RebuildCheckWalkOrder(m_blockman);
        rebuilt = true;
    }
    const BlockManager::CheckWalkOrder& forward = m_blockman.m_check_walk_order;
    assert(forward.size() == m_blockman.m_block_index.size());

    size_t nNodes = 0;
    CBlockIndex* pindexFirstInvalid = nullptr;
    CBlockIndex* pindexFirstMissing = nullptr;
    CBlockIndex* pindexFirstNeverProcessed = nullptr;
    CBlockIndex* pindexFirstNotTreeValid = nullptr;
    CBlockIndex* pindexFirstNotTransactionsValid = nullptr;
    CBlockIndex* pindexFirstNotChainValid = nullptr;
    CBlockIndex* pindexFirstNotScriptsValid = nullptr;
    const auto level = [](const CBlockIndex* e)
                           REQUIRES(cs_main) { return e->nStatus & BLOCK_VALID_MASK; };
    // The entries from the root down to the one checked; leaving one
    // clears what was first found at it.
    std::vector<CBlockIndex*>& path = m_blockman.m_check_walk_order.walk_path;
    path.clear();
    const auto leave = [&](const CBlockIndex* pindex) {
        if (pindex == pindexFirstInvalid) pindexFirstInvalid = nullptr;
        if (pindex == pindexFirstMissing) pindexFirstMissing = nullptr;
        if (pindex == pindexFirstNeverProcessed) pindexFirstNeverProcessed = nullptr;
        if (pindex == pindexFirstNotTreeValid) pindexFirstNotTreeValid = nullptr;
        if (pindex == pindexFirstNotTransactionsValid) pindexFirstNotTransactionsValid = nullptr;
        if (pindex == pindexFirstNotChainValid) pindexFirstNotChainValid = nullptr;
        if (pindex == pindexFirstNotScriptsValid) pindexFirstNotScriptsValid = nullptr;
    };
    const CBlockIndex* const tip = m_chain.Tip();
    // The set's members by address. The set finds an element only when it
    // is that very entry (its order ends on the address), so an entry not
    // among these is not in the set: the set's own look-up, which compares
    // chain work at each step, is left for those that are.
    std::vector<const CBlockIndex*> candidates(setBlockIndexCandidates.begin(),
                                               setBlockIndexCandidates.end());
    std::sort(candidates.begin(), candidates.end());
    const auto maybe_candidate = [&](const CBlockIndex* pindex) {
        return std::binary_search(candidates.begin(), candidates.end(), pindex);
    };
    for (size_t at = 0; at < forward.order.size(); ++at) {
        CBlockIndex* pindex = forward.order[at];
        const int nHeight = forward.depth[at];
        while (path.size() > static_cast<size_t>(nHeight)) {
            leave(path.back());
            path.pop_back();
        }
        if (pindex->pprev != (path.empty() ? nullptr : path.back())) {
            // A parent link changed since the order was made: the walk
            // starts again over the links as they are now.
            assert(!rebuilt);
            RebuildCheckWalkOrder(m_blockman);
            rebuilt = true;
            for (CBlockIndex* left : path) leave(left);
            path.clear();
            nNodes = 0;
            at = static_cast<size_t>(-1);
            continue;
        }
        path.push_back(pindex);
        nNodes++;
        if (!pindexFirstInvalid && (pindex->nStatus & BLOCK_FAILED_VALID))
            pindexFirstInvalid = pindex;
        if (!pindexFirstMissing && !(pindex->nStatus & BLOCK_HAVE_DATA))
            pindexFirstMissing = pindex;
        if (!pindexFirstNeverProcessed && pindex->nTx == 0) pindexFirstNeverProcessed = pindex;
        if (pindex->pprev) {
            if (!pindexFirstNotTreeValid && level(pindex) < BLOCK_VALID_TREE) {
                pindexFirstNotTreeValid = pindex;
            }
            if (!pindexFirstNotTransactionsValid && level(pindex) < BLOCK_VALID_TRANSACTIONS) {
                pindexFirstNotTransactionsValid = pindex;
            }
            if (!pindexFirstNotChainValid && level(pindex) < BLOCK_VALID_CHAIN) {
                pindexFirstNotChainValid = pindex;
            }
            if (!pindexFirstNotScriptsValid && level(pindex) < BLOCK_VALID_SCRIPTS_DONE) {
                pindexFirstNotScriptsValid = pindex;
            }
        }

        if (pindex->pprev == nullptr) {
            assert(pindex->GetBlockHash() == consensusParams.hashGenesisBlock);
            assert(pindex == m_chain.Genesis());
        }
        if (!pindex->HaveTxsDownloaded()) assert(pindex->nSequenceId <= 0);
        if (!fHavePruned) {
            assert(!(pindex->nStatus & BLOCK_HAVE_DATA) == (pindex->nTx == 0));
            assert(pindexFirstMissing == pindexFirstNeverProcessed);
        } else if (pindex->nStatus & BLOCK_HAVE_DATA) {
            assert(pindex->nTx > 0);
        }
        if (pindex->nStatus & BLOCK_UNDO_STORED) assert(pindex->nStatus & BLOCK_HAVE_DATA);
        assert(((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS) ==
               (pindex->nTx > 0));
        assert((pindexFirstNeverProcessed == nullptr) == pindex->HaveTxsDownloaded());
        assert((pindexFirstNotTransactionsValid == nullptr) == pindex->HaveTxsDownloaded());
        assert(pindex->nHeight == nHeight);
        assert(pindex->pprev == nullptr || pindex->nChainWork >= pindex->pprev->nChainWork);
        assert(nHeight < 2 || (pindex->pskip && (pindex->pskip->nHeight < nHeight)));
        assert(pindexFirstNotTreeValid == nullptr);
        if (level(pindex) >= BLOCK_VALID_CHAIN) assert(pindexFirstNotChainValid == nullptr);
        if (level(pindex) >= BLOCK_VALID_SCRIPTS_DONE) {
            assert(pindexFirstNotScriptsValid == nullptr);
        }
        if (pindexFirstInvalid == nullptr) assert((pindex->nStatus & BLOCK_FAILED_MASK) == 0);

        const bool below_tip = CandidateWorkOrder()(pindex, tip);
        if (!below_tip && pindexFirstNeverProcessed == nullptr) {
            if (pindexFirstInvalid == nullptr && (pindexFirstMissing == nullptr || pindex == tip)) {
                assert(setBlockIndexCandidates.count(pindex));
            }
        } else if (maybe_candidate(pindex)) {
            assert(setBlockIndexCandidates.count(pindex) == 0);
        }

        bool foundInUnlinked = false;
        auto rangeUnlinked = m_blockman.m_blocks_unlinked.equal_range(pindex->pprev);
        while (rangeUnlinked.first != rangeUnlinked.second) {
            assert(rangeUnlinked.first->first == pindex->pprev);
            if (rangeUnlinked.first->second == pindex) {
                foundInUnlinked = true;
                break;
            }
            rangeUnlinked.first++;
        }
        if (pindex->pprev && (pindex->nStatus & BLOCK_HAVE_DATA) &&
            pindexFirstNeverProcessed != nullptr && pindexFirstInvalid == nullptr) {
            assert(foundInUnlinked);
        }
        if (!(pindex->nStatus & BLOCK_HAVE_DATA)) assert(!foundInUnlinked);
        if (pindexFirstMissing == nullptr) assert(!foundInUnlinked);
        if (pindex->pprev && (pindex->nStatus & BLOCK_HAVE_DATA) &&
            pindexFirstNeverProcessed == nullptr && pindexFirstMissing != nullptr) {
            assert(fHavePruned);
            if (!below_tip && setBlockIndexCandidates.count(pindex) == 0 &&
                pindexFirstInvalid == nullptr) {
                assert(foundInUnlinked);
            }
        }
    }
    assert(nNodes == forward.size());
}

// ---------------------------------------------------------------------------
// Headers

namespace {

// A class of its own, so that the contract of its leaf lock stays with the
// two functions that take it rather than every caller of NodeAdjustedTime.
class AdjustedTimeSource {
public:
    void Set(std::function<int64_t()> source) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_source = std::move(source);
    }
    std::function<int64_t()> Get() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_source;
    }

private:
    Mutex m_mutex;
    std::function<int64_t()> m_source GUARDED_BY(m_mutex);
};

AdjustedTimeSource g_adjusted_time_source;
// The best header the user interface was last told about. Main lock.
const CBlockIndex* g_announced_header = nullptr;

}  // namespace

void SetAdjustedTimeSource(std::function<int64_t()> source) {
    g_adjusted_time_source.Set(std::move(source));
}

int64_t NodeAdjustedTime() {
    const std::function<int64_t()> source = g_adjusted_time_source.Get();
    return source ? source() : MockableTimeSeconds();
}

bool ContextualCheckBlockHeader(const BlockHeader& header, BlockCheckState& state,
                                const CChainParams& chainparams, const CBlockIndex* prev,
                                int64_t adjusted_time) {
    const Consensus::Params& params = chainparams.GetConsensus();
    const int height = prev->nHeight + 1;
    if (header.nBits != NextWorkRequired(prev, header, params)) {
        return state.Invalid(BlockCheckResult::BLOCK_BAD_HEADER, "bad-diffbits",
                             "incorrect proof of work");
    }
    if (g_checkpoints_enabled) {
        const auto& checkpoints = chainparams.Checkpoints();
        for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
            if (FindBlockIndexByHash(it->second) == nullptr) continue;
            if (height < it->first) {
                LogErrorReturnFalse("%s: forked chain older than last checkpoint (height %d)",
                                    "ContextualCheckBlockHeader", height);
                return state.Invalid(BlockCheckResult::BLOCK_BEFORE_CHECKPOINT,
                                     "bad-fork-prior-to-checkpoint");
            }
            break;
        }
    }
    if (static_cast<int64_t>(header.nTime) <= prev->MedianPastTime()) {
        return state.Invalid(BlockCheckResult::BLOCK_BAD_HEADER, "time-too-old",
                             "block's timestamp is too early");
    }
    if (static_cast<int64_t>(header.nTime) > adjusted_time + MAX_FUTURE_BLOCK_TIME) {
        return state.Invalid(BlockCheckResult::BLOCK_TIME_AHEAD, "time-too-new",
                             "block timestamp too far in the future");
    }
    const int32_t version = header.nVersion;
    if ((version < 2 && height >= params.nBIP34Height) ||
        (version < 3 && height >= params.nBIP66Height) ||
        (version < 4 && height >= params.nBIP65Height) ||
        (version < 0x20000000 && height >= params.nSegwitHeight)) {
        return state.Invalid(BlockCheckResult::BLOCK_BAD_HEADER,
                             StringFormat("bad-version(0x%08x)", version),
                             StringFormat("rejected nVersion=0x%08x block", version));
    }
    return true;
}

bool BlockManager::AcceptBlockHeader(const BlockHeader& header, BlockCheckState& state,
                                     const CChainParams& chainparams, CBlockIndex** entry_out,
                                     const uint256* pow_hash, bool pow_checked) {
    const char* const func = "AcceptBlockHeader";
    const uint256 hash = header.GetHash();
    // Genesis is taken as it is, without the header checks.
    const bool checked = hash != chainparams.GetConsensus().hashGenesisBlock;
    if (checked) {
        if (CBlockIndex* known = LookupBlockIndex(hash)) {
            if (entry_out) *entry_out = known;
            if (known->nStatus & BLOCK_FAILED_MASK) {
                LogErrorReturnFalse("%s: block %s is marked invalid", func, hash.ToHex());
                return state.Invalid(BlockCheckResult::BLOCK_KNOWN_INVALID, "duplicate");
            }
            return true;
        }
        const bool pow_ok =
            pow_checked ||
            (pow_hash != nullptr
                 ? CheckPowHash(*pow_hash, header.nBits, state, chainparams.GetConsensus())
                 : CheckBlockHeader(header, state, chainparams.GetConsensus()));
        if (!pow_ok) {
            LogPrint(LogCategory::VALIDATION, "%s: Consensus::CheckBlockHeader: %s, %s\n", func,
                     hash.ToHex(), state.ToString());
            return false;
        }
        CBlockIndex* prev = LookupBlockIndex(header.hashPrevBlock);
        if (prev == nullptr) {
            LogErrorReturnFalse("%s: prev block not found", func);
            return state.Invalid(BlockCheckResult::BLOCK_PREV_UNKNOWN, "prev-blk-not-found");
        }
        if (prev->nStatus & BLOCK_FAILED_MASK) {
            LogErrorReturnFalse("%s: prev block invalid", func);
            return state.Invalid(BlockCheckResult::BLOCK_PREV_INVALID, "bad-prevblk");
        }
        if (!ContextualCheckBlockHeader(header, state, chainparams, prev, NodeAdjustedTime())) {
            return LogErrorReturnFalse("%s: Consensus::ContextualCheckBlockHeader: %s, %s", func,
                                       hash.ToHex(), state.ToString());
        }
        // A parent not yet fully validated may descend from a block found
        // invalid since it was accepted.
        if (!prev->IsValid(BLOCK_VALID_SCRIPTS_DONE)) {
            for (CBlockIndex* failed : m_failed_blocks) {
                if (prev->GetAncestor(failed->nHeight) != failed) continue;
                assert(failed->nStatus & BLOCK_FAILED_VALID);
                for (CBlockIndex* walk = prev; walk != failed; walk = walk->pprev) {
                    walk->nStatus |= BLOCK_FAILED_ANCESTOR;
                    g_dirty_block_index.insert(walk);
                }
                LogErrorReturnFalse("%s: prev block invalid", func);
                return state.Invalid(BlockCheckResult::BLOCK_PREV_INVALID, "bad-prevblk");
            }
        }
    }
    CBlockIndex* entry = AddHeaderToIndex(header, checked);
    if (entry_out) *entry_out = entry;
    return true;
}

namespace {

// Headers hashed ahead of their acceptance, in batches that start at
// FIRST_HASH_BATCH and double up to MAX_HASH_BATCH: a message whose headers
// fail early costs little more hashing than what it got accepted. Both are
// multiples of every back end's lane count.
constexpr size_t FIRST_HASH_BATCH = 16;
constexpr size_t MAX_HASH_BATCH = 512;
// Fewer headers than this are hashed one by one as they are accepted.
constexpr size_t MIN_HEADERS_HASHED_AHEAD = 3;

// One hasher per thread that accepts headers, reused (its scratchpad is
// 128 KiB per lane).
ScryptBatchHasher& ThreadBatchHasher() {
    thread_local ScryptBatchHasher hasher;
    return hasher;
}

// The proof-of-work hashes of a batch of serialized headers, in pieces of
// FIRST_HASH_BATCH headers: the accepting thread takes pieces, and so do
// the script-check workers it is lent to while they have no checks. A
// hash is the same whichever thread computes it.
class HeaderHashWork final : public QueueSideWork {
public:
    HeaderHashWork(const unsigned char* inputs, size_t count, unsigned char* outputs)
        : m_inputs(inputs),
          m_outputs(outputs),
          m_count(count),
          m_pieces((count + FIRST_HASH_BATCH - 1) / FIRST_HASH_BATCH) {}

    // On a worker.
    bool RunOne() override {
        if (!RunPiece()) return false;
        g_header_pieces_on_workers.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    // On the lender: takes pieces until none is left, then waits for those
    // other threads still hash; the buffers are then no longer touched.
    void RunToEnd() {
        while (RunPiece()) {
        }
        while (m_done.load(std::memory_order_acquire) < m_pieces) std::this_thread::yield();
    }

    static inline std::atomic<uint64_t> g_header_pieces_on_workers{0};

private:
    bool RunPiece() {
        const size_t next = m_next.fetch_add(1, std::memory_order_relaxed);
        if (next >= m_pieces) return false;
        const size_t begin = next * FIRST_HASH_BATCH;
        ThreadBatchHasher().Hash(m_inputs + BlockHeader::SERIALIZED_SIZE * begin,
                                 std::min(FIRST_HASH_BATCH, m_count - begin),
                                 m_outputs + 32 * begin);
        m_done.fetch_add(1, std::memory_order_release);
        return true;
    }

    const unsigned char* const m_inputs;
    unsigned char* const m_outputs;
    const size_t m_count;
    const size_t m_pieces;
    std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_done{0};
};

void HashHeadersAhead(const unsigned char* inputs, size_t count, unsigned char* outputs) {
    if (count <= FIRST_HASH_BATCH || !g_use_script_check_queue) {
        ThreadBatchHasher().Hash(inputs, count, outputs);
        return;
    }
    const auto work = std::make_shared<HeaderHashWork>(inputs, count, outputs);
    g_script_check_queue.LendSideWork(work);
    work->RunToEnd();
    // Left lent, the finished work would keep one of the queue's few
    // places until a worker reached it, behind (and pushing out) the
    // signature checks lent ahead of the blocks to connect.
    g_script_check_queue.WithdrawSideWork(work.get());
}

}  // namespace

uint64_t HeaderHashPiecesRunByWorkers() {
    return HeaderHashWork::g_header_pieces_on_workers.load(std::memory_order_relaxed);
}

bool ChainstateManager::AcceptHeaders(const std::vector<BlockHeader>& headers,
                                      BlockCheckState& state, const CChainParams& chainparams,
                                      const CBlockIndex** last_out) {
    const auto accept = [&](size_t begin, size_t end,
                            const std::vector<uint256>* pow_hashes) REQUIRES(cs_main) {
        for (size_t i = begin; i < end; ++i) {
            CBlockIndex* entry = nullptr;
            const uint256* pow_hash = pow_hashes && !(*pow_hashes)[i - begin].IsNull()
                                          ? &(*pow_hashes)[i - begin]
                                          : nullptr;
            const bool accepted =
                m_blockman.AcceptBlockHeader(headers[i], state, chainparams, &entry, pow_hash);
            GetActiveChainstate().CheckBlockIndexConsistency(chainparams.GetConsensus());
            if (!accepted) return false;
            if (last_out) *last_out = entry;
        }
        return true;
    };
    if (headers.size() < MIN_HEADERS_HASHED_AHEAD) {
        LOCK(cs_main);
        if (!accept(0, headers.size(), nullptr)) return false;
    } else {
        // Hashed outside the main lock; a header known when its batch is
        // formed (or genesis) is not hashed. A null hash stands for "not
        // hashed ahead": acceptance then hashes the header itself if it
        // needs to, so even a real zero hash gives the same verdict.
        std::vector<unsigned char> inputs;
        std::vector<unsigned char> outputs;
        std::vector<size_t> wanted;
        std::vector<uint256> pow_hashes;
        for (size_t begin = 0, batch = FIRST_HASH_BATCH; begin < headers.size();
             begin += batch, batch = std::min(2 * batch, MAX_HASH_BATCH)) {
            const size_t end = std::min(headers.size(), begin + batch);
            wanted.clear();
            {
                LOCK(cs_main);
                for (size_t i = begin; i < end; ++i) {
                    const uint256 hash = headers[i].GetHash();
                    if (hash != chainparams.GetConsensus().hashGenesisBlock &&
                        m_blockman.LookupBlockIndex(hash) == nullptr) {
                        wanted.push_back(i);
                    }
                }
            }
            inputs.resize(BlockHeader::SERIALIZED_SIZE * wanted.size());
            outputs.resize(32 * wanted.size());
            for (size_t w = 0; w < wanted.size(); ++w) {
                unsigned char bytes[BlockHeader::SERIALIZED_SIZE];
                headers[wanted[w]].SerializeTo(bytes);
                std::memcpy(inputs.data() + sizeof(bytes) * w, bytes, sizeof(bytes));
            }
            HashHeadersAhead(inputs.data(), wanted.size(), outputs.data());
            pow_hashes.assign(end - begin, uint256());
            for (size_t w = 0; w < wanted.size(); ++w) {
                std::memcpy(pow_hashes[wanted[w] - begin].data(), outputs.data() + 32 * w, 32);
            }
            LOCK(cs_main);
            if (!accept(begin, end, &pow_hashes)) return false;
        }
    }
    if (AnnounceHeaderTip() && last_out != nullptr && *last_out != nullptr &&
        GetActiveChainstate().InInitialBlockDownload()) {
        const CBlockIndex* last = *last_out;
        const int64_t spacing = chainparams.GetConsensus().nBlockSpacing;
        const int64_t blocks_left = (NodeAdjustedTime() - last->GetBlockTime()) / spacing;
        LogPrintf("Synchronizing blockheaders, height: %d (~%.2f%%)\n", last->nHeight,
                  100.0 / (last->nHeight + static_cast<double>(blocks_left)) * last->nHeight);
    }
    return true;
}

namespace {

// What the user interface is told about catching up.
SynchronizationState SyncStateAfter(bool initial_download) {
    if (!initial_download) return SynchronizationState::POST_INIT;
    return g_reindexing ? SynchronizationState::INIT_REINDEX : SynchronizationState::INIT_DOWNLOAD;
}

}  // namespace

bool AnnounceHeaderTip() {
    const CBlockIndex* header = nullptr;
    SynchronizationState sync = SynchronizationState::POST_INIT;
    {
        LOCK(cs_main);
        if (g_best_header == g_announced_header) return false;
        g_announced_header = g_best_header;
        header = g_best_header;
        sync = SyncStateAfter(g_chainman.m_active_chainstate &&
                              GetActiveChainstate().InInitialBlockDownload());
    }
    g_node_ui_signals.EmitHeaderTip(sync, header);
    return true;
}

// ---------------------------------------------------------------------------
// Memory pool acceptance and the pool at the tip

bool IsTxFinalAtTip(const CTransaction& tx, int flags) {
    const CChain& chain = ChainActive();
    const int height = chain.Height() + 1;
    flags = std::max(flags, 0);
    const int64_t time =
        (flags & 2) && chain.Tip() ? chain.Tip()->MedianPastTime() : NodeAdjustedTime();
    return IsTxFinal(tx, height, time);
}

bool CheckSequenceLocks(const CTxMemPool& pool, const CTransaction& tx, int flags,
                        LockPoints* lock_points, bool use_existing) {
    CBlockIndex* tip = ChainActive().Tip();
    assert(tip != nullptr);
    CBlockIndex next;
    next.pprev = tip;
    next.nHeight = tip->nHeight + 1;

    LockPair pair;
    if (use_existing) {
        assert(lock_points);
        pair = {lock_points->height, lock_points->time};
    } else {
        CCoinsViewMemPool view(&GetActiveChainstate().CoinsTip(), pool);
        std::vector<int> heights;
        heights.reserve(tx.vin.size());
        for (const CTxIn& in : tx.vin) {
            Coin coin;
            if (!view.LookupCoin(in.prevout, coin)) {
                return LogErrorReturnFalse("%s: Missing input", "CheckSequenceLocks");
            }
            heights.push_back(coin.nHeight == static_cast<uint32_t>(MEMPOOL_HEIGHT_MARKER)
                                  ? next.nHeight
                                  : static_cast<int>(coin.nHeight));
        }
        pair = ComputeSequenceLockTimes(tx, flags, heights, next);
        if (lock_points) {
            lock_points->height = pair.first;
            lock_points->time = pair.second;
            int max_height = 0;
            for (const int height : heights) {
                if (height != next.nHeight) max_height = std::max(max_height, height);
            }
            lock_points->max_input_block = tip->GetAncestor(max_height);
        }
    }
    return SequenceLockTimesSatisfied(next, pair);
}

bool LockPointsStillValid(const LockPoints* lp) {
    assert(lp);
    if (lp->max_input_block == nullptr) return true;
    return ChainActive().Contains(lp->max_input_block);
}

bool ActiveChainTipChecks::LockPointsStillValid(const LockPoints& lock_points) const {
    return ::LockPointsStillValid(&lock_points);
}

bool ActiveChainTipChecks::IsTxFinalAtTip(const CTransaction& tx, int flags) const {
    return ::IsTxFinalAtTip(tx, flags);
}

bool ActiveChainTipChecks::CheckSequenceLocks(const CTxMemPool& pool, const CTransaction& tx,
                                              int flags, LockPoints& lock_points,
                                              bool use_existing) const {
    return ::CheckSequenceLocks(pool, tx, flags, &lock_points, use_existing);
}

void LimitPoolSize(CTxMemPool& pool, uint64_t max_bytes, int64_t max_age_seconds) {
    LOCK(pool.m_pool_lock);
    const int expired = pool.ExpireOlderThan(MockableTimeSeconds() - max_age_seconds);
    if (expired != 0) {
        LogPrint(LogCategory::MEMPOOL, "Expired %i transactions from the memory pool\n", expired);
    }
    std::vector<COutPoint> no_spends_remaining;
    pool.TrimToMemoryLimit(max_bytes, &no_spends_remaining);
    CCoinsViewCache& coins = GetActiveChainstate().CoinsTip();
    for (const COutPoint& outpoint : no_spends_remaining) coins.EvictIfClean(OutputRef(outpoint));
}

namespace {

uint64_t PoolLimitBytes() {
    return static_cast<uint64_t>(gArgs.GetIntegerArg("-maxmempool", DEFAULT_MAX_MEMPOOL_SIZE)) *
           1000000;
}

int64_t PoolExpirySeconds() {
    return gArgs.GetIntegerArg("-mempoolexpiry", DEFAULT_MEMPOOL_EXPIRY) * 60 * 60;
}

// One acceptance run: its arguments, its views and what the stages found.
class MempoolAcceptance {
public:
    MempoolAcceptance(const CChainParams& chainparams, CTxMemPool& pool, TxCheckState& state,
                      const CTransactionRef& tx, int64_t accept_time,
                      std::vector<CTransactionRef>* replaced_txs, bool bypass_limits,
                      bool test_accept, CAmount* fee_out)
        : m_params(chainparams),
          m_pool(pool),
          m_state(state),
          m_ptx(tx),
          m_tx(*tx),
          m_accept_time(accept_time),
          m_replaced_txs(replaced_txs),
          m_bypass_limits(bypass_limits),
          m_test_accept(test_accept),
          m_fee_out(fee_out),
          m_coins_tip(GetActiveChainstate().CoinsTip()),
          m_view(&m_dummy),
          m_pool_view(&m_coins_tip, pool) {}

    bool Run() REQUIRES(cs_main) {
        const bool accepted = RunStages();
        // A refused transaction must not leave its inputs in the cache.
        if (!accepted) {
            for (const OutputRef& ref : m_pulled_in) m_coins_tip.EvictIfClean(ref);
        }
        BlockCheckState discarded;
        GetActiveChainstate().FlushStateToDisk(m_params, discarded, FlushMode::Periodic);
        return accepted;
    }

private:
    bool RunStages() REQUIRES(cs_main) {
        m_ancestor_count = gArgs.GetIntegerArg("-limitancestorcount", DEFAULT_ANCESTOR_LIMIT);
        m_ancestor_size =
            gArgs.GetIntegerArg("-limitancestorsize", DEFAULT_ANCESTOR_SIZE_LIMIT) * 1000;
        m_descendant_count = gArgs.GetIntegerArg("-limitdescendantcount", DEFAULT_DESCENDANT_LIMIT);
        m_descendant_size =
            gArgs.GetIntegerArg("-limitdescendantsize", DEFAULT_DESCENDANT_SIZE_LIMIT) * 1000;
        LOCK(m_pool.m_pool_lock);
        if (!PreChecks()) return false;
        TxSighashCache txdata;
        if (!PolicyScriptChecks(txdata)) return false;
        if (!ConsensusScriptChecks(txdata)) return false;
        if (m_test_accept) return true;
        if (!AdmitToPool()) return false;
        GlobalMainSignals().TransactionAddedToMempool(m_ptx, m_pool.TakeSequence());
        return true;
    }

    bool Refuse(TxValidationResult result, const std::string& reason,
                const std::string& debug = "") {
        return m_state.Invalid(result, reason, debug);
    }

    bool PreChecks() REQUIRES(cs_main, m_pool.m_pool_lock) {
        const uint256& txid = m_tx.GetHash();
        if (!CheckTransactionStructure(m_tx, m_state)) return false;
        if (m_tx.m_mwebTx &&
            !IsMwebDeploymentActive(ChainActive().Tip(), m_params.GetConsensus())) {
            return Refuse(TxValidationResult::TX_NONSTANDARD, "mweb-before-activation");
        }
        if (!MWEB::Node::CheckMwebTransaction(m_ptx, m_state)) return false;
        if (m_tx.IsCoinBase()) return Refuse(TxValidationResult::TX_CONSENSUS, "coinbase");
        if (m_tx.m_isHogEx) return Refuse(TxValidationResult::TX_CONSENSUS, "hogex");
        std::string reason;
        if (g_require_standard &&
            !TxIsStandard(m_tx, g_permit_bare_multisig, g_dust_relay_fee, reason)) {
            return Refuse(TxValidationResult::TX_NONSTANDARD, reason);
        }
        if (!m_tx.IsMWEBOnly() &&
            SerializedSize(m_tx, BLOCK_CHECK_STREAM_VERSION | SERIALIZE_NO_WITNESS |
                                     SERIALIZE_NO_MWEB) < MIN_STANDARD_TX_NONWITNESS_SIZE) {
            return Refuse(TxValidationResult::TX_NONSTANDARD, "tx-size-small");
        }
        if (!IsTxFinalAtTip(m_tx, POOL_LOCKTIME_FLAGS)) {
            return Refuse(TxValidationResult::TX_PREMATURE, "non-final");
        }
        if (m_pool.HasTx(txid)) {
            return Refuse(TxValidationResult::TX_ALREADY_KNOWN, "txn-already-in-mempool");
        }

        const bool replacement_enabled = gArgs.GetIntegerArg("-mempoolreplacement", 0) != 0;
        const std::vector<TxInputRef> inputs = m_tx.ListInputRefs();
        for (const TxInputRef& input : inputs) {
            const CTransaction* spender = m_pool.SpenderOfOutpoint(input.SpentOutputRef());
            if (spender == nullptr || m_conflicts.count(spender->GetHash())) continue;
            if (!replacement_enabled) {
                return Refuse(TxValidationResult::TX_POOL_POLICY, "txn-mempool-conflict");
            }
            const bool signals = std::any_of(
                spender->vin.begin(), spender->vin.end(),
                [](const CTxIn& in) { return in.nSequence <= MAX_REPLACEABLE_SEQUENCE; });
            if (!signals) return Refuse(TxValidationResult::TX_POOL_POLICY, "txn-mempool-conflict");
            m_conflicts.insert(spender->GetHash());
        }

        m_view.SetBackingView(m_pool_view);
        for (const TxInputRef& input : inputs) {
            const OutputRef ref = input.SpentOutputRef();
            if (!m_coins_tip.IsOutPointCached(ref)) m_pulled_in.push_back(ref);
            if (m_view.HaveCoin(ref)) continue;
            for (const TxOutputRef& out : m_tx.ListOutputRefs()) {
                if (m_coins_tip.HaveCoin(out.m_ref)) {
                    return Refuse(TxValidationResult::TX_ALREADY_KNOWN, "txn-already-known");
                }
            }
            return Refuse(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent");
        }

        m_view.GetBestBlock();
        LockPoints lock_points;
        if (!CheckSequenceLocks(m_pool, m_tx, POOL_LOCKTIME_FLAGS, &lock_points, false)) {
            return Refuse(TxValidationResult::TX_PREMATURE, "non-BIP68-final");
        }
        const int spend_height = NextHeightAfterViewTip(m_view);
        CAmount fee = 0;
        if (!CheckTxInputs(m_tx, m_state, m_view, spend_height, fee)) return false;
        if (m_fee_out) *m_fee_out = fee;

        const bool taproot_active =
            DeploymentThresholdState(ChainActive().Tip(), m_params.GetConsensus(),
                                     Consensus::DEPLOYMENT_TAPROOT,
                                     g_deploymentCaches) == ThresholdState::ACTIVE;
        if (g_require_standard && !InputsAreStandard(m_tx, m_view, taproot_active)) {
            return Refuse(TxValidationResult::TX_INPUTS_NONSTANDARD, "bad-txns-nonstandard-inputs");
        }
        if (m_tx.HasWitness() && g_require_standard && !WitnessIsStandard(m_tx, m_view)) {
            return Refuse(TxValidationResult::TX_WITNESS_BAD, "bad-witness-nonstandard");
        }
        const int64_t sigop_cost = TxSigOpCost(m_tx, m_view, POOL_STANDARD_SCRIPT_FLAGS);
        m_modified_fee = fee;
        m_pool.AddPrioritisationDelta(txid, m_modified_fee);
        bool spends_coinbase = false;
        for (const CTxIn& in : m_tx.vin) {
            const Coin& coin = m_view.CoinOrEmpty(in.prevout);
            spends_coinbase |= coin.IsCoinBase() || coin.IsPegOut();
        }
        m_entry.emplace(m_ptx, fee, m_accept_time,
                        static_cast<unsigned int>(ChainActive().Height()), spends_coinbase,
                        sigop_cost, lock_points);
        const int64_t size = m_entry->VirtualSize();
        const uint64_t mweb_weight = m_entry->GetMwebWeight();
        if (sigop_cost > MAX_STANDARD_TX_SIGOPS_COST) {
            return Refuse(TxValidationResult::TX_NONSTANDARD, "bad-txns-too-many-sigops",
                          StringFormat("%d", sigop_cost));
        }
        if (!m_bypass_limits) {
            const CAmount pool_min = m_pool.RollingMinimumFeeRate(PoolLimitBytes())
                                         .FeeForSizeAndMwebWeight(size, mweb_weight);
            if (pool_min > 0 && m_modified_fee < pool_min) {
                return Refuse(TxValidationResult::TX_POOL_POLICY, "mempool min fee not met",
                              StringFormat("%d < %d", m_modified_fee, pool_min));
            }
            const CAmount relay_min =
                g_min_relay_fee_rate.FeeForSizeAndMwebWeight(size, mweb_weight);
            if (m_modified_fee < relay_min) {
                return Refuse(TxValidationResult::TX_POOL_POLICY, "min relay fee not met",
                              StringFormat("%d < %d", m_modified_fee, relay_min));
            }
        }

        m_conflicting = m_pool.FindEntries(m_conflicts);
        const CTxMemPool::setEntries& setIterConflicting = m_conflicting;
        uint64_t descendant_count = m_descendant_count;
        uint64_t descendant_size = m_descendant_size;
        if (m_conflicts.size() == 1) {
            // The pool's lock is held since the conflict was found: it is
            // one entry.
            assert(setIterConflicting.size() == 1);
            ++descendant_count;
            descendant_size += (*m_conflicting.begin())->GetSizeWithDescendants();
        }
        std::string error;
        if (!m_pool.CollectAncestors(*m_entry, m_ancestors, m_ancestor_count, m_ancestor_size,
                                     descendant_count, descendant_size, error)) {
            // One more small child of a parent at its limit is allowed, so
            // that a two-party output can always be spent.
            std::string second_error;
            m_ancestors.clear();
            if (size > static_cast<int64_t>(EXTRA_DESCENDANT_TX_SIZE_LIMIT) ||
                !m_pool.CollectAncestors(
                    *m_entry, m_ancestors, 2, m_ancestor_size, descendant_count + 1,
                    descendant_size + EXTRA_DESCENDANT_TX_SIZE_LIMIT, second_error)) {
                return Refuse(TxValidationResult::TX_POOL_POLICY, "too-long-mempool-chain", error);
            }
        }
        for (const CTxMemPool::txiter& ancestor : m_ancestors) {
            if (m_conflicts.count(ancestor->GetTx().GetHash())) {
                return Refuse(TxValidationResult::TX_CONSENSUS, "bad-txns-spends-conflicting-tx",
                              StringFormat("%s spends conflicting transaction %s", txid.ToHex(),
                                           ancestor->GetTx().GetHash().ToHex()));
            }
        }
        if (!m_conflicts.empty()) return ReplacementChecks(size, mweb_weight);
        return true;
    }

    bool ReplacementChecks(int64_t size, uint64_t mweb_weight)
        REQUIRES(cs_main, m_pool.m_pool_lock) {
        const uint256& txid = m_tx.GetHash();
        const FeeRate new_rate(m_modified_fee, static_cast<uint64_t>(size), mweb_weight);
        std::set<uint256> conflicting_parents;
        uint64_t potential = 0;
        for (const CTxMemPool::txiter& it : m_conflicting) {
            const FeeRate old_rate(it->GetModifiedFee(), static_cast<uint64_t>(it->VirtualSize()),
                                   it->GetMwebWeight());
            if (!(old_rate < new_rate)) {
                return Refuse(TxValidationResult::TX_POOL_POLICY, "insufficient fee",
                              StringFormat("rejecting replacement %s; new feerate %s <= old "
                                           "feerate %s",
                                           txid.ToHex(), new_rate.ToString(), old_rate.ToString()));
            }
            for (const TxInputRef& input : it->GetTx().ListInputRefs()) {
                if (!input.IsMWEB()) {
                    conflicting_parents.insert(input.AsTxIn().prevout.hash);
                } else if (auto parent = m_pool.FindEntryForInput(input)) {
                    conflicting_parents.insert((*parent)->GetTx().GetHash());
                }
            }
            potential += it->GetCountWithDescendants();
        }
        if (potential > MAX_REPLACEMENT_CANDIDATES) {
            return Refuse(TxValidationResult::TX_POOL_POLICY, "too many potential replacements",
                          StringFormat("rejecting replacement %s; too many potential replacements "
                                       "(%d > %d)\n",
                                       txid.ToHex(), potential, MAX_REPLACEMENT_CANDIDATES));
        }
        for (const CTxMemPool::txiter& it : m_conflicting)
            m_pool.CollectDescendants(it, m_all_conflicting);
        for (const CTxMemPool::txiter& it : m_all_conflicting) {
            m_conflicting_fees += it->GetModifiedFee();
            m_conflicting_size += it->VirtualSize();
        }
        for (size_t i = 0; i < m_tx.vin.size(); ++i) {
            const uint256& parent = m_tx.vin[i].prevout.hash;
            if (!conflicting_parents.count(parent) && m_pool.HasTx(parent)) {
                return Refuse(
                    TxValidationResult::TX_POOL_POLICY, "replacement-adds-unconfirmed",
                    StringFormat("replacement %s adds unconfirmed input, idx %d", txid.ToHex(), i));
            }
        }
        if (m_modified_fee < m_conflicting_fees) {
            return Refuse(TxValidationResult::TX_POOL_POLICY, "insufficient fee",
                          StringFormat("rejecting replacement %s, less fees than conflicting txs; "
                                       "%s < %s",
                                       txid.ToHex(), FormatAmount(m_modified_fee),
                                       FormatAmount(m_conflicting_fees)));
        }
        const CAmount additional = m_modified_fee - m_conflicting_fees;
        const CAmount relay = g_incremental_relay_fee.FeeForSizeAndMwebWeight(size, mweb_weight);
        if (additional < relay) {
            return Refuse(
                TxValidationResult::TX_POOL_POLICY, "insufficient fee",
                StringFormat("rejecting replacement %s, not enough additional fees to "
                             "relay; %s < %s",
                             txid.ToHex(), FormatAmount(additional), FormatAmount(relay)));
        }
        m_replacement = true;
        return true;
    }

    bool PolicyScriptChecks(TxSighashCache& txdata) REQUIRES(cs_main, m_pool.m_pool_lock) {
        if (CheckInputScripts(m_tx, m_state, m_view, POOL_STANDARD_SCRIPT_FLAGS, true, false,
                              txdata, nullptr)) {
            return true;
        }
        // Stripped witness data: passes without the witness rules but fails
        // with them, so the peer may hold the full transaction.
        if (!m_tx.HasWitness()) {
            TxCheckState ignored;
            TxSighashCache scratch;
            const bool without_witness = CheckInputScripts(
                m_tx, ignored, m_view, POOL_NO_WITNESS_SCRIPT_FLAGS, true, false, scratch, nullptr);
            TxCheckState ignored2;
            TxSighashCache scratch2;
            const bool without_cleanstack =
                CheckInputScripts(m_tx, ignored2, m_view, POOL_NO_CLEANSTACK_SCRIPT_FLAGS, true,
                                  false, scratch2, nullptr);
            if (without_witness && !without_cleanstack) {
                m_state.Invalid(TxValidationResult::TX_WITNESS_MISSING, m_state.GetRejectReason(),
                                m_state.GetDebugMessage());
            }
        }
        return false;
    }

    bool ConsensusScriptChecks(TxSighashCache& txdata) REQUIRES(cs_main, m_pool.m_pool_lock) {
        const CTransaction& tx = m_tx;
        assert(!tx.IsCoinBase());
        const CBlockIndex* tip = ChainActive().Tip();
        const uint32_t flags = BlockScriptVerifyFlags(tip, m_params.GetConsensus());
        bool ok = true;
        // Every coin was found by the pre-checks under the main lock, held
        // since: a missing or different one is a broken invariant.
        for (const CTxIn& txin : tx.vin) {
            const Coin& coin = m_view.CoinOrEmpty(txin.prevout);
            if (coin.IsSpent()) {
                ok = false;
                break;
            }
            if (CTransactionRef txFrom = m_pool.GetTx(txin.prevout.hash)) {
                assert(txFrom->GetHash() == txin.prevout.hash);
                assert(txFrom->vout.size() > txin.prevout.n);
                assert(txFrom->vout[txin.prevout.n] == coin.out);
            } else {
                const Coin& coinFromDisk = m_coins_tip.CoinOrEmpty(txin.prevout);
                assert(!coinFromDisk.IsSpent());
                assert(coinFromDisk.out == coin.out);
            }
        }
        if (ok) ok = CheckInputScripts(m_tx, m_state, m_view, flags, true, true, txdata, nullptr);
        if (!ok) {
            LogErrorReturnFalse(
                "%s: BUG! PLEASE REPORT THIS! CheckInputScripts failed against "
                "latest-block but not STANDARD flags %s, %s",
                "ConsensusScriptChecks", m_tx.GetHash().ToHex(), m_state.ToString());
            // A refusal always says why.
            if (m_state.IsValid()) m_state.Error("consensus-script-check-failed");
        }
        return ok;
    }

    bool AdmitToPool() REQUIRES(cs_main, m_pool.m_pool_lock) {
        const uint256& txid = m_tx.GetHash();
        for (const CTxMemPool::txiter& it : m_all_conflicting) {
            LogPrint(LogCategory::MEMPOOL,
                     "replacing tx %s with %s for %s additional fees, %d delta bytes\n",
                     it->GetTx().GetHash().ToHex(), txid.ToHex(),
                     FormatAmount(m_modified_fee - m_conflicting_fees),
                     static_cast<int32_t>(m_entry->VirtualSize() - m_conflicting_size));
            if (m_replaced_txs) m_replaced_txs->push_back(it->GetSharedTx());
        }
        m_pool.RemoveEntrySet(m_all_conflicting, false, MemPoolRemovalReason::Replaced);
        if (m_bypass_limits || m_replacement) {
            m_pool.AddEntryUnchecked(*m_entry, m_ancestors, false);
            if (m_bypass_limits) return true;
        } else {
            Chainstate& chainstate = GetActiveChainstate();
            const CBlockIndex* tip = ChainActive().Tip();
            const bool estimate =
                !chainstate.InInitialBlockDownload() && tip != nullptr &&
                tip->GetBlockTime() >= MockableTimeSeconds() - MAX_FEE_ESTIMATION_TIP_AGE &&
                (g_best_header == nullptr ||
                 ChainActive().Height() >= g_best_header->nHeight - 1) &&
                m_pool.CheckMwebAgainstPool(m_tx);
            m_pool.AddEntryUnchecked(*m_entry, m_ancestors, estimate);
        }
        LimitPoolSize(m_pool, PoolLimitBytes(), PoolExpirySeconds());
        if (!m_pool.HasTx(txid)) return Refuse(TxValidationResult::TX_POOL_POLICY, "mempool full");
        return true;
    }

    const CChainParams& m_params;
    CTxMemPool& m_pool;
    TxCheckState& m_state;
    const CTransactionRef& m_ptx;
    const CTransaction& m_tx;
    const int64_t m_accept_time;
    std::vector<CTransactionRef>* const m_replaced_txs;
    const bool m_bypass_limits;
    const bool m_test_accept;
    CAmount* const m_fee_out;

    CCoinsViewCache& m_coins_tip;
    CCoinsView m_dummy;
    CCoinsViewCache m_view;
    CCoinsViewMemPool m_pool_view;
    std::vector<OutputRef> m_pulled_in;

    uint64_t m_ancestor_count{0};
    uint64_t m_ancestor_size{0};
    uint64_t m_descendant_count{0};
    uint64_t m_descendant_size{0};
    std::set<uint256> m_conflicts;
    CTxMemPool::setEntries m_conflicting;
    CTxMemPool::setEntries m_all_conflicting;
    CTxMemPool::setEntries m_ancestors;
    std::optional<MemPoolEntry> m_entry;
    CAmount m_modified_fee{0};
    CAmount m_conflicting_fees{0};
    int64_t m_conflicting_size{0};
    bool m_replacement{false};
};

}  // namespace

bool RunMempoolAcceptance(const CChainParams& chainparams, CTxMemPool& pool, TxCheckState& state,
                          const CTransactionRef& tx, int64_t accept_time,
                          std::vector<CTransactionRef>* replaced_txs, bool bypass_limits,
                          bool test_accept, CAmount* fee_out) {
    MempoolAcceptance run(chainparams, pool, state, tx, accept_time, replaced_txs, bypass_limits,
                          test_accept, fee_out);
    return run.Run();
}

bool AcceptToMemoryPool(CTxMemPool& pool, TxCheckState& state, const CTransactionRef& tx,
                        std::vector<CTransactionRef>* replaced_txs, bool bypass_limits,
                        bool test_accept, CAmount* fee_out) {
    return RunMempoolAcceptance(ActiveChainParams(), pool, state, tx, MockableTimeSeconds(),
                                replaced_txs, bypass_limits, test_accept, fee_out);
}

void RefreshPoolAfterReorg(CTxMemPool& pool, DisconnectedTxPool& disconnected, bool add_to_pool) {
    std::vector<uint256> readded;
    for (const CTransactionRef& tx : disconnected.NewestFirst()) {
        TxCheckState ignored;
        if (!add_to_pool || tx->IsCoinBase() || tx->m_isHogEx ||
            !AcceptToMemoryPool(pool, ignored, tx, nullptr, true, false)) {
            pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::Reorganised);
        } else if (pool.HasTx(tx->GetHash())) {
            readded.push_back(tx->GetHash());
        }
    }
    disconnected.Clear();
    pool.UpdateDescendantsOfReadded(readded);
    pool.DropNowInvalidAfterReorg(ActiveChainTipChecks(), GetActiveChainstate().CoinsTip(),
                                  ChainActive().Height() + 1, POOL_LOCKTIME_FLAGS);
    LimitPoolSize(pool, PoolLimitBytes(), PoolExpirySeconds());
}

// ---------------------------------------------------------------------------
// Block connection, acceptance, the tip and best-chain activation

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t MicrosSince(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start)
        .count();
}

// Blocks that passed the first checks of ConnectBlock, and the running
// phase totals of the "bench" lines, in microseconds. Main lock.
int64_t nBlocksTotal = 0;
struct ConnectTimes {
    int64_t sanity = 0;
    int64_t fork_checks = 0;
    int64_t connect_txs = 0;
    int64_t verify = 0;
    int64_t index = 0;
    int64_t callbacks = 0;
    int64_t read_block = 0;
    int64_t connect_total = 0;
    int64_t flush_view = 0;
    int64_t write_chainstate = 0;
    int64_t postprocess = 0;
    int64_t connect_tip = 0;
} g_connect_times;

// One phase line: its milliseconds, the phase total in seconds and in
// milliseconds per block.
void LogPhase(const char* format, int64_t elapsed, int64_t total) {
    LogPrint(LogCategory::BENCH, format, elapsed * 0.001, total * 0.000001,
             total * 0.001 / static_cast<double>(std::max<int64_t>(nBlocksTotal, 1)));
}

bool IsCoinbaseShape(const CTransaction& tx) {
    return tx.vin.size() == 1 && tx.vin[0].prevout.hash.IsNull() &&
           tx.vin[0].prevout.n == std::numeric_limits<uint32_t>::max();
}

bool CandidateForTip(const CBlockIndex& entry) REQUIRES(cs_main) {
    return entry.IsValid(BLOCK_VALID_TRANSACTIONS) && entry.HaveTxsDownloaded();
}

// Whether a block on `prev` must not repeat an unspent output (BIP 30):
// unless the chain passes the BIP 34 block, after which coinbases carry
// their height and cannot repeat.
bool ChecksDuplicateOutputs(const CBlockIndex& prev, const Consensus::Params& params) {
    const CBlockIndex* bip34_entry = prev.GetAncestor(params.nBIP34Height);
    return !(bip34_entry != nullptr && bip34_entry->GetBlockHash() == params.hashBIP34Block);
}

// Lets the coins read ahead answer the database reads for as long as it
// lives.
class CoinsAheadScope {
public:
    CoinsAheadScope(CCoinsViewErrorCatcher& catcher, const CoinsReadAhead& ahead)
        : m_catcher(catcher) {
        m_catcher.SetCoinsAhead(&ahead);
    }
    ~CoinsAheadScope() { m_catcher.SetCoinsAhead(nullptr); }
    CoinsAheadScope(const CoinsAheadScope&) = delete;
    CoinsAheadScope& operator=(const CoinsAheadScope&) = delete;

private:
    CCoinsViewErrorCatcher& m_catcher;
};

// HaveCoin of `view`, a cache directly over `tip`, for an outpoint that the
// store below `tip` does not hold: the first cache with an entry decides.
bool UnspentInCaches(const COutPoint& outpoint, const CCoinsViewCache& view,
                     const CCoinsViewCache& tip) {
    for (const CCoinsViewCache* cache : {&view, &tip}) {
        const auto it = cache->Entries().find(outpoint);
        if (it != cache->Entries().end()) return !it->second.coin.IsSpent();
    }
    return false;
}

}  // namespace

bool Chainstate::VerifiesScriptsOf(const CBlockIndex& entry, const Consensus::Params& params) {
    if (g_assumed_valid_block.IsNull()) return true;
    const CBlockIndex* assumed = m_blockman.LookupBlockIndex(g_assumed_valid_block);
    if (assumed != nullptr && assumed->GetAncestor(entry.nHeight) == &entry &&
        g_best_header != nullptr && g_best_header->GetAncestor(entry.nHeight) == &entry &&
        g_best_header->nChainWork >= nMinimumChainWork) {
        return BlockProofEquivalentSeconds(*g_best_header, entry, *g_best_header, params) <=
               ASSUMED_VALID_BURY_SECONDS;
    }
    return true;
}

bool Chainstate::ConnectBlock(const CBlock& block, BlockCheckState& state, CBlockIndex* pindex,
                              CCoinsViewCache& view, const CChainParams& chainparams,
                              bool just_check) {
    assert(pindex);
    assert(*pindex->phashBlock == block.GetHash());
    const auto start = SteadyClock::now();
    const Consensus::Params& params = chainparams.GetConsensus();

    // A block reaches the disk only after CheckBlock passed: a mutation
    // found now means the data changed under us.
    if (!CheckBlock(block, state, params, !just_check, !just_check, pindex)) {
        if (state.GetResult() == BlockCheckResult::BLOCK_DATA_MISMATCH) {
            return ShutdownOnFatalError(
                state, "Corrupt block found indicating potential hardware failure; shutting down");
        }
        return LogErrorReturnFalse("%s: Consensus::CheckBlock: %s", "ConnectBlock",
                                   state.ToString());
    }

    const uint256 prev_hash = pindex->pprev ? pindex->pprev->GetBlockHash() : uint256();
    assert(prev_hash == view.GetBestBlock());

    ++nBlocksTotal;

    // The genesis block's outputs are never added.
    if (block.GetHash() == params.hashGenesisBlock) {
        if (!just_check) view.SetBestBlock(pindex->GetBlockHash());
        return true;
    }

    const bool verify_scripts = VerifiesScriptsOf(*pindex, params);
    const ReadAheadAnswers* const read_ahead =
        m_connecting_read_ahead && m_connecting_read_ahead->block == pindex->GetBlockHash()
            ? &*m_connecting_read_ahead
            : nullptr;
    // The spent coins read ahead answer the database reads below while
    // the database is as it was then (nothing writes it during a
    // connection).
    std::optional<CoinsAheadScope> coins_ahead_scope;
    if (read_ahead != nullptr && read_ahead->spent_coins &&
        read_ahead->spent_coins->read_at == CoinsDB().WriteGeneration()) {
        coins_ahead_scope.emplace(CoinsErrorCatcher(), read_ahead->spent_coins->found);
    }

    const auto after_sanity = SteadyClock::now();
    int64_t elapsed = MicrosSince(start);
    g_connect_times.sanity += elapsed;
    LogPhase("    - Sanity checks: %.2fms [%.2fs (%.2fms/blk)]\n", elapsed, g_connect_times.sanity);

    // Only the genesis block has no parent: another root can come from a
    // damaged block index (a record naming no parent), and builds on nothing.
    if (pindex->pprev == nullptr) {
        LogErrorReturnFalse("%s: block %s has no parent", "ConnectBlock",
                            pindex->GetBlockHash().ToHex());
        return state.Invalid(BlockCheckResult::BLOCK_INVALID, "bad-prevblk");
    }
    const bool checks_duplicates = ChecksDuplicateOutputs(*pindex->pprev, params);
    // The read-ahead found none of the outputs in the coins database,
    // which nothing wrote since: only the caches above it can hold them.
    const bool unstored = checks_duplicates && read_ahead != nullptr &&
                          read_ahead->unstored_at == CoinsDB().WriteGeneration();
    // With the view still empty the tip alone decides, for all the outputs
    // in one pass that loads its own entries.
    const bool outputs_in_one_pass = unstored && view.CachedCoinCount() == 0;
    // The tip is too large for the processor's caches: what the block's
    // look-ups will touch there is loaded at once.
    if (CanFlushToDisk()) CoinsTip().PrefetchEntriesOf(block.vtx, !outputs_in_one_pass);
    if (checks_duplicates) {
        const auto refuse = [&] {
            LogErrorReturnFalse("ConnectBlock(): tried to overwrite transaction");
            return state.Invalid(BlockCheckResult::BLOCK_INVALID, "bad-txns-BIP30");
        };
        if (outputs_in_one_pass) {
            if (CoinsTip().HoldsUnspentOutputOf(block.vtx)) return refuse();
        } else {
            for (const CTransactionRef& tx : block.vtx) {
                for (size_t o = 0; o < tx->vout.size(); ++o) {
                    const COutPoint outpoint(tx->GetHash(), static_cast<uint32_t>(o));
                    if (unstored ? UnspentInCaches(outpoint, view, CoinsTip())
                                 : view.HaveCoin(OutputRef(outpoint))) {
                        return refuse();
                    }
                }
            }
        }
    }

    const int lock_flags = pindex->nHeight >= params.nCSVHeight ? LOCKTIME_VERIFY_SEQUENCE : 0;
    const uint32_t script_flags = BlockScriptVerifyFlags(pindex, params);

    const auto after_fork_checks = SteadyClock::now();
    elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(after_fork_checks - after_sanity)
            .count();
    g_connect_times.fork_checks += elapsed;
    LogPhase("    - Fork checks: %.2fms [%.2fs (%.2fms/blk)]\n", elapsed,
             g_connect_times.fork_checks);

    // The chainstate's buffers, unless a connection already uses them.
    if (!m_connect_scratch) m_connect_scratch = std::make_unique<ConnectScratch>();
    std::optional<ConnectScratch> own_scratch;
    ConnectScratch& scratch =
        m_connect_scratch->in_use ? own_scratch.emplace() : *m_connect_scratch;
    struct ScratchRelease {
        ConnectScratch& scratch;
        ~ScratchRelease() { scratch.in_use = false; }
    } scratch_release{scratch};
    scratch.in_use = true;
    scratch.Prepare(block.vtx.size());
    // Deferred checks point into these: all sized before the first, and
    // released after the control's destructor drained the queue.
    std::vector<TxSighashCache>& txsdata = scratch.txsdata;
    // Every return from here drains what was queued.
    ScriptCheckControl<ScriptCheck> control(
        verify_scripts && g_use_script_check_queue ? &g_script_check_queue : nullptr);
    const bool use_queue = verify_scripts && g_use_script_check_queue;
    BlockUndoRecord& blockundo = scratch.undo;
    CAmount fees = 0;
    unsigned int inputs = 0;
    int64_t sigop_cost = 0;
    std::vector<Coin>& coinbase_undo = scratch.coinbase_undo;
    // Checks go to the queue a few transactions at a time: handing over each
    // one-input transaction alone costs the validating thread a wake-up of
    // a worker per input.
    constexpr size_t SCRIPT_CHECK_HAND_OVER = 16;
    std::vector<ScriptCheck>& checks = scratch.checks;
    checks.reserve(2 * SCRIPT_CHECK_HAND_OVER);
    SignatureChecksAhead* const checks_ahead =
        read_ahead != nullptr && read_ahead->checks ? read_ahead->checks.get() : nullptr;
    // Transactions whose checks ahead had all started, not all passed, when
    // the loop reached them (with their place in the undo record): most are
    // still running then. Their outcome is taken after the queued checks.
    std::vector<std::pair<size_t, size_t>>& started_ahead = scratch.started_ahead;
    std::vector<int>& prev_heights = scratch.prev_heights;
    // The transaction's own script checks, handed to `checks_out` or (null)
    // run here; false with `state` set when they fail.
    const auto own_script_checks = [&](const CTransaction& tx, TxSighashCache& txdata,
                                       std::vector<ScriptCheck>* checks_out) {
        TxCheckState tx_state;
        if (CheckInputScripts(tx, tx_state, view, script_flags, just_check, just_check, txdata,
                              checks_out)) {
            return true;
        }
        state.Invalid(BlockCheckResult::BLOCK_INVALID, tx_state.GetRejectReason(),
                      tx_state.GetDebugMessage());
        return LogErrorReturnFalse("ConnectBlock(): CheckInputScripts on %s failed with %s",
                                   tx.GetHash().ToHex(), state.ToString());
    };
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        const CTransaction& tx = *block.vtx[i];
        inputs += static_cast<unsigned int>(tx.vin.size());
        const bool coinbase = IsCoinbaseShape(tx);
        if (!coinbase) {
            TxCheckState tx_state;
            CAmount fee = 0;
            if (!CheckTxInputs(tx, tx_state, view, pindex->nHeight, fee)) {
                state.Invalid(BlockCheckResult::BLOCK_INVALID, tx_state.GetRejectReason(),
                              tx_state.GetDebugMessage());
                return LogErrorReturnFalse("%s: Consensus::CheckTxInputs: %s, %s", "ConnectBlock",
                                           tx.GetHash().ToHex(), state.ToString());
            }
            fees += fee;
            if (!MoneyRange(fees)) {
                LogErrorReturnFalse("%s: accumulated fee in the block out of range.",
                                    "ConnectBlock");
                return state.Invalid(BlockCheckResult::BLOCK_INVALID,
                                     "bad-txns-accumulated-fee-outofrange");
            }
            prev_heights.resize(tx.vin.size());
            for (size_t j = 0; j < tx.vin.size(); ++j) {
                prev_heights[j] = static_cast<int>(view.CoinOrEmpty(tx.vin[j].prevout).nHeight);
            }
            if (!CheckTxSequenceLocks(tx, lock_flags, prev_heights, *pindex)) {
                LogErrorReturnFalse("%s: contains a non-BIP68-final transaction", "ConnectBlock");
                return state.Invalid(BlockCheckResult::BLOCK_INVALID, "bad-txns-nonfinal");
            }
        }

        sigop_cost += TxSigOpCost(tx, view, script_flags);
        if (sigop_cost > MAX_BLOCK_SIGOPS_COST) {
            LogErrorReturnFalse("ConnectBlock(): too many sigops");
            return state.Invalid(BlockCheckResult::BLOCK_INVALID, "bad-blk-sigops");
        }

        // A transaction whose inputs all passed their checks ahead needs
        // no checks of its own.
        bool own_checks = !coinbase && verify_scripts;
        bool await_ahead = false;
        if (own_checks && checks_ahead != nullptr) {
            if (checks_ahead->Verified(i, block.vtx[i], script_flags)) {
                own_checks = false;
            } else if (i > 0 && checks_ahead->AllStarted(i, block.vtx[i], script_flags)) {
                own_checks = false;
                await_ahead = true;
            }
        }
        if (own_checks) {
            if (!own_script_checks(tx, txsdata[i], use_queue ? &checks : nullptr)) return false;
            if (checks.size() >= SCRIPT_CHECK_HAND_OVER) {
                control.Add(checks);
                checks.clear();
            }
        }

        if (i > 0) {
            ApplyTxToCoinsWithUndo(tx, view, blockundo.m_tx_undos[i - 1].m_spent_coins,
                                   pindex->nHeight);
            if (await_ahead) started_ahead.emplace_back(i, i - 1);
        } else {
            ApplyTxToCoinsWithUndo(tx, view, coinbase_undo, pindex->nHeight);
        }
    }

    control.Add(checks);
    checks.clear();

    const auto after_connect = SteadyClock::now();
    elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(after_connect - after_fork_checks)
            .count();
    g_connect_times.connect_txs += elapsed;
    const size_t tx_count = block.vtx.size();
    LogPrint(LogCategory::BENCH,
             "      - Connect %u transactions: %.2fms (%.3fms/tx, %.3fms/txin) [%.2fs "
             "(%.2fms/blk)]\n",
             static_cast<unsigned int>(tx_count), elapsed * 0.001,
             elapsed * 0.001 / static_cast<double>(std::max<size_t>(tx_count, 1)),
             inputs <= 1 ? 0.0 : elapsed * 0.001 / (inputs - 1),
             g_connect_times.connect_txs * 0.000001,
             g_connect_times.connect_txs * 0.001 / static_cast<double>(nBlocksTotal));

    const CAmount reward = fees + BlockSubsidyAtHeight(pindex->nHeight, params);
    if (block.vtx[0]->GetValueOut() > reward) {
        LogErrorReturnFalse("ConnectBlock(): coinbase pays too much (actual=%d vs limit=%d)",
                            block.vtx[0]->GetValueOut(), reward);
        return state.Invalid(BlockCheckResult::BLOCK_INVALID, "bad-cb-amount");
    }

    // Every check of the block is queued: checking its signatures ahead
    // would now only repeat them.
    if (read_ahead != nullptr && read_ahead->checks) {
        read_ahead->checks->Cancel();
        LogPrint(LogCategory::BENCH, "      - Signatures checked ahead: %u of %u\n",
                 static_cast<unsigned int>(read_ahead->checks->Started()),
                 static_cast<unsigned int>(read_ahead->checks->Size()));
    }
    // The next block's signatures can be checked ahead now: the workers
    // take them up once this block's checks are done, while this thread
    // ends the block.
    if (!just_check && use_queue) GiveCoinsToReceivedAhead(*pindex, &view);
    if (!control.Wait()) {
        LogErrorReturnFalse("%s: CheckQueue failed", "ConnectBlock");
        return state.Invalid(BlockCheckResult::BLOCK_INVALID, "block-validation-failed");
    }
    // The checks ahead that were running when the loop reached their
    // transactions have mostly ended during the wait: queued again, each
    // would have run a second time from its start. One that failed, or
    // still runs after the limit, is checked here, on the outputs it spent
    // (the view has them spent by now, the undo record holds them as they
    // were): rarely, so on this thread.
    for (const auto& [position, undo] : started_ahead) {
        // A check ahead still running a few checks' time after it started
        // has lost its core: running it here again is quicker than waiting.
        constexpr std::chrono::microseconds AWAIT_LIMIT{300};
        if (checks_ahead->Await(position, block.vtx[position], script_flags, AWAIT_LIMIT)) continue;
        const CTransaction& tx = *block.vtx[position];
        std::vector<CTxOut> spent;
        spent.reserve(tx.vin.size());
        for (const Coin& coin : blockundo.m_tx_undos[undo].m_spent_coins) spent.push_back(coin.out);
        txsdata[position].Init(tx, std::move(spent));
        if (!own_script_checks(tx, txsdata[position], nullptr)) return false;
    }
    const auto after_verify = SteadyClock::now();
    elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(after_verify - after_fork_checks)
            .count();
    g_connect_times.verify += elapsed;
    LogPrint(LogCategory::BENCH,
             "    - Verify %u txins: %.2fms (%.3fms/txin) [%.2fs (%.2fms/blk)]\n",
             inputs > 0 ? inputs - 1 : 0, elapsed * 0.001,
             inputs <= 1 ? 0.0 : elapsed * 0.001 / (inputs - 1), g_connect_times.verify * 0.000001,
             g_connect_times.verify * 0.001 / static_cast<double>(nBlocksTotal));

    // Test connections check the extension block too.
    {
        const std::shared_ptr<mw::CoinsViewCache> mweb_cache = view.MwebCache();
        if (mweb_cache) {
            if (!MWEB::Node::ConnectBlock(block, params, pindex->pprev, blockundo.m_ext_undo,
                                          *mweb_cache, state)) {
                return false;
            }
        } else if (block.mweb_block) {
            return state.Error("mweb-connect-failed");
        }
    }

    if (just_check) return true;

    if (block.mweb_block && !(pindex->nStatus & BLOCK_MWEB_STORED)) {
        NoteConnectionChange(*pindex);
        SetExtensionFields(*pindex, block);
    }

    if (!WriteUndoDataForBlock(blockundo, state, pindex, chainparams, !InInitialBlockDownload())) {
        return false;
    }

    if (!pindex->IsValid(BLOCK_VALID_SCRIPTS_DONE)) {
        NoteConnectionChange(*pindex);
        RaiseValidity(*pindex, BLOCK_VALID_SCRIPTS_DONE);
    }

    assert(pindex->phashBlock);
    view.SetBestBlock(pindex->GetBlockHash());

    const auto after_index = SteadyClock::now();
    elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(after_index - after_verify).count();
    g_connect_times.index += elapsed;
    LogPhase("    - Index writing: %.2fms [%.2fs (%.2fms/blk)]\n", elapsed, g_connect_times.index);
    elapsed = MicrosSince(after_index);
    g_connect_times.callbacks += elapsed;
    LogPhase("    - Callbacks: %.2fms [%.2fs (%.2fms/blk)]\n", elapsed, g_connect_times.callbacks);
    return true;
}

namespace {

// The header of the block message `payload`, or nothing when it does not
// read.
std::optional<BlockHeader> ReceivedHeader(std::span<const unsigned char> payload, int version) {
    BlockHeader header;
    try {
        CDataStream stream(
            payload.first(std::min<size_t>(payload.size(), BlockHeader::SERIALIZED_SIZE)),
            SERIALIZE_TYPE_NETWORK, version);
        stream >> header;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return header;
}

}  // namespace

void Chainstate::GiveCoinsToReceivedAhead(const CBlockIndex& built_on,
                                          const CCoinsViewCache* block_view,
                                          std::shared_ptr<const CBlock> before) {
    GiveCoinsTo(ReceivedReaderFor(built_on.nHeight + 1), built_on, CoinsTip(), block_view,
                std::move(before));
}

void Chainstate::SetWrittenTip(const CBlockIndex* tip) {
    LOCK(m_written_tip_mutex);
    m_written_tip = tip;
    m_written_tip_coins = tip != nullptr ? m_coins_views->m_cacheview.get() : nullptr;
}

void Chainstate::GiveCoinsFromWrittenTip(BlockReadAhead& reader) {
    LOCK(m_written_tip_mutex);
    if (m_written_tip == nullptr || &reader != &ReceivedReaderFor(m_written_tip->nHeight + 1)) {
        return;
    }
    GiveCoinsTo(reader, *m_written_tip, WrittenTipCoins(), nullptr, nullptr);
}

void Chainstate::GiveCoinsTo(BlockReadAhead& reader, const CBlockIndex& built_on,
                             const CCoinsViewCache& tip_coins, const CCoinsViewCache* block_view,
                             std::shared_ptr<const CBlock> before) {
    std::vector<COutPoint> wanted;
    const CBlock* next = reader.Parsed(&wanted);
    if (next == nullptr || next->hashPrevBlock != built_on.GetBlockHash()) return;
    // The next block's coins were made blocks ago: in a large tip most of
    // their entries have left the processor's caches, and the look-ups
    // below would wait for them one at a time.
    tip_coins.PrefetchEntriesOf(std::span<const COutPoint>(wanted));
    const CCoinsMap& tip = tip_coins.Entries();
    CoinsReadAhead coins(wanted.size(), tip.hash_function());
    for (const COutPoint& outpoint : wanted) {
        // The block's own view first: it spent or made some of them.
        const CoinsCacheEntry* entry = nullptr;
        if (block_view != nullptr) {
            const auto it = block_view->Entries().find(outpoint);
            if (it != block_view->Entries().end()) entry = &it->second;
        }
        if (entry == nullptr) {
            const auto it = tip.find(outpoint);
            if (it != tip.end()) entry = &it->second;
        }
        if (entry != nullptr && !entry->coin.IsSpent()) coins.emplace(outpoint, entry->coin);
    }
    reader.CheckAhead(std::move(coins), std::move(before), built_on.nHeight);
}

bool Chainstate::HoldsReceivedAhead(std::span<const unsigned char> payload, int version) {
    const std::optional<BlockHeader> header = ReceivedHeader(payload, version);
    if (!header) return false;
    const uint256 hash = header->GetHash();
    return std::any_of(m_received_ahead.begin(), m_received_ahead.end(),
                       [&](BlockReadAhead& reader) { return reader.Holds(hash); });
}

namespace {

// The script-check workers that check a received block's signatures ahead
// at a time, at most. Its parse, the handing over of its coins and the
// tip's durable write run on other threads (the validating thread, the
// readers, the file syncs, the network's), each woken in turn; with every
// core held by a worker each wake waited for a core. Five cores left out
// (ten workers of fourteen on 15 cores): the tip's index write took p90
// 0.19 ms instead of 0.57, its block and undo syncs 0.18 instead of 0.35,
// though more blocks found their signatures checked ahead only in part; a
// sync from a peer with current timestamps got a tenth faster, with old
// ones 2%. Four or six left out were a little slower, one (no limit) or
// eleven far slower. The blocks read from disk (ReaderFor) lend to every
// worker: ten cost their connection a tenth.
unsigned int ReceivedChecksAheadWorkers() {
    constexpr unsigned int LEFT_OUT = 5;
    // Asked once: the count is read from the system, and asked per block.
    static const unsigned int cores = std::thread::hardware_concurrency();
    return cores > LEFT_OUT ? cores - LEFT_OUT : 1;
}

}  // namespace

void Chainstate::ParseReceivedAhead(std::vector<unsigned char> payload, int version,
                                    const Consensus::Params& params) {
    const std::optional<BlockHeader> header = ReceivedHeader(payload, version);
    if (!header) return;
    const uint256 hash = header->GetHash();
    LOCK(cs_main);
    const CBlockIndex* entry = m_blockman.LookupBlockIndex(hash);
    // Only a block whose header came first and that is not stored yet is
    // worth the reader's time.
    if (entry == nullptr || entry->pprev == nullptr || (entry->nStatus & BLOCK_HAVE_DATA)) return;
    BlockReadAhead& reader = ReceivedReaderFor(entry->nHeight);
    if (reader.Holds(hash)) return;
    const bool checks_ahead = g_use_script_check_queue && VerifiesScriptsOf(*entry, params);
    reader.StartReceived(
        std::move(payload), version, hash, params,
        ChecksDuplicateOutputs(*entry->pprev, params) ? &CoinsDB() : nullptr,
        InputsAheadRequest{&CoinsDB(), checks_ahead ? &g_script_check_queue : nullptr,
                           BlockScriptVerifyFlags(entry, params),
                           CoinsTip().Entries().hash_function(), ReceivedChecksAheadWorkers()},
        entry);
}

std::shared_ptr<CBlock> Chainstate::TakeReceivedAhead(std::span<const unsigned char> payload) {
    // Outer lock: each reader keeps its state under its own m_mutex, which
    // TakeReceived takes; cs_main is kept so that a take waits for a start
    // under way in ParseReceivedAhead (its Holds check and StartReceived run
    // under cs_main), which no annotation of the readers states.
    LOCK(cs_main);
    // The answers are collected when it connects: the reader may still be
    // finding them. One taken before and never connected has had its work
    // given up by this take, or by the next take from its reader.
    for (BlockReadAhead& reader : m_received_ahead) {
        if (std::shared_ptr<CBlock> block = reader.TakeReceived(payload)) return block;
    }
    return nullptr;
}

bool Chainstate::AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockCheckState& state,
                             const CChainParams& chainparams, CBlockIndex** ppindex, bool requested,
                             const FlatFilePos* known_pos, bool* new_block) {
    const CBlock& block = *pblock;
    const Consensus::Params& params = chainparams.GetConsensus();
    if (new_block) *new_block = false;

    CBlockIndex* pindex = nullptr;
    // A block that passed its checks (ProcessNewBlock checks it first) had
    // this very header's proof of work checked there.
    const bool header_ok = m_blockman.AcceptBlockHeader(block, state, chainparams, &pindex, nullptr,
                                                        block.fChecksPassed);
    CheckBlockIndexConsistency(params);
    if (!header_ok) return false;
    if (ppindex) *ppindex = pindex;

    if (pindex->nStatus & BLOCK_HAVE_DATA) return true;
    const bool more_or_same_work =
        m_chain.Tip() == nullptr || pindex->nChainWork >= m_chain.Tip()->nChainWork;
    // Unrequested blocks cost disk and work: store only those that could
    // become the tip soon.
    if (!requested) {
        if (pindex->nTx != 0) return true;
        if (!more_or_same_work) return true;
        if (pindex->nHeight > m_chain.Height() + MAX_UNREQUESTED_BLOCK_AHEAD) return true;
        if (pindex->nChainWork < nMinimumChainWork) return true;
    }

    if (!CheckBlock(block, state, params, true, true, pindex) ||
        !ContextualCheckBlock(block, state, params, pindex->pprev)) {
        if (state.IsInvalid() && state.GetResult() != BlockCheckResult::BLOCK_DATA_MISMATCH) {
            pindex->nStatus |= BLOCK_FAILED_VALID;
            g_dirty_block_index.insert(pindex);
        }
        return LogErrorReturnFalse("%s: %s", "AcceptBlock", state.ToString());
    }

    // Announced before it is stored or connected, so peers hear of it at once.
    if (!InInitialBlockDownload() && m_chain.Tip() == pindex->pprev) {
        GlobalMainSignals().NewPoWValidBlock(pindex, pblock);
    }

    if (new_block) *new_block = true;
    try {
        const FlatFilePos pos = SaveBlockToDisk(block, pindex->nHeight, chainparams, known_pos,
                                                !InInitialBlockDownload());
        if (pos.IsNull()) {
            state.Error(StringFormat("%s: Failed to find position to write new block to disk",
                                     "AcceptBlock"));
            return false;
        }
        RecordBlockData(block, pindex, pos, params);
    } catch (const std::runtime_error& e) {
        return ShutdownOnFatalError(state, std::string("System error: ") + e.what());
    }

    // Only a prune can make this write; its failure is fatal and reported
    // there, the block itself is stored.
    BlockCheckState flush_state;
    (void)FlushStateToDisk(chainparams, flush_state, FlushMode::None);

    CheckBlockIndexConsistency(params);
    return true;
}

bool ChainstateManager::ProcessNewBlock(const CChainParams& chainparams,
                                        const std::shared_ptr<const CBlock>& block,
                                        bool force_processing, bool* new_block) {
    if (new_block) *new_block = false;
    {
        BlockCheckState state;
        LOCK(cs_main);
        // A block whose header was accepted before (the usual case: headers
        // come first) is not hashed again.
        bool ok = CheckBlock(*block, state, chainparams.GetConsensus(), true, true,
                             m_blockman.LookupBlockIndex(block->GetHash()));
        if (ok) {
            ok = GetActiveChainstate().AcceptBlock(block, state, chainparams, nullptr,
                                                   force_processing, nullptr, new_block);
        }
        if (!ok) {
            GlobalMainSignals().BlockChecked(*block, state);
            return LogErrorReturnFalse("%s: AcceptBlock FAILED (%s)", "ProcessNewBlock",
                                       state.ToString());
        }
    }

    AnnounceHeaderTip();

    // Invalid blocks are handled inside; this state only reports local errors.
    BlockCheckState state;
    if (!GetActiveChainstate().ActivateBestChain(state, chainparams, block)) {
        return LogErrorReturnFalse("%s: ActivateBestChain failed (%s)", "ProcessNewBlock",
                                   state.ToString());
    }
    return true;
}

bool TestBlockValidity(BlockCheckState& state, const CChainParams& chainparams, const CBlock& block,
                       CBlockIndex* pindexPrev, bool fCheckPOW, bool fCheckMerkleRoot) {
    assert(pindexPrev && pindexPrev == ::ChainActive().Tip());
    Chainstate& chainstate = GetActiveChainstate();
    assert(chainstate.m_coins_views && chainstate.m_coins_views->m_cacheview);
    CCoinsViewCache view(&chainstate.CoinsTip());

    const uint256 hash = block.GetHash();
    CBlockIndex index(block);
    index.phashBlock = &hash;
    index.pprev = pindexPrev;
    index.nHeight = pindexPrev->nHeight + 1;

    const Consensus::Params& params = chainparams.GetConsensus();
    if (!ContextualCheckBlockHeader(block, state, chainparams, pindexPrev, NodeAdjustedTime())) {
        return LogErrorReturnFalse("%s: Consensus::ContextualCheckBlockHeader: %s",
                                   "TestBlockValidity", state.ToString());
    }
    if (!CheckBlock(block, state, params, fCheckPOW, fCheckMerkleRoot)) {
        return LogErrorReturnFalse("%s: Consensus::CheckBlock: %s", "TestBlockValidity",
                                   state.ToString());
    }
    if (!ContextualCheckBlock(block, state, params, pindexPrev)) {
        return LogErrorReturnFalse("%s: Consensus::ContextualCheckBlock: %s", "TestBlockValidity",
                                   state.ToString());
    }
    if (!chainstate.ConnectBlock(block, state, &index, view, chainparams, true)) return false;
    assert(state.IsValid());
    return true;
}

bool Chainstate::ConnectTip(BlockCheckState& state, const CChainParams& chainparams,
                            CBlockIndex* pindexNew,
                            const std::shared_ptr<const CBlock>& given_block,
                            ConnectedBlocksTrace& trace, DisconnectedTxPool& disconnectpool)
    REQUIRES(!g_best_block_mutex) {
    assert(pindexNew->pprev == m_chain.Tip());
    const auto start = SteadyClock::now();

    std::shared_ptr<const CBlock> pblock = given_block;
    if (!pblock) {
        auto read = std::make_shared<CBlock>();
        if (!ReadBlockFromDisk(*read, pindexNew, chainparams.GetConsensus())) {
            return ShutdownOnFatalError(state, "Failed to read block");
        }
        pblock = std::move(read);
    }
    const auto after_read = SteadyClock::now();
    int64_t elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(after_read - start).count();
    g_connect_times.read_block += elapsed;
    LogPrint(LogCategory::BENCH, "  - Load block from disk: %.2fms [%.2fs]\n", elapsed * 0.001,
             g_connect_times.read_block * 0.000001);

    auto after_connect = after_read;
    {
        assert(m_coins_views);
        assert(m_coins_views->m_cacheview);
        CCoinsViewCache view(&CoinsTip(), CCoinsViewCache::ParentPool());
        // One entry per spent and per created coin: sized once, the table
        // is not rebuilt as the block fills it.
        size_t block_coins = 0;
        for (const CTransactionRef& tx : pblock->vtx)
            block_coins += tx->vin.size() + tx->vout.size();
        view.ReserveEntries(block_coins);
        const bool connected = ConnectBlock(*pblock, state, pindexNew, view, chainparams);
        GlobalMainSignals().BlockChecked(*pblock, state);
        if (!connected) {
            if (state.IsInvalid()) RecordInvalidBlock(pindexNew, state);
            return LogErrorReturnFalse("%s: ConnectBlock %s failed, %s", "ConnectTip",
                                       pindexNew->GetBlockHash().ToHex(), state.ToString());
        }
        assert(nBlocksTotal > 0);
        after_connect = SteadyClock::now();
        elapsed = std::chrono::duration_cast<std::chrono::microseconds>(after_connect - after_read)
                      .count();
        g_connect_times.connect_total += elapsed;
        LogPhase("  - Connect total: %.2fms [%.2fs (%.2fms/blk)]\n", elapsed,
                 g_connect_times.connect_total);
        const bool flushed = view.WriteToParent();
        assert(flushed);
    }
    // When the next block was not parsed in time for ConnectBlock. Never
    // waited for: the reader may have lost its core.
    if (g_use_script_check_queue) GiveCoinsToReceivedAhead(*pindexNew, nullptr);
    const auto after_flush = SteadyClock::now();
    elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(after_flush - after_connect).count();
    g_connect_times.flush_view += elapsed;
    LogPhase("  - Flush: %.2fms [%.2fs (%.2fms/blk)]\n", elapsed, g_connect_times.flush_view);

    if (!FlushStateToDisk(chainparams, state, FlushMode::IfNeeded)) return false;
    const auto after_write = SteadyClock::now();
    elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(after_write - after_flush).count();
    g_connect_times.write_chainstate += elapsed;
    LogPhase("  - Writing chainstate: %.2fms [%.2fs (%.2fms/blk)]\n", elapsed,
             g_connect_times.write_chainstate);

    m_pool.RemoveBlockTransactions(*pblock, static_cast<unsigned int>(pindexNew->nHeight),
                                   &disconnectpool);
    m_chain.SetTip(pindexNew);
    UpdateTip(pindexNew);

    elapsed = MicrosSince(after_write);
    g_connect_times.postprocess += elapsed;
    LogPhase("  - Connect postprocess: %.2fms [%.2fs (%.2fms/blk)]\n", elapsed,
             g_connect_times.postprocess);
    elapsed = MicrosSince(start);
    g_connect_times.connect_tip += elapsed;
    LogPhase("- Connect block: %.2fms [%.2fs (%.2fms/blk)]\n", elapsed,
             g_connect_times.connect_tip);

    std::vector<ConnectedBlock>& blocksConnected = trace.blocksConnected;
    assert(!blocksConnected.back().pindex);
    assert(pblock);
    blocksConnected.back().pindex = pindexNew;
    blocksConnected.back().pblock = std::move(pblock);
    blocksConnected.emplace_back();
    return true;
}

bool Chainstate::DisconnectTip(BlockCheckState& state, const CChainParams& chainparams,
                               DisconnectedTxPool* disconnectpool) REQUIRES(!g_best_block_mutex) {
    CBlockIndex* pindexDelete = m_chain.Tip();
    assert(pindexDelete);

    auto block = std::make_shared<CBlock>();
    if (!ReadBlockFromDisk(*block, pindexDelete, chainparams.GetConsensus())) {
        return LogErrorReturnFalse("DisconnectTip(): Failed to read block");
    }

    const auto start = SteadyClock::now();
    {
        assert(m_coins_views && m_coins_views->m_cacheview);
        CCoinsViewCache view(&CoinsTip());
        assert(view.GetBestBlock() == pindexDelete->GetBlockHash());
        if (DisconnectBlock(*block, pindexDelete, view) != DisconnectOutcome::Clean) {
            return LogErrorReturnFalse("DisconnectTip(): DisconnectBlock %s failed",
                                       pindexDelete->GetBlockHash().ToHex());
        }
        const bool flushed = view.WriteToParent();
        assert(flushed);
    }
    LogPrint(LogCategory::BENCH, "- Disconnect block: %.2fms\n", MicrosSince(start) * 0.001);

    if (!FlushStateToDisk(chainparams, state, FlushMode::IfNeeded)) return false;

    if (disconnectpool) {
        // Extension-only transactions left the pool with their kernels when
        // the block was connected: the kernel cache still has them.
        if (block->mweb_block) {
            std::set<mw::Hash> kernels;
            for (const Kernel& kernel : block->mweb_block->GetKernels()) {
                kernels.insert(kernel.GetKernelID());
            }
            for (const mw::Hash& kernel : kernels) {
                if (m_pool.HasRecentKernel(kernel)) {
                    disconnectpool->Enqueue(m_pool.RecentKernelTx(kernel));
                }
            }
        }
        for (auto it = block->vtx.rbegin(); it != block->vtx.rend(); ++it) {
            disconnectpool->Enqueue(*it);
        }
        while (disconnectpool->EstimateMemoryUsage() > MAX_DISCONNECTED_TX_POOL_BYTES) {
            m_pool.RemoveWithDescendants(*disconnectpool->Oldest(),
                                         MemPoolRemovalReason::Reorganised);
            disconnectpool->RemoveOldest();
        }
    }

    m_chain.SetTip(pindexDelete->pprev);
    UpdateTip(pindexDelete->pprev);
    GlobalMainSignals().BlockDisconnected(block, pindexDelete);
    return true;
}

bool Chainstate::AdvanceTowardBestChain(BlockCheckState& state, const CChainParams& chainparams,
                                        CBlockIndex* pindexMostWork,
                                        const std::shared_ptr<const CBlock>& pblock,
                                        bool& fInvalidFound, ConnectedBlocksTrace& trace)
    REQUIRES(!g_best_block_mutex) {
    const CBlockIndex* pindexOldTip = m_chain.Tip();
    const CBlockIndex* pindexFork = m_chain.FindForkPoint(pindexMostWork);
    DisconnectedTxPool disconnectpool;

    bool disconnected = false;
    while (m_chain.Tip() != nullptr && m_chain.Tip() != pindexFork) {
        if (!DisconnectTip(state, chainparams, &disconnectpool)) {
            RefreshPoolAfterReorg(m_pool, disconnectpool, false);
            return ShutdownOnFatalError(state,
                                        "Failed to disconnect block; see debug.log for details");
        }
        disconnected = true;
    }

    std::vector<CBlockIndex*> batch;
    bool continue_walk = true;
    int height = pindexFork ? pindexFork->nHeight : -1;
    while (continue_walk && height != pindexMostWork->nHeight) {
        const int target = std::min(height + MAX_BLOCKS_PER_CONNECT_BATCH, pindexMostWork->nHeight);
        batch.clear();
        batch.reserve(target - height);
        for (CBlockIndex* walk = pindexMostWork->GetAncestor(target);
             walk != nullptr && walk->nHeight != height; walk = walk->pprev) {
            batch.push_back(walk);
        }
        height = target;

        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            CBlockIndex* connect = *it;
            std::shared_ptr<const CBlock> given =
                connect == pindexMostWork ? pblock : std::shared_ptr<const CBlock>();
            // Read while the block before connected (null when no read was
            // started for it or the read failed: ConnectTip reads it then).
            ReadAheadAnswers answers{connect->GetBlockHash(), std::nullopt, nullptr, nullptr};
            BlockReadAhead* answered_by = &ReaderFor(*connect);
            if (!given) {
                given = ReaderFor(*connect).Take(connect->GetBlockHash(), &answers.unstored_at,
                                                 &answers.spent_coins, &answers.checks);
            } else if (BlockReadAhead& received = ReceivedReaderFor(connect->nHeight);
                       received.CollectReceived(connect->GetBlockHash(), &answers.unstored_at,
                                                &answers.spent_coins, &answers.checks)) {
                // Parsed ahead from the peer's message: what the reader has
                // found for it by now (the rest is given up).
                answered_by = &received;
            }
            // The next blocks are read while this one connects (in the next
            // pass when this one gives the tip more work): the last of them
            // on the reader this one was just taken from. Each reader's
            // checks ahead are kept by the queue beside the others'.
            static_assert(READ_AHEAD_BLOCKS <= ScriptCheckQueue<ScriptCheck>::MAX_SIDE_WORKS);
            for (int ahead = 1; ahead <= static_cast<int>(READ_AHEAD_BLOCKS) &&
                                connect->nHeight + ahead <= pindexMostWork->nHeight;
                 ++ahead) {
                const CBlockIndex* next = pindexMostWork->GetAncestor(connect->nHeight + ahead);
                if ((next == pindexMostWork && pblock) || !(next->nStatus & BLOCK_HAVE_DATA)) break;
                BlockReadAhead& reader = ReaderFor(*next);
                if (reader.Holds(next->GetBlockHash())) continue;
                const Consensus::Params& params = chainparams.GetConsensus();
                // Its spent coins are read ahead; idle script-check
                // workers check its signatures ahead.
                const bool checks_ahead =
                    g_use_script_check_queue && VerifiesScriptsOf(*next, params);
                reader.Start(
                    next->GetBlockHash(), DataPosOf(*next), params,
                    ChecksDuplicateOutputs(*next->pprev, params) ? &CoinsDB() : nullptr,
                    InputsAheadRequest{&CoinsDB(), checks_ahead ? &g_script_check_queue : nullptr,
                                       BlockScriptVerifyFlags(next, params),
                                       CoinsTip().Entries().hash_function()},
                    next);
            }
            // The next received block's signatures are checked ahead while
            // this one connects (in initial download; outside it the tip's
            // synced writes leave them time after it connected).
            if (g_use_script_check_queue && given && InInitialBlockDownload()) {
                GiveCoinsToReceivedAhead(*connect, nullptr, given);
            }
            m_connecting_read_ahead = std::move(answers);
            const bool connected =
                ConnectTip(state, chainparams, connect, given, trace, disconnectpool);
            if (m_connecting_read_ahead->checks) m_connecting_read_ahead->checks->Cancel();
            answered_by->Release(std::move(m_connecting_read_ahead->spent_coins),
                                 std::move(m_connecting_read_ahead->checks));
            m_connecting_read_ahead.reset();
            if (!connected) {
                if (state.IsInvalid()) {
                    if (state.GetResult() != BlockCheckResult::BLOCK_DATA_MISMATCH) {
                        InvalidChainFound(batch.front());
                    }
                    state = BlockCheckState();
                    fInvalidFound = true;
                    continue_walk = false;
                    break;
                }
                RefreshPoolAfterReorg(m_pool, disconnectpool, false);
                return false;
            }
            TrimCandidatesBelowTip();
            if (pindexOldTip == nullptr || m_chain.Tip()->nChainWork > pindexOldTip->nChainWork) {
                continue_walk = false;
                break;
            }
        }
    }

    if (disconnected) RefreshPoolAfterReorg(m_pool, disconnectpool, true);
    m_pool.CheckConsistency(CoinsTip());

    if (fInvalidFound && !batch.empty()) {
        // A fork worth a warning: the invalid branch's lowest entry, and
        // where it meets the chain.
        CBlockIndex* fork_tip = batch.back();
        CBlockIndex* fork = fork_tip;
        const CBlockIndex* longer = m_chain.Tip();
        while (fork != nullptr && fork != longer) {
            while (longer != nullptr && longer->nHeight > fork->nHeight) longer = longer->pprev;
            if (fork == longer) break;
            fork = fork->pprev;
        }
        if (fork != nullptr &&
            (g_best_fork_tip == nullptr || fork_tip->nHeight > g_best_fork_tip->nHeight) &&
            fork_tip->nChainWork - fork->nChainWork >
                BlockWork(*fork) * arith_uint256(FORK_WARNING_MIN_BLOCKS) &&
            m_chain.Height() - fork_tip->nHeight < FORK_WARNING_MAX_DEPTH) {
            g_best_fork_tip = fork_tip;
            g_best_fork_base = fork;
        }
    }
    CheckForkWarningConditions();
    return true;
}

bool Chainstate::ActivateBestChain(BlockCheckState& state, const CChainParams& chainparams,
                                   std::shared_ptr<const CBlock> pblock)
    REQUIRES(!g_best_block_mutex) {
    LOCK(m_chainstate_mutex);
    const int64_t stop_height = gArgs.GetIntegerArg("-stopatheight", DEFAULT_STOPATHEIGHT);
    CBlockIndex* pindexMostWork = nullptr;
    const CBlockIndex* pindexNewTip = nullptr;
    do {
        ThrottleSignalQueue();
        {
            LOCK(cs_main);
            LOCK(m_pool.m_pool_lock);
            const CBlockIndex* starting_tip = m_chain.Tip();
            bool blocks_connected = false;
            do {
                ConnectedBlocksTrace connect_trace;
                if (pindexMostWork == nullptr) pindexMostWork = FindBestCandidate();
                if (pindexMostWork == nullptr || pindexMostWork == m_chain.Tip()) break;
                bool invalid_found = false;
                const std::shared_ptr<const CBlock> given =
                    pblock && pblock->GetHash() == pindexMostWork->GetBlockHash()
                        ? pblock
                        : std::shared_ptr<const CBlock>();
                if (!AdvanceTowardBestChain(state, chainparams, pindexMostWork, given,
                                            invalid_found, connect_trace)) {
                    return false;
                }
                blocks_connected = true;
                if (invalid_found) pindexMostWork = nullptr;
                pindexNewTip = m_chain.Tip();
                // A tip that clients can see must survive a crash: its
                // blocks and the index entries naming their data are made
                // durable before any client hears of them (listeners run on
                // the scheduler thread as soon as a signal is queued) and
                // before the main lock is released. The coins follow at the
                // usual flushes; a restart reconnects the blocks above the
                // coins' best block, and so makes again what connecting
                // them changed, which therefore waits for the next write
                // when it is all that is unwritten (blocks stored ahead of
                // their connection make one write, not one per step).
                // During initial download a sync per step would slow the
                // download, so block data and entries are only handed to
                // the kernel: a killed node restarts at the height it
                // reported. A power cut before the hourly write, which
                // syncs them, may leave entries naming block bytes that
                // never reached the disk.
                if (!WriteConnectedBlocks(state, !InInitialBlockDownload())) return false;
                const std::vector<ConnectedBlock>& blocksConnected = connect_trace.blocksConnected;
                assert(!blocksConnected.back().pindex);
                for (size_t i = 0; i + 1 < blocksConnected.size(); ++i) {
                    const ConnectedBlock& trace = blocksConnected[i];
                    assert(trace.pblock && trace.pindex);
                    GlobalMainSignals().BlockConnected(trace.pblock, trace.pindex,
                                                       FilePositionsOf(*trace.pindex));
                }
            } while (
                m_chain.Tip() == nullptr ||
                (starting_tip != nullptr && CandidateWorkOrder()(m_chain.Tip(), starting_tip)));
            if (!blocks_connected) return true;

            const bool initial_download = InInitialBlockDownload();

            const CBlockIndex* fork = m_chain.FindForkPoint(starting_tip);
            if (fork != pindexNewTip) {
                GlobalMainSignals().UpdatedBlockTip(pindexNewTip, fork, initial_download);
                g_node_ui_signals.EmitBlockTip(SyncStateAfter(initial_download), pindexNewTip);
            }
        }
        if (stop_height != 0 && pindexNewTip != nullptr && pindexNewTip->nHeight >= stop_height) {
            RequestShutdown();
        }
    } while (pindexNewTip != pindexMostWork && !IsShutdownPending());

    CheckBlockIndexConsistency(chainparams.GetConsensus());
    return FlushStateToDisk(chainparams, state, FlushMode::Periodic);
}

bool Chainstate::InvalidateBlock(BlockCheckState& state, const CChainParams& chainparams,
                                 CBlockIndex* pindex) REQUIRES(!g_best_block_mutex) {
    // Outer lock: held for the whole walk down, which releases cs_main
    // between steps, so that no activation (which takes it first) moves the
    // tip in between; the steps are DisconnectTip, which the loader also
    // calls without it, so no helper of the walk can state it.
    LOCK(m_chainstate_mutex);
    CBlockIndex* to_mark_failed = pindex;
    bool pindex_was_in_chain = false;
    int disconnected = 0;

    // Blocks that may become candidates again as the chain walks down.
    std::multimap<arith_uint256, CBlockIndex*> candidate_blocks_by_work;
    {
        LOCK(cs_main);
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (!m_chain.Contains(&entry) &&
                (pindex->pprev == nullptr || !CandidateWorkOrder()(&entry, pindex->pprev)) &&
                CandidateForTip(entry)) {
                candidate_blocks_by_work.emplace(entry.nChainWork, &entry);
            }
        }
    }

    while (true) {
        if (IsShutdownPending()) break;
        ThrottleSignalQueue();
        LOCK(cs_main);
        LOCK(m_pool.m_pool_lock);
        if (!m_chain.Contains(pindex)) break;
        pindex_was_in_chain = true;
        CBlockIndex* invalid_walk_tip = m_chain.Tip();

        DisconnectedTxPool disconnectpool;
        const bool ok = DisconnectTip(state, chainparams, &disconnectpool);
        ++disconnected;
        RefreshPoolAfterReorg(m_pool, disconnectpool,
                              ok && disconnected <= MAX_INVALIDATED_BLOCKS_READDED);
        if (!ok) return false;

        assert(invalid_walk_tip->pprev == m_chain.Tip());
        invalid_walk_tip->nStatus |= BLOCK_FAILED_VALID;
        g_dirty_block_index.insert(invalid_walk_tip);
        setBlockIndexCandidates.erase(invalid_walk_tip);
        setBlockIndexCandidates.insert(invalid_walk_tip->pprev);
        // Only the block that was asked for keeps the direct failure.
        if (to_mark_failed->pprev == invalid_walk_tip &&
            (to_mark_failed->nStatus & BLOCK_FAILED_VALID)) {
            to_mark_failed->nStatus =
                (to_mark_failed->nStatus & ~BLOCK_FAILED_VALID) | BLOCK_FAILED_ANCESTOR;
            g_dirty_block_index.insert(to_mark_failed);
        }

        auto it = candidate_blocks_by_work.lower_bound(invalid_walk_tip->pprev->nChainWork);
        while (it != candidate_blocks_by_work.end()) {
            if (!CandidateWorkOrder()(it->second, invalid_walk_tip->pprev)) {
                setBlockIndexCandidates.insert(it->second);
                it = candidate_blocks_by_work.erase(it);
            } else {
                ++it;
            }
        }
        to_mark_failed = invalid_walk_tip;
    }

    CheckBlockIndexConsistency(chainparams.GetConsensus());
    {
        LOCK(cs_main);
        if (m_chain.Contains(to_mark_failed)) return false;
        to_mark_failed->nStatus |= BLOCK_FAILED_VALID;
        g_dirty_block_index.insert(to_mark_failed);
        m_blockman.m_failed_blocks.insert(to_mark_failed);
        setBlockIndexCandidates.erase(to_mark_failed);
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (CandidateForTip(entry) && m_chain.Tip() != nullptr &&
                !CandidateWorkOrder()(&entry, m_chain.Tip())) {
                setBlockIndexCandidates.insert(&entry);
            }
        }
        InvalidChainFound(to_mark_failed);
    }
    if (pindex_was_in_chain) {
        g_node_ui_signals.EmitBlockTip(SyncStateAfter(InInitialBlockDownload()),
                                       to_mark_failed->pprev);
    }
    return true;
}

bool Chainstate::PreciousBlock(BlockCheckState& state, const CChainParams& chainparams,
                               CBlockIndex* pindex) REQUIRES(!g_best_block_mutex) {
    {
        LOCK(cs_main);
        const CBlockIndex* tip = m_chain.Tip();
        if (tip != nullptr && pindex->nChainWork < tip->nChainWork) return true;
        if (tip != nullptr && tip->nChainWork > m_last_precious_work) {
            // The chain grew since the last call: start over.
            m_precious_sequence_id = -1;
        }
        if (tip != nullptr) m_last_precious_work = tip->nChainWork;
        setBlockIndexCandidates.erase(pindex);
        pindex->nSequenceId = m_precious_sequence_id;
        if (m_precious_sequence_id > std::numeric_limits<int32_t>::min()) --m_precious_sequence_id;
        if (CandidateForTip(*pindex)) {
            setBlockIndexCandidates.insert(pindex);
            TrimCandidatesBelowTip();
        }
    }
    return ActivateBestChain(state, chainparams);
}

bool ActivateBestChain(BlockCheckState& state, const CChainParams& chainparams,
                       std::shared_ptr<const CBlock> pblock) REQUIRES(!g_best_block_mutex) {
    return GetActiveChainstate().ActivateBestChain(state, chainparams, std::move(pblock));
}

bool InvalidateBlock(BlockCheckState& state, const CChainParams& chainparams, CBlockIndex* pindex)
    REQUIRES(!g_best_block_mutex) {
    return GetActiveChainstate().InvalidateBlock(state, chainparams, pindex);
}

bool PreciousBlock(BlockCheckState& state, const CChainParams& chainparams, CBlockIndex* pindex)
    REQUIRES(!g_best_block_mutex) {
    return GetActiveChainstate().PreciousBlock(state, chainparams, pindex);
}

bool ActivateArbitraryChain(BlockCheckState& state, CCoinsViewCache& cache,
                            const CChainParams& chainparams, const CBlockIndex* pindex) {
    const Consensus::Params& params = chainparams.GetConsensus();
    Chainstate& chainstate = GetActiveChainstate();
    const CBlockIndex* fork = chainstate.m_chain.FindForkPoint(pindex);
    if (fork == nullptr) {
        return LogErrorReturnFalse("ActivateArbitraryChain(): no fork point with %s",
                                   pindex->GetBlockHash().ToHex());
    }

    for (const CBlockIndex* walk = chainstate.m_chain.Tip();
         walk != nullptr && walk->GetBlockHash() != fork->GetBlockHash(); walk = walk->pprev) {
        CBlock block;
        if (!ReadBlockFromDisk(block, walk, params)) {
            return LogErrorReturnFalse("ActivateArbitraryChain(): Failed to read block %s",
                                       walk->GetBlockHash().ToHex());
        }
        if (DisconnectBlock(block, walk, cache) != DisconnectOutcome::Clean) {
            return LogErrorReturnFalse("ActivateArbitraryChain(): DisconnectBlock %s failed",
                                       walk->GetBlockHash().ToHex());
        }
    }

    std::vector<const CBlockIndex*> to_connect;
    to_connect.reserve(pindex->nHeight - fork->nHeight);
    for (const CBlockIndex* walk = pindex; walk != nullptr && walk->nHeight != fork->nHeight;
         walk = walk->pprev) {
        to_connect.push_back(walk);
    }
    // A branch block that was never connected lacks the HogEx hash and
    // locked amount its child's extension-block check reads from the
    // parent entry. The branch entries carry their own blocks' values while
    // the branch is checked (under the main lock, so nobody else sees them)
    // and get their old fields back on every way out.
    struct SavedEntry {
        CBlockIndex* entry;
        uint32_t status;
        mw::Header::CPtr header;
        uint256 hogex_hash;
        CAmount amount;
    };
    std::vector<SavedEntry> borrowed;
    struct Restore {
        std::vector<SavedEntry>& saved;
        ~Restore() {
            for (const SavedEntry& s : saved) {
                s.entry->nStatus = s.status;
                s.entry->mweb_header = s.header;
                s.entry->hogex_hash = s.hogex_hash;
                s.entry->mweb_amount = s.amount;
            }
        }
    } restore{borrowed};

    for (auto it = to_connect.rbegin(); it != to_connect.rend(); ++it) {
        const CBlockIndex* connect = *it;
        CBlock block;
        if (!ReadBlockFromDisk(block, connect, params)) {
            return LogErrorReturnFalse("ActivateArbitraryChain(): Failed to read block %s",
                                       connect->GetBlockHash().ToHex());
        }
        // Just-check leaves the entry alone.
        if (!chainstate.ConnectBlock(block, state, const_cast<CBlockIndex*>(connect), cache,
                                     chainparams, true)) {
            return LogErrorReturnFalse("ActivateArbitraryChain(): ConnectBlock %s failed",
                                       connect->GetBlockHash().ToHex());
        }
        // A check connection leaves the best block where it was; the next
        // block of the branch connects on this one.
        cache.SetBestBlock(connect->GetBlockHash());
        if (block.mweb_block && !(connect->nStatus & BLOCK_MWEB_STORED)) {
            auto* entry = const_cast<CBlockIndex*>(connect);
            borrowed.push_back(
                {entry, entry->nStatus, entry->mweb_header, entry->hogex_hash, entry->mweb_amount});
            SetExtensionFields(*entry, block);
        }
    }
    return true;
}
