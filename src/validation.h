// Block validation and the state that follows the chain.
//
//   Block checks       CheckBlockHeader (proof of work), CheckBlock (the
//                      block alone), ContextualCheckBlock (against its
//                      parent), and the small consensus answers for a block
//                      at a height: subsidy, script flags, the witness
//                      commitment a producer adds, serialized sizes.
//   Script checks      CheckInputScripts with the process-wide
//                      script-execution cache, which remembers transactions
//                      whose scripts all passed under a flag set.
//   Block index        BlockManager: one CBlockIndex per known header, the
//                      failed-block set and the entries whose data waits for
//                      an ancestor's ("unlinked").
//   Chainstates        Chainstate: an active chain, its candidate tips and
//                      its coins views; ChainstateManager owns the block
//                      manager and up to two chainstates (built from blocks,
//                      "ibd", or from a snapshot), one of them active.
//   Tip and warnings   the tip update with its log line, the
//                      initial-download latch, invalid chains and
//                      large-work forks with the "-alertnotify" command, and
//                      the fatal-error path (ShutdownOnFatalError).
//
// Results: checks return false exactly when they recorded a failure in the
// check state (mode, result code, reject reason, debug message); nothing
// throws for a rule failure. BLOCK_DATA_MISMATCH marks data that may have
// been altered in transit: such a block is never marked failed in the index.
//
// Ownership: the block manager owns every CBlockIndex (its map's nodes; an
// entry's address and phashBlock stay valid until the map is cleared); the
// manager owns its chainstates, a chainstate its coins views. Candidate,
// failed, unlinked and dirty sets hold non-owning pointers into the map.
//
// Locks: the main lock (cs_main, deploymentstatus.h) guards every field of
// the block manager, the chainstates and the process-wide markers below,
// except: m_next_sequence_id (m_sequence_id_mutex, taken briefly),
// m_finished_initial_download (atomic, read without a lock first),
// g_best_block (g_best_block_mutex with its condition variable),
// g_importing and g_reindexing (atomic). Functions say when they take the
// main lock themselves; all others need their callers to hold it. Lock
// order: cs_main, then a chainstate's m_chainstate_mutex is never taken
// after it (activation takes m_chainstate_mutex first).
//
// Alerts: "-alertnotify" commands run in the order raised on one worker
// thread, never on the raising thread; StopAlertNotifications (shutdown)
// runs what is queued and joins the worker.
//
// Errors: broken internal invariants are assertions that stay active in
// released builds ("!setBlockIndexCandidates.empty()", "m_active_chainstate",
// "!m_chain.Contains(index)", "!coin.IsSpent()"). Input from peers is
// checked with check states only.
#ifndef TARNVALE_VALIDATION_H
#define TARNVALE_VALIDATION_H

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <checkqueue.h>
#include <coins.h>
#include <consensus/consensus.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <deploymentstatus.h>
#include <flatfile.h>
#include <fs.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <sync.h>
#include <txdb.h>
#include <uint256.h>
#include <util/translation.h>
#include <versionbits.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

class CTxMemPool;

// ---------------------------------------------------------------------------
// Option defaults and the settings start-up assigns from the options before
// any block or transaction is looked at (written once, then only read,
// without a lock).

// "-maxtipage": a tip older than this many seconds keeps the node in the
// initial block download.
static constexpr int64_t DEFAULT_MAX_TIP_AGE = 24 * 60 * 60;
static constexpr bool DEFAULT_CHECKPOINTS_ENABLED = true;
static constexpr bool DEFAULT_TXINDEX = false;
// "-checkblocks" and "-checklevel" of the start-up block verification.
static constexpr int DEFAULT_CHECKBLOCKS = 24;
static constexpr int DEFAULT_CHECKLEVEL = 3;
static constexpr bool DEFAULT_STOPAFTERBLOCKIMPORT = false;
static constexpr int DEFAULT_STOPATHEIGHT = 0;
// "-par": 0 means one script-check thread per core but one.
static constexpr int DEFAULT_SCRIPTCHECK_THREADS = 0;
static constexpr int MAX_SCRIPTCHECK_THREADS = 15;
// "-dbcache" in MiB, and the range start-up clamps it to.
static constexpr int64_t DEFAULT_DB_CACHE_MIB = 450;
static constexpr int64_t MIN_DB_CACHE_MIB = 4;
static constexpr int64_t MAX_DB_CACHE_MIB = 16384;
// The smallest automatic prune target: block and undo files of at least
// this many bytes are kept.
static constexpr uint64_t MIN_DISK_SPACE_FOR_BLOCK_FILES = 550 * 1024 * 1024;

// Memory pool options read by transaction acceptance.
static constexpr unsigned int DEFAULT_MAX_MEMPOOL_SIZE = 300;  // MB
static constexpr unsigned int DEFAULT_MEMPOOL_EXPIRY = 336;    // hours
static constexpr bool DEFAULT_PERSIST_MEMPOOL = true;
static constexpr bool DEFAULT_ENABLE_REPLACEMENT = false;
static constexpr unsigned int DEFAULT_ANCESTOR_LIMIT = 25;
static constexpr unsigned int DEFAULT_ANCESTOR_SIZE_LIMIT = 101;  // kvB
static constexpr unsigned int DEFAULT_DESCENDANT_LIMIT = 25;
static constexpr unsigned int DEFAULT_DESCENDANT_SIZE_LIMIT = 101;  // kvB
// "-minrelaytxfee" in drimlets per 1000 virtual bytes.
static constexpr int64_t DEFAULT_MIN_RELAY_TX_FEE = 1000;

// What each level of "-checklevel" checks, level 0 first, then a line that
// the levels build on each other.
extern const std::vector<std::string> CheckLevelDescriptions;

// "-checkblockindex": occasional consistency checks of the block tree.
extern bool g_check_block_index;
// "-checkpoints".
extern bool g_checkpoints_enabled;
// "-assumevalid": ancestors of this block skip their script checks; zero
// checks every script.
extern uint256 g_assumed_valid_block;
// "-minimumchainwork": a chain with less work keeps the node in the
// initial block download.
extern arith_uint256 nMinimumChainWork;
// "-prune": pruning is on; the automatic target in bytes (0 without
// pruning, the largest value for pruning only on request).
extern bool fPruneMode;
extern uint64_t g_prune_target_bytes;
// "-maxtipage" in seconds.
extern int64_t g_max_tip_age;
// Whether the memory pool accepts only standard transactions.
extern bool g_require_standard;
// "-minrelaytxfee": fees below this rate count as zero for relay, mining
// and transaction creation.
extern FeeRate g_min_relay_fee_rate;

// ---------------------------------------------------------------------------
// Block checks

// The stream version of the size and weight checks; ORed with
// SERIALIZE_NO_WITNESS and/or SERIALIZE_NO_MWEB.
static constexpr int BLOCK_CHECK_STREAM_VERSION = 70017;
// The version every block this node builds starts from.
static constexpr int32_t BASE_BLOCK_VERSION = 0x20000000;
static constexpr CAmount INITIAL_BLOCK_SUBSIDY = 50 * COIN;

// Returns: false with "high-hash" (BLOCK_BAD_HEADER) when check_pow is set
// and the header's proof-of-work hash misses the target its bits claim.
bool CheckBlockHeader(const BlockHeader& header, BlockCheckState& state,
                      const Consensus::Params& params, bool check_pow = true);

// The block alone: header, signet solution, Merkle root and mutation, size,
// coinbase placement, each transaction's structure, legacy signature
// operations, no extension part on transactions. A block whose
// fChecksPassed is set passes at once; the flag is set only by a pass with
// both check_pow and check_merkle_root.
bool CheckBlock(const CBlock& block, BlockCheckState& state, const Consensus::Params& params,
                bool check_pow = true, bool check_merkle_root = true);

// The block against its parent `prev` (null only for the genesis block):
// finality, height in the coinbase, witness commitment or no witness,
// weight, and the extension-block rules. Reads index entries: the caller
// holds the main lock.
bool ContextualCheckBlock(const CBlock& block, BlockCheckState& state,
                          const Consensus::Params& params, const CBlockIndex* prev);

// Bytes of the block's serialization under `version`, counted without
// writing anything.
uint64_t BlockSerializedSize(const CBlock& block, int version);
// 3 x size without witness and extension block + size with witness and
// without extension block.
uint64_t BlockWeight(const CBlock& block);

// The coinbase's witness becomes one item of 32 zero bytes when the block
// has a witness commitment, the witness rules apply after `prev` and the
// coinbase has no witness yet; otherwise nothing changes.
void FillWitnessNonce(CBlock& block, const CBlockIndex* prev, const Consensus::Params& params);
// Unless the network never applies the witness rules or the block has a
// commitment already: appends the commitment output to the coinbase and
// returns its 38-byte script. Otherwise returns nothing. Then, in every
// case, FillWitnessNonce.
std::vector<unsigned char> AddWitnessCommitment(CBlock& block, const CBlockIndex* prev,
                                                const Consensus::Params& params);

// 50 coins halved once per halving interval; 0 from 64 halvings on.
CAmount BlockSubsidyAtHeight(int height, const Consensus::Params& params);

// The script-verification flags of a block at `height` whose parent is
// `prev`; takes the main lock for the deployment state.
uint32_t ScriptVerifyFlagsAt(int height, const CBlockIndex* prev, const Consensus::Params& params);
// The same for the block of `index` (its height and parent).
uint32_t BlockScriptVerifyFlags(const CBlockIndex* index, const Consensus::Params& params);

// ---------------------------------------------------------------------------
// Script checks and the script-execution cache

// The check of one transparent input (see checkqueue.h).
using InputScriptCheck = ScriptCheck;

// The standard flags a failure under which is only non-standard, not a
// consensus failure; clearing them is an AND with ~this.
static constexpr uint32_t STANDARD_NOT_MANDATORY_VERIFY_FLAGS = 0x1FFFDE;

// Transactions whose scripts all passed under a flag set, by a salted key
// of (wtxid, flags). The set is another CuckooEntrySet (sigcache.h) and ages
// entries out as it does. Not locked: callers hold the main lock (lookups
// only set per-slot bits, atomically).
class ScriptExecutionCache {
public:
    // Salts the hasher with a random 32-byte value written twice; no slots
    // until Resize.
    ScriptExecutionCache();
    ScriptExecutionCache(const ScriptExecutionCache&) = delete;
    ScriptExecutionCache& operator=(const ScriptExecutionCache&) = delete;

    // SHA-256 continued from the salted state over the wtxid and the flags
    // as 4 little-endian bytes.
    uint256 KeyFor(const uint256& wtxid, uint32_t flags) const;
    // With mark_erasable a hit makes its slot the first to be overwritten.
    bool Lookup(const uint256& key, bool mark_erasable) const {
        return m_set.Lookup(key, mark_erasable);
    }
    void Insert(const uint256& key) { m_set.Add(key); }
    // Room for max(2, slots) keys, all empty. Returns: the slot count.
    uint32_t Resize(size_t slots) { return m_set.Resize(slots); }
    uint32_t SlotCount() const { return m_set.SlotCount(); }

private:
    Sha256Hasher m_salted;
    CuckooEntrySet m_set;
};

// The process's cache; created (and salted) on first use.
ScriptExecutionCache& GetScriptExecutionCache();
// The start-up log line for `bytes` taken of "-maxsigcachesize" and the
// resulting slot count.
std::string ScriptExecutionCacheSetUpText(size_t bytes, size_t slots);
// Sizes the cache from "-maxsigcachesize" (half of it, as for the signature
// cache) and logs the outcome. Call once at start-up, before any check.
void SetUpScriptExecutionCache();

// Verifies the unlocking scripts of `tx`'s transparent inputs against the
// coins they spend in `view` (every one unspent: assertion), under `flags`.
// With `checks_out` nothing runs: one check per input is appended for the
// check queue, and the cache is neither consulted for storing nor written.
// Otherwise the first failing input fails the transaction: when a
// non-mandatory standard flag was set and the input passes without those
// flags, "non-mandatory-script-verify-flag (<error>)" with TX_NONSTANDARD,
// else "mandatory-script-verify-flag-failed (<error>)" with TX_CONSENSUS.
// With cache_full_script_store, a full pass is remembered and a hit keeps
// its slot; without, a hit marks its slot erasable. `txdata` receives the
// spent outputs when it does not hold them yet, and must outlive the checks.
// Returns: true for a coinbase, a cache hit, a full pass or queued checks.
bool CheckInputScripts(const CTransaction& tx, TxCheckState& state, const CCoinsViewCache& view,
                       uint32_t flags, bool cache_sig_store, bool cache_full_script_store,
                       TxSighashCache& txdata, std::vector<InputScriptCheck>* checks_out);

// ---------------------------------------------------------------------------
// Block index

// Salted SipHash of block hashes, so that peers cannot make the map's
// buckets collide.
class BlockHashHasher {
public:
    BlockHashHasher();
    size_t operator()(const uint256& hash) const noexcept;

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

// The order of the candidate set: a orders below b when it has less chain
// work, at equal work when it arrived later (larger sequence id), then by
// the higher address. The last element is the best candidate.
struct CandidateWorkOrder {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const;
};
using CandidateSet = std::set<CBlockIndex*, CandidateWorkOrder>;

class BlockManager {
public:
    using BlockMap = std::unordered_map<uint256, CBlockIndex, BlockHashHasher>;

    BlockManager() = default;
    BlockManager(const BlockManager&) = delete;
    BlockManager& operator=(const BlockManager&) = delete;

    BlockMap m_block_index;
    // Entries that failed validation themselves (BLOCK_FAILED_VALID).
    std::set<CBlockIndex*> m_failed_blocks;
    // Parent -> child: the child's data arrived while an ancestor's was
    // missing.
    std::multimap<CBlockIndex*, CBlockIndex*> m_blocks_unlinked;

    // Null when unknown.
    CBlockIndex* LookupBlockIndex(const uint256& hash);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const;

    // The entry of the header's hash; a new one gets its parent (when
    // known), height, skip pointer, largest time so far, chain work and tree
    // validity, may become g_best_header and is marked dirty. A known hash
    // returns its entry unchanged.
    CBlockIndex* AddHeaderToIndex(const BlockHeader& header);
    // The entry of a hash, a bare zeroed one when new; null for the zero
    // hash. For the loader of the stored index only.
    CBlockIndex* EntryForHash(const uint256& hash);
};

// The most-work header known; the entry of the most-work block known to be
// invalid; the tip and base of the last large-work fork seen. Main lock.
extern CBlockIndex* g_best_header;
extern CBlockIndex* g_best_invalid;
extern CBlockIndex* g_best_fork_tip;
extern CBlockIndex* g_best_fork_base;
// Entries changed since the block index was last written. Main lock.
extern std::set<CBlockIndex*> g_dirty_block_index;

// ---------------------------------------------------------------------------
// Chainstates

// The coins views of one chainstate, bottom first: the database, the
// error catcher over it and, once made, the in-memory cache.
class ChainstateCoinsViews {
public:
    // The database in `db_path`; `env` as for CCoinsViewDB.
    ChainstateCoinsViews(const fs::path& db_path, size_t cache_bytes, bool in_memory, bool wipe,
                         leveldb::Env* env = nullptr);

    CCoinsViewDB m_dbview;
    CCoinsViewErrorCatcher m_catcherview;
    std::unique_ptr<CCoinsViewCache> m_cacheview;
};

class Chainstate {
public:
    // A chainstate over the manager's block manager, keeping `mempool` (which
    // must outlive it) in step with its chain; a non-zero base hash makes it
    // one built from that snapshot.
    Chainstate(CTxMemPool& mempool, BlockManager& blockman,
               const uint256& snapshot_base_hash = uint256());
    Chainstate(const Chainstate&) = delete;
    Chainstate& operator=(const Chainstate&) = delete;

    RecursiveMutex m_sequence_id_mutex;
    // Handed to each block as its data becomes linked; stored entries keep 0.
    int32_t m_next_sequence_id{1};
    int32_t m_precious_sequence_id{-1};
    arith_uint256 m_last_precious_work;
    // Held by best-chain activation while it changes the chain.
    RecursiveMutex m_chainstate_mutex;
    // Latches once the node has left initial block download.
    mutable std::atomic<bool> m_finished_initial_download{false};
    BlockManager& m_blockman;
    // The pool kept in step with this chain; each tip update bumps its
    // update counter.
    CTxMemPool& m_pool;
    std::unique_ptr<ChainstateCoinsViews> m_coins_views;
    CChain m_chain;
    const uint256 m_snapshot_base_hash;
    CandidateSet setBlockIndexCandidates;
    uint64_t m_coinsdb_cache_bytes{0};
    uint64_t m_coinstip_cache_bytes{0};

    // --- Coins views ---

    // Opens the coins database in `folder` of the network's data directory
    // (or of `datadir` when given) with its extension-block view, whose
    // files lie in that directory itself, standing at the best block's
    // extension header as the block index records it. Each read error of
    // the database runs `read_error_callback` (when given) before the error
    // catcher ends the process. Throws: dbwrapper_error, FileException.
    void OpenCoinsDatabase(size_t cache_bytes, bool in_memory, bool wipe, const std::string& folder,
                           const fs::path& datadir = fs::path(),
                           std::function<void()> read_error_callback = {});
    // A new empty in-memory cache of `cache_bytes` over the error catcher;
    // the database must be open (assertion "m_coins_views != nullptr").
    void CreateCoinsCache(size_t cache_bytes);
    bool CanFlushToDisk() const { return m_coins_views && m_coins_views->m_cacheview; }
    CCoinsViewCache& CoinsTip() { return *m_coins_views->m_cacheview; }
    CCoinsViewDB& CoinsDB() { return m_coins_views->m_dbview; }
    CCoinsViewErrorCatcher& CoinsErrorCatcher() { return m_coins_views->m_catcherview; }

    // "Chainstate [ibd|snapshot] @ height <h> (<tip hash>)"; height -1 and
    // "null" without a tip.
    std::string ToString() const;

    // Moves the chain to the coins database's best block and trims the
    // candidates. Returns: false (nothing changed) when that block is not
    // in the block index. The cache must exist with a best block.
    bool LoadTipFromCoinsDb(const CChainParams& chainparams);
    // Drops the candidates that order below the tip; at least the tip must
    // stay (assertion).
    void TrimCandidatesBelowTip();

    // Whether the extension block is active for the block after the tip;
    // false without a tip.
    bool IsMwebActiveAtTip() const;

    // --- Block-index entries ---

    // The block's data now lies at `pos`: the entry gets its transaction
    // count and position, BLOCK_HAVE_DATA, transaction validity and (under
    // the witness rules) BLOCK_WITNESS_DATA; when its parent is linked it
    // and every waiting descendant are linked in turn (chain transaction
    // count, sequence id, candidacy), else it waits in the unlinked map.
    void RecordBlockData(const CBlock& block, CBlockIndex* entry, const FlatFilePos& pos,
                         const Consensus::Params& params);
    // The entry's stored data no longer counts; the entry must not be on
    // the active chain (assertion). Its linked parent becomes a candidate.
    void ForgetBlockData(CBlockIndex* entry);

    // --- Tip, download state and warnings ---

    // Whether the node is still catching up: importing or reindexing, no
    // tip, too little chain work, or a tip older than g_max_tip_age. Latches
    // to false once false. With or without the main lock.
    bool InInitialBlockDownload() const;
    // After activation set the chain's tip to `new_tip`: bumps the pool's
    // counter, publishes the tip's hash (g_best_block), raises the
    // unknown-rules warnings unless the active chainstate (this one when
    // g_chainman has none) is in initial download, and logs "UpdateTip".
    void UpdateTip(const CBlockIndex* new_tip);
    // A block that failed to connect: marked failed and reported, unless
    // the state's result is BLOCK_DATA_MISMATCH.
    void RecordInvalidBlock(CBlockIndex* entry, const BlockCheckState& state);
    // Records a failed entry as the best invalid one when it has more work,
    // moves g_best_header back when it descended from the entry, logs both
    // chains and checks the fork warnings.
    void InvalidChainFound(CBlockIndex* entry);
    // Raises or clears the large-work fork and invalid-chain warnings.
    void CheckForkWarningConditions();
    // The most-work candidate whose path to the active chain has data and no
    // failure; candidates found failed or missing data on the way are
    // dropped (failed ones and their descendants marked, missing ones
    // parked in the unlinked map). Null when none is left.
    CBlockIndex* FindBestCandidate();
    // Clears the failure flags of `entry`, its descendants and its
    // ancestors; descendants that are valid, complete and better than the
    // tip become candidates again.
    void ClearFailureFlags(CBlockIndex* entry);
};

class ChainstateManager {
public:
    ChainstateManager() = default;
    ChainstateManager(const ChainstateManager&) = delete;
    ChainstateManager& operator=(const ChainstateManager&) = delete;

    std::unique_ptr<Chainstate> m_ibd_chainstate;
    std::unique_ptr<Chainstate> m_snapshot_based_chainstate;
    Chainstate* m_active_chainstate{nullptr};
    bool m_snapshot_verified{false};
    BlockManager m_blockman;
    int64_t m_coinstip_cache_budget{0};
    int64_t m_coinsdb_cache_budget{0};

    // A new chainstate over `mempool` (which must outlive it), made active:
    // built from blocks for a zero hash, else from the snapshot of that
    // block.
    Chainstate& CreateChainstate(CTxMemPool& mempool,
                                 const uint256& snapshot_base_hash = uint256());
    // Must be set (assertion naming m_active_chainstate).
    Chainstate& GetActiveChainstate() const;
    CChain& ActiveChain() const { return GetActiveChainstate().m_chain; }
    // The chainstate built from blocks unless the snapshot is verified,
    // then the snapshot chainstate, each when present.
    std::vector<Chainstate*> ListChainstates() const;
};

// The node's manager.
extern ChainstateManager g_chainman;
// The active chainstate of g_chainman and its chain; take the main lock.
Chainstate& GetActiveChainstate();
CChain& ChainActive();

// The entry of a hash in g_chainman's block index, or null.
CBlockIndex* FindBlockIndexByHash(const uint256& hash);
// Where the locator meets `chain`: the first known hash on the chain, or
// the tip when that hash's entry descends from it; the genesis entry when
// none matches (null for an empty chain). Uses g_chainman's block index.
const CBlockIndex* FindLocatorForkInChain(const CChain& chain, const CBlockLocator& locator);
// The height of the block after the view's best block, which must be in
// the block index. Takes the main lock.
int NextHeightAfterViewTip(const CCoinsView& view);

// The share of the chain's transactions up to `index` among those expected
// by now, in [0, 1]; 0 for no block. Reads the clock (mockable).
double EstimateVerificationProgress(const ChainTxStats& data, const CBlockIndex* index);

// ---------------------------------------------------------------------------
// Tip update and warnings

// A fork warning is forgotten once the fork tip is this far below the tip.
static constexpr int FORK_WARNING_MAX_DEPTH = 72;
// An invalid chain warns once it has more than this many tip blocks' worth
// of extra work.
static constexpr int INVALID_CHAIN_WARNING_BLOCKS = 6;
// ThrottleSignalQueue waits above this many pending callbacks.
static constexpr size_t MAX_PENDING_SIGNAL_CALLBACKS = 10;

// Blocks are being imported from files / the block index is rebuilt.
extern std::atomic<bool> g_importing;
extern std::atomic<bool> g_reindexing;
// The hash of the current tip; every tip update stores it and wakes all
// waiters.
extern Mutex g_best_block_mutex;
extern std::condition_variable g_best_block_cv;
extern uint256 g_best_block;
// The unknown-rules warning's state of each version bit. Main lock.
extern WarningBitCaches g_warning_caches;

// The active chainstate's InvalidChainFound and CheckForkWarningConditions.
void InvalidChainFound(CBlockIndex* entry);
void CheckForkWarningConditions();

// Tells the user interface that the warnings changed and, when
// "-alertnotify" is set, queues its command with every "%s" standing for
// the message reduced to its safe characters (letters, digits, space and
// . , ; - _ / : ? ( ) @), passed to the shell as one quoted word. Returns
// at once; the command's failure is only logged.
void RunAlertNotifyCommand(const std::string& message);
// Runs the alert commands still queued, then joins their worker; later
// alerts start a new worker. Called by shutdown.
void StopAlertNotifications();

// The fatal-error path of storage and connection failures: sets the general
// warning to `message`, logs "*** <message>", shows the user message (or
// "A fatal internal error occurred, see debug.log for details") as an error
// message box and requests shutdown. Returns: false.
bool ShutdownOnFatalError(const std::string& message, const bilingual_str& user_message = {});
// The same, then records the failure in `state` as an error.
bool ShutdownOnFatalError(BlockCheckState& state, const std::string& message,
                          const bilingual_str& user_message = {});

// ClearFailureFlags on the active chainstate (the RPC that reconsiders a
// block).
void ClearBlockFailureFlags(CBlockIndex* entry);

// A deployment's state, signalling statistics and the height since which
// its state holds, for the block after the active tip; take the main lock.
ThresholdState DeploymentStateAtTip(const Consensus::Params& params, Consensus::DeploymentPos pos);
DeploymentStats DeploymentStatisticsAtTip(const Consensus::Params& params,
                                          Consensus::DeploymentPos pos);
int DeploymentSinceHeightAtTip(const Consensus::Params& params, Consensus::DeploymentPos pos);

// Waits for the validation-signal queue to drain when more than
// MAX_PENDING_SIGNAL_CALLBACKS callbacks are pending, so that a long
// activation cannot let it grow without bound. Call without the main lock.
void ThrottleSignalQueue();

#endif  // TARNVALE_VALIDATION_H
