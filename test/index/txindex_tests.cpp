// The transaction index over stored blocks: record positions, lookups
// through the index and through LookupTransaction, reorganisations, and the
// move of legacy records out of the block-tree database.
#include <gtest/gtest.h>
#include <index/index_fixture.h>
#include <index/txindex.h>
#include <node/ui_interface.h>
#include <shutdown_request.h>
#include <util/log_capture.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using indextest::IndexChain;

using TxKey = std::pair<unsigned char, uint256>;

CTransactionRef SpendOf(uint32_t n, size_t outputs = 1) {
    std::vector<CTxOut> outs;
    for (size_t i = 0; i < outputs; ++i) outs.emplace_back(1000 + i, testlib::PaddedTrueScript());
    return testlib::SpendTx({testlib::FakeOutPoint(n)}, std::move(outs));
}

CTransactionRef HogExOf(const CTransactionRef& spent) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(spent->GetHash(), 0));
    tx.vout.emplace_back(5 * COIN, testlib::HogExScript(mw::Hash()));
    tx.m_isHogEx = true;
    return MakeTransactionRef(std::move(tx));
}

class TxIndexTest : public IndexChain {
protected:
    void StartIndex() {
        g_transaction_index = std::make_unique<TxIndex>(1 << 20);
        g_transaction_index->Start();
        ASSERT_TRUE(WaitFor([] { return g_transaction_index->IsSynced(); }));
    }
    // Stops and closes the index, so its database can be opened alone.
    static void CloseIndex() { g_transaction_index.reset(); }
};

TEST_F(TxIndexTest, RecordsPositionsFromTheTransactionCountOn) {
    CBlockIndex* genesis = AddBlock(nullptr);
    // 1 + 2 transactions (one with the integrating transaction's flag), and
    // 253, whose count takes three bytes.
    const CTransactionRef spend = SpendOf(1, 3);
    CBlockIndex* small = AddBlock(genesis, {spend, HogExOf(spend)});
    std::vector<CTransactionRef> many;
    for (uint32_t n = 0; n < 252; ++n) many.push_back(SpendOf(100 + n));
    CBlockIndex* large = AddBlock(small, many);
    SetTip(large);
    StartIndex();

    // Found through the index and through the node's lookup.
    for (const CBlockIndex* entry : {small, large}) {
        for (const CTransactionRef& tx : BlockOf(entry)->vtx) {
            uint256 block_hash;
            CTransactionRef found;
            ASSERT_TRUE(g_transaction_index->FindTx(tx->GetHash(), block_hash, found));
            EXPECT_EQ(block_hash, entry->GetBlockHash());
            EXPECT_EQ(found->GetHash(), tx->GetHash());
            EXPECT_EQ(found->m_isHogEx, tx->m_isHogEx);
            uint256 looked_up;
            const CTransactionRef via =
                LookupTransaction(nullptr, nullptr, tx->GetHash(), Consensus(), looked_up);
            ASSERT_NE(via, nullptr);
            EXPECT_EQ(looked_up, entry->GetBlockHash());
        }
    }
    // Genesis has no records.
    uint256 block_hash;
    CTransactionRef found;
    const uint256 genesis_tx = BlockOf(genesis)->vtx[0]->GetHash();
    EXPECT_FALSE(g_transaction_index->FindTx(genesis_tx, block_hash, found));
    uint256 untouched;
    EXPECT_EQ(LookupTransaction(nullptr, nullptr, genesis_tx, Consensus(), untouched), nullptr);
    EXPECT_TRUE(untouched.IsNull());
    CloseIndex();
    // Without an index the lookup knows nothing.
    EXPECT_EQ(LookupTransaction(nullptr, nullptr, spend->GetHash(), Consensus(), untouched),
              nullptr);

    TxIndexDB db(1 << 20);
    for (const auto& [entry, first] : {std::pair{small, 1u}, std::pair{large, 3u}}) {
        uint32_t offset = first;
        const CBlockIndex* const stored = entry;
        const FlatFilePos block_pos = WITH_LOCK(cs_main, FilePositionsOf(*stored).data);
        for (const CTransactionRef& tx : BlockOf(entry)->vtx) {
            TxFilePos pos;
            ASSERT_TRUE(db.ReadTxPosition(tx->GetHash(), pos));
            EXPECT_EQ(pos.block_pos, block_pos);
            EXPECT_EQ(pos.nOffsetAfterHeader, offset);
            offset += tx->TotalSerializedSize();
        }
    }
    TxFilePos pos;
    EXPECT_FALSE(db.ReadTxPosition(genesis_tx, pos));
}

TEST_F(TxIndexTest, RecordPointingAtAnotherTransactionIsAMismatch) {
    CBlockIndex* tip = AddBlock(AddBlock(nullptr), {SpendOf(1), SpendOf(2)});
    SetTip(tip);
    StartIndex();
    CloseIndex();
    const uint256 stray = testlib::FakeOutPoint(9).hash;
    {
        TxIndexDB db(1 << 20);
        TxFilePos pos;
        ASSERT_TRUE(db.ReadTxPosition(BlockOf(tip)->vtx[1]->GetHash(), pos));
        ASSERT_TRUE(db.WriteTxPositions({{stray, pos}}));
    }
    TxIndex index(1 << 20);
    LogCapture log;
    uint256 block_hash;
    CTransactionRef found;
    EXPECT_FALSE(index.FindTx(stray, block_hash, found));
    EXPECT_EQ(found, nullptr);
    EXPECT_NE(log.NewText().find("ERROR: FindTx: txid mismatch\n"), std::string::npos);
}

TEST_F(TxIndexTest, TransactionOfAnAbandonedBlockKeepsItsRecord) {
    CBlockIndex* fork = Extend(nullptr, 2);
    const CTransactionRef spend = SpendOf(3);
    CBlockIndex* abandoned = AddBlock(fork, {spend}, 1);
    SetTip(abandoned);
    StartIndex();

    CBlockIndex* other = AddBlock(fork, {}, 2);
    CBlockIndex* other_tip = AddBlock(other, {}, 2);
    for (CBlockIndex* entry : {other, other_tip}) {
        SetTip(entry);
        Connect(entry);
    }
    EXPECT_EQ(g_transaction_index->BestBlock(), other_tip);
    uint256 block_hash;
    CTransactionRef found;
    ASSERT_TRUE(g_transaction_index->FindTx(spend->GetHash(), block_hash, found));
    EXPECT_EQ(block_hash, abandoned->GetBlockHash());

    // Included again on the new chain: the record follows.
    CBlockIndex* again = AddBlock(other_tip, {spend}, 2);
    SetTip(again);
    Connect(again);
    ASSERT_TRUE(g_transaction_index->FindTx(spend->GetHash(), block_hash, found));
    EXPECT_EQ(block_hash, again->GetBlockHash());
}

// ---------------------------------------------------------------------------
// Legacy records

class TxIndexMigration : public IndexChain {
protected:
    // `ids` as legacy records of the block-tree database, each with a
    // position of its own; with `flag` the legacy flag is set.
    void WriteLegacy(const std::vector<uint256>& ids, bool flag) {
        CDBBatch batch(*g_block_tree_db);
        for (size_t i = 0; i < ids.size(); ++i) {
            batch.Write(TxKey('t', ids[i]), TxFilePos(FlatFilePos(0, 8 + i), 81 + i));
        }
        g_block_tree_db->WriteBatch(batch);
        if (flag) {
            ASSERT_TRUE(g_block_tree_db->WriteNamedFlag("txindex", true));
        }
    }

    static std::vector<uint256> Ids(int count, unsigned char first = 0) {
        std::vector<uint256> ids;
        for (int i = 0; i < count; ++i) {
            uint256 id;
            id.data()[0] = first;
            id.data()[1] = static_cast<unsigned char>(i >> 8);
            id.data()[2] = static_cast<unsigned char>(i);
            ids.push_back(id);
        }
        return ids;
    }

    static int LegacyRecords() {
        int count = 0;
        std::unique_ptr<CLevelDBCursor> cursor = g_block_tree_db->NewCursor();
        TxKey key;
        for (cursor->Seek(TxKey('t', uint256())); cursor->IsValid(); cursor->Advance()) {
            if (!cursor->GetKey(key) || key.first != 't') break;
            ++count;
        }
        return count;
    }

    // The migrated database holds every id at its legacy position and the
    // locator.
    static void ExpectMigrated(TxIndexDB& db, const std::vector<uint256>& ids,
                               const CBlockLocator& locator) {
        for (size_t i = 0; i < ids.size(); ++i) {
            TxFilePos pos;
            ASSERT_TRUE(db.ReadTxPosition(ids[i], pos)) << i;
            EXPECT_EQ(pos.block_pos, FlatFilePos(0, 8 + i));
            EXPECT_EQ(pos.nOffsetAfterHeader, 81 + i);
        }
        CBlockLocator stored;
        ASSERT_TRUE(db.ReadLocator(stored));
        EXPECT_EQ(stored.vHave, locator.vHave);
        EXPECT_EQ(LegacyRecords(), 0);
        CBlockLocator marker;
        StoredLocator record{marker};
        EXPECT_FALSE(g_block_tree_db->Read('T', record));
        bool flag = true;
        EXPECT_TRUE(g_block_tree_db->ReadNamedFlag("txindex", flag));
        EXPECT_FALSE(flag);
    }
};

TEST_F(TxIndexMigration, MovesEveryLegacyRecordAndTheLocator) {
    CBlockIndex* tip = Extend(nullptr, 3);
    SetTip(tip);
    const std::vector<uint256> ids = Ids(700);
    WriteLegacy(ids, true);
    LogCapture log;
    {
        // Through the index's start, which passes the tip's locator.
        TxIndex index(1 << 20);
        index.Start();
        ASSERT_TRUE(WaitFor([&] { return index.IsSynced(); }));
        EXPECT_EQ(index.BestBlock(), tip);
    }
    const std::string text = log.NewText();
    EXPECT_NE(text.find("Upgrading txindex database... [0%]\n"), std::string::npos);
    EXPECT_NE(text.find("[DONE].\n"), std::string::npos);
    TxIndexDB db(1 << 20);
    ExpectMigrated(db, ids, TipLocator());
    // The next run finds nothing to move.
    EXPECT_TRUE(db.MigrateData(*g_block_tree_db, TipLocator()));
}

TEST_F(TxIndexMigration, ShutdownRequestCancelsAndTheNextRunResumes) {
    const std::vector<uint256> ids = Ids(1000);
    WriteLegacy(ids, true);
    const CBlockLocator locator({testlib::FakeOutPoint(1).hash, testlib::FakeOutPoint(2).hash});
    {
        TxIndexDB db(1 << 20);
        // The first report after the start's (record 256) asks for the
        // shutdown.
        int reports = 0;
        boost::signals2::scoped_connection stop =
            g_node_ui_signals.ConnectShowProgress([&](const std::string&, int, bool) {
                if (++reports == 2) RequestShutdown();
            });
        LogCapture log;
        EXPECT_FALSE(db.MigrateData(*g_block_tree_db, locator));
        EXPECT_NE(log.NewText().find("[CANCELLED].\n"), std::string::npos);
        EXPECT_EQ(LegacyRecords(), 1000 - 256);
        TxFilePos pos;
        EXPECT_TRUE(db.ReadTxPosition(ids[255], pos));
        EXPECT_FALSE(db.ReadTxPosition(ids[256], pos));
        CBlockLocator stored;
        EXPECT_FALSE(db.ReadLocator(stored));
    }
    CancelShutdownRequest();
    TxIndexDB db(1 << 20);
    EXPECT_TRUE(db.MigrateData(*g_block_tree_db, CBlockLocator()));
    // The marker written by the first run holds, not the later argument.
    ExpectMigrated(db, ids, locator);
}

TEST_F(TxIndexMigration, ProgressFollowsTheIdsOfEvery256thRecord) {
    // 255 ids under 0x00, then the 256th at 0x80 0x00: half way.
    std::vector<uint256> ids = Ids(255);
    uint256 half;
    half.data()[0] = 0x80;
    ids.push_back(half);
    WriteLegacy(ids, true);
    std::vector<int> shown;
    boost::signals2::scoped_connection watch = g_node_ui_signals.ConnectShowProgress(
        [&](const std::string&, int percent, bool) { shown.push_back(percent); });
    LogCapture log;
    TxIndexDB db(1 << 20);
    EXPECT_TRUE(db.MigrateData(*g_block_tree_db, CBlockLocator()));
    EXPECT_EQ(shown, (std::vector<int>{0, 50, 100}));
    EXPECT_NE(log.NewText().find("Upgrading txindex database... [50%]\n"), std::string::npos);
}

TEST_F(TxIndexMigration, NothingToMoveIsQuiet) {
    WriteLegacy(Ids(3), false);  // records without flag or marker stay
    int shown = 0;
    boost::signals2::scoped_connection watch =
        g_node_ui_signals.ConnectShowProgress([&](const std::string&, int, bool) { ++shown; });
    LogCapture log;
    TxIndexDB db(1 << 20);
    EXPECT_TRUE(db.MigrateData(*g_block_tree_db, CBlockLocator()));
    EXPECT_EQ(shown, 0);
    EXPECT_EQ(log.NewText().find("Upgrading"), std::string::npos);
    EXPECT_EQ(LegacyRecords(), 3);
}

}  // namespace
