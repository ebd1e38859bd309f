// The orphan pool and the ring of extra transactions.
#include <core_io.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <primitives/tx_test_util.h>
#include <txorphanage.h>
#include <util/system.h>
#include <util/time.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t NOW = 1700000000;

// A transaction spending `prevouts`, its output script padded by `padding`
// bytes and its first input given a witness item of `witness` bytes (none
// for 0).
CTransactionRef TxSpending(const std::vector<COutPoint>& prevouts, size_t padding = 0,
                           size_t witness = 0) {
    CMutableTransaction tx = testlib::SpendMutable(prevouts, {CTxOut(1000, testlib::TrueScript())});
    if (padding > 0) {
        std::vector<unsigned char> filler(padding, 0x6a);
        tx.vout[0].scriptPubKey = CScript(filler.begin(), filler.end());
    }
    if (witness > 0) tx.vin[0].witness.stack.push_back(std::vector<unsigned char>(witness, 0x01));
    return MakeTransactionRef(std::move(tx));
}

CTransactionRef Orphan(uint32_t tag) { return TxSpending({testlib::FakeOutPoint(tag)}); }

// A transaction of exactly `weight`: padding in steps of 4 weight units, a
// witness item for the rest.
CTransactionRef TxOfWeight(int64_t weight) {
    const int64_t base = TxWeight(*TxSpending({testlib::FakeOutPoint(1)}, 0, 1));
    const size_t padding = static_cast<size_t>((weight - base - 40) / 4);
    for (size_t witness = 1; witness < 100; ++witness) {
        CTransactionRef tx = TxSpending({testlib::FakeOutPoint(1)}, padding, witness);
        if (TxWeight(*tx) == weight) return tx;
    }
    ADD_FAILURE() << "no transaction of weight " << weight;
    return nullptr;
}

// One transparent input and an extension-block part of `outputs` outputs.
CTransactionRef TxWithExtensionOutputs(size_t outputs, bool transparent_input = true) {
    CMutableTransaction tx;
    if (transparent_input) {
        tx = testlib::SpendMutable({testlib::FakeOutPoint(7)},
                                   {CTxOut(1000, testlib::TrueScript())});
    }
    std::vector<Output> mw_outputs;
    for (size_t i = 0; i < outputs; ++i) mw_outputs.push_back(txtest::MwOutput(uint8_t(i)));
    tx.m_mwebTx = txtest::MwTx({}, std::move(mw_outputs), {txtest::FeeKernel(0x70)});
    return MakeTransactionRef(std::move(tx));
}

class OrphanPool : public ::testing::Test {
protected:
    void SetUp() override {
        ResetOrphanState();
        SetMockTimeSeconds(NOW);
    }
    void TearDown() override {
        ResetOrphanState();
        SetMockTimeSeconds(0);
        gArgs.ForceOption("-blockreconstructionextratxn",
                          std::to_string(DEFAULT_BLOCK_RECONSTRUCTION_EXTRA_TXN));
    }

    // Every orphan's recorded position holds it.
    static void ExpectPositionsConsistent() {
        LOCK(g_orphans_lock);
        ASSERT_EQ(g_orphan_list.size(), g_orphans_by_txid.size());
        ASSERT_EQ(g_orphan_wtxid_index.size(), g_orphans_by_txid.size());
        for (size_t i = 0; i < g_orphan_list.size(); ++i) {
            EXPECT_EQ(g_orphan_list[i]->second.m_list_pos, i);
        }
        for (const auto& [outpoint, set] : g_orphan_spends) EXPECT_FALSE(set.empty());
    }
};

}  // namespace

TEST_F(OrphanPool, StoresFindsAndErasesAcrossAllTables) {
    const COutPoint a = testlib::FakeOutPoint(1), b = testlib::FakeOutPoint(2);
    const CTransactionRef tx = TxSpending({a, b}, 0, 4);
    LOCK(g_orphans_lock);
    ASSERT_TRUE(AddOrphanTransaction(tx, 5));
    const OrphanRecord* record = FindOrphanByTxid(tx->GetHash());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->m_from_peer, 5);
    EXPECT_EQ(record->m_expiry, NOW + 1200);
    EXPECT_EQ(FindOrphanByWtxid(tx->GetWitnessHash()), record);
    EXPECT_EQ(FindOrphanByWtxid(tx->GetHash()), nullptr);
    EXPECT_EQ(OrphansSpending(a), std::vector<uint256>{tx->GetHash()});
    EXPECT_EQ(OrphansSpending(b), std::vector<uint256>{tx->GetHash()});
    EXPECT_EQ(g_extra_txn_cursor, 1u);

    // A second store keeps one orphan and leaves the ring alone.
    EXPECT_FALSE(AddOrphanTransaction(tx, 6));
    EXPECT_EQ(OrphanCount(), 1u);
    EXPECT_EQ(g_extra_txn_cursor, 1u);

    EXPECT_EQ(EraseOrphanTransaction(tx->GetHash()), 1);
    EXPECT_EQ(EraseOrphanTransaction(tx->GetHash()), 0);
    EXPECT_EQ(OrphanCount(), 0u);
    EXPECT_TRUE(g_orphan_list.empty());
    EXPECT_TRUE(g_orphan_wtxid_index.empty());
    EXPECT_TRUE(g_orphan_spends.empty());
}

TEST_F(OrphanPool, WhatIsRefused) {
    struct Row {
        const char* name;
        CTransactionRef tx;
        bool stored;
    } rows[] = {
        {"weight 400,000", TxOfWeight(400000), true},
        {"weight 400,001", TxOfWeight(400001), false},
        // The weight counts little of the extension-block part: the size
        // bound catches what it lets through.
        {"small extension part", TxWithExtensionOutputs(2), true},
        {"extension part over 400,000 bytes", TxWithExtensionOutputs(600), false},
        // Nothing could ever retry it.
        {"no transparent input", TxWithExtensionOutputs(1, false), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(row.tx, nullptr);
        ResetOrphanState();
        LOCK(g_orphans_lock);
        EXPECT_EQ(AddOrphanTransaction(row.tx, 1), row.stored);
        EXPECT_EQ(OrphanCount(), row.stored ? 1u : 0u);
        EXPECT_EQ(g_extra_txn_cursor, row.stored ? 1u : 0u);
    }
    EXPECT_LE(TxWeight(*TxWithExtensionOutputs(600)), MAX_ORPHAN_TX_WEIGHT);
}

TEST_F(OrphanPool, EvictionKeepsTheLimitAndCountsWhatItRemoved) {
    LOCK(g_orphans_lock);
    for (uint32_t i = 0; i < 101; ++i) ASSERT_TRUE(AddOrphanTransaction(Orphan(i), 1));
    EXPECT_EQ(ExpireOrphanTransactions(100), 1u);
    EXPECT_EQ(OrphanCount(), 100u);
    ExpectPositionsConsistent();
    EXPECT_EQ(ExpireOrphanTransactions(0), 100u);
    EXPECT_EQ(OrphanCount(), 0u);
    EXPECT_TRUE(g_orphan_spends.empty());
}

TEST_F(OrphanPool, ExpirySweepsInBatches) {
    LOCK(g_orphans_lock);
    // The first call after start always sweeps; an empty pool sets the next
    // sweep 20 minutes on.
    EXPECT_EQ(ExpireOrphanTransactions(100), 0u);
    EXPECT_EQ(g_next_orphan_sweep, NOW + 1200);

    SetMockTimeSeconds(NOW + 1200);
    ASSERT_TRUE(AddOrphanTransaction(Orphan(1), 1));  // expires at NOW + 2400
    SetMockTimeSeconds(NOW + 1500);
    ASSERT_TRUE(AddOrphanTransaction(Orphan(2), 1));  // expires at NOW + 2700
    ExpireOrphanTransactions(100);
    EXPECT_EQ(g_next_orphan_sweep, NOW + 2400 + 300);

    // At the first orphan's expiry no sweep is due yet; at the next sweep
    // both have expired and go together.
    SetMockTimeSeconds(NOW + 2400);
    ExpireOrphanTransactions(100);
    EXPECT_EQ(OrphanCount(), 2u);
    SetMockTimeSeconds(NOW + 2700);
    EXPECT_EQ(ExpireOrphanTransactions(100), 0u);  // expiry is not eviction
    EXPECT_EQ(OrphanCount(), 0u);
}

TEST_F(OrphanPool, DepartingPeerTakesOnlyItsOwn) {
    LOCK(g_orphans_lock);
    for (uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(AddOrphanTransaction(Orphan(i), i % 2 ? 7 : 8));
    EraseOrphansOfPeer(7);
    EXPECT_EQ(OrphanCount(), 3u);
    for (const auto& [txid, record] : g_orphans_by_txid) EXPECT_EQ(record.m_from_peer, 8);
    ExpectPositionsConsistent();
}

TEST_F(OrphanPool, SharedOutpointAndListPositions) {
    const COutPoint shared = testlib::FakeOutPoint(1);
    const CTransactionRef first = TxSpending({shared}, 1);
    const CTransactionRef second = TxSpending({shared}, 2);
    const CTransactionRef third = Orphan(3);
    LOCK(g_orphans_lock);
    ASSERT_TRUE(AddOrphanTransaction(first, 1));
    ASSERT_TRUE(AddOrphanTransaction(second, 1));
    ASSERT_TRUE(AddOrphanTransaction(third, 1));
    EXPECT_EQ(OrphansSpending(shared).size(), 2u);

    // Erasing the last moves nothing; erasing the first moves the last one
    // into its place.
    EraseOrphanTransaction(third->GetHash());
    EXPECT_EQ(FindOrphanByTxid(second->GetHash())->m_list_pos, 1u);
    ASSERT_TRUE(AddOrphanTransaction(third, 1));
    EraseOrphanTransaction(first->GetHash());
    EXPECT_EQ(FindOrphanByTxid(third->GetHash())->m_list_pos, 0u);
    ExpectPositionsConsistent();

    EXPECT_EQ(OrphansSpending(shared), std::vector<uint256>{second->GetHash()});
    EraseOrphanTransaction(second->GetHash());
    EXPECT_EQ(g_orphan_spends.count(shared), 0u);
}

TEST_F(OrphanPool, ConnectedBlockRemovesIncludedAndConflictingOrphans) {
    const CTransactionRef included = Orphan(1);
    const CTransactionRef conflicting = TxSpending({testlib::FakeOutPoint(2)}, 5);
    const CTransactionRef unrelated = Orphan(3);
    {
        LOCK(g_orphans_lock);
        ASSERT_TRUE(AddOrphanTransaction(included, 1));
        ASSERT_TRUE(AddOrphanTransaction(conflicting, 1));
        ASSERT_TRUE(AddOrphanTransaction(unrelated, 1));
    }
    const CBlock block =
        testlib::BlockOf(uint256(), NOW, {testlib::CoinbaseTx(1), included, Orphan(2)});
    EXPECT_EQ(EraseOrphansForBlock(block), 2);
    EXPECT_EQ(OrphanCount(), 1u);
    LOCK(g_orphans_lock);
    EXPECT_NE(FindOrphanByTxid(unrelated->GetHash()), nullptr);
}

TEST_F(OrphanPool, RingKeepsTheNewestOverTheOldest) {
    gArgs.ForceOption("-blockreconstructionextratxn", "3");
    std::vector<CTransactionRef> txs;
    LOCK(g_orphans_lock);
    for (uint32_t i = 0; i < 5; ++i) {
        txs.push_back(Orphan(i));
        RememberExtraTransaction(txs.back());
    }
    ASSERT_EQ(g_extra_txn_ring.size(), 3u);
    EXPECT_EQ(g_extra_txn_ring[0].second, txs[3]);
    EXPECT_EQ(g_extra_txn_ring[1].second, txs[4]);
    EXPECT_EQ(g_extra_txn_ring[2].second, txs[2]);
    EXPECT_EQ(g_extra_txn_ring[0].first, txs[3]->GetWitnessHash());
    EXPECT_EQ(g_extra_txn_cursor, 2u);

    ResetOrphanState();
    for (const char* off : {"0", "-5"}) {
        gArgs.ForceOption("-blockreconstructionextratxn", off);
        RememberExtraTransaction(txs[0]);
        EXPECT_TRUE(g_extra_txn_ring.empty()) << off;
    }
}

TEST_F(OrphanPool, RingGrowsAsTransactionsArrive) {
    // At the largest setting a ring made whole at the first orphan would
    // take 48 MB; it holds what was stored and no empty slot.
    gArgs.ForceOption("-blockreconstructionextratxn",
                      std::to_string(MAX_BLOCK_RECONSTRUCTION_EXTRA_TXN));
    std::vector<CTransactionRef> txs;
    LOCK(g_orphans_lock);
    for (uint32_t i = 0; i < 3; ++i) {
        txs.push_back(Orphan(i));
        RememberExtraTransaction(txs.back());
        ASSERT_EQ(g_extra_txn_ring.size(), i + 1u);
        EXPECT_EQ(g_extra_txn_ring.back().second, txs.back());
        EXPECT_EQ(g_extra_txn_cursor, i + 1u);
    }
    EXPECT_LT(g_extra_txn_ring.capacity(), 1000u);

    // A ring filled under a larger setting keeps its length and wraps.
    gArgs.ForceOption("-blockreconstructionextratxn", "2");
    const CTransactionRef late = Orphan(7);
    RememberExtraTransaction(late);
    ASSERT_EQ(g_extra_txn_ring.size(), 3u);
    EXPECT_EQ(g_extra_txn_ring[0].second, late);
    EXPECT_EQ(g_extra_txn_cursor, 1u);
}

TEST_F(OrphanPool, RingMemoryEstimateCountsTheExtensionPart) {
    const CTransactionRef plain = TxSpending({testlib::FakeOutPoint(1)});
    const CTransactionRef heavy = TxWithExtensionOutputs(200);
    EXPECT_LT(ExtraTransactionMemoryUsage(*plain), 1000u);
    // 200 outputs with their range proofs: far past the ring's bound.
    EXPECT_GT(ExtraTransactionMemoryUsage(*heavy), MAX_EXTRA_TX_MEMORY);
}
