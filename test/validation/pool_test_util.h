// Pool tests: the validation-signal dispatcher on a real scheduler thread
// with a listener that records removals, entries built from the policy test
// transactions, and a test accessor that reaches the pool's private
// bookkeeping to plant faults.
#ifndef TARNVALE_TEST_VALIDATION_POOL_TEST_UTIL_H
#define TARNVALE_TEST_VALIDATION_POOL_TEST_UTIL_H

#include <gtest/gtest.h>
#include <lib/policy_tx.h>
#include <scheduler.h>
#include <txmempool.h>
#include <validationinterface.h>

#include <mutex>
#include <thread>
#include <vector>

// Reaches into the pool to plant inconsistencies for the death tests.
class MemPoolTestAccess {
public:
    static void AddToAncestorFees(CTxMemPool& pool, const uint256& txid, CAmount fee) {
        LOCK(pool.m_pool_lock);
        auto it = pool.Find(txid);
        pool.mapTx.modify(it, [&](MemPoolEntry& e) { e.AdjustAncestorTotals(0, fee, 0, 0, 0); });
    }
    static void PlantNextTx(CTxMemPool& pool, const COutPoint& spent, const CTransaction* spender) {
        LOCK(pool.m_pool_lock);
        pool.mapNextTx.emplace(OutputRef(std::in_place_index<0>, spent), spender);
    }
    static size_t NextTxCount(const CTxMemPool& pool) {
        LOCK(pool.m_pool_lock);
        return pool.mapNextTx.size();
    }
    static size_t MwebOutputCount(const CTxMemPool& pool) {
        LOCK(pool.m_pool_lock);
        return pool.m_mweb_outputs.size();
    }
    static double RollingMinimum(const CTxMemPool& pool) {
        LOCK(pool.m_pool_lock);
        return pool.m_rolling_min_fee;
    }
};

namespace pooltest {

using namespace policytest;

struct Removal {
    uint256 txid;
    MemPoolRemovalReason reason;
    uint64_t sequence;
};

class RemovalRecorder : public CValidationInterface {
public:
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t sequence) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_removals.push_back({tx->GetHash(), reason, sequence});
    }
    std::vector<Removal> Removals() {
        SyncWithValidationInterfaceQueue();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_removals;
    }

private:
    std::mutex m_mutex;
    std::vector<Removal> m_removals;
};

// The dispatcher attached to a scheduler whose thread runs for the life of
// the fixture; a recorder listens throughout.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalMainSignals().AttachScheduler(m_scheduler);
        m_thread = std::thread([this] { m_scheduler.RunTaskLoop(); });
        RegisterValidationInterface(&recorder);
    }
    void TearDown() override {
        SyncWithValidationInterfaceQueue();
        UnregisterEveryValidationInterface();
        m_scheduler.Stop();
        m_thread.join();
        GlobalMainSignals().DrainCallbackQueue();
        GlobalMainSignals().DetachScheduler();
    }

    RemovalRecorder recorder;

private:
    CScheduler m_scheduler;
    std::thread m_thread;
};

inline MemPoolEntry Entry(const CTransactionRef& tx, CAmount fee, int64_t time = 0,
                          unsigned int height = 1, int64_t sigops = 0,
                          bool spends_coinbase = false) {
    return MemPoolEntry(tx, fee, time, height, spends_coinbase, sigops, LockPoints());
}

// Adds with the ancestors found without limits; returns the entry.
inline CTxMemPool::txiter Add(CTxMemPool& pool, const CTransactionRef& tx, CAmount fee,
                              int64_t time = 0, unsigned int height = 1, int64_t sigops = 0) {
    LOCK(pool.m_pool_lock);
    pool.AddEntryUnchecked(Entry(tx, fee, time, height, sigops), true);
    return *pool.FindEntry(tx->GetHash());
}

// A transaction spending `spent` with `outputs` P2PKH outputs of 10000.
inline CTransactionRef Spending(const std::vector<COutPoint>& spent, int outputs = 1,
                                uint32_t sequence = CTxIn::SEQUENCE_FINAL) {
    TxBuilder b;
    for (const COutPoint& o : spent) b.Spend(o.hash, o.n, sequence);
    for (int i = 0; i < outputs; ++i) b.Pay(10000, P2pkhScript(static_cast<uint8_t>(i)));
    return b.Build();
}

// A transaction spending one confirmed output named by `seed`.
inline CTransactionRef Confirmed(uint32_t seed, int outputs = 1,
                                 uint32_t sequence = CTxIn::SEQUENCE_FINAL) {
    return Spending({COutPoint(Hash256Of(seed), 0)}, outputs, sequence);
}

inline COutPoint Out(const CTransactionRef& tx, uint32_t n = 0) {
    return COutPoint(tx->GetHash(), n);
}

inline const MemPoolEntry& EntryOf(const CTxMemPool& pool, const CTransactionRef& tx) {
    LOCK(pool.m_pool_lock);
    return **pool.FindEntry(tx->GetHash());
}

}  // namespace pooltest

#endif  // TARNVALE_TEST_VALIDATION_POOL_TEST_UTIL_H
