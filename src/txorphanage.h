// The orphan pool: transactions from peers that the memory pool refused for
// missing inputs, kept for a while with the peer that sent them so that they
// can be accepted once a parent arrives; and the ring of extra transactions
// (orphans, refused and replaced transactions) that compact-block
// reconstruction may draw on.
//
// Bounds: an orphan weighs at most MAX_ORPHAN_TX_WEIGHT and, because the
// weight leaves most extension-block data out, serializes to at most
// MAX_ORPHAN_TX_SIZE bytes with all its parts; the peer manager caps the
// count with "-maxorphantx" through ExpireOrphanTransactions. A transaction
// without transparent inputs is never stored: no parent's acceptance could
// ever retry it. The ring holds up to "-blockreconstructionextratxn" entries,
// read on each use (start-up refuses values outside 0 to
// MAX_BLOCK_RECONSTRUCTION_EXTRA_TXN; a negative one is taken as 0 here); it
// grows as transactions arrive, so its memory follows what was stored.
//
// State: process-wide, created empty at start and kept for the life of the
// process; every table and the ring are guarded by g_orphans_lock
// (recursive). Lock order: the main lock, then g_orphans_lock, then the
// memory pool's lock. The lookups that hand out a record need the lock held
// by the caller, for as long as the record is used; the other functions
// take it themselves.
//
// Invariants: each orphan is in g_orphans_by_txid, at its m_list_pos in
// g_orphan_list, in g_orphan_wtxid_index, and in the g_orphan_spends set of
// every outpoint it spends; no set there is empty. Broken invariants are
// assertions ("ret.second", "g_orphan_list[old_pos] == it").
#ifndef TARNVALE_TXORPHANAGE_H
#define TARNVALE_TXORPHANAGE_H

#include <deploymentstatus.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <uint256.h>
#include <util/system.h>

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

// "-maxorphantx": orphan transactions kept in memory.
static constexpr unsigned int DEFAULT_MAX_ORPHAN_TRANSACTIONS = 100;
// "-blockreconstructionextratxn": extra transactions kept for compact
// block reconstruction.
static constexpr unsigned int DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN = 100;
// Its largest accepted setting: a full ring of this many entries pins 48 MB
// for the entries alone, before the transactions they hold.
static constexpr int64_t MAX_BLOCK_RECONSTRUCTION_EXTRA_TXN = 1000000;
// Largest transaction weight, and serialized size with witness and
// extension-block data, stored as an orphan.
static constexpr int64_t MAX_ORPHAN_TX_WEIGHT = 400000;
static constexpr uint64_t MAX_ORPHAN_TX_SIZE = 400000;
// Lifetime of an orphan, and the delay of the next sweep after the earliest
// remaining expiry, seconds.
static constexpr int64_t ORPHAN_TX_EXPIRE_TIME = 20 * 60;
static constexpr int64_t ORPHAN_TX_EXPIRE_INTERVAL = 5 * 60;
// A refused transaction is remembered for compact blocks only below this
// estimated memory usage.
static constexpr uint64_t MAX_EXTRA_TX_MEMORY = 100000;

struct OrphanRecord {
    CTransactionRef m_tx;
    int64_t m_from_peer{0};
    int64_t m_expiry{0};
    size_t m_list_pos{0};
};

using OrphanMap = std::map<uint256, OrphanRecord>;
// Sets of orphans ordered by the entries' identity.
struct OrphanIteratorLess {
    bool operator()(OrphanMap::iterator a, OrphanMap::iterator b) const { return &(*a) < &(*b); }
};

// Held while the ring's size setting is read and while orphans are logged.
extern RecursiveMutex g_orphans_lock ACQUIRED_AFTER(cs_main)
    ACQUIRED_BEFORE(gArgs.RegistryLock(), GetDebugLogger().LogLock());
extern OrphanMap g_orphans_by_txid GUARDED_BY(g_orphans_lock);
extern std::vector<OrphanMap::iterator> g_orphan_list GUARDED_BY(g_orphans_lock);
extern std::map<uint256, OrphanMap::iterator> g_orphan_wtxid_index GUARDED_BY(g_orphans_lock);
extern std::map<COutPoint, std::set<OrphanMap::iterator, OrphanIteratorLess>> g_orphan_spends
    GUARDED_BY(g_orphans_lock);
extern int64_t g_next_orphan_sweep GUARDED_BY(g_orphans_lock);
extern std::vector<std::pair<uint256, CTransactionRef>> g_extra_txn_ring GUARDED_BY(g_orphans_lock);
extern uint64_t g_extra_txn_cursor GUARDED_BY(g_orphans_lock);

// Stores `tx` from `peer` for ORPHAN_TX_EXPIRE_TIME seconds and remembers
// it in the ring. Returns: false (storing nothing) when an orphan with its
// txid exists, when it is too heavy or too large (logged under "mempool"),
// or when it has no transparent input.
bool AddOrphanTransaction(const CTransactionRef& tx, int64_t peer);
// Returns: 1 when the orphan existed and is gone, else 0.
int EraseOrphanTransaction(const uint256& txid);
// Removes every orphan received from `peer`.
void EraseOrphansOfPeer(int64_t peer);
// Sweeps out expired orphans (at most once per sweep period), then evicts
// uniformly random orphans until at most `limit` are left. Returns: the
// number evicted for the limit (expired ones not counted).
uint32_t ExpireOrphanTransactions(uint32_t limit);
// Removes the orphans that spend an outpoint the block's transactions spend
// (also its own copies). Returns: the number removed.
int EraseOrphansForBlock(const CBlock& block);

// Lookups; null or empty when nothing matches.
const OrphanRecord* FindOrphanByTxid(const uint256& txid) REQUIRES(g_orphans_lock);
const OrphanRecord* FindOrphanByWtxid(const uint256& wtxid) REQUIRES(g_orphans_lock);
// The txids of the orphans spending `outpoint`, ascending.
std::vector<uint256> OrphansSpending(const COutPoint& outpoint);
size_t OrphanCount();

// Puts `tx` into the ring of extra transactions: at its end while the ring
// is shorter than its size, else over the oldest entry.
void RememberExtraTransaction(const CTransactionRef& tx);
// The ring's size setting, negative taken as 0.
uint64_t ExtraTransactionRingSize();
// The memory a transaction pins while the ring holds it: its heap usage
// plus its extension-block part's serialized size.
uint64_t ExtraTransactionMemoryUsage(const CTransaction& tx);

// Empties every table and the ring and resets the sweep time, as at start.
// For tests and fuzz targets.
void ResetOrphanState();

#endif  // TARNVALE_TXORPHANAGE_H
