// The memory pool of unconfirmed transactions.
//
// CTxMemPool keeps one MemPoolEntry per transaction in a multi-index
// container with five orders: hashed by txid and by wtxid; by descendant
// score (lowest first: what eviction takes), by entry time (oldest first:
// what expiry takes) and by ancestor score (highest first: what mining
// takes). Beside it: mapNextTx, the pool transaction spending each output
// (transparent outpoint or extension-block output id); the extension-block
// outputs that pool transactions create; the prioritisation deltas; the
// unbroadcast set; and the transactions that recently left the pool by a
// block or a reorganisation, keyed by each of their extension-block kernels.
//
// Every entry carries running aggregates over its in-pool relatives (its
// descendant package and its ancestor package: count, virtual size,
// modified fee, extension-block weight, and for ancestors the sigop cost).
// They are kept by deltas on every link change and every removal, never
// recomputed from the graph; CheckConsistency recomputes them to compare.
//
// Ownership: the node context owns the one pool; temporary pools are owned
// by their creators. The pool owns its entries; an entry shares its
// transaction, so a transaction outlives its entry while anyone holds it.
// The fee estimator, when given, must outlive the pool.
//
// Thread safety: m_pool_lock (recursive) guards everything but the update
// counter (atomic) and the kernel cache (its own mutex, the innermost lock:
// taken inside the pool lock, nothing else taken while it is held).
// Operations that need the pool lock held say so (REQUIRES); the others
// take it themselves. Callers that also need the chain-state lock take it
// first (ACQUIRED_AFTER); the fee estimator's lock comes after the pool's.
// Entry references, iterators and transaction pointers are valid only while
// the lock is held; shared transactions, info records and lists are copies.
//
// Signals: a removal other than Mined queues TransactionRemovedFromMempool
// on the validation-signal dispatcher, which must be attached to a
// scheduler; listeners never run inside a pool operation.
//
// Errors: the bookkeeping's invariants are assertions naming the condition;
// a pool operation that finds them broken stops the program. Package limits
// are reported through results and error texts. Allocation failure
// propagates as std::bad_alloc.
#ifndef TARNVALE_TXMEMPOOL_H
#define TARNVALE_TXMEMPOOL_H

#include <coins.h>
#include <consensus/amount.h>
#include <deploymentstatus.h>
#include <mw/caches/Cache.h>
#include <mw/caches/FIFOCachePolicy.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <random.h>
#include <sync.h>
#include <uint256.h>
#include <validationinterface.h>

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/sequenced_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CBlockIndex;
class CBlockPolicyEstimator;
class CTxMemPool;
class PoolTipChecks;

// The height of coins that pool transactions create: not in a block yet.
static constexpr int32_t MEMPOOL_HEIGHT_MARKER = 0x7FFFFFFF;

// What the sequence-lock check computed for an entry: the minimum height and
// time of its lock pair and the highest block holding one of its inputs. The
// pool stores and replaces them; the chain state interprets them.
struct LockPoints {
    int32_t height{0};
    int64_t time{0};
    // Not owned; null when not computed.
    CBlockIndex* max_input_block{nullptr};
};

// Why an entry left the pool; listeners receive it with the removal signal.
enum class MemPoolRemovalReason : int {
    // Entered before the expiry cutoff, or descends from such an entry.
    Expired = 0,
    // Removed by the memory-size trim.
    Evicted = 1,
    // Left during a reorganisation: not re-admitted, no longer valid at the
    // new tip, or dropped to keep the disconnected queue small.
    Reorganised = 2,
    // In a connected block, or its extension-block kernels are; no removal
    // signal is raised for it.
    Mined = 3,
    // Spends an output a mined transaction spends, or descends from one.
    Conflicted = 4,
    // Replaced by a higher-fee transaction during acceptance.
    Replaced = 5,
};

// A pool transaction's record for readers outside the lock. An absent
// transaction is reported with a null transaction and zeros.
struct PoolTxInfo {
    CTransactionRef tx;
    int64_t time{0};
    CAmount fee{0};
    int64_t vsize{0};
    uint64_t mweb_weight{0};
    CAmount fee_delta{0};
};

// The salted hasher of the pool's and the disconnected queue's hashed
// indexes.
using SaltedTxIdHasher = SaltedUint256Hasher;

// The same over a transparent outpoint (txid and index) or an
// extension-block output id.
class SaltedOutputRefHasher {
public:
    size_t operator()(const OutputRef& ref) const;

private:
    SaltedUint256Hasher m_hasher;
};

// The same over an extension-block output id.
class SaltedMwebIdHasher {
public:
    size_t operator()(const mw::Hash& id) const;

private:
    SaltedUint256Hasher m_hasher;
};

class MemPoolEntry;

// Orders entry references by their transaction's txid, byte-wise.
struct CompareEntryByTxid {
    bool operator()(const std::reference_wrapper<const MemPoolEntry>& a,
                    const std::reference_wrapper<const MemPoolEntry>& b) const;
};

// An entry's in-pool parents or children: a set ordered by txid, kept as a
// sorted array whose first two members live inside the entry, since most
// entries have one or two.
class EntryLinks {
public:
    using EntryRef = std::reference_wrapper<const MemPoolEntry>;
    using const_iterator = const EntryRef*;

    const_iterator begin() const { return m_refs.data(); }
    const_iterator end() const { return m_refs.data() + m_refs.size(); }
    size_t size() const { return m_refs.size(); }
    bool empty() const { return m_refs.empty(); }
    size_t count(const MemPoolEntry& e) const;
    // Like std::set: false when the entry was a member already.
    bool insert(const MemPoolEntry& e);
    // The number removed, 0 or 1.
    size_t erase(const MemPoolEntry& e);

private:
    boost::container::small_vector<EntryRef, 2> m_refs;
};

class MemPoolEntry {
public:
    using EntryRef = std::reference_wrapper<const MemPoolEntry>;
    using Relatives = EntryLinks;

    // Aggregates start at the entry alone; fee delta and epoch at 0.
    MemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time, unsigned int height,
                 bool spends_coinbase, int64_t sigop_cost, LockPoints lock_points);

    const CTransaction& GetTx() const { return *m_tx; }
    const CTransactionRef& GetSharedTx() const { return m_tx; }
    CAmount GetFee() const { return m_fee; }
    uint64_t GetWeight() const { return m_weight; }
    uint64_t GetMwebWeight() const { return m_mweb_weight; }
    // The virtual size at the configured bytes per sigop, computed on each
    // use.
    int64_t GetTxSize() const;
    int64_t VirtualSize() const { return GetTxSize(); }
    int64_t GetTime() const { return m_time; }
    unsigned int GetHeight() const { return m_height; }
    bool GetSpendsCoinbase() const { return m_spends_coinbase; }
    int64_t GetSigOpCost() const { return m_sigop_cost; }
    CAmount GetFeeDelta() const { return m_fee_delta; }
    CAmount GetModifiedFee() const { return m_fee + m_fee_delta; }
    uint64_t DynamicMemoryUsage() const { return m_usage; }
    const LockPoints& GetLockPoints() const { return m_lock_points; }

    uint64_t GetCountWithDescendants() const { return nCountWithDescendants; }
    uint64_t GetSizeWithDescendants() const { return nSizeWithDescendants; }
    CAmount GetModFeesWithDescendants() const { return nModFeesWithDescendants; }
    uint64_t GetMWEBWeightWithDescendants() const { return nMWEBWeightWithDescendants; }
    uint64_t GetCountWithAncestors() const { return nCountWithAncestors; }
    uint64_t GetSizeWithAncestors() const { return nSizeWithAncestors; }
    CAmount GetModFeesWithAncestors() const { return nModFeesWithAncestors; }
    int64_t GetSigOpCostWithAncestors() const { return nSigOpCostWithAncestors; }
    uint64_t GetMWEBWeightWithAncestors() const { return nMWEBWeightWithAncestors; }

    const Relatives& GetMemPoolParentsConst() const { return m_parents; }
    const Relatives& GetMemPoolChildrenConst() const { return m_children; }
    // The link sets take no part in any order, so the pool changes them in
    // place.
    Relatives& GetMemPoolParents() const { return m_parents; }
    Relatives& GetMemPoolChildren() const { return m_children; }

    // Add signed deltas; a total that breaks its sign rule is an assertion.
    void AdjustDescendantTotals(int64_t size, CAmount fee, int64_t count, int64_t mweb_weight);
    void AdjustAncestorTotals(int64_t size, CAmount fee, int64_t count, int64_t sigops,
                              int64_t mweb_weight);
    // Moves both modified-fee aggregates by the change of the delta.
    void SetFeeDelta(CAmount fee_delta);
    void SetLockPoints(const LockPoints& lock_points) { m_lock_points = lock_points; }

    PoolTxInfo Info() const;

    // Set by the pool: the position of this entry's pair in its wtxid list,
    // the graph-walk epoch of the last visit, and the hashes of the txid and
    // wtxid under the pool's keys.
    mutable size_t m_wtxid_slot{0};
    mutable uint64_t m_epoch_seen{0};
    size_t m_txid_hash{0};
    size_t m_wtxid_hash{0};

private:
    // Layout: a container node holds the entry followed by the index links,
    // so the fields the orders compare come last, next to the links, and an
    // ordered walk touches as few cache lines per node as it can.
    mutable Relatives m_parents;
    mutable Relatives m_children;
    CTransactionRef m_tx;
    LockPoints m_lock_points;
    uint64_t m_mweb_weight;
    uint64_t m_usage;
    unsigned int m_height;
    bool m_spends_coinbase;
    uint64_t nCountWithDescendants{1};
    uint64_t nMWEBWeightWithDescendants;
    uint64_t nCountWithAncestors{1};
    int64_t nSigOpCostWithAncestors;
    uint64_t nMWEBWeightWithAncestors;

    CAmount m_fee;
    CAmount m_fee_delta{0};
    uint64_t m_weight;
    int64_t m_sigop_cost;
    int64_t m_time;
    uint64_t nSizeWithDescendants;
    CAmount nModFeesWithDescendants;
    uint64_t nSizeWithAncestors;
    CAmount nModFeesWithAncestors;
};

// The orders of the container. Rates compare by cross products in double
// precision; a fee over a size of 0 counts as an infinite rate of the fee's
// sign, and 0 over 0 as the rate 0.
struct CompareByDescendantScore {
    bool operator()(const MemPoolEntry& a, const MemPoolEntry& b) const;
};
struct CompareByEntryTime {
    bool operator()(const MemPoolEntry& a, const MemPoolEntry& b) const {
        return a.GetTime() < b.GetTime();
    }
};
struct CompareByAncestorScore {
    bool operator()(const MemPoolEntry& a, const MemPoolEntry& b) const;
};
// Base fees: higher rate first, then the larger txid.
struct CompareByScore {
    bool operator()(const MemPoolEntry& a, const MemPoolEntry& b) const;
};
// Fewer ancestors first, then by score.
struct CompareByDepthAndScore {
    bool operator()(const MemPoolEntry& a, const MemPoolEntry& b) const;
};

struct by_txid {};
struct by_wtxid {};
struct by_descendant_feerate {};
struct by_entry_time {};
struct by_ancestor_feerate {};

// The hashed indexes key an entry by itself: its hash under the index's
// keys is computed once, when the pool takes the entry in, so re-sorting an
// entry after a change never reads its transaction again. Lookups by id hash
// the id under the same keys.
struct EntryTxidHasher : SaltedTxIdHasher {
    using SaltedTxIdHasher::operator();
    size_t operator()(const MemPoolEntry& e) const { return e.m_txid_hash; }
};
struct EntryWtxidHasher : SaltedTxIdHasher {
    using SaltedTxIdHasher::operator();
    size_t operator()(const MemPoolEntry& e) const { return e.m_wtxid_hash; }
};
struct EntryTxidEqual {
    bool operator()(const MemPoolEntry& a, const MemPoolEntry& b) const {
        return a.m_txid_hash == b.m_txid_hash && a.GetTx().GetHash() == b.GetTx().GetHash();
    }
    bool operator()(const uint256& id, const MemPoolEntry& e) const {
        return id == e.GetTx().GetHash();
    }
    bool operator()(const MemPoolEntry& e, const uint256& id) const { return (*this)(id, e); }
};
struct EntryWtxidEqual {
    bool operator()(const MemPoolEntry& a, const MemPoolEntry& b) const {
        return a.m_wtxid_hash == b.m_wtxid_hash &&
               a.GetTx().GetWitnessHash() == b.GetTx().GetWitnessHash();
    }
    bool operator()(const uint256& id, const MemPoolEntry& e) const {
        return id == e.GetTx().GetWitnessHash();
    }
    bool operator()(const MemPoolEntry& e, const uint256& id) const { return (*this)(id, e); }
};

using PoolEntries = boost::multi_index_container<
    MemPoolEntry,
    boost::multi_index::indexed_by<
        boost::multi_index::hashed_unique<boost::multi_index::tag<by_txid>,
                                          boost::multi_index::identity<MemPoolEntry>,
                                          EntryTxidHasher, EntryTxidEqual>,
        boost::multi_index::hashed_unique<boost::multi_index::tag<by_wtxid>,
                                          boost::multi_index::identity<MemPoolEntry>,
                                          EntryWtxidHasher, EntryWtxidEqual>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_entry_time>,
                                               boost::multi_index::identity<MemPoolEntry>,
                                               CompareByEntryTime>,
        // Last in this list: their links then lie right after the entry's
        // score fields in each node.
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_ancestor_feerate>,
                                               boost::multi_index::identity<MemPoolEntry>,
                                               CompareByAncestorScore>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<by_descendant_feerate>,
                                               boost::multi_index::identity<MemPoolEntry>,
                                               CompareByDescendantScore>>>;

// Queue of the transactions of blocks disconnected in one activation step,
// unique by txid, in insertion order. Must be empty when destroyed
// (assertion "queuedTx.empty()"). Not locked: it belongs to the thread that
// activates the chain.
class DisconnectedTxPool {
public:
    DisconnectedTxPool() = default;
    ~DisconnectedTxPool();
    DisconnectedTxPool(const DisconnectedTxPool&) = delete;
    DisconnectedTxPool& operator=(const DisconnectedTxPool&) = delete;

    // A txid queued already changes nothing.
    void Enqueue(const CTransactionRef& tx);
    // 80 per queued transaction plus their usage.
    uint64_t EstimateMemoryUsage() const;
    // The first inserted; the queue must not be empty.
    void RemoveOldest();
    // Removes the queued transactions with these txids.
    void DropMined(const std::vector<CTransactionRef>& txs);
    void Clear();
    bool empty() const { return queuedTx.empty(); }
    size_t size() const { return queuedTx.size(); }
    // The queued transactions from the newest to the oldest insertion.
    std::vector<CTransactionRef> NewestFirst() const;
    // The first inserted; the queue must not be empty.
    const CTransactionRef& Oldest() const;

private:
    struct TxRefTxid {
        using result_type = uint256;
        const uint256& operator()(const CTransactionRef& tx) const { return tx->GetHash(); }
    };
    struct insertion_order {};
    using Queue = boost::multi_index_container<
        CTransactionRef,
        boost::multi_index::indexed_by<
            boost::multi_index::hashed_unique<TxRefTxid, SaltedTxIdHasher>,
            boost::multi_index::sequenced<boost::multi_index::tag<insertion_order>>>>;

    Queue queuedTx;
    uint64_t cachedInnerUsage{0};
};

class CTxMemPool {
public:
    using txiter = PoolEntries::nth_index<0>::type::const_iterator;
    struct CompareIteratorByTxid {
        bool operator()(const txiter& a, const txiter& b) const {
            return a->GetTx().GetHash() < b->GetTx().GetHash();
        }
    };
    // Sets of entries, ordered by txid: every walk takes the smallest first.
    using setEntries = std::set<txiter, CompareIteratorByTxid>;

    static constexpr uint64_t NO_LIMIT = std::numeric_limits<uint64_t>::max();
    // Capacity of the cache of recently mined or reorganised transactions.
    static constexpr uint64_t RECENT_KERNEL_TXS = 1000;

    // `estimator` may be null; it must outlive the pool.
    explicit CTxMemPool(CBlockPolicyEstimator* estimator = nullptr);
    ~CTxMemPool();
    CTxMemPool(const CTxMemPool&) = delete;
    CTxMemPool& operator=(const CTxMemPool&) = delete;

    // After the main lock (see the head); the fee estimator's comes after it.
    mutable RecursiveMutex m_pool_lock ACQUIRED_AFTER(::cs_main);

    // ---- Accounting (each locks unless said otherwise)

    // Empties the entries and their maps and resets the rolling minimum fee;
    // keeps the fee deltas, the unbroadcast set, the kernel cache, the
    // sequence and the loaded flag.
    void Clear();
    // The memory estimate that the size limit compares with.
    uint64_t EstimateMemoryUsage() const;
    unsigned int UpdateCounter() const { return m_update_counter; }
    void BumpUpdateCounter(unsigned int n) { m_update_counter += n; }
    // The sequence of pool changes, and taking one value.
    uint64_t GetSequence() const REQUIRES(m_pool_lock) { return m_pool_sequence; }
    uint64_t TakeSequence() REQUIRES(m_pool_lock) { return m_pool_sequence++; }
    void SetLoaded(bool loaded);
    bool WasLoaded() const;
    // The consistency check runs with probability p (0 to 1).
    void SetCheckFrequency(double p);
    uint32_t CheckThreshold() const;
    size_t size() const;
    uint64_t GetTotalTxSize() const;
    uint64_t GetInnerUsage() const;

    // The kernel cache: whether a kernel id is cached, and its transaction
    // (throws std::range_error "No such element in the cache" for an absent
    // id).
    bool HasRecentKernel(const mw::Hash& kernel_id) const;
    CTransactionRef RecentKernelTx(const mw::Hash& kernel_id) const;

    // One (wtxid, entry) pair per entry, in no order.
    const std::vector<std::pair<uint256, txiter>>& WtxidList() const REQUIRES(m_pool_lock) {
        return m_wtxid_list;
    }
    // The container itself, for readers of its orders.
    const PoolEntries& Entries() const REQUIRES(m_pool_lock) { return mapTx; }

    // ---- Adding and walking

    std::optional<txiter> FindEntry(const uint256& txid) const REQUIRES(m_pool_lock);
    setEntries FindEntries(const std::set<uint256>& txids) const REQUIRES(m_pool_lock);
    // The entry whose transaction created the output an input spends.
    std::optional<txiter> FindEntryForInput(const TxInputRef& input) const REQUIRES(m_pool_lock);

    // Collects the entry's in-pool ancestors into `ancestors` under the four
    // limits. With search_for_parents the parents are looked up through the
    // transaction's inputs (the entry need not be in the pool); without, the
    // entry must be in the pool and its parent links are used. False with
    // `error` set at the first breach, `ancestors` holding what was found.
    bool CollectAncestors(const MemPoolEntry& entry, setEntries& ancestors,
                          uint64_t ancestor_count_limit, uint64_t ancestor_size_limit,
                          uint64_t descendant_count_limit, uint64_t descendant_size_limit,
                          std::string& error, bool search_for_parents = true) const
        REQUIRES(m_pool_lock);
    // Adds the entry and all its in-pool descendants not yet in the set
    // (nothing when the entry is in it already).
    void CollectDescendants(txiter entry, setEntries& descendants) const REQUIRES(m_pool_lock);

    // Inserts a copy of an entry whose txid is new to the pool, with the
    // ancestors CollectAncestors found. The second form finds them itself,
    // without limits.
    void AddEntryUnchecked(const MemPoolEntry& entry, const setEntries& ancestors,
                           bool valid_fee_estimate) REQUIRES(m_pool_lock);
    void AddEntryUnchecked(const MemPoolEntry& entry, bool valid_fee_estimate)
        REQUIRES(m_pool_lock);

    void LinkParent(txiter entry, txiter parent, bool add) REQUIRES(m_pool_lock);
    void LinkChild(txiter entry, txiter child, bool add) REQUIRES(m_pool_lock);
    void PropagateToAncestors(bool add, txiter entry, const setEntries& ancestors)
        REQUIRES(m_pool_lock);
    void SumAncestorsInto(txiter entry, const setEntries& ancestors) REQUIRES(m_pool_lock);

    // Locks: true when no input spends an output of a pool transaction.
    bool CheckMwebAgainstPool(const CTransaction& tx) const;

    // ---- Removal

    void RemoveEntryUnchecked(txiter entry, MemPoolRemovalReason reason) REQUIRES(m_pool_lock);
    // update_descendants only when the set's descendants stay in the pool.
    void RemoveEntrySet(const setEntries& entries, bool update_descendants,
                        MemPoolRemovalReason reason) REQUIRES(m_pool_lock);
    void UnlinkBeforeRemoval(const setEntries& entries, bool update_descendants)
        REQUIRES(m_pool_lock);
    void DetachChildren(txiter entry) REQUIRES(m_pool_lock);
    // The transaction (in the pool or not) and all its in-pool descendants.
    void RemoveWithDescendants(const CTransaction& tx, MemPoolRemovalReason reason)
        REQUIRES(m_pool_lock);
    // Pool transactions spending what `tx` spends, as Conflicted.
    void RemoveConflictsOf(const CTransaction& tx) REQUIRES(m_pool_lock);
    // The pool transaction spending `ref`, unless its txid is `except`, with
    // its descendants, as Conflicted; its fee delta is forgotten.
    void RemoveSpenderOf(const OutputRef& ref, const uint256& except) REQUIRES(m_pool_lock);
    void ForgetFeeDelta(const uint256& txid) REQUIRES(m_pool_lock);
    // A block at `height` was connected: its transactions and the pool
    // transactions whose kernels it holds leave as Mined, their conflicts
    // and the pool spends of what its extension block spends as Conflicted;
    // `disconnected` (may be null) drops the mined ones too.
    void RemoveBlockTransactions(const CBlock& block, unsigned int height,
                                 DisconnectedTxPool* disconnected) REQUIRES(m_pool_lock);

    // ---- Reorganisation

    // Links transactions re-added from disconnected blocks (in the order
    // they were added) with the children waiting in the pool.
    void UpdateDescendantsOfReadded(const std::vector<uint256>& txids) REQUIRES(m_pool_lock);
    using DescendantCache = std::map<txiter, setEntries, CompareIteratorByTxid>;
    void RefreshDescendantPackage(txiter entry, DescendantCache& cache,
                                  const std::set<uint256>& excluded) REQUIRES(m_pool_lock);

    // Removes, with their descendants, the entries the new tip makes invalid:
    // spending a coin (plain or extension) that neither `view` nor a pool
    // transaction holds, not final, failing their sequence locks, or
    // spending a coinbase output with fewer than 100 confirmations or a
    // peg-out output with fewer than 6 at `next_height`, read from `view`.
    // Afterwards every input of the pool is in `view` or the pool. Lock
    // points that no longer hold are replaced by the recomputed ones.
    void DropNowInvalidAfterReorg(const PoolTipChecks& tip, const CCoinsViewCache& view,
                                  int next_height, int flags) REQUIRES(::cs_main, m_pool_lock);
    // Whether an input of `tx` spends a coin that neither `view` nor a pool
    // transaction holds.
    bool SpendsMissingCoin(const CTransaction& tx, const CCoinsViewCache& view) const
        REQUIRES(m_pool_lock);

    // ---- The consistency check

    // With the configured probability, checks that the bookkeeping agrees
    // with itself and with `coins`, the active chain's coins cache (every
    // input available, the spend maps, the links, the ancestor totals, the
    // size and usage counters), and with the transactions' inputs at
    // `spend_height` (the height after the cache's best block); a
    // disagreement is a failed assertion. Locks. Changes nothing.
    void CheckConsistency(const CCoinsViewCache& coins, int spend_height) const;
    // The same at the height after the cache's best block, which must be in
    // the block index. For that lookup the main lock is taken before the
    // pool lock, as the lock order has it.
    void CheckConsistency(const CCoinsViewCache& coins) const;
    // Asserts that a non-coinbase transaction's inputs check at
    // `spend_height` in `scratch`, then applies it there at the pool height.
    static void CheckInputsAndApply(const CTransaction& tx, CCoinsViewCache& scratch,
                                    int spend_height);

    // ---- Size limit, expiry and the rolling minimum fee

    // ExpireOlderThan returns the number removed.
    int ExpireOlderThan(int64_t cutoff) REQUIRES(m_pool_lock);
    // Evicts the lowest descendant-score packages until the memory estimate
    // fits `limit`; `no_spends_remaining` (may be null) receives the
    // transparent prevouts of evicted transactions that no pool transaction
    // created.
    void TrimToMemoryLimit(uint64_t limit, std::vector<COutPoint>* no_spends_remaining)
        REQUIRES(m_pool_lock);
    void RaiseRollingMinimum(const FeeRate& rate) REQUIRES(m_pool_lock);
    // Locks. Decays the rolling minimum once a block has arrived since it
    // was raised.
    FeeRate RollingMinimumFeeRate(uint64_t limit) const;

    // ---- Queries (each locks unless said otherwise)

    CTransactionRef GetTx(const uint256& txid) const;
    bool HasTx(const GenericTxid& id) const;
    bool HasTx(const uint256& txid) const { return HasTx(GenericTxid::Txid(txid)); }
    PoolTxInfo InfoFor(const GenericTxid& id) const;
    PoolTxInfo InfoFor(const uint256& txid) const { return InfoFor(GenericTxid::Txid(txid)); }
    std::vector<PoolTxInfo> SnapshotAllInfo() const;
    std::vector<uint256> ListTxids() const;
    // (ancestor count, largest descendant count of the entry's roots);
    // (0, 0) when absent.
    std::pair<uint64_t, uint64_t> AncestryCounts(const uint256& txid) const;
    // The pool's transactions among `ids` (witness ids when `wtxid`, else
    // txids), in the order they are announced to a peer: fewer ancestors
    // first, then the higher score. Ids not in the pool are left out. One
    // pass under the pool lock, so a caller may hold no lock the pool's
    // must come before.
    std::vector<PoolTxInfo> InfosInAnnouncementOrder(const std::vector<uint256>& ids,
                                                     bool wtxid) const;
    bool OutpointSpentInPool(const OutputRef& ref) const;
    std::vector<txiter> SortedEntries() const REQUIRES(m_pool_lock);
    const CTransaction* SpenderOfOutpoint(const OutputRef& ref) const REQUIRES(m_pool_lock);
    uint64_t MaxDescendantCountOfRoots(const MemPoolEntry& entry) const REQUIRES(m_pool_lock);

    // Prioritisation. Deltas accumulate per txid, saturating at plus or
    // minus MAX_MONEY, and are kept whether or not the txid is in the pool.
    void PrioritiseTransaction(const uint256& txid, CAmount fee_delta);
    void AddPrioritisationDelta(const uint256& txid, CAmount& fee) const REQUIRES(m_pool_lock);
    const std::map<uint256, CAmount>& FeeDeltas() const REQUIRES(m_pool_lock) {
        return m_fee_deltas;
    }

    // The unbroadcast set.
    void MarkUnbroadcast(const uint256& txid);
    void RemoveFromUnbroadcast(const uint256& txid, bool unchecked);
    std::set<uint256> GetUnbroadcast() const;

    // ---- Graph walks

    // One walk at a time; marks entries as visited for its duration.
    class WalkEpochGuard {
    public:
        explicit WalkEpochGuard(const CTxMemPool& pool) REQUIRES(pool.m_pool_lock);
        ~WalkEpochGuard();
        WalkEpochGuard(const WalkEpochGuard&) = delete;
        WalkEpochGuard& operator=(const WalkEpochGuard&) = delete;

    private:
        const CTxMemPool& pool;
    };
    // True when the entry was visited already in the current walk.
    bool VisitEntry(const MemPoolEntry& entry) const REQUIRES(m_pool_lock);

private:
    // Changes an entry through the container, which re-sorts it.
    template <typename F>
    void ApplyToEntry(txiter it, F change) REQUIRES(m_pool_lock) {
        mapTx.modify(it, change);
    }
    static void AddAncestorSums(MemPoolEntry& entry, const setEntries& ancestors);
    // Whether this call of the consistency check runs (the random gate).
    bool CheckDrawn() const;
    // The check itself, whatever the gate.
    void CheckConsistencyAt(const CCoinsViewCache& coins, int spend_height) const;
    void NoteRemovedWtxid(txiter it) REQUIRES(m_pool_lock);
    txiter IteratorTo(const MemPoolEntry& entry) const REQUIRES(m_pool_lock) {
        return mapTx.iterator_to(entry);
    }
    // The entry of a txid, or mapTx.end().
    txiter Find(const uint256& txid) const REQUIRES(m_pool_lock);

    uint32_t m_check_threshold GUARDED_BY(m_pool_lock){0};
    std::atomic<unsigned int> m_update_counter{0};
    CBlockPolicyEstimator* const m_fee_estimator;
    uint64_t totalTxSize GUARDED_BY(m_pool_lock){0};
    uint64_t cachedInnerUsage GUARDED_BY(m_pool_lock){0};
    mutable int64_t m_rolling_fee_updated_at GUARDED_BY(m_pool_lock){0};
    mutable bool m_block_since_fee_bump GUARDED_BY(m_pool_lock){false};
    mutable double m_rolling_min_fee GUARDED_BY(m_pool_lock){0};
    mutable uint64_t m_walk_epoch GUARDED_BY(m_pool_lock){0};
    mutable bool m_has_epoch_guard GUARDED_BY(m_pool_lock){false};
    uint64_t m_pool_sequence GUARDED_BY(m_pool_lock){1};
    bool m_loaded GUARDED_BY(m_pool_lock){false};
    PoolEntries mapTx GUARDED_BY(m_pool_lock);
    std::vector<std::pair<uint256, txiter>> m_wtxid_list GUARDED_BY(m_pool_lock);
    std::set<uint256> m_unbroadcast GUARDED_BY(m_pool_lock);
    // Looked up by exact key only, so hashed.
    std::unordered_map<OutputRef, const CTransaction*, SaltedOutputRefHasher> mapNextTx
        GUARDED_BY(m_pool_lock);
    std::unordered_map<mw::Hash, const CTransaction*, SaltedMwebIdHasher> m_mweb_outputs
        GUARDED_BY(m_pool_lock);
    mutable caches::fixed_sized_cache<mw::Hash, CTransactionRef, caches::FIFOCachePolicy<mw::Hash>>
        m_recent_kernel_txs;
    std::map<uint256, CAmount> m_fee_deltas GUARDED_BY(m_pool_lock);

    friend class CCoinsViewMemPool;
    friend class MemPoolTestAccess;
};

// What the pool asks of the chain state when a reorganisation has moved the
// tip: the chain state supplies these (mempool acceptance's tests at the
// tip); tests supply their own.
class PoolTipChecks {
public:
    virtual ~PoolTipChecks() = default;
    // Whether the block the lock points name is still in the active chain.
    virtual bool LockPointsStillValid(const LockPoints& lock_points) const REQUIRES(::cs_main) = 0;
    // Whether `tx` is final for the block after the tip.
    virtual bool IsTxFinalAtTip(const CTransaction& tx, int flags) const REQUIRES(::cs_main) = 0;
    // Whether the sequence locks of `tx` are met by the block after the tip;
    // with use_existing the given lock points are used, otherwise computed
    // into `lock_points`.
    virtual bool CheckSequenceLocks(const CTxMemPool& pool, const CTransaction& tx, int flags,
                                    LockPoints& lock_points, bool use_existing) const
        REQUIRES(::cs_main, pool.m_pool_lock) = 0;
};

// A coins view that also sees the outputs of pool transactions (at height
// MEMPOOL_HEIGHT_MARKER, never coinbase, peg-out when the transaction has a
// peg-out kernel) and, for extension-block outputs, what pool transactions
// spend. Spends of transparent outputs inside the pool are not subtracted:
// a cache above records them.
//
// Ownership: refers to the base view and the pool, which outlive it.
// Thread safety: the caller holds the pool lock (and, over the chain
// state, the main lock) while reading through it.
class CCoinsViewMemPool : public CCoinsViewBacked {
public:
    CCoinsViewMemPool(CCoinsView* base, const CTxMemPool& pool) REQUIRES(pool.m_pool_lock);

    // A pool transaction's output shadows the base; an index past its
    // outputs is missing whatever the base holds.
    bool LookupCoin(const COutPoint& outpoint, Coin& coin) const override;
    // Transparent outpoints: the base's answer. Extension-block ids: missing
    // when a pool transaction spends them, present when one creates them,
    // else the base's extension-block view.
    bool HaveCoin(const OutputRef& ref) const override;
    bool MwebUTXO(const mw::Hash& output_id, Output& output) const override;

private:
    const CTxMemPool& mempool;
};

#endif  // TARNVALE_TXMEMPOOL_H
