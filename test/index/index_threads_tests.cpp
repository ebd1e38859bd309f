// The indexes beside validation's changes to the entries they index: while
// they catch up on their sync threads and while they follow connected
// blocks on the notification thread, another thread sets and clears the
// entries' failure flags under the main lock, as invalidateblock and
// reconsiderblock do. The indexes read the files at the positions read
// under that lock (by the sync loop, or by validation with the
// notification), so both still record every block rightly and, under
// ThreadSanitizer, no race is reported.
#include <gtest/gtest.h>
#include <index/blockfilterindex.h>
#include <index/index_fixture.h>
#include <index/txindex.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using indextest::IndexChain;

class IndexThreads : public IndexChain {
protected:
    // `count` blocks on `parent`, each spending output 1 of its parent's
    // coinbase, so that the filters hold spent scripts from undo records.
    CBlockIndex* SpendingChain(CBlockIndex* parent, int count) {
        for (int i = 0; i < count; ++i) {
            std::vector<CTransactionRef> txs;
            if (parent != nullptr) {
                const CTransactionRef& coinbase = BlockOf(parent)->vtx[0];
                txs.push_back(testlib::SpendTx({COutPoint(coinbase->GetHash(), 1)},
                                               {CTxOut(1, CScript() << OP_RETURN << OP_1)}));
            }
            parent = AddBlock(parent, std::move(txs));
        }
        return parent;
    }

    // Starts a basic filter index and a transaction index and waits until
    // both have caught up.
    BlockFilterIndex& StartIndexes() {
        EXPECT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20));
        BlockFilterIndex& filters = *FindBlockFilterIndex(BlockFilterType::Basic);
        filters.Start();
        g_transaction_index = std::make_unique<TxIndex>(1 << 20);
        g_transaction_index->Start();
        EXPECT_TRUE(WaitFor([&] { return filters.IsSynced() && g_transaction_index->IsSynced(); }));
        return filters;
    }

    // Every block up to `tip` is in both indexes, as built anew.
    void ExpectIndexed(BlockFilterIndex& filters, const CBlockIndex* tip) {
        for (const CBlockIndex* entry = tip; entry != nullptr; entry = entry->pprev) {
            ExpectFilterOf(filters, entry);
            if (entry->pprev == nullptr) continue;
            for (const CTransactionRef& tx : BlockOf(entry)->vtx) {
                uint256 block_hash;
                CTransactionRef found;
                ASSERT_TRUE(g_transaction_index->FindTx(tx->GetHash(), block_hash, found))
                    << entry->nHeight;
                EXPECT_EQ(block_hash, entry->GetBlockHash());
            }
        }
    }
};

// Flips a failure flag of every entry from `first` up to `last`, again and
// again under the main lock, until destroyed (which leaves the flags as
// they were).
class StatusFlipper {
public:
    StatusFlipper(CBlockIndex* first, CBlockIndex* last) {
        m_thread = std::thread([this, first, last] {
            bool set = false;
            while (!m_done) {
                {
                    LOCK(cs_main);
                    for (CBlockIndex* entry = last; entry != first->pprev; entry = entry->pprev) {
                        entry->nStatus ^= BLOCK_FAILED_VALID;
                    }
                    set = !set;
                }
                // The lock is not fair: the sync threads get their turn.
                std::this_thread::yield();
            }
            if (set) {
                LOCK(cs_main);
                for (CBlockIndex* entry = last; entry != first->pprev; entry = entry->pprev) {
                    entry->nStatus ^= BLOCK_FAILED_VALID;
                }
            }
        });
    }
    ~StatusFlipper() {
        m_done = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

TEST_F(IndexThreads, CatchUpAndFollowWhileEntriesChangeStatus) {
    CBlockIndex* genesis = AddBlock(nullptr);
    CBlockIndex* caught_up = SpendingChain(genesis, 60);
    SetTip(caught_up);
    CBlockIndex* followed = SpendingChain(caught_up, 60);

    // Catching up: the sync threads read every block of the chain.
    BlockFilterIndex* filters;
    {
        const StatusFlipper flipper(genesis, followed);
        filters = &StartIndexes();
    }
    ExpectIndexed(*filters, caught_up);

    // Following: each block reaches both on the notification thread.
    {
        const StatusFlipper flipper(genesis, followed);
        std::vector<const CBlockIndex*> blocks;
        for (const CBlockIndex* entry = followed; entry != caught_up; entry = entry->pprev) {
            blocks.insert(blocks.begin(), entry);
        }
        for (const CBlockIndex* entry : blocks) {
            SetTip(const_cast<CBlockIndex*>(entry));
            Raise(entry);
        }
        SyncWithValidationInterfaceQueue();
    }
    EXPECT_EQ(filters->BestBlock(), followed);
    EXPECT_EQ(g_transaction_index->BestBlock(), followed);
    ExpectIndexed(*filters, followed);
}

// A block's positions are those validation read when it raised the signal:
// the index reads the files there, whatever the entry says by the time the
// notification thread gets to it.
TEST_F(IndexThreads, ConnectedBlockIsReadAtTheGivenPositions) {
    CBlockIndex* genesis = AddBlock(nullptr);
    CBlockIndex* tip = SpendingChain(genesis, 3);
    SetTip(tip->pprev);
    BlockFilterIndex& filters = StartIndexes();

    SetTip(tip);
    const BlockFilePositions positions = PositionsOf(tip);
    ASSERT_FALSE(positions.data.IsNull());
    ASSERT_FALSE(positions.undo.IsNull());
    {
        // The entry says nothing is stored any more: the positions decide.
        LOCK(cs_main);
        tip->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA | BLOCK_UNDO_STORED);
    }
    GlobalMainSignals().BlockConnected(BlockOf(tip), tip, positions);
    SyncWithValidationInterfaceQueue();
    {
        LOCK(cs_main);
        tip->nStatus |= BLOCK_HAVE_DATA | BLOCK_UNDO_STORED;
    }
    EXPECT_EQ(filters.BestBlock(), tip);
    EXPECT_EQ(g_transaction_index->BestBlock(), tip);
    ExpectIndexed(filters, tip);
}

}  // namespace
