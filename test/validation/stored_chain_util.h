// A chain of stored blocks for the start-up tests: each block is written to
// the block files, recorded in the index and connected by applying its
// transactions (and its extension block) to the active chainstate's coins
// cache directly, with its undo data written as connection writes it. A
// block spends the first output of the previous block's coinbase into two
// outputs, so disconnecting and replaying both have coins to move; one with
// an extension block ends with its integrating transaction. A fixture that
// connects blocks through validation, where a coinbase at depth 1 is
// immature, calls SeedMatureCoins first: block h then spends the seed coin
// of height h instead.
#ifndef TARNVALE_TEST_VALIDATION_STORED_CHAIN_UTIL_H
#define TARNVALE_TEST_VALIDATION_STORED_CHAIN_UTIL_H

#include <consensus/tx_verify.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <mw/node/CoinsView.h>
#include <scheduler.h>
#include <txdb.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <map>
#include <memory>
#include <vector>

namespace storedchain {

class StoredChain : public blockstoragetest::BlockStorage {
protected:
    void SetUp() override {
        BlockStorage::SetUp();
        // Flushes raise their signal through the queue.
        GlobalMainSignals().AttachScheduler(m_scheduler);
        g_block_tree_db =
            std::make_unique<CBlockTreeDB>(m_dir.Path() / "index", 1 << 20, false, false);
        ASSERT_TRUE(State().LoadGenesisBlock(Chain()));
        LOCK(cs_main);
        OpenCoins();
        CBlockIndex* genesis =
            g_chainman.m_blockman.LookupBlockIndex(Chain().GenesisBlock().GetHash());
        State().m_chain.SetTip(genesis);
        State().CoinsTip().SetBestBlock(genesis->GetBlockHash());
    }
    void TearDown() override {
        {
            LOCK(cs_main);
            chaintest::GlobalChainGuard::Reset();
        }
        GlobalMainSignals().DrainCallbackQueue();
        GlobalMainSignals().DetachScheduler();
        g_block_tree_db.reset();
        BlockStorage::TearDown();
    }

    static Chainstate& State() { return g_chainman.GetActiveChainstate(); }

    // (Re)opens the coins database (a reopening drops the cache unwritten,
    // as a crash does) and makes a new cache.
    void OpenCoins(size_t cache_bytes = 1 << 22) {
        LOCK(cs_main);
        State().OpenCoinsDatabase(1 << 20, false, false, "chainstate", m_dir.Path());
        State().CreateCoinsCache(cache_bytes);
    }

    // A block on `parent` (the active tip by default); `salt` tells
    // branches apart.
    CBlock BlockOn(const CBlockIndex* parent, uint32_t salt = 0, mw::Block::CPtr mweb = nullptr) {
        const int height = parent->nHeight + 1;
        std::vector<CTransactionRef> txs{
            testlib::CoinbaseTx(height, 50 * COIN, {CTxOut(salt, testlib::TrueScript())})};
        if (parent->pprev != nullptr) {
            COutPoint spent = Seed(height);
            if (!m_seeded) {
                CBlock previous;
                EXPECT_TRUE(ReadBlockFromDisk(previous, parent, Consensus()));
                spent = COutPoint(previous.vtx[0]->GetHash(), 0);
            }
            txs.push_back(
                testlib::SpendTx({spent}, {CTxOut(20 * COIN + salt, testlib::TrueScript()),
                                           CTxOut(29 * COIN, testlib::TrueScript())}));
        }
        if (mweb) {
            // The extension block travels with the integrating transaction,
            // which here spends the coinbase's second output.
            CMutableTransaction hogex;
            hogex.m_isHogEx = true;
            hogex.vin.emplace_back(COutPoint(txs[0]->GetHash(), 1));
            hogex.vout.emplace_back(salt, testlib::HogExScript(mweb->GetHash()));
            txs.push_back(MakeTransactionRef(std::move(hogex)));
        }
        CBlock block = Solved(parent->GetBlockHash(), std::move(txs), parent->nTime + 150);
        block.mweb_block = std::move(mweb);
        return block;
    }

    // Stores `block` and connects it on the active tip, which it becomes.
    CBlockIndex* Connect(const CBlock& block) {
        LOCK(cs_main);
        CBlockIndex* entry = Store(block, State().m_chain.Height() + 1);
        CCoinsViewCache& view = State().CoinsTip();
        EXPECT_EQ(view.GetBestBlock(), block.hashPrevBlock);
        BlockUndoRecord undo;
        for (const CTransactionRef& tx : block.vtx) {
            std::vector<Coin> spent;
            ApplyTxToCoinsWithUndo(*tx, view, spent, entry->nHeight);
            if (!tx->IsCoinBase()) undo.m_tx_undos.push_back(TxUndoRecord{std::move(spent)});
        }
        if (block.mweb_block) {
            undo.m_ext_undo = view.MwebCache()->ApplyBlock(block.mweb_block);
            entry->mweb_header = block.mweb_block->GetHeader();
            entry->hogex_hash = block.vtx.back()->GetHash();
            entry->nStatus |= BLOCK_MWEB_STORED;
        }
        BlockCheckState state;
        EXPECT_TRUE(WriteUndoDataForBlock(undo, state, entry, Chain())) << state.ToString();
        view.SetBestBlock(entry->GetBlockHash());
        State().m_chain.SetTip(entry);
        return entry;
    }

    // `count` blocks on the tip.
    std::vector<CBlockIndex*> Extend(int count, uint32_t salt = 0) {
        std::vector<CBlockIndex*> added;
        for (int i = 0; i < count; ++i) added.push_back(Connect(BlockOn(Tip(), salt)));
        return added;
    }

    // Takes the tip block off the coins cache and the chain.
    void DisconnectTipBlock() {
        LOCK(cs_main);
        CBlockIndex* tip = State().m_chain.Tip();
        CBlock block;
        ASSERT_TRUE(ReadBlockFromDisk(block, tip, Consensus()));
        ASSERT_EQ(DisconnectBlock(block, tip, State().CoinsTip()), DisconnectOutcome::Clean);
        State().m_chain.SetTip(tip->pprev);
    }

    // Non-coinbase coins of 50 coins at height 1 (an undo record at height 0
    // would read as one of the old format), one for each height from 2 to
    // `top`, in the coins cache and spent by the blocks made from now on.
    void SeedMatureCoins(int top) {
        LOCK(cs_main);
        for (int h = 2; h <= top; ++h) {
            State().CoinsTip().PutCoin(
                Seed(h), Coin(CTxOut(50 * COIN, testlib::TrueScript()), 1, false, false), false);
        }
        // Into the database, so that a reopening does not lose them.
        ASSERT_TRUE(State().CoinsTip().WriteToParent());
        m_seeded = true;
    }
    static COutPoint Seed(int height) {
        return testlib::FakeOutPoint(static_cast<uint32_t>(height), 0x5e);
    }

    // Writes the coins cache to the database.
    void Flush() {
        LOCK(cs_main);
        ASSERT_TRUE(State().CoinsTip().WriteToParent());
    }

    static CBlockIndex* Tip() {
        LOCK(cs_main);
        return State().m_chain.Tip();
    }

    // The outputs of every stored block (on any branch) that `view` holds
    // unspent.
    static std::map<COutPoint, Coin> UnspentOfStoredBlocks(CCoinsView& view) {
        LOCK(cs_main);
        std::map<COutPoint, Coin> coins;
        for (const auto& [hash, index_entry] : g_chainman.m_blockman.m_block_index) {
            const CBlockIndex* entry = &index_entry;
            if (!(entry->nStatus & BLOCK_HAVE_DATA)) continue;
            CBlock block;
            EXPECT_TRUE(ReadBlockFromDisk(block, entry, Consensus()));
            for (const CTransactionRef& tx : block.vtx) {
                for (uint32_t n = 0; n < tx->vout.size(); ++n) {
                    Coin coin;
                    if (view.LookupCoin(COutPoint(tx->GetHash(), n), coin)) {
                        coins.emplace(COutPoint(tx->GetHash(), n), coin);
                    }
                }
            }
        }
        return coins;
    }

    CScheduler m_scheduler;
    bool m_seeded = false;
};

}  // namespace storedchain

#endif  // TARNVALE_TEST_VALIDATION_STORED_CHAIN_UTIL_H
