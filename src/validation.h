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
//   Start-up           the genesis block, the replay of a coins write that
//                      was cut off (extension blocks included) and the
//                      rewind of blocks stored without witness data
//                      (chainstate_load.cpp). Block verification, raw block
//                      import and "mempool.dat" have headers of their own:
//                      block_verify.h, block_import.h, mempool_persist.h.
//   Blocks and tips    ProcessNewBlock: checks, AcceptBlock (stored in
//                      the block files), then ActivateBestChain, which
//                      moves the tip block by block (ConnectTip with
//                      ConnectBlock, DisconnectTip) toward the best
//                      candidate in passes that release the main lock;
//                      InvalidateBlock and PreciousBlock steer it;
//                      TestBlockValidity and ActivateArbitraryChain connect
//                      on throw-away views only.
//   Tip and warnings   the tip update with its log line, the
//                      initial-download latch, invalid chains and
//                      large-work forks with the "-alertnotify" command, and
//                      the fatal-error path (ShutdownOnFatalError).
//
// Results: checks return false exactly when they recorded a failure in the
// check state (mode, result code, reject reason, debug message); nothing
// throws for a rule failure. BLOCK_DATA_MISMATCH marks data that may have
// been altered in transit: such a block is never marked failed in the index;
// found on connection, it costs the block its stored copy.
//
// Ownership: the block manager owns every CBlockIndex (its map's nodes; an
// entry's address and phashBlock stay valid until the map is cleared); the
// manager owns its chainstates, a chainstate its coins views. Candidate,
// failed, unlinked and dirty sets hold non-owning pointers into the map.
//
// Activation's lock order: a chainstate's m_chainstate_mutex (held for a
// whole ActivateBestChain or InvalidateBlock), then the main lock, then the
// pool's lock; block connection takes the script-check control after them.
//
// Locks: the main lock (cs_main, deploymentstatus.h) guards every field of
// the block manager, the chainstates and the process-wide markers below,
// except: m_next_sequence_id (m_sequence_id_mutex, taken briefly),
// m_finished_initial_download (atomic, read without a lock first),
// g_best_block (g_best_block_mutex with its condition variable),
// g_importing and g_reindexing (atomic). Functions that need it held say
// so (REQUIRES), and so do those that must be called without it (EXCLUDES:
// they release it between steps, or wait for threads that take it); the
// coins views, whose pointers are set at start-up, are used under it too.
// Lock order: a chainstate's m_chainstate_mutex is never taken after
// cs_main (activation takes m_chainstate_mutex first).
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
#include <block_map.h>
#include <block_read_ahead.h>
#include <chain.h>
#include <chainparams.h>
#include <checkqueue.h>
#include <coins.h>
#include <compressor.h>
#include <consensus/consensus.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <deploymentstatus.h>
#include <flatfile.h>
#include <fs.h>
#include <mw/models/block/BlockUndo.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <sync.h>
#include <txdb.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/node_pool.h>
#include <util/translation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

class ArgsManager;
class CAutoFile;
class CTxMemPool;

// Guards the block-file records (see "Block and undo files" below).
extern RecursiveMutex g_last_block_file_mutex ACQUIRED_AFTER(cs_main);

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
// A tip cache of at least this many bytes keeps its entries in a node pool
// (see CCoinsViewCache): its chunks are then at most 1/32 of the budget.
static constexpr size_t COINS_POOL_MIN_BYTES = 32 * NodePool::CHUNK_BYTES;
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
// both check_pow and check_merkle_root. `entry`, when given, is the block's
// index entry: when it holds this very header (HeaderPowChecked), the
// proof-of-work hash is not computed again. Entries are read as they were
// made, so the caller needs no lock for it.
bool CheckBlock(const CBlock& block, BlockCheckState& state, const Consensus::Params& params,
                bool check_pow = true, bool check_merkle_root = true,
                const CBlockIndex* entry = nullptr);

// True when `entry` is not null, this process found its header's proof of
// work sufficient when it made the entry (CBlockIndex::m_pow_checked), and
// `header` is that header in all 80 bytes. The check is a pure function of
// those bytes (and the network's parameters), so its verdict for `header`
// is then known to pass.
bool HeaderPowChecked(const CBlockIndex* entry, const BlockHeader& header);

// The block against its parent `prev` (null only for the genesis block):
// finality, height in the coinbase, witness commitment or no witness,
// weight, and the extension-block rules.
bool ContextualCheckBlock(const CBlock& block, BlockCheckState& state,
                          const Consensus::Params& params, const CBlockIndex* prev)
    REQUIRES(cs_main);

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

// The order of the candidate set: a orders below b when it has less chain
// work, at equal work when it arrived later (larger sequence id), then by
// the higher address. The last element is the best candidate.
struct CandidateWorkOrder {
    bool operator()(const CBlockIndex* a, const CBlockIndex* b) const REQUIRES(cs_main);
};
// A chainstate's set takes its nodes from a pool of its own: a load of the
// block index inserts one for nearly every entry, and the trim to the tip
// frees them again.
using CandidateSet = std::set<CBlockIndex*, CandidateWorkOrder, NodePoolAllocator<CBlockIndex*>>;

class BlockManager {
public:
    using BlockMap = ::BlockMap;

    BlockManager() = default;
    BlockManager(const BlockManager&) = delete;
    BlockManager& operator=(const BlockManager&) = delete;

    BlockMap m_block_index GUARDED_BY(cs_main);
    // Entries that failed validation themselves (BLOCK_FAILED_VALID).
    std::set<CBlockIndex*> m_failed_blocks GUARDED_BY(cs_main);
    // Parent -> child: the child's data arrived while an ancestor's was
    // missing.
    std::multimap<CBlockIndex*, CBlockIndex*> m_blocks_unlinked GUARDED_BY(cs_main);

    // The tree as the consistency check walks it, kept between its calls so
    // that a call costs a pass over a vector rather than a rebuilt
    // parent-to-children map: every entry in walk order (each subtree
    // contiguous after its root) with its depth, over the first `placed`
    // entries of the block map (as of `clears`), and the last entry's path
    // from the root by depth. A new entry whose parent lies on that path is
    // appended; any other change (a header off that path, a parent link
    // that no longer matches, a cleared map) has the check rebuild it from
    // the parent links.
    struct CheckWalkOrder {
        std::vector<CBlockIndex*> order;
        std::vector<int> depth;
        std::vector<CBlockIndex*> last_path;
        // Scratch for the walk's own path.
        std::vector<CBlockIndex*> walk_path;
        size_t placed = 0;
        uint64_t clears = ~uint64_t{0};
        // The entries the walk must reach.
        size_t size() const { return placed; }
    };
    CheckWalkOrder m_check_walk_order GUARDED_BY(cs_main);

    // Null when unknown.
    CBlockIndex* LookupBlockIndex(const uint256& hash) REQUIRES(cs_main);
    const CBlockIndex* LookupBlockIndex(const uint256& hash) const REQUIRES(cs_main);

    // The entry of the header's hash; a new one gets its parent (when
    // known), height, skip pointer, largest time so far, chain work and tree
    // validity, may become g_best_header and is marked dirty; `pow_checked`
    // says the caller found the header's proof of work sufficient
    // (CBlockIndex::m_pow_checked). A known hash returns its entry unchanged.
    CBlockIndex* AddHeaderToIndex(const BlockHeader& header, bool pow_checked = false)
        REQUIRES(cs_main);
    // The entry of a hash, a bare zeroed one when new; null for the zero
    // hash. For the loader of the stored index only.
    CBlockIndex* EntryForHash(const uint256& hash) REQUIRES(cs_main);

    // --- Pruning (they take g_last_block_file_mutex) ---

    // The automatic choice: files wholly below the tip's last 288 blocks,
    // oldest first, until usage plus PRUNE_BUFFER_BYTES (plus a tenth of the
    // target in initial download) is under g_prune_target_bytes. The
    // current file is never chosen. Each chosen file's data is forgotten.
    void SelectFilesToPrune(std::set<int>& files, uint64_t prune_after_height, int tip_height,
                            bool in_initial_download) REQUIRES(cs_main);
    // The choice for a manual prune up to `manual_height` (at most 288 below
    // the tip). Requires fPruneMode and manual_height > 0 (assertion).
    void SelectFilesToPruneManual(std::set<int>& files, int manual_height, int tip_height)
        REQUIRES(cs_main);
    // Every entry stored in file `file` loses its data and undo flags and
    // positions (marked dirty, out of the unlinked map); the file's record
    // is zeroed and marked dirty.
    void PruneBlockFile(int file) REQUIRES(cs_main);

    // --- Loading ---

    // Loads every stored entry from `db` and derives chain work, largest
    // time, chain transaction counts, failed ancestors, candidates, skip
    // pointers, g_best_invalid and g_best_header; `files_with_data`, when
    // given, receives the file number of every entry with BLOCK_HAVE_DATA.
    // Returns: false when the records cannot be walked or a shutdown was
    // requested.
    bool LoadIndexEntries(const Consensus::Params& params, CBlockTreeDB& db,
                          CandidateSet& candidates, std::set<int>* files_with_data = nullptr)
        REQUIRES(cs_main);
    // Forgets the failed set, the unlinked map and every entry.
    void ClearIndex() REQUIRES(cs_main);

    // --- Headers ---

    // Admits a header to the index: genesis at once; a known hash returns
    // its entry (refused with "duplicate", BLOCK_KNOWN_INVALID, when it is
    // marked failed, without any other check); otherwise proof of work, a
    // known and valid parent, the contextual rules at NodeAdjustedTime(),
    // and no failed ancestor (whose descendants down to the parent are then
    // marked BLOCK_FAILED_ANCESTOR). `entry_out`, when given, receives the
    // entry also for a known header. `pow_hash`, when given, is the header's
    // proof-of-work hash computed ahead (ScryptBatchHasher); without it the
    // hash is computed here when the header is new, unless `pow_checked`
    // says the caller found this header's proof of work sufficient already
    // (the header of a block whose fChecksPassed is set).
    bool AcceptBlockHeader(const BlockHeader& header, BlockCheckState& state,
                           const CChainParams& chainparams, CBlockIndex** entry_out,
                           const uint256* pow_hash = nullptr, bool pow_checked = false)
        REQUIRES(cs_main);
};

// The most-work header known; the entry of the most-work block known to be
// invalid; the tip and base of the last large-work fork seen.
extern CBlockIndex* g_best_header GUARDED_BY(cs_main);
extern CBlockIndex* g_best_invalid GUARDED_BY(cs_main);
extern CBlockIndex* g_best_fork_tip GUARDED_BY(cs_main);
extern CBlockIndex* g_best_fork_base GUARDED_BY(cs_main);
// Entries changed since the block index was last written.
extern std::set<CBlockIndex*> g_dirty_block_index GUARDED_BY(cs_main);

// ---------------------------------------------------------------------------
// Chainstates

class CTxMemPool;

// When a flush writes (Chainstate::FlushStateToDisk): never for its own
// sake, when the cache is critical, on the periodic intervals, always.
enum class FlushMode { None = 0, IfNeeded = 1, Periodic = 2, Always = 3 };
enum class CoinsCacheLoad { Normal = 0, Large = 1, Critical = 2 };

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

// The extension header a coins state at `entry` stands at: the one the
// index entry records, else the stored block's (read when the extension
// block was active for it on the active network), else none (no entry, no
// extension block). Throws: std::runtime_error when the block
// must be read and cannot be.
mw::Header::CPtr ExtensionHeaderOf(const CBlockIndex* entry) REQUIRES(cs_main);
// The blocks connected by one activation pass, in connection order. The
// list always ends with one empty record: ConnectTip fills it and appends a
// new one, and the pass reads the list without it.
struct ConnectedBlock {
    CBlockIndex* pindex{nullptr};
    std::shared_ptr<const CBlock> pblock;
};
struct ConnectedBlocksTrace {
    std::vector<ConnectedBlock> blocksConnected{1};
};

// A disconnected-transaction pool is trimmed while its accounted usage
// exceeds this.
static constexpr uint64_t MAX_DISCONNECTED_TX_POOL_BYTES = 20000000;
// An activation pass connects at most this many blocks before it looks at
// the tip's work again.
static constexpr int MAX_BLOCKS_PER_CONNECT_BATCH = 32;
// A manual invalidation returns the transactions of at most this many
// disconnected blocks to the pool.
static constexpr int MAX_INVALIDATED_BLOCKS_READDED = 10;
// An unrequested block is stored only this far above the active tip.
static constexpr int MAX_UNREQUESTED_BLOCK_AHEAD = 288;
// A fork is worth a warning with more than this many of its base's block
// work on top of the fork point.
static constexpr int FORK_WARNING_MIN_BLOCKS = 7;
// Scripts below an assumed-valid block are skipped only when it is buried
// under this many seconds' worth of work on the best header chain.
static constexpr int64_t ASSUMED_VALID_BURY_SECONDS = 60 * 60 * 24 * 7 * 2;

class Chainstate {
public:
    // A chainstate over the manager's block manager, keeping `mempool` (which
    // must outlive it) in step with its chain; a non-zero base hash makes it
    // one built from that snapshot.
    Chainstate(CTxMemPool& mempool, BlockManager& blockman,
               const uint256& snapshot_base_hash = uint256());
    ~Chainstate();
    Chainstate(const Chainstate&) = delete;
    Chainstate& operator=(const Chainstate&) = delete;

    RecursiveMutex m_sequence_id_mutex ACQUIRED_AFTER(::cs_main);
    // Handed to each block as its data becomes linked; stored entries keep 0.
    int32_t m_next_sequence_id GUARDED_BY(m_sequence_id_mutex){1};
    int32_t m_precious_sequence_id GUARDED_BY(cs_main){-1};
    arith_uint256 m_last_precious_work GUARDED_BY(cs_main);
    // Held by best-chain activation while it changes the chain.
    RecursiveMutex m_chainstate_mutex ACQUIRED_BEFORE(::cs_main);
    // Latches once the node has left initial block download.
    mutable std::atomic<bool> m_finished_initial_download{false};
    BlockManager& m_blockman;
    // The pool kept in step with this chain; each tip update bumps its
    // update counter.
    CTxMemPool& m_pool;
    // Opened before the node's threads use the chain state and reset at
    // shutdown, under the main lock; reached through the accessors below,
    // which require it. A reader ahead is handed what it reads by value: the
    // database's address with its request, the tip's cache with the written
    // tip (m_written_tip_coins).
    std::unique_ptr<ChainstateCoinsViews> m_coins_views GUARDED_BY(cs_main);
    CChain m_chain GUARDED_BY(cs_main);
    const uint256 m_snapshot_base_hash;
    // Before the set, which goes first.
    const std::unique_ptr<NodePool> m_candidate_nodes{std::make_unique<NodePool>()};
    CandidateSet setBlockIndexCandidates GUARDED_BY(cs_main){
        CandidateWorkOrder(), CandidateSet::allocator_type(m_candidate_nodes.get())};
    uint64_t m_coinsdb_cache_bytes{0};
    uint64_t m_coinstip_cache_bytes{0};
    // The stored blocks an activation pass connects next, read while the
    // current one connects: READ_AHEAD_BLOCKS ahead, each on the reader of
    // its height modulo their number (a reader takes about as long per
    // block as the connection: its parse, block checks and coins database
    // reads). Twelve deep, so that a reader that waited a few milliseconds
    // for a core held by the script-check workers still lends its block's
    // checks before that block connects: at four, one block in seventeen
    // found its reader still reading and one in five had part of its
    // signatures still unchecked.
    static constexpr size_t READ_AHEAD_BLOCKS = 12;
    std::array<BlockReadAhead, READ_AHEAD_BLOCKS> m_read_ahead;
    BlockReadAhead& ReaderFor(const CBlockIndex& entry) {
        return m_read_ahead[static_cast<size_t>(entry.nHeight) % m_read_ahead.size()];
    }
    // Drops any read ahead and joins the readers.
    void StopReadAhead() {
        for (BlockReadAhead& reader : m_read_ahead) reader.Stop();
        for (BlockReadAhead& reader : m_received_ahead) reader.Stop();
    }
    // Set only while ConnectTip connects a block the read-ahead read: the
    // block; the coins database's write generation at which none of its
    // outputs was stored there (nothing when not known); the spent coins
    // read from the database (null when not read); and the signature checks
    // lent to the script-check workers (null when none; cancelled once the
    // block's own checks are all queued).
    struct ReadAheadAnswers {
        uint256 block;
        std::optional<uint64_t> unstored_at;
        std::shared_ptr<const SpentCoinsRead> spent_coins;
        std::shared_ptr<SignatureChecksAhead> checks;
    };
    std::optional<ReadAheadAnswers> m_connecting_read_ahead GUARDED_BY(cs_main);
    // The tip being written by WriteConnectedBlocks, or null: a durable
    // write leaves the coins untouched for a third of a millisecond and
    // more, while the next received block's parse often ends. Declared
    // before the readers that look at it, so that it outlives their
    // threads.
    Mutex m_written_tip_mutex ACQUIRED_AFTER(::cs_main);
    const CBlockIndex* m_written_tip GUARDED_BY(m_written_tip_mutex){nullptr};
    // The tip's cache while m_written_tip is set.
    const CCoinsViewCache* m_written_tip_coins GUARDED_BY(m_written_tip_mutex){nullptr};
    // Publishes the tip being written with the tip's cache (null once
    // written); the clearing waits for a reader still looking coins up,
    // since the tip changes next.
    void SetWrittenTip(const CBlockIndex* tip) REQUIRES(cs_main, !m_written_tip_mutex);
    // The block messages waiting behind the one being handled, parsed and
    // checked on readers of their own (ParseReceivedAhead), each on the
    // reader of its height modulo their number: the one after next is
    // parsed while the next one connects, so that its coins can be given
    // as soon as the block before it starts connecting (a parse takes a
    // reader about as long as a connection whose signatures were all
    // checked ahead). A reader remembers the block taken from it
    // (TakeReceivedAhead) until its connection collects what the read found
    // besides.
    static constexpr size_t RECEIVED_AHEAD_BLOCKS = 2;
    std::array<BlockReadAhead, RECEIVED_AHEAD_BLOCKS> m_received_ahead;
    BlockReadAhead& ReceivedReaderFor(int height) {
        return m_received_ahead[static_cast<size_t>(height) % m_received_ahead.size()];
    }
    // Whether the block message `payload` (stream version `version`) is
    // being parsed ahead, or was and waits to be taken (false when its
    // header does not read). Takes only the readers' locks.
    bool HoldsReceivedAhead(std::span<const unsigned char> payload, int version);
    // Once `built_on`'s own checks are queued (or it is connected), gives
    // the received block that builds on it, when already parsed (never
    // waited for: the reader may have lost its core; a later call may find
    // it), the coins its inputs spend as the chain state holds them after
    // `built_on` (`block_view`: that block's own view, when not yet
    // written to the tip), so that idle workers check its signatures while
    // this block ends. With `before` (`built_on`'s block, not yet in the
    // tip), the call comes before `built_on` connects: the tip's coins are
    // given with the block, and the reader takes what the block spends and
    // makes into account, so the workers check the next block's signatures
    // while this one connects.
    void GiveCoinsToReceivedAhead(const CBlockIndex& built_on, const CCoinsViewCache* block_view,
                                  std::shared_ptr<const CBlock> before = nullptr) REQUIRES(cs_main);
    // GiveCoinsToReceivedAhead with the reader and the tip's coins named
    // (CoinsTip() under the main lock, WrittenTipCoins() on a reader).
    void GiveCoinsTo(BlockReadAhead& reader, const CBlockIndex& built_on,
                     const CCoinsViewCache& tip_coins, const CCoinsViewCache* block_view,
                     std::shared_ptr<const CBlock> before);
    // On `reader`'s thread, once it parsed a received block: gives it its
    // coins while a tip is being written (m_written_tip) and the block is
    // the next one's; reads the tip's coins without the main lock, which
    // its holder, the writer, keeps from changing them until it takes
    // m_written_tip_mutex again.
    void GiveCoinsFromWrittenTip(BlockReadAhead& reader) REQUIRES(!m_written_tip_mutex);
    // Starts parsing `payload`, a block message (stream version
    // `version`) that waits behind the one being handled, when its header
    // is known: its context-free checks, coins database reads and (once the
    // block before it is connecting) signature checks ahead then run while
    // the block before connects. A new start drops one not taken. Takes
    // the main lock.
    void ParseReceivedAhead(std::vector<unsigned char> payload, int version,
                            const Consensus::Params& params);
    // The block that ParseReceivedAhead parsed when `payload` is that
    // message's (its connection collects what the read found besides); null
    // otherwise (the caller parses the message itself). Takes the main lock.
    std::shared_ptr<CBlock> TakeReceivedAhead(std::span<const unsigned char> payload);
    // What ConnectBlock fills per block, kept with its capacity from one
    // block to the next, so that the validating thread does not allocate
    // per transaction or input: the precomputed signature-hash records, the
    // undo record (each transaction's spent coins), the script checks on
    // their way to the queue and the inputs' heights. Only the outermost
    // connection uses it (a nested one, none today, takes its own). Main
    // lock.
    struct ConnectScratch;
    std::unique_ptr<ConnectScratch> m_connect_scratch GUARDED_BY(cs_main);

    // --- Coins views ---

    // Opens the coins database in `folder` of the network's data directory
    // (or of `datadir` when given) with its extension-block view, whose
    // files lie in that directory itself, standing at the extension header
    // (ExtensionHeaderOf) of the best block, or of the old tip while a
    // write is unfinished. A snapshot chainstate's folder gets "_" and the
    // base hash appended. Each read error of the database runs
    // `read_error_callback` (when given) with the error's text before the
    // error catcher ends the process. `env` as for CCoinsViewDB. Throws: dbwrapper_error,
    // FileException, std::runtime_error when the extension header's block
    // cannot be read. Opens the database outside the main lock and takes
    // it to drop the old views and install the new ones.
    void OpenCoinsDatabase(size_t cache_bytes, bool in_memory, bool wipe, const std::string& folder,
                           const fs::path& datadir = fs::path(),
                           std::function<void(const std::string&)> read_error_callback = {},
                           leveldb::Env* env = nullptr);
    // A new empty in-memory cache of `cache_bytes` over the error catcher,
    // with its own entry pool from COINS_POOL_MIN_BYTES on; the database
    // must be open (assertion "m_coins_views != nullptr"). Takes the main
    // lock.
    void CreateCoinsCache(size_t cache_bytes);
    bool CanFlushToDisk() const REQUIRES(cs_main) {
        return m_coins_views && m_coins_views->m_cacheview;
    }
    CCoinsViewCache& CoinsTip() REQUIRES(cs_main) { return *m_coins_views->m_cacheview; }
    // The database and its error catcher, which take no lock of the chain
    // state's: the lock keeps the views from going while they are looked
    // up. The readers ahead get the database's address with their request
    // and are stopped before the views go.
    CCoinsViewDB& CoinsDB() REQUIRES(cs_main) { return m_coins_views->m_dbview; }
    CCoinsViewErrorCatcher& CoinsErrorCatcher() REQUIRES(cs_main) {
        return m_coins_views->m_catcherview;
    }
    // The tip's coins for a reader while m_written_tip is set: its writer
    // holds the main lock and leaves them untouched until it takes
    // m_written_tip_mutex again.
    const CCoinsViewCache& WrittenTipCoins() const REQUIRES(m_written_tip_mutex) {
        return *m_written_tip_coins;
    }

    // "Chainstate [ibd|snapshot] @ height <h> (<tip hash>)"; height -1 and
    // "null" without a tip.
    std::string ToString() const REQUIRES(cs_main);

    // Moves the chain to the coins database's best block and trims the
    // candidates. Returns: false (nothing changed, logged, and `why` set
    // when given) when that block is not in the block index, or when it or
    // an ancestor lost its data from the block files (`why` names them).
    // The cache must exist with a best block.
    bool LoadTipFromCoinsDb(const CChainParams& chainparams, std::string* why = nullptr)
        REQUIRES(cs_main);
    // Drops the candidates that order below the tip; at least the tip must
    // stay (assertion).
    void TrimCandidatesBelowTip() REQUIRES(cs_main);

    // Whether the extension block is active for the block after the tip;
    // false without a tip.
    bool IsMwebActiveAtTip() const REQUIRES(cs_main);

    // --- Block-index entries ---

    // The block's data now lies at `pos`: the entry gets its transaction
    // count and position, BLOCK_HAVE_DATA, transaction validity and (under
    // the witness rules) BLOCK_WITNESS_DATA; when its parent is linked it
    // and every waiting descendant are linked in turn (chain transaction
    // count, sequence id, candidacy), else it waits in the unlinked map.
    void RecordBlockData(const CBlock& block, CBlockIndex* entry, const FlatFilePos& pos,
                         const Consensus::Params& params) REQUIRES(cs_main);
    // The entry's stored data no longer counts; the entry must not be on
    // the active chain (assertion). Its linked parent becomes a candidate.
    // For entries without linked descendants (a rewind goes from the tip
    // down): it does not look for them.
    void ForgetBlockData(CBlockIndex* entry) REQUIRES(cs_main);
    // ForgetBlockData of an entry anywhere off the active chain; its linked
    // descendants wait in the unlinked map for its data again. Walks the
    // whole block index when the entry was linked.
    void DropStoredCopy(CBlockIndex* entry) REQUIRES(cs_main);

    // --- Tip, download state and warnings ---

    // Whether the node is still catching up: importing or reindexing, no
    // tip, too little chain work, or a tip older than g_max_tip_age. Latches
    // to false once false. With or without the main lock.
    bool InInitialBlockDownload() const;
    // After activation set the chain's tip to `new_tip`: bumps the pool's
    // counter, publishes the tip's hash (g_best_block), raises the
    // unknown-rules warnings unless the active chainstate (this one when
    // g_chainman has none) is in initial download, and logs "UpdateTip".
    void UpdateTip(const CBlockIndex* new_tip) REQUIRES(cs_main);
    // A block that failed to connect: marked failed and reported; with the
    // result BLOCK_DATA_MISMATCH only its stored copy is dropped
    // (DropStoredCopy), so that a good copy can still connect.
    void RecordInvalidBlock(CBlockIndex* entry, const BlockCheckState& state) REQUIRES(cs_main);
    // Records a failed entry as the best invalid one when it has more work,
    // moves g_best_header back when it descended from the entry, logs both
    // chains and checks the fork warnings.
    void InvalidChainFound(CBlockIndex* entry) REQUIRES(cs_main);
    // Raises or clears the large-work fork and invalid-chain warnings.
    void CheckForkWarningConditions() REQUIRES(cs_main);
    // The most-work candidate whose path to the active chain has data and no
    // failure; candidates found failed or missing data on the way are
    // dropped (failed ones and their descendants marked, missing ones
    // parked in the unlinked map). Null when none is left.
    CBlockIndex* FindBestCandidate() REQUIRES(cs_main);
    // Clears the failure flags of `entry`, its descendants and its
    // ancestors; descendants that are valid, complete and better than the
    // tip become candidates again.
    void ClearFailureFlags(CBlockIndex* entry) REQUIRES(cs_main);

    // --- Flushing and pruning ---

    // How full the coins cache is against `coins_limit` plus the pool's
    // unused share of `pool_limit`.
    CoinsCacheLoad CoinsCacheLoadState(const CTxMemPool* pool, int64_t coins_limit,
                                       int64_t pool_limit) const REQUIRES(cs_main);
    // With m_coinstip_cache_bytes, m_pool and "-maxmempool".
    CoinsCacheLoad CoinsCacheLoadState() const REQUIRES(cs_main);
    // Writes what `mode` and the intervals call for (see above), pruning
    // first when due; nManualPruneHeight > 0 prunes up to that height. Takes
    // the main lock. Returns: false with `state` an error.
    bool FlushStateToDisk(const CChainParams& chainparams, BlockCheckState& state, FlushMode mode,
                          int nManualPruneHeight = 0);
    // FlushMode::Always; a failure is only logged.
    void ForceFlushStateToDisk();
    // Makes the block and undo files durable, then writes every changed
    // index entry and file record in one synchronous batch; the coins are
    // left to the flushes above. Without `durable` the free space is not
    // checked, the files are not synced and the batch is not synchronous:
    // what it wrote survives a killed process, whose file and database
    // writes the kernel already holds, but not a power cut.
    // Returns: false with `state` an error (shutdown requested); database
    // and file-system errors throw.
    bool WriteBlockIndexToDisk(BlockCheckState& state, bool durable = true)
        REQUIRES(cs_main, g_last_block_file_mutex);
    // WriteBlockIndexToDisk for blocks just connected: takes
    // g_last_block_file_mutex (main lock held) and reports a thrown error
    // as a fatal one; the next received block is given its coins during
    // the write (m_written_tip). Writes nothing when all that is unwritten came from
    // connecting blocks (their validity, undo data and extension-block
    // fields, which a restart makes again by reconnecting them), what was
    // written is synced and at most 256 such entries wait. Returns: false
    // with `state` an error.
    bool WriteConnectedBlocks(BlockCheckState& state, bool durable = true) REQUIRES(cs_main);
    // The automatic prune selection, then FlushMode::None; a failure is
    // only logged.
    void PruneAndFlush();
    // New cache budgets; the coins database reopens with its new size. A
    // shrinking tip cache is flushed whole first. Returns: the flush result.
    bool SetCoinsCacheSizes(size_t coinstip_bytes, size_t coinsdb_bytes) REQUIRES(cs_main);

    // --- Connecting blocks and moving the tip ---

    // Checks `block` (whose entry is `pindex`, its parent the view's best
    // block) against the coins in `view` and applies it there: inputs,
    // amounts, relative lock times, signature-operation cost, scripts
    // (through the check queue when it is in use), the subsidy and the
    // extension block with its HogEx. With `just_check` nothing else
    // changes; otherwise the entry gets its extension-block fields, its undo
    // record and script validity, and the view's best block becomes the
    // block. The genesis block changes only the best block; another block
    // without a parent (from a damaged index) is invalid ("bad-prevblk").
    // Returns: false
    // with `state` invalid (a consensus failure) or an error (a local fault,
    // also a block found mutated, which shuts the node down); the view may
    // then hold part of the block and is to be dropped.
    bool ConnectBlock(const CBlock& block, BlockCheckState& state, CBlockIndex* pindex,
                      CCoinsViewCache& view, const CChainParams& chainparams,
                      bool just_check = false) REQUIRES(cs_main);
    // Whether connecting `entry` verifies its scripts: always, unless it is
    // an ancestor of the assumed-valid block buried deep enough under the
    // best header.
    bool VerifiesScriptsOf(const CBlockIndex& entry, const Consensus::Params& params)
        REQUIRES(cs_main);
    // Stores a full block when it is worth it: already stored, unrequested
    // blocks of too little work or more than 288 above the tip are left
    // alone (true). Otherwise the context checks (a failure other than
    // BLOCK_DATA_MISMATCH marks the entry failed), NewPoWValidBlock when it
    // extends the tip after initial download, then the block files. `ppindex`
    // receives the entry, `new_block` whether the block is being written
    // (also when writing fails). Returns: false with `state` set.
    bool AcceptBlock(const std::shared_ptr<const CBlock>& pblock, BlockCheckState& state,
                     const CChainParams& chainparams, CBlockIndex** ppindex, bool requested,
                     const FlatFilePos* known_pos, bool* new_block) REQUIRES(cs_main);
    // Makes `pindexNew`, a child of the tip, the tip: connects its block
    // (`given_block`, or read from disk when null) in a view over the coins
    // cache, raises BlockChecked, writes the view down, flushes when needed,
    // takes the block's transactions and conflicts out of the pool and out
    // of `disconnectpool`, and records the block in `trace`. An invalid
    // block is marked failed.
    bool ConnectTip(BlockCheckState& state, const CChainParams& chainparams, CBlockIndex* pindexNew,
                    const std::shared_ptr<const CBlock>& given_block, ConnectedBlocksTrace& trace,
                    DisconnectedTxPool& disconnectpool) REQUIRES(cs_main, m_pool.m_pool_lock);
    // Takes the tip's block off the coins cache and makes its parent the tip.
    // With `disconnectpool` the block's transactions (and the extension-only
    // ones the pool's kernel cache still holds, first) are queued there,
    // the oldest leaving with their pool descendants while the queue holds
    // more than MAX_DISCONNECTED_TX_POOL_BYTES. Returns: false (logged) when
    // the block or its undo data cannot be read or undone cleanly.
    bool DisconnectTip(BlockCheckState& state, const CChainParams& chainparams,
                       DisconnectedTxPool* disconnectpool) REQUIRES(cs_main, m_pool.m_pool_lock);
    // One activation pass toward `pindexMostWork`: back to the fork point,
    // then forward in batches of at most 32 blocks until the tip has more
    // work than at the start. An invalid block sets `fInvalidFound` and ends
    // the pass with true. Returns: false on a local failure.
    bool AdvanceTowardBestChain(BlockCheckState& state, const CChainParams& chainparams,
                                CBlockIndex* pindexMostWork,
                                const std::shared_ptr<const CBlock>& pblock, bool& fInvalidFound,
                                ConnectedBlocksTrace& trace)
        REQUIRES(m_chainstate_mutex, cs_main, m_pool.m_pool_lock);
    // Moves the chain to the best valid candidate, pass by pass, releasing
    // the main lock between passes; raises BlockConnected per block and
    // UpdatedBlockTip per pass, requests shutdown at "-stopatheight", and
    // flushes periodically at the end. Call without the main lock. Returns:
    // false on a local failure (invalid blocks are not failures).
    bool ActivateBestChain(BlockCheckState& state, const CChainParams& chainparams,
                           std::shared_ptr<const CBlock> pblock = nullptr) EXCLUDES(cs_main);
    // Forces the chain off `pindex`: disconnects down to its parent (the
    // transactions of the first 10 disconnected blocks go back to the pool),
    // marks it failed and its disconnected descendants as failed ancestors,
    // and makes the best other blocks candidates again. The caller activates
    // the best chain afterwards. Call without the main lock. Returns: false
    // on a failed disconnection or when the block is still on the chain
    // (stopped by a shutdown).
    bool InvalidateBlock(BlockCheckState& state, const CChainParams& chainparams,
                         CBlockIndex* pindex) EXCLUDES(cs_main);
    // Makes `pindex` win ties of chain work with every block seen so far,
    // then activates the best chain; nothing when it has less work than the
    // tip. Call without the main lock.
    bool PreciousBlock(BlockCheckState& state, const CChainParams& chainparams, CBlockIndex* pindex)
        EXCLUDES(cs_main);

    // --- Consistency ---

    // With g_check_block_index: asserts the invariants of the whole block
    // tree (links, heights, work, skip pointers, validity levels, data and
    // undo flags, candidates, the unlinked map). Main lock.
    void CheckBlockIndexConsistency(const Consensus::Params& consensusParams);

    // --- Start-up (main lock taken inside unless said otherwise) ---

    // Stores the network's genesis block under a new index entry unless the
    // block index has it already with its data (an entry whose block was
    // lost from its file gets the block again). Returns: false (logged)
    // when it cannot be written.
    bool LoadGenesisBlock(const CChainParams& chainparams);
    // Finishes a coins write that was cut off (the database's head blocks
    // (new, old)): undoes the blocks from old down to the fork with new,
    // replays those up to new, extension blocks included, and writes the
    // result. Consistent databases return true at once. Returns: false
    // (logged, the database unchanged, so the next start tries again) for
    // a head-blocks record that is not two hashes, an unknown block, or a
    // block that cannot be read, undone or replayed.
    bool ReplayBlocks(const CChainParams& chainparams);
    // Forgets the data of blocks that were stored without the witness data
    // their height requires and disconnects the active chain down below the
    // first such block, flushing after each step and once more at the end.
    // Takes the main lock and the pool's lock per disconnection. Returns:
    // false (logged) when a disconnection or a flush fails.
    bool RewindBlockIndex(const CChainParams& chainparams);
    // "-persistmempool" (default 1) not 0: reads "mempool.dat" into the
    // pool. Then, unless shutdown was requested, marks the pool loaded.
    void LoadMempoolIfEnabled(const ArgsManager& args);
};

// Chainstate::LoadGenesisBlock of the active chainstate.
bool LoadGenesisBlock(const CChainParams& chainparams);
// Applies the block of `entry` to `view` as a replay does: inputs spent
// where their coins are there, outputs added over whatever is there, the
// extension block applied to the view's extension-block cache. Returns:
// false (logged) when the block cannot be read or its extension block does
// not apply.
bool ReplayBlock(Chainstate& chainstate, const CBlockIndex* entry, CCoinsViewCache& view,
                 const CChainParams& chainparams) REQUIRES(cs_main);

class ChainstateManager {
public:
    ChainstateManager() = default;
    ChainstateManager(const ChainstateManager&) = delete;
    ChainstateManager& operator=(const ChainstateManager&) = delete;

    // Before the chainstates, which point into it (their chains, candidates
    // and readers ahead), so that it goes after them.
    BlockManager m_blockman;
    // Made at start-up (CreateChainstate, under the main lock) before the
    // threads that read them run, then kept: read without a lock.
    std::unique_ptr<Chainstate> m_ibd_chainstate;
    std::unique_ptr<Chainstate> m_snapshot_based_chainstate;
    Chainstate* m_active_chainstate{nullptr};
    bool m_snapshot_verified{false};
    int64_t m_coinstip_cache_budget{0};
    int64_t m_coinsdb_cache_budget{0};

    // A new chainstate over `mempool` (which must outlive it): built from
    // blocks for a zero hash, else from the snapshot of that block. A
    // snapshot chainstate always becomes active, one built from blocks only
    // when none is active yet.
    // Throws: std::logic_error "should not be overwriting a chainstate"
    // when the slot is taken, "unexpected chainstate activation" when a
    // chainstate built from blocks would replace the active one.
    Chainstate& CreateChainstate(CTxMemPool& mempool, const uint256& snapshot_base_hash = uint256())
        REQUIRES(cs_main);
    // Must be set (assertion naming m_active_chainstate).
    Chainstate& GetActiveChainstate() const;
    CChain& ActiveChain() const REQUIRES(cs_main) { return GetActiveChainstate().m_chain; }
    // The chainstate built from blocks unless the snapshot is verified,
    // then the snapshot chainstate, each when present.
    std::vector<Chainstate*> ListChainstates() const;

    // Loads the stored block index (nothing while reindexing); logs
    // "Initializing databases..." when it is empty.
    bool LoadBlockIndexes(const CChainParams& chainparams) REQUIRES(cs_main);
    // Stops the readers ahead of both chainstates (a read holds its index
    // entry), then empties every chainstate's chain and candidates and the
    // block index.
    void UnloadAll() REQUIRES(cs_main);
    // AcceptBlockHeader for each header in order, stopping at the first
    // refusal (the earlier ones stay); `last_out` receives the entry of the
    // last accepted one. Takes the main lock; then announces a new best
    // header and logs the header synchronisation progress.
    bool AcceptHeaders(const std::vector<BlockHeader>& headers, BlockCheckState& state,
                       const CChainParams& chainparams, const CBlockIndex** last_out = nullptr);
    // The entry of a new full block: checks it and stores it on the active
    // chainstate under the main lock, then activates the best chain without
    // it. `force_processing`: the block was asked for (a peer's answer, an
    // RPC submission, an import). `new_block` receives whether the block was
    // new and is being written. Call without the main lock. Returns: true
    // when the block was accepted (or is known) and activation did not fail.
    bool ProcessNewBlock(const CChainParams& chainparams,
                         const std::shared_ptr<const CBlock>& block, bool force_processing,
                         bool* new_block) EXCLUDES(cs_main);
    // Splits the cache budgets between the chainstates (95 % to the one
    // still downloading when there are two).
    void RebalanceCoinsCaches() REQUIRES(cs_main);
};

// Pieces of header proof-of-work hashing that AcceptHeaders lent and
// script-check workers ran, since start-up (a running count).
uint64_t HeaderHashPiecesRunByWorkers();

// The node's manager.
extern ChainstateManager g_chainman;
// The active chainstate of g_chainman and its chain; take the main lock.
Chainstate& GetActiveChainstate();
CChain& ChainActive() REQUIRES(cs_main);

// The entry of a hash in g_chainman's block index, or null.
CBlockIndex* FindBlockIndexByHash(const uint256& hash) REQUIRES(cs_main);
// Where the locator meets `chain`: the first known hash on the chain, or
// the tip when that hash's entry descends from it; the genesis entry when
// none matches (null for an empty chain). Uses g_chainman's block index.
const CBlockIndex* FindLocatorForkInChain(const CChain& chain, const CBlockLocator& locator)
    REQUIRES(cs_main);
// The height of the block after the view's best block, which must be in
// the block index. Takes the main lock.
int NextHeightAfterViewTip(const CCoinsView& view);

// The active chainstate's ActivateBestChain, InvalidateBlock and
// PreciousBlock.
bool ActivateBestChain(BlockCheckState& state, const CChainParams& chainparams,
                       std::shared_ptr<const CBlock> pblock = nullptr) EXCLUDES(cs_main);
bool InvalidateBlock(BlockCheckState& state, const CChainParams& chainparams, CBlockIndex* pindex)
    EXCLUDES(cs_main);
bool PreciousBlock(BlockCheckState& state, const CChainParams& chainparams, CBlockIndex* pindex)
    EXCLUDES(cs_main);
// Every check of a candidate block on the tip `pindexPrev` (the active tip:
// assertion), connected in a throw-away view; nothing is stored.
bool TestBlockValidity(BlockCheckState& state, const CChainParams& chainparams, const CBlock& block,
                       CBlockIndex* pindexPrev, bool fCheckPOW = true, bool fCheckMerkleRoot = true)
    REQUIRES(cs_main);
// Rebuilds in `cache` (whose best block is the active tip) the coins state
// as of `pindex`: disconnects back to its fork point with the active chain
// and connects its branch forward with just-check, touching neither the
// chain, the block index nor the database (a branch never connected gets
// its extension-block fields lent for the check and taken back before the
// return, since each block's HogEx check reads its parent's).
// Returns: false (logged) on an unreadable block or an unclean or failed
// step; the cache is then partly rewound and is to be dropped.
bool ActivateArbitraryChain(BlockCheckState& state, CCoinsViewCache& cache,
                            const CChainParams& chainparams, const CBlockIndex* pindex)
    REQUIRES(cs_main);

// The share of the chain's transactions up to `index` among those expected
// by now, in [0, 1]; 0 for no block. Reads the clock (mockable).
double EstimateVerificationProgress(const ChainTxStats& data, const CBlockIndex* index)
    REQUIRES(cs_main);

// ---------------------------------------------------------------------------
// Tip update and warnings

// What the tip's log line shows of a new tip.
struct TipLineFields {
    std::string hash;
    int height = 0;
    int32_t version = 0;
    double log2_work = 0;
    uint64_t tx = 0;
    std::string date;
    double progress = 0;
    size_t cache_bytes = 0;
    size_t cache_coins = 0;
    // Shown as " warning='...'" when not empty.
    std::string warnings;
};

// The line UpdateTip logs: "UpdateTip: new best=<hash> height=%d
// version=0x%08x log2_work=%f tx=%lu date='<date>' progress=%f
// cache=%.1fMiB(%utxo)", the warnings, a newline; each number as printf
// gives it in the C locale whatever the process's locales are. Written
// without streams: at every block their formatting cost more than the rest
// of the tip update.
std::string FormatTipLine(const TipLineFields& fields);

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
extern Mutex g_best_block_mutex ACQUIRED_AFTER(cs_main);
extern std::condition_variable g_best_block_cv;
extern uint256 g_best_block GUARDED_BY(g_best_block_mutex);
// The unknown-rules warning's state of each version bit. Main lock.
extern WarningBitCaches g_warning_caches GUARDED_BY(cs_main);
// For tests: the unknown-rules alert command, which runs once per process,
// may run again.
void ResetUnknownRulesAlertForTests() REQUIRES(cs_main);

// The active chainstate's InvalidChainFound and CheckForkWarningConditions.
void InvalidChainFound(CBlockIndex* entry) REQUIRES(cs_main);
void CheckForkWarningConditions() REQUIRES(cs_main);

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
void ThrottleSignalQueue() EXCLUDES(cs_main);

// ---------------------------------------------------------------------------
// Block and undo files
//
// A block is stored once, as a record in block file "blk%05u.dat": the
// network's 4-byte message start, the block's size N (4 bytes little-endian)
// and the block (disk stream, version 210300, witness and extension part
// included). Its position (nFile, nDataPos) is that of the block itself,
// record start + 8. When the block is connected its undo data goes into the
// undo file of the same number, "rev%05u.dat": message start, size M, the
// undo data, then the double SHA-256 of the parent block's hash followed by
// the undo data (hashing stream, version 70017). nUndoPos is record start
// + 8. Block files grow in 16 MiB chunks and are left once a record would
// bring them to 128 MiB; undo files grow in 1 MiB chunks.
//
// Undo coin: VarInt(height * 2 + coinbase); when the height is above 0 one
// more VarInt, the peg-out flag (0 none, 1 peg-out; older writers wrote 0);
// then the output compressed as in the coin records (a raw script longer
// than 10,000 bytes reads back as the single byte 0x6a). A height of
// COIN_HEIGHT_LIMIT or more, which no coin record could keep, does not read.
//
// State: g_block_file_infos, g_last_block_file and g_dirty_file_infos are
// guarded by g_last_block_file_mutex (taken after the main lock);
// g_dirty_block_index, fHavePruned and g_prune_check_pending by the main
// lock. The writers below hold the main lock; the readers open their own
// handles and take no lock except where they say so.
//
// Errors: writers report a full disk ("Disk space is too low!") and failed
// writes ("Failed to write block", "Failed to write undo data") through
// ShutdownOnFatalError and fail; readers log one "ERROR: " line and return
// false, the output then partly filled.

// Stream version of block and undo records.
static constexpr int BLOCK_RECORD_VERSION = 210300;
// Stream version of the undo checksum's hashing.
static constexpr int UNDO_CHECKSUM_VERSION = 70017;
// A block file takes no record that would bring it to this size.
static constexpr uint32_t MAX_BLOCKFILE_SIZE = 0x8000000;
// Bytes before a stored block: message start and size; after undo data: the
// checksum.
static constexpr uint32_t BLOCK_RECORD_HEADER_SIZE = 8;
static constexpr uint32_t UNDO_RECORD_CHECKSUM_SIZE = 32;
// Undo coins read per allocation step (5,000,000 bytes' worth of coins).
static constexpr size_t UNDO_COINS_PER_STEP = MAX_ALLOCATION_STEP / sizeof(Coin);

// The undo coin field described above. T is Coin or const Coin.
template <typename T>
struct UndoCoinField {
    T& coin;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        // Unsigned: the 31-bit field promotes to int.
        PutVarInt(s, static_cast<uint32_t>(coin.nHeight) * 2 + coin.fCoinBase);
        if (coin.nHeight > 0) PutVarInt(s, static_cast<uint32_t>(coin.fPegOut ? 1 : 0));
        AsCompressedTxOut(coin.out).WriteToStream(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) const {
        const uint32_t code = ReadVarInt<uint32_t>(s);
        if ((code >> 1) >= COIN_HEIGHT_LIMIT) throw StreamFailure("undo coin height out of range");
        coin.nHeight = code >> 1;
        coin.fCoinBase = code & 1;
        coin.fPegOut = 0;
        if (coin.nHeight > 0) coin.fPegOut = ReadVarInt<uint32_t>(s) != 0 ? 1 : 0;
        AsCompressedTxOut(coin.out).ReadFromStream(s);
    }
};
template <typename T>
UndoCoinField<T> AsUndoCoin(T& coin) {
    return {coin};
}

// The coins one transaction's inputs spent, in input order.
class TxUndoRecord {
public:
    std::vector<Coin> m_spent_coins;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutCompactSize(s, m_spent_coins.size());
        for (const Coin& coin : m_spent_coins) AsUndoCoin(coin).WriteToStream(s);
    }
    // A corrupt count never reserves more than one step ahead of the data.
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        const uint64_t count = ReadCompactSize(s);
        m_spent_coins.clear();
        while (m_spent_coins.size() < count) {
            ReserveNextStep(m_spent_coins, count, UNDO_COINS_PER_STEP);
            m_spent_coins.emplace_back();
            AsUndoCoin(m_spent_coins.back()).ReadFromStream(s);
        }
    }
};

// The undo data of a block: one TxUndoRecord per transaction but the
// coinbase, then the extension block's undo data when the block had one
// (no marker: the record's size tells). Written whole; UndoReadFromDisk
// reads the optional part by the record size.
class BlockUndoRecord {
public:
    std::vector<TxUndoRecord> m_tx_undos;
    mw::BlockUndo::CPtr m_ext_undo;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        Serialize(s, m_tx_undos);
        if (m_ext_undo) m_ext_undo->WriteToStream(s);
    }
    // The transaction list only.
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        Deserialize(s, m_tx_undos);
    }
};

// Returns: an owned stream at the position of block / undo file pos.nFile
// in the blocks directory, or null (logged). Writers create the file.
FILE* OpenBlockFile(const FlatFilePos& pos, bool read_only = false);
FILE* OpenUndoFile(const FlatFilePos& pos, bool read_only = false);
// The path of the block file that holds `pos`.
fs::path BlockFilePathForPos(const FlatFilePos& pos);

// Stores `block` at `height` in the current block file (moving on to the
// next when it does not fit) and returns the position of the block data;
// with `known_pos` (reindexing) only records that it lies there, writing
// nothing. With `sync_ahead` (the block is to be made durable soon) the
// file's commit starts at once on a helper thread, and the next commit of
// the file waits for it instead of syncing again. Returns: the null
// position on failure (reported as fatal).
FlatFilePos SaveBlockToDisk(const CBlock& block, int height, const CChainParams& chainparams,
                            const FlatFilePos* known_pos, bool sync_ahead = false)
    REQUIRES(cs_main);
// Writes the undo record of the connected block of `entry` into the undo
// file of its block file and records its position (BLOCK_UNDO_STORED,
// dirty). Writes nothing for the genesis block or an entry whose undo data
// is stored already; `sync_ahead` as for SaveBlockToDisk. Returns: false
// with `state` an error (fatal report).
bool WriteUndoDataForBlock(const BlockUndoRecord& undo, BlockCheckState& state, CBlockIndex* entry,
                           const CChainParams& chainparams, bool sync_ahead = false)
    REQUIRES(cs_main);

// Reads the block at a data position and checks its proof of work (and
// signet solution); the hash is not computed when `entry` shows the block's
// header checked (HeaderPowChecked). Returns: false (logged) when the file
// is missing, the bytes do not decode or a check fails; `damage`, when
// given, then says what of the stored bytes is wrong (empty when the file
// could not be opened).
bool ReadBlockFromDiskAtPos(CBlock& block, const FlatFilePos& pos, const Consensus::Params& params,
                            const CBlockIndex* entry = nullptr, std::string* damage = nullptr);
// The block of the record at `pos` in the open block file `file`, read by
// the record's size in one read (positioned reads: the file's own position
// does not matter and is not moved), with the same proof-of-work check.
// Returns: false, logging nothing, when anything fails (the size, the
// read, the decoding or the work); a caller then reads the usual way.
bool ReadBlockRecordFromFile(std::FILE* file, const FlatFilePos& pos, CBlock& block,
                             const Consensus::Params& params, const CBlockIndex* entry = nullptr);
// The block of a record's stored bytes, with the same checks. Returns:
// false, logging nothing, when they do not decode or a check fails.
bool DecodeBlockRecord(const std::vector<unsigned char>& bytes, CBlock& block,
                       const Consensus::Params& params, const CBlockIndex* entry = nullptr);
// What of a block read back from disk, its header hashing to its entry's,
// no longer matches what that header commits to (which the header's hash
// cannot see): its transactions against the merkle root, a repeated tail
// included; at a `height` where the witness rules apply, its witness data
// against the coinbase's commitment (before, there must be none); its
// extension block's header against the HogEx's commitment, and that
// block's kernels against its header. The extension block's inputs and
// outputs are committed to only through the coins' MMRs and are not looked
// at. Costs the transaction ids, the witness ids of the transactions with
// a witness and the hashes of the kernels.
// Returns: null when it matches, else the damage, for a message.
const char* StoredBlockDamage(const CBlock& block, int height, const Consensus::Params& params);

// The same for an entry's block, read whole by its record's size (the
// record's magic checked too), whose hash must also match the entry's, and
// whose contents must still match its header (StoredBlockDamage): the one
// check every user of a stored block relies on, whether it serves the block
// or works with it. The contents check is spared when the process's table
// of checked records (CheckedStoredBlocks) holds these very bytes, and a
// record that passes is noted there. Takes the main lock to read the
// position.
// Returns: false (logged, with the block's hash, height and the damage)
// when any step fails, with `block` the null block after a damaged read;
// `damage`, when given, then says what of the stored block is wrong (empty
// when its file could not be opened).
bool ReadBlockFromDisk(CBlock& block, const CBlockIndex* entry, const Consensus::Params& params,
                       std::string* damage = nullptr);
// The same at the entry's data position `pos` as read before under the main
// lock (FilePositionsOf); takes no lock.
bool ReadBlockFromDisk(CBlock& block, const CBlockIndex* entry, const FlatFilePos& pos,
                       const Consensus::Params& params, std::string* damage = nullptr);
// The stored bytes of the block at a data position, after checking the
// record's message start and its size (at most 33,554,432).
bool ReadRawBlockFromDisk(std::vector<uint8_t>& out, const FlatFilePos& pos,
                          const CChainParams::MessageStartBytes& message_start);
// The same for an entry; takes the main lock only to read the position
// (null without BLOCK_HAVE_DATA). Unchecked: for a reader that decodes the
// bytes itself.
bool ReadRawBlockByIndex(std::vector<uint8_t>& out, const CBlockIndex* entry,
                         const CChainParams::MessageStartBytes& message_start);
// The stored bytes of an entry's block for a caller that hands them on as
// they are (blocks are stored in their complete form), after the checks of
// ReadBlockFromDisk on the block they decode to. Returns: false (logged),
// `out` empty, when the read or a check fails; `damage` (when given) as for
// ReadBlockFromDisk.
bool ReadCheckedBlockBytes(std::vector<uint8_t>& out, const CBlockIndex* entry,
                           const CChainParams& chainparams, std::string* damage = nullptr);
// Reads and verifies the undo record of an entry's block ("%s: Checksum
// mismatch" when the bytes or the parent hash differ from those written).
// Fails at once, reading nothing, when !UndoRecordStored(*entry). Takes the
// main lock only to read the entry's undo position.
bool UndoReadFromDisk(BlockUndoRecord& undo, const CBlockIndex* entry);
// The same at the entry's undo position `pos` as read before under the main
// lock (FilePositionsOf; null: no record, fails at once); takes no lock, and
// reads of the entry only its parent's hash.
bool UndoReadFromDisk(BlockUndoRecord& undo, const CBlockIndex* entry, const FlatFilePos& pos);
// Whether an undo record fits `block`, the block it was written for: one
// record per transaction but the first, each with one coin per input (what
// every walk over the two together indexes by). A record that passed its
// checksum may still be another block's on the same parent, or the block
// may have changed. Returns: empty when it fits, else the mismatch.
std::string UndoDamage(const BlockUndoRecord& undo, const CBlock& block);
// UndoReadFromDisk of the entry's record, then UndoDamage against `block`,
// the entry's block as read before: false (logged, "the undo data of block
// ... does not match the block") when it does not fit, `undo` then empty
// and `damage` (when given) the mismatch; empty after other failures.
bool UndoReadFromDisk(BlockUndoRecord& undo, const CBlockIndex* entry, const CBlock& block,
                      std::string* damage = nullptr);
// UndoReadFromDisk at a given position for a reader that goes through the
// chain's blocks in order (an index): the undo file stays open between
// records of the same file, so a record costs a seek rather than an open, a
// directory check and a close. The answers are UndoReadFromDisk's. Safe
// from any thread; takes only the reader's own lock.
class KeptUndoFile {
public:
    KeptUndoFile();
    ~KeptUndoFile();
    KeptUndoFile(const KeptUndoFile&) = delete;
    KeptUndoFile& operator=(const KeptUndoFile&) = delete;

    // Reads and checks as the block overload of UndoReadFromDisk does.
    bool Read(BlockUndoRecord& undo, const CBlockIndex* entry, const CBlock& block,
              const FlatFilePos& undo_pos, std::string* damage = nullptr) REQUIRES(!m_mutex);

private:
    bool ReadRecord(BlockUndoRecord& undo, const CBlockIndex* entry, const FlatFilePos& undo_pos)
        REQUIRES(!m_mutex);

    Mutex m_mutex;
    std::unique_ptr<CAutoFile> m_file GUARDED_BY(m_mutex);
    int m_file_number GUARDED_BY(m_mutex){-1};
};
// Whether the entry says its block's undo record is stored (never for
// genesis).
bool UndoRecordStored(const CBlockIndex& entry) REQUIRES(cs_main);
// The entry's block and undo positions, for a reader that reads the files
// later, on any thread, without the lock.
BlockFilePositions FilePositionsOf(const CBlockIndex& entry) REQUIRES(cs_main);

enum class DisconnectOutcome {
    // Undone; the cache held exactly what the block and its undo imply.
    Clean = 0,
    // Undone, but the cache held something else (spent outputs, overwrites).
    Unclean = 1,
    // Not undone; the cache may be partly changed and is not to be used.
    Failed = 2,
};

// Takes the connected block of `entry` out of `view`: its outputs are
// spent, the coins its inputs spent come back from the undo record (with
// their peg-out flags) and its extension block is undone; the view's best
// block becomes the parent.
DisconnectOutcome DisconnectBlock(const CBlock& block, const CBlockIndex* entry,
                                  CCoinsViewCache& view) REQUIRES(cs_main);
// Puts one undo coin back at `outpoint`; a coin without height (very old
// undo data) takes height and coinbase flag from another unspent output of
// its transaction, Failed when there is none.
DisconnectOutcome RestoreSpentCoin(Coin&& undo, CCoinsViewCache& view, const COutPoint& outpoint);

// What LookupTransaction asks of the transaction index, which lives in a
// layer above validation: the transaction of an id and the hash of the
// block that holds it. Implementations may be called from any thread.
class TransactionIndexReader {
public:
    virtual bool FindTx(const uint256& txid, uint256& block_hash, CTransactionRef& tx) const = 0;

protected:
    ~TransactionIndexReader() = default;
};
// The transaction index while one exists (it sets and clears this itself,
// under the main lock), else null.
extern const TransactionIndexReader* g_transaction_index_reader GUARDED_BY(cs_main);

// With an entry: the transaction of that block (block hash out set), or
// null. Without: the pool's transaction when given (block hash untouched),
// else the transaction index's when there is one (block hash set), else
// null. Takes the main lock.
CTransactionRef LookupTransaction(const CBlockIndex* entry, const CTxMemPool* pool,
                                  const uint256& txid, const Consensus::Params& params,
                                  uint256& block_hash);

// ---------------------------------------------------------------------------
// Flushing and pruning
//
// FlushStateToDisk makes the block and undo files, then the block index and
// file records, then the coins durable, in that order, so that the coins
// never name a block the index lacks and the index never names data the
// files lack. A failure stops the flush where it happened: it is reported
// through ShutdownOnFatalError, the check state becomes an error, nothing
// later is written and what was not written stays marked for the next
// flush. Pruned files are deleted only after the coins that no longer need
// them are written. Outside initial download, best-chain activation also
// writes the block files and the index (not the coins) after every step
// that connected blocks, before it releases the main lock, so that a tip a
// client has seen survives a crash.

// No file with a block within this many blocks of the tip is pruned.
static constexpr int BLOCKS_KEPT_BELOW_TIP = 288;
// Room left under the prune target: one block-file and one undo-file chunk.
static constexpr uint64_t PRUNE_BUFFER_BYTES = 16 * 1024 * 1024 + 1024 * 1024;
static constexpr int64_t INDEX_WRITE_INTERVAL_MICROS = 3600LL * 1000 * 1000;
static constexpr int64_t COINS_FLUSH_INTERVAL_MICROS = 24 * INDEX_WRITE_INTERVAL_MICROS;
// Free disk space the coins database needs per cached coin.
static constexpr uint64_t COINS_DISK_BYTES_PER_COIN = 192;

// The load of a coins cache using `usage` bytes of `coins_limit` plus the
// pool's unused bytes `pool_spare` (a negative spare counts as 0): Critical
// above the total, Large above max(9/10 of it, it minus 10 MiB).
CoinsCacheLoad CoinsCacheLoadOf(int64_t usage, int64_t coins_limit, int64_t pool_spare);

extern std::vector<CBlockFileInfo> g_block_file_infos GUARDED_BY(g_last_block_file_mutex);
extern int g_last_block_file GUARDED_BY(g_last_block_file_mutex);
// File numbers whose record changed since the last index write.
extern std::set<int> g_dirty_file_infos GUARDED_BY(g_last_block_file_mutex);
// Some block file was pruned, ever (the named flag "prunedblockfiles").
extern bool fHavePruned GUARDED_BY(cs_main);
// The next flush runs the automatic prune selection.
extern bool g_prune_check_pending GUARDED_BY(cs_main);
// The block-tree database, opened by start-up (tests open their own).
extern std::unique_ptr<CBlockTreeDB> g_block_tree_db;

// nBlockBytes + nUndoBytes of every file record; takes
// g_last_block_file_mutex.
uint64_t BlockFilesDiskUsage();
// A copy of the file records (index: file number); takes
// g_last_block_file_mutex.
std::vector<CBlockFileInfo> BlockFileRecords();
// The names of the block files of `records` (index: file number) whose
// blocks reach from at most `high` to at least `low` in height ("blk00000.dat,
// blk00003.dat"); empty when there is none.
std::string BlockFilesHoldingHeights(const std::vector<CBlockFileInfo>& records, int low, int high);
// Commits the current block file at its used size and, unless finalizing
// without finalize_undo, its undo file. With finalize (the file is left) the
// block file is cut to that size and committed on a helper thread; without
// it, the files left before are committed first, and so are the undo files
// of left files that took records not yet committed, so a true return means
// every block file and every undo record is durable. Returns: false after ShutdownOnFatalError
// when a commit failed (one on the helper thread fails every later call).
bool CommitLastBlockFile(bool finalize = false, bool finalize_undo = false);
bool CommitUndoFile(int file, bool finalize);
// Runs what the block storage's helper threads (the commits of left files
// and of files synced ahead) have queued, then joins them; a later commit
// starts them again. Called at shutdown, after the last flush.
void StopBlockStorageThreads();
// Deletes block and undo file of each number (a missing file is no error;
// other file-system errors throw) and logs each pair.
void UnlinkPrunedFiles(const std::set<int>& files);
// A manual prune up to `height` on the active chainstate; a failure is
// only logged.
void PruneBlockFilesManual(int height);
// Forgets the block-storage state (file records, last file, dirty sets,
// the pruned flag and the flush times), after running what the helper
// threads have queued and joining them.
void ResetBlockStorageState();

// ---------------------------------------------------------------------------
// Headers

// A header may be this far ahead of the adjusted network time.
static constexpr int64_t MAX_FUTURE_BLOCK_TIME = 2 * 60 * 60;

// The clock header acceptance compares with: the node's adjusted network
// time once start-up installs it (the network layer owns the offset), the
// mockable clock until then. Set before any header is accepted.
void SetAdjustedTimeSource(std::function<int64_t()> source);
int64_t NodeAdjustedTime();

// The rules of a header against its parent `prev` (never null): required
// difficulty ("bad-diffbits"), no fork below the last known checkpoint
// ("bad-fork-prior-to-checkpoint"), later than the parent's median time
// past ("time-too-old"), at most MAX_FUTURE_BLOCK_TIME after
// `adjusted_time` ("time-too-new"), and the minimum versions by height
// ("bad-version(0x%08x)").
bool ContextualCheckBlockHeader(const BlockHeader& header, BlockCheckState& state,
                                const CChainParams& chainparams, const CBlockIndex* prev,
                                int64_t adjusted_time) REQUIRES(cs_main);
// Tells the user interface when g_best_header changed since the last call.
// Returns: whether it did. Call without the main lock.
bool AnnounceHeaderTip() EXCLUDES(cs_main);

// ---------------------------------------------------------------------------
// Memory pool acceptance and the pool at the tip
//
// AcceptToMemoryPool runs every rule a pool transaction must meet (its
// structure and extension part, standardness, finality, conflicts and
// replacement, inputs through a view over the coins cache and the pool,
// sequence locks, fees, ancestry limits, then policy and consensus scripts)
// and admits it, replacing what it conflicts with and trimming the pool.
// Every refusal leaves `state` invalid with its code and reason; coins the
// run pulled into the coins cache are evicted again. Callers hold the main
// lock; the run takes the pool's lock.

static constexpr unsigned int MIN_STANDARD_TX_NONWITNESS_SIZE = 82;
static constexpr int64_t MAX_STANDARD_TX_SIGOPS_COST = 16000;
static constexpr uint64_t MAX_REPLACEMENT_CANDIDATES = 100;
// The descendant allowance of the second ancestry test ("carve-out").
static constexpr uint64_t EXTRA_DESCENDANT_TX_SIZE_LIMIT = 10000;
// An input sequence at most this signals that its transaction may be
// replaced.
static constexpr uint32_t MAX_REPLACEABLE_SEQUENCE = 0xFFFFFFFD;
// Fee estimation learns only from transactions seen while the tip is this
// young.
static constexpr int64_t MAX_FEE_ESTIMATION_TIP_AGE = 3 * 60 * 60;
// Script flags of the pool: standard, standard without witness and
// clean-stack rules, standard without clean stack.
static constexpr uint32_t POOL_STANDARD_SCRIPT_FLAGS = 0x1FFFDF;
static constexpr uint32_t POOL_NO_WITNESS_SCRIPT_FLAGS = 0x1FF6DF;
static constexpr uint32_t POOL_NO_CLEANSTACK_SCRIPT_FLAGS = 0x1FFEDF;
// Both lock-time rules: sequence locks, median past time.
static constexpr int POOL_LOCKTIME_FLAGS = 3;

// RunMempoolAcceptance at the active network and the current (mockable)
// time.
bool AcceptToMemoryPool(CTxMemPool& pool, TxCheckState& state, const CTransactionRef& tx,
                        std::vector<CTransactionRef>* replaced_txs, bool bypass_limits,
                        bool test_accept, CAmount* fee_out = nullptr) REQUIRES(cs_main);
// The acceptance described above. `bypass_limits` skips the fee floors and
// the trim (transactions put back from disconnected blocks); with
// `test_accept` nothing changes. `fee_out` receives the fee once the
// inputs checked. Returns: whether the transaction was (or would be)
// admitted.
bool RunMempoolAcceptance(const CChainParams& chainparams, CTxMemPool& pool, TxCheckState& state,
                          const CTransactionRef& tx, int64_t accept_time,
                          std::vector<CTransactionRef>* replaced_txs, bool bypass_limits,
                          bool test_accept, CAmount* fee_out) REQUIRES(cs_main);
// Expires entries older than `max_age_seconds` and trims the pool to
// `max_bytes`, evicting clean coins nothing in the pool spends any more.
void LimitPoolSize(CTxMemPool& pool, uint64_t max_bytes, int64_t max_age_seconds) REQUIRES(cs_main);

// Whether `tx` is final in the block after the active tip: against the
// tip's median time past with flag bit 1, else the adjusted time. Main
// lock.
bool IsTxFinalAtTip(const CTransaction& tx, int flags) REQUIRES(cs_main);
// Whether the sequence locks of `tx` are met by the block after the tip;
// pool coins count as confirmed in that block. With use_existing the pair
// in `lock_points` is used; otherwise it is computed (and stored when
// `lock_points` is given). False, logged, for a missing input. The chain must have a tip
// (assertion).
bool CheckSequenceLocks(const CTxMemPool& pool, const CTransaction& tx, int flags,
                        LockPoints* lock_points, bool use_existing)
    REQUIRES(cs_main, pool.m_pool_lock);
// Whether the block the lock points name is still on the active chain
// (true when they name none). `lock_points` must be given (assertion "lp").
bool LockPointsStillValid(const LockPoints* lock_points) REQUIRES(cs_main);

// The tests above, as the pool asks for them after a reorganisation.
class ActiveChainTipChecks final : public PoolTipChecks {
public:
    bool LockPointsStillValid(const LockPoints& lock_points) const override REQUIRES(cs_main);
    bool IsTxFinalAtTip(const CTransaction& tx, int flags) const override REQUIRES(cs_main);
    bool CheckSequenceLocks(const CTxMemPool& pool, const CTransaction& tx, int flags,
                            LockPoints& lock_points, bool use_existing) const override
        REQUIRES(cs_main, pool.m_pool_lock);
};

// Puts the transactions of disconnected blocks back into the pool (newest
// first; coinbases and integrating transactions, and with add_to_pool false
// all of them, leave with their descendants instead), relinks them with
// their pool children, drops entries the new tip makes invalid and trims
// the pool. `disconnected` is left empty.
void RefreshPoolAfterReorg(CTxMemPool& pool, DisconnectedTxPool& disconnected, bool add_to_pool)
    REQUIRES(cs_main, pool.m_pool_lock);

// ---------------------------------------------------------------------------
// Block-index loading and consistency

// Loads the stored block index and file records into g_chainman unless
// reindexing. Returns: false when the load failed.
bool LoadBlockIndexDB(ChainstateManager& chainman, const CChainParams& chainparams)
    REQUIRES(cs_main);
// Forgets every loaded entry, the best markers, the pool's contents (when
// given), the file records, the dirty sets, the deployment caches and the
// pruned flag. Takes the main lock.
void DiscardLoadedBlockIndex(CTxMemPool* pool, ChainstateManager& chainman);

#endif  // TARNVALE_VALIDATION_H
