/*
 * Stores orphan transactions in one owning map and indexes them through iterators into that map: a
 * position list for random picks, a witness-hash index and a table of spent outpoints. Single
 * removals go through EraseOrphanTransaction, which unlinks the iterators before the map entry
 * dies. Storing an orphan also puts it in the ring of extra transactions, which holds its own
 * references and so outlasts the orphan. Insertion enforces neither the count limit nor the
 * expiry; both wait for a call to ExpireOrphanTransactions.
 */
#include <core_io.h>
#include <core_memusage.h>
#include <logging.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>
#include <txorphanage.h>
#include <util/system.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <limits>

RecursiveMutex g_orphans_lock;
// Owns the records. Inserting or erasing other entries leaves a std::map iterator valid, which is
// what lets the other tables store iterators.
OrphanMap g_orphans_by_txid;
// Dense, so that a random index picks an orphan directly; the order carries no meaning, since
// erasing moves the last entry.
std::vector<OrphanMap::iterator> g_orphan_list;
std::map<uint256, OrphanMap::iterator> g_orphan_wtxid_index;
std::map<COutPoint, std::set<OrphanMap::iterator, OrphanIteratorLess>> g_orphan_spends;
// Starting at 0 makes the first call sweep at once.
int64_t g_next_orphan_sweep = 0;
std::vector<std::pair<uint256, CTransactionRef>> g_extra_txn_ring;
// The slot written next: equal to the ring's length while it grows, and the oldest entry once it
// is full.
uint64_t g_extra_txn_cursor = 0;

bool AddOrphanTransaction(const CTransactionRef& tx, int64_t peer) {
    LOCK(g_orphans_lock);
    const uint256& txid = tx->GetHash();
    // The key leaves the witness out, so a variant with the same txid and another witness is
    // refused too while the first is held.
    if (g_orphans_by_txid.count(txid)) return false;

    const int64_t weight = TxWeight(*tx);
    if (weight > MAX_ORPHAN_TX_WEIGHT) {
        LogPrint(LogCategory::MEMPOOL, "ignoring large orphan tx (size: %u, hash: %s)\n", weight,
                 txid.ToHex());
        return false;
    }
    // The weight counts little of the extension-block part, which could
    // otherwise make each orphan megabytes large.
    SizeCounter size(PROTOCOL_VERSION);
    size << *tx;
    if (size.GetSize() > MAX_ORPHAN_TX_SIZE) {
        LogPrint(LogCategory::MEMPOOL, "ignoring large orphan tx (size: %u, hash: %s)\n",
                 size.GetSize(), txid.ToHex());
        return false;
    }
    // Orphans are retried when a transparent parent is accepted; one with
    // no transparent input would only wait for its expiry.
    if (tx->vin.empty()) {
        LogPrint(LogCategory::MEMPOOL, "not keeping orphan tx %s without transparent inputs\n",
                 txid.ToHex());
        return false;
    }

    // The list size before the push_back below is the index the new orphan will get: with three
    // stored, m_list_pos is 3.
    auto ret = g_orphans_by_txid.emplace(
        txid,
        OrphanRecord{tx, peer, CurrentTimeSeconds() + ORPHAN_TX_EXPIRE_TIME, g_orphan_list.size()});
    assert(ret.second);
    g_orphan_list.push_back(ret.first);
    g_orphan_wtxid_index.emplace(tx->GetWitnessHash(), ret.first);
    // Orphans that spend the same outpoint share one set; an outpoint named twice by one
    // transaction is entered once.
    for (const CTxIn& in : tx->vin) g_orphan_spends[in.prevout].insert(ret.first);

    RememberExtraTransaction(tx);
    LogPrint(LogCategory::MEMPOOL, "stored orphan tx %s (mapsz %u outsz %u)\n", txid.ToHex(),
             g_orphans_by_txid.size(), g_orphan_spends.size());
    return true;
}

int EraseOrphanTransaction(const uint256& txid) {
    LOCK(g_orphans_lock);
    const auto it = g_orphans_by_txid.find(txid);
    if (it == g_orphans_by_txid.end()) return 0;
    for (const CTxIn& in : it->second.m_tx->vin) {
        const auto spends = g_orphan_spends.find(in.prevout);
        // If a transaction names an outpoint twice, its first pass may already have removed the
        // set.
        if (spends == g_orphan_spends.end()) continue;
        spends->second.erase(it);
        if (spends->second.empty()) g_orphan_spends.erase(spends);
    }

    const size_t old_pos = it->second.m_list_pos;
    assert(g_orphan_list[old_pos] == it);
    // With [A, B, C, D], erasing B copies D into index 1 and sets its m_list_pos to 1; the pop
    // then leaves [A, D, C]. The last orphan needs only the pop.
    if (old_pos + 1 != g_orphan_list.size()) {
        // Fill the hole with the last orphan, so eviction stays uniform and
        // constant-time.
        OrphanMap::iterator last = g_orphan_list.back();
        g_orphan_list[old_pos] = last;
        last->second.m_list_pos = old_pos;
    }
    g_orphan_list.pop_back();

    // Must come before the map erase, because the hash is read through the record.
    g_orphan_wtxid_index.erase(it->second.m_tx->GetWitnessHash());
    // Callers may pass a reference to this entry's own key, so `txid` must not be read after this
    // line.
    g_orphans_by_txid.erase(it);
    return 1;
}

void EraseOrphansOfPeer(int64_t peer) {
    LOCK(g_orphans_lock);
    int erased = 0;
    auto it = g_orphans_by_txid.begin();
    while (it != g_orphans_by_txid.end()) {
        // Step on before erasing: the erase invalidates only the iterator of the entry removed.
        const auto current = it++;
        if (current->second.m_from_peer == peer) erased += EraseOrphanTransaction(current->first);
    }
    if (erased > 0)
        LogPrint(LogCategory::MEMPOOL, "Erased %d orphan tx from peer=%d\n", erased, peer);
}

uint32_t ExpireOrphanTransactions(uint32_t limit) {
    LOCK(g_orphans_lock);
    const int64_t now = CurrentTimeSeconds();
    if (g_next_orphan_sweep <= now) {
        int erased = 0;
        // With nothing expiring sooner, the next sweep is at now + 900 + 300 = now + 1200. An
        // orphan expiring at now + 100 brings it to now + 400, so expiries close together share
        // one sweep.
        int64_t earliest = now + ORPHAN_TX_EXPIRE_TIME - ORPHAN_TX_EXPIRE_INTERVAL;
        auto it = g_orphans_by_txid.begin();
        while (it != g_orphans_by_txid.end()) {
            const auto current = it++;
            if (current->second.m_expiry <= now) {
                erased += EraseOrphanTransaction(current->first);
            } else {
                earliest = std::min(earliest, current->second.m_expiry);
            }
        }
        g_next_orphan_sweep = earliest + ORPHAN_TX_EXPIRE_INTERVAL;
        if (erased > 0) {
            LogPrint(LogCategory::MEMPOOL, "Erased %d orphan tx due to expiration\n", erased);
        }
    }
    uint32_t evicted = 0;
    FastRng rng;
    // Runs on every call, even when the sweep was not due; a limit of 0 empties the pool.
    while (g_orphans_by_txid.size() > limit) {
        const size_t pos = rng.NextBelow(g_orphan_list.size());
        EraseOrphanTransaction(g_orphan_list[pos]->first);
        ++evicted;
    }
    return evicted;
}

int EraseOrphansForBlock(const CBlock& block) {
    LOCK(g_orphans_lock);
    // Collecting first keeps the erasures from changing the sets being walked, and counts an
    // orphan once even if it shares several outpoints with the block.
    std::set<uint256> collected;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxIn& in : tx->vin) {
            const auto spends = g_orphan_spends.find(in.prevout);
            if (spends == g_orphan_spends.end()) continue;
            for (const OrphanMap::iterator& orphan : spends->second)
                collected.insert(orphan->first);
        }
    }
    int erased = 0;
    for (const uint256& txid : collected) erased += EraseOrphanTransaction(txid);
    if (erased > 0) {
        LogPrint(LogCategory::MEMPOOL, "Erased %d orphan tx included or conflicted by block\n",
                 erased);
    }
    return erased;
}

const OrphanRecord* FindOrphanByTxid(const uint256& txid) {
    const auto it = g_orphans_by_txid.find(txid);
    // Points into the map's node, so it stays valid until this very orphan is erased.
    return it == g_orphans_by_txid.end() ? nullptr : &it->second;
}

const OrphanRecord* FindOrphanByWtxid(const uint256& wtxid) {
    const auto it = g_orphan_wtxid_index.find(wtxid);
    return it == g_orphan_wtxid_index.end() ? nullptr : &it->second->second;
}

std::vector<uint256> OrphansSpending(const COutPoint& outpoint) {
    LOCK(g_orphans_lock);
    std::vector<uint256> out;
    const auto spends = g_orphan_spends.find(outpoint);
    if (spends == g_orphan_spends.end()) return out;
    for (const OrphanMap::iterator& orphan : spends->second) out.push_back(orphan->first);
    // The set is ordered by memory address, which differs between runs, so the result is sorted by
    // txid.
    std::sort(out.begin(), out.end());
    return out;
}

size_t OrphanCount() {
    LOCK(g_orphans_lock);
    return g_orphans_by_txid.size();
}

uint64_t ExtraTransactionRingSize() {
    // Clamped before the cast, which would turn a negative setting into a huge size.
    return static_cast<uint64_t>(
        std::max<int64_t>(0, gArgs.GetIntegerArg("-blockreconstructionextratxn",
                                                 DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN)));
}

void RememberExtraTransaction(const CTransactionRef& tx) {
    LOCK(g_orphans_lock);
    const uint64_t size = ExtraTransactionRingSize();
    // A setting of 0 stores nothing new but leaves the entries already held.
    if (size == 0) return;
    // The ring grows one entry at a time up to its size: reserving the whole
    // setting at the first orphan would let one peer's transaction allocate
    // memory the node may never need.
    if (g_extra_txn_ring.size() < size && g_extra_txn_cursor == g_extra_txn_ring.size()) {
        g_extra_txn_ring.emplace_back(tx->GetWitnessHash(), tx);
        g_extra_txn_cursor = g_extra_txn_ring.size() % size;
        return;
    }
    // The setting is read on each use; a ring filled under another size
    // keeps its own length.
    const uint64_t length = g_extra_txn_ring.size();
    // The cursor equals the length if the setting shrank while the ring was growing; this wraps it
    // to 0. The length is not 0 here, as an empty ring takes the branch above.
    g_extra_txn_cursor %= length;
    g_extra_txn_ring[g_extra_txn_cursor] = {tx->GetWitnessHash(), tx};
    g_extra_txn_cursor = (g_extra_txn_cursor + 1) % length;
}

uint64_t ExtraTransactionMemoryUsage(const CTransaction& tx) {
    uint64_t usage = TxHeapUsage(tx);
    if (tx.m_mwebTx) {
        SizeCounter size(PROTOCOL_VERSION);
        tx.m_mwebTx->WriteToStream(size);
        usage += size.GetSize();
    }
    return usage;
}

void ResetOrphanState() {
    LOCK(g_orphans_lock);
    // Tables holding iterators are emptied before the map they point into.
    g_orphan_spends.clear();
    g_orphan_wtxid_index.clear();
    g_orphan_list.clear();
    g_orphans_by_txid.clear();
    g_next_orphan_sweep = 0;
    g_extra_txn_ring.clear();
    g_extra_txn_cursor = 0;
}
