// The fixture of the index tests: a regtest data directory with real block
// and undo files, block-index entries made directly, the active chain set by
// hand, and the validation signals raised by hand on a running scheduler
// thread, as block connection would raise them.
#ifndef TARNVALE_TEST_INDEX_INDEX_FIXTURE_H
#define TARNVALE_TEST_INDEX_INDEX_FIXTURE_H

#include <consensus/validation.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <lib/block_factory.h>
#include <scheduler.h>
#include <txdb.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validationinterface.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace indextest {

using blockstoragetest::TIME;

class IndexChain : public blockstoragetest::BlockStorage {
protected:
    void SetUp() override {
        BlockStorage::SetUp();
        GlobalMainSignals().AttachScheduler(m_scheduler);
        m_service = std::thread([this] { m_scheduler.RunTaskLoop(); });
        g_block_tree_db = std::make_unique<CBlockTreeDB>(m_dir.Path() / "blocks" / "index", 1 << 20,
                                                         false, false);
    }
    void TearDown() override {
        SyncWithValidationInterfaceQueue();
        DropAllBlockFilterIndexes();
        g_transaction_index.reset();
        m_scheduler.Stop();
        m_service.join();
        GlobalMainSignals().DrainCallbackQueue();
        UnregisterEveryValidationInterface();
        GlobalMainSignals().DetachScheduler();
        g_block_tree_db.reset();
        BlockStorage::TearDown();
    }

    // A block on `parent` (null: a genesis block) holding a coinbase and
    // `txs`, stored with its undo record (made from the outputs earlier
    // blocks of this fixture created) under a new entry. `salt` tells
    // blocks of competing branches apart.
    CBlockIndex* AddBlock(CBlockIndex* parent, std::vector<CTransactionRef> txs = {},
                          uint32_t salt = 0) {
        const int height = parent ? parent->nHeight + 1 : 0;
        std::vector<CTransactionRef> all;
        CScript tagged;
        tagged.PushInt64(height);
        tagged.PushInt64(salt);
        tagged << OP_DROP;
        all.push_back(testlib::CoinbaseTx(height, 50 * COIN, {CTxOut(salt, tagged)}));
        for (CTransactionRef& tx : txs) all.push_back(std::move(tx));
        const uint256 prev = parent ? parent->GetBlockHash() : uint256();
        const CBlock block = Solved(prev, std::move(all), TIME + 150 * height + salt);

        BlockUndoRecord undo;
        for (size_t i = 1; i < block.vtx.size(); ++i) {
            TxUndoRecord& tx_undo = undo.m_tx_undos.emplace_back();
            for (const CTxIn& in : block.vtx[i]->vin) {
                const auto found = m_outputs.find(in.prevout);
                const CTxOut out = found == m_outputs.end() ? CTxOut() : found->second;
                tx_undo.m_spent_coins.emplace_back(out, height - 1, false, false);
            }
        }
        CBlockIndex* entry = Store(block, height);
        if (parent != nullptr) {
            LOCK(cs_main);
            BlockCheckState state;
            EXPECT_TRUE(WriteUndoDataForBlock(undo, state, entry, Chain()));
        }
        for (const CTransactionRef& tx : block.vtx) {
            for (uint32_t n = 0; n < tx->vout.size(); ++n) {
                m_outputs[COutPoint(tx->GetHash(), n)] = tx->vout[n];
            }
        }
        m_blocks[entry] = std::make_shared<const CBlock>(block);
        return entry;
    }

    // `count` blocks of coinbases alone on `parent`; the last is returned.
    CBlockIndex* Extend(CBlockIndex* parent, int count, uint32_t salt = 0) {
        for (int i = 0; i < count; ++i) parent = AddBlock(parent, {}, salt);
        return parent;
    }

    static void SetTip(CBlockIndex* tip) {
        LOCK(cs_main);
        ChainActive().SetTip(tip);
    }
    static CBlockIndex* Tip() {
        LOCK(cs_main);
        return ChainActive().Tip();
    }

    std::shared_ptr<const CBlock> BlockOf(const CBlockIndex* entry) { return m_blocks.at(entry); }

    // The entry's file positions, as validation hands them over.
    static BlockFilePositions PositionsOf(const CBlockIndex* entry) {
        LOCK(cs_main);
        return FilePositionsOf(*entry);
    }
    // Raises the signal as validation does (without waiting).
    void Raise(const CBlockIndex* entry) {
        GlobalMainSignals().BlockConnected(BlockOf(entry), entry, PositionsOf(entry));
    }
    // Raises the signal and waits until every listener has had it.
    void Connect(const CBlockIndex* entry) {
        Raise(entry);
        SyncWithValidationInterfaceQueue();
    }
    static void Flush(const CBlockLocator& locator) {
        GlobalMainSignals().ChainStateFlushed(locator);
        SyncWithValidationInterfaceQueue();
    }
    static CBlockLocator TipLocator() {
        LOCK(cs_main);
        return ChainActive().MakeLocator();
    }

    // Waits (at most a minute) until `done` holds.
    static bool WaitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 6000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }

    // The filter of an entry's block, built from the block and its undo
    // record as read back from disk, and the header chained to it.
    CompactBlockFilter Expected(const CBlockIndex* entry) {
        BlockUndoRecord undo;
        if (entry->pprev != nullptr) {
            EXPECT_TRUE(UndoReadFromDisk(undo, entry));
        }
        return CompactBlockFilter(BlockFilterType::Basic, *BlockOf(entry), undo);
    }
    uint256 ExpectedHeader(const CBlockIndex* entry) {
        const uint256 prev = entry->pprev ? ExpectedHeader(entry->pprev) : uint256();
        return Expected(entry).ChainHeader(prev);
    }

    // The index's filter and header of `entry` are those built anew.
    void ExpectFilterOf(BlockFilterIndex& index, const CBlockIndex* entry) {
        CompactBlockFilter filter;
        ASSERT_TRUE(index.FilterFor(entry, filter)) << entry->nHeight;
        EXPECT_EQ(filter.BlockHash(), entry->GetBlockHash());
        EXPECT_EQ(filter.EncodedFilter(), Expected(entry).EncodedFilter()) << entry->nHeight;
        uint256 header;
        ASSERT_TRUE(index.FilterHeaderFor(entry, header));
        EXPECT_EQ(header, ExpectedHeader(entry)) << entry->nHeight;
    }

    // Stops and destroys every filter index.
    static void StopIndex() {
        VisitBlockFilterIndexes([](BlockFilterIndex& index) { index.Stop(); });
        DropAllBlockFilterIndexes();
    }

    // The basic filter index's directory.
    static fs::path IndexDir() {
        return GetDataDirectory(true) / "indexes" / "blockfilter" / "basic";
    }

    CScheduler m_scheduler;
    std::thread m_service;
    std::map<COutPoint, CTxOut> m_outputs;
    std::map<const CBlockIndex*, std::shared_ptr<const CBlock>> m_blocks;
};

}  // namespace indextest

#endif  // TARNVALE_TEST_INDEX_INDEX_FIXTURE_H
